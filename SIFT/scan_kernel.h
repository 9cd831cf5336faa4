// Inside the feature detector: the extremum scan of a row of a DoG level,
// sixteen samples at a time (scan_kernel_avx512.cc).
//
// The vector loop is built with other instruction-set flags than the rest of
// the library. It therefore sees only this header: plain declarations, no
// inline function that the linker could take from its object for code that
// runs on processors without those instructions.
#ifndef SCENEWATCH_SIFT_SCAN_KERNEL_H_
#define SCENEWATCH_SIFT_SCAN_KERNEL_H_

namespace sift_internal {

// Scans the columns first, first + 16, ... of a row in groups of 16 while a
// whole group lies before `end`, and appends to columns[count++], in
// increasing order, each column c whose sample v = neighbours[4][c] has
// |v| > threshold and is an extremum of its 26 neighbours: with v > 0 none
// greater, otherwise none less. neighbours[3 * l + r] is row r - 1 around
// the row of level l - 1 around the scanned level, and columns c - 1 to
// c + 1 of each are read. Returns the first column not scanned. `columns`
// needs room for end - first elements. Call only where the processor has
// AVX-512F (vector_loop_supported() in sift.cc).
int scan_row_avx512(const float* const neighbours[9], int first, int end, float threshold,
                    int* columns, int& count);

}  // namespace sift_internal

#endif  // SCENEWATCH_SIFT_SCAN_KERNEL_H_
