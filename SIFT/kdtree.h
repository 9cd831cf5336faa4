// Kd-tree over feature descriptors with best-bin-first nearest-neighbour search.
//
// The tree is built over the caller's own array of features: construction
// permutes that array in place so that every node covers one contiguous run
// of it, and the nodes only point into the array. The array must outlive the
// tree and must not be reordered while the tree is in use. Each internal node
// splits on the descriptor element of largest (population) variance among its
// features, at the lower median of that element, which a worst-case linear
// selection (median of medians of groups of five) finds.
//
// The search never writes into the features: the per-candidate distances live
// beside the search instead of in the features' aux_data slots, so any number
// of searches may run over one tree at once.
#ifndef SCENEWATCH_SIFT_KDTREE_H_
#define SCENEWATCH_SIFT_KDTREE_H_

#include <array>
#include <memory>
#include <vector>

#include "SIFT/sift.h"

// Neighbours a search returns.
constexpr int KDTREE_BBF_NEIGHBOURS = 2;
// Leaves a search examines at most; the answer is approximate beyond that.
constexpr int KDTREE_BBF_MAX_LEAVES = 50;

struct KdNode;
struct KdNodeDeleter {
  void operator()(KdNode* node) const;
};
// Owning handle of a (sub)tree. Releasing it releases every node below it,
// without recursion, so arbitrarily deep trees are safe to drop.
using KdTree = std::unique_ptr<KdNode, KdNodeDeleter>;

struct KdNode {
  KdNode(Feature* node_features, int count) : features(node_features), feature_count(count) {}
  ~KdNode();
  KdNode(const KdNode&) = delete;
  KdNode& operator=(const KdNode&) = delete;

  // Descriptor element the node splits on. -1 in a new node and in a leaf
  // made because it held 0 or 1 record; a leaf made because every record fell
  // on the lower side keeps the index chosen for it.
  int split_index = -1;
  double split_value = 0.0;  // records <= split_value go to `lower`
  int is_leaf = 0;           // 1 for a leaf
  Feature* features;         // first record of the run, not owned
  int feature_count;         // records in the run
  KdTree lower;              // first part of the run; null in a leaf
  KdTree upper;              // rest of the run; null in a leaf
  // Set by kdtree_build when every descriptor element of the tree is a whole
  // number (as extraction's are): the search may then sum squared distances
  // in any order, the result being exact.
  bool whole_number_descriptors = false;
};

// Builds a tree over the caller's `n` features, permuting them in place
// (whole records move, with their `match` and `aux_data`). Returns an empty
// tree and warns when there are no features, or when a descriptor length is
// outside 0..FEATURE_MAX_D or a descriptor element is not a finite number,
// since neither can be ordered. Records are expected to share one
// descriptor length; the split elements come from the first record's length.
KdTree kdtree_build(Feature* features, int n);

// Releases the tree and sets the handle to null; does nothing for an empty
// handle. Leaves the feature array alone. Equivalent to `root.reset()`.
void kdtree_destroy(KdTree& root);

// Up to two nearest neighbours of `query`, nearest first.
struct Neighbours {
  int count = 0;  // 0..2, or -1 on failure
  std::array<Feature*, 2> feature = {nullptr, nullptr};
  // Squared descriptor distance of each neighbour to the query.
  std::array<double, 2> dist_sq = {0.0, 0.0};
};

// What one search did, for tests and measurements.
struct SearchTrace {
  int leaves_examined = 0;
  const KdNode* first_leaf = nullptr;  // the leaf the first descent reached
};

// Best-bin-first search, at most 50 leaves examined. Writes nothing into the
// tree's features, so queries may run concurrently. Among candidates at equal
// distance the one examined first ranks first. Fails (count -1, warning) for
// an empty tree, or when the descent meets a split element at or beyond the
// query's descriptor length.
Neighbours kdtree_nearest(const KdNode* root, const Feature& query);
Neighbours kdtree_nearest(const KdNode* root, const Feature& query, SearchTrace* trace);

// The nearest-neighbour queries of `queries[0..n)`, in parallel over the
// queries (cv::parallel_for_); element i is the result of query i, equal to
// the serial result whatever the thread count. Empty for n <= 0.
std::vector<Neighbours> kdtree_nearest_all(const KdNode* root, const Feature* queries, int n);

// Squared Euclidean distance of two descriptors, summed in index order. The
// largest finite double, without a message, when their lengths differ (or a
// length is outside 0..FEATURE_MAX_D), so such a pair ranks behind every
// comparable one.
double descriptor_distance_sq(const Feature& a, const Feature& b);

#endif  // SCENEWATCH_SIFT_KDTREE_H_
