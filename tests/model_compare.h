// Background models for tests: parameters of their own in every field, and a
// field-by-field comparison.
#ifndef SCENEWATCH_TESTS_MODEL_COMPARE_H_
#define SCENEWATCH_TESTS_MODEL_COMPARE_H_

#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "BgSub/bgfg_gaussmix2.h"

// Gives every parameter a value other than its default, so that a file that
// loses or swaps a field shows it.
inline void setDistinctParameters(BackgroundSubtractorMOG2& m) {
  m.history = 321;
  m.varThreshold = 15.5f;
  m.backgroundRatio = 0.875f;
  m.varThresholdGen = 8.25f;
  m.fVarInit = 14.f;
  m.fVarMin = 3.5f;
  m.fVarMax = 70.1f;
  m.fCT = 0.045f;
  m.nShadowDetection = 127;
  m.fTau = 0.45f;
}

// True when both matrices have the same type, shape and bytes.
inline bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() && b.empty()) return true;
  if (a.type() != b.type() || a.size != b.size) return false;
  if (a.isContinuous() && b.isContinuous()) {
    return std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
  }
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  }
  return true;
}

// Floats compared as bits, so a NaN equals the same NaN.
inline bool sameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Empty when the two models are equal field by field and byte by byte;
// otherwise names the first field that differs.
inline std::string modelDifference(const BackgroundSubtractorMOG2& a,
                                   const BackgroundSubtractorMOG2& b) {
  if (a.frameSize != b.frameSize) return "frameSize";
  if (a.frameType != b.frameType) return "frameType";
  if (!sameBytes(a.bgmodel, b.bgmodel)) return "bgmodel";
  if (!sameBytes(a.bgmodelUsedModes, b.bgmodelUsedModes)) return "bgmodelUsedModes";
  if (a.nframes != b.nframes) return "nframes";
  if (a.history != b.history) return "history";
  if (a.nmixtures != b.nmixtures) return "nmixtures";
  if (!sameFloat(a.varThreshold, b.varThreshold)) return "varThreshold";
  if (!sameFloat(a.backgroundRatio, b.backgroundRatio)) return "backgroundRatio";
  if (!sameFloat(a.varThresholdGen, b.varThresholdGen)) return "varThresholdGen";
  if (!sameFloat(a.fVarInit, b.fVarInit)) return "fVarInit";
  if (!sameFloat(a.fVarMin, b.fVarMin)) return "fVarMin";
  if (!sameFloat(a.fVarMax, b.fVarMax)) return "fVarMax";
  if (!sameFloat(a.fCT, b.fCT)) return "fCT";
  if (a.bShadowDetection != b.bShadowDetection) return "bShadowDetection";
  if (a.nShadowDetection != b.nShadowDetection) return "nShadowDetection";
  if (!sameFloat(a.fTau, b.fTau)) return "fTau";
  return "";
}

#endif  // SCENEWATCH_TESTS_MODEL_COMPARE_H_
