// RANSAC homography: consensus sizes, least squares, sampling and stop rule.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "SIFT/utils.h"
#include "test_support.h"
#include "SIFT/xform.h"
#include "SIFT/xform_internal.h"

namespace {

// A mild perspective map of an 800 x 600 frame.
const cv::Matx33d kTrueH(0.92, 0.06, 14.0,   //
                         -0.05, 1.04, -9.0,  //
                         6e-5, -4e-5, 1.0);
const cv::Matx33d kOtherH(1.0, 0.0, 150.0,  //
                          0.0, 1.0, -80.0,  //
                          0.0, 0.0, 1.0);

cv::Point2d Apply(const cv::Matx33d& H, const cv::Point2d& p) {
  const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1.0);
  return cv::Point2d(q[0] / q[2], q[1] / q[2]);
}

// Features with match links into a second array that the object owns. Every
// `unmatched_every`-th feature gets no link, as in a real alignment.
struct MatchedFeatures {
  std::vector<Feature> features;
  std::vector<Feature> targets;

  void Add(const cv::Point2d& from, const cv::Point2d& to) { pairs.emplace_back(from, to); }
  void AddUnmatched(const cv::Point2d& at) { pairs.emplace_back(at, std::nullopt); }

  // Call once after adding: lays out the arrays and sets the links.
  void Link() {
    features.assign(pairs.size(), Feature{});
    targets.assign(pairs.size(), Feature{});
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      features[i].x = pairs[i].first.x;
      features[i].y = pairs[i].first.y;
      features[i].point = pairs[i].first;
      if (pairs[i].second) {
        targets[i].x = pairs[i].second->x;
        targets[i].y = pairs[i].second->y;
        targets[i].point = *pairs[i].second;
        features[i].match = &targets[i];
      }
    }
  }
  int size() const { return static_cast<int>(features.size()); }

 private:
  std::vector<std::pair<cv::Point2d, std::optional<cv::Point2d>>> pairs;
};

cv::Point2d RandomPoint(std::mt19937& generator) {
  std::uniform_real_distribution<double> x(0, 800), y(0, 600);
  return cv::Point2d(x(generator), y(generator));
}

// `inliers` matches on H with uniform noise of +-noise px, then `outliers`
// matches to random places, shuffled together, plus a few unmatched ones.
MatchedFeatures MakeMatches(const cv::Matx33d& H, int inliers, int outliers, double noise,
                            unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> jitter(-noise, noise);
  std::vector<std::pair<cv::Point2d, cv::Point2d>> pairs;
  for (int i = 0; i < inliers; ++i) {
    const cv::Point2d p = RandomPoint(generator);
    const cv::Point2d q = Apply(H, p);
    pairs.emplace_back(p, cv::Point2d(q.x + jitter(generator), q.y + jitter(generator)));
  }
  for (int i = 0; i < outliers; ++i) pairs.emplace_back(RandomPoint(generator), RandomPoint(generator));
  std::shuffle(pairs.begin(), pairs.end(), generator);
  MatchedFeatures m;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    m.Add(pairs[i].first, pairs[i].second);
    if (i % 10 == 3) m.AddUnmatched(RandomPoint(generator));
  }
  m.Link();
  return m;
}

double MaxCornerError(const cv::Matx33d& estimate, const cv::Matx33d& truth) {
  double worst = 0.0;
  for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(799, 0), cv::Point2d(0, 599),
                                   cv::Point2d(799, 599)}) {
    worst = std::max(worst, cv::norm(Apply(estimate, corner) - Apply(truth, corner)));
  }
  return worst;
}

// ---------------------------------------------------------------------------
// Consensus sizes

TEST(RansacMinInliers, TableOfAcceptedConsensusSizes) {
  struct Row {
    int first_nm;
    int last_nm;
    int in_min;
  };
  const Row table[] = {{4, 4, 5},     {5, 5, 6},     {6, 6, 6},       {7, 9, 7},
                       {10, 14, 8},   {15, 19, 9},   {20, 25, 10},    {26, 30, 11},
                       {50, 50, 14},  {100, 100, 21}, {200, 200, 34}, {500, 500, 70}};
  for (const Row& row : table) {
    for (int nm = row.first_nm; nm <= row.last_nm; ++nm) {
      EXPECT_EQ(min_inliers(nm, 0.10, 0.01), row.in_min) << "nm " << nm;
    }
  }
  // Below the sample size the loop has nothing to try.
  EXPECT_EQ(min_inliers(0, 0.10, 0.01), 5);
  EXPECT_EQ(min_inliers(3, 0.10, 0.01), 5);
}

TEST(RansacMinInliers, LnFactorialAddsSinglePrecisionLogarithms) {
  EXPECT_EQ(ln_factorial(0), 0.0);
  EXPECT_EQ(ln_factorial(1), 0.0);
  const double expected3 = static_cast<double>(static_cast<float>(std::log(2.0))) +
                           static_cast<double>(static_cast<float>(std::log(3.0)));
  EXPECT_EQ(ln_factorial(3), expected3);
  EXPECT_NE(ln_factorial(3), std::log(6.0));  // the rounding is visible
  for (int q : {10, 100, 1000}) EXPECT_NEAR(ln_factorial(q), std::lgamma(q + 1.0), 1e-4 * q) << q;
}

// ---------------------------------------------------------------------------
// Least squares

TEST(RansacLsqHomog, RecoversAnExactHomographyFromFourAndFromManyPairs) {
  for (int n : {4, 5, 12, 200}) {
    std::mt19937 generator(n);
    std::vector<cv::Point2d> points, match_points;
    for (int i = 0; i < n; ++i) {
      points.push_back(RandomPoint(generator));
      match_points.push_back(Apply(kTrueH, points.back()));
    }
    const std::optional<cv::Matx33d> H = lsq_homog(points.data(), match_points.data(), n);
    ASSERT_TRUE(H) << n;
    EXPECT_EQ((*H)(2, 2), 1.0);
    EXPECT_LT(MaxCornerError(*H, kTrueH), 1e-6) << n;
  }
}

TEST(RansacLsqHomog, NoisyPairsGiveTheLeastSquaresFit) {
  std::mt19937 generator(9);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<cv::Point2d> points, match_points;
  for (int i = 0; i < 400; ++i) {
    points.push_back(RandomPoint(generator));
    const cv::Point2d q = Apply(kTrueH, points.back());
    match_points.emplace_back(q.x + noise(generator), q.y + noise(generator));
  }
  const std::optional<cv::Matx33d> H = lsq_homog(points.data(), match_points.data(), 400);
  ASSERT_TRUE(H);
  EXPECT_LT(MaxCornerError(*H, kTrueH), 0.5);
}

TEST(RansacLsqHomog, FewerThanFourPairsWarn) {
  CapturedDiagnostics diagnostics;
  const cv::Point2d points[3] = {{0, 0}, {1, 0}, {0, 1}};
  EXPECT_FALSE(lsq_homog(points, points, 3));
  EXPECT_FALSE(lsq_homog(points, points, 0));
  ASSERT_EQ(diagnostics.lines().size(), 2u);
  EXPECT_EQ(diagnostics.lines()[0], "Warning: too few points in lsq_homog(), SIFT/xform.cc line 260\n");
}

TEST(RansacLsqHomog, DegenerateSampleGivesAFiniteMatrix) {
  // Four copies of one pair: rank-deficient; the singular-value solve still
  // returns the smallest solution instead of failing or dividing by zero.
  const cv::Point2d points[4] = {{10, 20}, {10, 20}, {10, 20}, {10, 20}};
  const cv::Point2d targets[4] = {{30, 5}, {30, 5}, {30, 5}, {30, 5}};
  const std::optional<cv::Matx33d> H = lsq_homog(points, targets, 4);
  ASSERT_TRUE(H);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isfinite(H->val[i])) << i;
  EXPECT_EQ((*H)(2, 2), 1.0);
  EXPECT_NEAR(cv::norm(Apply(*H, points[0]) - targets[0]), 0.0, 1e-6);
}

// ---------------------------------------------------------------------------
// Consensus

TEST(RansacConsensus, ErrorEqualToTheToleranceAgrees) {
  // A pure translation with whole numbers projects exactly, so the errors
  // below are exact.
  const cv::Matx33d shift(1, 0, 3, 0, 1, 4, 0, 0, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MatchedFeatures m;
  m.Add({10, 10}, {13, 14});             // error 0
  m.Add({20, 10}, {26, 14});             // error exactly 3
  m.Add({30, 10}, {33, 17});             // error exactly 3, along y
  m.Add({50, 10}, {56.000001, 14});      // just over
  m.Add({60, 10}, {nan, 14});            // not a number never agrees
  m.Add({70, 10}, {73, 11});             // exactly 3 the other way
  m.Link();
  std::vector<Feature*> collected;
  for (Feature& f : m.features) collected.push_back(&f);
  const std::vector<Feature*> agree =
      count_consensus(collected.data(), static_cast<int>(collected.size()), shift, 3.0);
  const std::vector<Feature*> expected = {collected[0], collected[1], collected[2], collected[5]};
  EXPECT_EQ(agree, expected);
  EXPECT_EQ(transfer_error(m.features[1].point, m.targets[1].point, shift), 3.0);
}

TEST(RansacConsensus, AFeatureWithoutMatchIsFatal) {
  // Unreachable through ransac_homography, which only collects linked
  // features; the guard must still end the estimate with its message.
  MatchedFeatures m;
  m.Add({1, 1}, {2, 2});
  m.AddUnmatched({5, 5});
  m.Link();
  Feature* collected[2] = {&m.features[0], &m.features[1]};
  CapturedDiagnostics diagnostics;
  try {
    count_consensus(collected, 2, cv::Matx33d::eye(), 3.0);
    FAIL() << "no error for a feature without a match";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "Error: feature does not have match of type 0, SIFT/xform.cc line 617");
  }
  ASSERT_EQ(diagnostics.lines().size(), 1u);
  EXPECT_EQ(diagnostics.lines()[0],
            "Error: feature does not have match of type 0, SIFT/xform.cc line 617\n");
}

// ---------------------------------------------------------------------------
// The estimate

TEST(RansacHomography, SmallCountsOfExactMatches) {
  // Exact matches only. Fewer than four cannot make a sample: a warning and
  // nothing else. Four or five are too few to trust (the least acceptable
  // consensus is one more than there are), yet every sample fits all of
  // them, so w is 1 and one iteration suffices. Six give the homography in
  // one iteration.
  struct Case {
    int matches;
    int layoutSeed;  // of the matches
    std::uint32_t ransacSeed;
    bool warns;
    bool found;
  };
  const Case cases[] = {
      {3, 1, 1u, true, false},
      {4, 2, 5u, false, false},
      {5, 2, 5u, false, false},
      {6, 3, 11u, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.matches) + " matches");
    MatchedFeatures m = MakeMatches(kTrueH, c.matches, 0, 0.0, c.layoutSeed);
    CapturedDiagnostics diagnostics;
    RansacTrace trace;
    const std::optional<cv::Matx33d> H =
        ransac_homography(m.features.data(), m.size(), 0.01, 3.0, c.ransacSeed, &trace);
    EXPECT_EQ(H.has_value(), c.found);
    if (c.warns) {
      ASSERT_EQ(diagnostics.lines().size(), 1u);
      EXPECT_EQ(diagnostics.lines()[0],
                "Warning: not enough matches to compute xform, SIFT/xform.cc line 92\n");
      EXPECT_EQ(trace.inliers, 0);
      continue;
    }
    EXPECT_TRUE(diagnostics.lines().empty());
    EXPECT_EQ(trace.matched, c.matches);
    EXPECT_EQ(trace.iterations, 1);
    if (!c.found) {
      EXPECT_EQ(trace.min_inliers, c.matches + 1);
      EXPECT_EQ(trace.inliers, 0);
      continue;
    }
    EXPECT_LE(trace.min_inliers, c.matches);
    EXPECT_EQ(trace.inliers, c.matches);
    EXPECT_EQ((*H)(2, 2), 1.0);
    for (const Feature& f : m.features) {
      if (f.match) {
        EXPECT_LT(cv::norm(Apply(*H, f.point) - f.match->point), 1e-6);
      }
    }
  }
  // No matches at all, not even an array.
  EXPECT_FALSE(ransac_homography(nullptr, 0, 0.01, 3.0, 1u));
}

TEST(RansacHomography, FindsTheHomographyAmongManyWrongMatches) {
  MatchedFeatures m = MakeMatches(kTrueH, 160, 140, 0.4, 4);
  RansacTrace trace;
  const std::optional<cv::Matx33d> H =
      ransac_homography(m.features.data(), m.size(), 0.01, 3.0, 2024u, &trace);
  ASSERT_TRUE(H);
  EXPECT_FALSE(trace.reached_bound);
  EXPECT_LT(MaxCornerError(*H, kTrueH), 1.0);
  // Every true match agrees; a wrong one only by the odd coincidence.
  EXPECT_GE(trace.inliers, 160);
  EXPECT_LE(trace.inliers, 165);
}

TEST(RansacHomography, SameSeedSameResultAtAnyThreadCount) {
  // Compared with EXPECT_EQ, not NEAR: the seed fixes the samples, and the
  // batches are taken in sample order, so any difference is a fault.
  ThreadCountGuard guard;
  MatchedFeatures m = MakeMatches(kTrueH, 70, 130, 1.0, 5);
  std::vector<std::optional<cv::Matx33d>> results;
  std::vector<RansacTrace> traces;
  std::vector<int> counts;
  for (int threads : {1, 1, 2, 8}) {
    cv::setNumThreads(threads);
    RansacTrace trace;
    results.push_back(ransac_homography(m.features.data(), m.size(), 0.01, 3.0, 77u, &trace));
    traces.push_back(trace);
    counts.push_back(trace.inliers);
  }
  ASSERT_TRUE(results[0]);
  for (std::size_t r = 1; r < results.size(); ++r) {
    ASSERT_TRUE(results[r]);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(results[r]->val[i], results[0]->val[i]) << r << " " << i;
    EXPECT_EQ(counts[r], counts[0]);
    EXPECT_EQ(traces[r].iterations, traces[0].iterations);
    EXPECT_EQ(traces[r].best_iteration, traces[0].best_iteration);
    EXPECT_EQ(traces[r].consensus_sizes, traces[0].consensus_sizes);
  }
  // A different seed draws different samples.
  RansacTrace other;
  ransac_homography(m.features.data(), m.size(), 0.01, 3.0, 78u, &other);
  EXPECT_NE(other.consensus_sizes, traces[0].consensus_sizes);
}

TEST(RansacHomography, StopRuleAndTiesFollowTheObservedConsensusSizes) {
  // Two equally large groups on different homographies: samples from either
  // group tie. The best must stay the first sample to reach the largest
  // size, w must change only on a strict increase, and the loop must stop at
  // the first k with (1 - w^4)^k <= p_fail.
  MatchedFeatures m;
  std::mt19937 generator(6);
  std::uniform_real_distribution<double> x(0, 380), y(0, 600);
  for (int i = 0; i < 25; ++i) {
    const cv::Point2d left(x(generator), y(generator));
    m.Add(left, Apply(kTrueH, left));
    const cv::Point2d right(x(generator) + 420, y(generator));
    m.Add(right, Apply(kOtherH, right));
  }
  for (int i = 0; i < 20; ++i) {
    m.Add(RandomPoint(generator), cv::Point2d(3000 + 40 * i, -2000 - 25 * i));
  }
  m.Link();
  const double p_fail = 0.01;
  RansacTrace trace;
  ASSERT_TRUE(ransac_homography(m.features.data(), m.size(), p_fail, 3.0, 99u, &trace));
  ASSERT_EQ(trace.consensus_sizes.size(), static_cast<std::size_t>(trace.iterations));

  int in_max = 0;
  int best = -1;
  double w = 0.25;
  double p = 1.0;
  int k = 0;
  int ties = 0;
  for (int size : trace.consensus_sizes) {
    ASSERT_GT(p, p_fail) << "the loop ran past its stop at iteration " << k;
    if (size > in_max) {
      in_max = size;
      best = k;
      w = static_cast<double>(size) / trace.matched;
    } else if (size == in_max && size >= 25) {
      ++ties;
    }
    ++k;
    p = std::pow(1.0 - std::pow(w, 4.0), k);
  }
  EXPECT_LE(p, p_fail) << "the loop stopped early";
  EXPECT_EQ(best, trace.best_iteration);
  EXPECT_EQ(in_max, 25);
  EXPECT_GT(ties, 0) << "the seed gave no tie with the best; the case shows nothing";
}

TEST(RansacHomography, HopelessMatchesEndAtTheIterationBound) {
  MatchedFeatures m = MakeMatches(kTrueH, 0, 400, 0.0, 7);
  CapturedDiagnostics diagnostics;
  RansacTrace trace;
  EXPECT_FALSE(ransac_homography(m.features.data(), m.size(), 0.01, 3.0, 1u, &trace));
  EXPECT_TRUE(trace.reached_bound);
  EXPECT_EQ(trace.iterations, RANSAC_MAX_ITERATIONS);
  // Why there is no result: no sample came near an acceptable consensus.
  EXPECT_LT(*std::max_element(trace.consensus_sizes.begin(), trace.consensus_sizes.end()),
            trace.min_inliers);
  EXPECT_TRUE(diagnostics.lines().empty());
  EXPECT_EQ(trace.inliers, 0);
}

// The stop rule of the sampling, counted out: sampling ends at the first k
// with (1 - w^4)^k <= p_fail, w the inlier fraction of the best consensus.
int iterationsOfStopRule(double w, double p_fail) {
  int k = 0;
  while (std::pow(1.0 - std::pow(w, 4.0), k) > p_fail) ++k;
  return k;
}

TEST(RansacHomography, InputsThatCannotBeMetEndWithoutAResult) {
  // Exact matches, but a failure probability that is not a number, or 0 (no
  // consensus is then unlikely enough), or a tolerance no error can meet:
  // each ends promptly without a result.
  MatchedFeatures m = MakeMatches(kTrueH, 30, 0, 0.0, 8);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  RansacTrace trace;
  EXPECT_FALSE(ransac_homography(m.features.data(), m.size(), nan, 3.0, 1u, &trace));
  EXPECT_EQ(trace.iterations, 0);
  EXPECT_FALSE(ransac_homography(m.features.data(), m.size(), 0.0, 3.0, 1u, &trace));
  EXPECT_EQ(trace.min_inliers, 31);
  EXPECT_EQ(trace.iterations, 1);
  for (double tolerance : {nan, -1.0}) {
    EXPECT_FALSE(ransac_homography(m.features.data(), m.size(), 0.01, tolerance, 1u, &trace));
    // Nothing agrees, so w keeps its first estimate: about 1.2 thousand
    // iterations, ended by the stop rule and not by the bound.
    const int expected = iterationsOfStopRule(RANSAC_INLIER_FRAC_EST, 0.01);
    ASSERT_LT(expected, RANSAC_MAX_ITERATIONS);
    EXPECT_EQ(trace.iterations, expected);
    EXPECT_FALSE(trace.reached_bound);
  }
  EXPECT_EQ(trace.inliers, 0);
}

TEST(RansacHomography, FeaturesLeaveWithTheirAuxDataAndOrder) {
  MatchedFeatures m = MakeMatches(kTrueH, 40, 40, 0.5, 9);
  std::vector<int> tags(m.features.size());
  for (std::size_t i = 0; i < m.features.size(); ++i) m.features[i].aux_data = &tags[i];
  const std::vector<Feature> before = m.features;
  ASSERT_TRUE(ransac_homography(m.features.data(), m.size(), 0.01, 3.0, 3u));
  {
    CapturedDiagnostics quiet;
    EXPECT_FALSE(ransac_homography(m.features.data(), 3, 0.01, 3.0, 3u));  // too few: fails
  }
  for (std::size_t i = 0; i < m.features.size(); ++i) {
    EXPECT_EQ(m.features[i].aux_data, before[i].aux_data);
    EXPECT_EQ(m.features[i].match, before[i].match);
    EXPECT_EQ(m.features[i].point, before[i].point);
  }
}

}  // namespace
