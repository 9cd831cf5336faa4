// RANSAC estimation of a homography between matched features.
//
// Fits homographies to random samples of four matches, keeps the largest set
// of matches that agrees with one within a pixel tolerance, stops once a set
// that large makes further sampling pointless at the requested failure
// probability, and refits twice by least squares on the agreeing matches.
//
// The random source is std::mt19937, seeded at every estimate: from the
// calendar time in seconds by default, or from a seed the caller gives, so
// that the same matches and seed give the same homography on every platform
// and at every thread count. Each sample index is the generator's next value
// modulo the number of matched features.
//
// Nothing is written into the features: the per-feature bookkeeping lives
// beside the estimate, so every feature keeps its aux_data.
#ifndef SCENEWATCH_SIFT_XFORM_H_
#define SCENEWATCH_SIFT_XFORM_H_

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "SIFT/sift.h"

// Matches per random sample; also the least number of matches accepted.
constexpr int RANSAC_SAMPLE_SIZE = 4;
// Probability that a wrong match agrees with a wrong homography.
constexpr double RANSAC_PROB_BAD_SUPPORT = 0.10;
// Fraction of good matches assumed until a first consensus is counted.
constexpr double RANSAC_INLIER_FRAC_EST = 0.25;

// Upper bound on the sampling iterations. The stop rule alone asks for
// ln(p_fail) / ln(1 - w^4) iterations at inlier fraction w: about 1.2
// thousand at w = 0.25, 46 thousand at 0.1 and 29 million at 0.02, so a set
// of matches with no real consensus would run for minutes. An accepted
// consensus holds at least min_inliers(nm) matches, and at exactly that
// fraction the rule asks for at most 20 000 iterations up to about 1100
// matches (4.3 thousand for the 160 of an 800 x 640 photograph pair, 12
// thousand for 500), so the bound leaves every estimate that can succeed
// there untouched. A hopeless set of a few hundred matches then ends after
// about 0.2 s on one core (each iteration is one 8 x 8 singular-value solve
// and nm projections), and several times sooner on all threads.
constexpr int RANSAC_MAX_ITERATIONS = 20000;

// What one estimate did, for tests and measurements.
struct RansacTrace {
  int matched = 0;          // features with a match link (nm)
  int inliers = 0;          // size of the final consensus the result is fitted
                            // to; 0 when the estimate ended before counting one
  int min_inliers = 0;      // least acceptable consensus
  int iterations = 0;       // samples drawn
  bool reached_bound = false;  // stopped by RANSAC_MAX_ITERATIONS, not by the stop rule
  int best_iteration = -1;  // iteration (0-based) whose sample gave the best consensus
  std::vector<int> consensus_sizes;  // per iteration
};

// Estimates the homography that maps each feature's `point` to the `point`
// of its `match`, from the features of `features[0..n)` that have a match.
// `p_fail` is the acceptable probability that the estimate is wrong and
// `tolerance` the largest transfer error, in pixels, of an agreeing match
// (an error equal to it agrees). Without `seed`, the random source is seeded
// from the calendar time in seconds at every call. Returns nothing when no
// homography is found: with a warning for fewer than 4 matches or a final
// consensus below 4, silently when the best consensus stays below
// min_inliers. The result's last element is exactly 1.
//
// Samples are evaluated in parallel batches (cv::parallel_for_) and their
// outcomes taken in sample order, so the result does not depend on the
// thread count.
std::optional<cv::Matx33d> ransac_homography(Feature* features, int n, double p_fail,
                                             double tolerance,
                                             std::optional<std::uint32_t> seed = std::nullopt,
                                             RansacTrace* trace = nullptr);

// Least-squares homography of n >= 4 point pairs, mapping points[i] to
// match_points[i]: the 2n x 8 system (all u-equations, then all
// v-equations) solved by singular value decomposition, with the last element
// fixed at 1. Nothing (and a warning) for n < 4. Four pairs are solved on the
// stack as a fixed-size 8 x 8 system.
std::optional<cv::Matx33d> lsq_homog(const cv::Point2d* points, const cv::Point2d* match_points,
                                     int n);

#endif  // SCENEWATCH_SIFT_XFORM_H_
