// The update of 8-bit BGR pixels, sixteen at a time: see update_kernel.h.
//
// Each of the sixteen lanes is one pixel and runs exactly the steps of the
// scalar loop in bgfg_gaussmix2.cc (updatePixel3, finishPixel, isShadow3),
// with the same IEEE operations on the same operands in the same order:
// float sums and products in 512-bit registers, the double weight
// arithmetic in two 512-bit registers of eight lanes each, conversions with
// the same rounding. Where the scalar loop takes a branch, the lanes carry a
// mask and every store is a blend under it, so a lane whose pixel would not
// take a step keeps its bits. Additions, multiplications, divisions and
// conversions are correctly rounded in vector registers as in scalar ones;
// the library is built with -ffp-contract=off, so no product and sum are
// fused here either.
//
// Records: a pixel's block of nmixtures five-float records is moved into
// lane order (record field by record field, sixteen pixels a register) with
// 8 x 8 transposes, two at a time in the halves of 512-bit registers,
// updated there, and moved back the same way. Only the records a group can
// use are moved: up to one past its largest count. Where the counts of
// nearby pixels differ, the pixels are grouped by count first, so that
// fewer records are moved and walked for nothing (updateRunAvx512).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "BgSub/update_kernel.h"

namespace {

constexpr int kLanes = 16;
constexpr int kHalf = 8;    // rows of one 8 x 8 transpose
constexpr int kFields = 5;  // weight, three means, variance
constexpr int kWeight = 0;
constexpr int kVariance = 4;
// Groups of a window whose pixels may be grouped by count (one count
// vector a group: largestLanes takes sixteen).
constexpr int kWindowGroups = 16;
static_assert(kWindowGroups == kLanes, "largestLanes reduces one vector a lane");

inline __mmask8 firstLanes(int count) {
  return count >= 8 ? __mmask8(0xFF) : __mmask8((1u << count) - 1u);
}

inline __m512 join(__m256 low, __m256 high) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
}
inline __m256 lowHalf(__m512 v) { return _mm512_castps512_ps256(v); }
inline __m256 highHalf(__m512 v) { return _mm512_extractf32x8_ps(v, 1); }

// Eight pairs of rows become columns, in each 256-bit half on its own:
// z[p] holds row p in its low half and row p + 8 in its high half, and
// out[j] then holds float j of rows 0-7 in its low half and of rows 8-15 in
// its high half. The transposition is its own inverse.
inline void transposeHalves(const __m512 z[8], __m512 out[8]) {
  const __m512 t0 = _mm512_unpacklo_ps(z[0], z[1]);
  const __m512 t1 = _mm512_unpackhi_ps(z[0], z[1]);
  const __m512 t2 = _mm512_unpacklo_ps(z[2], z[3]);
  const __m512 t3 = _mm512_unpackhi_ps(z[2], z[3]);
  const __m512 t4 = _mm512_unpacklo_ps(z[4], z[5]);
  const __m512 t5 = _mm512_unpackhi_ps(z[4], z[5]);
  const __m512 t6 = _mm512_unpacklo_ps(z[6], z[7]);
  const __m512 t7 = _mm512_unpackhi_ps(z[6], z[7]);
  const __m512 s0 = _mm512_shuffle_ps(t0, t2, 0x44);
  const __m512 s1 = _mm512_shuffle_ps(t0, t2, 0xEE);
  const __m512 s2 = _mm512_shuffle_ps(t1, t3, 0x44);
  const __m512 s3 = _mm512_shuffle_ps(t1, t3, 0xEE);
  const __m512 s4 = _mm512_shuffle_ps(t4, t6, 0x44);
  const __m512 s5 = _mm512_shuffle_ps(t4, t6, 0xEE);
  const __m512 s6 = _mm512_shuffle_ps(t5, t7, 0x44);
  const __m512 s7 = _mm512_shuffle_ps(t5, t7, 0xEE);
  // The first and the second 128 bits of each half of a, each followed by
  // the same of b.
  const __m512i firsts = _mm512_set_epi32(27, 26, 25, 24, 11, 10, 9, 8, 19, 18, 17, 16, 3, 2, 1, 0);
  const __m512i seconds =
      _mm512_set_epi32(31, 30, 29, 28, 15, 14, 13, 12, 23, 22, 21, 20, 7, 6, 5, 4);
  out[0] = _mm512_permutex2var_ps(s0, firsts, s4);
  out[1] = _mm512_permutex2var_ps(s1, firsts, s5);
  out[2] = _mm512_permutex2var_ps(s2, firsts, s6);
  out[3] = _mm512_permutex2var_ps(s3, firsts, s7);
  out[4] = _mm512_permutex2var_ps(s0, seconds, s4);
  out[5] = _mm512_permutex2var_ps(s1, seconds, s5);
  out[6] = _mm512_permutex2var_ps(s2, seconds, s6);
  out[7] = _mm512_permutex2var_ps(s3, seconds, s7);
}

// The first `floats` floats of each of the sixteen blocks at `at` into lane
// order: lanes[j] holds float j of every block. Whole 8-float loads: the
// part past `floats` (the rest of the block or the start of the next one)
// is read too, and written back unchanged by scatterRecords. Past the last
// block only the block itself is read when `lastIsEnd`, as what follows may
// be another thread's.
inline void gatherRecords(float* const at[kLanes], int stride, int floats, bool lastIsEnd,
                          __m512* lanes) {
  for (int j = 0; j < floats; j += kHalf) {
    __m512 rows[kHalf];
    for (int p = 0; p < kHalf - 1; ++p) {
      rows[p] = join(_mm256_loadu_ps(at[p] + j), _mm256_loadu_ps(at[kHalf + p] + j));
    }
    const float* last = at[kLanes - 1] + j;
    rows[kHalf - 1] = join(_mm256_loadu_ps(at[kHalf - 1] + j),
                           lastIsEnd && j + kHalf > stride
                               ? _mm256_maskz_loadu_ps(firstLanes(stride - j), last)
                               : _mm256_loadu_ps(last));
    transposeHalves(rows, lanes + j);
  }
}

// The way back: whole 8-float stores within a block, the part of the last
// one that would reach into the next block left out. The part past
// `floats` holds what gatherRecords read.
inline void scatterRecords(const __m512* lanes, float* const at[kLanes], int stride,
                           int floats) {
  for (int j = 0; j < floats; j += kHalf) {
    __m512 rows[kHalf];
    transposeHalves(lanes + j, rows);
    if (j + kHalf <= stride) {
      for (int p = 0; p < kHalf; ++p) {
        _mm256_storeu_ps(at[p] + j, lowHalf(rows[p]));
        _mm256_storeu_ps(at[kHalf + p] + j, highHalf(rows[p]));
      }
    } else {
      const __mmask8 own = firstLanes(stride - j);
      for (int p = 0; p < kHalf; ++p) {
        _mm256_mask_storeu_ps(at[p] + j, own, lowHalf(rows[p]));
        _mm256_mask_storeu_ps(at[kHalf + p] + j, own, highHalf(rows[p]));
      }
    }
  }
}

// Sixteen doubles: lanes 0-7 and 8-15.
struct Doubles {
  __m512d low, high;
};

inline Doubles widen(__m512 v) {
  return {_mm512_cvtps_pd(lowHalf(v)), _mm512_cvtps_pd(highHalf(v))};
}
inline __m512 narrow(const Doubles& d) {
  return join(_mm512_cvtpd_ps(d.low), _mm512_cvtpd_ps(d.high));
}
inline __mmask8 lowMask(__mmask16 m) { return __mmask8(m); }
inline __mmask8 highMask(__mmask16 m) { return __mmask8(m >> 8); }
// One mask instruction (kunpckbw): the compiler would go through general
// registers, and the walk's chain from one mode to the next runs through
// these masks.
inline __mmask16 joinMasks(__mmask8 low, __mmask8 high) { return _mm512_kunpackb(high, low); }
inline Doubles splat(double v) { return {_mm512_set1_pd(v), _mm512_set1_pd(v)}; }
inline Doubles add(const Doubles& a, const Doubles& b) {
  return {_mm512_add_pd(a.low, b.low), _mm512_add_pd(a.high, b.high)};
}
inline Doubles mul(const Doubles& a, const Doubles& b) {
  return {_mm512_mul_pd(a.low, b.low), _mm512_mul_pd(a.high, b.high)};
}
inline Doubles div(const Doubles& a, const Doubles& b) {
  return {_mm512_div_pd(a.low, b.low), _mm512_div_pd(a.high, b.high)};
}
// a + b in the lanes of m, a elsewhere.
inline Doubles maskAdd(const Doubles& a, __mmask16 m, const Doubles& b) {
  return {_mm512_mask_add_pd(a.low, lowMask(m), a.low, b.low),
          _mm512_mask_add_pd(a.high, highMask(m), a.high, b.high)};
}
// b in the lanes of m, a elsewhere.
inline Doubles maskMove(const Doubles& a, __mmask16 m, const Doubles& b) {
  return {_mm512_mask_mov_pd(a.low, lowMask(m), b.low),
          _mm512_mask_mov_pd(a.high, highMask(m), b.high)};
}
template <int kPredicate>
inline __mmask16 compare(const Doubles& a, const Doubles& b) {
  return joinMasks(_mm512_cmp_pd_mask(a.low, b.low, kPredicate),
                   _mm512_cmp_pd_mask(a.high, b.high, kPredicate));
}

// Stores a whole register into the group's records. The compiler would
// otherwise turn a blend with the value just loaded from there into a
// masked store, and the loads that soon read the records back may not take
// their value from a masked store: they may have to wait until it has
// reached the cache.
inline void put(__m512* at, __m512 v) {
  __asm__("" : "+v"(v));
  _mm512_store_ps(reinterpret_cast<float*>(at), v);
}

// Exchanges records a and b (five fields each) in the lanes of `which`.
inline void swapRecords(__m512* a, __m512* b, __mmask16 which) {
  for (int f = 0; f < kFields; ++f) {
    const __m512 va = a[f];
    const __m512 vb = b[f];
    put(a + f, _mm512_mask_mov_ps(va, which, vb));
    put(b + f, _mm512_mask_mov_ps(vb, which, va));
  }
}

inline int maxLane(__m512i v) { return _mm512_reduce_max_epi32(v); }

// Byte shuffles that pick channel c of eight interleaved BGR pixels from the
// first 16 bytes (low) and the next 8 (high).
struct ChannelPick {
  __m128i low[3];
  __m128i high[3];
};

ChannelPick makeChannelPick() {
  ChannelPick pick;
  for (int c = 0; c < 3; ++c) {
    alignas(16) int8_t lo[16];
    alignas(16) int8_t hi[16];
    for (int b = 0; b < 16; ++b) lo[b] = hi[b] = int8_t(-128);
    for (int p = 0; p < kHalf; ++p) {
      const int at = 3 * p + c;
      if (at < 16) {
        lo[p] = int8_t(at);
      } else {
        hi[p] = int8_t(at - 16);
      }
    }
    pick.low[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
    pick.high[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  }
  return pick;
}

// Channel c of eight pixels' 24 bytes at s.
inline __m256 channel8(const unsigned char* s, const ChannelPick& pick, int c) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 16));
  const __m128i bytes =
      _mm_or_si128(_mm_shuffle_epi8(low, pick.low[c]), _mm_shuffle_epi8(high, pick.high[c]));
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

inline __m512 channel(const unsigned char* s, const ChannelPick& pick, int c) {
  return join(channel8(s, pick, c), channel8(s + 3 * kHalf, pick, c));
}

// What stays the same for every group of a run.
struct Constants {
  int M, stride;
  Doubles alphaD, betaD, pruneD, minWeightD, ratioD, zeroD;
  __m512 alpha, beta, Tb, TB, Tg, varInit, varMin, varMax, tau, one, zero;
  __m512i oneI, mixtures, maskForeground, maskShadow;
  bool shadowDetection;
  ChannelPick pick;
};

// The records of one group in lane order: record k's field f is
// v[k * kFields + f]. Rounded up to whole transposes.
struct alignas(64) GroupLanes {
  __m512 v[(kVectorMaxModes * kFields + kHalf - 1) / kHalf * kHalf];
};

// A window's pixels in the order of their counts: for each place in that
// order the pixel's offset from the window's first pixel, its count (at
// most nmixtures) and its sample. One group's worth of room past the end
// for the last whole store.
struct alignas(64) WindowOrder {
  int32_t pixel[(kWindowGroups + 1) * kLanes];
  int32_t count[(kWindowGroups + 1) * kLanes];
  float x0[(kWindowGroups + 1) * kLanes];
  float x1[(kWindowGroups + 1) * kLanes];
  float x2[(kWindowGroups + 1) * kLanes];
};

// Where a group's sixteen pixels are in a run: `kConsecutive`, sixteen
// pixels in a row from `first`; otherwise the sixteen at places `from` to
// `from` + 15 of `order`, a window that starts at pixel `first`.
template <bool kConsecutive>
struct GroupPlace {
  int first;
  const WindowOrder* order;
  int from;
  int at(int p) const { return kConsecutive ? first + p : first + order->pixel[from + p]; }
};

// One run's arrays, as updateRunAvx512 has them.
struct Run {
  const unsigned char* src;
  unsigned char* mask;
  float* modes;
  unsigned char* counts;
};

// Updates one group of sixteen pixels of `run`. `lastIsEnd`: its last pixel
// ends the run (see gatherRecords).
template <bool kConsecutive>
void updateGroup(const Run& run, const GroupPlace<kConsecutive>& place, bool lastIsEnd,
                 const Constants& c, GroupLanes& group) {
  const int M = c.M;
  const int stride = c.stride;
  __m512* const lanes = group.v;
  float* at[kLanes];
  __m512i n;
  __m512 x0, x1, x2;
  if (kConsecutive) {
    for (int p = 0; p < kLanes; ++p) at[p] = run.modes + int64_t{place.first + p} * stride;
    n = _mm512_cvtepu8_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.counts + place.first)));
    const unsigned char* s = run.src + int64_t{place.first} * 3;
    x0 = channel(s, c.pick, 0);
    x1 = channel(s, c.pick, 1);
    x2 = channel(s, c.pick, 2);
  } else {
    const WindowOrder& o = *place.order;
    const __m512i pixel =
        _mm512_add_epi32(_mm512_set1_epi32(place.first), _mm512_load_si512(o.pixel + place.from));
    // The model has at most INT_MAX floats, so these offsets fit in 32 bits.
    alignas(64) int32_t offset[kLanes];
    _mm512_store_si512(offset, _mm512_mullo_epi32(pixel, _mm512_set1_epi32(stride)));
    for (int p = 0; p < kLanes; ++p) at[p] = run.modes + offset[p];
    n = _mm512_load_si512(o.count + place.from);
    x0 = _mm512_load_ps(o.x0 + place.from);
    x1 = _mm512_load_ps(o.x1 + place.from);
    x2 = _mm512_load_ps(o.x2 + place.from);
  }
  n = _mm512_min_epi32(n, c.mixtures);
  const int maxCount = maxLane(n);
  // A new mode goes to the record after the last used one (or the last
  // record of a full pixel).
  const int floats = (maxCount < M ? maxCount + 1 : M) * kFields;
  gatherRecords(at, stride, floats, lastIsEnd, lanes);

  // The walk over the modes: decay, the first mode the sample fits, the
  // background test up to it, pruning that shortens the count.
  Doubles total = c.zeroD;
  Doubles fitWeight = c.zeroD;
  __m512i fitAt = _mm512_setzero_si512();
  __m512 fitD0 = c.zero, fitD1 = c.zero, fitD2 = c.zero, fitDist2 = c.zero, fitVar = c.zero;
  __mmask16 fitted = 0;
  __mmask16 background = 0;
  for (int i = 0; i < maxCount; ++i) {
    const __mmask16 active = _mm512_cmpgt_epi32_mask(n, _mm512_set1_epi32(i));
    if (active == 0) break;
    __m512* rec = lanes + i * kFields;
    const __m512 weight = rec[kWeight];
    Doubles w = add(mul(c.betaD, widen(weight)), c.pruneD);
    // Once every lane has fitted a mode, the rest of the walk only decays.
    const __mmask16 searching = active & __mmask16(~fitted);
    if (searching != 0) {
      const __m512 var = rec[kVariance];
      const __m512 d0 = _mm512_sub_ps(rec[1], x0);
      const __m512 d1 = _mm512_sub_ps(rec[2], x1);
      const __m512 d2 = _mm512_sub_ps(rec[3], x2);
      const __m512 dist2 = _mm512_add_ps(
          _mm512_add_ps(_mm512_mul_ps(d0, d0), _mm512_mul_ps(d1, d1)), _mm512_mul_ps(d2, d2));
      const __mmask16 near = _mm512_cmp_ps_mask(dist2, _mm512_mul_ps(c.Tb, var), _CMP_LT_OQ);
      const __mmask16 under = compare<_CMP_LT_OQ>(total, c.ratioD);
      background |= searching & under & near;
      const __mmask16 fit =
          searching & _mm512_cmp_ps_mask(dist2, _mm512_mul_ps(c.Tg, var), _CMP_LT_OQ);
      w = maskAdd(w, fit, c.alphaD);
      // The mode's new mean and variance need the gain, a division:
      // one for all lanes after the walk, from what is kept here.
      fitWeight = maskMove(fitWeight, fit, w);
      fitD0 = _mm512_mask_mov_ps(fitD0, fit, d0);
      fitD1 = _mm512_mask_mov_ps(fitD1, fit, d1);
      fitD2 = _mm512_mask_mov_ps(fitD2, fit, d2);
      fitDist2 = _mm512_mask_mov_ps(fitDist2, fit, dist2);
      fitVar = _mm512_mask_mov_ps(fitVar, fit, var);
      fitAt = _mm512_mask_mov_epi32(fitAt, fit, _mm512_set1_epi32(i));
      fitted |= fit;
    }
    const __mmask16 pruned = active & compare<_CMP_LT_OQ>(w, c.minWeightD);
    w = maskMove(w, pruned, c.zeroD);
    n = _mm512_mask_sub_epi32(n, pruned, n, c.oneI);
    put(&rec[kWeight], _mm512_mask_mov_ps(weight, active, narrow(w)));
    total = maskAdd(total, active, w);
  }

  // The fitted mode's new mean and variance, then its move up past the
  // modes before it that do not outweigh it. The scalar loop does both as
  // soon as the mode is fitted; the modes after it only decay and the
  // moves stay among the modes before it, so doing them after the walk
  // changes nothing.
  if (fitted != 0) {
    // w >= alpha * (1 - fCT) > 0 for any sane fCT; the scalar loop's
    // guard for a zero or negative w is kept.
    const __mmask16 positive = compare<_CMP_GT_OQ>(fitWeight, c.zeroD);
    const __m512 k = _mm512_mask_blend_ps(positive, c.one, narrow(div(c.alphaD, fitWeight)));
    const __m512 step0 = _mm512_mul_ps(k, fitD0);
    const __m512 step1 = _mm512_mul_ps(k, fitD1);
    const __m512 step2 = _mm512_mul_ps(k, fitD2);
    const __m512 v = _mm512_add_ps(fitVar, _mm512_mul_ps(k, _mm512_sub_ps(fitDist2, fitVar)));
    // min(varMax, max(v, varMin)) as the scalar loop's std::min and
    // std::max: max_ps(a, b) is a > b ? a : b, min_ps(a, b) a < b ? a : b.
    const __m512 newVar = _mm512_min_ps(_mm512_max_ps(c.varMin, v), c.varMax);
    const int lastFit = maxLane(_mm512_maskz_mov_epi32(fitted, fitAt));
    for (int i = 0; i <= lastFit; ++i) {
      const __mmask16 here = fitted & _mm512_cmpeq_epi32_mask(fitAt, _mm512_set1_epi32(i));
      __m512* rec = lanes + i * kFields;
      put(&rec[1], _mm512_mask_sub_ps(rec[1], here, rec[1], step0));
      put(&rec[2], _mm512_mask_sub_ps(rec[2], here, rec[2], step1));
      put(&rec[3], _mm512_mask_sub_ps(rec[3], here, rec[3], step2));
      put(&rec[kVariance], _mm512_mask_mov_ps(rec[kVariance], here, newVar));
    }
    __m512i place = fitAt;
    for (int i = lastFit; i >= 1; --i) {
      const __mmask16 here = fitted & _mm512_cmpeq_epi32_mask(place, _mm512_set1_epi32(i));
      if (here == 0) continue;
      const __mmask16 heavier =
          compare<_CMP_GT_OQ>(widen(lanes[(i - 1) * kFields + kWeight]), fitWeight);
      const __mmask16 move = here & __mmask16(~heavier);
      if (move == 0) continue;
      swapRecords(lanes + i * kFields, lanes + (i - 1) * kFields, move);
      place = _mm512_mask_sub_epi32(place, move, place, c.oneI);
    }
  }

  // Normalisation; a pixel whose weights all went to zero drops its modes.
  const __mmask16 positiveTotal = compare<_CMP_GT_OQ>(total, c.zeroD);
  n = _mm512_maskz_mov_epi32(positiveTotal, n);
  for (int k = 0; k < maxCount; ++k) {
    const __mmask16 used = _mm512_cmpgt_epi32_mask(n, _mm512_set1_epi32(k));
    if (used == 0) break;
    __m512* weight = lanes + k * kFields + kWeight;
    put(weight, _mm512_mask_mov_ps(*weight, used, narrow(div(widen(*weight), total))));
  }

  // A sample that fitted no mode makes a new one.
  const __mmask16 fresh = __mmask16(~fitted);
  if (fresh != 0) {
    const __mmask16 full = _mm512_cmpeq_epi32_mask(n, c.mixtures);
    n = _mm512_mask_add_epi32(n, fresh & __mmask16(~full), n, c.oneI);
    const __m512i slot = _mm512_sub_epi32(n, c.oneI);
    const __mmask16 alone = fresh & _mm512_cmpeq_epi32_mask(n, c.oneI);
    const __m512 newWeight = _mm512_mask_blend_ps(alone, c.alpha, c.one);
    const int lastSlot = maxLane(_mm512_maskz_mov_epi32(fresh, slot));
    for (int k = 0; k <= lastSlot; ++k) {
      const __m512i kk = _mm512_set1_epi32(k);
      const __mmask16 here = fresh & _mm512_cmpeq_epi32_mask(slot, kk);
      const __mmask16 before = fresh & _mm512_cmpgt_epi32_mask(slot, kk);
      __m512* rec = lanes + k * kFields;
      const __m512 decayed = _mm512_mask_mul_ps(rec[kWeight], before, rec[kWeight], c.beta);
      put(&rec[kWeight], _mm512_mask_mov_ps(decayed, here, newWeight));
      put(&rec[1], _mm512_mask_mov_ps(rec[1], here, x0));
      put(&rec[2], _mm512_mask_mov_ps(rec[2], here, x1));
      put(&rec[3], _mm512_mask_mov_ps(rec[3], here, x2));
      put(&rec[kVariance], _mm512_mask_mov_ps(rec[kVariance], here, c.varInit));
    }
    __m512i place = slot;
    for (int i = lastSlot; i >= 1; --i) {
      const __mmask16 here = fresh & _mm512_cmpeq_epi32_mask(place, _mm512_set1_epi32(i));
      if (here == 0) continue;
      const __mmask16 heavier =
          _mm512_cmp_ps_mask(lanes[(i - 1) * kFields + kWeight], c.alpha, _CMP_GT_OQ);
      const __mmask16 move = here & __mmask16(~heavier);
      if (move == 0) continue;
      swapRecords(lanes + i * kFields, lanes + (i - 1) * kFields, move);
      place = _mm512_mask_sub_epi32(place, move, place, c.oneI);
    }
  }

  // The shadow test of the foreground samples over the updated modes.
  __mmask16 shadow = 0;
  if (c.shadowDetection) {
    __mmask16 live = __mmask16(~background);
    __m512 sum = c.zero;
    const int last = maxLane(n);
    for (int k = 0; k < last; ++k) {
      live &= _mm512_cmpgt_epi32_mask(n, _mm512_set1_epi32(k));
      if (live == 0) break;
      const __m512* rec = lanes + k * kFields;
      const __m512 m0 = rec[1];
      const __m512 m1 = rec[2];
      const __m512 m2 = rec[3];
      const __m512 num = _mm512_add_ps(
          _mm512_add_ps(_mm512_mul_ps(x0, m0), _mm512_mul_ps(x1, m1)), _mm512_mul_ps(x2, m2));
      const __m512 den = _mm512_add_ps(
          _mm512_add_ps(_mm512_mul_ps(m0, m0), _mm512_mul_ps(m1, m1)), _mm512_mul_ps(m2, m2));
      // A black mode ends the test with no shadow.
      live &= __mmask16(~_mm512_cmp_ps_mask(den, c.zero, _CMP_EQ_OQ));
      const __m512 a = _mm512_div_ps(num, den);
      const __mmask16 inRange = live & _mm512_cmp_ps_mask(a, c.one, _CMP_LE_OQ) &
                                _mm512_cmp_ps_mask(a, c.tau, _CMP_GE_OQ);
      const __m512 e0 = _mm512_sub_ps(_mm512_mul_ps(a, m0), x0);
      const __m512 e1 = _mm512_sub_ps(_mm512_mul_ps(a, m1), x1);
      const __m512 e2 = _mm512_sub_ps(_mm512_mul_ps(a, m2), x2);
      const __m512 dist2a = _mm512_add_ps(
          _mm512_add_ps(_mm512_mul_ps(e0, e0), _mm512_mul_ps(e1, e1)), _mm512_mul_ps(e2, e2));
      const __m512 limit =
          _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(c.Tb, rec[kVariance]), a), a);
      const __mmask16 hit = inRange & _mm512_cmp_ps_mask(dist2a, limit, _CMP_LT_OQ);
      shadow |= hit;
      live &= __mmask16(~hit);
      sum = _mm512_add_ps(sum, rec[kWeight]);
      live &= __mmask16(~_mm512_cmp_ps_mask(sum, c.TB, _CMP_GT_OQ));
    }
  }
  __m512i value = _mm512_mask_mov_epi32(c.maskForeground, shadow, c.maskShadow);
  value = _mm512_maskz_mov_epi32(__mmask16(~background), value);
  if (kConsecutive) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(run.counts + place.first),
                     _mm512_cvtepi32_epi8(n));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(run.mask + place.first),
                     _mm512_cvtepi32_epi8(value));
  } else {
    alignas(16) unsigned char count[kLanes];
    alignas(16) unsigned char maskValue[kLanes];
    _mm_store_si128(reinterpret_cast<__m128i*>(count), _mm512_cvtepi32_epi8(n));
    _mm_store_si128(reinterpret_cast<__m128i*>(maskValue), _mm512_cvtepi32_epi8(value));
    for (int p = 0; p < kLanes; ++p) {
      run.counts[place.at(p)] = count[p];
      run.mask[place.at(p)] = maskValue[p];
    }
  }
  scatterRecords(lanes, at, stride, floats);
}

// Asks for the records of the sixteen pixels from pixel `first`.
inline void prefetchGroup(const Run& run, int first, int stride) {
  const char* from = reinterpret_cast<const char*>(run.modes + int64_t{first} * stride);
  const int bytes = kLanes * stride * int(sizeof(float));
  for (int b = 0; b < bytes; b += 64) _mm_prefetch(from + b, _MM_HINT_T0);
}

// Lane indices for largestLanes, round by round: output lane t is element
// t % part of part t / part; the first half of the parts come from the
// first vector, the rest from the second, each from a part twice as long
// (`second`: from its second half).
struct LargestLaneIndices {
  alignas(64) int32_t first[4][kLanes];
  alignas(64) int32_t second[4][kLanes];
};

constexpr LargestLaneIndices makeLargestLaneIndices() {
  LargestLaneIndices table{};
  int round = 0;
  for (int part = kLanes / 2; part >= 1; part /= 2, ++round) {
    const int fromEach = kLanes / (2 * part);
    for (int t = 0; t < kLanes; ++t) {
      const int z = t / part;
      const int o = t % part;
      const int at = z < fromEach ? z * 2 * part + o : kLanes + (z - fromEach) * 2 * part + o;
      table.first[round][t] = at;
      table.second[round][t] = at + part;
    }
  }
  return table;
}

constexpr LargestLaneIndices kLargestLaneIndices = makeLargestLaneIndices();

// The largest lane of each of sixteen vectors, in lane j for vector j: four
// rounds, each of which halves every vector's values by the maximum of
// their two halves and packs two vectors into one.
inline __m512i largestLanes(const __m512i v[kLanes]) {
  __m512i level[kLanes];
  for (int j = 0; j < kLanes; ++j) level[j] = v[j];
  int vectors = kLanes;
  for (int round = 0; round < 4; ++round) {
    const __m512i a = _mm512_load_si512(kLargestLaneIndices.first[round]);
    const __m512i b = _mm512_load_si512(kLargestLaneIndices.second[round]);
    vectors /= 2;
    for (int j = 0; j < vectors; ++j) {
      level[j] = _mm512_max_epi32(_mm512_permutex2var_epi32(level[2 * j], a, level[2 * j + 1]),
                                  _mm512_permutex2var_epi32(level[2 * j], b, level[2 * j + 1]));
    }
  }
  return level[0];
}

// Whether the `groups` groups of pixels from pixel `first` of `run` are
// better updated in the order of their counts, and if so that order in
// `order`: the pixels with count 0, then 1, and so on, each count's in the
// order of the run. Done only when it saves the walk at least one record a
// group on average, which pays for the reordering; with mostly equal
// counts (a steady scene) the groups stay as they are.
bool groupByCount(const Run& run, int first, int groups, const Constants& c,
                  WindowOrder& order) {
  const int pixels = groups * kLanes;
  __m512i count[kWindowGroups];
  __m512i sum = _mm512_setzero_si512();
  for (int j = 0; j < kWindowGroups; ++j) {
    count[j] = j < groups ? _mm512_min_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(
                                                 reinterpret_cast<const __m128i*>(
                                                     run.counts + first + j * kLanes))),
                                             c.mixtures)
                          : _mm512_setzero_si512();
    sum = _mm512_add_epi32(sum, count[j]);
  }
  // The records the walk goes through as the groups are.
  const int inPlace = _mm512_reduce_add_epi32(largestLanes(count));
  // No group's largest count is below its mean, so in any order the walk
  // goes through at least a sixteenth of all counts.
  if (inPlace * kLanes - _mm512_reduce_add_epi32(sum) < groups * kLanes) return false;
  int histogram[kVectorMaxModes + 1] = {};
  for (int k = 0; k <= c.M; ++k) {
    const __m512i kk = _mm512_set1_epi32(k);
    for (int j = 0; j < groups; ++j) {
      histogram[k] += __builtin_popcount(_mm512_cmpeq_epi32_mask(count[j], kk));
    }
  }
  // In count order, group j's largest count is that of pixel 16 j + 15.
  int byCount = 0;
  int below = 0;  // pixels with a count less than k
  for (int k = 0; k <= c.M; ++k) {
    const int upTo = below + histogram[k];
    // Groups whose last pixel has count k.
    byCount += k * ((upTo / kLanes) - (below / kLanes));
    below = upTo;
  }
  if (inPlace - byCount < groups) return false;

  // Sixteen pixels at a time, those with count k packed to the front.
  __m512 x0[kWindowGroups], x1[kWindowGroups], x2[kWindowGroups];
  for (int j = 0; j < groups; ++j) {
    const unsigned char* s = run.src + (int64_t{first} + j * kLanes) * 3;
    x0[j] = channel(s, c.pick, 0);
    x1[j] = channel(s, c.pick, 1);
    x2[j] = channel(s, c.pick, 2);
  }
  const __m512i iota = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  int filled = 0;
  for (int k = 0; k <= c.M && filled < pixels; ++k) {
    if (histogram[k] == 0) continue;
    const __m512i kk = _mm512_set1_epi32(k);
    for (int j = 0; j < groups; ++j) {
      const __mmask16 equal = _mm512_cmpeq_epi32_mask(count[j], kk);
      if (equal == 0) continue;
      const __m512i offsets = _mm512_add_epi32(iota, _mm512_set1_epi32(j * kLanes));
      _mm512_storeu_si512(order.pixel + filled, _mm512_maskz_compress_epi32(equal, offsets));
      _mm512_storeu_si512(order.count + filled, _mm512_maskz_compress_epi32(equal, count[j]));
      _mm512_storeu_ps(order.x0 + filled, _mm512_maskz_compress_ps(equal, x0[j]));
      _mm512_storeu_ps(order.x1 + filled, _mm512_maskz_compress_ps(equal, x1[j]));
      _mm512_storeu_ps(order.x2 + filled, _mm512_maskz_compress_ps(equal, x2[j]));
      filled += __builtin_popcount(equal);
    }
  }
  return true;
}

}  // namespace

int updateRunAvx512(const unsigned char* src, unsigned char* mask, float* modes,
                    unsigned char* counts, int numPixels, const PixelParams& p,
                    const MaskParams& q) {
  const int M = p.nmixtures;
  if (M < 1 || M > kVectorMaxModes) return 0;
  const int groups = numPixels / kLanes;
  if (groups == 0) return 0;
  Constants c;
  c.M = M;
  c.stride = M * kFields;
  c.alphaD = splat(p.alphaD);
  c.betaD = splat(p.betaD);
  c.pruneD = splat(p.pruneD);
  c.minWeightD = splat(p.minWeightD);
  c.ratioD = splat(p.backgroundRatioD);
  c.zeroD = splat(0.0);
  c.alpha = _mm512_set1_ps(p.alpha);
  c.beta = _mm512_set1_ps(p.beta);
  c.Tb = _mm512_set1_ps(p.varThreshold);
  c.TB = _mm512_set1_ps(p.backgroundRatio);
  c.Tg = _mm512_set1_ps(p.varThresholdGen);
  c.varInit = _mm512_set1_ps(p.varInit);
  c.varMin = _mm512_set1_ps(p.varMin);
  c.varMax = _mm512_set1_ps(p.varMax);
  c.tau = _mm512_set1_ps(q.tau);
  c.one = _mm512_set1_ps(1.f);
  c.zero = _mm512_setzero_ps();
  c.oneI = _mm512_set1_epi32(1);
  c.mixtures = _mm512_set1_epi32(M);
  c.maskForeground = _mm512_set1_epi32(255);
  c.maskShadow = _mm512_set1_epi32(q.shadowValue);
  c.shadowDetection = q.shadowDetection;
  c.pick = makeChannelPick();
  const Run run{src, mask, modes, counts};
  GroupLanes lanes;

  // Each lane's result depends on its own pixel alone, while a group's work
  // follows its largest count: the walk, the normalisation and the moves of
  // the records go as far as that. Where the pixels of a window have mixed
  // counts, they are grouped by count (a stable counting sort), so that a
  // group's largest count is close to each of its pixels'. The run's last
  // group keeps its order, so that no group in any order reads past the run.
  const int orderedGroups = groups - 1;
  // Whether the next window is grouped by count is decided before this
  // one is updated (its counts do not change meanwhile), so that this one
  // can ask for all of the next one's records while it runs, which a
  // window in any order needs; the records of a window left in order are
  // asked for two groups ahead, as far as a group in order needs.
  constexpr int kAheadInOrder = 2;
  WindowOrder orders[2];
  bool nextByCount = orderedGroups > 0 &&
                     groupByCount(run, 0, std::min(kWindowGroups, orderedGroups), c, orders[0]);
  for (int g = 0, w = 0; g < orderedGroups; g += kWindowGroups, ++w) {
    const int size = std::min(kWindowGroups, orderedGroups - g);
    const int first = g * kLanes;
    const WindowOrder& order = orders[w % 2];
    const bool byCount = nextByCount;
    const int next = g + size;
    nextByCount = next < orderedGroups &&
                  groupByCount(run, next * kLanes, std::min(kWindowGroups, orderedGroups - next),
                               c, orders[(w + 1) % 2]);
    for (int j = 0; j < size; ++j) {
      // The walk's tests on the records decide which way it goes.
      if (nextByCount) {
        if (next + j < groups) prefetchGroup(run, (next + j) * kLanes, c.stride);
      } else {
        const int ahead = g + j + kAheadInOrder;
        // A window in any order has had all of its records asked for.
        if (ahead < groups && !(byCount && ahead < next)) {
          prefetchGroup(run, ahead * kLanes, c.stride);
        }
      }
      if (byCount) {
        updateGroup<false>(run, GroupPlace<false>{first, &order, j * kLanes}, false, c, lanes);
      } else {
        updateGroup<true>(run, GroupPlace<true>{first + j * kLanes, nullptr, 0}, false, c, lanes);
      }
    }
  }
  const int last = orderedGroups * kLanes;
  updateGroup<true>(run, GroupPlace<true>{last, nullptr, 0}, groups * kLanes == numPixels, c,
                    lanes);
  return groups * kLanes;
}
