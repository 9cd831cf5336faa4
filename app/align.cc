/*
 * Links the two photographs' features through a kd-tree and a ratio test, then leaves the links in
 * the new features' match pointers, where the RANSAC estimate picks them up. A homography that
 * passes the numeric checks is printed and drives the warp; otherwise the destination is left
 * alone and one line is printed. Both feature vectors must stay unresized in between, because the
 * links are raw pointers into them.
 */
#include "app/align.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include <opencv2/imgproc.hpp>

#include "SIFT/xform.h"
#include "app/stopwatch.h"

namespace {

// Smallest |det H| accepted. A homography of real photographs has a
// determinant of order 1 (it is normalised so that H22 = 1); a value this
// small means the points were collinear or coincident and the inverse the
// warp needs is numerically meaningless.
constexpr double kMinHomographyDet = 1e-12;

}  // namespace

void matchFeatures(int count, std::vector<Feature>& refFeatures, const KdNode* tree) {
  count = std::clamp(count, 0, static_cast<int>(refFeatures.size()));
  if (count == 0) return;
  const std::vector<Neighbours> found = kdtree_nearest_all(tree, refFeatures.data(), count);
  for (int i = 0; i < count && i < static_cast<int>(found.size()); ++i) {
    const Neighbours& nbrs = found[i];
    if (nbrs.count != 2) continue;
    Feature& query = refFeatures[i];
    const double d0 = descriptor_distance_sq(query, *nbrs.feature[0]);
    const double d1 = descriptor_distance_sq(query, *nbrs.feature[1]);
    // Both distances are squared, so the squared ratio avoids square roots: with d1 = 100, d0 = 60
    // links and d0 = 70 does not. Being strict, the test also rejects two neighbours that both lie
    // at distance 0.
    if (d0 < kNearestRatioSq * d1) nbrs.feature[0]->match = &query;
  }
}

bool isUsableHomography(const cv::Matx33d& h) {
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(h.val[i])) return false;
  }
  // Finite elements can still overflow in the products, so the determinant gets its own finiteness
  // check.
  const double det = cv::determinant(h);
  return std::isfinite(det) && std::abs(det) > kMinHomographyDet;
}

int truncateForPrint(double value) {
  if (std::isnan(value)) return 0;
  // Range checks are made on the double, since casting an out-of-range value to int is undefined:
  // -2.7 gives -2, 1e12 gives INT_MAX.
  const double truncated = std::trunc(value);
  if (truncated >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (truncated <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(truncated);
}

AlignmentResult alignImage(int count, std::vector<Feature>& newFeatures,
                           std::vector<Feature>& refFeatures, const cv::Mat& source,
                           cv::Mat& destination, Console& console,
                           std::optional<std::uint32_t> ransac_seed) {
  AlignmentResult result;
  count = std::clamp(count, 0,
                     static_cast<int>(std::min(newFeatures.size(), refFeatures.size())));

  Stopwatch stage;
  KdTree tree = kdtree_build(newFeatures.data(), count);
  // RANSAC takes every non-null match as a pair, so old links must go before new ones are set,
  // even when there is no tree.
  for (int i = 0; i < count; ++i) newFeatures[i].match = nullptr;
  if (tree) matchFeatures(count, refFeatures, tree.get());
  result.match_ms = stage.ElapsedMs();

  stage.Restart();
  RansacTrace trace;
  std::optional<cv::Matx33d> h =
      ransac_homography(newFeatures.data(), count, kRansacFailureProbability,
                        kRansacInlierTolerancePx, ransac_seed, &trace);
  result.ransac_ms = stage.ElapsedMs();

  stage.Restart();
  if (h && isUsableHomography(*h)) {
    result.homography = h;
    result.matched = trace.inliers;
    char line[64];
    std::snprintf(line, sizeof line, "%i points matched\n", trace.inliers);
    std::string text = line;
    text += "transformation matrix:\n";
    // Column c of H on line c: the block printed is the transpose of H.
    for (int c = 0; c < 3; ++c) {
      for (int r = 0; r < 3; ++r) {
        // A translation of (12.9, -3.4) thus appears on the last line, as "12 -3 1".
        std::snprintf(line, sizeof line, "%i ", truncateForPrint((*h)(r, c)));
        text += line;
      }
      text += "\n";
    }
    console.Write(text);
    // The destination keeps its size here; if its type differed from the source's, OpenCV would
    // reallocate it and lose the pixels that BORDER_TRANSPARENT leaves in place.
    cv::warpPerspective(source, destination, cv::Mat(*h), destination.size(), cv::INTER_CUBIC,
                        cv::BORDER_TRANSPARENT);
  } else {
    console.Write(kNotAlignedLine);
  }
  result.warp_ms = stage.ElapsedMs();
  return result;
}
