// Inside the feature detector: the samples of a descriptor window row that
// fall into the grid, and their distribution over the histogram, eight
// samples at a time (descriptor_kernel_avx512.cc).
//
// The vector loop is built with other instruction-set flags than the rest of
// the library. It therefore sees only this header: plain declarations, no
// inline function that the linker could take from its object for code that
// runs on processors without those instructions.
#ifndef SCENEWATCH_SIFT_DESCRIPTOR_KERNEL_H_
#define SCENEWATCH_SIFT_DESCRIPTOR_KERNEL_H_

namespace sift_internal {

// Adds `count` samples, in their order, to a descriptor histogram with a
// margin of one cell on every side (6 x 6 cells of 8 bins, row by row):
// sample k lies at cell coordinates (cell_row[k], cell_col[k]), both in
// (-1, 4), with the weighted magnitude magnitude[k] >= 0 and the gradient
// direction direction[k]; its bin is (direction - orientation) turned into
// [0, 2 pi), times bins_per_rad. Every entry receives the same sums, in the
// same order, as from the scalar distribution in sift.cc. Call only where
// the processor has AVX-512F and AVX-512VL (vector_loop_supported() in sift.cc).
void distribute_row_avx512(double* hist, int count, const double* cell_row,
                           const double* cell_col, const double* magnitude,
                           const double* direction, double orientation, double bins_per_rad);

// The columns j = first..last of descriptor window row i whose sample lies
// inside the grid: with u = (j cos_t - i sin_t) / hist_width and
// v = (j sin_t + i cos_t) / hist_width, cell row v + 2 - 0.5 and cell
// column u + 2 - 0.5 both in (-1, 4). Writes, in column order, each such
// column and its cell coordinates, and returns their number; each output
// needs room for 8 elements past the last column written. Call only where
// the processor has AVX-512F and AVX-512VL (vector_loop_supported() in sift.cc).
int grid_row_avx512(int i, int first, int last, double cos_t, double sin_t, double hist_width,
                    int* columns, double* cell_row, double* cell_col);

}  // namespace sift_internal

#endif  // SCENEWATCH_SIFT_DESCRIPTOR_KERNEL_H_
