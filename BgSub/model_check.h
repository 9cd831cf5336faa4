// Conversions and consistency checks shared by the two readers of the model
// file: readModel (over a cv::FileStorage) and the store's own reader.
#ifndef SCENEWATCH_BGSUB_MODEL_CHECK_H_
#define SCENEWATCH_BGSUB_MODEL_CHECK_H_

#include <string>

#include "BgSub/bgfg_gaussmix2.h"

namespace bgsub_internal {

// What a scalar key of the model file holds, as the conversions see it:
// missing (or empty), an integer node, a real node, or a node of any other
// kind (a string, a sequence, a map, a matrix).
struct ScalarNode {
  enum class Kind { kMissing, kInt, kReal, kOther };
  Kind kind = Kind::kMissing;
  int intValue = 0;
  double realValue = 0.0;
};

// The value an integer field takes from `node`: missing 0, an integer as it
// is, a real rounded half to even (NaN and other kinds 2147483647).
int intFromNode(const ScalarNode& node);
// The value a float field takes from `node`: missing 0, an integer or a real
// converted to single precision, any other kind 1e30.
float floatFromNode(const ScalarNode& node);

// Assigns the 16 scalar fields of `m` from `lookup(key)`, which returns the
// ScalarNode under a top-level key.
template <typename Lookup>
void assignScalarFields(const Lookup& lookup, BackgroundSubtractorMOG2& m) {
  m.frameSize.height = intFromNode(lookup("size_height"));
  m.frameSize.width = intFromNode(lookup("size_width"));
  m.frameType = intFromNode(lookup("frame_type"));
  m.nframes = intFromNode(lookup("nframes"));
  m.history = intFromNode(lookup("history"));
  m.nmixtures = intFromNode(lookup("nmixtures"));
  m.varThreshold = floatFromNode(lookup("varThreshold"));
  m.backgroundRatio = floatFromNode(lookup("backgroundRatio"));
  m.varThresholdGen = floatFromNode(lookup("varThresholdGen"));
  m.fVarInit = floatFromNode(lookup("fVarInit"));
  m.fVarMin = floatFromNode(lookup("fVarMin"));
  m.fVarMax = floatFromNode(lookup("fVarMax"));
  m.fCT = floatFromNode(lookup("fCT"));
  m.bShadowDetection = intFromNode(lookup("bShadowDetection")) != 0;
  m.nShadowDetection = cv::saturate_cast<unsigned char>(intFromNode(lookup("nShadowDetection")));
  m.fTau = floatFromNode(lookup("fTau"));
}

// "CV_32FC1" and the like.
std::string typeName(int type);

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
