// Inside the feature detector: the distribution of a row of descriptor
// samples over the histogram, eight samples at a time
// (descriptor_kernel_avx512.cc).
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
// avx512_descriptor_supported() (sift.cc) is true.
void distribute_row_avx512(double* hist, int count, const double* cell_row,
                           const double* cell_col, const double* magnitude,
                           const double* direction, double orientation, double bins_per_rad);

}  // namespace sift_internal

#endif  // SCENEWATCH_SIFT_DESCRIPTOR_KERNEL_H_
