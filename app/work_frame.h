// The working frame: the size every photograph is brought to before anything
// else happens to it, and the region of that frame whose changed pixels are
// counted.
//
// A camera's photograph (4000 x 3000) is far larger than the scene needs:
// features, alignment, the background model and the result images all work
// at the working size, so the model and its file shrink with it. The
// counting region is given in working-size pixels or in percent of the
// frame, optionally narrowed by a mask image; the decision threshold is a
// number of pixels or a percentage of the watched ones.
//
// Sizes are cv::Size (width, height) in pixels; rectangles are cv::Rect
// (x, y, width, height) with the origin at the top-left pixel.
#ifndef SCENEWATCH_APP_WORK_FRAME_H_
#define SCENEWATCH_APP_WORK_FRAME_H_

#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

// The working size: either an exact width and height, or the longer side
// with the photograph's aspect kept. Neither set: photographs keep their own
// size.
struct WorkSize {
  int width = 0;        // exact width, pixels (> 0 together with height)
  int height = 0;       // exact height, pixels
  int longer_side = 0;  // or: the longer side, pixels (> 0); 0 when unused

  bool empty() const { return width <= 0 && longer_side <= 0; }
  // The working size of a photograph of `photo` pixels: (width, height), or
  // the longer side `longer_side` and the shorter one scaled alike, rounded
  // to whole pixels and at least 1; `photo` itself when empty().
  cv::Size of(cv::Size photo) const;
};

// `photo` brought to `size`: shrinking by area interpolation (each working
// pixel the mean of the photograph's pixels it covers, which keeps fine
// texture from aliasing into false features), enlarging bicubic. The same
// matrix when the size is already `size`.
cv::Mat resizeToWorkSize(const cv::Mat& photo, cv::Size size);

// Reads a photograph file as readPhotoFile (app/photo_file.h) does, for a
// caller that brings it to `work` next: with a working size, a JPEG is
// decoded at the decoder's smallest reduced scale (1/2, 1/4, 1/8) that is
// still at least the working size, far faster than a full decoding followed
// by the resize. `photo_size` receives the photograph's own size. An empty
// image, with the reason, when the file is refused or cannot be decoded.
cv::Mat readPhotoForWork(const std::string& path, const WorkSize& work, cv::Size& photo_size,
                         std::string& reason);

// The counting rectangle without --rect: 80 pixels in from the edges of the
// 800 x 600 placeholder image of start-up, whatever the photographs' size.
inline cv::Rect fixedCountRect() { return cv::Rect(80, 80, 640, 440); }

// The counting rectangle as the user gave it.
struct RectSpec {
  enum class Unit {
    kPixels,      // x, y, width, height in working-size pixels
    kPercent,     // in percent of the frame's width (x, width) and height
    kWholeFrame,  // the whole frame ("all")
  };
  Unit unit = Unit::kWholeFrame;
  double x = 0, y = 0, width = 0, height = 0;

  // The rectangle in a frame of `frame` pixels, clipped to it; may be
  // empty. Percentages are turned into the pixel edges nearest to them.
  cv::Rect in(cv::Size frame) const;
};

// The decision threshold: an area in pixels or a percentage of the pixels
// watched (those of the rectangle and the mask).
struct MinArea {
  double value = 100;    // pixels, or percent when `percent`
  bool percent = false;
};

// Everything that shapes the working frame and its counting region. The
// defaults leave the photographs as they are and count the fixed
// (80, 80, 640, 440) rectangle with its usual outline and 100 pixels.
struct FrameOptions {
  WorkSize work_size;            // empty: photographs keep their size
  std::optional<RectSpec> rect;  // empty: the fixed rectangle
  cv::Mat mask;                  // 8-bit, 1 channel, non-zero where watched, at
                                 // its own size; empty: no mask
  std::string mask_name;         // the mask's file, for messages
  MinArea min_area;
  // The least share, from 0 to 1, of a blob's pixels (8-connected changed
  // pixels of the processed mask) that must lie in the region for the blob
  // to be counted (app/blob_rule.h); 0 counts every changed pixel in the
  // region.
  double blob_inside = 0;
  // The least number of pixels of a blob for it to be counted (working-size
  // pixels, after the median and closing); 0 or 1 counts blobs of any size.
  unsigned min_blob = 0;

  // A rectangle or a mask was given: the outline then traces exactly the
  // region counted.
  bool regionGiven() const { return rect.has_value() || !mask.empty(); }
  // What can be checked without a frame: sizes and values in range, a mask
  // of the right type. False with the reason (naming the option) otherwise.
  bool Check(std::string* error = nullptr) const;
};

// The counting region of one frame size.
struct CountRegion {
  cv::Size frame;
  cv::Rect rect;               // the counting rectangle (the fixed one unclipped,
                               // as its outline needs; a given one clipped)
  cv::Mat mask;                // frame-sized, 255 where counted (inside the
                               // rectangle and the mask); empty: no mask
  std::int64_t watched = 0;    // pixels counted at most
  unsigned min_area = 100;     // changed pixels from which an object is present
  double blob_inside = 0;      // FrameOptions::blob_inside
  unsigned min_blob = 0;       // FrameOptions::min_blob
  bool traced = false;         // the outline traces the region
};

// The region of a frame of `frame` pixels, or nothing with the reason
// (naming the option, one line) when it cannot be used: a rectangle empty
// once clipped, a mask whose aspect differs from the frame's by more than
// 1 % or that watches no pixel of the rectangle, a threshold below 1 pixel.
// `fixed_rect` is the rectangle used without --rect.
std::optional<CountRegion> resolveCountRegion(const FrameOptions& options, cv::Size frame,
                                              const cv::Rect& fixed_rect, std::string& error);

// The changed (non-zero) pixels of `fgImgPost` that the region counts, and
// their bounding box (empty when none).
unsigned countRegionPixels(const cv::Mat& fgImgPost, const CountRegion& region);
cv::Rect regionPixelsBox(const cv::Mat& fgImgPost, const CountRegion& region);

// Draws the region's outline into `fgImgPost` (value 255): the pixels of
// the region with a neighbour outside it or at the frame's edge, so that
// what is boxed is exactly what is counted.
void drawRegionOutline(cv::Mat& fgImgPost, const CountRegion& region);

// `box` (working-size pixels of the aligned image, the reference's frame)
// in the photograph's own pixels: carried back through the alignment
// (`homography` maps the new photograph to the reference; none: identity),
// then scaled from `work` to `photo`. The smallest whole-pixel box holding
// the four corners, clipped to the photograph; empty when `box` is.
cv::Rect boxInPhoto(const cv::Rect& box, const std::optional<cv::Matx33d>& homography,
                    cv::Size work, cv::Size photo);

#endif  // SCENEWATCH_APP_WORK_FRAME_H_
