// The light guard: a change of the light over the whole scene (a lamp
// switched on, the sun behind a cloud, a camera's exposure following a dark
// lorry) is not an object. Before the model compares a photograph, each
// colour channel of it is scaled by the gain that brings most of its pixels
// to the brightness of the background.
#ifndef SCENEWATCH_APP_LIGHT_GUARD_H_
#define SCENEWATCH_APP_LIGHT_GUARD_H_

#include <opencv2/core.hpp>

// `image` (8-bit, 3 channels) with the light of `background`: each channel
// multiplied by the median over all pixels of (background + 1) / (image + 1),
// taken in steps of 1/256 of a stop between a quarter and four times, and
// rounded to 8 bits. The median follows the scene as long as an object
// covers less than half of the photograph. Returns `image` itself (shared)
// when `background` is empty or not of the same size and type.
cv::Mat matchLight(const cv::Mat& image, const cv::Mat& background);

#endif  // SCENEWATCH_APP_LIGHT_GUARD_H_
