/*
 * Measures how well an estimated homography or a processed mask agrees with ground truth.
 * LoadImagePairs gathers the images and homographies of a folder, giving each pair a truth matrix
 * that maps the other image onto the reference. The corner measures then compare matrices by where
 * they send the four corner pixels. For masks, TruthInReferenceFrame changes the label images in
 * place and has to come before ScoreMask whenever their size or frame differs from that of the
 * processed mask, because ScoreMask compares pixel by pixel.
 */
#include "bench/eval/eval_metrics.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace {

bool IsImageFile(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".png" || ext == ".jpg" || ext == ".ppm" || ext == ".pgm" || ext == ".bmp";
}

// The order of the extensions is a priority: with both img1.png and img1.jpg present, the PNG is
// taken.
std::optional<std::string> FindImage(const fs::path& dir, const std::string& stem) {
  for (const char* ext : {".png", ".jpg", ".ppm", ".pgm", ".bmp"}) {
    if (fs::is_regular_file(dir / (stem + ext))) return (dir / (stem + ext)).string();
  }
  return std::nullopt;
}

}  // namespace

cv::Point2d ProjectPoint(const cv::Matx33d& h, cv::Point2d p) {
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1.0);
  // The division cancels any common scale of the matrix: (2, 4, 2) and (1, 2, 1) both give the
  // point (1, 2).
  return {q[0] / q[2], q[1] / q[2]};
}

std::vector<cv::Point2d> ImageCorners(cv::Size size) {
  return {{0.0, 0.0},
          {size.width - 1.0, 0.0},
          {size.width - 1.0, size.height - 1.0},
          {0.0, size.height - 1.0}};
}

CornerError CornerTransferError(const cv::Matx33d& estimate, const cv::Matx33d& truth,
                                cv::Size size) {
  CornerError e;
  const std::vector<cv::Point2d> corners = ImageCorners(size);
  for (const cv::Point2d& c : corners) {
    const double d = cv::norm(ProjectPoint(estimate, c) - ProjectPoint(truth, c));
    // Each distance adds its share of the mean: 0, 0, 4 and 8 pixels give a mean of 3 and a worst
    // of 8.
    e.mean += d / static_cast<double>(corners.size());
    e.worst = std::max(e.worst, d);
  }
  return e;
}

double MeanCornerShift(const cv::Matx33d& h, cv::Size size) {
  double shift = 0;
  const std::vector<cv::Point2d> corners = ImageCorners(size);
  for (const cv::Point2d& c : corners) {
    shift += cv::norm(ProjectPoint(h, c) - c) / static_cast<double>(corners.size());
  }
  return shift;
}

std::optional<cv::Matx33d> ReadHomographyFile(const fs::path& path) {
  std::ifstream in(path);
  cv::Matx33d h;
  for (int i = 0; i < 9; ++i) {
    // A file that could not be opened fails here on the first number. Anything after the ninth is
    // not read.
    if (!(in >> h.val[i])) return std::nullopt;
  }
  // Some published files are not normalised (leuven's H1to6p ends in 0.584).
  if (h(2, 2) == 0.0 || !std::isfinite(h(2, 2))) return std::nullopt;
  // A last element of 0.5 doubles all nine numbers, which leaves the mapping itself unchanged.
  return h * (1.0 / h(2, 2));
}

std::vector<ImagePair> LoadImagePairs(const fs::path& dir) {
  std::vector<ImagePair> pairs;
  // Numbering starts at 2 because img1 is the reference; gaps in the numbers are allowed.
  for (int n = 2; n <= 99; ++n) {
    const fs::path file = dir / ("H1to" + std::to_string(n) + "p");
    if (!fs::is_regular_file(file)) continue;
    const auto img1 = FindImage(dir, "img1"), imgn = FindImage(dir, "img" + std::to_string(n));
    const auto truth = ReadHomographyFile(file);
    if (!img1 || !imgn || !truth) continue;
    // The file maps img1 to imgN; the tool maps the new image (imgN) to the
    // reference (img1).
    pairs.push_back({"img1-img" + std::to_string(n), *img1, *imgn, truth->inv()});
  }
  const fs::path file = dir / "H_BtoA.txt";
  if (fs::is_regular_file(file)) {
    std::optional<std::string> a, b;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
    // Directory iteration has no specified order, so sorting makes the choice of the first A and
    // first B below repeatable.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& path : entries) {
      // Only images: "H_BtoA.txt" ends with an A too.
      if (!IsImageFile(path)) continue;
      const std::string stem = path.stem().string();
      if (stem.size() > 1 && stem.back() == 'A' && !a) a = path.string();
      if (stem.size() > 1 && stem.back() == 'B' && !b) b = path.string();
    }
    const auto truth = ReadHomographyFile(file);
    if (a && b && truth) pairs.push_back({"A-B", *a, *b, *truth});
  }
  return pairs;
}

void TruthInReferenceFrame(cv::Mat& truth, cv::Mat& roi, cv::Size size,
                           const std::optional<cv::Matx33d>& h) {
  // Nearest neighbour keeps the values valid labels; blending 0 with 255 would invent others.
  // Resizing comes before the warp because `h` works in pixel coordinates of `size`.
  cv::resize(truth, truth, size, 0, 0, cv::INTER_NEAREST);
  if (!roi.empty()) cv::resize(roi, roi, size, 0, 0, cv::INTER_NEAREST);
  if (!h) return;
  // Were the border 0 instead, pixels from outside the frame would count as static and could add
  // false positives in ScoreMask.
  cv::warpPerspective(truth, truth, cv::Mat(*h), size, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                      cv::Scalar(kLabelUnknown));
  if (!roi.empty()) {
    cv::warpPerspective(roi, roi, cv::Mat(*h), size, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                        cv::Scalar(0));
  }
}

MaskScore ScoreMask(const cv::Mat& truth, const cv::Mat& roi, const cv::Mat& processed,
                    const cv::Rect& rect) {
  CV_Assert(truth.type() == CV_8UC1 && processed.type() == CV_8UC1);
  CV_Assert(truth.size() == processed.size() && (roi.empty() || roi.size() == truth.size()));
  // The intersection equals `rect` only if nothing is cut off: in an image 800 wide, a rectangle
  // 10 wide at x = 795 shrinks to 5 and fails.
  CV_Assert((rect & cv::Rect(0, 0, truth.cols, truth.rows)) == rect);
  MaskScore score;
  const cv::Mat t = truth(rect), p = processed(rect);
  const cv::Mat r = roi.empty() ? cv::Mat() : roi(rect);
  for (int y = 0; y < t.rows; ++y) {
    const unsigned char* tr = t.ptr<unsigned char>(y);
    const unsigned char* pr = p.ptr<unsigned char>(y);
    const unsigned char* rr = r.empty() ? nullptr : r.ptr<unsigned char>(y);
    for (int x = 0; x < t.cols; ++x) {
      const bool positive = tr[x] == kLabelMoving;
      // Counted before the region-of-interest test, so this can exceed tp + fn: of 100 moving
      // pixels with 30 outside the region, truth_pixels gets 100 and tp + fn gets 70.
      if (positive) ++score.truth_pixels;
      const bool negative = tr[x] == kLabelStatic || tr[x] == kLabelShadow;
      if ((!positive && !negative) || (rr && rr[x] == 0)) continue;
      const bool predicted = pr[x] != 0;
      // The flags add as 0 or 1, and at most one of the three sums grows per pixel. A static or
      // shadow pixel left clear adds to none.
      score.tp_pixels += positive && predicted;
      score.fp_pixels += negative && predicted;
      score.fn_pixels += positive && !predicted;
    }
  }
  return score;
}
