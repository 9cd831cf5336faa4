#include "app/png_rle.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include <zlib.h>

namespace {

// Deflate's alphabets (RFC 1951) and zlib's limits for them.
constexpr int kLiterals = 256;
constexpr int kEndBlock = 256;
constexpr int kLengthCodes = 29;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDCodes = 30;
constexpr int kBlCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBlBits = 7;
constexpr int kRep3To6 = 16;
constexpr int kRepZero3To10 = 17;
constexpr int kRepZero11To138 = 18;
constexpr int kStoredBlock = 0, kStaticTrees = 1, kDynamicTrees = 2;

constexpr int kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kExtraBlBits[kBlCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr unsigned char kBlOrder[kBlCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

// zlib's window: 32 KB moved down by half whenever the position passes
// 64 KB less the look-ahead zlib keeps. Where the window stands decides
// whether a block may still be stored (its bytes must be in the window).
constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 258;
constexpr std::size_t kHalfWindow = 32768;
constexpr std::size_t kWindowBytes = 2 * kHalfWindow;
constexpr std::size_t kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr std::size_t kSlideAt = kHalfWindow + (kHalfWindow - kMinLookahead);
// Symbols a block holds at memory level 8 before zlib ends it.
constexpr int kBlockSymbols = (1 << 14) - 1;
// libpng's compression buffer: every IDAT chunk but the last is this long.
constexpr std::size_t kIdatBytes = 8192;
// Above this many bytes of filtered rows libpng keeps zlib's 32 KB window.
constexpr std::size_t kSmallImageBytes = 16384;
// libpng's default limit on each side of an image.
constexpr int kMaxSide = 1000000;

unsigned reverseBits(unsigned code, int len) {
  unsigned result = 0;
  for (int i = 0; i < len; ++i, code >>= 1) result = (result << 1) | (code & 1);
  return result;
}

// A tree's lengths and codes, or one being built: leaves first, then the
// inner nodes (zlib's ct_data, its unions taken apart).
struct Tree {
  std::array<std::uint32_t, kHeapSize> freq{};
  std::array<std::uint16_t, kHeapSize> dad{};
  std::array<std::uint16_t, kHeapSize> len{};
  std::array<std::uint16_t, kHeapSize> code{};
  int max_code = 0;
};

// Canonical codes from code lengths, as gen_codes makes them.
void makeCodes(Tree& tree, int max_code, const std::uint16_t* bl_count) {
  std::uint16_t next_code[kMaxBits + 1];
  unsigned code = 0;
  for (int bits = 1; bits <= kMaxBits; ++bits) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = static_cast<std::uint16_t>(code);
  }
  for (int n = 0; n <= max_code; ++n) {
    const int len = tree.len[n];
    if (len == 0) continue;
    tree.code[n] = static_cast<std::uint16_t>(reverseBits(next_code[len]++, len));
  }
}

// Deflate's fixed trees and the length code of every match length.
struct FixedTables {
  Tree literal;
  Tree distance;
  std::uint8_t length_code[256];  // match length - 3 -> length code
  int base_length[kLengthCodes];

  FixedTables() {
    std::uint16_t bl_count[kMaxBits + 1] = {};
    for (int n = 0; n < kLCodes + 2; ++n) {
      const int len = n <= 143 ? 8 : n <= 255 ? 9 : n <= 279 ? 7 : 8;
      literal.len[n] = static_cast<std::uint16_t>(len);
      ++bl_count[len];
    }
    makeCodes(literal, kLCodes + 1, bl_count);
    for (int n = 0; n < kDCodes; ++n) {
      distance.len[n] = 5;
      distance.code[n] = static_cast<std::uint16_t>(reverseBits(static_cast<unsigned>(n), 5));
    }
    int length = 0;
    int code = 0;
    for (; code < kLengthCodes - 1; ++code) {
      base_length[code] = length;
      for (int n = 0; n < (1 << kExtraLBits[code]); ++n) {
        length_code[length++] = static_cast<std::uint8_t>(code);
      }
    }
    // Length 258 has a code of its own; 255 + 3 would otherwise be code 27.
    length_code[length - 1] = static_cast<std::uint8_t>(code);
    base_length[code] = 0;
  }
};

const FixedTables& fixedTables() {
  static const FixedTables tables;
  return tables;
}

// What zlib's static_tree_desc says of each of a block's three trees.
struct TreeKind {
  const Tree* fixed;  // the fixed tree, or none (the bit-length tree)
  const int* extra_bits;
  int extra_base;
  int elems;
  int max_length;
};

// Builds a block's Huffman trees exactly as zlib's build_tree does: the
// same heap with the same tie-break by depth, the same bit lengths limited
// the same way, and the same running totals of the block's bits.
class TreeBuilder {
 public:
  std::uint64_t opt_len = 0;     // bits of the block with its own trees
  std::uint64_t static_len = 0;  // bits with the fixed trees
  std::uint16_t bl_count[kMaxBits + 1] = {};

  void build(Tree& tree, const TreeKind& kind) {
    int max_code = -1;
    heap_len_ = 0;
    heap_max_ = kHeapSize;
    for (int n = 0; n < kind.elems; ++n) {
      if (tree.freq[n] != 0) {
        heap_[++heap_len_] = max_code = n;
        depth_[n] = 0;
      } else {
        tree.len[n] = 0;
      }
    }
    // At least two codes, so that each code is at least one bit.
    while (heap_len_ < 2) {
      const int node = heap_[++heap_len_] = (max_code < 2 ? ++max_code : 0);
      tree.freq[node] = 1;
      depth_[node] = 0;
      --opt_len;
      if (kind.fixed) static_len -= kind.fixed->len[node];
    }
    tree.max_code = max_code;
    for (int n = heap_len_ / 2; n >= 1; --n) downHeap(tree, n);
    int node = kind.elems;
    do {
      const int n = heap_[1];
      heap_[1] = heap_[heap_len_--];
      downHeap(tree, 1);
      const int m = heap_[1];
      heap_[--heap_max_] = n;
      heap_[--heap_max_] = m;
      tree.freq[node] = tree.freq[n] + tree.freq[m];
      depth_[node] = static_cast<std::uint8_t>(std::max(depth_[n], depth_[m]) + 1);
      tree.dad[n] = tree.dad[m] = static_cast<std::uint16_t>(node);
      heap_[1] = node++;
      downHeap(tree, 1);
    } while (heap_len_ >= 2);
    heap_[--heap_max_] = heap_[1];
    bitLengths(tree, kind, max_code);
    makeCodes(tree, max_code, bl_count);
  }

 private:
  // Less frequent, or as frequent and no deeper (zlib's tie-break), in one
  // comparison of frequency and depth packed in a word.
  bool smaller(const Tree& tree, int n, int m) const {
    return (std::uint64_t{tree.freq[n]} << 8 | depth_[n]) <
           (std::uint64_t{tree.freq[m]} << 8 | depth_[m]) + (tree.freq[n] == tree.freq[m]);
  }

  void downHeap(const Tree& tree, int k) {
    const int v = heap_[k];
    int j = k << 1;
    while (j <= heap_len_) {
      // The smaller son, chosen without a branch.
      j += static_cast<int>(j < heap_len_ && smaller(tree, heap_[j + 1], heap_[j]));
      if (smaller(tree, v, heap_[j])) break;
      heap_[k] = heap_[j];
      k = j;
      j <<= 1;
    }
    heap_[k] = v;
  }

  void bitLengths(Tree& tree, const TreeKind& kind, int max_code) {
    for (int bits = 0; bits <= kMaxBits; ++bits) bl_count[bits] = 0;
    tree.len[heap_[heap_max_]] = 0;
    int overflow = 0;
    int h = heap_max_ + 1;
    for (; h < kHeapSize; ++h) {
      const int n = heap_[h];
      int bits = tree.len[tree.dad[n]] + 1;
      if (bits > kind.max_length) {
        bits = kind.max_length;
        ++overflow;
      }
      tree.len[n] = static_cast<std::uint16_t>(bits);
      if (n > max_code) continue;  // an inner node
      ++bl_count[bits];
      const int xbits = n >= kind.extra_base ? kind.extra_bits[n - kind.extra_base] : 0;
      const std::uint64_t f = tree.freq[n];
      opt_len += f * static_cast<unsigned>(bits + xbits);
      if (kind.fixed) static_len += f * static_cast<unsigned>(kind.fixed->len[n] + xbits);
    }
    if (overflow == 0) return;
    // Too long: move leaves down from the deepest length that has room,
    // then hand the lengths out again in order of frequency.
    do {
      int bits = kind.max_length - 1;
      while (bl_count[bits] == 0) --bits;
      --bl_count[bits];
      bl_count[bits + 1] = static_cast<std::uint16_t>(bl_count[bits + 1] + 2);
      --bl_count[kind.max_length];
      overflow -= 2;
    } while (overflow > 0);
    for (int bits = kind.max_length; bits != 0; --bits) {
      int n = bl_count[bits];
      while (n != 0) {
        const int m = heap_[--h];
        if (m > max_code) continue;
        if (tree.len[m] != bits) {
          opt_len += (static_cast<std::uint64_t>(bits) - tree.len[m]) * tree.freq[m];
          tree.len[m] = static_cast<std::uint16_t>(bits);
        }
        --n;
      }
    }
  }

  int heap_[kHeapSize] = {};
  int heap_len_ = 0;
  int heap_max_ = 0;
  std::uint8_t depth_[kHeapSize] = {};
};

// Bits, least significant first, into a byte buffer with room for them:
// the bit buffer is stored whole after every addition and the position
// advanced by its complete bytes, so the buffer needs 8 bytes of slack past
// the last byte.
class BitWriter {
 public:
  BitWriter(unsigned char* data, std::size_t at) : data_(data), at_(at) {}
  void rebase(unsigned char* data) { data_ = data; }
  std::size_t position() const { return at_; }
  void put(std::uint64_t value, int bits) {
    buffer_ |= value << count_;
    count_ += bits;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (int i = 0; i < 8; ++i) data_[at_ + i] = static_cast<unsigned char>(buffer_ >> (8 * i));
#else
    std::memcpy(data_ + at_, &buffer_, sizeof buffer_);
#endif
    at_ += static_cast<std::size_t>(count_ >> 3);
    buffer_ >>= count_ & ~7;
    count_ &= 7;
  }
  // Pads to a byte boundary with zero bits.
  void alignToByte() {
    if (count_ > 0) {
      data_[at_++] = static_cast<unsigned char>(buffer_);
      buffer_ = 0;
      count_ = 0;
    }
  }
  // Whole bytes, on a byte boundary.
  void putBytes(const unsigned char* bytes, std::size_t n) {
    std::memcpy(data_ + at_, bytes, n);
    at_ += n;
  }

 private:
  unsigned char* data_ = nullptr;
  std::size_t at_ = 0;
  std::uint64_t buffer_ = 0;  // count_ bits not yet complete, zeros above
  int count_ = 0;
};

// The filtered rows as zlib reads them, one row at a time as libpng hands
// them over, kept only as far back as a stored block may reach.
class FilteredRows {
 public:
  FilteredRows(const cv::Mat& image)
      : image_(image), channels_(image.channels()),
        row_bytes_(static_cast<std::size_t>(image.cols) * image.channels() + 1),
        size_(row_bytes_ * static_cast<std::size_t>(image.rows)) {
    // Room for what must stay (a window, the byte before it and a row) and
    // a row more; the rows kept are moved down about once a window length.
    buffer_.resize(2 * row_bytes_ + 2 * kWindowBytes);
  }
  std::size_t rowBytes() const { return row_bytes_; }
  std::size_t rows() const { return static_cast<std::size_t>(image_.rows); }
  std::size_t size() const { return size_; }
  std::uint32_t adler() const { return adler_; }
  // Byte `pos` of the stream, among those made and kept.
  const unsigned char* at(std::size_t pos) const { return buffer_.data() + (pos - start_); }
  // Makes the stream up to `end`, giving up what lies before `keep`.
  void make(std::size_t end, std::size_t keep) {
    while (made_ < end) {
      if (made_ - start_ + row_bytes_ > buffer_.size()) {
        const std::size_t kept = made_ - keep;
        std::memmove(buffer_.data(), buffer_.data() + (keep - start_), kept);
        start_ = keep;
      }
      filterRow(static_cast<int>(made_ / row_bytes_), buffer_.data() + (made_ - start_));
      adler_ = static_cast<std::uint32_t>(
          adler32(adler_, buffer_.data() + (made_ - start_), static_cast<uInt>(row_bytes_)));
      made_ += row_bytes_;
    }
  }

 private:
  // The Sub filter of the row in red, green, blue order: each byte less the
  // same channel's byte one pixel to the left. libpng leaves the rows of an
  // image one pixel wide unfiltered (filter 0), which gives the same bytes
  // after the filter's own.
  void filterRow(int y, unsigned char* out) const {
    const unsigned char* in = image_.ptr<unsigned char>(y);
    const int cols = image_.cols;
    out[0] = cols == 1 ? 0 : 1;
    ++out;
    if (channels_ == 1) {
      out[0] = in[0];
      for (int x = 1; x < cols; ++x) out[x] = static_cast<unsigned char>(in[x] - in[x - 1]);
      return;
    }
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    for (int x = 1; x < cols; ++x) {
      const unsigned char* p = in + 3 * x;
      unsigned char* o = out + 3 * x;
      o[0] = static_cast<unsigned char>(p[2] - p[-1]);
      o[1] = static_cast<unsigned char>(p[1] - p[-2]);
      o[2] = static_cast<unsigned char>(p[0] - p[-3]);
    }
  }

  const cv::Mat& image_;
  const int channels_;
  const std::size_t row_bytes_;
  const std::size_t size_;
  std::vector<unsigned char> buffer_;
  std::size_t start_ = 0;  // stream position of buffer_[0]
  std::size_t made_ = 0;
  std::uint32_t adler_ = 1;
};

// zlib's deflate with the run-length strategy at level 1 over the filtered
// rows, fed one row a call as libpng feeds it, written into `out` from
// `begin` on.
class RunLengthDeflater {
 public:
  RunLengthDeflater(FilteredRows& rows, std::vector<unsigned char>& out, std::size_t begin)
      : rows_(rows), out_(out), tables_(fixedTables()), rows_total_(rows.rows()),
        w_(out.data(), begin) {}

  // Returns the end of the stream in `out`.
  std::size_t run() {
    ensureRoom(2);
    // zlib's header: deflate, 32 KB window, the fastest level.
    const unsigned char header[2] = {0x78, 0x01};
    w_.putBytes(header, 2);
    startBlock();
    feedRow();
    for (;;) {
      if (lookahead() <= kMaxMatch) {
        fillWindow();
        if (lookahead() <= kMaxMatch && !finishing_) {
          // zlib returns for more input: libpng gives it the next row or,
          // after the last one, tells it to finish.
          if (rows_fed_ < rows_total_) {
            feedRow();
          } else {
            finishing_ = true;
          }
          continue;
        }
        if (lookahead() == 0) break;
        symbolAfterFill();
      } else {
        symbolsWithLookahead();
      }
      if (count_ == kBlockSymbols) flushBlock(false);
    }
    flushBlock(true);
    ensureRoom(4);
    const std::uint32_t adler = rows_.adler();
    const unsigned char trailer[4] = {
        static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
        static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    w_.putBytes(trailer, 4);
    return w_.position();
  }

 private:
  std::size_t lookahead() const { return read_ - pos_; }

  void feedRow() {
    ++rows_fed_;
    fed_ += rows_.rowBytes();
  }

  // zlib's fill_window: the window moves down by half when the position
  // nears its end, then takes as much of the input handed over as fits.
  void fillWindow() {
    do {
      std::size_t more = kWindowBytes - (read_ - base_);
      if (pos_ - base_ >= kSlideAt) {
        base_ += kHalfWindow;
        more += kHalfWindow;
      }
      if (fed_ == read_) break;
      read_ += std::min(fed_ - read_, more);
    } while (lookahead() < kMinLookahead && fed_ != read_);
    // The byte before the position stays, and the block's bytes while a
    // stored block may still take them.
    rows_.make(read_, std::min(pos_ == 0 ? 0 : pos_ - 1, std::max(block_start_, base_)));
  }

  void literal(unsigned c) {
    symbols_[count_++] = static_cast<std::uint16_t>(c);
    ++lit_.freq[c];
    ++pos_;
  }
  void match(std::size_t length) {
    const unsigned lc = static_cast<unsigned>(length - kMinMatch);
    symbols_[count_++] = static_cast<std::uint16_t>(0x100 | lc);
    ++lit_.freq[kLiterals + 1 + tables_.length_code[lc]];
    ++dist_.freq[0];
    pos_ += length;
  }

  // The symbols while more than a longest match is read ahead (deflate_rle
  // between two fills): a run of the byte before, 3 to 258 bytes long, is a
  // match, anything else a literal. Kept in locals, as the stores to the
  // symbols and counts could otherwise alias the members; literals are
  // counted in two tables by turns, so that the same byte twice in a row
  // does not wait for its own count.
  // The position is past the stream's first byte: that one follows a fill.
  void symbolsWithLookahead() {
    const unsigned char* const start = rows_.at(pos_);
    const unsigned char* p = start;
    const unsigned char* const end = rows_.at(read_ - kMaxMatch);
    std::uint16_t* sym = symbols_ + count_;
    std::uint16_t* const sym_end = symbols_ + kBlockSymbols;
    std::uint32_t* const even = lit_.freq.data();
    std::uint32_t* const odd = odd_literals_.data();
    std::uint32_t matches = 0;
    while (p < end && sym < sym_end) {
      const unsigned c = p[0];
      // One branch, rarely taken, instead of three the data would decide.
      if (((c ^ p[-1]) | (c ^ p[1]) | (c ^ p[2])) == 0) {
        std::size_t length = 3;
        while (length < kMaxMatch && p[length] == c) ++length;
        const unsigned lc = static_cast<unsigned>(length - kMinMatch);
        *sym++ = static_cast<std::uint16_t>(0x100 | lc);
        ++even[kLiterals + 1 + tables_.length_code[lc]];
        ++matches;
        p += length;
      } else {
        *sym = static_cast<std::uint16_t>(c);
        ++((sym - symbols_) & 1 ? odd : even)[c];
        ++sym;
        ++p;
      }
    }
    dist_.freq[0] += matches;
    pos_ += static_cast<std::size_t>(p - start);
    count_ = static_cast<int>(sym - symbols_);
  }

  // One symbol as deflate_rle makes it right after filling the window (the
  // first of the stream, and the first after each fill) and once the input
  // has ended with a longest match or less read ahead: a match reaches
  // neither past the bytes read nor past 258.
  void symbolAfterFill() {
    const std::size_t left = lookahead();
    if (left >= kMinMatch && pos_ > 0) {
      const unsigned char* p = rows_.at(pos_);
      const unsigned c = p[-1];
      if (p[0] == c && p[1] == c && p[2] == c) {
        std::size_t length = 3;
        while (length < std::min(left, kMaxMatch) && p[length] == c) ++length;
        match(length);
        return;
      }
    }
    literal(*rows_.at(pos_));
  }

  void startBlock() {
    std::fill(lit_.freq.begin(), lit_.freq.begin() + kLCodes, 0);
    odd_literals_.fill(0);
    std::fill(dist_.freq.begin(), dist_.freq.begin() + kDCodes, 0);
    std::fill(bl_.freq.begin(), bl_.freq.begin() + kBlCodes, 0);
    lit_.freq[kEndBlock] = 1;
    count_ = 0;
  }

  // Room for `bytes` more bytes and the writer's slack, made as the stream
  // grows: the caller reserved the most it can take, so the bytes are
  // neither moved nor touched before they are written.
  void ensureRoom(std::size_t bytes) {
    const std::size_t need = w_.position() + bytes + 16;
    if (out_.size() < need) {
      out_.resize(need);
      w_.rebase(out_.data());
    }
  }

  // The steps of zlib's scan_tree and send_tree, which walk a tree's code
  // lengths alike: each length is one symbol of the bit-length alphabet, or
  // a run of them one repeat symbol with its count in extra bits. `symbol`
  // gets each symbol, `extra` each count's bits.
  template <typename Symbol, typename Extra>
  static void walkLengths(const Tree& tree, Symbol symbol, Extra extra) {
    const int max_code = tree.max_code;
    auto lenAt = [&](int n) { return n <= max_code ? static_cast<int>(tree.len[n]) : 0xffff; };
    int prevlen = -1;
    int nextlen = lenAt(0);
    int count = 0;
    int max_count = 7, min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;
    for (int n = 0; n <= max_code; ++n) {
      const int curlen = nextlen;
      nextlen = lenAt(n + 1);
      if (++count < max_count && curlen == nextlen) continue;
      if (count < min_count) {
        do symbol(curlen); while (--count != 0);
      } else if (curlen != 0) {
        if (curlen != prevlen) {
          symbol(curlen);
          --count;
        }
        symbol(kRep3To6);
        extra(count - 3, 2);
      } else if (count <= 10) {
        symbol(kRepZero3To10);
        extra(count - 3, 3);
      } else {
        symbol(kRepZero11To138);
        extra(count - 11, 7);
      }
      count = 0;
      prevlen = curlen;
      if (nextlen == 0) {
        max_count = 138, min_count = 3;
      } else if (curlen == nextlen) {
        max_count = 6, min_count = 3;
      } else {
        max_count = 7, min_count = 4;
      }
    }
  }

  // zlib's scan_tree: the counts of the bit-length alphabet that sending
  // `tree` takes.
  void scanTree(const Tree& tree) {
    walkLengths(tree, [&](int c) { ++bl_.freq[c]; }, [](int, int) {});
  }

  // zlib's send_tree: `tree`'s code lengths in the bit-length alphabet.
  void sendTree(const Tree& tree) {
    walkLengths(
        tree, [&](int c) { w_.put(bl_.code[c], bl_.len[c]); },
        [&](int value, int bits) { w_.put(static_cast<unsigned>(value), bits); });
  }

  void compressBlock(const Tree& lit, const Tree& dist) {
    // Each symbol's bits in one word: a literal's code, or a length's code
    // with its extra bits and the code of distance 1 (at most 15 + 5 + 15
    // bits), looked up once per block.
    std::array<std::uint64_t, 512> bits;
    std::array<std::uint8_t, 512> lengths;
    for (unsigned c = 0; c < kLiterals; ++c) {
      bits[c] = lit.code[c];
      lengths[c] = static_cast<std::uint8_t>(lit.len[c]);
    }
    for (unsigned lc = 0; lc < 256; ++lc) {
      const int code = tables_.length_code[lc];
      const int sym = kLiterals + 1 + code;
      const int extra = kExtraLBits[code];
      const std::uint64_t extra_value = extra ? lc - tables_.base_length[code] : 0;
      bits[0x100 | lc] = lit.code[sym] | (extra_value << lit.len[sym]) |
                         (static_cast<std::uint64_t>(dist.code[0]) << (lit.len[sym] + extra));
      lengths[0x100 | lc] = static_cast<std::uint8_t>(lit.len[sym] + extra + dist.len[0]);
    }
    BitWriter w = w_;
    for (int i = 0; i < count_; ++i) w.put(bits[symbols_[i]], lengths[symbols_[i]]);
    w.put(lit.code[kEndBlock], lit.len[kEndBlock]);
    w_ = w;
  }

  // zlib's _tr_flush_block: the block stored, with the fixed trees or with
  // its own, whichever zlib finds shortest; then a new block.
  void flushBlock(bool last) {
    for (int c = 0; c < kLiterals; ++c) lit_.freq[c] += odd_literals_[c];
    TreeBuilder builder;
    builder.build(lit_, {&tables_.literal, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits});
    builder.build(dist_, {&tables_.distance, kExtraDBits, 0, kDCodes, kMaxBits});
    scanTree(lit_);
    scanTree(dist_);
    builder.build(bl_, {nullptr, kExtraBlBits, 0, kBlCodes, kMaxBlBits});
    int max_blindex = kBlCodes - 1;
    for (; max_blindex >= 3; --max_blindex) {
      if (bl_.len[kBlOrder[max_blindex]] != 0) break;
    }
    builder.opt_len += 3 * (static_cast<std::uint64_t>(max_blindex) + 1) + 5 + 5 + 4;
    std::uint64_t opt_lenb = (builder.opt_len + 3 + 7) >> 3;
    const std::uint64_t static_lenb = (builder.static_len + 3 + 7) >> 3;
    if (static_lenb <= opt_lenb) opt_lenb = static_lenb;

    const std::size_t stored_len = pos_ - block_start_;
    // zlib stores a block only while its bytes are in the window.
    const bool in_window = block_start_ >= base_;
    // The most the block can take: every symbol at its longest (35 bits)
    // with the trees, or the stored bytes.
    ensureRoom(std::max<std::size_t>(static_cast<std::size_t>(count_) * 5 + 1024,
                                     stored_len + 16));
    if (stored_len + 4 <= opt_lenb && in_window) {
      w_.put(static_cast<unsigned>((kStoredBlock << 1) + last), 3);
      w_.alignToByte();
      const auto len16 = static_cast<std::uint16_t>(stored_len);
      const auto nlen16 = static_cast<std::uint16_t>(~len16);
      const unsigned char lengths[4] = {
          static_cast<unsigned char>(len16), static_cast<unsigned char>(len16 >> 8),
          static_cast<unsigned char>(nlen16), static_cast<unsigned char>(nlen16 >> 8)};
      w_.putBytes(lengths, 4);
      w_.putBytes(rows_.at(block_start_), stored_len);
    } else if (static_lenb == opt_lenb) {
      w_.put(static_cast<unsigned>((kStaticTrees << 1) + last), 3);
      compressBlock(tables_.literal, tables_.distance);
    } else {
      w_.put(static_cast<unsigned>((kDynamicTrees << 1) + last), 3);
      const int blcodes = max_blindex + 1;
      w_.put(static_cast<unsigned>(lit_.max_code + 1 - 257), 5);
      w_.put(static_cast<unsigned>(dist_.max_code + 1 - 1), 5);
      w_.put(static_cast<unsigned>(blcodes - 4), 4);
      for (int rank = 0; rank < blcodes; ++rank) w_.put(bl_.len[kBlOrder[rank]], 3);
      sendTree(lit_);
      sendTree(dist_);
      compressBlock(lit_, dist_);
    }
    if (last) w_.alignToByte();
    block_start_ = pos_;
    startBlock();
  }

  FilteredRows& rows_;
  std::vector<unsigned char>& out_;
  const FixedTables& tables_;
  const std::size_t rows_total_;
  BitWriter w_;
  std::size_t rows_fed_ = 0;
  bool finishing_ = false;
  // Stream positions: zlib's strstart, the end of the input read into its
  // window, the end of the input handed over, the window's start and the
  // block's start.
  std::size_t pos_ = 0, read_ = 0, fed_ = 0, base_ = 0, block_start_ = 0;
  Tree lit_, dist_, bl_;
  std::array<std::uint32_t, kLiterals> odd_literals_{};  // the second table
  std::uint16_t symbols_[kBlockSymbols];
  int count_ = 0;
};

void putBigEndian32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A chunk's length, type and CRC around `length` bytes of data already at
// p + 8.
void frameChunk(unsigned char* p, const char* type, std::size_t length) {
  putBigEndian32(p, static_cast<std::uint32_t>(length));
  std::memcpy(p + 4, type, 4);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), p + 4, static_cast<uInt>(length + 4));
  putBigEndian32(p + 8 + length, static_cast<std::uint32_t>(crc));
}

}  // namespace

bool encodeRunLengthPng(const cv::Mat& image, std::vector<unsigned char>& out) {
  out.clear();
  if (image.empty() || image.dims != 2 || image.depth() != CV_8U ||
      (image.channels() != 1 && image.channels() != 3) || image.cols > kMaxSide ||
      image.rows > kMaxSide) {
    return false;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(image.cols) * image.channels();
  // libpng's estimate of the filtered size, which is exact below 32768 rows
  // of fewer than 32768 bytes; larger images keep the 32 KB window anyway.
  if (row_bytes < 32768 && image.rows < 32768 &&
      (row_bytes + 1) * static_cast<std::size_t>(image.rows) <= kSmallImageBytes) {
    return false;
  }
  FilteredRows rows(image);
  // Signature and IHDR, then the zlib stream where the first IDAT's data
  // begins; the stream is cut into chunks afterwards.
  constexpr std::size_t kHead = 8 + 25;
  // The most the file can take: no block is longer than its bytes with the
  // fixed codes (at most 9 bits a byte) or stored, plus a few bytes a block
  // and the framing of every chunk.
  const std::size_t most_stream =
      rows.size() + rows.size() / 8 + 16 * (rows.size() / kBlockSymbols + 1) + 64;
  out.reserve(kHead + most_stream + 12 * (most_stream / kIdatBytes + 1) + 12 + 64);
  out.resize(kHead + 8);
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::memcpy(out.data(), kSignature, 8);
  unsigned char* ihdr = out.data() + 8;
  putBigEndian32(ihdr + 8, static_cast<std::uint32_t>(image.cols));
  putBigEndian32(ihdr + 12, static_cast<std::uint32_t>(image.rows));
  ihdr[16] = 8;                               // bit depth
  ihdr[17] = image.channels() == 3 ? 2 : 0;   // RGB or grey
  ihdr[18] = ihdr[19] = ihdr[20] = 0;         // deflate, adaptive filters, no interlace
  frameChunk(ihdr, "IHDR", 13);

  const std::size_t stream_begin = kHead + 8;
  const std::size_t stream_end = std::make_unique<RunLengthDeflater>(rows, out, stream_begin)->run();
  const std::size_t stream = stream_end - stream_begin;
  const std::size_t chunks = (stream + kIdatBytes - 1) / kIdatBytes;
  const std::size_t total = kHead + stream + 12 * chunks + 12;
  if (out.size() < total) out.resize(total);
  // Each IDAT's data moves up by the framing of the chunks before it, the
  // last chunk first.
  for (std::size_t k = chunks; k-- > 0;) {
    const std::size_t length = std::min(kIdatBytes, stream - k * kIdatBytes);
    unsigned char* chunk = out.data() + kHead + k * (kIdatBytes + 12);
    std::memmove(chunk + 8, out.data() + stream_begin + k * kIdatBytes, length);
    frameChunk(chunk, "IDAT", length);
  }
  unsigned char* iend = out.data() + kHead + stream + 12 * chunks;
  frameChunk(iend, "IEND", 0);
  out.resize(total);
  // The bytes are kept for the cycle's observer: not the room reserved.
  out.shrink_to_fit();
  return true;
}
