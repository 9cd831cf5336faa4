// Internal to SIFT/: the selection helpers of the kd-tree's construction
// (SIFT/kdtree.h), declared here so that the tests can check them on their
// own. Not part of the feature code's interface; nothing outside SIFT/ and
// its tests includes this header.
#ifndef SCENEWATCH_SIFT_KDTREE_INTERNAL_H_
#define SCENEWATCH_SIFT_KDTREE_INTERNAL_H_

// Value of rank r (0-based) among a[0..n), n >= 1; reorders a.
double select_kth(double* a, int n, int r);
// Partitions a[0..n) around `pivot`, a value present in a: afterwards
// a[0..i] <= pivot with a[i] == pivot, a[i+1..n) > pivot. Returns i.
int partition_values(double* a, int n, double pivot);
// Stable ascending insertion sort of a[0..n).
void sort_small_run(double* a, int n);

#endif  // SCENEWATCH_SIFT_KDTREE_INTERNAL_H_
