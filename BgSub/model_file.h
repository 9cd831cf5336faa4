// The model file: the background model's 18 keys in cv::FileStorage's XML,
// written and read through a cv::FileStorage the caller opened. The working
// folder's "ref.xml" goes through ModelStore (BgSub/model_store.h), which
// writes the same document and reads it without cv::FileStorage.
#ifndef SCENEWATCH_BGSUB_MODEL_FILE_H_
#define SCENEWATCH_BGSUB_MODEL_FILE_H_

#include <string>

#include <opencv2/core.hpp>

#include "BgSub/bgfg_gaussmix2.h"

// Outcome of saving or restoring a model; `message` says why it failed.
struct ModelIoStatus {
  bool ok = false;
  std::string message;
  explicit operator bool() const { return ok; }
};

// Writes the 18 keys of the model file into an open storage, in their order.
// Writes nothing when the storage is not open.
void writeModel(const BackgroundSubtractorMOG2& model, cv::FileStorage& storage);

// Reads a model from an open (or failed) storage into `model`. The live model
// is replaced only when the storage holds a complete, consistent model;
// otherwise it is left exactly as it was and the status says why.
ModelIoStatus readModel(const cv::FileStorage& storage, BackgroundSubtractorMOG2& model);

#endif  // SCENEWATCH_BGSUB_MODEL_FILE_H_
