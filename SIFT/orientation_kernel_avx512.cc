// The orientation histogram's additions of a window row, eight samples'
// bins at a time: see orientation_kernel.h.
//
// The bins are formed in vector lanes with the scalar loop's operations in
// its order (sum, product, quotient, then the rounding of halves to even
// by comparisons), and the library is built with -ffp-contract=off. The
// 36 bins live in five registers of eight lanes; a sample's weighted
// magnitude is added to its one lane under a one-lane mask, in the order
// of the samples, so every bin receives the same sums as from the scalar
// loop without waiting on a store before each addition.
#include <immintrin.h>

#include <cstdint>

#include <opencv2/core/cvdef.h>

#include "SIFT/orientation_kernel.h"

namespace sift_internal {
namespace {

constexpr int kLanes = 8;
constexpr int kBins = 36;
constexpr int kRegisters = (kBins + kLanes - 1) / kLanes;  // 5
constexpr double kTwoPi = 2.0 * CV_PI;
constexpr int kTruncate = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;

}  // namespace

void orientation_row_avx512(double* hist, int count, const double* magnitude,
                            const double* direction, const double* weight) {
  __m512d sums[kRegisters];
  for (int q = 0; q < kRegisters; ++q) sums[q] = _mm512_loadu_pd(hist + q * kLanes);
  const __m512d pi = _mm512_set1_pd(CV_PI);
  const __m512d bins = _mm512_set1_pd(kBins);
  const __m512d two_pi = _mm512_set1_pd(kTwoPi);
  const __m512d half = _mm512_set1_pd(0.5);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i last = _mm256_set1_epi32(kBins);
  for (int first = 0; first < count; first += kLanes) {
    const int lanes = count - first < kLanes ? count - first : kLanes;
    const __mmask8 valid = static_cast<__mmask8>((1u << lanes) - 1u);
    const __m512d d = _mm512_maskz_loadu_pd(valid, direction + first);
    const __m512d value = _mm512_div_pd(_mm512_mul_pd(bins, _mm512_add_pd(d, pi)), two_pi);
    // The value is never negative: its floor is the truncation.
    const __m512d lower = _mm512_roundscale_pd(value, kTruncate);
    const __m512d fraction = _mm512_sub_pd(value, lower);
    const __m256i lower_int = _mm512_cvttpd_epi32(lower);
    const __mmask8 odd = _mm256_test_epi32_mask(lower_int, one);
    const __mmask8 up = static_cast<__mmask8>(
        _mm512_cmp_pd_mask(fraction, half, _CMP_GT_OQ) |
        (_mm512_cmp_pd_mask(fraction, half, _CMP_EQ_OQ) & odd));
    __m256i bin = _mm256_mask_add_epi32(lower_int, up, lower_int, one);
    bin = _mm256_mask_mov_epi32(bin, _mm256_cmp_epi32_mask(bin, last, _MM_CMPINT_NLT),
                                _mm256_setzero_si256());
    const __m512d added = _mm512_mul_pd(_mm512_maskz_loadu_pd(valid, weight + first),
                                        _mm512_maskz_loadu_pd(valid, magnitude + first));
    alignas(32) int bin_of[kLanes];
    alignas(64) double added_of[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bin_of), bin);
    _mm512_store_pd(added_of, added);
    for (int k = 0; k < lanes; ++k) {
      const std::uint64_t lane = std::uint64_t{1} << bin_of[k];
      const __m512d x = _mm512_set1_pd(added_of[k]);
      for (int q = 0; q < kRegisters; ++q) {
        const __mmask8 mask = static_cast<__mmask8>(lane >> (q * kLanes));
        sums[q] = _mm512_mask_add_pd(sums[q], mask, sums[q], x);
      }
    }
  }
  for (int q = 0; q < kRegisters; ++q) _mm512_storeu_pd(hist + q * kLanes, sums[q]);
}

}  // namespace sift_internal
