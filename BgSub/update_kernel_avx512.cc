// The update of 8-bit BGR pixels, eight at a time: see update_kernel.h.
//
// Each of the eight lanes is one pixel and runs exactly the steps of the
// scalar loop in bgfg_gaussmix2.cc (updatePixel3, finishPixel, isShadow3),
// with the same IEEE operations on the same operands in the same order:
// float sums and products in 256-bit registers, the double weight
// arithmetic in 512-bit ones, conversions with the same rounding. Where the
// scalar loop takes a branch, the lanes carry a mask and every store is a
// blend under it, so a lane whose pixel would not take a step keeps its bits.
// Additions, multiplications, divisions and conversions are correctly
// rounded in vector registers as in scalar ones; the library is built with
// -ffp-contract=off, so no product and sum are fused here either.
//
// Records: a pixel's block of nmixtures five-float records is moved into
// lane order (record field by record field, eight pixels a register) with
// 8 x 8 transposes, updated there, and moved back the same way. Only the
// records a group can use are moved: up to one past the largest count.
#include <immintrin.h>

#include <cstdint>

#include "BgSub/update_kernel.h"

namespace {

constexpr int kLanes = 8;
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

// The first `floats` floats of each of the eight blocks at `base` (one every
// `stride` floats) into lane order: lanes[j] holds float j of every block.
// Whole 8-float loads: the part past `floats` (the rest of the block or the
// start of the next one) is read too, and written back unchanged by
// scatterRecords. Past the last block only the block itself is read when
// `lastIsEnd`, as what follows may be another thread's.
inline void gatherRecords(const float* base, int stride, int floats, bool lastIsEnd,
                          __m256* lanes) {
  for (int j = 0; j < floats; j += kLanes) {
    __m256 rows[kLanes];
    for (int p = 0; p < kLanes - 1; ++p) rows[p] = _mm256_loadu_ps(base + p * stride + j);
    const float* last = base + (kLanes - 1) * stride + j;
    rows[kLanes - 1] = lastIsEnd && j + kLanes > stride
                           ? _mm256_maskz_loadu_ps(firstLanes(stride - j), last)
                           : _mm256_loadu_ps(last);
    transpose8(rows, lanes + j);
  }
}

// The way back: whole 8-float stores within a block, the part of the last
// one that would reach into the next block left out. The part past
// `floats` holds what gatherRecords read.
inline void scatterRecords(const __m256* lanes, float* base, int stride, int floats) {
  for (int j = 0; j < floats; j += kLanes) {
    __m256 rows[kLanes];
    transpose8(lanes + j, rows);
    if (j + kLanes <= stride) {
      for (int p = 0; p < kLanes; ++p) _mm256_storeu_ps(base + p * stride + j, rows[p]);
    } else {
      const __mmask8 own = firstLanes(stride - j);
      for (int p = 0; p < kLanes; ++p) _mm256_mask_storeu_ps(base + p * stride + j, own, rows[p]);
    }
  }
}

// Exchanges records a and b (five fields each) in the lanes of `which`.
inline void swapRecords(__m256* a, __m256* b, __mmask8 which) {
  for (int f = 0; f < kFields; ++f) {
    const __m256 va = a[f];
    const __m256 vb = b[f];
    a[f] = _mm256_mask_mov_ps(va, which, vb);
    b[f] = _mm256_mask_mov_ps(vb, which, va);
  }
}

inline int maxLane(__m256i v) {
  __m256i t = _mm256_max_epi32(v, _mm256_permute2x128_si256(v, v, 1));
  t = _mm256_max_epi32(t, _mm256_shuffle_epi32(t, 0x4E));
  t = _mm256_max_epi32(t, _mm256_shuffle_epi32(t, 0xB1));
  return _mm256_cvtsi256_si32(t);
}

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
    for (int p = 0; p < kLanes; ++p) {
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

inline __m256 channel(__m128i low, __m128i high, const ChannelPick& pick, int c) {
  const __m128i bytes =
      _mm_or_si128(_mm_shuffle_epi8(low, pick.low[c]), _mm_shuffle_epi8(high, pick.high[c]));
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

}  // namespace

int updateRunAvx512(const unsigned char* src, unsigned char* mask, float* modes,
                    unsigned char* counts, int numPixels, const PixelParams& p,
                    const MaskParams& q) {
  const int M = p.nmixtures;
  if (M < 1 || M > kVectorMaxModes) return 0;
  const int stride = M * kFields;

  const __m512d alphaD = _mm512_set1_pd(p.alphaD);
  const __m512d betaD = _mm512_set1_pd(p.betaD);
  const __m512d pruneD = _mm512_set1_pd(p.pruneD);
  const __m512d minWeightD = _mm512_set1_pd(p.minWeightD);
  const __m512d ratioD = _mm512_set1_pd(p.backgroundRatioD);
  const __m512d zeroD = _mm512_setzero_pd();
  const __m256 alpha = _mm256_set1_ps(p.alpha);
  const __m256 beta = _mm256_set1_ps(p.beta);
  const __m256 Tb = _mm256_set1_ps(p.varThreshold);
  const __m256 TB = _mm256_set1_ps(p.backgroundRatio);
  const __m256 Tg = _mm256_set1_ps(p.varThresholdGen);
  const __m256 varInit = _mm256_set1_ps(p.varInit);
  const __m256 varMin = _mm256_set1_ps(p.varMin);
  const __m256 varMax = _mm256_set1_ps(p.varMax);
  const __m256 tau = _mm256_set1_ps(q.tau);
  const __m256 one = _mm256_set1_ps(1.f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256i oneI = _mm256_set1_epi32(1);
  const __m256i mixtures = _mm256_set1_epi32(M);
  const __m256i maskForeground = _mm256_set1_epi32(255);
  const __m256i maskShadow = _mm256_set1_epi32(q.shadowValue);
  const ChannelPick pick = makeChannelPick();

  // The records of one group in lane order: record k's field f is
  // lanes[k * kFields + f]. Rounded up to whole transposes.
  alignas(32) __m256 lanes[(kVectorMaxModes * kFields + kLanes - 1) / kLanes * kLanes];

  const int groups = numPixels / kLanes;
  for (int g = 0; g < groups; ++g) {
    const unsigned char* s = src + int64_t{g} * kLanes * 3;
    float* base = modes + int64_t{g} * kLanes * stride;
    unsigned char* cnt = counts + int64_t{g} * kLanes;

    __m256i n = _mm256_min_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cnt))),
        mixtures);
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

    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 16));
    const __m256 x0 = channel(low, high, pick, 0);
    const __m256 x1 = channel(low, high, pick, 1);
    const __m256 x2 = channel(low, high, pick, 2);

    // The walk over the modes: decay, the first mode the sample fits, the
    // background test up to it, pruning that shortens the count.
    __m512d total = _mm512_setzero_pd();
    __m512d fitWeight = _mm512_setzero_pd();
    __m256i fitAt = _mm256_setzero_si256();
    __m256 fitD0 = zero, fitD1 = zero, fitD2 = zero, fitDist2 = zero, fitVar = zero;
    __mmask8 fitted = 0;
    __mmask8 background = 0;
    for (int i = 0; i < maxCount; ++i) {
      const __mmask8 active = _mm256_cmpgt_epi32_mask(n, _mm256_set1_epi32(i));
      if (active == 0) break;
      __m256* rec = lanes + i * kFields;
      const __m256 weight = rec[kWeight];
      __m512d w = _mm512_add_pd(_mm512_mul_pd(betaD, _mm512_cvtps_pd(weight)), pruneD);
      // Once every lane has fitted a mode, the rest of the walk only decays.
      const __mmask8 searching = active & __mmask8(~fitted);
      if (searching != 0) {
        const __m256 var = rec[kVariance];
        const __m256 d0 = _mm256_sub_ps(rec[1], x0);
        const __m256 d1 = _mm256_sub_ps(rec[2], x1);
        const __m256 d2 = _mm256_sub_ps(rec[3], x2);
        const __m256 dist2 = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(d0, d0), _mm256_mul_ps(d1, d1)), _mm256_mul_ps(d2, d2));
        const __mmask8 near = _mm256_cmp_ps_mask(dist2, _mm256_mul_ps(Tb, var), _CMP_LT_OQ);
        const __mmask8 under = _mm512_cmp_pd_mask(total, ratioD, _CMP_LT_OQ);
        background |= searching & under & near;
        const __mmask8 fit =
            searching & _mm256_cmp_ps_mask(dist2, _mm256_mul_ps(Tg, var), _CMP_LT_OQ);
        w = _mm512_mask_add_pd(w, fit, w, alphaD);
        // The mode's new mean and variance need the gain, a division:
        // one for all lanes after the walk, from what is kept here.
        fitWeight = _mm512_mask_mov_pd(fitWeight, fit, w);
        fitD0 = _mm256_mask_mov_ps(fitD0, fit, d0);
        fitD1 = _mm256_mask_mov_ps(fitD1, fit, d1);
        fitD2 = _mm256_mask_mov_ps(fitD2, fit, d2);
        fitDist2 = _mm256_mask_mov_ps(fitDist2, fit, dist2);
        fitVar = _mm256_mask_mov_ps(fitVar, fit, var);
        fitAt = _mm256_mask_mov_epi32(fitAt, fit, _mm256_set1_epi32(i));
        fitted |= fit;
      }
      const __mmask8 pruned = active & _mm512_cmp_pd_mask(w, minWeightD, _CMP_LT_OQ);
      w = _mm512_mask_mov_pd(w, pruned, zeroD);
      n = _mm256_mask_sub_epi32(n, pruned, n, oneI);
      rec[kWeight] = _mm256_mask_mov_ps(weight, active, _mm512_cvtpd_ps(w));
      total = _mm512_mask_add_pd(total, active, total, w);
    }

    // The fitted mode moves up past the modes before it that do not
    // outweigh it. The scalar loop does this as soon as the mode is fitted;
    // the modes after it only decay and the moves stay among the modes
    // before it, so doing it after the walk changes nothing.
    if (fitted != 0) {
      // w >= alpha * (1 - fCT) > 0 for any sane fCT; the scalar loop's
      // guard for a zero or negative w is kept.
      const __mmask8 positive = _mm512_cmp_pd_mask(fitWeight, zeroD, _CMP_GT_OQ);
      const __m256 k = _mm256_mask_blend_ps(
          positive, one, _mm512_cvtpd_ps(_mm512_div_pd(alphaD, fitWeight)));
      const __m256 step0 = _mm256_mul_ps(k, fitD0);
      const __m256 step1 = _mm256_mul_ps(k, fitD1);
      const __m256 step2 = _mm256_mul_ps(k, fitD2);
      const __m256 v = _mm256_add_ps(fitVar, _mm256_mul_ps(k, _mm256_sub_ps(fitDist2, fitVar)));
      // min(varMax, max(v, varMin)) as the scalar loop's std::min and
      // std::max: max_ps(a, b) is a > b ? a : b, min_ps(a, b) a < b ? a : b.
      const __m256 newVar = _mm256_min_ps(_mm256_max_ps(varMin, v), varMax);
      const int lastFit = maxLane(_mm256_maskz_mov_epi32(fitted, fitAt));
      for (int i = 0; i <= lastFit; ++i) {
        const __mmask8 here = fitted & _mm256_cmpeq_epi32_mask(fitAt, _mm256_set1_epi32(i));
        __m256* rec = lanes + i * kFields;
        rec[1] = _mm256_mask_sub_ps(rec[1], here, rec[1], step0);
        rec[2] = _mm256_mask_sub_ps(rec[2], here, rec[2], step1);
        rec[3] = _mm256_mask_sub_ps(rec[3], here, rec[3], step2);
        rec[kVariance] = _mm256_mask_mov_ps(rec[kVariance], here, newVar);
      }
      __m256i at = fitAt;
      for (int i = lastFit; i >= 1; --i) {
        const __mmask8 here = fitted & _mm256_cmpeq_epi32_mask(at, _mm256_set1_epi32(i));
        if (here == 0) continue;
        const __mmask8 heavier = _mm512_cmp_pd_mask(
            _mm512_cvtps_pd(lanes[(i - 1) * kFields + kWeight]), fitWeight, _CMP_GT_OQ);
        const __mmask8 move = here & __mmask8(~heavier);
        if (move == 0) continue;
        swapRecords(lanes + i * kFields, lanes + (i - 1) * kFields, move);
        at = _mm256_mask_sub_epi32(at, move, at, oneI);
      }
    }

    // Normalisation; a pixel whose weights all went to zero drops its modes.
    const __mmask8 positiveTotal = _mm512_cmp_pd_mask(total, zeroD, _CMP_GT_OQ);
    n = _mm256_maskz_mov_epi32(positiveTotal, n);
    for (int k = 0; k < maxCount; ++k) {
      const __mmask8 used = _mm256_cmpgt_epi32_mask(n, _mm256_set1_epi32(k));
      if (used == 0) break;
      const __m256 weight = lanes[k * kFields + kWeight];
      lanes[k * kFields + kWeight] = _mm256_mask_mov_ps(
          weight, used, _mm512_cvtpd_ps(_mm512_div_pd(_mm512_cvtps_pd(weight), total)));
    }

    // A sample that fitted no mode makes a new one.
    const __mmask8 fresh = __mmask8(~fitted);
    if (fresh != 0) {
      const __mmask8 full = _mm256_cmpeq_epi32_mask(n, mixtures);
      n = _mm256_mask_add_epi32(n, fresh & __mmask8(~full), n, oneI);
      const __m256i slot = _mm256_sub_epi32(n, oneI);
      const __mmask8 alone = fresh & _mm256_cmpeq_epi32_mask(n, oneI);
      const __m256 newWeight = _mm256_mask_blend_ps(alone, alpha, one);
      const int lastSlot = maxLane(_mm256_maskz_mov_epi32(fresh, slot));
      for (int k = 0; k <= lastSlot; ++k) {
        const __m256i kk = _mm256_set1_epi32(k);
        const __mmask8 here = fresh & _mm256_cmpeq_epi32_mask(slot, kk);
        const __mmask8 before = fresh & _mm256_cmpgt_epi32_mask(slot, kk);
        __m256* rec = lanes + k * kFields;
        const __m256 decayed = _mm256_mask_mul_ps(rec[kWeight], before, rec[kWeight], beta);
        rec[kWeight] = _mm256_mask_mov_ps(decayed, here, newWeight);
        rec[1] = _mm256_mask_mov_ps(rec[1], here, x0);
        rec[2] = _mm256_mask_mov_ps(rec[2], here, x1);
        rec[3] = _mm256_mask_mov_ps(rec[3], here, x2);
        rec[kVariance] = _mm256_mask_mov_ps(rec[kVariance], here, varInit);
      }
      __m256i at = slot;
      for (int i = lastSlot; i >= 1; --i) {
        const __mmask8 here = fresh & _mm256_cmpeq_epi32_mask(at, _mm256_set1_epi32(i));
        if (here == 0) continue;
        const __mmask8 heavier =
            _mm256_cmp_ps_mask(lanes[(i - 1) * kFields + kWeight], alpha, _CMP_GT_OQ);
        const __mmask8 move = here & __mmask8(~heavier);
        if (move == 0) continue;
        swapRecords(lanes + i * kFields, lanes + (i - 1) * kFields, move);
        at = _mm256_mask_sub_epi32(at, move, at, oneI);
      }
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cnt), _mm256_cvtepi32_epi8(n));

    // The shadow test of the foreground samples over the updated modes.
    __mmask8 shadow = 0;
    if (q.shadowDetection) {
      __mmask8 live = __mmask8(~background);
      __m256 sum = zero;
      const int last = maxLane(n);
      for (int k = 0; k < last; ++k) {
        live &= _mm256_cmpgt_epi32_mask(n, _mm256_set1_epi32(k));
        if (live == 0) break;
        const __m256* rec = lanes + k * kFields;
        const __m256 m0 = rec[1];
        const __m256 m1 = rec[2];
        const __m256 m2 = rec[3];
        const __m256 num = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(x0, m0), _mm256_mul_ps(x1, m1)), _mm256_mul_ps(x2, m2));
        const __m256 den = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(m0, m0), _mm256_mul_ps(m1, m1)), _mm256_mul_ps(m2, m2));
        // A black mode ends the test with no shadow.
        live &= __mmask8(~_mm256_cmp_ps_mask(den, zero, _CMP_EQ_OQ));
        const __m256 a = _mm256_div_ps(num, den);
        const __mmask8 inRange =
            live & _mm256_cmp_ps_mask(a, one, _CMP_LE_OQ) & _mm256_cmp_ps_mask(a, tau, _CMP_GE_OQ);
        const __m256 e0 = _mm256_sub_ps(_mm256_mul_ps(a, m0), x0);
        const __m256 e1 = _mm256_sub_ps(_mm256_mul_ps(a, m1), x1);
        const __m256 e2 = _mm256_sub_ps(_mm256_mul_ps(a, m2), x2);
        const __m256 dist2a = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(e0, e0), _mm256_mul_ps(e1, e1)), _mm256_mul_ps(e2, e2));
        const __m256 limit = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(Tb, rec[kVariance]), a), a);
        const __mmask8 hit = inRange & _mm256_cmp_ps_mask(dist2a, limit, _CMP_LT_OQ);
        shadow |= hit;
        live &= __mmask8(~hit);
        sum = _mm256_add_ps(sum, rec[kWeight]);
        live &= __mmask8(~_mm256_cmp_ps_mask(sum, TB, _CMP_GT_OQ));
      }
    }
    __m256i value = _mm256_mask_mov_epi32(maskForeground, shadow, maskShadow);
    value = _mm256_maskz_mov_epi32(__mmask8(~background), value);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(mask + int64_t{g} * kLanes),
                     _mm256_cvtepi32_epi8(value));

    scatterRecords(lanes, base, stride, floats);
  }
  return groups * kLanes;
}
