// The update of 8-bit BGR pixels, sixteen at a time: see update_kernel.h.
//
// The steps are those of update_kernel_body.h, shared with the eight-lane
// AVX2 loop; this file gives them their sixteen lanes: float sums and
// products in 512-bit registers, the double weight arithmetic in two
// 512-bit registers of eight lanes each, a lane mask in a mask register, so
// that a masked step is one masked instruction. Additions,
// multiplications, divisions and conversions are correctly rounded in
// vector registers as in scalar ones; the library is built with
// -ffp-contract=off, so no product and sum are fused here either.
//
// Records: a pixel's block of nmixtures five-float records is moved into
// lane order (record field by record field, sixteen pixels a register) with
// 8 x 8 transposes, updated there, and moved back the same way. Only the
// records a group can use are moved: up to one past the largest count.
#include <immintrin.h>

#include <cstdint>

#include "BgSub/update_kernel.h"
#include "BgSub/update_kernel_body.h"

namespace {

constexpr int kLanes = 16;
constexpr int kHalf = 8;  // pixels of one 8 x 8 transpose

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

// The lane operations of update_kernel_body.h for sixteen lanes. A lane
// mask is one bit of a mask register; the sixteen doubles are two registers
// of eight, which take its low and high eight bits.
struct Avx512Lanes {
  using Floats = __m512;
  using Ints = __m512i;
  using Mask = __mmask16;
  struct Doubles {
    __m512d low, high;  // lanes 0-7 and 8-15
  };
  // The masked double operations split the lane mask themselves.
  using DoubleMask = __mmask16;
  struct Tables {
    ChannelPick pick;
    ColourInterleave weave;
  };

  static constexpr int kLanes = ::kLanes;
  static constexpr int kPrefetchGroups = 2;
  static constexpr int kGroupFloats = (kVectorMaxModes * kFields + kHalf - 1) / kHalf * kHalf;

  static Floats floats(float v) { return _mm512_set1_ps(v); }
  static Ints ints(int v) { return _mm512_set1_epi32(v); }
  static Doubles doubles(double v) { return {_mm512_set1_pd(v), _mm512_set1_pd(v)}; }

  static Floats add(Floats a, Floats b) { return _mm512_add_ps(a, b); }
  static Floats sub(Floats a, Floats b) { return _mm512_sub_ps(a, b); }
  static Floats mul(Floats a, Floats b) { return _mm512_mul_ps(a, b); }
  static Floats div(Floats a, Floats b) { return _mm512_div_ps(a, b); }
  static Floats min(Floats a, Floats b) { return _mm512_min_ps(a, b); }
  static Floats max(Floats a, Floats b) { return _mm512_max_ps(a, b); }
  static Ints sub(Ints a, Ints b) { return _mm512_sub_epi32(a, b); }
  static Ints min(Ints a, Ints b) { return _mm512_min_epi32(a, b); }
  static Ints max(Ints a, Ints b) { return _mm512_max_epi32(a, b); }
  static Doubles add(const Doubles& a, const Doubles& b) {
    return {_mm512_add_pd(a.low, b.low), _mm512_add_pd(a.high, b.high)};
  }
  static Doubles mul(const Doubles& a, const Doubles& b) {
    return {_mm512_mul_pd(a.low, b.low), _mm512_mul_pd(a.high, b.high)};
  }
  static Doubles div(const Doubles& a, const Doubles& b) {
    return {_mm512_div_pd(a.low, b.low), _mm512_div_pd(a.high, b.high)};
  }
  static Doubles widen(Floats v) {
    return {_mm512_cvtps_pd(lowHalf(v)), _mm512_cvtps_pd(highHalf(v))};
  }
  static Floats narrow(const Doubles& d) {
    return join(_mm512_cvtpd_ps(d.low), _mm512_cvtpd_ps(d.high));
  }
  static Ints roundToInt(Floats v) { return _mm512_cvtps_epi32(v); }

  static Mask less(Floats a, Floats b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static Mask lessEqual(Floats a, Floats b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
  static Mask greater(Floats a, Floats b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static Mask greaterEqual(Floats a, Floats b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  static Mask equal(Floats a, Floats b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
  static Mask less(const Doubles& a, const Doubles& b) { return compare<_CMP_LT_OQ>(a, b); }
  static Mask greater(const Doubles& a, const Doubles& b) { return compare<_CMP_GT_OQ>(a, b); }
  static Mask greater(Ints a, Ints b) { return _mm512_cmpgt_epi32_mask(a, b); }
  static Mask equal(Ints a, Ints b) { return _mm512_cmpeq_epi32_mask(a, b); }

  // The mask instructions themselves: written as integer operations, the
  // masks tend to go through general registers and back, a longer chain in
  // the walk, where the count's mask decides the next mode's.
  static Mask maskAnd(Mask a, Mask b) { return _kand_mask16(a, b); }
  static Mask maskOr(Mask a, Mask b) { return _kor_mask16(a, b); }
  static Mask maskAndNot(Mask a, Mask b) { return _kandn_mask16(b, a); }
  static Mask maskNot(Mask m) { return _knot_mask16(m); }
  static bool none(Mask m) { return _kortestz_mask16_u8(m, m) != 0; }
  static Mask noLanes() { return 0; }
  static Mask allLanes() { return 0xFFFF; }
  static DoubleMask doubleMask(Mask m) { return m; }

  static Floats select(Floats a, Mask m, Floats b) { return _mm512_mask_mov_ps(a, m, b); }
  static Ints select(Ints a, Mask m, Ints b) { return _mm512_mask_mov_epi32(a, m, b); }
  static Doubles select(const Doubles& a, DoubleMask m, const Doubles& b) {
    return {_mm512_mask_mov_pd(a.low, lowMask(m), b.low),
            _mm512_mask_mov_pd(a.high, highMask(m), b.high)};
  }
  static Ints keep(Mask m, Ints v) { return _mm512_maskz_mov_epi32(m, v); }
  static Floats maskSub(Floats a, Mask m, Floats b) { return _mm512_mask_sub_ps(a, m, a, b); }
  static Floats maskMul(Floats a, Mask m, Floats b) { return _mm512_mask_mul_ps(a, m, a, b); }
  static Doubles maskAdd(const Doubles& a, DoubleMask m, const Doubles& b) {
    return {_mm512_mask_add_pd(a.low, lowMask(m), a.low, b.low),
            _mm512_mask_add_pd(a.high, highMask(m), a.high, b.high)};
  }
  static Ints increment(Ints a, Mask m) { return _mm512_mask_add_epi32(a, m, a, ints(1)); }
  static Ints decrement(Ints a, Mask m) { return _mm512_mask_sub_epi32(a, m, a, ints(1)); }

  static int maxLane(Ints v) { return _mm512_reduce_max_epi32(v); }

  static Ints loadCounts(const unsigned char* at) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  }
  static void storeBytes(unsigned char* at, Ints v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm512_cvtepi32_epi8(v));
  }
  static Tables makeTables() { return {makeChannelPick(), makeColourInterleave()}; }
  static Floats channel(const unsigned char* s, const Tables& t, int c) {
    return join(channel8(s, t.pick, c), channel8(s + 3 * kHalf, t.pick, c));
  }
  // Each channel's sixteen lanes as bytes, then three 16-byte blocks of
  // BGR, each picked from the three channels with byte shuffles.
  static void storeColours(const Ints value[3], const Tables& t, unsigned char* out) {
    __m128i channels[3];
    for (int c = 0; c < 3; ++c) channels[c] = _mm512_cvtepi32_epi8(value[c]);
    for (int o = 0; o < 3; ++o) {
      const __m128i block =
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(channels[0], t.weave.pick[o][0]),
                                    _mm_shuffle_epi8(channels[1], t.weave.pick[o][1])),
                       _mm_shuffle_epi8(channels[2], t.weave.pick[o][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * o), block);
    }
  }
  static void gather(const float* base, int stride, int floats, bool lastIsEnd, Floats* lanes) {
    gatherRecords(base, stride, floats, lastIsEnd, lanes);
  }
  static void scatter(const Floats* lanes, float* base, int stride, int floats) {
    scatterRecords(lanes, base, stride, floats);
  }

 private:
  static __mmask8 lowMask(__mmask16 m) { return __mmask8(m); }
  static __mmask8 highMask(__mmask16 m) { return __mmask8(_kshiftri_mask16(m, 8)); }
  template <int kPredicate>
  static Mask compare(const Doubles& a, const Doubles& b) {
    return _mm512_kunpackb(_mm512_cmp_pd_mask(a.high, b.high, kPredicate),
                           _mm512_cmp_pd_mask(a.low, b.low, kPredicate));
  }
};

}  // namespace

int updateRunAvx512(const unsigned char* src, unsigned char* mask, float* modes,
                    unsigned char* counts, unsigned char* colours, int numPixels,
                    const PixelParams& p, const MaskParams& q) {
  return updateRun<Avx512Lanes>(src, mask, modes, counts, colours, numPixels, p, q);
}
