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
// 8 x 8 transposes, updated there, and moved back the same way. Only the
// records a group can use are moved: up to one past the largest count.
#include <immintrin.h>

#include <cstdint>

#include "BgSub/update_kernel.h"

namespace {

constexpr int kLanes = 16;
constexpr int kHalf = 8;    // pixels of one 8 x 8 transpose
constexpr int kFields = 5;  // weight, three means, variance
constexpr int kWeight = 0;
constexpr int kVariance = 4;
// How many groups ahead the records are asked for: the walk's tests on
// them decide which way it goes.
constexpr int kPrefetchGroups = 2;

// Rows r[0..7] become columns: out[j] lane p = r[p] lane j.
inline void transpose8(const __m256 r[8], __m256 out[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  out[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  out[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  out[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  out[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  out[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  out[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  out[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  out[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

inline __mmask8 firstLanes(int count) {
  return count >= 8 ? __mmask8(0xFF) : __mmask8((1u << count) - 1u);
}

inline __m512 join(__m256 low, __m256 high) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
}
inline __m256 lowHalf(__m512 v) { return _mm512_castps512_ps256(v); }
inline __m256 highHalf(__m512 v) { return _mm512_extractf32x8_ps(v, 1); }

// The first `floats` floats of each of the sixteen blocks at `base` (one
// every `stride` floats) into lane order: lanes[j] holds float j of every
// block. Whole 8-float loads: the part past `floats` (the rest of the block
// or the start of the next one) is read too, and written back unchanged by
// scatterRecords. Past the last block only the block itself is read when
// `lastIsEnd`, as what follows may be another thread's.
inline void gatherRecords(const float* base, int stride, int floats, bool lastIsEnd,
                          __m512* lanes) {
  for (int j = 0; j < floats; j += kHalf) {
    __m256 rows[kHalf];
    __m256 low[kHalf];
    __m256 high[kHalf];
    for (int p = 0; p < kHalf; ++p) rows[p] = _mm256_loadu_ps(base + p * stride + j);
    transpose8(rows, low);
    for (int p = 0; p < kHalf - 1; ++p) rows[p] = _mm256_loadu_ps(base + (kHalf + p) * stride + j);
    const float* last = base + (kLanes - 1) * stride + j;
    rows[kHalf - 1] = lastIsEnd && j + kHalf > stride
                          ? _mm256_maskz_loadu_ps(firstLanes(stride - j), last)
                          : _mm256_loadu_ps(last);
    transpose8(rows, high);
    for (int q = 0; q < kHalf; ++q) lanes[j + q] = join(low[q], high[q]);
  }
}

// The way back: whole 8-float stores within a block, the part of the last
// one that would reach into the next block left out. The part past
// `floats` holds what gatherRecords read.
inline void scatterRecords(const __m512* lanes, float* base, int stride, int floats) {
  for (int j = 0; j < floats; j += kHalf) {
    __m256 cols[kHalf];
    __m256 rows[2][kHalf];
    for (int q = 0; q < kHalf; ++q) cols[q] = lowHalf(lanes[j + q]);
    transpose8(cols, rows[0]);
    for (int q = 0; q < kHalf; ++q) cols[q] = highHalf(lanes[j + q]);
    transpose8(cols, rows[1]);
    if (j + kHalf <= stride) {
      for (int p = 0; p < kLanes; ++p) {
        _mm256_storeu_ps(base + p * stride + j, rows[p / kHalf][p % kHalf]);
      }
    } else {
      const __mmask8 own = firstLanes(stride - j);
      for (int p = 0; p < kLanes; ++p) {
        _mm256_mask_storeu_ps(base + p * stride + j, own, rows[p / kHalf][p % kHalf]);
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
inline __mmask16 joinMasks(__mmask8 low, __mmask8 high) {
  return __mmask16(unsigned(low) | (unsigned(high) << 8));
}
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

// Exchanges records a and b (five fields each) in the lanes of `which`.
inline void swapRecords(__m512* a, __m512* b, __mmask16 which) {
  for (int f = 0; f < kFields; ++f) {
    const __m512 va = a[f];
    const __m512 vb = b[f];
    a[f] = _mm512_mask_mov_ps(va, which, vb);
    b[f] = _mm512_mask_mov_ps(vb, which, va);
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

// Byte shuffles that interleave three channels of sixteen pixels (a byte
// each, pixel order) into their 48 BGR bytes: pick[o][c] takes, from channel
// c, the bytes of output block o (16 bytes) that are channel c's.
struct ColourInterleave {
  __m128i pick[3][3];  // [block][channel]
};

ColourInterleave makeColourInterleave() {
  ColourInterleave weave;
  for (int o = 0; o < 3; ++o) {
    for (int c = 0; c < 3; ++c) {
      alignas(16) int8_t order[16];
      for (int j = 0; j < 16; ++j) {
        const int at = 16 * o + j;
        order[j] = at % 3 == c ? int8_t(at / 3) : int8_t(-128);
      }
      weave.pick[o][c] = _mm_load_si128(reinterpret_cast<const __m128i*>(order));
    }
  }
  return weave;
}

// The background colours of the group's sixteen pixels from their updated
// records, `n` of them each, written as 48 bytes of BGR at `out`: the steps
// of backgroundPixel in bgfg_gaussmix2.cc lane by lane. Double sums of the
// weights and the weighted means, mode by mode, a lane stopping after the
// mode that takes its total above the ratio; the scale 1 / total narrowed to
// float, each sum narrowed and times the scale, rounded to nearest even (as
// cvRound: an out-of-range or NaN value gives INT_MIN) and saturated to 8
// bits; black where the total is not above zero.
inline void storeBackground(const __m512* lanes, __m512i n, const Doubles& ratio,
                            const ColourInterleave& weave, unsigned char* out) {
  Doubles total = splat(0.0);
  Doubles sum[3] = {total, total, total};
  __mmask16 open = 0xFFFF;
  const int last = maxLane(n);
  for (int k = 0; k < last; ++k) {
    const __mmask16 here = open & _mm512_cmpgt_epi32_mask(n, _mm512_set1_epi32(k));
    if (here == 0) break;
    const __m512* rec = lanes + k * kFields;
    const Doubles w = widen(rec[kWeight]);
    total = maskAdd(total, here, w);
    for (int c = 0; c < 3; ++c) sum[c] = maskAdd(sum[c], here, mul(w, widen(rec[1 + c])));
    open &= __mmask16(~(here & compare<_CMP_GT_OQ>(total, ratio)));
  }
  const __mmask16 coloured = compare<_CMP_GT_OQ>(total, splat(0.0));
  const __m512 scale = narrow(div(splat(1.0), total));
  __m128i channels[3];
  for (int c = 0; c < 3; ++c) {
    const __m512i rounded = _mm512_cvtps_epi32(_mm512_mul_ps(narrow(sum[c]), scale));
    const __m512i clamped = _mm512_min_epi32(_mm512_max_epi32(rounded, _mm512_setzero_si512()),
                                             _mm512_set1_epi32(255));
    channels[c] = _mm512_cvtepi32_epi8(_mm512_maskz_mov_epi32(coloured, clamped));
  }
  for (int o = 0; o < 3; ++o) {
    const __m128i block =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(channels[0], weave.pick[o][0]),
                                  _mm_shuffle_epi8(channels[1], weave.pick[o][1])),
                     _mm_shuffle_epi8(channels[2], weave.pick[o][2]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * o), block);
  }
}

}  // namespace

int updateRunAvx512(const unsigned char* src, unsigned char* mask, float* modes,
                    unsigned char* counts, unsigned char* colours, int numPixels,
                    const PixelParams& p, const MaskParams& q) {
  const int M = p.nmixtures;
  if (M < 1 || M > kVectorMaxModes) return 0;
  const int stride = M * kFields;

  const Doubles alphaD = splat(p.alphaD);
  const Doubles betaD = splat(p.betaD);
  const Doubles pruneD = splat(p.pruneD);
  const Doubles minWeightD = splat(p.minWeightD);
  const Doubles ratioD = splat(p.backgroundRatioD);
  const Doubles zeroD = splat(0.0);
  const __m512 alpha = _mm512_set1_ps(p.alpha);
  const __m512 beta = _mm512_set1_ps(p.beta);
  const __m512 Tb = _mm512_set1_ps(p.varThreshold);
  const __m512 TB = _mm512_set1_ps(p.backgroundRatio);
  const __m512 Tg = _mm512_set1_ps(p.varThresholdGen);
  const __m512 varInit = _mm512_set1_ps(p.varInit);
  const __m512 varMin = _mm512_set1_ps(p.varMin);
  const __m512 varMax = _mm512_set1_ps(p.varMax);
  const __m512 tau = _mm512_set1_ps(q.tau);
  const __m512 one = _mm512_set1_ps(1.f);
  const __m512 zero = _mm512_setzero_ps();
  const __m512i oneI = _mm512_set1_epi32(1);
  const __m512i mixtures = _mm512_set1_epi32(M);
  const __m512i maskForeground = _mm512_set1_epi32(255);
  const __m512i maskShadow = _mm512_set1_epi32(q.shadowValue);
  const ChannelPick pick = makeChannelPick();
  const ColourInterleave weave = makeColourInterleave();

  // The records of one group in lane order: record k's field f is
  // lanes[k * kFields + f]. Rounded up to whole transposes.
  alignas(64) __m512 lanes[(kVectorMaxModes * kFields + kHalf - 1) / kHalf * kHalf];

  const int groups = numPixels / kLanes;
  for (int g = 0; g < groups; ++g) {
    const unsigned char* s = src + int64_t{g} * kLanes * 3;
    float* base = modes + int64_t{g} * kLanes * stride;
    unsigned char* cnt = counts + int64_t{g} * kLanes;

    __m512i n = _mm512_min_epi32(
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cnt))), mixtures);
    const int maxCount = maxLane(n);
    // A new mode goes to the record after the last used one (or the last
    // record of a full pixel).
    const int records = maxCount < M ? maxCount + 1 : M;
    const int floats = records * kFields;
    if (g + kPrefetchGroups < groups) {
      const char* ahead = reinterpret_cast<const char*>(base + kPrefetchGroups * kLanes * stride);
      for (int b = 0; b < kLanes * stride * 4; b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
    }
    gatherRecords(base, stride, floats, g == groups - 1 && groups * kLanes == numPixels, lanes);

    const __m512 x0 = channel(s, pick, 0);
    const __m512 x1 = channel(s, pick, 1);
    const __m512 x2 = channel(s, pick, 2);

    // The walk over the modes: decay, the first mode the sample fits, the
    // background test up to it, pruning that shortens the count.
    Doubles total = zeroD;
    Doubles fitWeight = zeroD;
    __m512i fitAt = _mm512_setzero_si512();
    __m512 fitD0 = zero, fitD1 = zero, fitD2 = zero, fitDist2 = zero, fitVar = zero;
    __mmask16 fitted = 0;
    __mmask16 background = 0;
    for (int i = 0; i < maxCount; ++i) {
      const __mmask16 active = _mm512_cmpgt_epi32_mask(n, _mm512_set1_epi32(i));
      if (active == 0) break;
      __m512* rec = lanes + i * kFields;
      const __m512 weight = rec[kWeight];
      Doubles w = add(mul(betaD, widen(weight)), pruneD);
      // Once every lane has fitted a mode, the rest of the walk only decays.
      const __mmask16 searching = active & __mmask16(~fitted);
      if (searching != 0) {
        const __m512 var = rec[kVariance];
        const __m512 d0 = _mm512_sub_ps(rec[1], x0);
        const __m512 d1 = _mm512_sub_ps(rec[2], x1);
        const __m512 d2 = _mm512_sub_ps(rec[3], x2);
        const __m512 dist2 = _mm512_add_ps(
            _mm512_add_ps(_mm512_mul_ps(d0, d0), _mm512_mul_ps(d1, d1)), _mm512_mul_ps(d2, d2));
        const __mmask16 near = _mm512_cmp_ps_mask(dist2, _mm512_mul_ps(Tb, var), _CMP_LT_OQ);
        const __mmask16 under = compare<_CMP_LT_OQ>(total, ratioD);
        background |= searching & under & near;
        const __mmask16 fit =
            searching & _mm512_cmp_ps_mask(dist2, _mm512_mul_ps(Tg, var), _CMP_LT_OQ);
        w = maskAdd(w, fit, alphaD);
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
      const __mmask16 pruned = active & compare<_CMP_LT_OQ>(w, minWeightD);
      w = maskMove(w, pruned, zeroD);
      n = _mm512_mask_sub_epi32(n, pruned, n, oneI);
      rec[kWeight] = _mm512_mask_mov_ps(weight, active, narrow(w));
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
      const __mmask16 positive = compare<_CMP_GT_OQ>(fitWeight, zeroD);
      const __m512 k = _mm512_mask_blend_ps(positive, one, narrow(div(alphaD, fitWeight)));
      const __m512 step0 = _mm512_mul_ps(k, fitD0);
      const __m512 step1 = _mm512_mul_ps(k, fitD1);
      const __m512 step2 = _mm512_mul_ps(k, fitD2);
      const __m512 v = _mm512_add_ps(fitVar, _mm512_mul_ps(k, _mm512_sub_ps(fitDist2, fitVar)));
      // min(varMax, max(v, varMin)) as the scalar loop's std::min and
      // std::max: max_ps(a, b) is a > b ? a : b, min_ps(a, b) a < b ? a : b.
      const __m512 newVar = _mm512_min_ps(_mm512_max_ps(varMin, v), varMax);
      const int lastFit = maxLane(_mm512_maskz_mov_epi32(fitted, fitAt));
      for (int i = 0; i <= lastFit; ++i) {
        const __mmask16 here = fitted & _mm512_cmpeq_epi32_mask(fitAt, _mm512_set1_epi32(i));
        __m512* rec = lanes + i * kFields;
        rec[1] = _mm512_mask_sub_ps(rec[1], here, rec[1], step0);
        rec[2] = _mm512_mask_sub_ps(rec[2], here, rec[2], step1);
        rec[3] = _mm512_mask_sub_ps(rec[3], here, rec[3], step2);
        rec[kVariance] = _mm512_mask_mov_ps(rec[kVariance], here, newVar);
      }
      __m512i at = fitAt;
      for (int i = lastFit; i >= 1; --i) {
        const __mmask16 here = fitted & _mm512_cmpeq_epi32_mask(at, _mm512_set1_epi32(i));
        if (here == 0) continue;
        const __mmask16 heavier =
            compare<_CMP_GT_OQ>(widen(lanes[(i - 1) * kFields + kWeight]), fitWeight);
        const __mmask16 move = here & __mmask16(~heavier);
        if (move == 0) continue;
        swapRecords(lanes + i * kFields, lanes + (i - 1) * kFields, move);
        at = _mm512_mask_sub_epi32(at, move, at, oneI);
      }
    }

    // Normalisation; a pixel whose weights all went to zero drops its modes.
    const __mmask16 positiveTotal = compare<_CMP_GT_OQ>(total, zeroD);
    n = _mm512_maskz_mov_epi32(positiveTotal, n);
    for (int k = 0; k < maxCount; ++k) {
      const __mmask16 used = _mm512_cmpgt_epi32_mask(n, _mm512_set1_epi32(k));
      if (used == 0) break;
      const __m512 weight = lanes[k * kFields + kWeight];
      lanes[k * kFields + kWeight] =
          _mm512_mask_mov_ps(weight, used, narrow(div(widen(weight), total)));
    }

    // A sample that fitted no mode makes a new one.
    const __mmask16 fresh = __mmask16(~fitted);
    if (fresh != 0) {
      const __mmask16 full = _mm512_cmpeq_epi32_mask(n, mixtures);
      n = _mm512_mask_add_epi32(n, fresh & __mmask16(~full), n, oneI);
      const __m512i slot = _mm512_sub_epi32(n, oneI);
      const __mmask16 alone = fresh & _mm512_cmpeq_epi32_mask(n, oneI);
      const __m512 newWeight = _mm512_mask_blend_ps(alone, alpha, one);
      const int lastSlot = maxLane(_mm512_maskz_mov_epi32(fresh, slot));
      for (int k = 0; k <= lastSlot; ++k) {
        const __m512i kk = _mm512_set1_epi32(k);
        const __mmask16 here = fresh & _mm512_cmpeq_epi32_mask(slot, kk);
        const __mmask16 before = fresh & _mm512_cmpgt_epi32_mask(slot, kk);
        __m512* rec = lanes + k * kFields;
        const __m512 decayed = _mm512_mask_mul_ps(rec[kWeight], before, rec[kWeight], beta);
        rec[kWeight] = _mm512_mask_mov_ps(decayed, here, newWeight);
        rec[1] = _mm512_mask_mov_ps(rec[1], here, x0);
        rec[2] = _mm512_mask_mov_ps(rec[2], here, x1);
        rec[3] = _mm512_mask_mov_ps(rec[3], here, x2);
        rec[kVariance] = _mm512_mask_mov_ps(rec[kVariance], here, varInit);
      }
      __m512i at = slot;
      for (int i = lastSlot; i >= 1; --i) {
        const __mmask16 here = fresh & _mm512_cmpeq_epi32_mask(at, _mm512_set1_epi32(i));
        if (here == 0) continue;
        const __mmask16 heavier =
            _mm512_cmp_ps_mask(lanes[(i - 1) * kFields + kWeight], alpha, _CMP_GT_OQ);
        const __mmask16 move = here & __mmask16(~heavier);
        if (move == 0) continue;
        swapRecords(lanes + i * kFields, lanes + (i - 1) * kFields, move);
        at = _mm512_mask_sub_epi32(at, move, at, oneI);
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cnt), _mm512_cvtepi32_epi8(n));

    // The shadow test of the foreground samples over the updated modes.
    __mmask16 shadow = 0;
    if (q.shadowDetection) {
      __mmask16 live = __mmask16(~background);
      __m512 sum = zero;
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
        live &= __mmask16(~_mm512_cmp_ps_mask(den, zero, _CMP_EQ_OQ));
        const __m512 a = _mm512_div_ps(num, den);
        const __mmask16 inRange =
            live & _mm512_cmp_ps_mask(a, one, _CMP_LE_OQ) & _mm512_cmp_ps_mask(a, tau, _CMP_GE_OQ);
        const __m512 e0 = _mm512_sub_ps(_mm512_mul_ps(a, m0), x0);
        const __m512 e1 = _mm512_sub_ps(_mm512_mul_ps(a, m1), x1);
        const __m512 e2 = _mm512_sub_ps(_mm512_mul_ps(a, m2), x2);
        const __m512 dist2a = _mm512_add_ps(
            _mm512_add_ps(_mm512_mul_ps(e0, e0), _mm512_mul_ps(e1, e1)), _mm512_mul_ps(e2, e2));
        const __m512 limit = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(Tb, rec[kVariance]), a), a);
        const __mmask16 hit = inRange & _mm512_cmp_ps_mask(dist2a, limit, _CMP_LT_OQ);
        shadow |= hit;
        live &= __mmask16(~hit);
        sum = _mm512_add_ps(sum, rec[kWeight]);
        live &= __mmask16(~_mm512_cmp_ps_mask(sum, TB, _CMP_GT_OQ));
      }
    }
    __m512i value = _mm512_mask_mov_epi32(maskForeground, shadow, maskShadow);
    value = _mm512_maskz_mov_epi32(__mmask16(~background), value);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + int64_t{g} * kLanes),
                     _mm512_cvtepi32_epi8(value));
    if (colours) storeBackground(lanes, n, ratioD, weave, colours + int64_t{g} * kLanes * 3);

    scatterRecords(lanes, base, stride, floats);
  }
  return groups * kLanes;
}
