// Kd-tree construction, median selection and best-bin-first search.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "SIFT/kdtree.h"
#include "SIFT/kdtree_internal.h"
#include "SIFT/utils.h"
#include "test_support.h"

namespace {

// A described feature whose x carries an identity, so that records can be
// followed through the in-place reordering.
Feature MakeFeature(int id, std::initializer_list<std::pair<int, double>> elements = {}) {
  // Elements that are not listed keep the value a new Feature starts with; the distance tests
  // further down count on that being zero.
  Feature f;
  // Ids are small whole numbers, which a double holds exactly, so a test can cast x back to an
  // index after the build has moved the record.
  f.x = id;
  f.point = cv::Point2d(id, 0);
  f.descriptor_length = FEATURE_MAX_D;
  for (const auto& [index, value] : elements) f.descriptor[index] = value;
  return f;
}

// Features with random whole-number descriptors in 0..max_value (a small
// max_value makes many equal values).
std::vector<Feature> RandomFeatures(int n, int max_value, unsigned seed) {
  // A fixed seed repeats the same data on each run. The standard fixes the output of mt19937 but
  // not how the distribution maps it, so another standard library may draw other values; the tests
  // therefore check properties instead of stored results.
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> value(0, max_value);
  std::vector<Feature> features(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    features[i] = MakeFeature(i);
    for (int j = 0; j < FEATURE_MAX_D; ++j) features[i].descriptor[j] = value(generator);
  }
  return features;
}

// A query near `base`: each element moved by a few units, kept in 0..255.
Feature Perturbed(const Feature& base, std::mt19937& generator, int spread) {
  std::uniform_int_distribution<int> offset(-spread, spread);
  Feature q = base;
  for (int j = 0; j < FEATURE_MAX_D; ++j) {
    // Whole-number input stays whole, because the offset is an integer and both limits are whole:
    // 250 moved by 10 gives 260 and is cut to 255.
    q.descriptor[j] = std::clamp(q.descriptor[j] + offset(generator), 0.0, 255.0);
  }
  return q;
}

// Visits lower before upper, so the leaves come out in the order of their runs in the feature
// array. The collected pointers are borrowed and hold only while the tree lives.
void CollectLeaves(const KdNode* node, std::vector<const KdNode*>& leaves) {
  if (node == nullptr) return;
  if (node->is_leaf) {
    leaves.push_back(node);
    return;
  }
  CollectLeaves(node->lower.get(), leaves);
  CollectLeaves(node->upper.get(), leaves);
}

// Checks every structural rule of a built tree over `features[0..n)`:
// consecutive child runs covering the parent's, the split on the first
// largest population variance at the lower median, lower <= value < upper.
void ExpectWellFormed(const KdNode* node, const Feature* features, int n) {
  // A failed ASSERT leaves only the current call, so after a fatal failure in a subtree the
  // callers still go on to check its siblings.
  ASSERT_NE(node, nullptr);
  // The run has to lie inside the array before any record is read through it. Both ends are
  // checked against the whole array, not against the parent's run.
  ASSERT_GE(node->features, features);
  ASSERT_LE(node->features + node->feature_count, features + n);
  if (node->is_leaf) {
    EXPECT_EQ(node->lower, nullptr);
    EXPECT_EQ(node->upper, nullptr);
    if (node->feature_count > 1) {
      // A leaf of several records: its lower median was the largest value of
      // the split element, so no record lay above it.
      double largest = -1.0;
      // The test descriptors are not negative, so the starting value of -1 is replaced by the
      // first record.
      for (int i = 0; i < node->feature_count; ++i) {
        EXPECT_LE(node->features[i].descriptor[node->split_index], node->split_value);
        largest = std::max(largest, node->features[i].descriptor[node->split_index]);
      }
      // The records of such a leaf need not be identical. With 0, 1, 1 in the split element the
      // lower median is 1, nothing lies above it, and all three stay together although their
      // variance is not zero.
      EXPECT_EQ(largest, node->split_value);
    } else {
      // A single record leaves nothing to split, so no element is chosen and the index stays at
      // -1.
      EXPECT_EQ(node->split_index, -1);
    }
    return;
  }
  ASSERT_NE(node->lower, nullptr);
  ASSERT_NE(node->upper, nullptr);
  EXPECT_EQ(node->lower->features, node->features);
  // Together with the checks on either side, this rules out a gap or an overlap: lower starts
  // where the parent starts, upper starts where lower ends, and the counts add up.
  EXPECT_EQ(node->upper->features, node->features + node->lower->feature_count);
  EXPECT_EQ(node->lower->feature_count + node->upper->feature_count, node->feature_count);

  // The chosen element has the largest variance. Checked exactly on the
  // whole-number descriptors (n^2 times the variance, in integers), because
  // the children have reordered the run since the split was chosen, and a
  // floating-point sum in another order may break a near-tie differently.
  const int count = node->feature_count;
  // Computes n * sum(v^2) - (sum v)^2, which is n^2 times the population variance. For 3, 5, 7
  // that is 3 * 83 - 15^2 = 24, or 9 times 8/3. The cast drops fractions, so the helper fits
  // whole-number descriptors only. 64 bits are needed: 500 records of 255 already make the first
  // product about 1.6e10.
  auto scaled_variance = [&](int j) {
    long long sum = 0, squares = 0;
    for (int i = 0; i < count; ++i) {
      const auto v = static_cast<long long>(node->features[i].descriptor[j]);
      sum += v;
      squares += v * v;
    }
    return count * squares - sum * sum;
  };
  // Zero is a valid start because the scaled variance cannot be negative; it is zero exactly when
  // all values are equal.
  long long largest = 0;
  for (int j = 0; j < FEATURE_MAX_D; ++j) largest = std::max(largest, scaled_variance(j));
  // Compares the variances and not the indices, so a different element tied for the largest would
  // pass as well.
  EXPECT_EQ(scaled_variance(node->split_index), largest) << "split on element " << node->split_index;
  // The values are copied out so that sorting them leaves the records, and with them the runs of
  // the children, in place.
  std::vector<double> values;
  for (int i = 0; i < count; ++i) values.push_back(node->features[i].descriptor[node->split_index]);
  std::sort(values.begin(), values.end());
  // Integer division picks the lower of the two middle values for an even count: 4 values use
  // index 1, 5 values use index 2.
  EXPECT_EQ(node->split_value, values[(count - 1) / 2]);
  for (int i = 0; i < node->lower->feature_count; ++i) {
    EXPECT_LE(node->lower->features[i].descriptor[node->split_index], node->split_value);
  }
  // Strictly greater, because records equal to the split value belong to the lower child. From 1,
  // 2, 2, 3 the split value is 2, lower gets three records and upper gets one.
  for (int i = 0; i < node->upper->feature_count; ++i) {
    EXPECT_GT(node->upper->features[i].descriptor[node->split_index], node->split_value);
  }
  ExpectWellFormed(node->lower.get(), features, n);
  ExpectWellFormed(node->upper.get(), features, n);
}

// The two trees stand over separate arrays, so addresses cannot be compared directly. Each run is
// compared by its offset from the start of its own array.
void ExpectSameTree(const KdNode* a, const Feature* base_a, const KdNode* b, const Feature* base_b) {
  // Fails and returns when just one side is null, so the reads below find two real nodes.
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (a == nullptr) return;
  EXPECT_EQ(a->split_index, b->split_index);
  EXPECT_EQ(a->split_value, b->split_value);
  EXPECT_EQ(a->is_leaf, b->is_leaf);
  EXPECT_EQ(a->features - base_a, b->features - base_b);
  EXPECT_EQ(a->feature_count, b->feature_count);
  ExpectSameTree(a->lower.get(), base_a, b->lower.get(), base_b);
  ExpectSameTree(a->upper.get(), base_a, b->upper.get(), base_b);
}

// ---------------------------------------------------------------------------
// Selection helpers

TEST(KdTreeSelect, WorkedExample) {
  double values[] = {9, 1, 8, 2, 7, 3, 6};
  // Ranks count from zero: sorted, the values are 1, 2, 3, 6, 7, 8, 9, and rank 3 is 6.
  EXPECT_EQ(select_kth(values, 7, 3), 6.0);
}

TEST(KdTreeSelect, EveryRankOfRandomArraysMatchesSorting) {
  // Sizes around the group size of five and beyond, with many equal values.
  std::mt19937 generator(7);
  for (int n : {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 24, 25, 26, 61, 125, 257}) {
    for (int max_value : {1, 4, 1000}) {
      std::uniform_int_distribution<int> value(0, max_value);
      std::vector<double> original(static_cast<std::size_t>(n));
      for (double& v : original) v = value(generator);
      std::vector<double> sorted = original;
      std::sort(sorted.begin(), sorted.end());
      for (int r = 0; r < n; ++r) {
        // Selection works in place and may reorder its input, so each rank starts from a fresh
        // copy of the unsorted values.
        std::vector<double> work = original;
        ASSERT_EQ(select_kth(work.data(), n, r), sorted[r])
            << "n " << n << " max " << max_value << " r " << r;
        // After sorting, the work array can equal the sorted original only if selection did
        // nothing but permute the values.
        std::sort(work.begin(), work.end());
        ASSERT_EQ(work, sorted) << "select_kth lost or duplicated values";
      }
    }
  }
}

TEST(KdTreeSelect, PartitionPutsPivotLastInLessOrEqualBlock) {
  double values[] = {5, 9, 5, 1, 7, 5, 2};
  const int i = partition_values(values, 7, 5);
  // Five of the seven values are at most 5 (5, 5, 1, 5, 2), so that block fills slots 0 to 4 and
  // the returned index is its last slot.
  EXPECT_EQ(i, 4);
  for (int t = 0; t <= i; ++t) EXPECT_LE(values[t], 5);
  // The pivot occurs three times. It is not enough that the block holds one of them; a pivot has
  // to stand on the boundary itself.
  EXPECT_EQ(values[i], 5);
  for (int t = i + 1; t < 7; ++t) EXPECT_GT(values[t], 5);
}

TEST(KdTreeSelect, SmallRunSortIsAscendingAndStable) {
  // Stability shown on -0.0 and 0.0, which compare equal.
  double values[] = {3, 0.0, -1, -0.0, 2};
  sort_small_run(values, 5);
  EXPECT_EQ(values[0], -1);
  // 0.0 came before -0.0 in the input and must stay ahead of it. EXPECT_EQ cannot tell the two
  // apart, so the sign bit is read instead.
  EXPECT_FALSE(std::signbit(values[1]));
  EXPECT_TRUE(std::signbit(values[2]));
  EXPECT_EQ(values[3], 2);
  EXPECT_EQ(values[4], 3);
}

// ---------------------------------------------------------------------------
// Construction

TEST(KdTreeBuild, NoFeaturesWarnsAndGivesNoTree) {
  CapturedDiagnostics diagnostics;
  Feature one = MakeFeature(0);
  EXPECT_EQ(kdtree_build(nullptr, 3), nullptr);
  EXPECT_EQ(kdtree_build(&one, 0), nullptr);
  EXPECT_EQ(kdtree_build(&one, -1), nullptr);
  ASSERT_EQ(diagnostics.lines().size(), 3u);
  for (const std::string& line : diagnostics.lines()) {
    // The full text is compared, including the source position it names, so a change to any part
    // of the message shows up here.
    EXPECT_EQ(line, "Warning: kdtree_build(): no features, SIFT/kdtree.cc, line 66\n");
  }
}

TEST(KdTreeBuild, UnorderableDescriptorsWarnAndGiveNoTree) {
  // NaN cannot be placed on either side of a split, and a length past the
  // descriptor array would be read out of bounds.
  struct Case {
    const char* name;
    int bad_record;
    int length;
    // Written into element 17 of the bad record. The two length cases put an ordinary value there,
    // so that the length alone is what makes them invalid.
    double element_17;
  };
  const double kKeep = 1.0;  // a whole number, as descriptors hold
  const Case cases[] = {
      {"NaN element", 2, FEATURE_MAX_D, std::numeric_limits<double>::quiet_NaN()},
      {"infinite element", 0, FEATURE_MAX_D, std::numeric_limits<double>::infinity()},
      {"length too long", 1, FEATURE_MAX_D + 1, kKeep},
      {"negative length", 3, -5, kKeep},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the count of one warning from including those of earlier
    // cases.
    CapturedDiagnostics diagnostics;
    std::vector<Feature> features = RandomFeatures(4, 255, 3);
    features[c.bad_record].descriptor_length = c.length;
    features[c.bad_record].descriptor[17] = c.element_17;
    EXPECT_EQ(kdtree_build(features.data(), 4), nullptr) << c.name;
    ASSERT_EQ(diagnostics.lines().size(), 1u) << c.name;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the line begins with this text. The line number after it is left open.
    EXPECT_EQ(diagnostics.lines()[0].rfind("Warning: kdtree_build(): invalid descriptor values, "
                                           "SIFT/kdtree.cc, line ",
                                           0),
              0u)
        << diagnostics.lines()[0];
  }
}

TEST(KdTreeBuild, OneFeatureIsALeafWithoutSplit) {
  Feature one = MakeFeature(0, {{3, 40}});
  KdTree root = kdtree_build(&one, 1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->is_leaf, 1);
  EXPECT_EQ(root->feature_count, 1);
  // The node points into the caller's array and holds no copy, so the array must outlive the tree
  // and must not be reallocated while the tree is in use.
  EXPECT_EQ(root->features, &one);
  EXPECT_EQ(root->split_index, -1);
  EXPECT_EQ(root->lower, nullptr);
  EXPECT_EQ(root->upper, nullptr);
}

TEST(KdTreeBuild, IdenticalDescriptorsMakeOneLeafSplitOnElementZero) {
  Feature features[2] = {MakeFeature(0, {{0, 12}, {9, 30}}), MakeFeature(1, {{0, 12}, {9, 30}})};
  KdTree root = kdtree_build(features, 2);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->is_leaf, 1);
  EXPECT_EQ(root->feature_count, 2);
  // Every element has variance zero and none beats the first, so element 0 is chosen. Its lower
  // median is 12, no record lies above that, and the node stays a leaf even though it has a split.
  EXPECT_EQ(root->split_index, 0);
  EXPECT_EQ(root->split_value, 12);
  EXPECT_EQ(root->lower, nullptr);
  EXPECT_EQ(root->upper, nullptr);
}

TEST(KdTreeBuild, TwoFeaturesDifferingInOneElement) {
  // Given upper-first, so the split has to move the records.
  Feature features[2] = {MakeFeature(0, {{5, 20}}), MakeFeature(1, {{5, 10}})};
  KdTree root = kdtree_build(features, 2);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->is_leaf, 0);
  EXPECT_EQ(root->split_index, 5);
  // The lower median of 10 and 20 is 10, so the record given second becomes the lower child and
  // moves to the front of the array.
  EXPECT_EQ(root->split_value, 10);
  ASSERT_NE(root->lower, nullptr);
  ASSERT_NE(root->upper, nullptr);
  EXPECT_EQ(root->lower->feature_count, 1);
  EXPECT_EQ(root->lower->features->descriptor[5], 10);
  EXPECT_EQ(root->lower->features->x, 1);
  EXPECT_EQ(root->upper->features->descriptor[5], 20);
  EXPECT_EQ(root->lower->is_leaf, 1);
  EXPECT_EQ(root->upper->is_leaf, 1);
}

TEST(KdTreeBuild, ThreeRecordsSplitTwiceAndEndSorted) {
  Feature features[3] = {MakeFeature(0, {{0, 7}}), MakeFeature(1, {{0, 3}}),
                         MakeFeature(2, {{0, 5}})};
  KdTree root = kdtree_build(features, 3);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->split_index, 0);
  // Sorted, the values are 3, 5, 7 and the median is 5, which sends 3 and 5 down and 7 up. The
  // lower pair then splits at its own lower median, 3.
  EXPECT_EQ(root->split_value, 5);
  ASSERT_NE(root->lower, nullptr);
  EXPECT_EQ(root->lower->feature_count, 2);
  EXPECT_EQ(root->lower->features[0].descriptor[0], 3);
  EXPECT_EQ(root->lower->features[1].descriptor[0], 5);
  EXPECT_EQ(root->upper->feature_count, 1);
  EXPECT_EQ(root->upper->features[0].descriptor[0], 7);
  EXPECT_EQ(root->lower->split_value, 3);
  ASSERT_NE(root->lower->lower, nullptr);
  EXPECT_EQ(root->lower->lower->is_leaf, 1);
  EXPECT_EQ(root->lower->upper->is_leaf, 1);
  EXPECT_EQ(features[0].descriptor[0], 3);
  EXPECT_EQ(features[1].descriptor[0], 5);
  EXPECT_EQ(features[2].descriptor[0], 7);
}

TEST(KdTreeBuild, RandomArraysGiveWellFormedTreesAndKeepEveryRecord) {
  struct Case {
    int n;
    int max_value;  // 1 and 3 make runs of equal values and multi-record leaves
  };
  for (const Case c : {Case{2, 1}, Case{37, 1}, Case{200, 3}, Case{500, 255}, Case{1500, 20}}) {
    std::vector<Feature> features = RandomFeatures(c.n, c.max_value, 100 + c.n);
    const std::vector<Feature> original = features;
    KdTree root = kdtree_build(features.data(), c.n);
    ASSERT_NE(root, nullptr);
    ExpectWellFormed(root.get(), features.data(), c.n);

    std::vector<const KdNode*> leaves;
    CollectLeaves(root.get(), leaves);
    int covered = 0;
    for (const KdNode* leaf : leaves) covered += leaf->feature_count;
    // Matching the total shows that the leaves account for as many records as were put in; the ids
    // below show that they are the same records.
    EXPECT_EQ(covered, c.n);

    // A multiset keeps repeated ids, so a count of exactly one per id catches a lost record as
    // well as a duplicated one.
    std::multiset<double> ids;
    for (const Feature& f : features) {
      ids.insert(f.x);
      const Feature& before = original[static_cast<std::size_t>(f.x)];
      EXPECT_EQ(std::memcmp(f.descriptor, before.descriptor, sizeof f.descriptor), 0);
      EXPECT_EQ(f.aux_data, nullptr) << "aux_data came in null and must leave null";
    }
    for (int i = 0; i < c.n; ++i) EXPECT_EQ(ids.count(i), 1u);
  }
}

TEST(KdTreeBuild, AuxDataAndMatchTravelWithTheirRecord) {
  std::vector<Feature> features = RandomFeatures(300, 255, 17);
  // Gives each record a distinct address to carry. The vector is not resized afterwards, so the
  // addresses stay valid.
  std::vector<int> tags(features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    features[i].aux_data = &tags[i];
    // Links each record to the next slot, and the last one, 299, back to slot 0. The build moves
    // records between slots, so afterwards the pointer may lead to a different record.
    features[i].match = &features[(i + 1) % features.size()];  // only compared by address
  }
  std::vector<Feature*> match_of(features.size());
  // Saved before the build, while the slot index and the id in x are still the same number.
  for (std::size_t i = 0; i < features.size(); ++i) match_of[i] = features[i].match;
  KdTree root = kdtree_build(features.data(), static_cast<int>(features.size()));
  ASSERT_NE(root, nullptr);
  for (const Feature& f : features) {
    const auto id = static_cast<std::size_t>(f.x);
    EXPECT_EQ(f.aux_data, &tags[id]);
    EXPECT_EQ(f.match, match_of[id]);
  }
}

TEST(KdTreeBuild, ParallelBuildEqualsSerialBuild) {
  ThreadCountGuard guard;
  const std::vector<Feature> original = RandomFeatures(4000, 40, 5);
  std::vector<Feature> serial = original;
  std::vector<Feature> parallel = original;
  // The thread count is a process-wide OpenCV setting, so it has to be set right before the build
  // it is meant for.
  cv::setNumThreads(1);
  KdTree serial_root = kdtree_build(serial.data(), static_cast<int>(serial.size()));
  cv::setNumThreads(8);
  KdTree parallel_root = kdtree_build(parallel.data(), static_cast<int>(parallel.size()));
  ASSERT_NE(serial_root, nullptr);
  ASSERT_NE(parallel_root, nullptr);
  ExpectSameTree(serial_root.get(), serial.data(), parallel_root.get(), parallel.data());
  for (std::size_t i = 0; i < serial.size(); ++i) {
    // Equal trees alone do not fix the order of records inside a leaf, so the arrays are compared
    // slot by slot too.
    ASSERT_EQ(serial[i].x, parallel[i].x) << "record order differs at " << i;
  }
}

TEST(KdTreeBuild, DestroyingAVeryDeepTreeDoesNotRecurse) {
  // A chain a million nodes deep: recursive release would exhaust the stack.
  Feature feature = MakeFeature(0);
  KdTree root(new KdNode(&feature, 1));
  KdNode* tip = root.get();
  for (int i = 0; i < 1000000; ++i) {
    KdTree child(new KdNode(&feature, 1));
    // The raw pointer is taken before the move, which leaves child empty.
    KdNode* next = child.get();
    // Alternating the side makes the release follow both lower and upper links, not a chain of one
    // kind.
    if (i % 2 == 0) {
      tip->lower = std::move(child);
    } else {
      tip->upper = std::move(child);
    }
    tip = next;
  }
  // Clears the handle as well, so nothing is left for it to release when the test ends.
  kdtree_destroy(root);
  EXPECT_EQ(root, nullptr);
  KdTree empty;
  kdtree_destroy(empty);  // does nothing
  EXPECT_EQ(empty, nullptr);
}

// ---------------------------------------------------------------------------
// Search

// A hand-made leaf over `features`, for runs the builder would never leave
// in one leaf.
KdTree MakeLeaf(Feature* features, int count) {
  // The leaf only points at the records, so the caller has to keep them alive and in place for as
  // long as the leaf is searched.
  KdTree leaf(new KdNode(features, count));
  leaf->is_leaf = 1;
  return leaf;
}

TEST(KdTreeSearch, SingleLeafWithOneFeature) {
  Feature tree_feature = MakeFeature(0, {{0, 3}});
  KdTree root = kdtree_build(&tree_feature, 1);
  const Feature query = MakeFeature(9, {{0, 5}});
  const Neighbours result = kdtree_nearest(root.get(), query);
  // One record cannot fill both slots. The count says how many are valid, and the unused slot
  // holds a null pointer.
  EXPECT_EQ(result.count, 1);
  EXPECT_EQ(result.feature[0], &tree_feature);
  EXPECT_EQ(result.feature[1], nullptr);
  // Only element 0 differs, so the squared distance is (5 - 3)^2 = 4; no root is taken.
  EXPECT_EQ(result.dist_sq[0], 4.0);
}

TEST(KdTreeSearch, NeighbourOrderAndTies) {
  // Each row: squared distances of a leaf's records in run order, and the
  // records expected in slots 0 and 1. Equal distances keep the record seen
  // first ahead, and a full array drops a newcomer equal to its last entry.
  struct Case {
    std::vector<double> dist_sq;
    int first;
    int second;
  };
  const Case cases[] = {
      {{5, 2, 5}, 1, 0},
      {{4, 4}, 0, 1},
      {{4, 4, 4}, 0, 1},
      {{9, 1, 1}, 1, 2},
      {{3, 7, 2, 2}, 2, 3},
      {{8, 6, 7, 5}, 3, 1},
  };
  // Traced for 3, 7, 2, 2: the slots hold 3, then 3 and 7; the first 2 goes in front and drops 7;
  // the second 2 goes behind its equal and drops 3. Records 2 and 3 remain, in that order.
  for (const Case& c : cases) {
    std::vector<Feature> features;
    for (std::size_t i = 0; i < c.dist_sq.size(); ++i) {
      // Squared distance d to the all-zero query: d elements set to 1.
      Feature f = MakeFeature(static_cast<int>(i));
      double remaining = c.dist_sq[i];
      // Each element set to 1 adds exactly 1, so a distance of 5 sets elements 0 to 4. This works
      // only for whole distances no larger than the descriptor length.
      for (int j = 0; remaining > 0; ++j) {
        f.descriptor[j] = 1;
        remaining -= 1;
      }
      features.push_back(f);
    }
    // Made only after the last push_back, since a growing vector would move the records the leaf
    // points to.
    KdTree leaf = MakeLeaf(features.data(), static_cast<int>(features.size()));
    const Feature query = MakeFeature(99);
    const Neighbours result = kdtree_nearest(leaf.get(), query);
    ASSERT_EQ(result.count, 2);
    EXPECT_EQ(result.feature[0], &features[c.first]);
    EXPECT_EQ(result.feature[1], &features[c.second]);
    EXPECT_EQ(result.dist_sq[0], c.dist_sq[c.first]);
    EXPECT_EQ(result.dist_sq[1], c.dist_sq[c.second]);
  }
}

TEST(KdTreeSearch, IncompatibleTreeFeatureRanksLast) {
  Feature features[3] = {MakeFeature(0), MakeFeature(1, {{0, 100}}), MakeFeature(2, {{0, 200}})};
  features[0].descriptor_length = 64;  // identical elements, but not comparable
  KdTree leaf = MakeLeaf(features, 3);
  const Feature query = MakeFeature(9);
  EXPECT_EQ(descriptor_distance_sq(query, features[0]), DBL_MAX);
  EXPECT_EQ(descriptor_distance_sq(query, features[0]), 1.7976931348623157e308);
  const Neighbours result = kdtree_nearest(leaf.get(), query);
  ASSERT_EQ(result.count, 2);
  // Record 0 is met first and takes a slot at the largest distance; the records at 10000 and 40000
  // then push it out.
  EXPECT_EQ(result.feature[0], &features[1]);
  EXPECT_EQ(result.feature[1], &features[2]);

  // Alone in the tree it is still returned, at the largest finite distance.
  KdTree lonely = MakeLeaf(features, 1);
  const Neighbours only = kdtree_nearest(lonely.get(), query);
  ASSERT_EQ(only.count, 1);
  EXPECT_EQ(only.dist_sq[0], DBL_MAX);
}

TEST(KdTreeSearch, DistanceOfOutOfRangeLengthsIsTheLargestDouble) {
  Feature a = MakeFeature(0);
  Feature b = MakeFeature(1);
  // The two lengths are equal, so a mismatch cannot be the reason for the result: it is the range
  // that is refused.
  a.descriptor_length = b.descriptor_length = FEATURE_MAX_D + 50;
  EXPECT_EQ(descriptor_distance_sq(a, b), DBL_MAX);
  a.descriptor_length = b.descriptor_length = 0;
  // With length 0 there is nothing to add up, so the result is zero and not an error value.
  EXPECT_EQ(descriptor_distance_sq(a, b), 0.0);
  a.descriptor_length = b.descriptor_length = FEATURE_MAX_D;
  a.descriptor[0] = 3;
  a.descriptor[127] = -4;
  // 3^2 + (-4)^2 = 25, from one element at the front and one far into the array, so a sum that
  // stops early would miss a part.
  EXPECT_EQ(descriptor_distance_sq(a, b), 25.0);
}

TEST(KdTreeSearch, FailuresWarnWithTheirLines) {
  std::vector<Feature> features = RandomFeatures(40, 255, 21);
  KdTree root = kdtree_build(features.data(), 40);
  ASSERT_NE(root, nullptr);
  {
    CapturedDiagnostics diagnostics;
    const Neighbours result = kdtree_nearest(nullptr, features[0]);
    // -1 marks a failed search, apart from the counts 1 and 2 that report neighbours found.
    EXPECT_EQ(result.count, -1);
    EXPECT_EQ(result.feature[0], nullptr);
    ASSERT_EQ(diagnostics.lines().size(), 1u);
    EXPECT_EQ(diagnostics.lines()[0], "Warning: NULL pointer error, SIFT/kdtree.cc, line 104\n");
  }
  {
    // A query shorter than the tree's split element cannot be compared.
    CapturedDiagnostics diagnostics;
    Feature query = features[0];
    query.descriptor_length = 0;
    const Neighbours result = kdtree_nearest(root.get(), query);
    EXPECT_EQ(result.count, -1);
    EXPECT_EQ(result.feature[0], nullptr);
    // One failure gives two warnings in a fixed order: the descent rejects the query, and the
    // search then finds its queue empty.
    ASSERT_EQ(diagnostics.lines().size(), 2u);
    EXPECT_EQ(diagnostics.lines()[0],
              "Warning: comparing imcompatible descriptors, SIFT/kdtree.cc line 543\n");
    EXPECT_EQ(diagnostics.lines()[1], "Warning: PQ unexpectedly empty, SIFT/kdtree.cc line 125\n");
  }
}

TEST(KdTreeSearch, QueryValuesOutsideKeyRangeAreSafe) {
  // Keys are whole numbers; a huge or NaN query element must not make an
  // undefined integer conversion (UBSan catches one) or lose the search.
  std::vector<Feature> features = RandomFeatures(200, 255, 8);
  KdTree root = kdtree_build(features.data(), 200);
  for (double bad : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
    Feature query = features[3];
    for (int j = 0; j < FEATURE_MAX_D; j += 2) query.descriptor[j] = bad;
    SearchTrace trace;
    const Neighbours result = kdtree_nearest(root.get(), query, &trace);
    // Squaring 1e300 overflows to infinity and NaN stays NaN, so the distances mean nothing here.
    // Only the number of neighbours and of examined leaves is checked.
    EXPECT_EQ(result.count, 2) << bad;
    EXPECT_EQ(trace.leaves_examined, KDTREE_BBF_MAX_LEAVES) << bad;
  }
}

TEST(KdTreeSearch, AtMost50LeavesAndTheFirstDescentIsAmongThem) {
  std::vector<Feature> features = RandomFeatures(400, 255, 31);
  KdTree root = kdtree_build(features.data(), 400);
  std::vector<const KdNode*> leaves;
  CollectLeaves(root.get(), leaves);
  // With more leaves than the limit, it is the limit that ends the searches below, not a lack of
  // leaves.
  ASSERT_GT(leaves.size(), 50u);
  for (const Feature& f : features) {
    SearchTrace trace;
    const Neighbours result = kdtree_nearest(root.get(), f, &trace);
    ASSERT_EQ(result.count, 2);
    EXPECT_EQ(trace.leaves_examined, KDTREE_BBF_MAX_LEAVES);
    // A tree feature used as query descends to its own leaf first, so its
    // first neighbour is itself.
    ASSERT_NE(trace.first_leaf, nullptr);
    // The loop runs over the array as the build left it, so the address of f can be tested
    // directly against the run of the first leaf.
    EXPECT_GE(&f, trace.first_leaf->features);
    EXPECT_LT(&f, trace.first_leaf->features + trace.first_leaf->feature_count);
    EXPECT_EQ(result.feature[0], &f);
    EXPECT_EQ(result.dist_sq[0], 0.0);
  }
}

TEST(KdTreeSearch, TreesOfAtMost50LeavesAreSearchedExactly) {
  // With every leaf examined the search must agree with brute force, bit for
  // bit in the distances: on whole-number descriptors (extraction's, where
  // the search sums in a faster order that is exact there) and on fractional
  // ones (where only the index-order sum gives these bits).
  for (const bool fractional : {false, true}) {
    // Each leaf holds at least one record, so 50 records cannot give more than 50 leaves.
    std::vector<Feature> features = RandomFeatures(50, 255, 41);
    if (fractional) {
      for (Feature& f : features) {
        // Adds 0 to 0.6 depending on the element and up to 0.049 depending on the record: element
        // 8 of record 20 gets 0.1 + 0.02 = 0.12.
        for (int j = 0; j < FEATURE_MAX_D; ++j) f.descriptor[j] += 0.1 * (j % 7) + 1e-3 * f.x;
      }
    }
    KdTree root = kdtree_build(features.data(), 50);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->whole_number_descriptors, !fractional);
    std::vector<const KdNode*> leaves;
    CollectLeaves(root.get(), leaves);
    ASSERT_LE(leaves.size(), 50u);
    std::mt19937 generator(2);
    for (int q = 0; q < 200; ++q) {
      Feature query = Perturbed(features[q % 50], generator, 60);
      if (fractional) query.descriptor[q % FEATURE_MAX_D] += 0.01 * q;
      std::vector<std::pair<double, const Feature*>> all;
      for (const Feature& f : features) all.emplace_back(descriptor_distance_sq(query, f), &f);
      // Pairs sort by distance and then by address, so the order among equal distances says
      // nothing about which record the search should return.
      std::sort(all.begin(), all.end());
      SearchTrace trace;
      const Neighbours result = kdtree_nearest(root.get(), query, &trace);
      ASSERT_EQ(result.count, 2);
      EXPECT_EQ(trace.leaves_examined, static_cast<int>(leaves.size()));
      EXPECT_EQ(result.dist_sq[0], all[0].first) << "fractional " << fractional;
      EXPECT_EQ(result.dist_sq[1], all[1].first) << "fractional " << fractional;
      // Which records fill the two slots is settled only if neither the first and second nor the
      // second and third distances tie. Otherwise only the distances are compared.
      if (all[0].first != all[1].first && all[1].first != all[2].first) {
        EXPECT_EQ(result.feature[0], all[0].second);
        EXPECT_EQ(result.feature[1], all[1].second);
      }
    }
  }
}

TEST(KdTreeSearch, SearchWritesNothingIntoTheFeatures) {
  std::vector<Feature> features = RandomFeatures(600, 255, 51);
  std::vector<int> tags(features.size());
  // Non-null tags make any write to aux_data during a search visible, even one that resets it to
  // null.
  for (std::size_t i = 0; i < features.size(); ++i) features[i].aux_data = &tags[i];
  KdTree root = kdtree_build(features.data(), 600);
  // Copied after the build, because the build itself reorders the records; from here on nothing
  // may change.
  const std::vector<Feature> before = features;
  std::mt19937 generator(3);
  std::vector<Feature> queries;
  for (int q = 0; q < 300; ++q) queries.push_back(Perturbed(features[q], generator, 10));
  Feature incompatible = queries[0];
  incompatible.descriptor_length = 1;
  queries.push_back(incompatible);  // a failing search restores just the same
  {
    CapturedDiagnostics quiet;
    kdtree_nearest_all(root.get(), queries.data(), static_cast<int>(queries.size()));
    kdtree_nearest(nullptr, queries[0]);
  }
  for (std::size_t i = 0; i < features.size(); ++i) {
    EXPECT_EQ(features[i].aux_data, before[i].aux_data);
    EXPECT_EQ(features[i].match, before[i].match);
    EXPECT_EQ(features[i].x, before[i].x);
    EXPECT_EQ(std::memcmp(features[i].descriptor, before[i].descriptor, sizeof before[i].descriptor),
              0);
  }
}

TEST(KdTreeSearch, ParallelQueriesEqualSerialQueries) {
  // Exact equality: the queries share nothing, so threads may change the
  // schedule but never a neighbour or a distance.
  ThreadCountGuard guard;
  std::vector<Feature> features = RandomFeatures(3000, 255, 61);
  KdTree root = kdtree_build(features.data(), 3000);
  std::mt19937 generator(4);
  std::vector<Feature> queries;
  // 7 and 3000 share no factor, so the 2500 queries start from different records, spread over the
  // array: query 429 uses record 3003 % 3000 = 3.
  for (int q = 0; q < 2500; ++q) queries.push_back(Perturbed(features[(q * 7) % 3000], generator, 25));

  cv::setNumThreads(1);
  const std::vector<Neighbours> serial =
      kdtree_nearest_all(root.get(), queries.data(), static_cast<int>(queries.size()));
  cv::setNumThreads(8);
  const std::vector<Neighbours> parallel =
      kdtree_nearest_all(root.get(), queries.data(), static_cast<int>(queries.size()));
  ASSERT_EQ(serial.size(), queries.size());
  ASSERT_EQ(parallel.size(), queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q) {
    // A separate single search is the reference for both batches, which also shows that result q
    // belongs to query q whatever thread handled it.
    const Neighbours one = kdtree_nearest(root.get(), queries[q]);
    for (const Neighbours* other : {&serial[q], &parallel[q]}) {
      ASSERT_EQ(other->count, one.count) << q;
      EXPECT_EQ(other->feature, one.feature) << q;
      EXPECT_EQ(other->dist_sq[0], one.dist_sq[0]) << q;
      EXPECT_EQ(other->dist_sq[1], one.dist_sq[1]) << q;
    }
  }
  // An empty batch gives an empty result, even with a valid tree and query pointer.
  EXPECT_TRUE(kdtree_nearest_all(root.get(), queries.data(), 0).empty());
}

}  // namespace
