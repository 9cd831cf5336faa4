// ModelStore: the model file "ref.xml", saved and restored quickly.
//
// cv::FileStorage spends seconds on a model of 16.8 million floats, in its
// parser more than on the disk. The store writes the document cv::FileStorage
// itself writes with its BASE64 flag (same elements, same base64 stream of a
// 24-byte type header and the raw little-endian elements, lines of 64
// characters), encoding and decoding the streams on all threads. Reading
// accepts exactly that layout; anything else (plain-text XML, another
// writer's line breaks, hand edits) goes through cv::FileStorage and
// readModel, which apply the same checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_check.h"

namespace {

constexpr std::string_view kProlog = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
constexpr std::string_view kEpilog = "</opencv_storage>\n";
// Base64 layout of cv::FileStorage: a 24-byte header naming the element
// type ("1f", padded with spaces), then the elements, as one stream cut into
// lines of 64 characters, each indented by four spaces.
constexpr size_t kHeaderBytes = 24;
constexpr size_t kLineChars = 64;
constexpr size_t kLineBytes = kLineChars / 4 * 3;  // 48
constexpr std::string_view kIndent = "    ";
// Far above the largest model a camera produces; refuses to read a huge
// unrelated file into memory.
constexpr int64_t kMaxFileBytes = int64_t{4} << 30;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
  int8_t value[256];
  DecodeTable() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kBase64Alphabet[i])] = int8_t(i);
  }
};

const DecodeTable& decodeTable() {
  static const DecodeTable table;
  return table;
}

std::string errnoText(int error) { return std::strerror(error); }

// Sizes of one matrix's base64 section.
struct Base64Layout {
  size_t dataBytes = 0;
  size_t chars = 0;
  size_t lines = 0;
  size_t sectionBytes = 0;  // lines with indent and newline
};

Base64Layout layoutFor(size_t dataBytes) {
  Base64Layout l;
  l.dataBytes = dataBytes;
  const size_t stream = kHeaderBytes + dataBytes;
  l.chars = (stream + 2) / 3 * 4;
  l.lines = (l.chars + kLineChars - 1) / kLineChars;
  l.sectionBytes = l.chars + l.lines * (kIndent.size() + 1);
  return l;
}

std::string typeHeader(char depthCode) {
  std::string header(kHeaderBytes, ' ');
  header[0] = '1';
  header[1] = depthCode;
  return header;
}

// Encodes up to 48 bytes as base64 with '=' padding; returns the characters
// written.
size_t encodeChunk(const unsigned char* src, size_t n, char* out) {
  char* const start = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 63];
    out[2] = kBase64Alphabet[(v >> 6) & 63];
    out[3] = kBase64Alphabet[v & 63];
    out += 4;
  }
  if (i < n) {
    const uint32_t b0 = src[i];
    const uint32_t b1 = i + 1 < n ? src[i + 1] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8);
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 63];
    out[2] = i + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return static_cast<size_t>(out - start);
}

// Line i of the stream holds stream bytes [48 i, 48 i + 48); the header is
// 24 bytes, a multiple of 3, so from line 1 on a line is plain data.
void encodeSection(const std::string& header, const unsigned char* data,
                   const Base64Layout& layout, char* out) {
  const size_t streamBytes = kHeaderBytes + layout.dataBytes;
  const size_t lineStride = kIndent.size() + kLineChars + 1;
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(layout.lines)),
      [&](const cv::Range& r) {
        for (size_t line = size_t(r.start); line < size_t(r.end); ++line) {
          char* o = out + line * lineStride;
          std::memcpy(o, kIndent.data(), kIndent.size());
          o += kIndent.size();
          const size_t first = line * kLineBytes;
          const size_t count = std::min(kLineBytes, streamBytes - first);
          if (line == 0) {
            unsigned char buffer[kLineBytes];
            std::memcpy(buffer, header.data(), kHeaderBytes);
            if (count > kHeaderBytes) std::memcpy(buffer + kHeaderBytes, data, count - kHeaderBytes);
            o += encodeChunk(buffer, count, o);
          } else {
            o += encodeChunk(data + (first - kHeaderBytes), count, o);
          }
          *o = '\n';
        }
      },
      std::max(1.0, layout.lines / 4096.0));
}

// Decodes one line's characters into `out`; false on a character outside
// the alphabet or a misplaced '='. `last` allows padding at the end.
bool decodeChunk(const char* in, size_t chars, bool last, unsigned char* out, size_t outBytes) {
  const int8_t* table = decodeTable().value;
  size_t o = 0;
  for (size_t i = 0; i < chars; i += 4) {
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = in[i + j];
      if (c == '=' && last && i + 4 == chars && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return false;
      v[j] = table[static_cast<unsigned char>(c)];
      if (v[j] < 0) return false;
    }
    const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) |
                          (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    const unsigned char bytes[3] = {static_cast<unsigned char>(bits >> 16),
                                    static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits)};
    const int produced = 3 - padding;
    for (int j = 0; j < produced; ++j) {
      if (o >= outBytes) return false;
      out[o++] = bytes[j];
    }
  }
  return o == outBytes;
}

// ---------------------------------------------------------------------------
// Writing.

// The elements cv::FileStorage writes for the scalars `write` puts, without
// the document's first and last lines: the dependency formats its own
// numbers, so the document stays byte-identical to one it writes.
template <typename Write>
std::string storageElements(Write write) {
  cv::FileStorage storage(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  write(storage);
  std::string text = storage.releaseAndGetString();
  if (text.size() < kProlog.size() + kEpilog.size() ||
      text.compare(0, kProlog.size(), kProlog) != 0 ||
      text.compare(text.size() - kEpilog.size(), kEpilog.size(), kEpilog) != 0) {
    throw cv::Exception(cv::Error::StsError, "unexpected FileStorage layout", "",
                        "model_store", __LINE__);
  }
  return text.substr(kProlog.size(), text.size() - kProlog.size() - kEpilog.size());
}

std::string matrixOpening(const char* key, const cv::Mat& m, char depthCode) {
  return std::string("<") + key + " type_id=\"opencv-matrix\">\n  <rows>" +
         std::to_string(m.rows) + "</rows>\n  <cols>" + std::to_string(m.cols) +
         "</cols>\n  <dt>" + depthCode + "</dt>\n  <data type_id=\"binary\">\n";
}

std::string matrixClosing(const char* key) {
  return std::string(kIndent) + "</data></" + key + ">\n";
}

struct Document {
  std::string head, modelOpening, modelClosing, usedOpening, usedClosing, tail;
  Base64Layout modelLayout, usedLayout;
  size_t size() const {
    return kProlog.size() + head.size() + modelOpening.size() + modelLayout.sectionBytes +
           modelClosing.size() + usedOpening.size() + usedLayout.sectionBytes +
           usedClosing.size() + tail.size() + kEpilog.size();
  }
};

Document describe(const BackgroundSubtractorMOG2& model) {
  Document d;
  d.head = storageElements([&](cv::FileStorage& s) {
    s << "size_height" << model.frameSize.height << "size_width" << model.frameSize.width
      << "frame_type" << model.frameType;
  });
  d.modelOpening = matrixOpening("bgmodel", model.bgmodel, 'f');
  d.modelClosing = matrixClosing("bgmodel");
  d.usedOpening = matrixOpening("bgmodelUsedModes", model.bgmodelUsedModes, 'u');
  d.usedClosing = matrixClosing("bgmodelUsedModes");
  d.tail = storageElements([&](cv::FileStorage& s) {
    s << "nframes" << model.nframes << "history" << model.history << "nmixtures"
      << model.nmixtures << "varThreshold" << model.varThreshold << "backgroundRatio"
      << model.backgroundRatio << "varThresholdGen" << model.varThresholdGen << "fVarInit"
      << model.fVarInit << "fVarMin" << model.fVarMin << "fVarMax" << model.fVarMax << "fCT"
      << model.fCT << "bShadowDetection" << (model.bShadowDetection ? 1 : 0)
      << "nShadowDetection" << static_cast<int>(model.nShadowDetection) << "fTau"
      << model.fTau;
  });
  d.modelLayout = layoutFor(model.bgmodel.total() * sizeof(float));
  d.usedLayout = layoutFor(model.bgmodelUsedModes.total());
  return d;
}

void serialize(const BackgroundSubtractorMOG2& model, std::vector<char>& buffer) {
  const Document d = describe(model);
  buffer.resize(d.size());
  char* o = buffer.data();
  auto put = [&o](std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    o += s.size();
  };
  put(kProlog);
  put(d.head);
  put(d.modelOpening);
  encodeSection(typeHeader('f'), model.bgmodel.ptr<unsigned char>(), d.modelLayout, o);
  o += d.modelLayout.sectionBytes;
  put(d.modelClosing);
  put(d.usedOpening);
  encodeSection(typeHeader('u'), model.bgmodelUsedModes.ptr<unsigned char>(), d.usedLayout, o);
  o += d.usedLayout.sectionBytes;
  put(d.usedClosing);
  put(d.tail);
  put(kEpilog);
}

// ---------------------------------------------------------------------------
// Reading the layout above. Every step checks before it reads; any
// deviation makes the parse fail with a phrase saying where.

class Parser {
 public:
  Parser(const char* begin, const char* end) : p_(begin), end_(end) {}

  bool literal(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) {
      return false;
    }
    p_ += s.size();
    return true;
  }

  // "<key>" text "</key>\n"; `text` is what lies between.
  bool element(std::string_view key, std::string_view& text) {
    const char* const start = p_;
    if (!literal("<") || !literal(key) || !literal(">")) return fail(start);
    const char* valueStart = p_;
    // Scalars are short; a bounded scan keeps garbage from costing time.
    const char* limit = p_ + std::min<ptrdiff_t>(end_ - p_, 64);
    while (p_ < limit && *p_ != '<') ++p_;
    text = std::string_view(valueStart, static_cast<size_t>(p_ - valueStart));
    if (!literal("</") || !literal(key) || !literal(">\n")) return fail(start);
    return true;
  }

  bool intElement(std::string_view key, int& value) {
    std::string_view text;
    if (!element(key, text)) return false;
    return parseInt(text, value);
  }

  bool floatElement(std::string_view key, float& value) {
    std::string_view text;
    if (!element(key, text)) return false;
    double v = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), v);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || text.empty()) {
      return false;
    }
    value = static_cast<float>(v);
    return true;
  }

  static bool parseInt(std::string_view text, int& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && !text.empty();
  }

  // One matrix element of the base64 layout into `out` (allocated here).
  // `problem` says what is wrong when the layout is right but the data not.
  bool matrix(const char* key, char depthCode, int elementType, size_t elementBytes,
              cv::Mat& out, std::string& problem) {
    int rows = 0, cols = 0;
    std::string_view text;
    if (!literal("<") || !literal(key) || !literal(" type_id=\"opencv-matrix\">\n  ") ||
        !element("rows", text) || !parseInt(text, rows) || !literal("  ") ||
        !element("cols", text) || !parseInt(text, cols) || !literal("  <dt>") ||
        !literal(std::string_view(&depthCode, 1)) || !literal("</dt>\n  <data type_id=\"binary\">\n")) {
      return false;
    }
    if (rows < 0 || cols < 0) return false;
    // Every byte takes more than one character: a size the rest of the file
    // cannot hold is refused before it is used for anything.
    if (uint64_t(rows) * uint64_t(cols) * elementBytes > uint64_t(end_ - p_)) {
      problem = std::string("the file ends inside ") + key + " (it is truncated)";
      return false;
    }
    const Base64Layout layout = layoutFor(size_t(rows) * size_t(cols) * elementBytes);
    // Checked before anything is allocated: the header's sizes are only
    // claims until the data is there.
    if (static_cast<size_t>(end_ - p_) < layout.sectionBytes) {
      problem = std::string("the file ends inside ") + key + " (it is truncated)";
      return false;
    }
    out.create(rows, cols, elementType);
    const std::string header = typeHeader(depthCode);
    const char* const section = p_;
    const size_t streamBytes = kHeaderBytes + layout.dataBytes;
    const size_t lineStride = kIndent.size() + kLineChars + 1;
    unsigned char* const data = out.ptr<unsigned char>();
    // Lines out of place mean another writer's layout, left to the general
    // reader; characters that are not base64 in a section of this layout
    // mean damage, which the general reader might let through.
    std::atomic<bool> layoutOk{true};
    std::atomic<bool> dataOk{true};
    cv::parallel_for_(
        cv::Range(0, static_cast<int>(layout.lines)),
        [&](const cv::Range& r) {
          for (size_t line = size_t(r.start); line < size_t(r.end) && layoutOk.load(); ++line) {
            const char* in = section + line * lineStride;
            const bool last = line + 1 == layout.lines;
            const size_t chars = last ? layout.chars - line * kLineChars : kLineChars;
            const size_t first = line * kLineBytes;
            const size_t bytes = std::min(kLineBytes, streamBytes - first);
            if (std::memcmp(in, kIndent.data(), kIndent.size()) != 0 ||
                in[kIndent.size() + chars] != '\n') {
              layoutOk = false;
              break;
            }
            bool good;
            if (line == 0) {
              unsigned char buffer[kLineBytes];
              good = decodeChunk(in + kIndent.size(), chars, last, buffer, bytes) &&
                     std::memcmp(buffer, header.data(), kHeaderBytes) == 0;
              if (good && bytes > kHeaderBytes) {
                std::memcpy(data, buffer + kHeaderBytes, bytes - kHeaderBytes);
              }
            } else {
              good = decodeChunk(in + kIndent.size(), chars, last,
                                 data + (first - kHeaderBytes), bytes);
            }
            if (!good) dataOk = false;
          }
        },
        std::max(1.0, layout.lines / 4096.0));
    if (!layoutOk) {
      out.release();
      return false;
    }
    if (!dataOk) {
      out.release();
      problem = std::string("the data of ") + key + " is not valid base64";
      damaged_ = true;
      return false;
    }
    p_ = section + layout.chars + layout.lines * (kIndent.size() + 1);
    if (!literal(kIndent) || !literal("</data></") || !literal(key) || !literal(">\n")) {
      out.release();
      return false;
    }
    return true;
  }

  bool atEnd() const { return p_ == end_; }
  // True when the document is of this layout but its data is broken.
  bool damaged() const { return damaged_; }

 private:
  bool fail(const char* start) {
    p_ = start;
    return false;
  }
  const char* p_;
  const char* end_;
  bool damaged_ = false;
};

enum class ParseResult { kParsed, kOtherLayout, kDamaged };

// Parses the store's own layout into `m`. kOtherLayout: the document is not
// exactly that layout (`problem` may say how it fell short, for the case
// that no reader can make sense of it); kDamaged: it is, and its data is
// broken (`problem` says how).
ParseResult parseOwnLayout(const char* begin, const char* end, BackgroundSubtractorMOG2& m,
                           std::string& problem) {
  Parser in(begin, end);
  int shadow = 0, shadowValue = 0;
  if (!in.literal(kProlog) || !in.intElement("size_height", m.frameSize.height) ||
      !in.intElement("size_width", m.frameSize.width) ||
      !in.intElement("frame_type", m.frameType) ||
      !in.matrix("bgmodel", 'f', CV_32FC1, sizeof(float), m.bgmodel, problem) ||
      !in.matrix("bgmodelUsedModes", 'u', CV_8UC1, 1, m.bgmodelUsedModes, problem) ||
      !in.intElement("nframes", m.nframes) || !in.intElement("history", m.history) ||
      !in.intElement("nmixtures", m.nmixtures) ||
      !in.floatElement("varThreshold", m.varThreshold) ||
      !in.floatElement("backgroundRatio", m.backgroundRatio) ||
      !in.floatElement("varThresholdGen", m.varThresholdGen) ||
      !in.floatElement("fVarInit", m.fVarInit) || !in.floatElement("fVarMin", m.fVarMin) ||
      !in.floatElement("fVarMax", m.fVarMax) || !in.floatElement("fCT", m.fCT) ||
      !in.intElement("bShadowDetection", shadow) ||
      !in.intElement("nShadowDetection", shadowValue) || !in.floatElement("fTau", m.fTau) ||
      !in.literal(kEpilog) || !in.atEnd()) {
    return in.damaged() ? ParseResult::kDamaged : ParseResult::kOtherLayout;
  }
  m.bShadowDetection = shadow != 0;
  m.nShadowDetection = cv::saturate_cast<unsigned char>(shadowValue);
  return ParseResult::kParsed;
}

// Copies `from` into `to` on all threads; `to` must have from's shape and
// type already.
void parallelCopy(const cv::Mat& from, cv::Mat& to) {
  const size_t bytes = from.total() * from.elemSize();
  constexpr size_t kChunk = size_t{1} << 20;
  const unsigned char* src = from.ptr<unsigned char>();
  unsigned char* dst = to.ptr<unsigned char>();
  cv::parallel_for_(cv::Range(0, static_cast<int>((bytes + kChunk - 1) / kChunk)),
                    [&](const cv::Range& r) {
                      const size_t begin = size_t(r.start) * kChunk;
                      const size_t end = std::min(bytes, size_t(r.end) * kChunk);
                      std::memcpy(dst + begin, src + begin, end - begin);
                    });
}

// Copies every field, the matrices deeply; reuses `to`'s buffers when they
// have the shape already, so that a restore allocates nothing.
void copyModel(const BackgroundSubtractorMOG2& from, BackgroundSubtractorMOG2& to) {
  cv::Mat bgmodel = to.bgmodel, used = to.bgmodelUsedModes;
  // A buffer shared with the source, or a view, is not written through.
  if (bgmodel.data == from.bgmodel.data || !bgmodel.isContinuous()) bgmodel.release();
  if (used.data == from.bgmodelUsedModes.data || !used.isContinuous()) used.release();
  // Allocate both first: once the copying starts nothing can fail, so `to`
  // never ends up with one matrix new and the other old.
  const cv::Mat* sources[2] = {&from.bgmodel, &from.bgmodelUsedModes};
  cv::Mat* targets[2] = {&bgmodel, &used};
  for (int i = 0; i < 2; ++i) {
    if (sources[i]->empty()) {
      targets[i]->release();
    } else {
      targets[i]->create(sources[i]->rows, sources[i]->cols, sources[i]->type());
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (sources[i]->empty()) continue;
    if (sources[i]->isContinuous()) {
      parallelCopy(*sources[i], *targets[i]);
    } else {
      sources[i]->copyTo(*targets[i]);
    }
  }
  to = from;
  to.bgmodel = bgmodel;
  to.bgmodelUsedModes = used;
}

// ---------------------------------------------------------------------------
// Files.

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec;
  }
};

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.mtimeSec = st.st_mtim.tv_sec;
  id.mtimeNsec = st.st_mtim.tv_nsec;
  return id;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result (close can report a late write error).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, std::min<size_t>(size, size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

ModelIoStatus failure(std::string message) {
  ModelIoStatus s;
  s.message = std::move(message);
  // One line: messages of the dependency may carry a newline.
  for (char& c : s.message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!s.message.empty() && s.message.back() == ' ') s.message.pop_back();
  return s;
}

ModelIoStatus success() {
  ModelIoStatus s;
  s.ok = true;
  return s;
}

}  // namespace

struct ModelStore::Cache {
  bool valid = false;
  FileIdentity identity;
  BackgroundSubtractorMOG2 model;  // the model as the file holds it
  std::vector<char> buffer;        // file image, kept to spare page faults
  unsigned long long saves = 0;
};

ModelStore::ModelStore(std::string path) : path_(std::move(path)), cache_(new Cache) {}

ModelStore::~ModelStore() = default;

ModelIoStatus ModelStore::save(const BackgroundSubtractorMOG2& model) {
  try {
    return saveFile(model);
  } catch (const std::exception& e) {
    // Out of memory, mostly: the old file is untouched.
    cache_->valid = false;
    return failure("cannot save " + path_ + ": " + e.what());
  }
}

ModelIoStatus ModelStore::saveFile(const BackgroundSubtractorMOG2& model) {
  const std::string problem = bgsub_internal::checkModel(model, /*checkModes=*/false);
  if (!problem.empty()) return failure("cannot save " + path_ + ": " + problem);

  try {
    serialize(model, cache_->buffer);
  } catch (const cv::Exception& e) {
    return failure("cannot save " + path_ + ": " + e.err);
  }

  // A fresh name in the same directory, so the rename stays on one file
  // system and replaces the old file in one step.
  std::string temp;
  FileDescriptor fd;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    temp = path_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++cache_->saves);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) {
    return failure("cannot save " + path_ + ": cannot create " + temp + ": " + errnoText(errno));
  }
  auto abandon = [&](const char* what) {
    const int error = errno;
    ::unlink(temp.c_str());
    return failure("cannot save " + path_ + ": " + what + " " + temp + ": " + errnoText(error) +
                   " (" + path_ + " unchanged)");
  };
  // Written in slices, each handed to the disk as soon as it is in the page
  // cache, so that the flush below waits for the last slice only instead of
  // the whole file.
  constexpr size_t kSliceBytes = size_t{8} << 20;
  const char* data = cache_->buffer.data();
  const size_t size = cache_->buffer.size();
  for (size_t offset = 0; offset < size; offset += kSliceBytes) {
    const size_t length = std::min(kSliceBytes, size - offset);
    if (!writeAll(fd.get(), data + offset, length)) return abandon("cannot write");
    // Only a hint; the flush below is what guarantees durability.
    (void)::sync_file_range(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }
  // Durable before it becomes visible: after a crash the name holds either
  // the old or the new complete model, never a partial one.
  if (::fdatasync(fd.get()) != 0) return abandon("cannot flush");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return abandon("cannot stat");
  if (fd.close() != 0) return abandon("cannot close");
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return failure("cannot save " + path_ + ": cannot rename " + temp + ": " +
                   errnoText(error) + " (" + path_ + " unchanged)");
  }
  // The file now holds this model: keep it, so the restore that follows a
  // detection needs no parsing.
  cache_->valid = false;
  copyModel(model, cache_->model);
  cache_->identity = identityOf(st);
  cache_->valid = true;

  // Make the rename itself durable.
  FileDescriptor dir(::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    return failure("saved " + path_ + " but cannot flush its directory: " + errnoText(errno));
  }
  return success();
}

ModelIoStatus ModelStore::restore(BackgroundSubtractorMOG2& model) {
  try {
    return restoreFile(model);
  } catch (const std::exception& e) {
    cache_->valid = false;
    return failure("cannot restore " + path_ + ": " + e.what());
  }
}

ModelIoStatus ModelStore::restoreFile(BackgroundSubtractorMOG2& model) {
  FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failure("cannot open " + path_ + ": " + errnoText(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failure("cannot stat " + path_ + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return failure("cannot read " + path_ + ": not a regular file");
  const FileIdentity identity = identityOf(st);
  if (cache_->valid && cache_->identity == identity) {
    copyModel(cache_->model, model);
    return success();
  }

  // The file is not the one kept: read it whole. Its size is only a hint
  // (it may be growing); reading goes on to the end of the file.
  if (st.st_size > kMaxFileBytes) {
    return failure(path_ + " is damaged: it is " + std::to_string(st.st_size) +
                   " bytes, larger than any model file");
  }
  std::vector<char>& buffer = cache_->buffer;
  cache_->valid = false;
  size_t used = 0;
  buffer.resize(static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    if (used == buffer.size()) {
      if (buffer.size() > size_t(kMaxFileBytes)) {
        return failure(path_ + " is damaged: larger than any model file");
      }
      buffer.resize(buffer.size() * 2);
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot read " + path_ + ": " + errnoText(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used == 0) return failure(path_ + " is damaged: the file is empty");

  BackgroundSubtractorMOG2& loaded = cache_->model;
  std::string problem;
  const ParseResult parsed = parseOwnLayout(buffer.data(), buffer.data() + used, loaded, problem);
  if (parsed == ParseResult::kDamaged) return failure(path_ + " is damaged: " + problem);
  if (parsed == ParseResult::kParsed) {
    problem = bgsub_internal::checkModel(loaded, /*checkModes=*/true);
    if (!problem.empty()) return failure(path_ + " is damaged: " + problem);
  } else {
    // Another layout, or damage: the general reader decides. It is given
    // XML only (the model file is XML; its YAML and JSON readers need not
    // be exposed to whatever else lies here), and not a document that ends
    // in "=" and blanks, on which the 4.6 reader runs past the end of its
    // input.
    const std::string_view text(buffer.data(), used);
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text.compare(start, 5, "<?xml") != 0) {
      return failure(path_ + " is damaged: " +
                     (problem.empty() ? std::string("not an XML storage document") : problem));
    }
    const size_t last = text.find_last_not_of(" \t\r\n");
    if (text[last] == '=') {
      return failure(path_ + " is damaged: " +
                     (problem.empty() ? std::string("it ends inside a tag (it is truncated)")
                                      : problem));
    }
    ModelIoStatus status;
    try {
      const cv::FileStorage storage(std::string(buffer.data(), used),
                                    cv::FileStorage::READ | cv::FileStorage::MEMORY);
      status = readModel(storage, loaded);
    } catch (const cv::Exception& e) {
      return failure(path_ + " is damaged: " +
                     (problem.empty() ? "not a readable XML storage (" + e.err + ")" : problem));
    }
    if (!status) {
      return failure(path_ + " is damaged: " + (problem.empty() ? status.message : problem));
    }
  }
  cache_->identity = identity;
  cache_->valid = true;
  copyModel(loaded, model);
  return success();
}
