#include "BgSub/model_stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BgSub/model_format.h"

namespace bgsub_internal {
namespace {

constexpr std::string_view kProlog = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
constexpr std::string_view kEpilog = "</opencv_storage>\n";
constexpr std::string_view kIndent = kBase64Indent;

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

// Bytes of lines [first, first + count) of a section: every line but the
// section's last is a full one.
size_t lineRangeBytes(const Base64Layout& layout, size_t first, size_t count) {
  if (count == 0) return 0;
  if (first + count < layout.lines) return count * kBase64LineStride;
  const size_t lastChars = layout.chars - (layout.lines - 1) * kBase64LineChars;
  return (count - 1) * kBase64LineStride + kIndent.size() + lastChars + 1;
}

// Encodes lines [first, first + count) of a section into `out`, on all
// threads. Line i of the stream holds stream bytes [48 i, 48 i + 48); the
// header is 24 bytes, a multiple of 3, so from line 1 on a line is plain
// data.
void encodeLines(const std::array<unsigned char, kBase64HeaderBytes>& header,
                 const unsigned char* data, const Base64Layout& layout, size_t first,
                 size_t count, char* out) {
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(count)),
      [&](const cv::Range& r) {
        for (size_t k = size_t(r.start); k < size_t(r.end); ++k) {
          const size_t line = first + k;
          char* o = out + k * kBase64LineStride;
          std::memcpy(o, kIndent.data(), kIndent.size());
          o += kIndent.size();
          const size_t begin = line * kBase64LineBytes;
          const size_t n = std::min(kBase64LineBytes, layout.stream_bytes - begin);
          if (line == 0) {
            unsigned char buffer[kBase64LineBytes];
            std::memcpy(buffer, header.data(), kBase64HeaderBytes);
            if (n > kBase64HeaderBytes) {
              std::memcpy(buffer + kBase64HeaderBytes, data, n - kBase64HeaderBytes);
            }
            o += encodeChunk(buffer, n, o);
          } else {
            o += encodeChunk(data + (begin - kBase64HeaderBytes), n, o);
          }
          *o = '\n';
        }
      },
      std::max(1.0, static_cast<double>(count) / kBase64LinesPerStripe));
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
                        "model_stream", __LINE__);
  }
  return text.substr(kProlog.size(), text.size() - kProlog.size() - kEpilog.size());
}

std::string matrixOpening(const char* key, const cv::Mat& m) {
  return std::string("<") + key + " type_id=\"opencv-matrix\">\n  <rows>" +
         std::to_string(m.rows) + "</rows>\n  <cols>" + std::to_string(m.cols) +
         "</cols>\n  <dt>" + kDepthCodes[m.depth()] + "</dt>\n  <data type_id=\"binary\">\n";
}

std::string matrixClosing(const char* key) {
  return std::string(kIndent) + "</data></" + key + ">\n";
}

// The document in pieces: each piece is text (the scalar elements before a
// matrix and the matrix's opening lines) followed, for a matrix, by its base64
// section and its closing line.
struct DocumentPiece {
  std::string text;
  const cv::Mat* matrix = nullptr;
  Base64Layout layout;
  std::string closing;
};

std::vector<DocumentPiece> describe(const BackgroundSubtractorMOG2& model) {
  std::vector<DocumentPiece> pieces;
  std::vector<const ModelKey*> scalars;  // keys since the last matrix
  auto scalarText = [&]() {
    std::string text;
    if (!scalars.empty()) {
      text = storageElements([&](cv::FileStorage& s) {
        for (const ModelKey* key : scalars) writeModelKey(s, *key, model);
      });
    }
    scalars.clear();
    return text;
  };
  for (const ModelKey& key : kModelKeys) {
    if (key.type != ModelKeyType::kMatrix) {
      scalars.push_back(&key);
      continue;
    }
    const cv::Mat& matrix = model.*key.matrix_field;
    DocumentPiece piece;
    piece.text = scalarText() + matrixOpening(key.name, matrix);
    piece.matrix = &matrix;
    piece.layout = base64Layout(matrix.total() * matrix.elemSize());
    piece.closing = matrixClosing(key.name);
    pieces.push_back(std::move(piece));
  }
  DocumentPiece last;
  last.text = scalarText();
  pieces.push_back(std::move(last));
  return pieces;
}

size_t documentSize(const std::vector<DocumentPiece>& pieces) {
  size_t size = kProlog.size() + kEpilog.size();
  for (const DocumentPiece& piece : pieces) {
    size += piece.text.size() + piece.closing.size() +
            (piece.matrix ? piece.layout.section_bytes : 0);
  }
  return size;
}

// Fills the two slice buffers in turn and hands each full one to the sink.
class SliceWriter {
 public:
  SliceWriter(SliceBuffers& buffers, size_t capacity, const ByteSink& sink)
      : buffers_(buffers), sink_(sink) {
    for (std::vector<char>& b : buffers_.slot) b.resize(capacity);
  }

  bool put(std::string_view s) {
    while (!s.empty()) {
      if (used_ == buffer().size() && !flush()) return false;
      const size_t n = std::min(s.size(), buffer().size() - used_);
      std::memcpy(buffer().data() + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
    }
    return true;
  }

  bool putSection(const cv::Mat& matrix, const Base64Layout& layout) {
    const std::array<unsigned char, kBase64HeaderBytes> header = base64TypeHeader(matrix.type());
    const unsigned char* data = matrix.ptr<unsigned char>();
    for (size_t line = 0; line < layout.lines;) {
      size_t count = std::min(layout.lines - line, (buffer().size() - used_) / kBase64LineStride);
      if (count == 0) {
        // Room for less than a full line: the section's shorter last line
        // may still fit; otherwise the slice is handed over first.
        if (line + 1 == layout.lines &&
            lineRangeBytes(layout, line, 1) <= buffer().size() - used_) {
          count = 1;
        } else {
          if (!flush()) return false;
          continue;
        }
      }
      encodeLines(header, data, layout, line, count, buffer().data() + used_);
      used_ += lineRangeBytes(layout, line, count);
      line += count;
    }
    return true;
  }

  bool flush() {
    if (used_ == 0) return true;
    const bool ok = sink_(buffer().data(), used_);
    used_ = 0;
    current_ ^= 1;
    return ok;
  }

 private:
  std::vector<char>& buffer() { return buffers_.slot[current_]; }

  SliceBuffers& buffers_;
  const ByteSink& sink_;
  size_t used_ = 0;
  int current_ = 0;
};

}  // namespace

size_t modelDocumentSize(const BackgroundSubtractorMOG2& model) {
  return documentSize(describe(model));
}

bool streamModelDocument(const BackgroundSubtractorMOG2& model, size_t sliceBytes,
                         SliceBuffers& buffers, const ByteSink& sink) {
  const std::vector<DocumentPiece> pieces = describe(model);
  SliceWriter out(buffers, std::max(sliceBytes, kBase64LineStride), sink);
  if (!out.put(kProlog)) return false;
  for (const DocumentPiece& piece : pieces) {
    if (!out.put(piece.text)) return false;
    if (!piece.matrix) continue;
    if (!out.putSection(*piece.matrix, piece.layout) || !out.put(piece.closing)) return false;
  }
  return out.put(kEpilog) && out.flush();
}

}  // namespace bgsub_internal
