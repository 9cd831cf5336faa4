// RANSAC estimation of a homography between matched features.
#ifndef SCENEWATCH_SIFT_XFORM_H_
#define SCENEWATCH_SIFT_XFORM_H_

#include <cstdint>
#include <optional>

#include <opencv2/core.hpp>

#include "SIFT/sift.h"

// Size of the final consensus of the latest ransac_homography() call.
extern int ransac_inlier_count;

// Estimates the homography that maps each feature's `point` to the `point`
// of its `match`, from the features of `features[0..n)` that have a match.
// Without `seed`, the random source is seeded from the calendar time in
// seconds at every call. Returns nothing (and warns) when no homography is
// found.
std::optional<cv::Matx33d> ransac_homography(Feature* features, int n, double p_fail,
                                             double tolerance,
                                             std::optional<std::uint32_t> seed = std::nullopt);

#endif  // SCENEWATCH_SIFT_XFORM_H_
