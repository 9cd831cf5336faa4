// Kd-tree over feature descriptors with best-bin-first nearest-neighbour search.
#ifndef SCENEWATCH_SIFT_KDTREE_H_
#define SCENEWATCH_SIFT_KDTREE_H_

#include <array>
#include <memory>
#include <vector>

#include "SIFT/sift.h"

struct KdNode;
struct KdNodeDeleter {
  void operator()(KdNode* node) const;
};
using KdTree = std::unique_ptr<KdNode, KdNodeDeleter>;

// Builds a tree over the caller's `n` features, permuting them in place.
// Returns an empty tree (and warns) when there are no features.
KdTree kdtree_build(Feature* features, int n);

// Up to two nearest neighbours of `query`, nearest first.
struct Neighbours {
  int count = 0;  // 0..2, or -1 on failure
  std::array<Feature*, 2> feature = {nullptr, nullptr};
};

// Best-bin-first search, at most 50 leaves examined. Writes nothing into the
// tree's features, so queries may run concurrently.
Neighbours kdtree_nearest(const KdNode* root, const Feature& query);

// The nearest-neighbour queries of `queries[0..n)`, in parallel; element i is
// the result of query i, equal to the serial result.
std::vector<Neighbours> kdtree_nearest_all(const KdNode* root, const Feature* queries, int n);

// Squared Euclidean distance of two descriptors (a large value and a warning
// when their lengths differ).
double descriptor_distance_sq(const Feature& a, const Feature& b);

#endif  // SCENEWATCH_SIFT_KDTREE_H_
