// Per-pixel adaptive Gaussian-mixture background model. Its file is in
// BgSub/model_file.h, the working folder's "ref.xml" in BgSub/model_store.h.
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

#include <cstdint>

#include <opencv2/core.hpp>

// Mode records always have room for three channels.
constexpr int CV_BGFG_MOG2_NDMAX = 3;

// The most modes a pixel can have: its count of used modes is one byte
// (bgmodelUsedModes), and a new mode may take the last record.
constexpr int kMaxMixtures = 255;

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

  // update(image, fgmask, learningRate) and then
  // computeBackgroundImage(backgroundImage), with the same results byte for
  // byte. For 3-channel frames the background colour of each pixel is taken
  // right after the pixel's update, from the records the update has at hand,
  // instead of in a second pass over the whole model (which took as long as
  // the update itself on a photograph). `backgroundImage` is written while
  // the update reads `image`: it must not be `image` or `fgmask`.
  void updateWithBackground(cv::InputArray image, cv::OutputArray fgmask, double learningRate,
                            cv::Mat& backgroundImage);

  // Sizes the storage for frames of `frameSize` and `frameType`, zero-filled
  // when it has to be allocated, and sets every pixel's count and `nframes`
  // to 0.
  virtual void initialize(cv::Size frameSize, int frameType);

  // Fields are public and carry the names of the model file's keys. Sample
  // values are in the units of the frames' samples (0..255 for 8-bit
  // photographs); variances in those units squared; distances are squared
  // Mahalanobis distances, in variances. Defaults are those the constructor
  // sets.

  // Size of the frames the model is sized for, in pixels. Default 0 x 0:
  // never sized, the first update sizes it.
  cv::Size frameSize;
  // OpenCV element type of those frames (CV_8UC3 for photographs).
  // Default 0.
  int frameType;
  // The modes: 1 x (width * height * nmixtures * 5) CV_32F, see Storage
  // above. Default empty.
  cv::Mat bgmodel;
  // Each pixel's count of valid modes: height x width CV_8U. Default empty.
  cv::Mat bgmodelUsedModes;
  // Frames learned since the model was last restarted, saturating at
  // INT_MAX. The automatic learning rate is 1 / min(2 nframes, history).
  // Default 0.
  int nframes;
  // Frames the automatic learning rate ramps over: it settles at
  // 1 / history. Default 500.
  int history;
  // Modes per pixel, 1 to kMaxMixtures. Default 7.
  int nmixtures;
  // A sample closer than this (squared distance) to one of the modes that
  // make the background is background (Tb). Default 16, four standard
  // deviations.
  float varThreshold;
  // Share of the total weight, 0 to 1, that the strongest modes must reach
  // to make the background (TB). Default 0.9.
  float backgroundRatio;
  // A sample closer than this (squared distance) to a mode updates that
  // mode; farther from all, it makes a new one (Tg). Default 9, three
  // standard deviations.
  float varThresholdGen;
  // Variance of a new mode. Default 15.
  float fVarInit;
  // Least and greatest variance a mode may have. Defaults 4 and 75.
  float fVarMin;
  float fVarMax;
  // Complexity reduction prior (cT): every update takes learning rate x fCT
  // from every mode's weight, and a mode whose weight falls below zero is
  // dropped. Default 0.05.
  float fCT;
  // Marks foreground samples that are a darker copy of the background as
  // shadow. Default true.
  bool bShadowDetection;
  // Mask value of a shadow pixel. Default 0, so shadows count as background
  // in the mask.
  unsigned char nShadowDetection;
  // Least brightness ratio, 0 to 1, of a shadow to the background it darkens.
  // Default 0.5.
  float fTau;

 private:
  // The update; with `background`, also the background image of a 3-channel
  // frame, pixel by pixel. False when the background image is left to
  // computeBackgroundImage.
  bool updateModes(cv::InputArray image, cv::OutputArray fgmask, double learningRate,
                   cv::Mat* background);
};

// A model of its own: a plain copy shares the mode storage (cv::Mat
// headers), so updating or restoring one would change the other.
BackgroundSubtractorMOG2 deepCopy(const BackgroundSubtractorMOG2& model);

// The loop that updates 8-bit, three-channel frames (photographs).
// kFastest: the widest vector loop the processor has the instructions for,
// AVX-512 (sixteen pixels at a time) or else AVX2 (eight), with the same
// operations in the same order as the scalar loop, and so the same bytes of
// model, counts, mask and background image; otherwise the scalar loop.
// kScalar: the scalar loop, one pixel after the other, always (the
// reference the vector loops are checked against). kAvx512, kAvx2: that
// vector loop where the processor (and the build) has it, else the scalar
// loop; for tests and benchmarks. Other sample types, channel counts and
// models of more than 16 modes always take the scalar loop.
enum class UpdateLoop { kFastest, kScalar, kAvx512, kAvx2 };

// Selects the loop for every model of the process from the next update on
// and returns the previous choice. Any thread may call it; an update that is
// running keeps the loop it started with. Default kFastest.
UpdateLoop setUpdateLoop(UpdateLoop loop);

// The loop an update of an 8-bit, three-channel frame with up to 16 modes
// takes now: "avx512", "avx2" or "scalar".
const char* updateLoopName();

// Number of floats in `bgmodel` for frames of `size` with `nmixtures` modes,
// or -1 when it does not fit the int column count of a one-row matrix (or a
// size is negative).
int64_t modelFloatCount(cv::Size size, int nmixtures);

// The shadow test of one pixel: is the sample `x` (nD values) a darker copy,
// with a brightness ratio in [tau, 1] and a colour distortion below
// Tb x variance x ratio^2, of one of the strongest `modes` (cumulative weight
// up to TB)? Returns 2 for a shadow, 0 otherwise. Reads only.
int testShadow(const float* x, int nD, const GmmMode* modes, int n, float Tb, float TB,
               float tau);

#endif  // SCENEWATCH_BGSUB_BGFG_GAUSSMIX2_H_
