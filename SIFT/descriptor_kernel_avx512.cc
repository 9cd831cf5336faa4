// The samples of a descriptor window row inside the grid, and their
// distribution over the histogram, eight at a time: see descriptor_kernel.h.
//
// The grid coordinates of a row's samples are the expressions of the scalar
// loop, one lane a sample; the samples inside the grid are packed together
// in column order.
//
// Each lane is one sample and runs the steps of the scalar distribution in
// sift.cc (distribute_padded and the turn of the direction before it) with
// the same IEEE operations on the same operands: differences, products,
// floors and truncations round in a vector lane exactly as in a scalar
// register, and the library is built with -ffp-contract=off, so no product
// and sum are fused here either. The turn of the direction takes the selects
// of the usual case; a lane that needs more is finished by the scalar loops.
//
// The additions into the histogram stay one sample after the other, in the
// order of the samples. A cell's eight bins are one vector register, and a
// sample adds its two shares of a cell under a mask of its two bins, so no
// other bin of the cell is touched: four masked additions a sample, the same
// four cells and the same sums as the eight scalar additions. The cells stay
// in registers while the samples keep to them.
#include <immintrin.h>

#include <opencv2/core/cvdef.h>

#include "SIFT/descriptor_kernel.h"

namespace sift_internal {
namespace {

constexpr int kLanes = 8;
constexpr int kBins = 8;             // orientation bins of a cell
constexpr int kPaddedWidth = 6;      // cells of a padded row
constexpr double kTwoPi = 2.0 * CV_PI;
constexpr double kGridWidth = 4.0;   // cells of the descriptor grid a side
constexpr double kHalfGrid = 2.0;    // the grid's centre from its first cell
// _mm512_roundscale_pd: to an integer, downward or toward zero, with no
// exception flags.
constexpr int kFloor = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
constexpr int kTruncate = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;

// The four cells of the corner at `cell`: itself, its right neighbour, and
// the two below them.
inline void load_cells(const double* cell, __m512d sums[4]) {
  sums[0] = _mm512_loadu_pd(cell);
  sums[1] = _mm512_loadu_pd(cell + kBins);
  sums[2] = _mm512_loadu_pd(cell + kPaddedWidth * kBins);
  sums[3] = _mm512_loadu_pd(cell + kPaddedWidth * kBins + kBins);
}

inline void store_cells(double* cell, const __m512d sums[4]) {
  _mm512_storeu_pd(cell, sums[0]);
  _mm512_storeu_pd(cell + kBins, sums[1]);
  _mm512_storeu_pd(cell + kPaddedWidth * kBins, sums[2]);
  _mm512_storeu_pd(cell + kPaddedWidth * kBins + kBins, sums[3]);
}

}  // namespace

void distribute_row_avx512(double* hist, int count, const double* cell_row,
                           const double* cell_col, const double* magnitude,
                           const double* direction, double orientation, double bins_per_rad) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d two_pi = _mm512_set1_pd(kTwoPi);
  const __m512d orient = _mm512_set1_pd(orientation);
  const __m512d per_rad = _mm512_set1_pd(bins_per_rad);
  const __m512d width = _mm512_set1_pd(kPaddedWidth);
  const __m512d bins = _mm512_set1_pd(kBins);
  // The four cells of the current sample's corner, held in registers while
  // the samples that follow fall into the same four cells (most do: a cell
  // is several samples wide), so that their sums do not wait on stores.
  int current = -1;
  __m512d sums[4];
  for (int first = 0; first < count; first += kLanes) {
    const int lanes = count - first < kLanes ? count - first : kLanes;
    const __mmask8 valid = static_cast<__mmask8>((1u << lanes) - 1u);
    // Lanes past the samples read zeros: harmless, and nothing is added for
    // them.
    __m512d delta = _mm512_sub_pd(_mm512_maskz_loadu_pd(valid, direction + first), orient);
    delta = _mm512_mask_add_pd(delta, _mm512_cmp_pd_mask(delta, zero, _CMP_LT_OQ), delta, two_pi);
    delta = _mm512_mask_sub_pd(delta, _mm512_cmp_pd_mask(delta, two_pi, _CMP_GE_OQ), delta, two_pi);
    const __mmask8 outside = static_cast<__mmask8>(
        valid & (_mm512_cmp_pd_mask(delta, zero, _CMP_LT_OQ) |
                 _mm512_cmp_pd_mask(delta, two_pi, _CMP_GE_OQ)));
    if (outside) {
      alignas(64) double turned[kLanes];
      _mm512_store_pd(turned, delta);
      for (int k = 0; k < lanes; ++k) {
        while (turned[k] < 0.0) turned[k] += kTwoPi;
        while (turned[k] >= kTwoPi) turned[k] -= kTwoPi;
      }
      delta = _mm512_load_pd(turned);
    }
    const __m512d row = _mm512_maskz_loadu_pd(valid, cell_row + first);
    const __m512d col = _mm512_maskz_loadu_pd(valid, cell_col + first);
    const __m512d m = _mm512_maskz_loadu_pd(valid, magnitude + first);
    const __m512d bin = _mm512_mul_pd(delta, per_rad);
    const __m512d r0 = _mm512_roundscale_pd(row, kFloor);
    const __m512d c0 = _mm512_roundscale_pd(col, kFloor);
    const __m512d o0 = _mm512_roundscale_pd(bin, kTruncate);  // the floor: never negative
    const __m512d dr = _mm512_sub_pd(row, r0);
    const __m512d dc = _mm512_sub_pd(col, c0);
    const __m512d d_o = _mm512_sub_pd(bin, o0);
    const __m512d v_r0 = _mm512_mul_pd(m, _mm512_sub_pd(one, dr));
    const __m512d v_r1 = _mm512_mul_pd(m, dr);
    alignas(64) double w00[kLanes], w01[kLanes], w10[kLanes], w11[kLanes];
    alignas(64) double lower_share[kLanes], upper_share[kLanes];
    alignas(32) int entry[kLanes], lower[kLanes];
    _mm512_store_pd(w00, _mm512_mul_pd(v_r0, _mm512_sub_pd(one, dc)));
    _mm512_store_pd(w01, _mm512_mul_pd(v_r0, dc));
    _mm512_store_pd(w10, _mm512_mul_pd(v_r1, _mm512_sub_pd(one, dc)));
    _mm512_store_pd(w11, _mm512_mul_pd(v_r1, dc));
    _mm512_store_pd(lower_share, _mm512_sub_pd(one, d_o));
    _mm512_store_pd(upper_share, d_o);
    // Cell -1 is margin cell 0; small integers, exact in double.
    const __m512d corner =
        _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_add_pd(r0, one), width),
                                    _mm512_add_pd(c0, one)),
                      bins);
    _mm256_store_si256(reinterpret_cast<__m256i*>(entry), _mm512_cvttpd_epi32(corner));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lower), _mm512_cvttpd_epi32(o0));
    for (int k = 0; k < lanes; ++k) {
      if (entry[k] != current) {
        // The sums of the cells left go back, those of the sample's cells
        // come into registers.
        if (current >= 0) store_cells(hist + current, sums);
        current = entry[k];
        load_cells(hist + current, sums);
      }
      // The bin is 0 to 8: masking is modulo 8, and a bin of exactly 8 (a
      // direction a hair below 2 pi after the multiplication) wraps to 0
      // like bin 7's upper neighbour.
      const unsigned lo = static_cast<unsigned>(lower[k]) & (kBins - 1);
      const unsigned up = (lo + 1) & (kBins - 1);
      const __mmask8 both = static_cast<__mmask8>((1u << lo) | (1u << up));
      const __m512d shares = _mm512_mask_mov_pd(_mm512_set1_pd(lower_share[k]),
                                                static_cast<__mmask8>(1u << up),
                                                _mm512_set1_pd(upper_share[k]));
      const double weights[4] = {w00[k], w01[k], w10[k], w11[k]};
      for (int q = 0; q < 4; ++q) {
        const __m512d added = _mm512_mul_pd(_mm512_set1_pd(weights[q]), shares);
        sums[q] = _mm512_mask_add_pd(sums[q], both, sums[q], added);
      }
    }
  }
  if (current >= 0) store_cells(hist + current, sums);
}

int grid_row_avx512(int i, int first, int last, double cos_t, double sin_t, double hist_width,
                    int* columns, double* cell_row, double* cell_col) {
  const __m512d along_sin = _mm512_set1_pd(i * sin_t);
  const __m512d along_cos = _mm512_set1_pd(i * cos_t);
  const __m512d cos_v = _mm512_set1_pd(cos_t);
  const __m512d sin_v = _mm512_set1_pd(sin_t);
  const __m512d width = _mm512_set1_pd(hist_width);
  const __m512d centre = _mm512_set1_pd(kHalfGrid);
  const __m512d half = _mm512_set1_pd(0.5);
  const __m512d low = _mm512_set1_pd(-1.0);
  const __m512d high = _mm512_set1_pd(kGridWidth);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int count = 0;
  for (int j = first; j <= last; j += kLanes) {
    const int lanes = last - j + 1 < kLanes ? last - j + 1 : kLanes;
    const __mmask8 valid = static_cast<__mmask8>((1u << lanes) - 1u);
    const __m256i column = _mm256_add_epi32(_mm256_set1_epi32(j), lane);
    const __m512d jd = _mm512_cvtepi32_pd(column);
    const __m512d u = _mm512_div_pd(_mm512_sub_pd(_mm512_mul_pd(jd, cos_v), along_sin), width);
    const __m512d v = _mm512_div_pd(_mm512_add_pd(_mm512_mul_pd(jd, sin_v), along_cos), width);
    const __m512d row = _mm512_sub_pd(_mm512_add_pd(v, centre), half);
    const __m512d col = _mm512_sub_pd(_mm512_add_pd(u, centre), half);
    const __mmask8 inside = static_cast<__mmask8>(
        valid & _mm512_cmp_pd_mask(row, low, _CMP_GT_OQ) &
        _mm512_cmp_pd_mask(row, high, _CMP_LT_OQ) & _mm512_cmp_pd_mask(col, low, _CMP_GT_OQ) &
        _mm512_cmp_pd_mask(col, high, _CMP_LT_OQ));
    // Compressed in registers and stored whole: the outputs have room for
    // a vector past the last sample.
    _mm512_storeu_pd(cell_row + count, _mm512_maskz_compress_pd(inside, row));
    _mm512_storeu_pd(cell_col + count, _mm512_maskz_compress_pd(inside, col));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(columns + count),
                        _mm256_maskz_compress_epi32(inside, column));
    count += __builtin_popcount(inside);
  }
  return count;
}

}  // namespace sift_internal
