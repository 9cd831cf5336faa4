// The model file's own reader; see model_document.h for the subset it takes.
//
// Two passes. The first builds a small tree of the elements, with the body
// of every "data" element kept only as a span of the input; the second
// turns the two matrices' spans into elements on all threads (fixed-size
// pieces, so the result and any error message never depend on the thread
// count) and checks the spans nothing asked for, so that a document is
// accepted or refused as a whole.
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
};

// One document being read.
class Document {
 public:
  Document(const char* begin, const char* end) : begin_(begin), end_(end), p_(begin) {}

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
  bool checkUnread();

  const char* const begin_;
  const char* const end_;
  const char* p_;
  std::vector<Node> nodes_;
  int root_ = -1;
  std::string problem_;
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
  // keys included, without a word.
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
  if (data->kind == Node::Kind::kText) {
    return textMatrix(key, *data, declared, type, rows->intValue, cols->intValue, out);
  }
  return binaryMatrix(key, *data, declared, type, rows->intValue, cols->intValue, out);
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
  std::vector<const char*> cuts{b};
  for (const char* pos = b + kPieceBytes; pos < e; pos += kPieceBytes) {
    while (pos < e && !isBlank(*pos)) ++pos;
    if (pos >= e) break;
    cuts.push_back(pos);
  }
  cuts.push_back(e);
  const int pieces = static_cast<int>(cuts.size() - 1);
  std::vector<int64_t> counts(size_t(pieces), 0);
  cv::parallel_for_(cv::Range(0, pieces), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      int64_t n = 0;
      bool inBlank = true;
      for (const char* p = cuts[size_t(i)]; p < cuts[size_t(i) + 1]; ++p) {
        const bool blank = isBlank(*p);
        n += inBlank && !blank;
        inBlank = blank;
      }
      counts[size_t(i)] = n;
    }
  });
  int64_t stored = 0;
  std::vector<int64_t> firsts(size_t(pieces), 0);
  for (int i = 0; i < pieces; ++i) {
    firsts[size_t(i)] = stored;
    stored += counts[size_t(i)];
  }
  if (stored != declared) {
    problem_ = std::string(key) + " has " + std::to_string(stored) + " values, expected " +
               std::to_string(declared);
    return false;
  }
  // Allocated only now: the body holds every element it claims.
  out.create(rows, cols, type);
  unsigned char* const target = out.ptr<unsigned char>();
  const size_t elementBytes = out.elemSize();
  std::vector<const char*> errors(size_t(pieces), nullptr);
  cv::parallel_for_(cv::Range(0, pieces), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      unsigned char* o = target + size_t(firsts[size_t(i)]) * elementBytes;
      const char* p = cuts[size_t(i)];
      const char* const pieceEnd = cuts[size_t(i) + 1];
      while (p < pieceEnd) {
        if (isBlank(*p)) {
          ++p;
          continue;
        }
        const char* const start = p;
        while (p < pieceEnd && !isBlank(*p)) ++p;
        Token token;
        if (p - start == 2 && start[0] == '0' && start[1] == '.') {
          // "0.", the unused slots of a model: most of a warmed-up file.
          token.kind = Token::Kind::kReal;
          token.realValue = 0.0;
        } else if (!looksNumeric(start, p) || !parseNumber(start, p, token)) {
          errors[size_t(i)] = start;
          break;
        }
        if (!storeElement(token, type, o)) {
          errors[size_t(i)] = start;
          break;
        }
        o += elementBytes;
      }
    }
  });
  for (const char* bad : errors) {
    if (!bad) continue;
    const char* const original = data.body.data() + (bad - b);
    const char* stop = bad;
    while (stop < e && !isBlank(*stop)) ++stop;
    const std::string shown(bad, std::min<size_t>(size_t(stop - bad), 32));
    fail(original, std::string("the data of ") + key + " holds \"" + shown + "\", not a number" +
                       (type == CV_8U ? " from 0 to 255" : ""));
    return false;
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
              const char* in = lineStart + line * kBase64LineStride;
              const bool last = line + 1 == layout.lines;
              const size_t n = last ? layout.chars - line * kBase64LineChars : kBase64LineChars;
              if (std::memcmp(in, kBase64Indent, kBase64IndentChars) != 0 ||
                  in[kBase64IndentChars + n] != '\n') {
                ok = false;
                break;
              }
              in += kBase64IndentChars;
              unsigned char buffer[kBase64LineBytes];
              const size_t first = line * kBase64LineBytes;
              const size_t bytes = std::min(kBase64LineBytes, layout.stream_bytes - first);
              size_t o = 0;
              for (size_t i = 0; i < n; i += 4) {
                unsigned char three[3];
                int bad = 0;
                const int count = decodeBase64Group(in + i, last && i + 4 == n, three, bad);
                if (count < 0) {
                  ok = false;
                  return;
                }
                for (int j = 0; j < count; ++j) {
                  if (o >= bytes) {
                    ok = false;
                    return;
                  }
                  buffer[o++] = three[j];
                }
              }
              if (o != bytes) {
                ok = false;
                return;
              }
              if (line == 0) {
                // The header exactly as the dependency writes it.
                if (std::memcmp(buffer, expectedHeader.data(), kBase64HeaderBytes) != 0) {
                  ok = false;
                  return;
                }
                std::memcpy(target, buffer + kBase64HeaderBytes, bytes - kBase64HeaderBytes);
              } else {
                std::memcpy(target + (first - kBase64HeaderBytes), buffer, bytes);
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
  if (headerType != type) {
    problem_ = std::string(key) + " holds " + typeName(type) + " elements but its data " +
               typeName(headerType) + " ones";
    return false;
  }
  const size_t payload = total - kBase64HeaderBytes;
  if (payload % elementBytes != 0 || int64_t(payload / elementBytes) != declared) {
    problem_ = std::string(key) + " has " +
               (payload % elementBytes ? std::to_string(payload) + " bytes of data"
                                       : std::to_string(payload / elementBytes) + " values") +
               ", expected " + std::to_string(declared);
    return false;
  }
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
  if (total < kBase64HeaderBytes) {
    fail(body.data(), std::string(key) + " is not valid base64: no type header");
    return -1;
  }
  size_t dtLength = 0;
  while (dtLength < kBase64HeaderBytes && header[dtLength] != ' ') ++dtLength;
  const std::string dt(reinterpret_cast<const char*>(header), dtLength);
  const int type = typeOfDt(dt);
  if (type < 0 || std::any_of(header + dtLength, header + kBase64HeaderBytes,
                              [](unsigned char c) { return c != ' '; })) {
    fail(body.data(), std::string(key) + " is not valid base64: a broken type header");
    return -1;
  }
  return type;
}

// Data nothing asked for must still be well formed.
bool Document::checkUnread() {
  for (Node& node : nodes_) {
    if (node.consumed) continue;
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

std::string Document::read(BackgroundSubtractorMOG2& model) {
  assignScalarFields([this](const char* key) { return scalar(key); }, model);
  for (const ModelKey& key : kModelKeys) {
    if (key.type != ModelKeyType::kMatrix) continue;
    if (!readMatrix(key.name, key.matrix_type, model.*key.matrix_field)) return problem_;
  }
  if (!checkUnread()) return problem_;
  return "";
}

}  // namespace

std::string readModelDocument(const char* data, size_t size, BackgroundSubtractorMOG2& model) {
  Document document(data, data + size);
  std::string problem = document.parse();
  if (!problem.empty()) return problem;
  return document.read(model);
}

}  // namespace bgsub_internal
