// The jitter guard: a camera that shakes between two photographs moves every
// edge of the scene by a pixel or two, more than alignment to a homography
// takes out on a blurred frame. Each such edge would be "changed" along its
// whole length. The guard keeps a foreground pixel only when its colour
// matches the settled background of none of the pixels near it: a scene
// that has merely moved a little still finds itself within the
// neighbourhood, an object does not.
#ifndef SCENEWATCH_APP_JITTER_GUARD_H_
#define SCENEWATCH_APP_JITTER_GUARD_H_

#include <opencv2/core.hpp>

#include "BgSub/bgfg_gaussmix2.h"

// The largest radius the guard takes: far above a camera's shake, low enough
// that the work per pixel (a square of (2 R + 1)^2 pixels) stays small.
constexpr int kMaxJitterRadius = 10;

// `fgmask` (CV_8UC1, the mask `model` wrote for `image`) with every
// foreground pixel (255) cleared whose sample in `image` fits the settled
// background of one of the pixels within `radius` of it (a square of side
// 2 radius + 1, clipped to the frame): that pixel's strongest mode, when it
// carries at least 0.8 of the weight, by the model's own test (squared
// distance below varThreshold x the mode's variance). Pass the model as it
// was when it wrote the mask. Other mask values are kept. Returns the mask
// itself (shared) when `radius` <= 0, and when the mask, the image and the
// model do not agree in size or the image is not 8-bit with 3 channels.
cv::Mat toleratedJitter(const cv::Mat& fgmask, const cv::Mat& image,
                        const BackgroundSubtractorMOG2& model, int radius);

#endif  // SCENEWATCH_APP_JITTER_GUARD_H_
