#include "BgSub/model_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BgSub/model_format.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCENEWATCH_BASE64_SSSE3 1
#define SCENEWATCH_BASE64_AVX512VBMI 1
#endif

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

// Full lines the portable way, in plain C++ for any processor: the two
// characters of every 12-bit value come from one table of 4096 pairs (8 KB,
// which stays in the first-level cache), so six bytes become eight
// characters with one load, four lookups and one store. The loads are
// written byte by byte on values, which leaves the order of the bytes in
// memory to the compiler (GCC and Clang make each one 8-byte load and a byte
// swap on a little-endian processor). A line's last six bytes are taken
// from the eight that end the line, so nothing is read past it.
struct Base64Pairs {
  std::uint16_t value[4096];  // first character in the low byte
};

constexpr Base64Pairs makeBase64Pairs() {
  Base64Pairs pairs{};
  for (int v = 0; v < 4096; ++v) {
    pairs.value[v] = static_cast<std::uint16_t>(
        static_cast<unsigned char>(kBase64Alphabet[v >> 6]) |
        static_cast<unsigned char>(kBase64Alphabet[v & 63]) << 8);
  }
  return pairs;
}

constexpr Base64Pairs kPairs = makeBase64Pairs();

inline std::uint64_t loadBigEndian64(const unsigned char* p) {
  return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
         std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
         std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
}

// On a little-endian processor (the compiler folds the test) a value's
// bytes are in memory in the order of the characters, and one copy stores
// them; otherwise a byte at a time.
inline bool littleEndian() {
  const std::uint16_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

inline void storeLittleEndian64(char* p, std::uint64_t v) {
  if (littleEndian()) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
  }
}

// The eight characters of the six bytes in the top 48 bits of `bits`.
inline std::uint64_t encodeSixBytes(std::uint64_t bits) {
  return std::uint64_t{kPairs.value[bits >> 52]} |
         std::uint64_t{kPairs.value[(bits >> 40) & 0xfff]} << 16 |
         std::uint64_t{kPairs.value[(bits >> 28) & 0xfff]} << 32 |
         std::uint64_t{kPairs.value[(bits >> 16) & 0xfff]} << 48;
}

void encodeLinesPortable(const unsigned char* bytes, size_t lines, char* out) {
  for (size_t l = 0; l < lines; ++l, bytes += kBase64LineBytes, out += kBase64LineStride) {
    std::memcpy(out, kIndent.data(), kIndent.size());
    char* o = out + kIndent.size();
    for (size_t g = 0; g + 1 < kBase64LineBytes / 6; ++g) {
      storeLittleEndian64(o + 8 * g, encodeSixBytes(loadBigEndian64(bytes + 6 * g)));
    }
    storeLittleEndian64(o + kBase64LineChars - 8,
                        encodeSixBytes(loadBigEndian64(bytes + kBase64LineBytes - 8) << 16));
    out[kBase64LineStride - 1] = '\n';
  }
}

#if SCENEWATCH_BASE64_SSSE3
// The 4 groups of 3 bytes in lanes 0 to 11 of `in` as 16 characters: each
// group's bytes in the order of its characters' bits, the four 6-bit values
// shifted to a byte each with a multiplication per pair, and each value
// moved to its character by adding the distance of its range of the
// alphabet (A-Z, a-z, 0-9, '+', '/'), found with one table lookup.
__attribute__((target("ssse3"))) inline __m128i encodeGroups(__m128i in) {
  in = _mm_shuffle_epi8(in, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)),
                                       _mm_set1_epi32(0x04000040));
  const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)),
                                      _mm_set1_epi32(0x01000010));
  const __m128i values = _mm_or_si128(high, low);
  // Range number: 0 for a-z, 1-10 for the digits, 11 '+', 12 '/', 13 A-Z.
  __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
  const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
  range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
  const __m128i distance = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                         '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm_add_epi8(_mm_shuffle_epi8(distance, range), values);
}

// Full lines 16 characters at a time. A line's 48 bytes are read in four
// loads of 16 that stay inside the line: bytes 0, 12 and 24 on, and the last
// 12 bytes as the top of bytes 32 to 47.
__attribute__((target("ssse3"))) void encodeLinesSsse3(const unsigned char* bytes, size_t lines,
                                                       char* out) {
  for (size_t l = 0; l < lines; ++l, bytes += kBase64LineBytes, out += kBase64LineStride) {
    std::memcpy(out, kIndent.data(), kIndent.size());
    char* o = out + kIndent.size();
    for (int g = 0; g < 3; ++g) {
      const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 12 * g));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * g), encodeGroups(in));
    }
    const __m128i top = _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 32)), 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 48), encodeGroups(top));
    out[kBase64LineStride - 1] = '\n';
  }
}
#endif

#if SCENEWATCH_BASE64_AVX512VBMI
// One line is exactly one register: its 48 bytes become its 64 characters.
// The bytes of each group of three are spread over the group's four lanes
// in the order the bytes of a 16-bit big-endian pair need (b1 b0 b2 b1), a
// multishift cuts from each 64-bit lane the eight bytes that start at the
// bit offsets of the six-bit values, and a byte permutation, which reads the
// low six bits of each index only, looks the 64 characters up at once.
// Four lines an iteration keep the three dependent steps of several lines in
// flight. The loads are masked to the line's 48 bytes, so the last line of
// the input reads nothing past it. Masked loads do not train the hardware
// prefetcher of every processor (on AMD's Zen 4 the encoding from memory
// took four times as long without prefetching), so the loop asks for the
// bytes kPrefetchAhead on itself: a hint, which cannot fault past the end.
constexpr size_t kPrefetchAhead = 8192;
#define SCENEWATCH_AVX512VBMI_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))
// GCC 12 reports the undefined vectors its own permutation intrinsics start
// from as maybe uninitialised; they are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

SCENEWATCH_AVX512VBMI_TARGET inline __m512i encodeLineAvx512Vbmi(const unsigned char* bytes,
                                                                 __m512i spread, __m512i shifts,
                                                                 __m512i alphabet) {
  const __m512i in = _mm512_maskz_loadu_epi8(__mmask64{0xffffffffffff}, bytes);
  const __m512i pairs = _mm512_permutexvar_epi8(spread, in);
  const __m512i values = _mm512_multishift_epi64_epi8(shifts, pairs);
  return _mm512_permutexvar_epi8(values, alphabet);
}

SCENEWATCH_AVX512VBMI_TARGET inline void storeLine(char* out, __m512i chars) {
  std::memcpy(out, kIndent.data(), kIndent.size());
  _mm512_storeu_si512(out + kIndent.size(), chars);
  out[kBase64LineStride - 1] = '\n';
}

SCENEWATCH_AVX512VBMI_TARGET void encodeLinesAvx512Vbmi(const unsigned char* bytes, size_t lines,
                                                        char* out) {
  // Lane 4 g + j of the spread takes byte 3 g + (1, 0, 2, 1)[j].
  const __m512i spread = _mm512_setr_epi32(
      0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10, 0x13141213,
      0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122, 0x25262425, 0x28292728,
      0x2b2c2a2b, 0x2e2f2d2e);
  // In each 32-bit lane (b1 b0 b2 b1, low byte first) the four values start
  // at bits 10, 4, 22 and 16.
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
  const __m512i alphabet = _mm512_loadu_si512(kBase64Alphabet);
  size_t l = 0;
  for (; l + 4 <= lines; l += 4) {
    const unsigned char* in = bytes + l * kBase64LineBytes;
    char* o = out + l * kBase64LineStride;
    for (size_t at = 0; at < 4 * kBase64LineBytes; at += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(in) + kPrefetchAhead + at, _MM_HINT_T0);
    }
    const __m512i c0 = encodeLineAvx512Vbmi(in, spread, shifts, alphabet);
    const __m512i c1 = encodeLineAvx512Vbmi(in + kBase64LineBytes, spread, shifts, alphabet);
    const __m512i c2 = encodeLineAvx512Vbmi(in + 2 * kBase64LineBytes, spread, shifts, alphabet);
    const __m512i c3 = encodeLineAvx512Vbmi(in + 3 * kBase64LineBytes, spread, shifts, alphabet);
    storeLine(o, c0);
    storeLine(o + kBase64LineStride, c1);
    storeLine(o + 2 * kBase64LineStride, c2);
    storeLine(o + 3 * kBase64LineStride, c3);
  }
  for (; l < lines; ++l) {
    storeLine(out + l * kBase64LineStride,
              encodeLineAvx512Vbmi(bytes + l * kBase64LineBytes, spread, shifts, alphabet));
  }
}
#pragma GCC diagnostic pop
#endif

using LinesEncoder = void (*)(const unsigned char*, size_t, char*);

bool linesEncoderSupported(Base64Encoder encoder) {
  switch (encoder) {
    case Base64Encoder::kFastest:
    case Base64Encoder::kPortable:
      return true;
    case Base64Encoder::kSsse3:
#if SCENEWATCH_BASE64_SSSE3
      return __builtin_cpu_supports("ssse3");
#else
      return false;
#endif
    case Base64Encoder::kAvx512Vbmi:
#if SCENEWATCH_BASE64_AVX512VBMI
      // The processor has them and the system saves the registers.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi");
#else
      return false;
#endif
  }
  return false;
}

// The encoder a selection stands for on this processor.
Base64Encoder resolve(Base64Encoder encoder) {
  if (encoder != Base64Encoder::kFastest) {
    return linesEncoderSupported(encoder) ? encoder : Base64Encoder::kPortable;
  }
  for (Base64Encoder e : {Base64Encoder::kAvx512Vbmi, Base64Encoder::kSsse3}) {
    if (linesEncoderSupported(e)) return e;
  }
  return Base64Encoder::kPortable;
}

LinesEncoder linesEncoder(Base64Encoder encoder) {
  switch (encoder) {
#if SCENEWATCH_BASE64_AVX512VBMI
    case Base64Encoder::kAvx512Vbmi:
      return encodeLinesAvx512Vbmi;
#endif
#if SCENEWATCH_BASE64_SSSE3
    case Base64Encoder::kSsse3:
      return encodeLinesSsse3;
#endif
    default:
      return encodeLinesPortable;
  }
}

// The encoder the documents take: the fastest one unless a test or a
// benchmark asked for another. Resolved once per selection, so a call pays
// one relaxed load.
std::atomic<Base64Encoder> selectedEncoder{Base64Encoder::kFastest};
std::atomic<LinesEncoder> selectedLines{nullptr};

LinesEncoder currentLinesEncoder() {
  LinesEncoder encode = selectedLines.load(std::memory_order_relaxed);
  if (!encode) {
    encode = linesEncoder(resolve(selectedEncoder.load(std::memory_order_relaxed)));
    selectedLines.store(encode, std::memory_order_relaxed);
  }
  return encode;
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
  // Lines before this one are full lines of elements from line 1 on.
  const size_t fullEnd = layout.stream_bytes / kBase64LineBytes;
  const auto encodeOne = [&](size_t k) {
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
  };
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(count)),
      [&](const cv::Range& r) {
        const size_t start = size_t(r.start), end = size_t(r.end);
        // [runStart, runEnd): the full lines of elements, encoded as a run.
        const size_t runStart = std::min(end, std::max(start, first == 0 ? size_t{1} : 0));
        const size_t runEnd = std::max(runStart, std::min(end, fullEnd > first ? fullEnd - first : 0));
        for (size_t k = start; k < runStart; ++k) encodeOne(k);
        if (runEnd > runStart) {
          const size_t line = first + runStart;
          encodeBase64Lines(data + (line * kBase64LineBytes - kBase64HeaderBytes), runEnd - runStart,
                            out + runStart * kBase64LineStride);
        }
        for (size_t k = runEnd; k < end; ++k) encodeOne(k);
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

void encodeBase64Lines(const unsigned char* bytes, std::size_t lines, char* out) {
  currentLinesEncoder()(bytes, lines, out);
}

bool base64EncoderSupported(Base64Encoder encoder) { return linesEncoderSupported(encoder); }

Base64Encoder selectBase64Encoder(Base64Encoder encoder) {
  const Base64Encoder previous = selectedEncoder.exchange(encoder, std::memory_order_relaxed);
  selectedLines.store(linesEncoder(resolve(encoder)), std::memory_order_relaxed);
  return previous;
}

const char* base64EncoderName() {
  switch (resolve(selectedEncoder.load(std::memory_order_relaxed))) {
    case Base64Encoder::kAvx512Vbmi:
      return "avx512vbmi";
    case Base64Encoder::kSsse3:
      return "ssse3";
    default:
      return "portable";
  }
}

void encodeBase64LinesPortable(const unsigned char* bytes, std::size_t lines, char* out) {
  encodeLinesPortable(bytes, lines, out);
}

}  // namespace bgsub_internal
