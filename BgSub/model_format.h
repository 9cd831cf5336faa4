// Internal to BgSub/: the layout of the model file, shared by its writers
// (writeModel, ModelStore::save), its readers (readModel, the store's own
// reader in model_document.cc) and the consistency check. Nothing outside
// BgSub/ includes this header; the public interface is model_file.h and
// model_store.h.
//
// The file is the XML storage cv::FileStorage writes for the 18 keys of
// kModelKeys, in that order. The two matrices are written as base64: one
// stream of a 24-byte type header ("1f" or "1u", padded with spaces) and the
// elements in little-endian order, cut into lines of 64 characters, each
// indented by four spaces.
#ifndef SCENEWATCH_BGSUB_MODEL_FORMAT_H_
#define SCENEWATCH_BGSUB_MODEL_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "BgSub/bgfg_gaussmix2.h"

namespace bgsub_internal {

// ---------------------------------------------------------------------------
// The keys.

enum class ModelKeyType { kInt, kFloat, kMatrix };

// One key of the model file and the model field it holds. Integer keys go
// through accessors, since some are stored in other types (frameSize's
// members, a bool, a byte); float and matrix keys name their member.
struct ModelKey {
  const char* name;
  ModelKeyType type;
  int (*get_int)(const BackgroundSubtractorMOG2&);  // kInt
  void (*set_int)(BackgroundSubtractorMOG2&, int);  // kInt: the value read
  float BackgroundSubtractorMOG2::*float_field;     // kFloat
  cv::Mat BackgroundSubtractorMOG2::*matrix_field;  // kMatrix
  int matrix_type;                                  // kMatrix: its element type
};

constexpr ModelKey intKey(const char* name, int (*get)(const BackgroundSubtractorMOG2&),
                          void (*set)(BackgroundSubtractorMOG2&, int)) {
  return {name, ModelKeyType::kInt, get, set, nullptr, nullptr, 0};
}
constexpr ModelKey floatKey(const char* name, float BackgroundSubtractorMOG2::*field) {
  return {name, ModelKeyType::kFloat, nullptr, nullptr, field, nullptr, 0};
}
constexpr ModelKey matrixKey(const char* name, cv::Mat BackgroundSubtractorMOG2::*field,
                             int type) {
  return {name, ModelKeyType::kMatrix, nullptr, nullptr, nullptr, field, type};
}

using Model = BackgroundSubtractorMOG2;

// The 18 keys in the order they are written. The names are the model's
// field names, except the frame size's two.
inline constexpr ModelKey kModelKeys[] = {
    intKey("size_height", [](const Model& m) { return m.frameSize.height; },
           [](Model& m, int v) { m.frameSize.height = v; }),
    intKey("size_width", [](const Model& m) { return m.frameSize.width; },
           [](Model& m, int v) { m.frameSize.width = v; }),
    intKey("frame_type", [](const Model& m) { return m.frameType; },
           [](Model& m, int v) { m.frameType = v; }),
    matrixKey("bgmodel", &Model::bgmodel, CV_32FC1),
    matrixKey("bgmodelUsedModes", &Model::bgmodelUsedModes, CV_8UC1),
    intKey("nframes", [](const Model& m) { return m.nframes; },
           [](Model& m, int v) { m.nframes = v; }),
    intKey("history", [](const Model& m) { return m.history; },
           [](Model& m, int v) { m.history = v; }),
    intKey("nmixtures", [](const Model& m) { return m.nmixtures; },
           [](Model& m, int v) { m.nmixtures = v; }),
    floatKey("varThreshold", &Model::varThreshold),
    floatKey("backgroundRatio", &Model::backgroundRatio),
    floatKey("varThresholdGen", &Model::varThresholdGen),
    floatKey("fVarInit", &Model::fVarInit),
    floatKey("fVarMin", &Model::fVarMin),
    floatKey("fVarMax", &Model::fVarMax),
    floatKey("fCT", &Model::fCT),
    // Stored as the integers 0 and 1.
    intKey("bShadowDetection", [](const Model& m) { return m.bShadowDetection ? 1 : 0; },
           [](Model& m, int v) { m.bShadowDetection = v != 0; }),
    // Stored as an integer; a value read outside 0..255 saturates.
    intKey("nShadowDetection", [](const Model& m) { return static_cast<int>(m.nShadowDetection); },
           [](Model& m, int v) { m.nShadowDetection = cv::saturate_cast<unsigned char>(v); }),
    floatKey("fTau", &Model::fTau),
};
constexpr int kNumModelKeys = static_cast<int>(sizeof kModelKeys / sizeof kModelKeys[0]);
static_assert(kNumModelKeys == 18, "the model file has 18 keys");

// Writes one key with cv::FileStorage's own formatting of its value.
void writeModelKey(cv::FileStorage& storage, const ModelKey& key, const Model& model);

// ---------------------------------------------------------------------------
// Scalar values as both readers see them.

// What a scalar key of the model file holds, as the conversions see it:
// missing (or empty), an integer node, a real node, or a node of any other
// kind (a string, a sequence, a map, a matrix).
struct ScalarNode {
  enum class Kind { kMissing, kInt, kReal, kOther };
  Kind kind = Kind::kMissing;
  int intValue = 0;
  double realValue = 0.0;
};

// The value an integer field takes from `node`: missing 0, an integer as it
// is, a real rounded half to even (NaN and other kinds 2147483647).
int intFromNode(const ScalarNode& node);
// The value a float field takes from `node`: missing 0, an integer or a real
// converted to single precision, any other kind 1e30.
float floatFromNode(const ScalarNode& node);

// Assigns the 16 scalar fields of `m` from `lookup(key)`, which returns the
// ScalarNode under a top-level key.
template <typename Lookup>
void assignScalarFields(const Lookup& lookup, Model& m) {
  for (const ModelKey& key : kModelKeys) {
    if (key.type == ModelKeyType::kInt) {
      key.set_int(m, intFromNode(lookup(key.name)));
    } else if (key.type == ModelKeyType::kFloat) {
      m.*key.float_field = floatFromNode(lookup(key.name));
    }
  }
}

// "CV_32FC1" and the like.
std::string typeName(int type);

// Returns "" when `model` is usable as it stands: frame size at least 1 x 1,
// a frame type of 1 to 3 channels, nmixtures 1..kMaxMixtures, history >= 1,
// nframes >= 0, finite parameters, and storage matrices of exactly the shape
// and type the frame size and nmixtures call for. With `checkModes`, also
// that every pixel's count is at most nmixtures and its valid modes hold
// finite numbers. Otherwise returns the first problem found, as a phrase
// ("bgmodel has 10 values, expected 16800000").
std::string checkModel(const Model& model, bool checkModes);

// ---------------------------------------------------------------------------
// Base64 sections.

// The element depths by their one-letter codes in "dt" strings and type
// headers, in the order of the CV_8U .. CV_16F depth numbers.
inline constexpr char kDepthCodes[] = "ucwsifdh";

constexpr std::size_t kBase64HeaderBytes = 24;
constexpr std::size_t kBase64LineChars = 64;
constexpr std::size_t kBase64LineBytes = kBase64LineChars / 4 * 3;  // 48
constexpr char kBase64Indent[] = "    ";
constexpr std::size_t kBase64IndentChars = sizeof(kBase64Indent) - 1;
// One full line: indent, characters, newline.
constexpr std::size_t kBase64LineStride = kBase64IndentChars + kBase64LineChars + 1;
static_assert(kBase64HeaderBytes % 3 == 0 && kBase64HeaderBytes < kBase64LineBytes,
              "the header ends inside the first line on a whole group, so later lines are "
              "plain data");
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lines of a section given to one task of cv::parallel_for_ (its stripe
// count is lines / this), about 260 KB of text: large enough that handing
// out tasks costs nothing measurable, small enough that a model of 16.8
// million floats (1.4 million lines) spreads evenly over every core.
constexpr double kBase64LinesPerStripe = 4096.0;

// Sizes of the base64 section of `data_bytes` bytes of elements.
struct Base64Layout {
  std::size_t data_bytes = 0;     // the elements
  std::size_t stream_bytes = 0;   // the type header and the elements
  std::size_t chars = 0;          // base64 characters, padding included
  std::size_t lines = 0;
  std::size_t section_bytes = 0;  // the lines with their indents and newlines
};
Base64Layout base64Layout(std::size_t data_bytes);

// The 24-byte type header of a one-channel matrix of `type`: the channel
// count 1, the depth code, spaces.
std::array<unsigned char, kBase64HeaderBytes> base64TypeHeader(int type);

// Value of each byte as a base64 digit, -1 for the bytes that are none.
struct Base64DecodeTable {
  std::int8_t value[256];
};
constexpr Base64DecodeTable makeBase64DecodeTable() {
  Base64DecodeTable table{};
  for (int i = 0; i < 256; ++i) table.value[i] = -1;
  for (int i = 0; i < 64; ++i) {
    table.value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
inline constexpr Base64DecodeTable kBase64Decode = makeBase64DecodeTable();

// Decodes the group of four base64 characters at `group` into `out`. When
// `may_pad` (the group ends the stream) its last one or two characters may
// be '='. Returns the number of bytes the group holds (3, 2 or 1), or -1
// with `bad` set to the index of the first character that is no base64
// digit there.
inline int decodeBase64Group(const char* group, bool may_pad, unsigned char out[3], int& bad) {
  int v[4];
  int padding = 0;
  for (int j = 0; j < 4; ++j) {
    const char c = group[j];
    if (c == '=' && may_pad && j >= 2) {
      v[j] = 0;
      ++padding;
      continue;
    }
    v[j] = padding ? -1 : kBase64Decode.value[static_cast<unsigned char>(c)];
    if (v[j] < 0) {
      bad = j;
      return -1;
    }
  }
  const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                             (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
  out[0] = static_cast<unsigned char>(bits >> 16);
  out[1] = static_cast<unsigned char>(bits >> 8);
  out[2] = static_cast<unsigned char>(bits);
  return 3 - padding;
}

}  // namespace bgsub_internal

#endif  // SCENEWATCH_BGSUB_MODEL_FORMAT_H_
