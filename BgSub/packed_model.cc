#include "BgSub/packed_model.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define SCENEWATCH_PACK_AVX512 1
#endif

namespace {

static_assert(sizeof(GmmMode) == 5 * sizeof(std::uint32_t), "a record is five words");

// Bytes of a pixel's presence bits.
std::size_t presentBytes(int nmixtures) { return (static_cast<std::size_t>(nmixtures) + 7) / 8; }

// The portable loops test and move every record the same way whether it is
// kept or not, so that no branch depends on the data: the pixels of a
// steady scene keep one to three of their records, a number that changes
// from pixel to pixel.
//
// Packing: each record is copied to the next free place of a staging
// buffer on the stack, which only advances when the record is kept; a run
// of pixels that fills the buffer then goes to the copy in one move. The
// copy itself is only ever written where its kept records go, so it holds
// no page past them.
constexpr int kStagedRecords = 256;
static_assert(kStagedRecords >= kMaxMixtures, "a pixel's records fit the staging buffer");

// A record as the words it is tested and moved with: two of 64 bits and
// one of 32.
struct RecordWords {
  std::uint64_t a, b;
  std::uint32_t c;
};

inline RecordWords loadRecord(const GmmMode* record) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(record);
  RecordWords w;
  std::memcpy(&w.a, p, 8);
  std::memcpy(&w.b, p + 8, 8);
  std::memcpy(&w.c, p + 16, 4);
  return w;
}

inline void storeRecord(GmmMode* record, const RecordWords& w) {
  unsigned char* p = reinterpret_cast<unsigned char*>(record);
  std::memcpy(p, &w.a, 8);
  std::memcpy(p + 8, &w.b, 8);
  std::memcpy(p + 16, &w.c, 4);
}

// kModes > 0: a model of that many modes a pixel, so that the compiler
// unrolls a pixel's records (the model's default, seven, has its own loop);
// 0: any number, M.
template <int kModes>
GmmMode* packRowStaged(const GmmMode* row, int width, int M, unsigned char* bits, GmmMode* to) {
  if (kModes > 0) M = kModes;
  const std::size_t bitBytes = presentBytes(M);
  const int pixelsPerStage = kStagedRecords / M;
  GmmMode staged[kStagedRecords];
  for (int x0 = 0; x0 < width; x0 += pixelsPerStage) {
    const int x1 = std::min(width, x0 + pixelsPerStage);
    std::size_t n = 0;
    for (int x = x0; x < x1; ++x) {
      const GmmMode* pixel = row + static_cast<std::size_t>(x) * M;
      unsigned char* pixelBits = bits + static_cast<std::size_t>(x) * bitBytes;
      for (int k0 = 0; k0 < M; k0 += 8) {
        const int k1 = std::min(M, k0 + 8);
        unsigned byte = 0;
        for (int k = k0; k < k1; ++k) {
          const RecordWords w = loadRecord(pixel + k);
          const unsigned kept = (w.a | w.b | w.c) != 0;
          storeRecord(staged + n, w);
          n += kept;
          byte |= kept << (k - k0);
        }
        pixelBits[k0 / 8] = static_cast<unsigned char>(byte);
      }
    }
    std::memcpy(to, staged, n * sizeof(GmmMode));
    to += n;
  }
  return to;
}

// One row of pixels: sets the row's presence bits and copies its non-zero
// records to `to`; returns the end of them.
GmmMode* packRowScalar(const GmmMode* row, int width, int M, unsigned char* bits, GmmMode* to) {
  switch (M) {
    case 7:
      return packRowStaged<7>(row, width, M, bits, to);
    default:
      return packRowStaged<0>(row, width, M, bits, to);
  }
}

// The row back: every record whose bit is set from `in`, zero the others;
// returns the end of the records read. Each record reads the next kept one
// and keeps its words or none of them. The next kept record's place is never
// past the record's own place in its block's part of the copy, so the read
// stays inside the copy.
template <int kModes>
const GmmMode* unpackRowMasked(const GmmMode* in, int width, int M, const unsigned char* bits,
                               GmmMode* row) {
  if (kModes > 0) M = kModes;
  const std::size_t bitBytes = presentBytes(M);
  for (int x = 0; x < width; ++x) {
    const unsigned char* pixelBits = bits + static_cast<std::size_t>(x) * bitBytes;
    GmmMode* pixel = row + static_cast<std::size_t>(x) * M;
    for (int k = 0; k < M; ++k) {
      const unsigned kept = pixelBits[k / 8] >> (k % 8) & 1u;
      const std::uint64_t mask = 0u - std::uint64_t{kept};
      RecordWords w = loadRecord(in);
      w.a &= mask;
      w.b &= mask;
      w.c &= static_cast<std::uint32_t>(mask);
      storeRecord(pixel + k, w);
      in += kept;
    }
  }
  return in;
}

const GmmMode* unpackRowScalar(const GmmMode* in, int width, int M, const unsigned char* bits,
                               GmmMode* row) {
  switch (M) {
    case 7:
      return unpackRowMasked<7>(in, width, M, bits, row);
    default:
      return unpackRowMasked<0>(in, width, M, bits, row);
  }
}

#if SCENEWATCH_PACK_AVX512
// The vector loops take a pixel's records as words in registers of sixteen:
// up to kVectorModes records (60 words) a pixel, so that a pixel's word
// masks fit 64 bits. A word is non-zero in one test per register; a record
// is kept when any of its five words is, found by or-ing the mask with
// itself shifted by one to four words and gathering every fifth bit
// (bit-extract); the kept records' words (the record bits deposited at every
// fifth bit and multiplied by 31, which spreads each over its five bits
// without carries) are compressed to the front of each register and written
// with a masked store, so nothing past the last record kept is touched. The
// unpacking reads the kept words with masked loads and expands them to
// their places, zero elsewhere. Masked loads do not train every processor's
// hardware prefetcher: the loops prefetch the storage kPackAhead bytes on.
constexpr int kVectorModes = 12;
constexpr std::size_t kPackAhead = 4096;
constexpr std::uint64_t kEveryFifthBit = 0x0084210842108421ull;  // bits 0, 5, ..., 55

#define SCENEWATCH_PACK_TARGET __attribute__((target("avx512f,avx512bw,bmi,bmi2,popcnt")))
// GCC 12 reports the undefined vectors its own intrinsics start from as
// maybe uninitialised; they are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

SCENEWATCH_PACK_TARGET inline __mmask16 wordsMask(int words) {
  return static_cast<__mmask16>(words >= 16 ? 0xffff : (1u << words) - 1);
}

// Whether a full store of 64 bytes at `p` may write past the records kept
// (the next store overwrites the rest): it must end before `limit`, the end
// of the block's place in the copy (the next block's is another thread's),
// and stay in the 4 KB page of the byte before it, which holds a record
// kept already, so that it touches no page the copy would not hold anyway.
// Elsewhere the store is masked.
inline bool fullStoreFits(const float* p, const float* limit) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  return limit - p >= 16 && ((a - 1) >> 12) == ((a + 63) >> 12);
}

// A pixel's presence bits, one or two bytes for up to twelve modes: byte by
// byte, so that neither a call to memcpy nor a load from a partly written
// stack slot stands in the loop.
inline std::uint64_t loadPresent(const unsigned char* bits, std::size_t bitBytes) {
  return bitBytes == 1 ? bits[0] : bits[0] | std::uint64_t{bits[1]} << 8;
}

inline void storePresent(unsigned char* bits, std::size_t bitBytes, std::uint64_t present) {
  bits[0] = static_cast<unsigned char>(present);
  if (bitBytes > 1) bits[1] = static_cast<unsigned char>(present >> 8);
}

// A pixel of R registers of words (5 M <= 16 R).
template <int R>
SCENEWATCH_PACK_TARGET GmmMode* packRowRegs(const GmmMode* row, int width, int M,
                                            unsigned char* bits, GmmMode* to,
                                            const GmmMode* limit) {
  const float* const end = reinterpret_cast<const float*>(limit);
  const int words = 5 * M;
  const std::size_t bitBytes = presentBytes(M);
  const std::uint64_t recordBits = _bzhi_u64(kEveryFifthBit, static_cast<unsigned>(words));
  const float* in = reinterpret_cast<const float*>(row);
  float* out = reinterpret_cast<float*>(to);
  for (int x = 0; x < width; ++x, in += words) {
    for (int line = 0; line < R; ++line) {
      _mm_prefetch(reinterpret_cast<const char*>(in) + kPackAhead + 64 * line, _MM_HINT_T0);
    }
    __m512i v[R];
    std::uint64_t nonZero = 0;
    for (int r = 0; r < R; ++r) {
      v[r] = r + 1 < R ? _mm512_loadu_si512(in + 16 * r)
                       : _mm512_maskz_loadu_epi32(wordsMask(words - 16 * r), in + 16 * r);
      nonZero |= std::uint64_t{_mm512_test_epi32_mask(v[r], v[r])} << (16 * r);
    }
    const std::uint64_t any = nonZero | nonZero >> 1 | nonZero >> 2 | nonZero >> 3 | nonZero >> 4;
    const std::uint64_t present = _pext_u64(any, recordBits);
    storePresent(bits + x * bitBytes, bitBytes, present);
    const std::uint64_t keep = _pdep_u64(present, recordBits) * 31;
    for (int r = 0; r < R; ++r) {
      const __mmask16 k = static_cast<__mmask16>(keep >> (16 * r));
      const int n = _mm_popcnt_u32(k);
      const __m512i kept = _mm512_maskz_compress_epi32(k, v[r]);
      if (fullStoreFits(out, end)) {
        _mm512_storeu_si512(out, kept);
      } else {
        _mm512_mask_storeu_epi32(out, wordsMask(n), kept);
      }
      out += n;
    }
  }
  return reinterpret_cast<GmmMode*>(out);
}

SCENEWATCH_PACK_TARGET GmmMode* packRowAvx512(const GmmMode* row, int width, int M,
                                              unsigned char* bits, GmmMode* to,
                                              const GmmMode* limit) {
  switch ((5 * M + 15) / 16) {
    case 1:
      return packRowRegs<1>(row, width, M, bits, to, limit);
    case 2:
      return packRowRegs<2>(row, width, M, bits, to, limit);
    case 3:
      return packRowRegs<3>(row, width, M, bits, to, limit);
    default:
      return packRowRegs<4>(row, width, M, bits, to, limit);
  }
}

// A pixel's last register is written whole where the store ends inside the
// row (the next pixels overwrite the rest), masked near the row's end: past
// it is the next row, which another thread may be writing, or the end of
// the storage.
template <int R>
SCENEWATCH_PACK_TARGET const GmmMode* unpackRowRegs(const GmmMode* from, int width, int M,
                                                    const unsigned char* bits, GmmMode* row) {
  const int words = 5 * M;
  const std::size_t bitBytes = presentBytes(M);
  const std::uint64_t recordBits = _bzhi_u64(kEveryFifthBit, static_cast<unsigned>(words));
  const float* in = reinterpret_cast<const float*>(from);
  float* out = reinterpret_cast<float*>(row);
  const float* const end = out + static_cast<std::size_t>(width) * words;
  for (int x = 0; x < width; ++x, out += words) {
    _mm_prefetch(reinterpret_cast<const char*>(in) + kPackAhead, _MM_HINT_T0);
    const std::uint64_t present = loadPresent(bits + x * bitBytes, bitBytes);
    const std::uint64_t keep = _pdep_u64(present, recordBits) * 31;
    for (int r = 0; r < R; ++r) {
      const __mmask16 k = static_cast<__mmask16>(keep >> (16 * r));
      const int n = _mm_popcnt_u32(k);
      const __m512i kept = _mm512_maskz_loadu_epi32(wordsMask(n), in);
      in += n;
      const __m512i words16 = _mm512_maskz_expand_epi32(k, kept);
      if (r + 1 < R || end - (out + 16 * r) >= 16) {
        _mm512_storeu_si512(out + 16 * r, words16);
      } else {
        _mm512_mask_storeu_epi32(out + 16 * r, wordsMask(words - 16 * r), words16);
      }
    }
  }
  return reinterpret_cast<const GmmMode*>(in);
}

SCENEWATCH_PACK_TARGET const GmmMode* unpackRowAvx512(const GmmMode* from, int width, int M,
                                                      const unsigned char* bits, GmmMode* row) {
  switch ((5 * M + 15) / 16) {
    case 1:
      return unpackRowRegs<1>(from, width, M, bits, row);
    case 2:
      return unpackRowRegs<2>(from, width, M, bits, row);
    case 3:
      return unpackRowRegs<3>(from, width, M, bits, row);
    default:
      return unpackRowRegs<4>(from, width, M, bits, row);
  }
}
#pragma GCC diagnostic pop

bool vectorPackSupported() {
  static const bool supported = __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return supported;
}
#else
constexpr int kVectorModes = 0;
bool vectorPackSupported() { return false; }
#endif

std::atomic<PackLoop> selectedPackLoop{PackLoop::kFastest};

// The vector loops for models of M modes a pixel, unless a test asked for
// the portable ones.
bool vectorPack(int M) {
  return M <= kVectorModes && vectorPackSupported() &&
         selectedPackLoop.load(std::memory_order_relaxed) == PackLoop::kFastest;
}

// `limit`: the end of the block's place in the copy.
GmmMode* packRow(bool vector, const GmmMode* row, int width, int M, unsigned char* bits,
                 GmmMode* to, const GmmMode* limit) {
#if SCENEWATCH_PACK_AVX512
  if (vector) return packRowAvx512(row, width, M, bits, to, limit);
#endif
  (void)vector;
  (void)limit;
  return packRowScalar(row, width, M, bits, to);
}

const GmmMode* unpackRow(bool vector, const GmmMode* in, int width, int M,
                         const unsigned char* bits, GmmMode* row) {
#if SCENEWATCH_PACK_AVX512
  if (vector) return unpackRowAvx512(in, width, M, bits, row);
#endif
  (void)vector;
  return unpackRowScalar(in, width, M, bits, row);
}

}  // namespace

PackLoop setPackLoop(PackLoop loop) {
  return selectedPackLoop.exchange(loop, std::memory_order_relaxed);
}

const char* packLoopName(int nmixtures) { return vectorPack(nmixtures) ? "avx512" : "scalar"; }

void PackedModel::clear() { packed_ = false; }

std::size_t PackedModel::bytes() const {
  std::size_t total = counts_.capacity() + present_.capacity() +
                      (rowKept_.capacity() + blockKept_.capacity()) * sizeof(std::size_t);
  if (!records_.data()) return total;
  // The pages each block's records cover: the only ones ever touched.
  const std::size_t page = pageBytes();
  const std::size_t blockRecords =
      static_cast<std::size_t>(rowsPerBlock_) * size_.width * fields_.nmixtures;
  for (std::size_t b = 0; b < blockKept_.size(); ++b) {
    if (blockKept_[b] == 0) continue;
    const std::size_t begin = b * blockRecords * sizeof(GmmMode);
    const std::size_t end = begin + blockKept_[b] * sizeof(GmmMode);
    total += ((end + page - 1) / page - begin / page) * page;
  }
  return total;
}

void PackedModel::pack(const BackgroundSubtractorMOG2& model) {
  packed_ = false;
  const int width = model.frameSize.width, height = model.frameSize.height;
  const int M = model.nmixtures;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t bitBytes = presentBytes(M);
  const std::size_t rowRecords = static_cast<std::size_t>(width) * static_cast<std::size_t>(M);
  const std::size_t storageRecords = pixels * static_cast<std::size_t>(M);
  const int rowsPerBlock = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>(std::max(height, 1),
                               (kBlockBytes + rowRecords * sizeof(GmmMode) - 1) /
                                   std::max<std::size_t>(1, rowRecords * sizeof(GmmMode)))));
  const int blocks = height > 0 ? (height + rowsPerBlock - 1) / rowsPerBlock : 0;
  // The mapping and the bookkeeping of the last packing serve again for a
  // model of the same shape; pages it no longer needs are given back below.
  const bool sameShape = records_.data() && size_ == model.frameSize &&
                         fields_.nmixtures == M && rowsPerBlock_ == rowsPerBlock &&
                         records_.size() >= storageRecords * sizeof(GmmMode);
  if (!sameShape) {
    records_ = MappedPages();
    blockKept_.assign(static_cast<std::size_t>(blocks), 0);
    if (storageRecords > 0) records_ = MappedPages(storageRecords * sizeof(GmmMode));
  }
  rowsPerBlock_ = rowsPerBlock;
  size_ = model.frameSize;
  fields_.nmixtures = M;
  counts_.resize(pixels);
  present_.resize(pixels * bitBytes);
  rowKept_.resize(static_cast<std::size_t>(height));
  const GmmMode* modes = reinterpret_cast<const GmmMode*>(model.bgmodel.ptr<float>());
  const unsigned char* counts = model.bgmodelUsedModes.ptr<unsigned char>();
  if (pixels > 0) std::memcpy(counts_.data(), counts, pixels);
  GmmMode* records = reinterpret_cast<GmmMode*>(records_.data());
  const bool vector = vectorPack(M);
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& r) {
    for (int b = r.start; b < r.end; ++b) {
      const int firstRow = b * rowsPerBlock;
      const int endRow = std::min(height, firstRow + rowsPerBlock);
      const std::size_t blockStart = static_cast<std::size_t>(firstRow) * rowRecords;
      GmmMode* to = records + blockStart;
      GmmMode* const from = to;
      const GmmMode* const blockEnd = records + static_cast<std::size_t>(endRow) * rowRecords;
      for (int y = firstRow; y < endRow; ++y) {
        const std::size_t first = static_cast<std::size_t>(y) * width;
        const GmmMode* row = modes + first * M;
        unsigned char* bits = present_.data() + first * bitBytes;
        GmmMode* const rowStart = to;
        to = packRow(vector, row, width, M, bits, to, blockEnd);
        rowKept_[static_cast<std::size_t>(y)] = static_cast<std::size_t>(to - rowStart);
      }
      // A block that keeps fewer records than last time gives the pages
      // past them back: the copy must not hold the memory of a busier scene
      // for the rest of the run.
      const std::size_t kept = static_cast<std::size_t>(to - from);
      std::size_t& before = blockKept_[static_cast<std::size_t>(b)];
      if (kept < before) {
        records_.discard((blockStart + kept) * sizeof(GmmMode), (before - kept) * sizeof(GmmMode));
      }
      before = kept;
    }
  });
  fields_ = model;
  fields_.bgmodel = cv::Mat();
  fields_.bgmodelUsedModes = cv::Mat();
  packed_ = true;
}

bool PackedModel::unpack(BackgroundSubtractorMOG2& model) const {
  if (!packed_) return false;
  const int width = size_.width, height = size_.height;
  const int M = fields_.nmixtures;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t bitBytes = presentBytes(M);
  const std::size_t rowRecords = static_cast<std::size_t>(width) * static_cast<std::size_t>(M);
  const int floats = static_cast<int>(pixels * static_cast<std::size_t>(M) * 5);
  // Allocated first (a view is not written through): once the writing
  // starts nothing can fail.
  cv::Mat bgmodel = model.bgmodel, used = model.bgmodelUsedModes;
  if (bgmodel.rows != 1 || bgmodel.cols != floats || bgmodel.type() != CV_32FC1 ||
      !bgmodel.isContinuous()) {
    bgmodel = cv::Mat(1, floats, CV_32FC1);
  }
  if (used.rows != height || used.cols != width || used.type() != CV_8UC1 ||
      !used.isContinuous()) {
    used = cv::Mat(height, width, CV_8UC1);
  }
  GmmMode* modes = reinterpret_cast<GmmMode*>(bgmodel.ptr<float>());
  if (pixels > 0) std::memcpy(used.ptr<unsigned char>(), counts_.data(), pixels);
  const GmmMode* records = reinterpret_cast<const GmmMode*>(records_.data());
  const int blocks = height > 0 ? (height + rowsPerBlock_ - 1) / rowsPerBlock_ : 0;
  const bool vector = vectorPack(M);
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& r) {
    for (int b = r.start; b < r.end; ++b) {
      const int firstRow = b * rowsPerBlock_;
      const int endRow = std::min(height, firstRow + rowsPerBlock_);
      const GmmMode* in = records + static_cast<std::size_t>(firstRow) * rowRecords;
      for (int y = firstRow; y < endRow; ++y) {
        const std::size_t first = static_cast<std::size_t>(y) * width;
        const unsigned char* bits = present_.data() + first * bitBytes;
        in = unpackRow(vector, in, width, M, bits, modes + first * M);
      }
    }
  });
  model = fields_;
  model.bgmodel = bgmodel;
  model.bgmodelUsedModes = used;
  return true;
}
