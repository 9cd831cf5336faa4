// Per-pixel adaptive Gaussian-mixture background model and its model file.
//
// Every pixel of one fixed scene carries up to `nmixtures` Gaussian modes over
// its colour (Zivkovic, "Improved adaptive Gaussian mixture model for
// background subtraction", ICPR 2004, with the shadow test of Prati et al.).
// `update` adapts the modes to a new image and writes the foreground mask
// (0 background, 255 foreground, `nShadowDetection` shadow).
//
// Storage: `bgmodel` is one row of width x height x nmixtures GmmMode records
// (five floats each), pixels in row-major order, the `nmixtures` records of a
// pixel consecutive; `bgmodelUsedModes` holds each pixel's count of valid
// records. Both matrices go to the model file unchanged, so this layout is
// part of the file format.
//
// Errors are cv::Exception with the file "bgfg_gaussmix2": status -215
// (cv::Error::StsAssert) for a failed precondition, -210
// (cv::Error::StsUnsupportedFormat) for a background image of an unsupported
// channel count.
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
  BackgroundSubtractorMOG2(const BackgroundSubtractorMOG2&) = default;
  BackgroundSubtractorMOG2& operator=(const BackgroundSubtractorMOG2&) = default;

  // Adapts the model to `image` (1 to 3 channels, any depth but 8-bit signed
  // and 16-bit float, which are skipped) and writes the CV_8U mask.
  // learningRate < 0 (or NaN) selects the automatic rate 1 / min(2 nframes,
  // history); >= 1 restarts the model. The update runs over strips of pixels
  // with cv::parallel_for_; the result does not depend on the thread count.
  void update(cv::InputArray image, cv::OutputArray fgmask, double learningRate) override;

  // Writes the colour of the strongest modes (cumulative weight up to
  // backgroundRatio) of every pixel: CV_8UC3 for 3-channel frames, CV_8UC1
  // for 1-channel ones; an empty image for a model that was never sized.
  void computeBackgroundImage(cv::OutputArray backgroundImage) const override;

  // Sizes the storage for frames of `frameSize` and `frameType`, zero-filled
  // when it has to be allocated, and sets every pixel's count and `nframes`
  // to 0.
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

// The shadow test of one pixel: is the sample `x` (nD values) a darker copy,
// with a brightness ratio in [tau, 1] and a colour distortion below
// Tb x variance x ratio^2, of one of the strongest `modes` (cumulative weight
// up to TB)? Returns 2 for a shadow, 0 otherwise. Reads only.
int testShadow(const float* x, int nD, const GmmMode* modes, int n, float Tb, float TB,
               float tau);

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

// The model file of one working directory. Saving is atomic and durable (a
// temporary file in the same directory, flushed, then renamed over the old
// one), so the file always holds either the previous or the new complete
// model. Restoring never trusts the file: a failure leaves the live model as
// it was.
//
// The file is the XML storage cv::FileStorage writes with its BASE64 flag,
// byte for byte, so cv::FileStorage reads it back exactly. Restoring never
// hands the file to cv::FileStorage (its parser crashes or hangs on some
// damaged input): a strict reader of the model file's XML subset takes this
// layout, the plain-text one and other arrangements of the same document,
// with the values readModel would give, and refuses anything else
// (BgSub/model_document.h). The store keeps a copy of the model it last
// saved or restored; restore uses it while the file on disk is still that
// one (same device, inode, size and modification time).
//
// A save first removes the temporaries of this file that killed saves left
// ("<path>.tmp-<pid>-<n>" whose process no longer exists).
class ModelStore {
 public:
  explicit ModelStore(std::string path);
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;
  ~ModelStore();

  const std::string& path() const { return path_; }
  ModelIoStatus save(const BackgroundSubtractorMOG2& model);
  ModelIoStatus restore(BackgroundSubtractorMOG2& model);
  // Copies the model this store last saved or restored successfully into
  // `model`, without looking at the file; false (and `model` untouched) when
  // there is none. For the restore that follows a detection when the file
  // has become unreadable: the updates that learnt the object must be undone
  // all the same.
  bool restoreKept(BackgroundSubtractorMOG2& model);

 private:
  ModelIoStatus saveFile(const BackgroundSubtractorMOG2& model);
  ModelIoStatus restoreFile(BackgroundSubtractorMOG2& model);

  std::string path_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

#endif  // SCENEWATCH_BGSUB_BGFG_GAUSSMIX2_H_
