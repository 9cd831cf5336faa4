// The update of 8-bit BGR pixels, eight at a time with AVX2: see
// update_kernel.h. For processors that have AVX2 but not AVX-512 (small
// Intel cores, AMD before Zen 4).
//
// The steps are those of update_kernel_body.h, shared with the sixteen-lane
// AVX-512 loop; this file gives them their eight lanes: floats in 256-bit
// registers, the double weight arithmetic in two 256-bit registers of four
// lanes each. AVX2 has no mask registers: a lane mask is a vector whose
// lanes are all ones or all zeros (the result of a comparison), and a
// masked step is the operation in every lane and a blend. The library is
// built with -ffp-contract=off and this file without FMA, so no product and
// sum are fused.
//
// Records: a pixel's block of nmixtures five-float records is moved into
// lane order (record field by record field, eight pixels a register) with
// 8 x 8 transposes, updated there, and moved back the same way. Only the
// records a group can use are moved: up to one past the largest count.
#include <immintrin.h>

#include <cstring>

#include "BgSub/update_kernel.h"
#include "BgSub/update_kernel_body.h"

namespace {

constexpr int kLanes = 8;

// Lanes 0 to 7 of v (values 0 to 255) as eight bytes, in the low half.
inline __m128i bytesOf(__m256i v) {
  __m256i w = _mm256_packus_epi32(v, v);  // per 128-bit half: 4 words twice
  w = _mm256_packus_epi16(w, w);          // per half: 4 bytes four times
  w = _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
  return _mm256_castsi256_si128(w);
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

// The lane operations of update_kernel_body.h for eight lanes. A lane mask
// is a float vector of all-ones or all-zero lanes; the eight doubles are two
// registers of four, and a mask for them is the lane mask widened to 64-bit
// lanes in two registers.
struct Avx2Lanes {
  using Floats = __m256;
  using Ints = __m256i;
  using Mask = __m256;
  struct Doubles {
    __m256d low, high;  // lanes 0-3 and 4-7
  };
  struct DoubleMask {
    __m256d low, high;
  };
  using Tables = ChannelPick;

  static constexpr int kLanes = ::kLanes;
  // Thirty-two pixels ahead, as the 16-lane loop.
  static constexpr int kPrefetchGroups = 4;
  static constexpr int kGroupFloats = (kVectorMaxModes * kFields + kLanes - 1) / kLanes * kLanes;

  static Floats floats(float v) { return _mm256_set1_ps(v); }
  static Ints ints(int v) { return _mm256_set1_epi32(v); }
  static Doubles doubles(double v) { return {_mm256_set1_pd(v), _mm256_set1_pd(v)}; }

  static Floats add(Floats a, Floats b) { return _mm256_add_ps(a, b); }
  static Floats sub(Floats a, Floats b) { return _mm256_sub_ps(a, b); }
  static Floats mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
  static Floats div(Floats a, Floats b) { return _mm256_div_ps(a, b); }
  static Floats min(Floats a, Floats b) { return _mm256_min_ps(a, b); }
  static Floats max(Floats a, Floats b) { return _mm256_max_ps(a, b); }
  static Ints sub(Ints a, Ints b) { return _mm256_sub_epi32(a, b); }
  static Ints min(Ints a, Ints b) { return _mm256_min_epi32(a, b); }
  static Ints max(Ints a, Ints b) { return _mm256_max_epi32(a, b); }
  static Doubles add(const Doubles& a, const Doubles& b) {
    return {_mm256_add_pd(a.low, b.low), _mm256_add_pd(a.high, b.high)};
  }
  static Doubles mul(const Doubles& a, const Doubles& b) {
    return {_mm256_mul_pd(a.low, b.low), _mm256_mul_pd(a.high, b.high)};
  }
  static Doubles div(const Doubles& a, const Doubles& b) {
    return {_mm256_div_pd(a.low, b.low), _mm256_div_pd(a.high, b.high)};
  }
  static Doubles widen(Floats v) {
    return {_mm256_cvtps_pd(_mm256_castps256_ps128(v)),
            _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1))};
  }
  static Floats narrow(const Doubles& d) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(d.low)),
                                _mm256_cvtpd_ps(d.high), 1);
  }
  static Ints roundToInt(Floats v) { return _mm256_cvtps_epi32(v); }

  static Mask less(Floats a, Floats b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static Mask lessEqual(Floats a, Floats b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  static Mask greater(Floats a, Floats b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static Mask greaterEqual(Floats a, Floats b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static Mask equal(Floats a, Floats b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  static Mask less(const Doubles& a, const Doubles& b) { return compare<_CMP_LT_OQ>(a, b); }
  static Mask greater(const Doubles& a, const Doubles& b) { return compare<_CMP_GT_OQ>(a, b); }
  static Mask greater(Ints a, Ints b) { return asMask(_mm256_cmpgt_epi32(a, b)); }
  static Mask equal(Ints a, Ints b) { return asMask(_mm256_cmpeq_epi32(a, b)); }

  static Mask maskAnd(Mask a, Mask b) { return _mm256_and_ps(a, b); }
  static Mask maskOr(Mask a, Mask b) { return _mm256_or_ps(a, b); }
  static Mask maskAndNot(Mask a, Mask b) { return _mm256_andnot_ps(b, a); }
  static Mask maskNot(Mask m) { return maskAndNot(allLanes(), m); }
  static bool none(Mask m) { return _mm256_movemask_ps(m) == 0; }
  static Mask noLanes() { return _mm256_setzero_ps(); }
  static Mask allLanes() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
  // Each 32-bit mask lane sign-extended to the 64 bits of its double.
  static DoubleMask doubleMask(Mask m) {
    const __m256i v = asInt(m);
    return {_mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v))),
            _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)))};
  }

  static Floats select(Floats a, Mask m, Floats b) { return _mm256_blendv_ps(a, b, m); }
  static Ints select(Ints a, Mask m, Ints b) {
    return _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), m));
  }
  static Doubles select(const Doubles& a, const DoubleMask& m, const Doubles& b) {
    return {_mm256_blendv_pd(a.low, b.low, m.low), _mm256_blendv_pd(a.high, b.high, m.high)};
  }
  static Ints keep(Mask m, Ints v) { return _mm256_and_si256(asInt(m), v); }
  static Floats maskSub(Floats a, Mask m, Floats b) { return select(a, m, sub(a, b)); }
  static Floats maskMul(Floats a, Mask m, Floats b) { return select(a, m, mul(a, b)); }
  static Doubles maskAdd(const Doubles& a, const DoubleMask& m, const Doubles& b) {
    return select(a, m, add(a, b));
  }
  // A mask lane is -1 as an integer.
  static Ints increment(Ints a, Mask m) { return _mm256_sub_epi32(a, asInt(m)); }
  static Ints decrement(Ints a, Mask m) { return _mm256_add_epi32(a, asInt(m)); }

  static int maxLane(Ints v) {
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(m);
  }

  static Ints loadCounts(const unsigned char* at) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
  }
  static void storeBytes(unsigned char* at, Ints v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), bytesOf(v));
  }
  static Tables makeTables() { return makeChannelPick(); }
  static Floats channel(const unsigned char* s, const Tables& pick, int c) {
    return channel8(s, pick, c);
  }
  static void storeColours(const Ints value[3], const Tables&, unsigned char* out) {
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
  static void gather(const float* base, int stride, int floats, bool lastIsEnd, Floats* lanes) {
    gatherRecords(base, stride, floats, lastIsEnd, lanes);
  }
  static void scatter(const Floats* lanes, float* base, int stride, int floats) {
    scatterRecords(lanes, base, stride, floats);
  }

 private:
  static __m256i asInt(Mask m) { return _mm256_castps_si256(m); }
  static Mask asMask(__m256i v) { return _mm256_castsi256_ps(v); }
  // The two halves' 64-bit masks as one lane mask: lanes low0 low2 high0
  // high2 | low4 low6 high4 high6 of the 32-bit halves (each 64-bit mask
  // lane is two equal halves), then in order.
  template <int kPredicate>
  static Mask compare(const Doubles& a, const Doubles& b) {
    const __m256d low = _mm256_cmp_pd(a.low, b.low, kPredicate);
    const __m256d high = _mm256_cmp_pd(a.high, b.high, kPredicate);
    const __m256 picked = _mm256_shuffle_ps(_mm256_castpd_ps(low), _mm256_castpd_ps(high), 0x88);
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(picked), 0xD8));
  }
};

}  // namespace

int updateRunAvx2(const unsigned char* src, unsigned char* mask, float* modes,
                  unsigned char* counts, unsigned char* colours, int numPixels,
                  const PixelParams& p, const MaskParams& q) {
  return updateRun<Avx2Lanes>(src, mask, modes, counts, colours, numPixels, p, q);
}
