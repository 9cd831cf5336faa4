// Change detection and the result mosaic: filters the model's foreground
// mask, counts the changed pixels in the counting rectangle, decides whether
// an object is present and draws the 2 x 2 mosaic.
#ifndef SCENEWATCH_APP_DETECT_H_
#define SCENEWATCH_APP_DETECT_H_

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/replaced_files.h"
#include "app/session.h"
#include "app/work_frame.h"

// Changed pixels from which an object counts as present ("more than 99").
constexpr unsigned kMinObjectArea = 100;

// Size of one of the four quadrants of the 1024 x 768 mosaic.
constexpr int kQuadrantWidth = 512;
constexpr int kQuadrantHeight = 384;

enum class Quadrant { kTopLeft, kTopRight, kBottomLeft, kBottomRight };
cv::Rect quadrantRect(Quadrant quadrant);

// Scales `image` (1 or 3 channels; 1 is replicated into three) to exactly
// 512 x 384, aspect ratio not kept, into `quadrant` of `dispImg` with the
// cv::resize interpolation given. An empty image draws nothing.
void drawQuadrant(cv::Mat& dispImg, Quadrant quadrant, const cv::Mat& image, int interpolation);

// The counting rectangle of a frame: `countRect` clipped to the mask, so
// photographs smaller than 720 x 520 count what of the rectangle they have.
cv::Rect clippedCountRect(const cv::Rect& countRect, cv::Size maskSize);

// 3 x 3 median of the mask, then a closing with a 5 x 5 rectangle (anchor at
// its centre), two iterations, replicated border.
cv::Mat postProcessMask(const cv::Mat& fgmask);

// Non-zero pixels of `fgImgPost` inside the clipped counting rectangle.
unsigned countChangedPixels(const cv::Mat& fgImgPost, const cv::Rect& countRect);

// The bounding box, in the mask's coordinates, of the pixels that
// countChangedPixels counts; empty when there are none.
cv::Rect changedPixelsBox(const cv::Mat& fgImgPost, const cv::Rect& countRect);

// The outline drawn on the processed mask after counting: corners
// (x, y) and (width, height) of `countRect`, value 255, thickness 1.
void drawCountOutline(cv::Mat& fgImgPost, const cv::Rect& countRect);

struct DetectionResult {
  cv::Mat fgImgPost;  // processed mask with the outline, 1 channel
  unsigned area = 0;
  bool noObject = true;
  cv::Rect box;       // bounding box of the counted pixels; empty when none
};

// Steps of one cycle's detection up to the display: draws the background
// (nearest neighbour) and the raw mask (nearest neighbour) into the bottom
// quadrants, filters and counts the mask, prints "Object detected!\n" when
// the area is 100 or more and "Area: %u pixels\n" in every case, draws the
// outline, the processed mask (bicubic) into the top-right quadrant and
// `newImg` (bilinear) into the top-left one. Showing and waiting are the
// caller's.
DetectionResult detectChange(const cv::Mat& newImg, const cv::Mat& fgmask, const cv::Mat& bgImg,
                             cv::Mat& dispImg, const cv::Rect& countRect, Console& console);

// The same over a counting region (app/work_frame.h): the pixels counted are
// those of the region, the threshold is the region's, and the outline traces
// the region when it was given (otherwise the outline above).
DetectionResult detectChange(const cv::Mat& newImg, const cv::Mat& fgmask, const cv::Mat& bgImg,
                             cv::Mat& dispImg, const CountRegion& region, Console& console);

// Encodes the images as PNG (no extra parameters, the same bytes as
// cv::imwrite) in parallel and writes them to `dir`, in list order. Images
// that appear under several names are encoded once. Returns one line per
// file that could not be written (name and reason), empty on success.
// With `encoded`, also hands back each image's bytes in list order (an
// image that could not be encoded has none), whether or not its file could
// be written. With `replaced`, the files are written through it
// (app/replaced_files.h): the earlier files of those names are held for it
// to close instead of being truncated.
std::vector<std::string> writeResultImages(const std::string& dir,
                                           const std::vector<ResultImage>& images,
                                           std::vector<EncodedImage>* encoded = nullptr,
                                           ReplacedFiles* replaced = nullptr);

#endif  // SCENEWATCH_APP_DETECT_H_
