// The measures of scenewatch-eval: corner transfer error of a homography,
// ground-truth homography files, image pairs of a set, and the comparison of
// a processed mask with a labelled ground-truth mask.
//
// Ground-truth masks use the changedetection.net labels: 0 static,
// 50 shadow, 85 outside the region of interest, 170 unknown, 255 moving.
#ifndef SCENEWATCH_BENCH_EVAL_EVAL_METRICS_H_
#define SCENEWATCH_BENCH_EVAL_EVAL_METRICS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

constexpr unsigned char kLabelStatic = 0;
constexpr unsigned char kLabelShadow = 50;
constexpr unsigned char kLabelOutsideRoi = 85;
constexpr unsigned char kLabelUnknown = 170;
constexpr unsigned char kLabelMoving = 255;

// Maps (x, y) through `h` (division by the third coordinate).
cv::Point2d ProjectPoint(const cv::Matx33d& h, cv::Point2d p);

// The four corner pixels of an image of `size`: (0, 0), (w-1, 0),
// (w-1, h-1), (0, h-1).
std::vector<cv::Point2d> ImageCorners(cv::Size size);

struct CornerError {
  double mean = 0;   // pixels
  double worst = 0;  // pixels
};

// Distances between the corners of an image of `size` mapped by `estimate`
// and mapped by `truth`, in the pixels of the image both map into.
CornerError CornerTransferError(const cv::Matx33d& estimate, const cv::Matx33d& truth,
                                cv::Size size);

// Mean distance by which `h` moves the corners of an image of `size`.
double MeanCornerShift(const cv::Matx33d& h, cv::Size size);

// Reads a 3 x 3 homography written as nine numbers, row by row, separated by
// white space (exponents and trailing spaces allowed), and scales it so that
// its last element is 1. Nothing when the file has fewer than nine numbers
// or a last element of 0 or not finite.
std::optional<cv::Matx33d> ReadHomographyFile(const std::filesystem::path& path);

// One pair of an image set: `reference` initialises the model, `other` is
// aligned to it; `truth` maps `other` to `reference`.
struct ImagePair {
  std::string label;
  std::string reference;
  std::string other;
  cv::Matx33d truth;
};

// The pairs of an image set folder: img1 with each imgN that has an H1toNp
// (which maps img1 to imgN, so it is inverted), and <name>A with <name>B
// when H_BtoA.txt is there (used as it is). Images are PNG, JPEG, PPM, PGM
// or BMP files.
std::vector<ImagePair> LoadImagePairs(const std::filesystem::path& dir);

// Upscales a ground-truth mask (and the region-of-interest mask, when not
// empty) to `size` with nearest-neighbour interpolation, then, when `h` is
// given, warps both with it (nearest neighbour) the way the frame was warped
// into the reference frame. Pixels the warp brings in from outside count as
// unknown in the mask and as outside in the region of interest.
void TruthInReferenceFrame(cv::Mat& truth, cv::Mat& roi, cv::Size size,
                           const std::optional<cv::Matx33d>& h);

// Comparison of one processed mask with its ground truth inside `rect`.
struct MaskScore {
  int truth_pixels = 0;     // label 255 inside the rectangle (any ROI)
  long long tp_pixels = 0;  // label 255, processed mask set
  long long fp_pixels = 0;  // label 0 or 50, processed mask set
  long long fn_pixels = 0;  // label 255, processed mask clear
};

// Unknown (170), outside (85) and pixels where `roi` is 0 take no part in
// the pixel counts; `roi` may be empty (the whole frame). `truth`, `roi` and
// `processed` are 8-bit single-channel images of one size containing `rect`.
MaskScore ScoreMask(const cv::Mat& truth, const cv::Mat& roi, const cv::Mat& processed,
                    const cv::Rect& rect);

#endif  // SCENEWATCH_BENCH_EVAL_EVAL_METRICS_H_
