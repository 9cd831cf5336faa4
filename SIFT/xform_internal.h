// Internal to SIFT/: the steps of the RANSAC estimate (SIFT/xform.h), declared
// here so that the tests can check each one against its definition. Not part
// of the feature code's interface; nothing outside SIFT/ and its tests
// includes this header.
#ifndef SCENEWATCH_SIFT_XFORM_INTERNAL_H_
#define SCENEWATCH_SIFT_XFORM_INTERNAL_H_

#include <vector>

#include <opencv2/core.hpp>

#include "SIFT/sift.h"

// H applied to (x, y, 1), divided by the third coordinate (no guard against
// a zero third coordinate: the division follows floating-point rules).
cv::Point2d project_point(const cv::Matx33d& H, const cv::Point2d& p);

// Euclidean distance between H(p) and q.
double transfer_error(const cv::Point2d& p, const cv::Point2d& q, const cv::Matx33d& H);

// The features of collected[0..nm) whose transfer error under H is at most
// `tolerance`, in order (an error that is not a number never agrees). A
// feature without a match is a fatal error.
std::vector<Feature*> count_consensus(Feature* const* collected, int nm, const cv::Matx33d& H,
                                      double tolerance);

// Least consensus size that is unlikely to arise by chance: the smallest j
// in m+1 .. nm whose binomial-like tail falls below p_fail, else the larger
// of nm + 1 and m + 1. The exponent of (1 - p_chance) in the tail's terms is
// nm - i + m rather than the binomial nm - i; the accepted sizes (5 for 4
// matches up to 70 for 500) follow from that form and are kept.
int min_inliers(int nm, double p_chance, double p_fail);

// ln(q!) as a double sum of single-precision logarithms; 0 for q <= 0.
double ln_factorial(int q);

#endif  // SCENEWATCH_SIFT_XFORM_INTERNAL_H_
