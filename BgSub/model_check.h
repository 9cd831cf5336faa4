// Consistency checks shared by the two readers of the model file.
#ifndef SCENEWATCH_BGSUB_MODEL_CHECK_H_
#define SCENEWATCH_BGSUB_MODEL_CHECK_H_

#include <string>

#include "BgSub/bgfg_gaussmix2.h"

namespace bgsub_internal {

// Returns "" when `model` is usable as it stands: frame size at least 1 x 1,
// a frame type of 1 to 3 channels, nmixtures 1..255, history >= 1,
// nframes >= 0, finite parameters, and storage matrices of exactly the shape
// and type the frame size and nmixtures call for. With `checkModes`, also
// that every pixel's count is at most nmixtures and its valid modes hold
// finite numbers. Otherwise returns the first problem found, as a phrase
// ("bgmodel has 10 values, expected 16800000").
std::string checkModel(const BackgroundSubtractorMOG2& model, bool checkModes);

}  // namespace bgsub_internal

#endif  // SCENEWATCH_BGSUB_MODEL_CHECK_H_
