// The model file's own reader; see model_document.h for the subset it takes.
//
// Two passes. The first builds a small tree of the elements, with the body
// of every "data" element kept only as a span of the input; the second
// turns the two matrices' spans into elements on all threads (fixed-size
// pieces, so the result and any error message never depend on the thread
// count) and checks the spans nothing asked for, so that a document is
// accepted or refused as a whole.
//
// Streamed, the same two passes run over a shortened copy of the document:
// a scan of the source (class Scan) keeps everything but the long texts of
// <data> elements, each replaced by a marker, and the insides of long
// comments. The parser then works on that copy exactly as on a whole
// document, and the matrices read their marked bodies from the source in
// slices (the source* members of Document, and Base64Walk), with the same
// rules and messages as the in-memory code beside them.
#include "BgSub/model_document.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "BgSub/model_format.h"

namespace bgsub_internal {
namespace {

// Nesting of a model file is 3 (root, matrix, data); anything far deeper is
// not a model file, and the recursion stays small.
constexpr int kMaxDepth = 16;
// A model file has 26 elements.
constexpr size_t kMaxNodes = size_t{1} << 16;
// Strings are kept (for "dt") up to this length; longer ones only counted.
constexpr size_t kMaxKeptString = 64;
// Pieces of a large body handled by one task; fixed, not derived from the
// thread count.
constexpr size_t kPieceBytes = size_t{1} << 18;
// The longest value of a text body the streamed reader takes.
constexpr size_t kLongestValue = size_t{1} << 20;
// Bodies shorter than this are scanned on the calling thread.
constexpr size_t kParallelScanBytes = size_t{1} << 22;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '.'; }

// The NaN the dependency's reader makes of ".Nan" (all bits set), so that
// both readers give the same bytes.
double storageNan() {
  const uint64_t bits = ~uint64_t{0};
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// First occurrence of `c` in [p, end), or nullptr. Searched in windows
// that double in size, the large ones in fixed pieces on all threads: the
// cost stays within a few times the distance to the hit (a short element
// before a long one costs no scan of the whole file), and the whole range
// is searched in linear time.
const char* findChar(const char* p, const char* end, char c) {
  size_t window = kParallelScanBytes;
  while (p < end) {
    const size_t size = std::min(window, static_cast<size_t>(end - p));
    if (size <= kParallelScanBytes) {
      if (const void* hit = std::memchr(p, c, size)) return static_cast<const char*>(hit);
    } else {
      const int pieces = static_cast<int>((size + kParallelScanBytes - 1) / kParallelScanBytes);
      std::vector<const char*> hits(static_cast<size_t>(pieces), nullptr);
      cv::parallel_for_(cv::Range(0, pieces), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
          const char* from = p + size_t(i) * kParallelScanBytes;
          const size_t n = std::min(kParallelScanBytes, size - size_t(i) * kParallelScanBytes);
          hits[size_t(i)] = static_cast<const char*>(std::memchr(from, c, n));
        }
      });
      for (const char* hit : hits) {
        if (hit) return hit;
      }
    }
    p += size;
    window *= 2;
  }
  return nullptr;
}

// A number or string token of a text body.
struct Token {
  enum class Kind { kInt, kReal, kString } kind = Kind::kString;
  int intValue = 0;
  double realValue = 0.0;
};

// Does the token starting at `p` look like a number to the dependency's
// reader (which then insists on a number)?
bool looksNumeric(const char* p, const char* end) {
  const char c = *p;
  const char next = p + 1 < end ? p[1] : '\0';
  if (isDigit(c)) return true;
  if (c == '.') return isDigit(next) || isAlpha(next);
  if (c == '+' || c == '-') return isDigit(next) || next == '.';
  return false;
}

// Parses [p, end), a whole token that looks numeric. Only forms that both
// readers take the same way are accepted: no leading zeros (the dependency
// reads "010" as octal), no hexadecimal, integers within 32 bits, reals
// within double range, ".Nan" / ".Inf" in any case.
bool parseNumber(const char* p, const char* end, Token& token) {
  const char* s = p;
  bool negative = false;
  if (*s == '+' || *s == '-') {
    negative = *s == '-';
    ++s;
  }
  if (s == end) return false;
  if (*s == '.' && s + 1 < end && isAlpha(s[1])) {
    const size_t n = static_cast<size_t>(end - s - 1);
    if (n != 3) return false;
    char word[3];
    for (int i = 0; i < 3; ++i) word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1 + i])));
    token.kind = Token::Kind::kReal;
    if (std::memcmp(word, "nan", 3) == 0) {
      token.realValue = storageNan();
      return true;
    }
    if (std::memcmp(word, "inf", 3) == 0) {
      token.realValue = negative ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
      return true;
    }
    return false;
  }
  const char* digits = s;
  while (s < end && isDigit(*s)) ++s;
  const size_t intDigits = static_cast<size_t>(s - digits);
  if (intDigits > 1 && *digits == '0') return false;
  if (s == end) {
    if (intDigits == 0 || intDigits > 10) return false;
    int64_t value = 0;
    for (const char* d = digits; d < end; ++d) value = value * 10 + (*d - '0');
    if (negative) value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      return false;
    }
    token.kind = Token::Kind::kInt;
    token.intValue = static_cast<int>(value);
    return true;
  }
  bool dot = false, fraction = false;
  if (*s == '.') {
    dot = true;
    const char* f = ++s;
    while (s < end && isDigit(*s)) ++s;
    fraction = s > f;
  }
  if (intDigits == 0 && !fraction) return false;
  if (s < end && (*s == 'e' || *s == 'E')) {
    // The dependency's reader refuses "1E5" but takes "1.5E5" and "1e5".
    if (*s == 'E' && !dot) return false;
    ++s;
    if (s < end && (*s == '+' || *s == '-')) ++s;
    const char* x = s;
    while (s < end && isDigit(*s)) ++s;
    if (s == x) return false;
  } else if (!dot) {
    return false;
  }
  if (s != end) return false;
  const char* from = *p == '+' ? p + 1 : p;
  double value = 0.0;
  const auto result = std::from_chars(from, end, value);
  if (result.ec != std::errc() || result.ptr != end) return false;
  token.kind = Token::Kind::kReal;
  token.realValue = value;
  return true;
}

// Checks an entity reference at `p` ('&'); returns its length, or 0.
size_t entityLength(const char* p, const char* end, char& decoded) {
  static const std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  const std::string_view rest(p, static_cast<size_t>(std::min<ptrdiff_t>(end - p, 12)));
  for (const auto& [name, c] : kNamed) {
    if (rest.substr(0, name.size()) == name) {
      decoded = c;
      return name.size();
    }
  }
  if (rest.size() < 4 || rest[1] != '#') return 0;
  const bool hex = rest[2] == 'x';
  size_t i = hex ? 3 : 2;
  uint32_t value = 0;
  const size_t first = i;
  for (; i < rest.size() && rest[i] != ';'; ++i) {
    const char c = rest[i];
    uint32_t digit;
    if (isDigit(c)) {
      digit = uint32_t(c - '0');
    } else if (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      digit = uint32_t(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return 0;
    }
    value = value * (hex ? 16 : 10) + digit;
  }
  if (i == first || i >= rest.size() || value == 0 || value > 0x10FFFF) return 0;
  decoded = value < 128 ? static_cast<char>(value) : '?';
  return i + 1;
}

// Node of the element tree. Bodies of "data" elements stay spans of the
// input until a matrix reads them.
struct Node {
  enum class Kind { kNone, kInt, kReal, kString, kSeq, kMap, kText, kBinary };
  std::string_view name;
  const char* start = nullptr;  // the element's '<', for messages
  Kind kind = Kind::kNone;
  int intValue = 0;
  double realValue = 0.0;
  std::string text;          // a kept string's value
  std::string_view body;     // kText, kBinary: the raw body
  bool bodyHasComment = false;
  std::vector<int> children;  // kMap, kSeq
  bool consumed = false;     // kText, kBinary: read as a matrix's data
  int sourceBody = -1;       // kText, kBinary: the body left in the source, or -1
};

// ---------------------------------------------------------------------------
// What the streamed reader leaves in its source.

// A <data> text left in the source.
struct SourceBody {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A stretch of the source that the kept text holds in fewer bytes: a body
// left in the source (its marker) or a comment (kept as an empty one).
struct Shortened {
  size_t keptStart = 0, keptLength = 0;
  uint64_t sourceStart = 0, sourceLength = 0;
};

// In the kept text a body left in the source is a NUL byte and its index in
// eight digits. The source holds no NUL byte (a document with one is
// refused before it is parsed), so the parser meets one only there; anywhere
// else it refuses the byte as it refuses any NUL.
constexpr size_t kMarkerDigits = 8;
constexpr size_t kMarkerBytes = 1 + kMarkerDigits;

std::string markerOf(size_t index) {
  std::string marker(kMarkerBytes, '0');
  marker[0] = '\0';
  for (size_t i = kMarkerBytes - 1; i > 0; --i, index /= 10) marker[i] = char('0' + index % 10);
  return marker;
}

// The index a marker names, or -1 when `body` is no marker.
int markerIndex(std::string_view body) {
  if (body.size() != kMarkerBytes || body[0] != '\0') return -1;
  int index = 0;
  for (size_t i = 1; i < kMarkerBytes; ++i) {
    if (!isDigit(body[i])) return -1;
    index = index * 10 + (body[i] - '0');
  }
  return index;
}

// The source of a streamed document, the bodies left in it and the way back
// from a position in the kept text to one in the source.
class StreamSource {
 public:
  StreamSource(const DocumentSource& read, size_t sliceBytes)
      : read_(read), sliceBytes_(std::max<size_t>(sliceBytes, 1)) {}

  size_t sliceBytes() const { return sliceBytes_; }
  std::vector<SourceBody> bodies;
  std::vector<Shortened> shortened;  // in the order of the kept text
  bool wholeNeeded = false;
  bool sourceError = false;

  // Reads [offset, offset + size) exactly; false, with `problem` set, when
  // the source fails or ends early (it changed since it was scanned).
  bool readExactly(uint64_t offset, char* out, size_t size, std::string& problem) {
    while (size > 0) {
      const int64_t n = read_(offset, out, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        sourceError = true;
        if (problem.empty()) problem = std::string("cannot read it: ") + std::strerror(errno);
        return false;
      }
      if (n == 0) {
        sourceError = true;
        if (problem.empty()) problem = "it changed while it was read";
        return false;
      }
      offset += uint64_t(n);
      out += n;
      size -= size_t(n);
    }
    return true;
  }

  uint64_t sourceOffsetOf(size_t kept) const {
    const auto after = std::upper_bound(
        shortened.begin(), shortened.end(), kept,
        [](size_t k, const Shortened& s) { return k < s.keptStart; });
    if (after == shortened.begin()) return kept;
    const Shortened& s = *(after - 1);
    if (kept < s.keptStart + s.keptLength) return s.sourceStart;
    return s.sourceStart + s.sourceLength + (kept - s.keptStart - s.keptLength);
  }

  // The line of the source at `offset`, counted again from the start: only
  // a refusal asks for it.
  size_t lineAt(uint64_t offset) {
    std::vector<char> buffer(std::min<uint64_t>(sliceBytes_, std::max<uint64_t>(offset, 1)));
    size_t lines = 1;
    for (uint64_t at = 0; at < offset;) {
      const int64_t n = read_(at, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), offset - at)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines += size_t(std::count(buffer.data(), buffer.data() + n, '\n'));
      at += uint64_t(n);
    }
    return lines;
  }

 private:
  const DocumentSource& read_;
  const size_t sliceBytes_;
};

// Base64 in any layout, fed in pieces: the rules and the messages of
// Document::walkBase64 (lines of whole groups of four, blanks around them,
// padding only at the very end), with no line held in memory. Fills the 24
// header bytes and, when `target` is given, up to `capacity` bytes after
// them.
class Base64Walk {
 public:
  Base64Walk(unsigned char* header, unsigned char* target, size_t capacity)
      : header_(header), target_(target), capacity_(capacity) {}

  // Feeds [p, p + n), which starts at source offset `at`; false at the
  // first fault (errorAt() and why() say where and what).
  bool feed(const char* p, size_t n, uint64_t at) {
    for (size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (c == '\n') {
        if (!endLine()) return false;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        // Blanks count only when more of the line follows them.
        if (content_) {
          if (blanks_ < 4) blank_[blanks_] = {c, at + i};
          ++blanks_;
        }
      } else {
        if (!content_) {
          content_ = true;
          lineStart_ = at + i;
          length_ = 0;
        } else if (blanks_ > 0) {
          // Inside the line: a blank is no base64 digit. Four of them are
          // enough to complete the group that fails.
          for (uint64_t k = 0; k < std::min<uint64_t>(blanks_, 4); ++k) push(blank_[k].c, blank_[k].at);
          length_ += blanks_;
          blanks_ = 0;
        }
        push(c, at + i);
        ++length_;
      }
    }
    return true;
  }
  // Ends the last line.
  bool finish() { return endLine(); }

  size_t total() const { return total_; }
  uint64_t errorAt() const { return errorAt_; }
  const std::string& why() const { return why_; }

 private:
  struct Char {
    char c = 0;
    uint64_t at = 0;
  };

  static std::string describe(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x21 && u < 0x7F ? std::string("'") + c + "'" : "byte " + std::to_string(u);
  }

  void push(char c, uint64_t at) {
    if (notLast_) {
      notLast_ = false;
      lineFault(notLastAt_, "'='");
    }
    if (lineFault_) return;
    group_[groups_] = {c, at};
    if (++groups_ < 4) return;
    groups_ = 0;
    if (padded_) {
      // The padded group was not the line's last: its '=' is no digit there.
      lineFault(paddedAt_, "'='");
      return;
    }
    const char chars[4] = {group_[0].c, group_[1].c, group_[2].c, group_[3].c};
    unsigned char three[3];
    int bad = 0;
    const int count = decodeBase64Group(chars, true, three, bad);
    if (count < 0) {
      lineFault(group_[bad].at, describe(chars[bad]));
      // Padding before the bad character is itself the fault when more of
      // the line follows: the group is then not the line's last.
      for (int j = 2; j < bad; ++j) {
        if (chars[j] == '=') {
          notLastAt_ = group_[j].at;
          notLast_ = true;
          break;
        }
      }
      return;
    }
    for (int j = 0; j < count; ++j) {
      if (total_ < kBase64HeaderBytes) {
        header_[total_] = three[j];
      } else if (target_) {
        if (total_ - kBase64HeaderBytes >= capacity_) {
          lineFault(group_[0].at, "too much data");
          return;
        }
        target_[total_ - kBase64HeaderBytes] = three[j];
      }
      ++total_;
    }
    if (count < 3) {
      padded_ = true;
      paddedAt_ = group_[1 + count].at;
    }
  }

  void lineFault(uint64_t at, std::string why) {
    lineFault_ = true;
    lineFaultAt_ = at;
    lineWhy_ = std::move(why);
  }

  bool endLine() {
    bool ok = true;
    if (content_) {
      // The order of Document::walkBase64's checks, so the message is the same.
      if (ended_) {
        ok = fault(lineStart_, "data after the padding");
      } else if (length_ % 4 != 0) {
        ok = fault(lineStart_, "a line that is not whole groups of 4");
      } else if (lineFault_) {
        ok = fault(lineFaultAt_, lineWhy_);
      }
      if (padded_) ended_ = true;
    }
    content_ = false;
    blanks_ = 0;
    groups_ = 0;
    padded_ = false;
    lineFault_ = false;
    notLast_ = false;
    return ok;
  }

  bool fault(uint64_t at, const std::string& why) {
    errorAt_ = at;
    why_ = why;
    return false;
  }

  unsigned char* const header_;
  unsigned char* const target_;
  const size_t capacity_;
  size_t total_ = 0;
  bool ended_ = false;  // padding seen on an earlier line
  // The line being read.
  bool content_ = false;
  uint64_t lineStart_ = 0, length_ = 0, blanks_ = 0;
  Char blank_[4];
  Char group_[4];
  int groups_ = 0;
  bool padded_ = false;
  uint64_t paddedAt_ = 0;
  bool lineFault_ = false;
  bool notLast_ = false;  // the fault becomes the '=' at notLastAt_ if the line goes on
  uint64_t notLastAt_ = 0;
  uint64_t lineFaultAt_ = 0;
  std::string lineWhy_;
  // The fault found.
  uint64_t errorAt_ = 0;
  std::string why_;
};

// One document being read.
class Document {
 public:
  Document(const char* begin, const char* end) : begin_(begin), end_(end), p_(begin) {}
  // A document whose long <data> texts `stream` left in its source.
  Document(const char* begin, const char* end, StreamSource& stream)
      : begin_(begin), end_(end), p_(begin), stream_(&stream) {}

  std::string parse();
  std::string read(BackgroundSubtractorMOG2& model);

 private:
  // --- the first pass -----------------------------------------------------
  bool fail(const char* at, const std::string& what) {
    if (problem_.empty()) problem_ = what + " at line " + std::to_string(lineOf(at));
    return false;
  }
  bool truncated(const char* inside) {
    if (problem_.empty()) {
      problem_ = std::string("the file ends inside ") + inside + " (it is truncated)";
    }
    return false;
  }
  size_t lineOf(const char* at) const {
    at = std::min(std::max(at, begin_), end_);
    if (stream_) return stream_->lineAt(stream_->sourceOffsetOf(size_t(at - begin_)));
    return 1 + static_cast<size_t>(std::count(begin_, at, '\n'));
  }
  bool startsWith(std::string_view s) const {
    return static_cast<size_t>(end_ - p_) >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0;
  }
  void skipBlanks() {
    while (p_ < end_ && isBlank(*p_)) ++p_;
  }
  bool skipComment();
  bool skipMisc();
  bool readName(std::string_view& name);
  bool readQuoted(std::string_view& value);
  bool parseDeclaration();
  bool parseElement(int depth, int& index);
  bool parseChildren(int depth, Node& node, std::string_view closing);
  bool scanText(const char*& bodyEnd, bool& hasComment, const char* inside);
  bool closeElement(std::string_view name);
  bool readTextValues(int index);

  // --- the second pass ----------------------------------------------------
  const Node* top(std::string_view key) const;
  ScalarNode scalar(const char* key) const;
  bool readMatrix(const char* key, int expectedType, cv::Mat& out);
  bool textMatrix(const char* key, Node& data, int64_t declared, int type, int rows, int cols,
                  cv::Mat& out);
  bool binaryMatrix(const char* key, Node& data, int64_t declared, int type, int rows, int cols,
                    cv::Mat& out);
  bool walkBase64(const char* key, std::string_view body, unsigned char* header,
                  unsigned char* target, size_t capacity, size_t& total);
  int base64HeaderType(const char* key, std::string_view body, const unsigned char* header,
                       size_t total);
  // True when base64 data of `headerType` elements and `payload` bytes
  // holds exactly the `declared` elements of `type` the matrix claims.
  bool base64PayloadFits(const char* key, int type, int headerType, size_t payload,
                         size_t elementBytes, int64_t declared) {
    if (headerType != type) {
      problem_ = std::string(key) + " holds " + typeName(type) + " elements but its data " +
                 typeName(headerType) + " ones";
      return false;
    }
    if (payload % elementBytes != 0 || int64_t(payload / elementBytes) != declared) {
      problem_ = std::string(key) + " has " +
                 (payload % elementBytes ? std::to_string(payload) + " bytes of data"
                                         : std::to_string(payload / elementBytes) + " values") +
                 ", expected " + std::to_string(declared);
      return false;
    }
    return true;
  }
  bool checkUnread();

  // --- bodies left in the source ------------------------------------------
  bool failAtSource(uint64_t offset, const std::string& what) {
    if (problem_.empty()) problem_ = what + " at line " + std::to_string(stream_->lineAt(offset));
    return false;
  }
  bool readBody(const SourceBody& body, uint64_t from, char* out, size_t size) {
    return stream_->readExactly(body.offset + from, out, size, problem_);
  }
  bool sourceTextMatrix(const char* key, const Node& data, int64_t declared, int type, int rows,
                        int cols, cv::Mat& out);
  bool sourceBinaryMatrix(const char* key, const Node& data, int64_t declared, int type, int rows,
                          int cols, cv::Mat& out);
  bool decodeCanonicalSource(const SourceBody& body, const Base64Layout& layout, int type,
                             unsigned char* target, bool& ok);
  bool walkSource(const char* key, const SourceBody& body, Base64Walk& walk);
  bool wholeNeeded() {
    stream_->wholeNeeded = true;
    if (problem_.empty()) problem_ = "a layout read whole";
    return false;
  }

  const char* const begin_;
  const char* const end_;
  const char* p_;
  std::vector<Node> nodes_;
  int root_ = -1;
  std::string problem_;
  StreamSource* const stream_ = nullptr;
};

bool Document::skipComment() {
  // At "<!--".
  const char* const start = p_;
  const std::string_view rest(p_ + 4, static_cast<size_t>(end_ - p_ - 4));
  const size_t close = rest.find("-->");
  if (close == std::string_view::npos) return truncated("a comment");
  if (rest.substr(0, close).find('\0') != std::string_view::npos) {
    return fail(start, "a NUL byte in a comment");
  }
  p_ += 4 + close + 3;
  return true;
}

// Blanks and comments.
bool Document::skipMisc() {
  for (;;) {
    skipBlanks();
    if (!startsWith("<!--")) return true;
    if (!skipComment()) return false;
  }
}

bool Document::readName(std::string_view& name) {
  const char* const start = p_;
  while (p_ < end_ && isNameChar(*p_)) ++p_;
  if (p_ == start) {
    if (p_ == end_) return truncated("a tag");
    return fail(p_, "an element name expected");
  }
  name = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Document::readQuoted(std::string_view& value) {
  if (p_ == end_) return truncated("a tag");
  const char quote = *p_;
  if (quote != '"' && quote != '\'') return fail(p_, "an attribute value without quotes");
  const char* const start = ++p_;
  while (p_ < end_ && *p_ != quote) {
    if (*p_ == '<' || *p_ == '\0' || *p_ == '\n') return fail(p_, "a broken attribute value");
    ++p_;
  }
  if (p_ == end_) return truncated("a tag");
  value = std::string_view(start, static_cast<size_t>(p_ - start));
  ++p_;
  return true;
}

bool Document::parseDeclaration() {
  // An optional UTF-8 byte-order mark, then the declaration at once.
  if (startsWith("\xEF\xBB\xBF")) p_ += 3;
  if (!startsWith("<?xml")) {
    if (static_cast<size_t>(end_ - p_) < 5 &&
        std::string_view("<?xml").substr(0, size_t(end_ - p_)) == std::string_view(p_, size_t(end_ - p_))) {
      return truncated("the XML declaration");
    }
    return fail(p_, "not an XML storage document (no XML declaration)");
  }
  p_ += 5;
  bool any = false;
  for (;;) {
    const bool blank = p_ < end_ && isBlank(*p_);
    skipBlanks();
    if (startsWith("?>")) {
      p_ += 2;
      break;
    }
    if (p_ == end_) return truncated("the XML declaration");
    if (!blank) return fail(p_, "a broken XML declaration");
    std::string_view name, value;
    const char* const at = p_;
    if (!readName(name)) return false;
    if (name != "version" && name != "encoding" && name != "standalone") {
      return fail(at, "an unknown attribute \"" + std::string(name) + "\" in the XML declaration");
    }
    skipBlanks();
    if (p_ == end_) return truncated("the XML declaration");
    if (*p_ != '=') return fail(p_, "a broken XML declaration");
    ++p_;
    skipBlanks();
    if (!readQuoted(value)) return false;
    any = any || name == "version";
  }
  if (!any) return fail(begin_, "an XML declaration without a version");
  return true;
}

// After the text of an element: "</name" blanks ">".
bool Document::closeElement(std::string_view name) {
  const char* const at = p_;
  if (!startsWith("</")) {
    if (p_ == end_) return truncated(("<" + std::string(name) + ">").c_str());
    return fail(p_, "<" + std::string(name) + "> is not closed");
  }
  p_ += 2;
  std::string_view closing;
  if (!readName(closing)) return false;
  if (closing != name) {
    return fail(at, "<" + std::string(name) + "> closed by </" + std::string(closing) + ">");
  }
  skipBlanks();
  if (p_ == end_) return truncated(("<" + std::string(name) + ">").c_str());
  if (*p_ != '>') return fail(p_, "a broken closing tag </" + std::string(name) + ">");
  ++p_;
  return true;
}

// From the start of a text body: finds the "</" that ends it, stepping over
// comments. Markup other than a comment inside a text is refused.
bool Document::scanText(const char*& bodyEnd, bool& hasComment, const char* inside) {
  hasComment = false;
  for (;;) {
    const char* lt = findChar(p_, end_, '<');
    if (!lt) {
      p_ = end_;
      return truncated(inside);
    }
    p_ = lt;
    if (startsWith("<!--")) {
      hasComment = true;
      if (!skipComment()) return false;
      continue;
    }
    if (p_ + 1 == end_) return truncated(inside);
    if (p_[1] != '/') return fail(p_, std::string("text and elements mixed in ") + inside);
    bodyEnd = p_;
    return true;
  }
}

// Tokens of a text body, read on this thread. Calls `each(token, start)`
// for every token; false with problem_ set at the first bad one.
template <typename Each>
bool forEachToken(const char* p, const char* end, std::string& problem, const Each& each,
                  const std::function<size_t(const char*)>& lineOf) {
  auto bad = [&](const char* at, const std::string& what) {
    if (problem.empty()) problem = what + " at line " + std::to_string(lineOf(at));
    return false;
  };
  while (p < end) {
    if (isBlank(*p)) {
      ++p;
      continue;
    }
    if (*p == '<') {  // a comment: scanText has checked that it ends in the body
      const std::string_view rest(p, static_cast<size_t>(end - p));
      const size_t close = rest.find("-->");
      if (rest.substr(0, 4) != "<!--" || close == std::string_view::npos) {
        return bad(p, "markup inside a text");
      }
      p += close + 3;
      continue;
    }
    const char* const start = p;
    Token token;
    std::string value;
    if (*p == '"') {
      ++p;
      while (p < end && *p != '"') {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '<' || c == '>') return bad(p, "a broken string");
        if (c == '&') {
          char decoded;
          const size_t n = entityLength(p, end, decoded);
          if (n == 0) return bad(p, "a bad entity reference");
          if (value.size() < kMaxKeptString) value.push_back(decoded);
          p += n;
          continue;
        }
        if (value.size() < kMaxKeptString) value.push_back(*p);
        ++p;
      }
      if (p == end) return bad(start, "a string without its closing quote");
      ++p;
      if (p < end && !isBlank(*p) && *p != '<') return bad(p, "text after a closing quote");
      token.kind = Token::Kind::kString;
    } else {
      while (p < end && !isBlank(*p) && *p != '<') ++p;
      if (looksNumeric(start, p)) {
        if (!parseNumber(start, p, token)) {
          return bad(start, "a bad number \"" +
                                std::string(start, std::min<size_t>(size_t(p - start), 32)) + "\"");
        }
      } else {
        for (const char* c = start; c < p; ++c) {
          const unsigned char u = static_cast<unsigned char>(*c);
          if (u < 0x20 || u == 0x7F || *c == '"' || *c == '>') {
            return bad(c, "a bad character in a text");
          }
          if (*c == '&') {
            char decoded;
            const size_t n = entityLength(c, p, decoded);
            if (n == 0) return bad(c, "a bad entity reference");
            if (value.size() < kMaxKeptString) value.push_back(decoded);
            c += n - 1;
            continue;
          }
          if (value.size() < kMaxKeptString) value.push_back(*c);
        }
        token.kind = Token::Kind::kString;
      }
    }
    if (!each(token, start, value)) return false;
  }
  return true;
}

// Reads the values of a short text body into the node (nothing, one value,
// or a sequence).
bool Document::readTextValues(int index) {
  Node& node = nodes_[size_t(index)];
  size_t count = 0;
  Token first;
  std::string firstText;
  const bool ok = forEachToken(
      node.body.data(), node.body.data() + node.body.size(), problem_,
      [&](const Token& token, const char*, const std::string& text) {
        if (count++ == 0) {
          first = token;
          firstText = text;
        }
        return true;
      },
      [this](const char* at) { return lineOf(at); });
  if (!ok) return false;
  if (count == 0) {
    node.kind = Node::Kind::kNone;
  } else if (count > 1) {
    node.kind = Node::Kind::kSeq;
  } else if (first.kind == Token::Kind::kInt) {
    node.kind = Node::Kind::kInt;
    node.intValue = first.intValue;
  } else if (first.kind == Token::Kind::kReal) {
    node.kind = Node::Kind::kReal;
    node.realValue = first.realValue;
  } else {
    node.kind = Node::Kind::kString;
    node.text = firstText;
  }
  return true;
}

// Child elements up to `closing`'s end tag.
bool Document::parseChildren(int depth, Node& node, std::string_view closing) {
  // `node` moves when children are added; it is reached by index from here.
  const int self = static_cast<int>(&node - nodes_.data());
  bool named = false, anonymous = false;
  std::unordered_set<std::string_view> names;  // a flood of keys stays linear
  for (;;) {
    if (!skipMisc()) return false;
    if (p_ == end_) return truncated(("<" + std::string(closing) + ">").c_str());
    if (startsWith("</")) break;
    if (*p_ != '<') {
      return fail(p_, "text and elements mixed in <" + std::string(closing) + ">");
    }
    int child = -1;
    if (!parseElement(depth + 1, child)) return false;
    Node& parent = nodes_[size_t(self)];
    const std::string_view name = nodes_[size_t(child)].name;
    (name == "_" ? anonymous : named) = true;
    if (named && anonymous) {
      return fail(nodes_[size_t(child)].start,
                  "named and anonymous elements mixed in <" + std::string(closing) + ">");
    }
    if (named && !names.insert(name).second) {
      return fail(nodes_[size_t(child)].start,
                  "<" + std::string(name) + "> twice in <" + std::string(closing) + ">");
    }
    parent.children.push_back(child);
  }
  nodes_[size_t(self)].kind = anonymous ? Node::Kind::kSeq : Node::Kind::kMap;
  return true;
}

bool Document::parseElement(int depth, int& index) {
  const char* const start = p_;
  if (depth > kMaxDepth) return fail(start, "elements nested too deeply");
  if (nodes_.size() >= kMaxNodes) return fail(start, "too many elements");
  ++p_;  // '<'
  std::string_view name;
  if (!readName(name)) return false;
  bool binary = false, matrix = false, typed = false;
  for (;;) {
    const bool blank = p_ < end_ && isBlank(*p_);
    skipBlanks();
    if (p_ == end_) return truncated(("<" + std::string(name) + ">").c_str());
    if (*p_ == '>') {
      ++p_;
      break;
    }
    if (*p_ == '/') return fail(p_, "an empty-element tag <" + std::string(name) + "/>");
    if (!blank) return fail(p_, "a broken tag <" + std::string(name) + ">");
    const char* const at = p_;
    std::string_view attribute, value;
    if (!readName(attribute)) return false;
    skipBlanks();
    if (p_ == end_) return truncated(("<" + std::string(name) + ">").c_str());
    if (*p_ != '=') return fail(p_, "a broken tag <" + std::string(name) + ">");
    ++p_;
    skipBlanks();
    if (!readQuoted(value)) return false;
    if (attribute != "type_id" || typed) {
      return fail(at, "an unknown attribute \"" + std::string(attribute) + "\" in <" +
                          std::string(name) + ">");
    }
    typed = true;
    if (value == "opencv-matrix") {
      matrix = true;
    } else if (value == "binary") {
      binary = true;
    } else {
      return fail(at, "an unknown type_id \"" + std::string(value) + "\" in <" +
                          std::string(name) + ">");
    }
  }
  index = static_cast<int>(nodes_.size());
  nodes_.emplace_back();
  nodes_.back().name = name;
  nodes_.back().start = start;

  const std::string inside = "<" + std::string(name) + ">";
  const char* const bodyStart = p_;
  if (!skipMisc()) return false;
  if (p_ == end_) return truncated(inside.c_str());
  if (*p_ == '<' && !startsWith("</")) {
    // Elements inside.
    if (binary) return fail(start, inside + " holds elements, not base64 data");
    if (!parseChildren(depth, nodes_[size_t(index)], name)) return false;
  } else {
    // A text (possibly empty).
    p_ = bodyStart;
    const char* bodyEnd = nullptr;
    bool hasComment = false;
    if (!scanText(bodyEnd, hasComment, inside.c_str())) return false;
    Node& node = nodes_[size_t(index)];
    node.body = std::string_view(bodyStart, static_cast<size_t>(bodyEnd - bodyStart));
    node.bodyHasComment = hasComment;
    if (stream_) {
      const int marker = markerIndex(node.body);
      if (marker >= 0 && size_t(marker) < stream_->bodies.size()) node.sourceBody = marker;
    }
    if (binary) {
      if (hasComment) return fail(bodyStart, "a comment inside the base64 data of " + inside);
      node.kind = Node::Kind::kBinary;
    } else if (name == "data") {
      node.kind = Node::Kind::kText;  // read when a matrix asks for it
    } else if (!readTextValues(index)) {
      return false;
    }
    p_ = bodyEnd;
  }
  if (matrix && nodes_[size_t(index)].kind != Node::Kind::kMap) {
    return fail(start, inside + " is marked as a matrix but holds no elements");
  }
  return closeElement(name);
}

std::string Document::parse() {
  if (begin_ == end_) return "the file is empty";
  // Bytes the dependency's reader mistakes: a NUL ends its text early, and a
  // carriage return without a line feed makes it skip the rest of the line,
  // keys included, without a word. (A streamed document was checked for
  // both as it was read.)
  if (!stream_) {
    if (const char* nul = findChar(begin_, end_, '\0')) {
      fail(nul, "a NUL byte");
      return problem_;
    }
    for (const char* cr = begin_; (cr = findChar(cr, end_, '\r')) != nullptr; ++cr) {
      if (cr + 1 == end_ || cr[1] != '\n') {
        fail(cr, "a carriage return without a line feed");
        return problem_;
      }
    }
  }
  if (!parseDeclaration()) return problem_;
  if (!skipMisc()) return problem_;
  const char* const rootStart = p_;
  if (!startsWith("<opencv_storage")) {
    if (p_ == end_) {
      truncated("the document");
    } else {
      fail(p_, "not an XML storage document (no <opencv_storage>)");
    }
    return problem_;
  }
  p_ += std::strlen("<opencv_storage");
  skipBlanks();
  if (p_ == end_) {
    truncated("<opencv_storage>");
    return problem_;
  }
  if (*p_ != '>') {
    fail(p_, "a broken tag <opencv_storage>");
    return problem_;
  }
  ++p_;
  root_ = 0;
  nodes_.emplace_back();
  nodes_.back().name = "opencv_storage";
  nodes_.back().start = rootStart;
  if (!parseChildren(0, nodes_[0], "opencv_storage")) return problem_;
  if (nodes_[0].kind != Node::Kind::kMap && !nodes_[0].children.empty()) {
    fail(rootStart, "the storage holds a sequence, not keys");
    return problem_;
  }
  nodes_[0].kind = Node::Kind::kMap;
  if (!closeElement("opencv_storage")) return problem_;
  if (!skipMisc()) return problem_;
  if (p_ != end_) {
    fail(p_, "text after </opencv_storage>");
    return problem_;
  }
  return "";
}

const Node* Document::top(std::string_view key) const {
  for (int child : nodes_[size_t(root_)].children) {
    if (nodes_[size_t(child)].name == key) return &nodes_[size_t(child)];
  }
  return nullptr;
}

ScalarNode Document::scalar(const char* key) const {
  ScalarNode s;
  const Node* node = top(key);
  if (!node || node->kind == Node::Kind::kNone) {
    s.kind = ScalarNode::Kind::kMissing;
  } else if (node->kind == Node::Kind::kInt) {
    s.kind = ScalarNode::Kind::kInt;
    s.intValue = node->intValue;
  } else if (node->kind == Node::Kind::kReal) {
    s.kind = ScalarNode::Kind::kReal;
    s.realValue = node->realValue;
  } else {
    s.kind = ScalarNode::Kind::kOther;
  }
  return s;
}

// The element type a "dt" string names ("f", "1f", "3u", "ff"), or -1.
int typeOfDt(const std::string& dt) {
  const char* const kCodes = kDepthCodes;
  int depth = -1, channels = 0;
  for (size_t i = 0; i < dt.size();) {
    int count = 1;
    if (isDigit(dt[i])) {
      count = dt[i] - '0';
      if (count == 0 || ++i == dt.size()) return -1;
    }
    const char* code = std::strchr(kCodes, dt[i]);
    if (!code || dt[i] == '\0') return -1;
    const int d = static_cast<int>(code - kCodes);
    if (depth >= 0 && d != depth) return -1;  // mixed records are no matrix elements
    depth = d;
    channels += count;
    if (channels > 4) return -1;
    ++i;
  }
  if (depth < 0) return -1;
  return CV_MAKETYPE(depth, channels);
}

// Stores one number into a matrix element of `type` (CV_32F or CV_8U), as
// the dependency's reader converts it. False for values a byte cannot take
// in a sensible way (NaN, infinities).
inline bool storeElement(const Token& token, int type, unsigned char* out) {
  if (type == CV_32F) {
    const float v = token.kind == Token::Kind::kInt ? static_cast<float>(token.intValue)
                                                    : static_cast<float>(token.realValue);
    std::memcpy(out, &v, sizeof v);
    return true;
  }
  if (token.kind == Token::Kind::kInt) {
    *out = cv::saturate_cast<unsigned char>(token.intValue);
    return true;
  }
  if (!std::isfinite(token.realValue)) return false;
  *out = cv::saturate_cast<unsigned char>(token.realValue);
  return true;
}

// Converts the value [start, end) of a matrix's text data into the element
// at `out`; false when it is no number the element can take.
inline bool convertDataValue(const char* start, const char* end, int type, unsigned char* out) {
  Token token;
  if (end - start == 2 && start[0] == '0' && start[1] == '.') {
    // "0.", the unused slots of a model: most of a warmed-up file.
    token.kind = Token::Kind::kReal;
    token.realValue = 0.0;
  } else if (!looksNumeric(start, end) || !parseNumber(start, end, token)) {
    return false;
  }
  return storeElement(token, type, out);
}

// The element type the 24-byte header of a base64 stream of `total` bytes
// names, or -1 with the reason in `why`.
int headerTypeOf(const unsigned char* header, size_t total, std::string& why) {
  if (total < kBase64HeaderBytes) {
    why = "no type header";
    return -1;
  }
  size_t dtLength = 0;
  while (dtLength < kBase64HeaderBytes && header[dtLength] != ' ') ++dtLength;
  const std::string dt(reinterpret_cast<const char*>(header), dtLength);
  const int type = typeOfDt(dt);
  if (type < 0 || std::any_of(header + dtLength, header + kBase64HeaderBytes,
                              [](unsigned char c) { return c != ' '; })) {
    why = "a broken type header";
    return -1;
  }
  return type;
}

bool Document::readMatrix(const char* key, int expectedType, cv::Mat& out) {
  const Node* node = top(key);
  if (!node || node->kind == Node::Kind::kNone) {
    problem_ = std::string(key) + " is missing";
    return false;
  }
  if (node->kind != Node::Kind::kMap) {
    problem_ = std::string(key) + " is not a matrix";
    return false;
  }
  const Node *rows = nullptr, *cols = nullptr, *dt = nullptr;
  Node* data = nullptr;
  for (int child : node->children) {
    Node& c = nodes_[size_t(child)];
    if (c.name == "rows") {
      rows = &c;
    } else if (c.name == "cols") {
      cols = &c;
    } else if (c.name == "dt") {
      dt = &c;
    } else if (c.name == "data") {
      data = &c;
    } else {
      problem_ = std::string(key) + " holds an unknown element <" + std::string(c.name) + ">";
      return false;
    }
  }
  if (!rows || !cols || !dt || !data || rows->kind != Node::Kind::kInt ||
      cols->kind != Node::Kind::kInt || dt->kind != Node::Kind::kString ||
      (data->kind != Node::Kind::kText && data->kind != Node::Kind::kBinary)) {
    problem_ = std::string(key) + " is not a matrix";
    return false;
  }
  if (rows->intValue < 0 || cols->intValue < 0) {
    problem_ = std::string(key) + " has a negative size";
    return false;
  }
  const int type = typeOfDt(dt->text);
  if (type < 0) {
    problem_ = std::string(key) + " has an unknown element type \"" + dt->text + "\"";
    return false;
  }
  if (type != expectedType) {
    problem_ = std::string(key) + " holds " + typeName(type) + " elements, expected " +
               typeName(expectedType);
    return false;
  }
  const int64_t declared = int64_t{rows->intValue} * cols->intValue;
  data->consumed = true;
  if (data->sourceBody >= 0) {
    return data->kind == Node::Kind::kText
               ? sourceTextMatrix(key, *data, declared, type, rows->intValue, cols->intValue, out)
               : sourceBinaryMatrix(key, *data, declared, type, rows->intValue, cols->intValue,
                                    out);
  }
  if (data->kind == Node::Kind::kText) {
    return textMatrix(key, *data, declared, type, rows->intValue, cols->intValue, out);
  }
  return binaryMatrix(key, *data, declared, type, rows->intValue, cols->intValue, out);
}

// Runs `body` over [0, n) on all threads in about `stripes` stripes, or on
// this thread when there is a single piece: the small slices of a small
// document are not worth waking the workers for.
template <typename Body>
void forPieces(int n, double stripes, const Body& body) {
  if (n <= 0) return;
  if (n == 1 || stripes <= 1.0) {
    body(cv::Range(0, n));
  } else {
    cv::parallel_for_(cv::Range(0, n), body, stripes);
  }
}

// Text data [b, e) cut into pieces of about kPieceBytes that end at a
// blank, so that no value is cut and the pieces can be read on all threads.
std::vector<const char*> piecesAtBlanks(const char* b, const char* e) {
  std::vector<const char*> cuts{b};
  for (const char* pos = b + kPieceBytes; pos < e; pos += kPieceBytes) {
    while (pos < e && !isBlank(*pos)) ++pos;
    if (pos >= e) break;
    cuts.push_back(pos);
  }
  cuts.push_back(e);
  return cuts;
}

// Where each piece's values start among all the values of the pieces: one
// entry a piece and a last one with the number of values. A value starts
// where a blank, or the start of its piece, is followed by anything else.
std::vector<size_t> firstValueOfPieces(const std::vector<const char*>& cuts) {
  const int pieces = static_cast<int>(cuts.size() - 1);
  std::vector<size_t> firsts(size_t(pieces) + 1, 0);
  forPieces(pieces, double(pieces), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      size_t n = 0;
      bool blankBefore = true;
      for (const char* q = cuts[size_t(i)]; q < cuts[size_t(i) + 1]; ++q) {
        const bool blank = isBlank(*q);
        n += blankBefore && !blank;
        blankBefore = blank;
      }
      firsts[size_t(i) + 1] = n;
    }
  });
  for (int i = 0; i < pieces; ++i) firsts[size_t(i) + 1] += firsts[size_t(i)];
  return firsts;
}

// Converts the values of every piece into the elements from `target` on,
// piece i from element firsts[i]. Returns the first value, in the order of
// the text, that is not a number of `type`, or null.
const char* convertPieces(const std::vector<const char*>& cuts, const std::vector<size_t>& firsts,
                          int type, size_t elementBytes, unsigned char* target) {
  const int pieces = static_cast<int>(cuts.size() - 1);
  std::vector<const char*> errors(size_t(pieces), nullptr);
  forPieces(pieces, double(pieces), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      unsigned char* out = target + firsts[size_t(i)] * elementBytes;
      const char* q = cuts[size_t(i)];
      const char* const pieceEnd = cuts[size_t(i) + 1];
      while (q < pieceEnd) {
        if (isBlank(*q)) {
          ++q;
          continue;
        }
        const char* const start = q;
        while (q < pieceEnd && !isBlank(*q)) ++q;
        if (!convertDataValue(start, q, type, out)) {
          errors[size_t(i)] = start;
          break;
        }
        out += elementBytes;
      }
    }
  });
  for (const char* bad : errors) {
    if (bad) return bad;
  }
  return nullptr;
}

// The refusal of a value that is not a number: the value is shown up to
// the next blank before `e`, and at most 32 characters of it.
std::string notANumber(const char* key, const char* bad, const char* e, int type) {
  const char* stop = bad;
  while (stop < e && !isBlank(*stop)) ++stop;
  const std::string shown(bad, std::min<size_t>(size_t(stop - bad), 32));
  return std::string("the data of ") + key + " holds \"" + shown + "\", not a number" +
         (type == CV_8U ? " from 0 to 255" : "");
}

// Text data: counted, then converted, in fixed pieces on all threads.
bool Document::textMatrix(const char* key, Node& data, int64_t declared, int type, int rows,
                          int cols, cv::Mat& out) {
  std::string blanked;
  std::string_view body = data.body;
  if (data.bodyHasComment) {
    // Rare: comments become blanks (they separate values as blanks do).
    blanked.assign(body.data(), body.size());
    size_t at = 0;
    while ((at = blanked.find("<!--", at)) != std::string::npos) {
      const size_t close = blanked.find("-->", at + 4);
      std::fill(blanked.begin() + static_cast<ptrdiff_t>(at),
                blanked.begin() + static_cast<ptrdiff_t>(close + 3), ' ');
      at = close + 3;
    }
    body = blanked;
  }
  const char* const b = body.data();
  const char* const e = b + body.size();
  // Pieces end at a blank, so no value is cut.
  const std::vector<const char*> cuts = piecesAtBlanks(b, e);
  const std::vector<size_t> firsts = firstValueOfPieces(cuts);
  const int64_t stored = int64_t(firsts.back());
  if (stored != declared) {
    problem_ = std::string(key) + " has " + std::to_string(stored) + " values, expected " +
               std::to_string(declared);
    return false;
  }
  // Allocated only now: the body holds every element it claims.
  out.create(rows, cols, type);
  unsigned char* const target = out.ptr<unsigned char>();
  if (const char* bad = convertPieces(cuts, firsts, type, out.elemSize(), target)) {
    fail(data.body.data() + (bad - b), notANumber(key, bad, e, type));
    return false;
  }
  return true;
}

// The value of each base64 character moved to its place in the 24 bits of
// a group, one table per place, and bit 24 for a byte that is no base64
// digit ('=' included): a group is four lookups and three ors, and a line
// is damaged when any of its groups has bit 24.
struct Base64PlaceTables {
  std::uint32_t place[4][256];
};

constexpr Base64PlaceTables makeBase64PlaceTables() {
  Base64PlaceTables tables{};
  for (int j = 0; j < 4; ++j) {
    for (int c = 0; c < 256; ++c) {
      const int v = kBase64Decode.value[c];
      tables.place[j][c] = v < 0 ? std::uint32_t{1} << 24 : std::uint32_t(v) << (18 - 6 * j);
    }
  }
  return tables;
}

constexpr Base64PlaceTables kBase64Places = makeBase64PlaceTables();

// The 48 bytes of a line of 64 base64 characters without padding; false
// when a character is no base64 digit.
bool decodeFullLine(const char* in, unsigned char* out) {
  const unsigned char* c = reinterpret_cast<const unsigned char*>(in);
  std::uint32_t damaged = 0;
  for (size_t g = 0; g < kBase64LineChars / 4; ++g, c += 4, out += 3) {
    const std::uint32_t bits = kBase64Places.place[0][c[0]] | kBase64Places.place[1][c[1]] |
                               kBase64Places.place[2][c[2]] | kBase64Places.place[3][c[3]];
    damaged |= bits;
    out[0] = static_cast<unsigned char>(bits >> 16);
    out[1] = static_cast<unsigned char>(bits >> 8);
    out[2] = static_cast<unsigned char>(bits);
  }
  return (damaged >> 24) == 0;
}

// Decodes line `line` of a base64 section in the layout cv::FileStorage
// writes (`in` at its indent) into the elements at `target`; false when the
// line is not exactly in that layout (or the first line's type header is not
// `expectedHeader`).
bool decodeCanonicalLine(const char* in, size_t line, const Base64Layout& layout,
                         const unsigned char* expectedHeader, unsigned char* target) {
  const bool last = line + 1 == layout.lines;
  const size_t n = last ? layout.chars - line * kBase64LineChars : kBase64LineChars;
  if (std::memcmp(in, kBase64Indent, kBase64IndentChars) != 0 ||
      in[kBase64IndentChars + n] != '\n') {
    return false;
  }
  in += kBase64IndentChars;
  unsigned char buffer[kBase64LineBytes];
  const size_t first = line * kBase64LineBytes;
  const size_t bytes = std::min(kBase64LineBytes, layout.stream_bytes - first);
  // Every line but the last is full and has no padding: from the second on
  // it is plain elements, decoded in place.
  if (!last) {
    if (line == 0) {
      if (!decodeFullLine(in, buffer)) return false;
      if (std::memcmp(buffer, expectedHeader, kBase64HeaderBytes) != 0) return false;
      std::memcpy(target, buffer + kBase64HeaderBytes, kBase64LineBytes - kBase64HeaderBytes);
      return true;
    }
    return decodeFullLine(in, target + (first - kBase64HeaderBytes));
  }
  size_t o = 0;
  for (size_t i = 0; i < n; i += 4) {
    unsigned char three[3];
    int bad = 0;
    const int count = decodeBase64Group(in + i, last && i + 4 == n, three, bad);
    if (count < 0) return false;
    for (int j = 0; j < count; ++j) {
      if (o >= bytes) return false;
      buffer[o++] = three[j];
    }
  }
  if (o != bytes) return false;
  if (line == 0) {
    // The header exactly as the dependency writes it.
    if (std::memcmp(buffer, expectedHeader, kBase64HeaderBytes) != 0) return false;
    std::memcpy(target, buffer + kBase64HeaderBytes, bytes - kBase64HeaderBytes);
  } else {
    std::memcpy(target + (first - kBase64HeaderBytes), buffer, bytes);
  }
  return true;
}

// Base64 data. The layout cv::FileStorage writes (lines of 64 characters
// indented by four spaces) is decoded line by line on all threads; any other
// arrangement of whole groups on lines is decoded on this thread.
bool Document::binaryMatrix(const char* key, Node& data, int64_t declared, int type, int rows,
                            int cols, cv::Mat& out) {
  const size_t elementBytes = CV_ELEM_SIZE(type);
  const std::string_view body = data.body;

  // The canonical layout, when the size fits the declared shape exactly.
  const uint64_t dataBytes = uint64_t(declared) * elementBytes;
  if (dataBytes < body.size()) {
    const Base64Layout layout = base64Layout(size_t(dataBytes));
    if (body.size() == 1 + layout.section_bytes + kBase64IndentChars && body[0] == '\n' &&
        body.substr(1 + layout.section_bytes) == kBase64Indent) {
      out.create(rows, cols, type);
      unsigned char* const target = out.ptr<unsigned char>();
      const char* const lineStart = body.data() + 1;
      const std::array<unsigned char, kBase64HeaderBytes> expectedHeader = base64TypeHeader(type);
      std::atomic<bool> ok{true};
      cv::parallel_for_(
          cv::Range(0, static_cast<int>(layout.lines)),
          [&](const cv::Range& r) {
            for (size_t line = size_t(r.start); line < size_t(r.end) && ok.load(); ++line) {
              if (!decodeCanonicalLine(lineStart + line * kBase64LineStride, line, layout,
                                       expectedHeader.data(), target)) {
                ok = false;
                return;
              }
            }
          },
          std::max(1.0, double(layout.lines) / kBase64LinesPerStripe));
      if (ok) return true;
      // Not quite that layout (or damaged): the general decoder decides and
      // says where.
    }
  }

  // Any layout: a first walk checks and counts; the second decodes.
  unsigned char header[kBase64HeaderBytes];
  size_t total = 0;
  if (!walkBase64(key, body, header, nullptr, 0, total)) return false;
  const int headerType = base64HeaderType(key, body, header, total);
  if (headerType < 0) return false;
  const size_t payload = total - kBase64HeaderBytes;
  if (!base64PayloadFits(key, type, headerType, payload, elementBytes, declared)) return false;
  out.create(rows, cols, type);
  return walkBase64(key, body, header, out.ptr<unsigned char>(), payload, total);
}

// Base64 in any layout: lines of whole groups of four, blanks around them,
// padding only at the very end. Fills the 24 header bytes and, when
// `target` is given, up to `capacity` bytes after them; `total` counts all.
bool Document::walkBase64(const char* key, std::string_view body, unsigned char* header,
                          unsigned char* target, size_t capacity, size_t& total) {
  auto notBase64 = [&](const char* at, const std::string& why) {
    return fail(at, std::string(key) + " is not valid base64: " + why);
  };
  total = 0;
  bool ended = false;  // padding seen
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p < end) {
    // One line.
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (!lineEnd) lineEnd = end;
    const char* s = p;
    const char* t = lineEnd;
    while (s < t && (*s == ' ' || *s == '\t' || *s == '\r')) ++s;
    while (t > s && (t[-1] == ' ' || t[-1] == '\t' || t[-1] == '\r')) --t;
    if (s < t) {
      if (ended) return notBase64(s, "data after the padding");
      if ((t - s) % 4 != 0) return notBase64(s, "a line that is not whole groups of 4");
      for (const char* g = s; g < t; g += 4) {
        unsigned char three[3];
        int bad = 0;
        const int count = decodeBase64Group(g, g + 4 == t, three, bad);
        if (count < 0) {
          const char c = g[bad];
          const unsigned char u = static_cast<unsigned char>(c);
          return notBase64(g + bad, u >= 0x21 && u < 0x7F ? std::string("'") + c + "'"
                                                         : "byte " + std::to_string(u));
        }
        for (int j = 0; j < count; ++j) {
          const unsigned char byte = three[j];
          if (total < kBase64HeaderBytes) {
            header[total] = byte;
          } else if (target) {
            if (total - kBase64HeaderBytes >= capacity) return notBase64(g, "too much data");
            target[total - kBase64HeaderBytes] = byte;
          }
          ++total;
        }
        if (count < 3) ended = true;
      }
    }
    p = lineEnd + (lineEnd < end ? 1 : 0);
  }
  return true;
}

// The element type the header of a walked base64 stream names, or -1 (with
// the problem set).
int Document::base64HeaderType(const char* key, std::string_view body, const unsigned char* header,
                               size_t total) {
  std::string why;
  const int type = headerTypeOf(header, total, why);
  if (type < 0) fail(body.data(), std::string(key) + " is not valid base64: " + why);
  return type;
}

// Data nothing asked for must still be well formed.
bool Document::checkUnread() {
  for (Node& node : nodes_) {
    if (node.consumed) continue;
    if (node.sourceBody >= 0) {
      // A long text nothing reads is rare; its tokens (quoted strings may
      // hold blanks) are checked by the reader of whole documents.
      if (node.kind == Node::Kind::kText) return wholeNeeded();
      const std::string name(node.name);
      const SourceBody& body = stream_->bodies[size_t(node.sourceBody)];
      unsigned char header[kBase64HeaderBytes];
      Base64Walk walk(header, nullptr, 0);
      if (!walkSource(name.c_str(), body, walk)) return false;
      std::string why;
      const int type = headerTypeOf(header, walk.total(), why);
      if (type < 0) return failAtSource(body.offset, name + " is not valid base64: " + why);
      if ((walk.total() - kBase64HeaderBytes) % CV_ELEM_SIZE(type) != 0) {
        return fail(node.start, "<" + name + "> holds a part of an element");
      }
      continue;
    }
    if (node.kind == Node::Kind::kText) {
      const bool ok = forEachToken(
          node.body.data(), node.body.data() + node.body.size(), problem_,
          [](const Token&, const char*, const std::string&) { return true; },
          [this](const char* at) { return lineOf(at); });
      if (!ok) return false;
    } else if (node.kind == Node::Kind::kBinary) {
      const std::string name(node.name);
      unsigned char header[kBase64HeaderBytes];
      size_t total = 0;
      if (!walkBase64(name.c_str(), node.body, header, nullptr, 0, total)) return false;
      const int type = base64HeaderType(name.c_str(), node.body, header, total);
      if (type < 0) return false;
      if ((total - kBase64HeaderBytes) % CV_ELEM_SIZE(type) != 0) {
        return fail(node.start, "<" + name + "> holds a part of an element");
      }
    }
  }
  return true;
}

// Text data left in the source: counted in one reading, converted in a
// second, slice by slice. A value is never cut: the part of a slice after
// its last blank waits for the next slice.
bool Document::sourceTextMatrix(const char* key, const Node& data, int64_t declared, int type,
                                int rows, int cols, cv::Mat& out) {
  const SourceBody& body = stream_->bodies[size_t(data.sourceBody)];
  const size_t slice = stream_->sliceBytes();
  std::vector<char> buffer(size_t(std::min<uint64_t>(slice, std::max<uint64_t>(body.length, 1))));
  int64_t stored = 0;
  bool inBlank = true;
  for (uint64_t at = 0; at < body.length;) {
    const size_t n = size_t(std::min<uint64_t>(buffer.size(), body.length - at));
    if (!readBody(body, at, buffer.data(), n)) return false;
    // Values start where a blank (or the body's start) is followed by
    // anything else; counted in pieces on all threads.
    const int pieces = static_cast<int>((n + kPieceBytes - 1) / kPieceBytes);
    std::vector<int64_t> counts(size_t(pieces), 0);
    const char* const b = buffer.data();
    forPieces(pieces, double(pieces), [&](const cv::Range& r) {
      for (int k = r.start; k < r.end; ++k) {
        const size_t from = size_t(k) * kPieceBytes, to = std::min(n, from + kPieceBytes);
        bool blankBefore = from == 0 ? inBlank : isBlank(b[from - 1]);
        int64_t c = 0;
        for (size_t i = from; i < to; ++i) {
          const bool blank = isBlank(b[i]);
          c += blankBefore && !blank;
          blankBefore = blank;
        }
        counts[size_t(k)] = c;
      }
    });
    for (const int64_t c : counts) stored += c;
    inBlank = isBlank(b[n - 1]);
    at += n;
  }
  if (stored != declared) {
    problem_ = std::string(key) + " has " + std::to_string(stored) + " values, expected " +
               std::to_string(declared);
    return false;
  }
  // Allocated only now: the body holds every element it claims.
  out.create(rows, cols, type);
  unsigned char* o = out.ptr<unsigned char>();
  unsigned char* const outEnd = o + size_t(declared) * out.elemSize();
  const size_t elementBytes = out.elemSize();
  // buffer[0, carried) holds the body's bytes [at - carried, at).
  size_t carried = 0;
  for (uint64_t at = 0;;) {
    if (at < body.length) {
      if (carried == buffer.size()) {
        // A value longer than the buffer: grown up to a limit far beyond
        // any number; a longer one is left to the whole reader.
        if (buffer.size() >= std::max(slice, kLongestValue)) return wholeNeeded();
        buffer.resize(std::min(buffer.size() * 2, std::max(slice, kLongestValue)));
      }
      const size_t n = size_t(std::min<uint64_t>(buffer.size() - carried, body.length - at));
      if (!readBody(body, at, buffer.data() + carried, n)) return false;
      at += n;
      carried += n;
    }
    const bool last = at >= body.length;
    // Whole values only, unless the body ends here.
    size_t usable = carried;
    if (!last) {
      while (usable > 0 && !isBlank(buffer[usable - 1])) --usable;
    }
    const uint64_t bufferAt = body.offset + at - carried;
    // The slice in pieces that end at a blank, counted and then converted
    // on all threads, as textMatrix does in memory.
    const char* const b = buffer.data();
    const char* const e = b + usable;
    const std::vector<const char*> cuts = piecesAtBlanks(b, e);
    const std::vector<size_t> firsts = firstValueOfPieces(cuts);
    if (firsts.back() > size_t(outEnd - o) / elementBytes) {
      stream_->sourceError = true;
      problem_ = "it changed while it was read";
      return false;
    }
    if (const char* bad = convertPieces(cuts, firsts, type, elementBytes, o)) {
      return failAtSource(bufferAt + uint64_t(bad - b), notANumber(key, bad, e, type));
    }
    o += firsts.back() * elementBytes;
    std::memmove(buffer.data(), buffer.data() + usable, carried - usable);
    carried -= usable;
    if (last) break;
  }
  if (o != outEnd) {
    stream_->sourceError = true;
    problem_ = "it changed while it was read";
    return false;
  }
  return true;
}

// Base64 data left in the source: the layout cv::FileStorage writes is
// decoded slice by slice, the lines of each on all threads; any other
// arrangement of whole groups is walked twice on this thread (counted, then
// decoded), as Document::binaryMatrix does in memory.
bool Document::sourceBinaryMatrix(const char* key, const Node& data, int64_t declared, int type,
                                  int rows, int cols, cv::Mat& out) {
  const SourceBody& body = stream_->bodies[size_t(data.sourceBody)];
  const size_t elementBytes = CV_ELEM_SIZE(type);
  const uint64_t dataBytes = uint64_t(declared) * elementBytes;
  if (dataBytes < body.length) {
    const Base64Layout layout = base64Layout(size_t(dataBytes));
    if (body.length == 1 + layout.section_bytes + kBase64IndentChars) {
      char head = 0;
      char tail[kBase64IndentChars];
      if (!readBody(body, 0, &head, 1) ||
          !readBody(body, body.length - kBase64IndentChars, tail, kBase64IndentChars)) {
        return false;
      }
      if (head == '\n' && std::memcmp(tail, kBase64Indent, kBase64IndentChars) == 0) {
        out.create(rows, cols, type);
        bool ok = false;
        if (!decodeCanonicalSource(body, layout, type, out.ptr<unsigned char>(), ok)) return false;
        if (ok) return true;
        // Not quite that layout (or damaged): the general walk decides and
        // says where.
      }
    }
  }

  unsigned char header[kBase64HeaderBytes];
  Base64Walk counting(header, nullptr, 0);
  if (!walkSource(key, body, counting)) return false;
  const size_t total = counting.total();
  std::string why;
  const int headerType = headerTypeOf(header, total, why);
  if (headerType < 0) {
    return failAtSource(body.offset, std::string(key) + " is not valid base64: " + why);
  }
  const size_t payload = total - kBase64HeaderBytes;
  if (!base64PayloadFits(key, type, headerType, payload, elementBytes, declared)) return false;
  out.create(rows, cols, type);
  Base64Walk decoding(header, out.ptr<unsigned char>(), payload);
  if (!walkSource(key, body, decoding)) return false;
  if (decoding.total() != total) {
    stream_->sourceError = true;
    problem_ = "it changed while it was read";
    return false;
  }
  return true;
}

// The canonical layout from the source, a slice of whole lines at a time.
// False only when the source cannot be read; `ok` says whether every line
// was in the layout.
bool Document::decodeCanonicalSource(const SourceBody& body, const Base64Layout& layout, int type,
                                     unsigned char* target, bool& ok) {
  ok = false;
  const size_t linesPerSlice = std::max<size_t>(1, stream_->sliceBytes() / kBase64LineStride);
  std::vector<char> buffer(std::min(linesPerSlice, layout.lines) * kBase64LineStride);
  const std::array<unsigned char, kBase64HeaderBytes> expectedHeader = base64TypeHeader(type);
  const size_t lastChars = layout.chars - (layout.lines - 1) * kBase64LineChars;
  for (size_t first = 0; first < layout.lines; first += linesPerSlice) {
    const size_t count = std::min(linesPerSlice, layout.lines - first);
    const bool last = first + count == layout.lines;
    const size_t bytes = last ? (count - 1) * kBase64LineStride + kBase64IndentChars + lastChars + 1
                              : count * kBase64LineStride;
    if (!readBody(body, 1 + uint64_t(first) * kBase64LineStride, buffer.data(), bytes)) {
      return false;
    }
    std::atomic<bool> good{true};
    forPieces(
        static_cast<int>(count), std::max(1.0, double(count) / kBase64LinesPerStripe),
        [&](const cv::Range& r) {
          for (int i = r.start; i < r.end && good.load(); ++i) {
            if (!decodeCanonicalLine(buffer.data() + size_t(i) * kBase64LineStride,
                                     first + size_t(i), layout, expectedHeader.data(), target)) {
              good = false;
            }
          }
        });
    if (!good) return true;
  }
  ok = true;
  return true;
}

// Walks a body left in the source through `walk`, slice by slice.
bool Document::walkSource(const char* key, const SourceBody& body, Base64Walk& walk) {
  std::vector<char> buffer(
      size_t(std::min<uint64_t>(stream_->sliceBytes(), std::max<uint64_t>(body.length, 1))));
  bool ok = true;
  for (uint64_t at = 0; at < body.length && ok;) {
    const size_t n = size_t(std::min<uint64_t>(buffer.size(), body.length - at));
    if (!readBody(body, at, buffer.data(), n)) return false;
    ok = walk.feed(buffer.data(), n, body.offset + at);
    at += n;
  }
  if (ok) ok = walk.finish();
  if (!ok) return failAtSource(walk.errorAt(), std::string(key) + " is not valid base64: " + walk.why());
  return true;
}

std::string Document::read(BackgroundSubtractorMOG2& model) {
  assignScalarFields([this](const char* key) { return scalar(key); }, model);
  for (const ModelKey& key : kModelKeys) {
    if (key.type != ModelKeyType::kMatrix) continue;
    if (!readMatrix(key.name, key.matrix_type, model.*key.matrix_field)) return problem_;
  }
  if (!checkUnread()) return problem_;
  return "";
}

// The reading pass of the streamed reader: checks every byte as
// Document::parse checks a whole document (no NUL, no carriage return
// without a line feed) and keeps the document's text but for the long
// texts of <data> elements, left in the source, and the insides of
// comments. It knows tags only as far as finding them: the parser decides
// everything on the kept text, where a marker stands exactly where the
// body it replaces stood.
class Scan {
 public:
  Scan(StreamSource& stream, size_t keepOutBytes)
      : stream_(stream), keepOut_(std::max<size_t>(keepOutBytes, 1)) {}

  std::string kept;
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t nulAt = kNone;     // the first NUL byte
  uint64_t loneCrAt = kNone;  // the first carriage return without a line feed

  // Takes the next `n` bytes of the source, from offset `at`. False when
  // the rest need not be read: a NUL byte (which refuses the document
  // whatever follows) or a layout left to the whole reader.
  bool feed(const char* p, size_t n, uint64_t at) {
    if (const void* nul = std::memchr(p, '\0', n)) {
      nulAt = at + uint64_t(static_cast<const char*>(nul) - p);
      return false;
    }
    checkCarriageReturns(p, n, at);
    size_t i = 0;
    while (i < n) {
      const char* const from = p + i;
      const size_t left = n - i;
      switch (state_) {
        case State::kText: {
          const char* lt = static_cast<const char*>(std::memchr(from, '<', left));
          const size_t plain = lt ? size_t(lt - from) : left;
          kept.append(from, plain);
          i += plain;
          if (lt) {
            startTag(at + i);
            ++i;
          }
          break;
        }
        case State::kTag: {
          // Byte by byte (tags are short): a '>' inside a quoted attribute
          // value does not end the tag, for the parser as here.
          const char c = *from;
          ++i;
          if (closeExpected_) {
            closeExpected_ = false;
            if (c != '/') {
              stream_.wholeNeeded = true;
              return false;
            }
          }
          if (quote_) {
            if (c == quote_) quote_ = 0;
          } else if (c == '>') {
            endTag();
            break;
          } else if (c == '"' || c == '\'') {
            quote_ = c;
          }
          kept.push_back(c);
          if (++tagLength_ == 4 && kept.compare(tagStart_, 4, "<!--") == 0) {
            state_ = State::kComment;
            comment_ = Comment::kShort;
            pending_.clear();
            dashes_ = 0;
          }
          break;
        }
        case State::kComment: {
          // Ends at the first "-->" after the opening "<!--". A short
          // comment is kept as it is; a long one shrinks to "<!---->",
          // unless it starts with "<!-->" or "<!--->", which the parser's
          // reading of values ends earlier than its skipping does.
          const char* gt = static_cast<const char*>(std::memchr(from, '>', left));
          const size_t before = gt ? size_t(gt - from) : left;
          size_t run = 0;
          while (run < before && from[before - 1 - run] == '-') ++run;
          const uint64_t dashes = run == before ? dashes_ + run : run;
          const size_t take = gt ? before + 1 : before;
          if (comment_ == Comment::kShort) {
            pending_.append(from, take);
            if (pending_.size() >= std::max<size_t>(keepOut_, 2)) {
              if (pending_[0] == '>' || pending_.compare(0, 2, "->") == 0) {
                comment_ = Comment::kVerbatim;
                kept += pending_;
              } else {
                comment_ = Comment::kDropped;
              }
              std::string().swap(pending_);
            }
          } else if (comment_ == Comment::kVerbatim) {
            kept.append(from, take);
          }
          i += take;
          if (!gt) {
            dashes_ = dashes;
            break;
          }
          dashes_ = 0;
          if (dashes >= 2) {
            if (comment_ == Comment::kShort) {
              kept += pending_;
              pending_.clear();
            } else if (comment_ == Comment::kDropped) {
              kept.append("-->");
              Shortened s;
              s.keptStart = tagStart_;
              s.keptLength = kept.size() - tagStart_;
              s.sourceStart = tagAt_;
              s.sourceLength = at + i - tagAt_;
              stream_.shortened.push_back(s);
            }
            state_ = State::kText;
          }
          break;
        }
        case State::kBody: {
          const char* lt = static_cast<const char*>(std::memchr(from, '<', left));
          const size_t plain = lt ? size_t(lt - from) : left;
          if (pending_.size() + plain < keepOut_) {
            pending_.append(from, plain);
            i += plain;
            if (lt) {
              kept += pending_;
              pending_.clear();
              state_ = State::kText;
            }
          } else {
            std::string().swap(pending_);
            state_ = State::kKeptOut;
          }
          break;
        }
        case State::kKeptOut: {
          const char* lt = static_cast<const char*>(std::memchr(from, '<', left));
          if (!lt) {
            i = n;
            break;
          }
          i += size_t(lt - from);
          keepOut(at + i);
          // The parser ends the body at this '<': a closing tag must follow,
          // or the body holds a comment or an element, read whole.
          closeExpected_ = true;
          state_ = State::kText;
          break;
        }
      }
    }
    return true;
  }

  // After the last byte, at source offset `end`.
  void finish(uint64_t end) {
    if (state_ == State::kBody || (state_ == State::kComment && comment_ == Comment::kShort)) {
      kept += pending_;
    }
    if (state_ == State::kKeptOut) keepOut(end);
    if (crPending_ && loneCrAt == kNone) loneCrAt = crAt_;
  }

 private:
  enum class State { kText, kTag, kComment, kBody, kKeptOut };
  // A comment's text: kept while short, then dropped or kept whole.
  enum class Comment { kShort, kDropped, kVerbatim };

  void checkCarriageReturns(const char* p, size_t n, uint64_t at) {
    if (crPending_ && n > 0) {
      crPending_ = false;
      if (p[0] != '\n' && loneCrAt == kNone) loneCrAt = crAt_;
    }
    for (const char* cr = p; (cr = static_cast<const char*>(std::memchr(cr, '\r', size_t(p + n - cr))));
         ++cr) {
      if (cr + 1 == p + n) {
        crPending_ = true;
        crAt_ = at + uint64_t(cr - p);
        break;
      }
      if (cr[1] != '\n' && loneCrAt == kNone) loneCrAt = at + uint64_t(cr - p);
    }
  }

  void startTag(uint64_t at) {
    tagStart_ = kept.size();
    tagAt_ = at;
    tagLength_ = 1;
    quote_ = 0;
    kept.push_back('<');
    state_ = State::kTag;
  }

  void endTag() {
    kept.push_back('>');
    state_ = State::kText;
    // "<data", then anything but a name character: an element named data.
    if (kept.compare(tagStart_, 5, "<data") == 0 &&
        (tagStart_ + 5 == kept.size() - 1 || !isNameChar(kept[tagStart_ + 5]))) {
      state_ = State::kBody;
      bodyAt_ = tagAt_ + tagLength_ + 1;
    }
  }

  void keepOut(uint64_t end) {
    Shortened s;
    s.keptStart = kept.size();
    s.keptLength = kMarkerBytes;
    s.sourceStart = bodyAt_;
    s.sourceLength = end - bodyAt_;
    stream_.shortened.push_back(s);
    kept += markerOf(stream_.bodies.size());
    stream_.bodies.push_back({bodyAt_, end - bodyAt_});
  }

  StreamSource& stream_;
  const size_t keepOut_;
  State state_ = State::kText;
  size_t tagStart_ = 0;    // the tag's '<' in `kept`
  uint64_t tagAt_ = 0;     // and in the source
  uint64_t tagLength_ = 0;  // bytes of the tag so far
  bool closeExpected_ = false;
  char quote_ = 0;         // the quote of an attribute value the tag is inside
  Comment comment_ = Comment::kShort;
  uint64_t dashes_ = 0;    // '-' just before the end of the last piece of a comment
  uint64_t bodyAt_ = 0;    // where the body after a <data> tag starts
  std::string pending_;    // its first bytes (or a comment's), until they are long enough
  bool crPending_ = false;  // the last piece ended with a carriage return
  uint64_t crAt_ = 0;
};

}  // namespace

std::string readModelDocument(const char* data, size_t size, BackgroundSubtractorMOG2& model) {
  Document document(data, data + size);
  std::string problem = document.parse();
  if (!problem.empty()) return problem;
  return document.read(model);
}

std::string readModelDocumentStreamed(const DocumentSource& source,
                                      BackgroundSubtractorMOG2& model,
                                      StreamedReadOutcome& outcome,
                                      const StreamedReadLimits& limits) {
  outcome = StreamedReadOutcome::kRefused;
  StreamSource stream(source, limits.sliceBytes);
  Scan scan(stream, limits.keepOutBytes);
  uint64_t size = 0;
  {
    std::vector<char> slice(std::max<size_t>(limits.sliceBytes, 1));
    for (;;) {
      const int64_t n = source(size, slice.data(), slice.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        outcome = StreamedReadOutcome::kSourceError;
        return std::string("cannot read it: ") + std::strerror(errno);
      }
      if (n == 0) break;
      if (size + uint64_t(n) > limits.maxBytes) return "larger than any model file";
      const bool go_on = scan.feed(slice.data(), size_t(n), size);
      size += uint64_t(n);
      if (!go_on) break;
    }
  }
  if (stream.wholeNeeded) {
    outcome = StreamedReadOutcome::kWholeNeeded;
    return "";
  }
  if (size == 0) return "the file is empty";
  if (scan.nulAt != Scan::kNone) {
    return "a NUL byte at line " + std::to_string(stream.lineAt(scan.nulAt));
  }
  scan.finish(size);
  if (scan.loneCrAt != Scan::kNone) {
    return "a carriage return without a line feed at line " +
           std::to_string(stream.lineAt(scan.loneCrAt));
  }
  Document document(scan.kept.data(), scan.kept.data() + scan.kept.size(), stream);
  std::string problem = document.parse();
  if (problem.empty()) problem = document.read(model);
  if (stream.wholeNeeded) {
    outcome = StreamedReadOutcome::kWholeNeeded;
    return "";
  }
  if (stream.sourceError) {
    outcome = StreamedReadOutcome::kSourceError;
  } else if (problem.empty()) {
    outcome = StreamedReadOutcome::kRead;
  }
  return problem;
}

}  // namespace bgsub_internal
