// The steps of the vector update of 8-bit BGR pixels, written once for
// every lane width: update_kernel_avx512.cc (sixteen lanes) and
// update_kernel_avx2.cc (eight) each instantiate updateRun with their own
// lane operations. See update_kernel.h for what a run does.
//
// Each lane is one pixel and runs exactly the steps of the scalar loop in
// bgfg_gaussmix2.cc (updatePixel3, finishPixel, isShadow3, backgroundPixel)
// with the same IEEE operations on the same operands in the same order:
// float sums and products in float lanes, the weight arithmetic in double
// lanes, conversions with the same rounding. Where the scalar loop takes a
// branch, the lanes carry a mask and every store is a masked move or a
// blend under it, so a lane whose pixel would not take a step keeps its
// bits. An operation done in every lane and kept in some gives, in the kept
// lanes, the same correctly rounded results as the scalar one. The library
// is built with -ffp-contract=off and the AVX2 file without FMA, so no
// product and sum are fused.
//
// The lane operations `L` give (all static):
//   types    Floats, Ints (32-bit), Mask (one flag a lane), Doubles (a
//            double a lane), DoubleMask (a Mask as masked double operations
//            take it), Tables (what channel and storeColours look up);
//   sizes    kLanes (pixels a group), kPrefetchGroups (how far ahead the
//            records are asked for), kGroupFloats (lane registers a group's
//            records take, whole transposes);
//   values   floats, ints, doubles (the same value in every lane);
//   arith    add, sub, mul, div, min, max of Floats; sub, min, max of Ints;
//            add, mul, div of Doubles; widen (Floats to Doubles), narrow
//            (back, rounded to nearest even); roundToInt (Floats to Ints,
//            rounded to nearest even, INT_MIN where out of range or NaN);
//   compare  less, lessEqual, greater, greaterEqual, equal of Floats and
//            less, greater of Doubles (ordered, quiet: false for NaN);
//            greater, equal of Ints; each gives a Mask;
//   masks    maskAnd, maskOr, maskAndNot (a and not b), maskNot, none,
//            noLanes, allLanes, doubleMask (Mask to DoubleMask);
//   masked   select(a, m, b) (b in the lanes of m, a elsewhere) of Floats,
//            Ints and Doubles; keep(m, v) (v in m, zero elsewhere);
//            maskSub, maskMul of Floats and maskAdd of Doubles (a op b in
//            the lanes of m, a elsewhere); increment, decrement of Ints in
//            the lanes of m;
//   reduce   maxLane (the largest Ints lane);
//   memory   loadCounts (kLanes bytes widened), storeBytes (kLanes lanes
//            of 0 to 255 as bytes), makeTables, channel (channel c of the
//            group's BGR bytes), storeColours (three channels of bytes as
//            BGR), gather and scatter (records to lane order and back).
//
// Everything here is internal to the object that includes it (an anonymous
// namespace), as are both files' lane operations. The two files are built
// with different instruction-set flags; an inline function or template
// instantiation with external linkage would be emitted in both objects as
// one weak symbol, and the linker would keep one of them for both loops:
// AVX-512 code in the AVX2 loop, a fault on a processor without AVX-512.
// Include this header only from those two files.
#ifndef SCENEWATCH_BGSUB_UPDATE_KERNEL_BODY_H_
#define SCENEWATCH_BGSUB_UPDATE_KERNEL_BODY_H_

#include <immintrin.h>

#include <cstdint>

#include "BgSub/update_kernel.h"

namespace {

constexpr int kFields = 5;  // weight, three means, variance
constexpr int kWeight = 0;
constexpr int kVariance = 4;

// Building blocks of eight pixels that both loops use: the AVX-512 loop's
// sixteen lanes are two of them, the AVX2 loop's eight are one.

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
    for (int p = 0; p < 8; ++p) {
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


// Exchanges records a and b (five fields each) in the lanes of `which`.
template <class L>
inline void swapRecords(typename L::Floats* a, typename L::Floats* b, typename L::Mask which) {
  for (int f = 0; f < kFields; ++f) {
    const typename L::Floats va = a[f];
    const typename L::Floats vb = b[f];
    a[f] = L::select(va, which, vb);
    b[f] = L::select(vb, which, va);
  }
}

// Moves the record at `at` up, in the lanes of `which`, past each record
// before it that does not outweigh it, one place at a time as the scalar
// loop does; `last` is the largest `at` of those lanes. outweighs(k) is the
// mask of the lanes whose record k weighs more than the one moving up (read
// when the moving record is just after it, so it is the record it meets).
template <class L, class Outweighs>
inline void moveUp(typename L::Floats* lanes, typename L::Mask which, typename L::Ints at,
                   int last, Outweighs outweighs) {
  for (int i = last; i >= 1; --i) {
    const typename L::Mask here = L::maskAnd(which, L::equal(at, L::ints(i)));
    if (L::none(here)) continue;
    const typename L::Mask move = L::maskAndNot(here, outweighs(i - 1));
    if (L::none(move)) continue;
    swapRecords<L>(lanes + i * kFields, lanes + (i - 1) * kFields, move);
    at = L::decrement(at, move);
  }
}

// The background colours of the group's pixels from their updated records,
// `n` of them each, written as 3 * kLanes bytes of BGR at `out`: the steps
// of backgroundPixel in bgfg_gaussmix2.cc lane by lane. Double sums of the
// weights and the weighted means, mode by mode, a lane stopping after the
// mode that takes its total above the ratio; the scale 1 / total narrowed to
// float, each sum narrowed and times the scale, rounded to nearest even (as
// cvRound: an out-of-range or NaN value gives INT_MIN) and saturated to 8
// bits; black where the total is not above zero.
template <class L>
inline void storeBackground(const typename L::Floats* lanes, typename L::Ints n,
                            const typename L::Doubles& ratio, const typename L::Tables& tables,
                            unsigned char* out) {
  using Doubles = typename L::Doubles;
  using Mask = typename L::Mask;
  using Ints = typename L::Ints;
  Doubles total = L::doubles(0.0);
  Doubles sum[3] = {total, total, total};
  Mask open = L::allLanes();
  const int last = L::maxLane(n);
  for (int k = 0; k < last; ++k) {
    const Mask here = L::maskAnd(open, L::greater(n, L::ints(k)));
    if (L::none(here)) break;
    const typename L::Floats* rec = lanes + k * kFields;
    const typename L::DoubleMask hereD = L::doubleMask(here);
    const Doubles w = L::widen(rec[kWeight]);
    total = L::maskAdd(total, hereD, w);
    for (int c = 0; c < 3; ++c) {
      sum[c] = L::maskAdd(sum[c], hereD, L::mul(w, L::widen(rec[1 + c])));
    }
    open = L::maskAndNot(open, L::maskAnd(here, L::greater(total, ratio)));
  }
  const Mask coloured = L::greater(total, L::doubles(0.0));
  const typename L::Floats scale = L::narrow(L::div(L::doubles(1.0), total));
  Ints value[3];
  for (int c = 0; c < 3; ++c) {
    const Ints rounded = L::roundToInt(L::mul(L::narrow(sum[c]), scale));
    const Ints clamped = L::min(L::max(rounded, L::ints(0)), L::ints(255));
    value[c] = L::keep(coloured, clamped);
  }
  L::storeColours(value, tables, out);
}

// The update of the first pixels of a run in groups of L::kLanes: the
// contract of updateRunAvx512 and updateRunAvx2 in update_kernel.h.
template <class L>
int updateRun(const unsigned char* src, unsigned char* mask, float* modes,
              unsigned char* counts, unsigned char* colours, int numPixels, const PixelParams& p,
              const MaskParams& q) {
  using Floats = typename L::Floats;
  using Ints = typename L::Ints;
  using Mask = typename L::Mask;
  using Doubles = typename L::Doubles;
  using DoubleMask = typename L::DoubleMask;
  constexpr int kLanes = L::kLanes;

  const int M = p.nmixtures;
  if (M < 1 || M > kVectorMaxModes) return 0;
  const int stride = M * kFields;

  const Doubles alphaD = L::doubles(p.alphaD);
  const Doubles betaD = L::doubles(p.betaD);
  const Doubles pruneD = L::doubles(p.pruneD);
  const Doubles minWeightD = L::doubles(p.minWeightD);
  const Doubles ratioD = L::doubles(p.backgroundRatioD);
  const Doubles zeroD = L::doubles(0.0);
  const Floats alpha = L::floats(p.alpha);
  const Floats beta = L::floats(p.beta);
  const Floats Tb = L::floats(p.varThreshold);
  const Floats TB = L::floats(p.backgroundRatio);
  const Floats Tg = L::floats(p.varThresholdGen);
  const Floats varInit = L::floats(p.varInit);
  const Floats varMin = L::floats(p.varMin);
  const Floats varMax = L::floats(p.varMax);
  const Floats tau = L::floats(q.tau);
  const Floats one = L::floats(1.f);
  const Floats zero = L::floats(0.f);
  const Ints oneI = L::ints(1);
  const Ints mixtures = L::ints(M);
  const Ints maskForeground = L::ints(255);
  const Ints maskShadow = L::ints(q.shadowValue);
  const typename L::Tables tables = L::makeTables();

  // The records of one group in lane order: record k's field f is
  // lanes[k * kFields + f].
  Floats lanes[L::kGroupFloats];

  const int groups = numPixels / kLanes;
  for (int g = 0; g < groups; ++g) {
    const unsigned char* s = src + int64_t{g} * kLanes * 3;
    float* base = modes + int64_t{g} * kLanes * stride;
    unsigned char* cnt = counts + int64_t{g} * kLanes;

    Ints n = L::min(L::loadCounts(cnt), mixtures);
    const int maxCount = L::maxLane(n);
    // A new mode goes to the record after the last used one (or the last
    // record of a full pixel).
    const int records = maxCount < M ? maxCount + 1 : M;
    const int moved = records * kFields;
    // The walk's tests on the records decide which way it goes: ask for
    // them a few groups ahead.
    if (g + L::kPrefetchGroups < groups) {
      const char* ahead =
          reinterpret_cast<const char*>(base + L::kPrefetchGroups * kLanes * stride);
      for (int b = 0; b < kLanes * stride * 4; b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
    }
    L::gather(base, stride, moved, g == groups - 1 && groups * kLanes == numPixels, lanes);

    const Floats x0 = L::channel(s, tables, 0);
    const Floats x1 = L::channel(s, tables, 1);
    const Floats x2 = L::channel(s, tables, 2);

    // The walk over the modes: decay, the first mode the sample fits, the
    // background test up to it, pruning that shortens the count.
    Doubles total = zeroD;
    Doubles fitWeight = zeroD;
    Ints fitAt = L::ints(0);
    Floats fitD0 = zero, fitD1 = zero, fitD2 = zero, fitDist2 = zero, fitVar = zero;
    Mask fitted = L::noLanes();
    Mask background = L::noLanes();
    for (int i = 0; i < maxCount; ++i) {
      const Mask active = L::greater(n, L::ints(i));
      if (L::none(active)) break;
      Floats* rec = lanes + i * kFields;
      const Floats weight = rec[kWeight];
      Doubles w = L::add(L::mul(betaD, L::widen(weight)), pruneD);
      // Once every lane has fitted a mode, the rest of the walk only decays.
      const Mask searching = L::maskAndNot(active, fitted);
      if (!L::none(searching)) {
        const Floats var = rec[kVariance];
        const Floats d0 = L::sub(rec[1], x0);
        const Floats d1 = L::sub(rec[2], x1);
        const Floats d2 = L::sub(rec[3], x2);
        const Floats dist2 = L::add(L::add(L::mul(d0, d0), L::mul(d1, d1)), L::mul(d2, d2));
        const Mask near = L::less(dist2, L::mul(Tb, var));
        const Mask under = L::less(total, ratioD);
        background = L::maskOr(background, L::maskAnd(searching, L::maskAnd(under, near)));
        const Mask fit = L::maskAnd(searching, L::less(dist2, L::mul(Tg, var)));
        const DoubleMask fitD = L::doubleMask(fit);
        w = L::maskAdd(w, fitD, alphaD);
        // The mode's new mean and variance need the gain, a division:
        // one for all lanes after the walk, from what is kept here.
        fitWeight = L::select(fitWeight, fitD, w);
        fitD0 = L::select(fitD0, fit, d0);
        fitD1 = L::select(fitD1, fit, d1);
        fitD2 = L::select(fitD2, fit, d2);
        fitDist2 = L::select(fitDist2, fit, dist2);
        fitVar = L::select(fitVar, fit, var);
        fitAt = L::select(fitAt, fit, L::ints(i));
        fitted = L::maskOr(fitted, fit);
      }
      const Mask pruned = L::maskAnd(active, L::less(w, minWeightD));
      w = L::select(w, L::doubleMask(pruned), zeroD);
      n = L::decrement(n, pruned);
      rec[kWeight] = L::select(weight, active, L::narrow(w));
      total = L::maskAdd(total, L::doubleMask(active), w);
    }

    // The fitted mode's new mean and variance, then its move up past the
    // modes before it that do not outweigh it. The scalar loop does both as
    // soon as the mode is fitted; the modes after it only decay and the
    // moves stay among the modes before it, so doing them after the walk
    // changes nothing.
    if (!L::none(fitted)) {
      // w >= alpha * (1 - fCT) > 0 for any sane fCT; the scalar loop's
      // guard for a zero or negative w is kept.
      const Mask positive = L::greater(fitWeight, zeroD);
      const Floats k = L::select(one, positive, L::narrow(L::div(alphaD, fitWeight)));
      const Floats step0 = L::mul(k, fitD0);
      const Floats step1 = L::mul(k, fitD1);
      const Floats step2 = L::mul(k, fitD2);
      const Floats v = L::add(fitVar, L::mul(k, L::sub(fitDist2, fitVar)));
      // min(varMax, max(v, varMin)) as the scalar loop's std::min and
      // std::max: max(a, b) is a > b ? a : b, min(a, b) a < b ? a : b, as
      // the instructions have it.
      const Floats newVar = L::min(L::max(varMin, v), varMax);
      const int lastFit = L::maxLane(L::keep(fitted, fitAt));
      for (int i = 0; i <= lastFit; ++i) {
        const Mask here = L::maskAnd(fitted, L::equal(fitAt, L::ints(i)));
        Floats* rec = lanes + i * kFields;
        rec[1] = L::maskSub(rec[1], here, step0);
        rec[2] = L::maskSub(rec[2], here, step1);
        rec[3] = L::maskSub(rec[3], here, step2);
        rec[kVariance] = L::select(rec[kVariance], here, newVar);
      }
      // In double, with the mode's new weight, as the scalar loop compares.
      moveUp<L>(lanes, fitted, fitAt, lastFit, [&](int k) {
        return L::greater(L::widen(lanes[k * kFields + kWeight]), fitWeight);
      });
    }

    // Normalisation; a pixel whose weights all went to zero drops its modes.
    const Mask positiveTotal = L::greater(total, zeroD);
    n = L::keep(positiveTotal, n);
    for (int k = 0; k < maxCount; ++k) {
      const Mask used = L::greater(n, L::ints(k));
      if (L::none(used)) break;
      const Floats weight = lanes[k * kFields + kWeight];
      lanes[k * kFields + kWeight] =
          L::select(weight, used, L::narrow(L::div(L::widen(weight), total)));
    }

    // A sample that fitted no mode makes a new one.
    const Mask fresh = L::maskNot(fitted);
    if (!L::none(fresh)) {
      const Mask full = L::equal(n, mixtures);
      n = L::increment(n, L::maskAndNot(fresh, full));
      const Ints slot = L::sub(n, oneI);
      const Mask alone = L::maskAnd(fresh, L::equal(n, oneI));
      const Floats newWeight = L::select(alpha, alone, one);
      const int lastSlot = L::maxLane(L::keep(fresh, slot));
      for (int k = 0; k <= lastSlot; ++k) {
        const Ints kk = L::ints(k);
        const Mask here = L::maskAnd(fresh, L::equal(slot, kk));
        const Mask before = L::maskAnd(fresh, L::greater(slot, kk));
        Floats* rec = lanes + k * kFields;
        const Floats decayed = L::maskMul(rec[kWeight], before, beta);
        rec[kWeight] = L::select(decayed, here, newWeight);
        rec[1] = L::select(rec[1], here, x0);
        rec[2] = L::select(rec[2], here, x1);
        rec[3] = L::select(rec[3], here, x2);
        rec[kVariance] = L::select(rec[kVariance], here, varInit);
      }
      // In float, with the new mode's weight alpha, as the scalar loop compares.
      moveUp<L>(lanes, fresh, slot, lastSlot,
                [&](int k) { return L::greater(lanes[k * kFields + kWeight], alpha); });
    }
    L::storeBytes(cnt, n);

    // The shadow test of the foreground samples over the updated modes.
    Mask shadow = L::noLanes();
    if (q.shadowDetection) {
      Mask live = L::maskNot(background);
      Floats sum = zero;
      const int last = L::maxLane(n);
      for (int k = 0; k < last; ++k) {
        live = L::maskAnd(live, L::greater(n, L::ints(k)));
        if (L::none(live)) break;
        const Floats* rec = lanes + k * kFields;
        const Floats m0 = rec[1];
        const Floats m1 = rec[2];
        const Floats m2 = rec[3];
        const Floats num = L::add(L::add(L::mul(x0, m0), L::mul(x1, m1)), L::mul(x2, m2));
        const Floats den = L::add(L::add(L::mul(m0, m0), L::mul(m1, m1)), L::mul(m2, m2));
        // A black mode ends the test with no shadow.
        live = L::maskAndNot(live, L::equal(den, zero));
        const Floats a = L::div(num, den);
        const Mask inRange =
            L::maskAnd(live, L::maskAnd(L::lessEqual(a, one), L::greaterEqual(a, tau)));
        const Floats e0 = L::sub(L::mul(a, m0), x0);
        const Floats e1 = L::sub(L::mul(a, m1), x1);
        const Floats e2 = L::sub(L::mul(a, m2), x2);
        const Floats dist2a = L::add(L::add(L::mul(e0, e0), L::mul(e1, e1)), L::mul(e2, e2));
        const Floats limit = L::mul(L::mul(L::mul(Tb, rec[kVariance]), a), a);
        const Mask hit = L::maskAnd(inRange, L::less(dist2a, limit));
        shadow = L::maskOr(shadow, hit);
        live = L::maskAndNot(live, hit);
        sum = L::add(sum, rec[kWeight]);
        live = L::maskAndNot(live, L::greater(sum, TB));
      }
    }
    Ints value = L::select(maskForeground, shadow, maskShadow);
    value = L::keep(L::maskNot(background), value);
    L::storeBytes(mask + int64_t{g} * kLanes, value);
    if (colours) {
      storeBackground<L>(lanes, n, ratioD, tables, colours + int64_t{g} * kLanes * 3);
    }

    L::scatter(lanes, base, stride, moved);
  }
  return groups * kLanes;
}

}  // namespace

#endif  // SCENEWATCH_BGSUB_UPDATE_KERNEL_BODY_H_
