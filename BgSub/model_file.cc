// The model file through cv::FileStorage, and the conversions, layout and
// consistency check that the store's own reader and writer share with it.
#include "BgSub/model_file.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "BgSub/model_format.h"

namespace {

// The value a node of another kind (a matrix, a string, a map) converts to.
constexpr int kOddInt = INT_MAX;
constexpr float kOddFloat = 1e30f;

// Rounds halves to even and saturates to the int range; NaN counts as odd.
int roundToInt(double v) {
  // This test has to come first: every comparison with NaN is false, so NaN would slip past both
  // range tests into the cast, where the result is undefined.
  if (std::isnan(v)) return kOddInt;
  // Casting a double outside the int range is undefined, so both ends are cut off before the cast.
  // INT_MAX and INT_MIN are exact as doubles.
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  // nearbyint follows the current rounding mode, by default halves to even: 2.5 gives 2 and 3.5
  // gives 4.
  return static_cast<int>(std::nearbyint(v));
}

// Turns a cv::FileNode into the neutral ScalarNode, so that intFromNode and floatFromNode apply
// the same rules whichever reader found the value. Only the value member that matches `kind` is
// filled in.
bgsub_internal::ScalarNode scalarOf(const cv::FileNode& node) {
  using Kind = bgsub_internal::ScalarNode::Kind;
  bgsub_internal::ScalarNode scalar;
  if (node.empty() || node.isNone()) {
    scalar.kind = Kind::kMissing;
  } else if (node.isInt()) {
    scalar.kind = Kind::kInt;
    scalar.intValue = static_cast<int>(node);
  } else if (node.isReal()) {
    scalar.kind = Kind::kReal;
    scalar.realValue = static_cast<double>(node);
  } else {
    scalar.kind = Kind::kOther;
  }
  return scalar;
}

// Reads a matrix node into `out`. A missing key gives an empty matrix; a node
// of another kind, or one whose data does not match its header, is a problem
// described in `problem`.
bool readMatNode(const cv::FileNode& node, const char* key, cv::Mat& out,
                 std::string& problem) {
  // Released before any test, so the early failures below also leave `out` empty instead of
  // holding an older matrix.
  out.release();
  if (node.empty() || node.isNone()) {
    problem = std::string(key) + " is missing";
    return false;
  }
  if (!node.isMap()) {
    problem = std::string(key) + " is not a matrix";
    return false;
  }
  // cv::FileStorage stores a matrix as a map of rows, cols, dt and data. Looking up an absent key
  // gives an empty node, which the test below refuses along with wrong kinds.
  const cv::FileNode data = node["data"];
  const cv::FileNode rows = node["rows"];
  const cv::FileNode cols = node["cols"];
  if (data.empty() || !rows.isInt() || !cols.isInt() || !node["dt"].isString()) {
    problem = std::string(key) + " is not a matrix";
    return false;
  }
  // Multiplied in 64 bits: 65536 x 65536 is 4294967296, which an int cannot hold.
  const int64_t declared = int64_t{static_cast<int>(rows)} * static_cast<int>(cols);
  // A lone value is parsed as a scalar node, not as a sequence, so it counts as one element and a
  // 1 x 1 matrix still matches.
  const int64_t stored = data.isSeq() ? static_cast<int64_t>(data.size()) : 1;
  // Tested before the counts are compared, because two negative sizes give a positive product: -2
  // x -3 would match six stored values.
  if (static_cast<int>(rows) < 0 || static_cast<int>(cols) < 0) {
    problem = std::string(key) + " has a negative size";
    return false;
  }
  // Matrices here have one channel, so one value per element.
  if (stored != declared) {
    problem = std::string(key) + " has " + std::to_string(stored) + " values, expected " +
              std::to_string(declared);
    return false;
  }
  try {
    cv::read(node, out, cv::Mat());
  } catch (const cv::Exception& e) {
    out.release();
    problem = std::string(key) + " cannot be read: " + e.err;
    return false;
  }
  return true;
}

bool isFinite(float v) { return std::isfinite(v); }

}  // namespace

namespace bgsub_internal {

// The key's type selects the one accessor that is set; the others are null in that key and must
// not be used. Going through get_int makes a bool or a byte come out as an integer.
void writeModelKey(cv::FileStorage& storage, const ModelKey& key, const Model& model) {
  switch (key.type) {
    case ModelKeyType::kInt: storage << key.name << key.get_int(model); break;
    case ModelKeyType::kFloat: storage << key.name << model.*key.float_field; break;
    case ModelKeyType::kMatrix: storage << key.name << model.*key.matrix_field; break;
  }
}

// Example for 100 data bytes: the stream is 124 bytes, which rounds up to 42 groups of three, so
// 168 characters on 3 lines. Each line, the short last one included, adds four spaces and a
// newline, giving 168 + 15 = 183 bytes.
Base64Layout base64Layout(std::size_t data_bytes) {
  Base64Layout layout;
  layout.data_bytes = data_bytes;
  layout.stream_bytes = kBase64HeaderBytes + data_bytes;
  layout.chars = (layout.stream_bytes + 2) / 3 * 4;
  layout.lines = (layout.chars + kBase64LineChars - 1) / kBase64LineChars;
  layout.section_bytes = layout.chars + layout.lines * (kBase64IndentChars + 1);
  return layout;
}

std::array<unsigned char, kBase64HeaderBytes> base64TypeHeader(int type) {
  std::array<unsigned char, kBase64HeaderBytes> header;
  header.fill(' ');
  header[0] = '1';
  // CV_MAT_DEPTH keeps the low three bits, so the index stays within the eight codes. CV_32F is
  // depth 5 and gives 'f', CV_8U is depth 0 and gives 'u'.
  header[1] = static_cast<unsigned char>(kDepthCodes[CV_MAT_DEPTH(type)]);
  return header;
}

int intFromNode(const ScalarNode& node) {
  switch (node.kind) {
    case ScalarNode::Kind::kMissing: return 0;
    case ScalarNode::Kind::kInt: return node.intValue;
    case ScalarNode::Kind::kReal: return roundToInt(node.realValue);
    case ScalarNode::Kind::kOther: break;
  }
  return kOddInt;
}

float floatFromNode(const ScalarNode& node) {
  switch (node.kind) {
    case ScalarNode::Kind::kMissing: return 0.f;
    // Integers beyond 24 bits may be rounded: 16777217 becomes 16777216.
    case ScalarNode::Kind::kInt: return static_cast<float>(node.intValue);
    case ScalarNode::Kind::kReal: return static_cast<float>(node.realValue);
    case ScalarNode::Kind::kOther: break;
  }
  return kOddFloat;
}

std::string typeName(int type) {
  // Indexed by depth number, so the order must stay that of OpenCV's constants. Type 5 gives
  // "CV_32FC1" and type 16 gives "CV_8UC3".
  static const char* const kDepths[] = {"8U", "8S", "16U", "16S", "32S", "32F", "64F", "16F"};
  return std::string("CV_") + kDepths[CV_MAT_DEPTH(type)] + "C" +
         std::to_string(CV_MAT_CN(type));
}

// The order matters: the size, type and mode count are proven first, since the expected matrix
// shapes are computed from them, and the shapes are proven before the modes are walked through raw
// pointers.
std::string checkModel(const BackgroundSubtractorMOG2& m, bool checkModes) {
  if (m.frameSize.width < 1 || m.frameSize.height < 1) {
    return "frame size " + std::to_string(m.frameSize.width) + " x " +
           std::to_string(m.frameSize.height) + " holds no pixels";
  }
  // The OpenCV macros mask out higher bits, so an oversized value has to be caught before
  // CV_MAT_CN. A string under this key, read as 2147483647, is refused here.
  if (m.frameType < 0 || m.frameType > CV_MAT_TYPE_MASK) {
    return "frame_type " + std::to_string(m.frameType) + " is not an element type";
  }
  const int channels = CV_MAT_CN(m.frameType);
  if (channels < 1 || channels > CV_BGFG_MOG2_NDMAX) {
    return "frame_type " + std::to_string(m.frameType) + " has " + std::to_string(channels) +
           " channels, expected 1 to 3";
  }
  if (m.nmixtures < 1 || m.nmixtures > kMaxMixtures) {
    return "nmixtures is " + std::to_string(m.nmixtures) + ", expected 1 to " +
           std::to_string(kMaxMixtures);
  }
  if (m.history < 1) {
    return "history is " + std::to_string(m.history) + ", expected at least 1";
  }
  if (m.nframes < 0) {
    return "nframes is " + std::to_string(m.nframes) + ", expected at least 0";
  }
  for (const ModelKey& key : kModelKeys) {
    // The type is tested first because float_field is null in the other keys.
    if (key.type == ModelKeyType::kFloat && !isFinite(m.*key.float_field)) {
      return std::string(key.name) + " is not a finite number";
    }
  }
  const int64_t floats = modelFloatCount(m.frameSize, m.nmixtures);
  if (floats < 0) {
    return "frame size " + std::to_string(m.frameSize.width) + " x " +
           std::to_string(m.frameSize.height) + " with " + std::to_string(m.nmixtures) +
           " modes is too large";
  }
  if (m.bgmodel.type() != CV_32FC1) {
    return "bgmodel holds " + typeName(m.bgmodel.type()) + " elements, expected CV_32FC1";
  }
  // Together with the type test, this fixes how many floats the pointer walk below may touch.
  if (m.bgmodel.rows != 1 || m.bgmodel.cols != floats) {
    return "bgmodel is " + std::to_string(m.bgmodel.rows) + " x " +
           std::to_string(m.bgmodel.cols) + ", expected 1 x " + std::to_string(floats);
  }
  if (m.bgmodelUsedModes.type() != CV_8UC1) {
    return "bgmodelUsedModes holds " + typeName(m.bgmodelUsedModes.type()) +
           " elements, expected CV_8UC1";
  }
  if (m.bgmodelUsedModes.rows != m.frameSize.height ||
      m.bgmodelUsedModes.cols != m.frameSize.width) {
    return "bgmodelUsedModes is " + std::to_string(m.bgmodelUsedModes.rows) + " x " +
           std::to_string(m.bgmodelUsedModes.cols) + ", expected " +
           std::to_string(m.frameSize.height) + " x " + std::to_string(m.frameSize.width);
  }
  // The walk below treats each matrix as one unbroken run of elements, with no gaps between rows.
  if (!m.bgmodel.isContinuous() || !m.bgmodelUsedModes.isContinuous()) {
    return "the storage matrices are not continuous";
  }
  // The tests so far look only at headers and parameters; those below read the data of the whole
  // model.
  if (!checkModes) return "";

  double maxCount = 0;
  cv::minMaxLoc(m.bgmodelUsedModes, nullptr, &maxCount);
  // The counts bound the inner loop below. With 5 modes per pixel, a count of 6 would read into
  // the next pixel's block, or past the end at the last pixel.
  if (maxCount > m.nmixtures) {
    return "a pixel uses " + std::to_string(static_cast<int>(maxCount)) +
           " modes, expected at most " + std::to_string(m.nmixtures);
  }
  // Valid modes must hold numbers: one NaN would spread through the update.
  const GmmMode* modes = reinterpret_cast<const GmmMode*>(m.bgmodel.ptr<float>());
  const unsigned char* counts = m.bgmodelUsedModes.ptr<unsigned char>();
  const int64_t pixels = int64_t{m.frameSize.width} * m.frameSize.height;
  cv::Mutex mutex;
  // Shared by the tasks and changed only under the mutex; -1 means none found.
  int64_t badPixel = -1;
  cv::parallel_for_(cv::Range(0, m.frameSize.height), [&](const cv::Range& r) {
    // A range of rows becomes a range of pixels: rows 2 to 3 at width 10 are pixels 20 to 39.
    for (int64_t p = int64_t{r.start} * m.frameSize.width;
         p < int64_t{r.end} * m.frameSize.width && p < pixels; ++p) {
      const GmmMode* block = modes + p * m.nmixtures;
      for (int k = 0; k < counts[p]; ++k) {
        bool ok = isFinite(block[k].weight) && isFinite(block[k].variance);
        // Only the means of channels the frame type has are tested; any further entries are
        // ignored.
        for (int c = 0; c < channels; ++c) ok = ok && isFinite(block[k].mean[c]);
        if (!ok) {
          cv::AutoLock lock(mutex);
          // Each task stops at its first bad pixel, the lowest of its range, and the lowest of all
          // tasks is kept, so the message does not depend on thread timing.
          if (badPixel < 0 || p < badPixel) badPixel = p;
          return;
        }
      }
    }
  });
  if (badPixel >= 0) {
    // Column first, then row: pixel 1290 at width 640 is (10, 2).
    return "the modes of pixel (" + std::to_string(badPixel % m.frameSize.width) + ", " +
           std::to_string(badPixel / m.frameSize.width) + ") are not finite numbers";
  }
  return "";
}

}  // namespace bgsub_internal

void writeModel(const BackgroundSubtractorMOG2& model, cv::FileStorage& storage) {
  if (!storage.isOpened()) return;
  for (const bgsub_internal::ModelKey& key : bgsub_internal::kModelKeys) {
    bgsub_internal::writeModelKey(storage, key, model);
  }
}

ModelIoStatus readModel(const cv::FileStorage& storage, BackgroundSubtractorMOG2& model) {
  // `ok` starts false, so each early return only has to supply the message.
  ModelIoStatus status;
  if (!storage.isOpened()) {
    status.message = "the model file could not be opened";
    return status;
  }
  // Everything goes into a temporary first: the live model changes only
  // when the whole file has been read and found consistent.
  BackgroundSubtractorMOG2 loaded;
  std::string problem;
  try {
    // A missing scalar is no error here but becomes 0. checkModel then refuses it where 0 is out
    // of range, as for nmixtures or history, while nframes may be 0. A missing matrix fails at
    // once.
    bgsub_internal::assignScalarFields(
        [&storage](const char* key) { return scalarOf(storage[key]); }, loaded);
    for (const bgsub_internal::ModelKey& key : bgsub_internal::kModelKeys) {
      if (key.type != bgsub_internal::ModelKeyType::kMatrix) continue;
      // The element type in the file is not compared here; checkModel does that below.
      if (!readMatNode(storage[key.name], key.name, loaded.*key.matrix_field, problem)) {
        status.message = problem;
        return status;
      }
    }
  } catch (const cv::Exception& e) {
    status.message = "the model file cannot be read: " + e.err;
    return status;
  }
  problem = bgsub_internal::checkModel(loaded, /*checkModes=*/true);
  if (!problem.empty()) {
    status.message = problem;
    return status;
  }
  model = std::move(loaded);
  status.ok = true;
  return status;
}
