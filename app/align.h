// The alignment step: matches the features of a new photograph to those of
// the reference, estimates the homography with RANSAC and warps the
// photograph into the reference frame.
#ifndef SCENEWATCH_APP_ALIGN_H_
#define SCENEWATCH_APP_ALIGN_H_

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "SIFT/kdtree.h"
#include "SIFT/sift.h"
#include "app/session.h"

// Squared nearest-neighbour distance ratio a match must stay strictly below:
// 0.64 = 0.8^2, the ratio of the nearest to the second-nearest distance.
constexpr double kNearestRatioSq = 0.64;
// RANSAC's failure probability and its inlier tolerance in pixels.
constexpr double kRansacFailureProbability = 0.01;
constexpr double kRansacInlierTolerancePx = 3.0;

// Links the features of `tree` to the first `count` features of
// `refFeatures` (the queries): for each query in array order whose two
// nearest tree features satisfy d0 < 0.64 * d1, the nearest one's `match`
// is set to the query, so a feature chosen by several queries keeps the last.
// The searches run in parallel; the links are set afterwards in query order,
// so the result is that of one thread.
void matchFeatures(int count, std::vector<Feature>& refFeatures, const KdNode* tree);

// What one alignment found and how long its parts took.
struct AlignmentResult {
  std::optional<cv::Matx33d> homography;  // new photograph -> reference
  std::optional<int> matched;             // RANSAC consensus; empty without H
  double match_ms = 0;                    // kd-tree, queries, links
  double ransac_ms = 0;
  double warp_ms = 0;                     // printing H and the warp
};

// Aligns `source` to the reference. `count` (the smaller feature count) is
// clamped to both arrays. The tree is built over the first `count` features
// of `newFeatures`, which it permutes; their `match` links are rewritten.
// Prints "%i points matched\n", "transformation matrix:\n" and the transpose
// of H truncated to integers, one column per line. `destination` must hold a
// copy of `source` on entry; it is warped in place (bicubic, pixels whose
// source falls outside are left as they were). Without a usable homography
// it stays the unaligned copy and one line says so.
AlignmentResult alignImage(int count, std::vector<Feature>& newFeatures,
                           std::vector<Feature>& refFeatures, const cv::Mat& source,
                           cv::Mat& destination, Console& console,
                           std::optional<std::uint32_t> ransac_seed = std::nullopt);

// The line printed in place of the match count when no homography is found.
constexpr const char* kNotAlignedLine =
    "no transformation found: the photograph is used unaligned\n";

// A homography that can be printed and warped with: all elements finite and
// the matrix invertible.
bool isUsableHomography(const cv::Matx33d& h);

// One element of the printed matrix: truncated toward zero and saturated to
// the int range.
int truncateForPrint(double value);

#endif  // SCENEWATCH_APP_ALIGN_H_
