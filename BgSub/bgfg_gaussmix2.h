// Per-pixel adaptive Gaussian-mixture background model and its model file.
#ifndef SCENEWATCH_BGSUB_BGFG_GAUSSMIX2_H_
#define SCENEWATCH_BGSUB_BGFG_GAUSSMIX2_H_

#include <memory>
#include <string>

#include <opencv2/core.hpp>

// Mode records always have room for three channels.
constexpr int CV_BGFG_MOG2_NDMAX = 3;

class BackgroundSubtractor {
 public:
  virtual ~BackgroundSubtractor();
  virtual void update(cv::InputArray image, cv::OutputArray fgmask, double learningRate);
  virtual void computeBackgroundImage(cv::OutputArray backgroundImage) const;
};

// One Gaussian mode: five consecutive floats, part of the model file layout.
struct GmmMode {
  float weight;
  float mean[CV_BGFG_MOG2_NDMAX];
  float variance;
};

class BackgroundSubtractorMOG2 : public BackgroundSubtractor {
 public:
  BackgroundSubtractorMOG2();
  ~BackgroundSubtractorMOG2() override;

  void update(cv::InputArray image, cv::OutputArray fgmask, double learningRate) override;
  void computeBackgroundImage(cv::OutputArray backgroundImage) const override;
  virtual void initialize(cv::Size frameSize, int frameType);

  // Fields are public and carry the names of the model file's keys.
  cv::Size frameSize;
  int frameType;
  cv::Mat bgmodel;           // 1 x (width * height * nmixtures * 5) CV_32F
  cv::Mat bgmodelUsedModes;  // height x width CV_8U
  int nframes;
  int history;
  int nmixtures;
  float varThreshold;
  float backgroundRatio;
  float varThresholdGen;
  float fVarInit;
  float fVarMin;
  float fVarMax;
  float fCT;
  bool bShadowDetection;
  unsigned char nShadowDetection;
  float fTau;
};

// Outcome of saving or restoring a model; `message` says why it failed.
struct ModelIoStatus {
  bool ok = false;
  std::string message;
  explicit operator bool() const { return ok; }
};

// Writes the 18 keys of the model file into an open storage, in their order.
void writeModel(const BackgroundSubtractorMOG2& model, cv::FileStorage& storage);

// Reads a model from an open (or failed) storage into `model`. The live model
// is replaced only when the storage holds a complete, consistent model;
// otherwise it is left exactly as it was and the status says why.
ModelIoStatus readModel(const cv::FileStorage& storage, BackgroundSubtractorMOG2& model);

// The model file of one working directory. Saving is atomic and durable (a
// temporary file in the same directory, flushed, then renamed over the old
// one), so the file always holds either the previous or the new complete
// model. Restoring never trusts the file: a failure leaves the live model as
// it was.
class ModelStore {
 public:
  explicit ModelStore(std::string path);
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;
  ~ModelStore();

  const std::string& path() const { return path_; }
  ModelIoStatus save(const BackgroundSubtractorMOG2& model);
  ModelIoStatus restore(BackgroundSubtractorMOG2& model);

 private:
  std::string path_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

#endif  // SCENEWATCH_BGSUB_BGFG_GAUSSMIX2_H_
