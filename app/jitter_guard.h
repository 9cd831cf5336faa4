// The jitter guard: a camera that shakes between two photographs moves every
// edge of the scene by a pixel or two, more than alignment to a homography
// takes out on a blurred frame. Each such edge would be "changed" along its
// whole length. The guard keeps a foreground pixel only when its colour
// matches the background at none of the pixels near it: a scene that has
// merely moved a little still finds itself within the neighbourhood, an
// object does not.
#ifndef SCENEWATCH_APP_JITTER_GUARD_H_
#define SCENEWATCH_APP_JITTER_GUARD_H_

#include <opencv2/core.hpp>

#include "BgSub/bgfg_gaussmix2.h"

// The largest radius the guard takes: far above a camera's shake, low enough
// that the work per pixel (a square of (2 R + 1)^2 pixels) stays small.
constexpr int kMaxJitterRadius = 10;

// `fgmask` (CV_8UC1, the mask `model` wrote for `image`) with every
// foreground pixel (255) cleared whose sample in `image` is background, by
// the model's own test (squared distance below varThreshold x variance to one
// of the modes that make up the first backgroundRatio of the weight), for
// one of the pixels within `radius` of it (a square of side 2 radius + 1,
// clipped to the frame). Other mask values are kept. Returns the mask itself
// (shared) when `radius` <= 0, and when the mask, the image and the model do
// not agree in size or the image is not 8-bit with 3 channels.
cv::Mat toleratedJitter(const cv::Mat& fgmask, const cv::Mat& image,
                        const BackgroundSubtractorMOG2& model, int radius);

#endif  // SCENEWATCH_APP_JITTER_GUARD_H_
