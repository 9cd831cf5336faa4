#include "SIFT/kdtree.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include <opencv2/core.hpp>

#include "SIFT/kdtree_internal.h"
#include "SIFT/minpq.h"
#include "SIFT/utils.h"

namespace {

// Line numbers that the diagnostics of this module print; they are part of
// the message catalogue and do not follow this file's own numbering.
constexpr int kNoFeaturesLine = 66;
constexpr int kNullPointerLine = 104;
constexpr int kPopEmptyLine = 117;
constexpr int kDescentFailedLine = 125;
constexpr int kOutOfMemoryLine = 136;
constexpr int kIncompatibleLine = 543;
constexpr int kPushFailedLine = 560;

KdTree make_node(Feature* features, int count) {
  return KdTree(new KdNode(features, count));
}

// Releases a subtree with O(1) extra memory: right rotations turn every
// `lower` link into an `upper` link, so the nodes form a chain that is freed
// from the top. Each freed node has null children by then, so no destructor
// recurses, whatever the depth of the tree.
void release_subtree(KdTree node) {
  while (node) {
    if (node->lower) {
      KdTree lower = std::move(node->lower);
      node->lower = std::move(lower->upper);
      lower->upper = std::move(node);
      node = std::move(lower);
    } else {
      KdTree next = std::move(node->upper);
      node = std::move(next);
    }
  }
}

// Whether the records can be ordered by every element the build reads:
// descriptor lengths must index the descriptor array, and NaN has no place in
// the less-or-equal splits (the median selection relies on finding its pivot).
bool descriptors_orderable(const Feature* features, int n) {
  for (int i = 0; i < n; ++i) {
    if (features[i].descriptor_length < 0 || features[i].descriptor_length > FEATURE_MAX_D) {
      return false;
    }
  }
  const int d = features[0].descriptor_length;
  bool finite = true;  // without an early exit, so that the loop vectorises
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) finite &= std::fabs(features[i].descriptor[j]) <= DBL_MAX;
  }
  return finite;
}

// Largest magnitude of a whole-number element for which a squared distance
// is exact in floating point: 128 squared differences of at most 2^21 sum to
// at most 2^49, below the 2^53 up to which doubles hold every integer.
constexpr double kExactElementBound = 1048576.0;  // 2^20

bool whole_numbers(const double* values, int length) {
  // Adding and removing 2^52 rounds a magnitude below 2^52 to an integer.
  // The bound fails for NaN and infinity. Branch-free, so that it vectorises.
  constexpr double kRoundingShift = 4503599627370496.0;  // 2^52
  bool whole = true;
  for (int i = 0; i < length; ++i) {
    const double a = std::fabs(values[i]);
    whole &= (a <= kExactElementBound) & ((a + kRoundingShift) - kRoundingShift == a);
  }
  return whole;
}

// Whether every descriptor element of the records is a whole number within
// kExactElementBound, as extraction's 0..255 always are.
bool all_whole_numbers(const Feature* features, int n) {
  for (int i = 0; i < n; ++i) {
    if (!whole_numbers(features[i].descriptor, features[i].descriptor_length)) return false;
  }
  return true;
}

// descriptor_distance_sq for descriptors of equal, valid length whose
// elements are all whole numbers within kExactElementBound. Every partial sum
// is then an integer below 2^53 and exact, so the sum comes out bit for bit
// as the index-order sum whatever the order; eight independent accumulators
// let the additions overlap instead of waiting on one another.
double exact_distance_sq(const double* a, const double* b, int length) {
  double sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= length; i += 8) {
    for (int k = 0; k < 8; ++k) {
      const double diff = a[i + k] - b[i + k];
      sums[k] += diff * diff;
    }
  }
  for (; i < length; ++i) {
    const double diff = a[i] - b[i];
    sums[0] += diff * diff;
  }
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

// Population variance of elements 0..d-1 over the records: for each element
// the mean, then the mean squared deviation from it, each sum taken over the
// records in array order, as a column-by-column loop would. Walking record
// by record visits each 1 KiB record once per pass instead of once per
// element.
void element_variances(const Feature* records, int n, int d, double* variance) {
  std::array<double, FEATURE_MAX_D> mean{};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) mean[j] += records[i].descriptor[j];
  }
  for (int j = 0; j < d; ++j) mean[j] /= n;
  std::array<double, FEATURE_MAX_D> squares{};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) {
      const double diff = records[i].descriptor[j] - mean[j];
      squares[j] += diff * diff;
    }
  }
  for (int j = 0; j < d; ++j) variance[j] = squares[j] / n;
}

// Picks the element of largest population variance and its lower median.
void choose_split(KdNode& node) {
  const int n = node.feature_count;
  const Feature* records = node.features;
  const int d = records[0].descriptor_length;
  std::array<double, FEATURE_MAX_D> variance{};
  element_variances(records, n, d, variance.data());
  // The lowest index wins ties, and index 0 is chosen when all are 0.
  int split_index = 0;
  double best = 0.0;
  for (int j = 0; j < d; ++j) {
    const double var = variance[j];
    if (var > best) {
      best = var;
      split_index = j;
    }
  }
  node.split_index = split_index;

  std::vector<double> values(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values[i] = records[i].descriptor[split_index];
  node.split_value = select_kth(values.data(), n, (n - 1) / 2);
}

// Moves the records <= split_value to the front of the run, one with the
// split value last among them, and makes the children (or a leaf when no
// record lies above the split value).
void split_features(KdNode& node) {
  const int n = node.feature_count;
  const int k = node.split_index;
  const double v = node.split_value;
  Feature* records = node.features;
  int j = -1;
  int p = -1;
  for (int i = 0; i < n; ++i) {
    if (records[i].descriptor[k] <= v) {
      ++j;
      if (j != i) std::swap(records[j], records[i]);  // a self-swap would copy 3 KiB for nothing
      if (records[j].descriptor[k] == v) p = j;
    }
  }
  // The split value is the value of some record, so p is always found for
  // the finite descriptors kdtree_build admits; the guard keeps the swap in
  // bounds regardless.
  if (p >= 0 && p != j) std::swap(records[p], records[j]);
  if (j == n - 1 || j < 0) {
    node.is_leaf = 1;
    return;
  }
  node.lower = make_node(records, j + 1);
  node.upper = make_node(records + j + 1, n - j - 1);
  node.lower->whole_number_descriptors = node.whole_number_descriptors;
  node.upper->whole_number_descriptors = node.whole_number_descriptors;
}

// Splits one node; returns false if it became a leaf.
bool expand_node(KdNode& node) {
  if (node.feature_count <= 1) {
    node.is_leaf = 1;
    return false;
  }
  choose_split(node);
  split_features(node);
  return !node.is_leaf;
}

// Grows a subtree completely. An explicit stack instead of recursion: a run
// of equal values can peel records off one by one, and such a tree may be far
// deeper than the call stack allows.
void grow_subtree(KdNode* root) {
  std::vector<KdNode*> pending{root};
  while (!pending.empty()) {
    KdNode* node = pending.back();
    pending.pop_back();
    if (expand_node(*node)) {
      pending.push_back(node->upper.get());
      pending.push_back(node->lower.get());
    }
  }
}

// Grows the whole tree. Subtrees cover disjoint runs of the array and each is
// built by the same deterministic steps, so they can be grown on separate
// threads with a result identical to the serial build: the top levels are
// split serially until there is a subtree per thread, and those are grown in
// parallel. (Splitting the top nodes themselves over threads does not pay:
// their passes over the records are bound by memory bandwidth, and measured
// slower than one thread.)
void grow_tree(KdNode* root) {
  const int threads = cv::getNumThreads();
  // Too few records to be worth the hand-off.
  constexpr int kMinParallelRecords = 256;
  if (threads <= 1 || root->feature_count < kMinParallelRecords) {
    grow_subtree(root);
    return;
  }
  std::vector<KdNode*> level{root};
  std::vector<KdNode*> next;
  while (!level.empty() && level.size() < static_cast<std::size_t>(threads)) {
    next.clear();
    for (KdNode* node : level) {
      if (expand_node(*node)) {
        next.push_back(node->lower.get());
        next.push_back(node->upper.get());
      }
    }
    level.swap(next);
  }
  cv::parallel_for_(cv::Range(0, static_cast<int>(level.size())),
                    [&level](const cv::Range& range) {
                      for (int i = range.start; i < range.end; ++i) grow_subtree(level[i]);
                    });
}

// Converts the distance of a query element to a split value into a queue key.
// Descriptor elements are whole numbers, so truncation is exact for them;
// anything a 32-bit key cannot hold (huge values, NaN) goes last instead of
// being an undefined conversion.
int queue_key(double split_value, double v) {
  const double distance = std::fabs(split_value - v);
  if (!(distance < static_cast<double>(MINPQ_PLACEHOLDER_KEY))) return MINPQ_PLACEHOLDER_KEY;
  return static_cast<int>(distance);
}

// Walks from `node` to a leaf along the query's side of each split, queueing
// the side not taken. Null on failure, after its warning.
const KdNode* descend_to_leaf(const KdNode* node, const Feature& query, MinQueue& queue) {
  while (node != nullptr && !node->is_leaf) {
    if (node->split_index >= query.descriptor_length) {
      report_warning("Warning: comparing imcompatible descriptors, %s line %d\n", kKdtreeSourcePath,
                     kIncompatibleLine);
      return nullptr;
    }
    const double v = query.descriptor[node->split_index];
    const KdNode* next;
    const KdNode* other;
    // Equality goes to `lower`, as in construction.
    if (v <= node->split_value) {
      next = node->lower.get();
      other = node->upper.get();
    } else {
      next = node->upper.get();
      other = node->lower.get();
    }
    if (minpq_push(queue, other, queue_key(node->split_value, v)) != 0) {
      report_warning("Warning: unable to insert into PQ, %s, line %d\n", kKdtreeSourcePath,
                     kPushFailedLine);
      return nullptr;
    }
    node = next;
  }
  return node;
}

// Keeps the two nearest candidates, sorted by distance. A candidate at the
// same distance as a kept one goes behind it, and is dropped when the array
// is full, so neighbours found earlier win ties. Returns 1 if the array grew.
int keep_nearest(Feature* candidate, double dist_sq, Neighbours& nbrs, int n) {
  constexpr int k = KDTREE_BBF_NEIGHBOURS;
  if (n == 0) {
    nbrs.feature[0] = candidate;
    nbrs.dist_sq[0] = dist_sq;
    return 1;
  }
  if (dist_sq >= nbrs.dist_sq[n - 1]) {
    if (n == k) return 0;
    nbrs.feature[n] = candidate;
    nbrs.dist_sq[n] = dist_sq;
    return 1;
  }
  int grew = 0;
  if (n < k) {
    nbrs.feature[n] = nbrs.feature[n - 1];
    nbrs.dist_sq[n] = nbrs.dist_sq[n - 1];
    grew = 1;
  }
  int i = n - 2;
  while (i >= 0 && nbrs.dist_sq[i] > dist_sq) {
    nbrs.feature[i + 1] = nbrs.feature[i];
    nbrs.dist_sq[i + 1] = nbrs.dist_sq[i];
    --i;
  }
  nbrs.feature[i + 1] = candidate;
  nbrs.dist_sq[i + 1] = dist_sq;
  return grew;
}

Neighbours failed_search() {
  Neighbours failed;
  failed.count = -1;
  return failed;
}

}  // namespace

KdNode::~KdNode() {
  release_subtree(std::move(lower));
  release_subtree(std::move(upper));
}

void KdNodeDeleter::operator()(KdNode* node) const { delete node; }

KdTree kdtree_build(Feature* features, int n) {
  if (features == nullptr || n <= 0) {
    report_warning("Warning: kdtree_build(): no features, %s, line %d\n", kKdtreeSourcePath,
                   kNoFeaturesLine);
    return KdTree();
  }
  if (!descriptors_orderable(features, n)) {
    report_warning("Warning: kdtree_build(): invalid descriptor values, %s, line %d\n",
                   kKdtreeSourcePath, __LINE__);
    return KdTree();
  }
  KdTree root = make_node(features, n);
  // Children inherit the flag as they are made (split_features), which
  // spares a walk over every node afterwards.
  root->whole_number_descriptors = all_whole_numbers(features, n);
  grow_tree(root.get());
  return root;
}

void kdtree_destroy(KdTree& root) { root.reset(); }

double descriptor_distance_sq(const Feature& a, const Feature& b) {
  const int length = a.descriptor_length;
  if (length != b.descriptor_length || length < 0 || length > FEATURE_MAX_D) {
    return std::numeric_limits<double>::max();
  }
  double sum = 0.0;
  for (int i = 0; i < length; ++i) {
    const double diff = a.descriptor[i] - b.descriptor[i];
    sum += diff * diff;
  }
  return sum;
}

Neighbours kdtree_nearest(const KdNode* root, const Feature& query) {
  return kdtree_nearest(root, query, nullptr);
}

Neighbours kdtree_nearest(const KdNode* root, const Feature& query, SearchTrace* trace) {
  if (trace != nullptr) *trace = SearchTrace{};
  if (root == nullptr) {
    report_warning("Warning: NULL pointer error, %s, line %d\n", kKdtreeSourcePath,
                   kNullPointerLine);
    return failed_search();
  }
  MinQueue queue;
  try {
    queue = minpq_create();
  } catch (const std::bad_alloc&) {
    report_warning("Warning: unable to allocate memory, %s line %d\n", kKdtreeSourcePath,
                   kOutOfMemoryLine);
    return failed_search();
  }
  minpq_push(queue, root, 0);

  // Whole-number descriptors on both sides allow the faster exact sum.
  const bool exact_query = root->whole_number_descriptors && query.descriptor_length >= 0 &&
                           query.descriptor_length <= FEATURE_MAX_D &&
                           whole_numbers(query.descriptor, query.descriptor_length);
  Neighbours result;
  int n = 0;
  int leaves = 0;
  while (queue.used > 0 && leaves < KDTREE_BBF_MAX_LEAVES) {
    const auto* node = static_cast<const KdNode*>(minpq_pop_min(queue));
    if (node == nullptr) {
      report_warning("Warning: PQ unexpectedly empty, %s line %d\n", kKdtreeSourcePath,
                     kPopEmptyLine);
      return failed_search();
    }
    const KdNode* leaf = descend_to_leaf(node, query, queue);
    if (leaf == nullptr) {
      report_warning("Warning: PQ unexpectedly empty, %s line %d\n", kKdtreeSourcePath,
                     kDescentFailedLine);
      return failed_search();
    }
    if (trace != nullptr && leaves == 0) trace->first_leaf = leaf;
    for (int i = 0; i < leaf->feature_count; ++i) {
      Feature* candidate = leaf->features + i;
      const double dist_sq =
          exact_query && candidate->descriptor_length == query.descriptor_length
              ? exact_distance_sq(query.descriptor, candidate->descriptor, query.descriptor_length)
              : descriptor_distance_sq(query, *candidate);
      n += keep_nearest(candidate, dist_sq, result, n);
    }
    ++leaves;
  }
  if (trace != nullptr) trace->leaves_examined = leaves;
  result.count = n;
  return result;
}

std::vector<Neighbours> kdtree_nearest_all(const KdNode* root, const Feature* queries, int n) {
  if (n <= 0) return {};
  std::vector<Neighbours> results(static_cast<std::size_t>(n));
  if (queries == nullptr) {
    report_warning("Warning: NULL pointer error, %s, line %d\n", kKdtreeSourcePath,
                   kNullPointerLine);
    std::fill(results.begin(), results.end(), failed_search());
    return results;
  }
  // Each query writes only its own element, and a search reads the tree and
  // the features without writing, so the split into stripes cannot change
  // any result.
  cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) results[i] = kdtree_nearest(root, queries[i]);
  });
  return results;
}

void sort_small_run(double* a, int n) {
  for (int i = 1; i < n; ++i) {
    const double value = a[i];
    int j = i - 1;
    while (j >= 0 && a[j] > value) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = value;
  }
}

int partition_values(double* a, int n, double pivot) {
  int i = -1;
  int p = -1;
  for (int t = 0; t < n; ++t) {
    if (a[t] <= pivot) {
      ++i;
      std::swap(a[i], a[t]);
      if (a[i] == pivot) p = i;
    }
  }
  // Only a pivot that is not in the array (NaN) leaves p unset; the copy is
  // then skipped so that nothing is written out of bounds.
  if (p >= 0) {
    a[p] = a[i];
    a[i] = pivot;
  }
  return i;
}

double select_kth(double* a, int n, int r) {
  if (n <= 0) return 0.0;
  r = std::clamp(r, 0, n - 1);
  std::vector<double> medians;
  // The recursion on the chosen side is a loop; only the median-of-medians
  // step recurses, on a fifth of the values.
  for (;;) {
    if (n == 1) return a[0];
    const int full = n / 5;
    const int rem = n - 5 * full;
    const int groups = (n + 4) / 5;
    for (int g = 0; g < full; ++g) sort_small_run(a + 5 * g, 5);
    sort_small_run(a + 5 * full, rem);

    medians.resize(static_cast<std::size_t>(groups));
    for (int g = 0; g < full; ++g) medians[g] = a[5 * g + 2];
    if (rem > 0) medians[full] = a[n - 1 - rem / 2];
    const int m = groups;
    const double pivot = select_kth(medians.data(), m, (m - 1) / 2);

    const int j = partition_values(a, n, pivot);
    if (r == j) return pivot;
    if (r < j) {
      n = j;
    } else {
      a += j + 1;
      n -= j + 1;
      r -= j + 1;
    }
    if (n <= 0) return pivot;  // unreachable for values that contain their pivot
  }
}
