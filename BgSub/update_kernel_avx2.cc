// The update of 8-bit BGR pixels, eight at a time with AVX2: see
// update_kernel.h. For processors that have AVX2 but not AVX-512 (small
// Intel cores, AMD before Zen 4).
//
// The same walk as update_kernel_avx512.cc, step for step: each of the
// eight lanes is one pixel and runs exactly the steps of the scalar loop in
// bgfg_gaussmix2.cc (updatePixel3, finishPixel, isShadow3, backgroundPixel)
// with the same IEEE operations on the same operands in the same order. The
// double weight arithmetic runs in two 256-bit registers of four lanes
// each. AVX2 has no mask registers: a lane mask is a vector whose lanes are
// all ones or all zeros (the result of a comparison), and a masked store is
// a blend, so a lane whose pixel would not take a step keeps its bits. A
// blended operation is computed in every lane and kept in some; the kept
// lanes are the same correctly rounded results as the scalar ones. The
// library is built with -ffp-contract=off and this file without FMA, so no
// product and sum are fused.
//
// Records: a pixel's block of nmixtures five-float records is moved into
// lane order (record field by record field, eight pixels a register) with
// 8 x 8 transposes, updated there, and moved back the same way. Only the
// records a group can use are moved: up to one past the largest count.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "BgSub/update_kernel.h"

namespace {

constexpr int kLanes = 8;
constexpr int kFields = 5;  // weight, three means, variance
constexpr int kWeight = 0;
constexpr int kVariance = 4;
// How many groups ahead the records are asked for: the walk's tests on
// them decide which way it goes. Thirty-two pixels, as the 16-lane loop.
constexpr int kPrefetchGroups = 4;

// A lane mask: every bit of a lane set (true) or clear (false).
using Mask = __m256;

inline Mask maskAnd(Mask a, Mask b) { return _mm256_and_ps(a, b); }
inline Mask maskOr(Mask a, Mask b) { return _mm256_or_ps(a, b); }
// a and not b.
inline Mask maskAndNot(Mask a, Mask b) { return _mm256_andnot_ps(b, a); }
inline bool none(Mask m) { return _mm256_movemask_ps(m) == 0; }
inline Mask noLanes() { return _mm256_setzero_ps(); }
inline Mask allLanes() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
inline __m256i asInt(Mask m) { return _mm256_castps_si256(m); }
inline Mask asMask(__m256i v) { return _mm256_castsi256_ps(v); }
// b in the lanes of m, a elsewhere.
inline __m256 select(__m256 a, Mask m, __m256 b) { return _mm256_blendv_ps(a, b, m); }
inline __m256i select(__m256i a, Mask m, __m256i b) {
  return _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), m));
}
inline __m256i keep(Mask m, __m256i v) { return _mm256_and_si256(asInt(m), v); }

inline Mask greater(__m256i a, __m256i b) { return asMask(_mm256_cmpgt_epi32(a, b)); }
inline Mask equal(__m256i a, __m256i b) { return asMask(_mm256_cmpeq_epi32(a, b)); }
// a - 1 in the lanes of m (a mask lane is -1 as an integer).
inline __m256i decrement(__m256i a, Mask m) { return _mm256_add_epi32(a, asInt(m)); }
inline __m256i increment(__m256i a, Mask m) { return _mm256_sub_epi32(a, asInt(m)); }

inline int maxLane(__m256i v) {
  __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}

// Lanes 0 to 7 of v (values 0 to 255) as eight bytes, in the low half.
inline __m128i bytesOf(__m256i v) {
  __m256i w = _mm256_packus_epi32(v, v);  // per 128-bit half: 4 words twice
  w = _mm256_packus_epi16(w, w);          // per half: 4 bytes four times
  w = _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
  return _mm256_castsi256_si128(w);
}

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

// The first `count` of eight lanes, as the mask of a masked load or store.
inline __m256i firstLanes(int count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The first `floats` floats of each of the eight blocks at `base` (one
// every `stride` floats) into lane order: lanes[j] holds float j of every
// block. Whole 8-float loads: the part past `floats` (the rest of the block
// or the start of the next one) is read too, and written back unchanged by
// scatterRecords. Past the last block only the block itself is read when
// `lastIsEnd`, as what follows may be another thread's.
inline void gatherRecords(const float* base, int stride, int floats, bool lastIsEnd,
                          __m256* lanes) {
  for (int j = 0; j < floats; j += kLanes) {
    __m256 rows[kLanes];
    for (int p = 0; p < kLanes - 1; ++p) rows[p] = _mm256_loadu_ps(base + p * stride + j);
    const float* last = base + (kLanes - 1) * stride + j;
    rows[kLanes - 1] = lastIsEnd && j + kLanes > stride
                           ? _mm256_maskload_ps(last, firstLanes(stride - j))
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
      const __m256i own = firstLanes(stride - j);
      for (int p = 0; p < kLanes; ++p) _mm256_maskstore_ps(base + p * stride + j, own, rows[p]);
    }
  }
}

// Eight doubles: lanes 0-3 and 4-7.
struct Doubles {
  __m256d low, high;
};

inline Doubles widen(__m256 v) {
  return {_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1))};
}
inline __m256 narrow(const Doubles& d) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(d.low)),
                              _mm256_cvtpd_ps(d.high), 1);
}
// A lane mask as the masks of the two halves' doubles.
struct DoubleMask {
  __m256d low, high;
};
inline DoubleMask halves(Mask m) {
  const __m256i v = asInt(m);
  return {_mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v))),
          _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)))};
}
// The two halves' masks as one lane mask.
inline Mask join(__m256d low, __m256d high) {
  // Lanes low0 low2 high0 high2 | low4 low6 high4 high6 of the 32-bit
  // halves (each 64-bit mask lane is two equal halves), then in order.
  const __m256 picked = _mm256_shuffle_ps(_mm256_castpd_ps(low), _mm256_castpd_ps(high), 0x88);
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(picked), 0xD8));
}
inline Doubles splat(double v) { return {_mm256_set1_pd(v), _mm256_set1_pd(v)}; }
inline Doubles add(const Doubles& a, const Doubles& b) {
  return {_mm256_add_pd(a.low, b.low), _mm256_add_pd(a.high, b.high)};
}
inline Doubles mul(const Doubles& a, const Doubles& b) {
  return {_mm256_mul_pd(a.low, b.low), _mm256_mul_pd(a.high, b.high)};
}
inline Doubles div(const Doubles& a, const Doubles& b) {
  return {_mm256_div_pd(a.low, b.low), _mm256_div_pd(a.high, b.high)};
}
// b in the lanes of m, a elsewhere.
inline Doubles select(const Doubles& a, const DoubleMask& m, const Doubles& b) {
  return {_mm256_blendv_pd(a.low, b.low, m.low), _mm256_blendv_pd(a.high, b.high, m.high)};
}
// a + b in the lanes of m, a elsewhere.
inline Doubles maskAdd(const Doubles& a, Mask m, const Doubles& b) {
  return select(a, halves(m), add(a, b));
}
template <int kPredicate>
inline Mask compare(const Doubles& a, const Doubles& b) {
  return join(_mm256_cmp_pd(a.low, b.low, kPredicate), _mm256_cmp_pd(a.high, b.high, kPredicate));
}

// Exchanges records a and b (five fields each) in the lanes of `which`.
inline void swapRecords(__m256* a, __m256* b, Mask which) {
  for (int f = 0; f < kFields; ++f) {
    const __m256 va = a[f];
    const __m256 vb = b[f];
    a[f] = select(va, which, vb);
    b[f] = select(vb, which, va);
  }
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

// Channel c of the eight pixels' 24 bytes at s.
inline __m256 channel(const unsigned char* s, const ChannelPick& pick, int c) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 16));
  const __m128i bytes =
      _mm_or_si128(_mm_shuffle_epi8(low, pick.low[c]), _mm_shuffle_epi8(high, pick.high[c]));
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// The background colours of the group's eight pixels from their updated
// records, `n` of them each, written as 24 bytes of BGR at `out`: the steps
// of backgroundPixel in bgfg_gaussmix2.cc lane by lane. Double sums of the
// weights and the weighted means, mode by mode, a lane stopping after the
// mode that takes its total above the ratio; the scale 1 / total narrowed to
// float, each sum narrowed and times the scale, rounded to nearest even (as
// cvRound: an out-of-range or NaN value gives INT_MIN) and saturated to 8
// bits; black where the total is not above zero.
inline void storeBackground(const __m256* lanes, __m256i n, const Doubles& ratio,
                            unsigned char* out) {
  Doubles total = splat(0.0);
  Doubles sum[3] = {total, total, total};
  Mask open = allLanes();
  const int last = maxLane(n);
  for (int k = 0; k < last; ++k) {
    const Mask here = maskAnd(open, greater(n, _mm256_set1_epi32(k)));
    if (none(here)) break;
    const __m256* rec = lanes + k * kFields;
    const DoubleMask hereD = halves(here);
    const Doubles w = widen(rec[kWeight]);
    total = select(total, hereD, add(total, w));
    for (int c = 0; c < 3; ++c) {
      sum[c] = select(sum[c], hereD, add(sum[c], mul(w, widen(rec[1 + c]))));
    }
    open = maskAndNot(open, maskAnd(here, compare<_CMP_GT_OQ>(total, ratio)));
  }
  const Mask coloured = compare<_CMP_GT_OQ>(total, splat(0.0));
  const __m256 scale = narrow(div(splat(1.0), total));
  __m256i value[3];
  for (int c = 0; c < 3; ++c) {
    const __m256i rounded = _mm256_cvtps_epi32(_mm256_mul_ps(narrow(sum[c]), scale));
    const __m256i clamped = _mm256_min_epi32(_mm256_max_epi32(rounded, _mm256_setzero_si256()),
                                             _mm256_set1_epi32(255));
    value[c] = keep(coloured, clamped);
  }
  // Bytes B0-3 G0-3 R0-3 R0-3 in the low 128 bits, the same of pixels 4-7
  // in the high ones; then interleaved pixel by pixel.
  const __m256i words = _mm256_packus_epi32(value[0], value[1]);
  const __m256i reds = _mm256_packus_epi32(value[2], value[2]);
  const __m256i bytes = _mm256_packus_epi16(words, reds);
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1,
                                         0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
  const __m256i bgr = _mm256_shuffle_epi8(bytes, order);
  const __m128i first = _mm256_castsi256_si128(bgr);
  const __m128i second = _mm256_extracti128_si256(bgr, 1);
  // Pixels 0-3 as bytes 0-11, pixels 4-7 as bytes 12-23.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), first);
  const int firstTail = _mm_extract_epi32(first, 2);
  std::memcpy(out + 8, &firstTail, 4);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), second);
  const int secondTail = _mm_extract_epi32(second, 2);
  std::memcpy(out + 20, &secondTail, 4);
}

}  // namespace

int updateRunAvx2(const unsigned char* src, unsigned char* mask, float* modes,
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
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cnt))), mixtures);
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

    const __m256 x0 = channel(s, pick, 0);
    const __m256 x1 = channel(s, pick, 1);
    const __m256 x2 = channel(s, pick, 2);

    // The walk over the modes: decay, the first mode the sample fits, the
    // background test up to it, pruning that shortens the count.
    Doubles total = zeroD;
    Doubles fitWeight = zeroD;
    __m256i fitAt = _mm256_setzero_si256();
    __m256 fitD0 = zero, fitD1 = zero, fitD2 = zero, fitDist2 = zero, fitVar = zero;
    Mask fitted = noLanes();
    Mask background = noLanes();
    for (int i = 0; i < maxCount; ++i) {
      const Mask active = greater(n, _mm256_set1_epi32(i));
      if (none(active)) break;
      __m256* rec = lanes + i * kFields;
      const __m256 weight = rec[kWeight];
      Doubles w = add(mul(betaD, widen(weight)), pruneD);
      // Once every lane has fitted a mode, the rest of the walk only decays.
      const Mask searching = maskAndNot(active, fitted);
      if (!none(searching)) {
        const __m256 var = rec[kVariance];
        const __m256 d0 = _mm256_sub_ps(rec[1], x0);
        const __m256 d1 = _mm256_sub_ps(rec[2], x1);
        const __m256 d2 = _mm256_sub_ps(rec[3], x2);
        const __m256 dist2 = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(d0, d0), _mm256_mul_ps(d1, d1)), _mm256_mul_ps(d2, d2));
        const Mask near = _mm256_cmp_ps(dist2, _mm256_mul_ps(Tb, var), _CMP_LT_OQ);
        const Mask under = compare<_CMP_LT_OQ>(total, ratioD);
        background = maskOr(background, maskAnd(searching, maskAnd(under, near)));
        const Mask fit =
            maskAnd(searching, _mm256_cmp_ps(dist2, _mm256_mul_ps(Tg, var), _CMP_LT_OQ));
        const DoubleMask fitD = halves(fit);
        w = select(w, fitD, add(w, alphaD));
        // The mode's new mean and variance need the gain, a division:
        // one for all lanes after the walk, from what is kept here.
        fitWeight = select(fitWeight, fitD, w);
        fitD0 = select(fitD0, fit, d0);
        fitD1 = select(fitD1, fit, d1);
        fitD2 = select(fitD2, fit, d2);
        fitDist2 = select(fitDist2, fit, dist2);
        fitVar = select(fitVar, fit, var);
        fitAt = select(fitAt, fit, _mm256_set1_epi32(i));
        fitted = maskOr(fitted, fit);
      }
      const Mask pruned = maskAnd(active, compare<_CMP_LT_OQ>(w, minWeightD));
      const DoubleMask activeD = halves(active);
      w = select(w, halves(pruned), zeroD);
      n = decrement(n, pruned);
      rec[kWeight] = select(weight, active, narrow(w));
      total = select(total, activeD, add(total, w));
    }

    // The fitted mode's new mean and variance, then its move up past the
    // modes before it that do not outweigh it. The scalar loop does both as
    // soon as the mode is fitted; the modes after it only decay and the
    // moves stay among the modes before it, so doing them after the walk
    // changes nothing.
    if (!none(fitted)) {
      // w >= alpha * (1 - fCT) > 0 for any sane fCT; the scalar loop's
      // guard for a zero or negative w is kept.
      const Mask positive = compare<_CMP_GT_OQ>(fitWeight, zeroD);
      const __m256 k = select(one, positive, narrow(div(alphaD, fitWeight)));
      const __m256 step0 = _mm256_mul_ps(k, fitD0);
      const __m256 step1 = _mm256_mul_ps(k, fitD1);
      const __m256 step2 = _mm256_mul_ps(k, fitD2);
      const __m256 v = _mm256_add_ps(fitVar, _mm256_mul_ps(k, _mm256_sub_ps(fitDist2, fitVar)));
      // min(varMax, max(v, varMin)) as the scalar loop's std::min and
      // std::max: max_ps(a, b) is a > b ? a : b, min_ps(a, b) a < b ? a : b.
      const __m256 newVar = _mm256_min_ps(_mm256_max_ps(varMin, v), varMax);
      const int lastFit = maxLane(keep(fitted, fitAt));
      for (int i = 0; i <= lastFit; ++i) {
        const Mask here = maskAnd(fitted, equal(fitAt, _mm256_set1_epi32(i)));
        __m256* rec = lanes + i * kFields;
        rec[1] = select(rec[1], here, _mm256_sub_ps(rec[1], step0));
        rec[2] = select(rec[2], here, _mm256_sub_ps(rec[2], step1));
        rec[3] = select(rec[3], here, _mm256_sub_ps(rec[3], step2));
        rec[kVariance] = select(rec[kVariance], here, newVar);
      }
      __m256i at = fitAt;
      for (int i = lastFit; i >= 1; --i) {
        const Mask here = maskAnd(fitted, equal(at, _mm256_set1_epi32(i)));
        if (none(here)) continue;
        const Mask heavier =
            compare<_CMP_GT_OQ>(widen(lanes[(i - 1) * kFields + kWeight]), fitWeight);
        const Mask move = maskAndNot(here, heavier);
        if (none(move)) continue;
        swapRecords(lanes + i * kFields, lanes + (i - 1) * kFields, move);
        at = decrement(at, move);
      }
    }

    // Normalisation; a pixel whose weights all went to zero drops its modes.
    const Mask positiveTotal = compare<_CMP_GT_OQ>(total, zeroD);
    n = keep(positiveTotal, n);
    for (int k = 0; k < maxCount; ++k) {
      const Mask used = greater(n, _mm256_set1_epi32(k));
      if (none(used)) break;
      const __m256 weight = lanes[k * kFields + kWeight];
      lanes[k * kFields + kWeight] = select(weight, used, narrow(div(widen(weight), total)));
    }

    // A sample that fitted no mode makes a new one.
    const Mask fresh = maskAndNot(allLanes(), fitted);
    if (!none(fresh)) {
      const Mask full = equal(n, mixtures);
      n = increment(n, maskAndNot(fresh, full));
      const __m256i slot = _mm256_sub_epi32(n, oneI);
      const Mask alone = maskAnd(fresh, equal(n, oneI));
      const __m256 newWeight = select(alpha, alone, one);
      const int lastSlot = maxLane(keep(fresh, slot));
      for (int k = 0; k <= lastSlot; ++k) {
        const __m256i kk = _mm256_set1_epi32(k);
        const Mask here = maskAnd(fresh, equal(slot, kk));
        const Mask before = maskAnd(fresh, greater(slot, kk));
        __m256* rec = lanes + k * kFields;
        const __m256 decayed = select(rec[kWeight], before, _mm256_mul_ps(rec[kWeight], beta));
        rec[kWeight] = select(decayed, here, newWeight);
        rec[1] = select(rec[1], here, x0);
        rec[2] = select(rec[2], here, x1);
        rec[3] = select(rec[3], here, x2);
        rec[kVariance] = select(rec[kVariance], here, varInit);
      }
      __m256i at = slot;
      for (int i = lastSlot; i >= 1; --i) {
        const Mask here = maskAnd(fresh, equal(at, _mm256_set1_epi32(i)));
        if (none(here)) continue;
        const Mask heavier = _mm256_cmp_ps(lanes[(i - 1) * kFields + kWeight], alpha, _CMP_GT_OQ);
        const Mask move = maskAndNot(here, heavier);
        if (none(move)) continue;
        swapRecords(lanes + i * kFields, lanes + (i - 1) * kFields, move);
        at = decrement(at, move);
      }
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cnt), bytesOf(n));

    // The shadow test of the foreground samples over the updated modes.
    Mask shadow = noLanes();
    if (q.shadowDetection) {
      Mask live = maskAndNot(allLanes(), background);
      __m256 sum = zero;
      const int last = maxLane(n);
      for (int k = 0; k < last; ++k) {
        live = maskAnd(live, greater(n, _mm256_set1_epi32(k)));
        if (none(live)) break;
        const __m256* rec = lanes + k * kFields;
        const __m256 m0 = rec[1];
        const __m256 m1 = rec[2];
        const __m256 m2 = rec[3];
        const __m256 num = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(x0, m0), _mm256_mul_ps(x1, m1)), _mm256_mul_ps(x2, m2));
        const __m256 den = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(m0, m0), _mm256_mul_ps(m1, m1)), _mm256_mul_ps(m2, m2));
        // A black mode ends the test with no shadow.
        live = maskAndNot(live, _mm256_cmp_ps(den, zero, _CMP_EQ_OQ));
        const __m256 a = _mm256_div_ps(num, den);
        const Mask inRange = maskAnd(live, maskAnd(_mm256_cmp_ps(a, one, _CMP_LE_OQ),
                                                   _mm256_cmp_ps(a, tau, _CMP_GE_OQ)));
        const __m256 e0 = _mm256_sub_ps(_mm256_mul_ps(a, m0), x0);
        const __m256 e1 = _mm256_sub_ps(_mm256_mul_ps(a, m1), x1);
        const __m256 e2 = _mm256_sub_ps(_mm256_mul_ps(a, m2), x2);
        const __m256 dist2a = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(e0, e0), _mm256_mul_ps(e1, e1)), _mm256_mul_ps(e2, e2));
        const __m256 limit = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(Tb, rec[kVariance]), a), a);
        const Mask hit = maskAnd(inRange, _mm256_cmp_ps(dist2a, limit, _CMP_LT_OQ));
        shadow = maskOr(shadow, hit);
        live = maskAndNot(live, hit);
        sum = _mm256_add_ps(sum, rec[kWeight]);
        live = maskAndNot(live, _mm256_cmp_ps(sum, TB, _CMP_GT_OQ));
      }
    }
    __m256i value = select(maskForeground, shadow, maskShadow);
    value = keep(maskAndNot(allLanes(), background), value);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(mask + int64_t{g} * kLanes), bytesOf(value));
    if (colours) storeBackground(lanes, n, ratioD, colours + int64_t{g} * kLanes * 3);

    scatterRecords(lanes, base, stride, floats);
  }
  return groups * kLanes;
}
