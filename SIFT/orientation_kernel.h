// Inside the feature detector: the orientation histogram's additions of a
// window row, eight samples' bins at a time (orientation_kernel_avx512.cc).
//
// The vector loop is built with other instruction-set flags than the rest of
// the library. It therefore sees only this header: plain declarations, no
// inline function that the linker could take from its object for code that
// runs on processors without those instructions.
#ifndef SCENEWATCH_SIFT_ORIENTATION_KERNEL_H_
#define SCENEWATCH_SIFT_ORIENTATION_KERNEL_H_

namespace sift_internal {

// Adds `count` samples, in their order, to a histogram of 36 bins stored in
// 40 doubles (the last 4 are room for whole vectors and are left as they
// are): sample k adds weight[k] * magnitude[k] to the bin of its direction
// in [-pi, pi], 36 (direction + pi) / (2 pi) rounded half to even, with 36
// wrapping to 0. The same sums as the scalar loop in sift.cc. Call only
// where the processor has AVX-512F and AVX-512VL (vector_loop_supported()
// in sift.cc).
void orientation_row_avx512(double* hist, int count, const double* magnitude,
                            const double* direction, const double* weight);

}  // namespace sift_internal

#endif  // SCENEWATCH_SIFT_ORIENTATION_KERNEL_H_
