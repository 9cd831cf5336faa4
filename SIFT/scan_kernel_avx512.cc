// The extremum scan of a row, sixteen samples at a time: see scan_kernel.h.
//
// The tests are those of the scan's four-sample groups in sift.cc on
// sixteen lanes: the pre-test against the same single-precision threshold
// and the comparisons with the 26 neighbours in single precision, so a
// column is reported exactly when the per-sample tests would pass it.
#include <immintrin.h>

#include <initializer_list>

#include "SIFT/scan_kernel.h"

namespace sift_internal {
namespace {

constexpr int kLanes = 16;

// Lanes whose sample passes the extremum test against the neighbours
// folded into `most` and `least` so far: a positive sample when no
// neighbour is greater, any other when none is less.
inline __mmask16 extreme(__m512 v, __mmask16 positive, __m512 most, __m512 least) {
  return static_cast<__mmask16>((positive & _mm512_cmp_ps_mask(v, most, _CMP_GE_OQ)) |
                                (~positive & _mm512_cmp_ps_mask(v, least, _CMP_LE_OQ)));
}

}  // namespace

int scan_row_avx512(const float* const neighbours[9], int first, int end, float threshold,
                    int* columns, int& count) {
  const float* const row = neighbours[4];
  const float* const above = neighbours[3];
  const float* const below = neighbours[5];
  const __m512 limit = _mm512_set1_ps(threshold);
  const __m512 zero = _mm512_setzero_ps();
  int c = first;
  for (; c + kLanes <= end; c += kLanes) {
    const __m512 v = _mm512_loadu_ps(row + c);
    const __m512 left = _mm512_loadu_ps(row + c - 1);
    const __m512 right = _mm512_loadu_ps(row + c + 1);
    const __m512 up = _mm512_loadu_ps(above + c);
    const __m512 down = _mm512_loadu_ps(below + c);
    __m512 most = _mm512_max_ps(_mm512_max_ps(left, right), _mm512_max_ps(up, down));
    __m512 least = _mm512_min_ps(_mm512_min_ps(left, right), _mm512_min_ps(up, down));
    const __mmask16 positive = _mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ);
    const __mmask16 strong = _mm512_cmp_ps_mask(_mm512_abs_ps(v), limit, _CMP_GT_OQ);
    // The pre-test and the 4 nearest neighbours of the same level first:
    // most groups end here.
    if (!(strong & extreme(v, positive, most, least))) continue;
    // The rest of this level, then the levels above and below.
    for (int k = 3; k <= 5; k += 2) {
      for (int d = -1; d <= 1; d += 2) {
        const __m512 x = _mm512_loadu_ps(neighbours[k] + c + d);
        most = _mm512_max_ps(most, x);
        least = _mm512_min_ps(least, x);
      }
    }
    if (!(strong & extreme(v, positive, most, least))) continue;
    for (int k : {0, 1, 2, 6, 7, 8}) {
      for (int d = -1; d <= 1; ++d) {
        const __m512 x = _mm512_loadu_ps(neighbours[k] + c + d);
        most = _mm512_max_ps(most, x);
        least = _mm512_min_ps(least, x);
      }
    }
    unsigned passing = static_cast<unsigned>(strong & extreme(v, positive, most, least));
    while (passing) {
      columns[count++] = c + __builtin_ctz(passing);
      passing &= passing - 1;
    }
  }
  return c;
}

}  // namespace sift_internal
