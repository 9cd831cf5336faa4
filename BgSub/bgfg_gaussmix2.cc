#include "BgSub/bgfg_gaussmix2.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <string>
#include <type_traits>
#include <utility>

#include "BgSub/mapped_pages.h"
#include "BgSub/update_kernel.h"

namespace {

// Errors carry this module's name as their source file.
constexpr const char* kSourceFile = "bgfg_gaussmix2";
constexpr int kFloatsPerMode = 5;
static_assert(sizeof(GmmMode) == kFloatsPerMode * sizeof(float),
              "GmmMode is five packed floats: the model file stores them as such");

[[noreturn]] void raise(int code, const char* message, int line) {
  throw cv::Exception(code, message, "", kSourceFile, line);
}

int channelsOf(int type) { return CV_MAT_CN(type); }

// Zeroes a continuous matrix in slices on all threads.
void zeroFill(cv::Mat& m) {
  const size_t bytes = m.total() * m.elemSize();
  constexpr size_t kSlice = size_t{2} << 20;
  unsigned char* data = m.ptr<unsigned char>();
  cv::parallel_for_(cv::Range(0, static_cast<int>((bytes + kSlice - 1) / kSlice)),
                    [&](const cv::Range& r) {
                      const size_t begin = size_t(r.start) * kSlice;
                      const size_t end = std::min(bytes, size_t(r.end) * kSlice);
                      std::memset(data + begin, 0, end - begin);
                    });
}

// True when both storage matrices have exactly the shape and type that
// frameSize and nmixtures call for, so that every pixel's block can be
// addressed without going out of bounds.
bool storageMatches(const BackgroundSubtractorMOG2& m) {
  if (m.nmixtures < 1 || m.nmixtures > kMaxMixtures) return false;
  const int64_t floats = modelFloatCount(m.frameSize, m.nmixtures);
  if (floats < 0) return false;
  const int64_t pixels = int64_t{m.frameSize.width} * m.frameSize.height;
  if (pixels == 0) return m.bgmodel.total() == 0 && m.bgmodelUsedModes.total() == 0;
  return m.bgmodel.type() == CV_32FC1 && m.bgmodel.rows == 1 && m.bgmodel.cols == floats &&
         m.bgmodel.isContinuous() && m.bgmodelUsedModes.type() == CV_8UC1 &&
         m.bgmodelUsedModes.rows == m.frameSize.height &&
         m.bgmodelUsedModes.cols == m.frameSize.width && m.bgmodelUsedModes.isContinuous();
}

inline void swapModes(GmmMode& a, GmmMode& b) { std::swap(a, b); }

// Moves mode i up past the modes before it that weigh at most `weight` and
// returns its new place. The comparison is made in the type of `weight`:
// double for a fitted mode's new weight, float for a new mode's.
template <typename Weight>
inline int moveUp(GmmMode* m, int i, Weight weight) {
  for (; i > 0; --i) {
    if (m[i - 1].weight > weight) break;
    swapModes(m[i], m[i - 1]);
  }
  return i;
}

// Closing steps shared by both per-pixel routines: normalise the weights and
// make a new mode for a sample that fitted none. `n` is the count after the
// decay loop, `total` the double sum of the weights it stored.
template <int kMaxChannels>
inline int finishPixel(const float* x, int nD, bool fitted, int n, double total, GmmMode* m,
                       const PixelParams& p) {
  if (total > 0) {
    // Two independent quotients a step, each the same division as alone:
    // for the few modes of most pixels this plain loop costs less than the
    // vector code the compiler makes of a one-at-a-time loop.
    int i = 0;
    for (; i + 2 <= n; i += 2) {
      const double q0 = m[i].weight / total;
      const double q1 = m[i + 1].weight / total;
      m[i].weight = static_cast<float>(q0);
      m[i + 1].weight = static_cast<float>(q1);
    }
    if (i < n) m[i].weight = static_cast<float>(m[i].weight / total);
  } else {
    // Every mode left in the count was pruned to weight 0 (possible only with
    // fCT >= 1 or a weight-0 record): none carries information, and dividing
    // by the zero total would fill the pixel with NaN. Drop them; a sample
    // that fitted none then starts the pixel afresh with weight 1.
    n = 0;
  }
  if (!fitted) {
    const int M = p.nmixtures;
    int slot;
    if (n == M) {
      slot = M - 1;
    } else {
      slot = n++;
    }
    GmmMode& fresh = m[slot];
    if (n == 1) {
      fresh.weight = 1.f;
    } else {
      fresh.weight = p.alpha;
      for (int i = 0; i < n - 1; ++i) m[i].weight *= p.beta;
    }
    for (int c = 0; c < kMaxChannels && c < nD; ++c) fresh.mean[c] = x[c];
    fresh.variance = p.varInit;
    moveUp(m, n - 1, p.alpha);
  }
  return n;
}

// One pixel's update for 3-channel samples: `n` is the pixel's used-mode
// count, the new count is returned and `background` set when the sample is
// background.
//
// Precision: the weights are carried in double and stored rounded to float.
// With the automatic rate, update 5 after a restart has beta equal to the
// background ratio; single-precision sums of the old weights then land one
// unit in the last place on either side of it, and rounding alone would
// decide which pixels are foreground. Means, variances and distances stay in
// float, in the order the algorithm states them.
//
// The walk has two parts: the modes up to the first one the sample fits are
// tested and decayed, the modes after it only decay. Most samples fit the
// pixel's first mode, so the distance tests, the gain and the swaps stay out
// of the loop over the rest.
inline int updatePixel3(float x0, float x1, float x2, int n, GmmMode* m, const PixelParams& p,
                        bool& background) {
  background = false;
  bool fitted = false;
  double total = 0.0;
  int i = 0;
  for (; i < n; ++i) {
    GmmMode& mode = m[i];
    double w = p.betaD * mode.weight + p.pruneD;
    const float d0 = mode.mean[0] - x0;
    const float d1 = mode.mean[1] - x1;
    const float d2 = mode.mean[2] - x2;
    const float dist2 = d0 * d0 + d1 * d1 + d2 * d2;
    const float var = mode.variance;
    // Both tests are cheap: evaluated together, they set the flag without a
    // branch that the data would decide.
    background |= (total < p.backgroundRatioD) & (dist2 < p.varThreshold * var);
    if (dist2 < p.varThresholdGen * var) {
      fitted = true;
      w += p.alphaD;
      // w >= alpha * (1 - fCT) > 0 for any sane fCT; a zero or negative w
      // (fCT >= 1 from a model file) would give an infinite gain.
      const float k = w > 0 ? static_cast<float>(p.alphaD / w) : 1.f;
      mode.mean[0] -= k * d0;
      mode.mean[1] -= k * d1;
      mode.mean[2] -= k * d2;
      const float v = var + k * (dist2 - var);
      mode.variance = std::min(p.varMax, std::max(v, p.varMin));
      // The fitted mode moves up past the (already decayed) modes it now
      // outweighs.
      const int slot = moveUp(m, i, w);
      if (w < p.minWeightD) {
        w = 0.0;
        --n;
      }
      m[slot].weight = static_cast<float>(w);
      total += w;
      ++i;
      break;
    }
    if (w < p.minWeightD) {
      w = 0.0;
      --n;
    }
    mode.weight = static_cast<float>(w);
    total += w;
  }
  // A pruned mode shortens the count, so the bound is re-read on every step.
  for (; i < n; ++i) {
    double w = p.betaD * m[i].weight + p.pruneD;
    if (w < p.minWeightD) {
      w = 0.0;
      --n;
    }
    m[i].weight = static_cast<float>(w);
    total += w;
  }
  const float x[3] = {x0, x1, x2};
  return finishPixel<3>(x, 3, fitted, n, total, m, p);
}

// One pixel's update for any channel count up to 3; the same steps and the
// same precision as updatePixel3.
inline bool updatePixel(const float* x, int nD, unsigned char& count, GmmMode* m,
                        const PixelParams& p) {
  bool background = false;
  bool fitted = false;
  double total = 0.0;
  int n = std::min<int>(count, p.nmixtures);
  for (int i = 0; i < n; ++i) {
    double w = p.betaD * m[i].weight + p.pruneD;
    int slot = i;
    if (!fitted) {
      float d[CV_BGFG_MOG2_NDMAX];
      float dist2 = 0.f;
      for (int c = 0; c < nD; ++c) {
        d[c] = m[i].mean[c] - x[c];
        dist2 += d[c] * d[c];
      }
      const float var = m[i].variance;
      if (total < p.backgroundRatioD && dist2 < p.varThreshold * var) background = true;
      if (dist2 < p.varThresholdGen * var) {
        fitted = true;
        w += p.alphaD;
        const float k = w > 0 ? static_cast<float>(p.alphaD / w) : 1.f;
        for (int c = 0; c < nD; ++c) m[i].mean[c] -= k * d[c];
        const float v = var + k * (dist2 - var);
        m[i].variance = std::min(p.varMax, std::max(v, p.varMin));
        slot = moveUp(m, i, w);
      }
    }
    if (w < p.minWeightD) {
      w = 0.0;
      --n;
    }
    m[slot].weight = static_cast<float>(w);
    total += w;
  }
  count = static_cast<unsigned char>(
      finishPixel<CV_BGFG_MOG2_NDMAX>(x, nD, fitted, n, total, m, p));
  return background;
}

// The shadow test specialised for three channels; the same arithmetic as
// testShadow.
inline bool isShadow3(float x0, float x1, float x2, const GmmMode* m, int n, float Tb,
                      float TB, float tau) {
  float total = 0.f;
  for (int k = 0; k < n; ++k) {
    const float* mean = m[k].mean;
    const float num = x0 * mean[0] + x1 * mean[1] + x2 * mean[2];
    const float den = mean[0] * mean[0] + mean[1] * mean[1] + mean[2] * mean[2];
    if (den == 0.f) return false;
    const float a = num / den;
    if (a <= 1.f && a >= tau) {
      const float e0 = a * mean[0] - x0;
      const float e1 = a * mean[1] - x1;
      const float e2 = a * mean[2] - x2;
      const float dist2a = e0 * e0 + e1 * e1 + e2 * e2;
      if (dist2a < Tb * m[k].variance * a * a) return true;
    }
    total += m[k].weight;
    if (total > TB) return false;
  }
  return false;
}

// Everything updateImageModel needs, shared by all strips.
struct ImageJob {
  const cv::Mat* image;
  cv::Mat* mask;
  GmmMode* modes;
  unsigned char* counts;
  PixelParams params;
  int nD;
  bool shadowDetection;
  unsigned char shadowValue;
  float tau;
  bool zeroFirst;  // the storage is new: each strip zeroes its records first
  // The vector loop 8-bit BGR samples take (update_kernel.h), or none.
  VectorUpdateRun vectorRun;
  cv::Mat* background;  // CV_8UC3 of the image's size, or none to write
};

// The background colour of a pixel from its first `n` modes: the mean of
// the strongest ones, up to a cumulative weight above `ratio`, weighted,
// rounded to 8 bits; black when their weights are all zero.
inline void backgroundPixel(const GmmMode* m, int n, double ratio, unsigned char* out) {
  double total = 0.0;
  double sum[3] = {0.0, 0.0, 0.0};
  for (int k = 0; k < n; ++k) {
    const double w = m[k].weight;
    total += w;
    for (int c = 0; c < 3; ++c) sum[c] += w * m[k].mean[c];
    if (total > ratio) break;
  }
  // Weights of zero everywhere (only in a hand-made file) have no colour;
  // the pixel stays black instead of taking 0 / 0.
  if (!(total > 0.0)) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  const float scale = static_cast<float>(1.0 / total);
  for (int c = 0; c < 3; ++c) {
    const float value = static_cast<float>(sum[c]) * scale;
    out[c] = cv::saturate_cast<unsigned char>(value);
  }
}

inline unsigned char maskValue(bool background, bool shadow, unsigned char shadowValue) {
  if (background) return 0;
  return shadow ? shadowValue : 255;
}

// How many pixels ahead the 3-channel walk asks for the mode records.
constexpr int kPrefetchPixels = 16;

// Updates `numPixels` consecutive pixels whose samples start at `src`; with
// `bg`, writes their background colours there too (3 bytes a pixel; only
// for 3-channel samples).
template <typename T>
void updateRun(const T* src, unsigned char* dst, GmmMode* block, unsigned char* counts,
               unsigned char* bg, int numPixels, const ImageJob& job) {
  // A local copy: the compiler may keep the constants in registers, where a
  // reference would have them reloaded after every store to a mode.
  const PixelParams p = job.params;
  const int M = p.nmixtures;
  if (job.zeroFirst) std::memset(block, 0, sizeof(GmmMode) * size_t(M) * size_t(numPixels));
  if (job.nD == 3) {
    const bool shadowDetection = job.shadowDetection;
    const unsigned char shadowValue = job.shadowValue;
    const float tau = job.tau;
    if constexpr (std::is_same<T, unsigned char>::value) {
      if (job.vectorRun) {
        const MaskParams q{shadowDetection, shadowValue, tau};
        const int done =
            job.vectorRun(src, dst, reinterpret_cast<float*>(block), counts, bg, numPixels, p, q);
        // The last pixels of the run, fewer than a group, take the loop below.
        src += int64_t{done} * 3;
        dst += done;
        block += int64_t{done} * M;
        counts += done;
        if (bg) bg += int64_t{done} * 3;
        numPixels -= done;
      }
    }
    const int lastPrefetched = std::min(2, M - 1);
    for (int i = 0; i < numPixels; ++i, src += 3, block += M) {
      // The records of a pixel further on: its first three modes (most
      // pixels use no more) are then in the cache when the tests on them
      // decide which way the walk goes.
      if (i + kPrefetchPixels < numPixels) {
        const GmmMode* ahead = block + kPrefetchPixels * M;
        __builtin_prefetch(ahead, 1);
        __builtin_prefetch(ahead + lastPrefetched, 1);
      }
      const float x0 = static_cast<float>(src[0]);
      const float x1 = static_cast<float>(src[1]);
      const float x2 = static_cast<float>(src[2]);
      bool background;
      const int n = updatePixel3(x0, x1, x2, std::min<int>(counts[i], M), block, p, background);
      counts[i] = static_cast<unsigned char>(n);
      const bool shadow = !background && shadowDetection &&
                          isShadow3(x0, x1, x2, block, n, p.varThreshold, p.backgroundRatio,
                                    tau);
      dst[i] = maskValue(background, shadow, shadowValue);
      if (bg) backgroundPixel(block, n, p.backgroundRatioD, bg + int64_t{i} * 3);
    }
    return;
  }
  const int nD = job.nD;
  for (int i = 0; i < numPixels; ++i, src += nD, block += M) {
    float x[CV_BGFG_MOG2_NDMAX] = {0.f, 0.f, 0.f};
    for (int c = 0; c < nD; ++c) x[c] = static_cast<float>(src[c]);
    const bool background = updatePixel(x, nD, counts[i], block, p);
    const bool shadow = !background && job.shadowDetection &&
                        testShadow(x, nD, block, counts[i], p.varThreshold,
                                   p.backgroundRatio, job.tau) == 2;
    dst[i] = maskValue(background, shadow, job.shadowValue);
  }
}

// Pixels are independent, so strips of them can run on any threads in any
// order with the same result as one pass. When image and mask store their
// rows back to back, the strip is a range of pixels walked as one run;
// otherwise it is a range of rows, each walked on its own.
template <typename T>
void updateImageModelTyped(const ImageJob& job) {
  const cv::Mat& image = *job.image;
  cv::Mat& mask = *job.mask;
  const int width = image.cols;
  const int height = image.rows;
  const int M = job.params.nmixtures;
  const int64_t pixels = int64_t{width} * height;
  if (pixels == 0) return;
  // About 4k pixels a strip (120 for 800 x 600): large enough that the
  // scheduling costs nothing, small enough that threads delayed by a busy
  // machine do not hold the others up at the end.
  constexpr int64_t kPixelsPerStripe = 4096;
  const double stripes = std::max<double>(1.0, std::ceil(pixels / double(kPixelsPerStripe)));
  // A background image of our own making has its rows back to back.
  if (image.isContinuous() && mask.isContinuous()) {
    const T* src = image.ptr<T>();
    unsigned char* dst = mask.ptr<unsigned char>();
    unsigned char* bg = job.background ? job.background->ptr<unsigned char>() : nullptr;
    cv::parallel_for_(
        cv::Range(0, static_cast<int>(pixels)),
        [&](const cv::Range& r) {
          updateRun<T>(src + int64_t{r.start} * job.nD, dst + r.start,
                       job.modes + int64_t{r.start} * M, job.counts + r.start,
                       bg ? bg + int64_t{r.start} * 3 : nullptr, r.end - r.start, job);
        },
        stripes);
  } else {
    cv::parallel_for_(
        cv::Range(0, height),
        [&](const cv::Range& r) {
          for (int y = r.start; y < r.end; ++y) {
            const int64_t first = int64_t{y} * width;
            updateRun<T>(image.ptr<T>(y), mask.ptr<unsigned char>(y), job.modes + first * M,
                         job.counts + first,
                         job.background ? job.background->ptr<unsigned char>(y) : nullptr, width,
                         job);
          }
        },
        std::min<double>(stripes, height));
  }
}

// What initialize does; with `fill` false a newly allocated mode storage
// that is not zero already is left for the caller to zero. Returns true when
// the caller has to zero it.
bool sizeStorage(BackgroundSubtractorMOG2& m, cv::Size size, int type, bool fill) {
  bool toZero = false;
  m.frameSize = size;
  m.frameType = type;
  m.nframes = 0;
  const int nchannels = channelsOf(type);
  if (!(nchannels <= CV_BGFG_MOG2_NDMAX)) {
    raise(cv::Error::StsAssert, "nchannels <= CV_BGFG_MOG2_NDMAX", __LINE__);
  }
  // A pixel's count is one byte and a new mode may take the last record, so
  // the mixture needs 1 to 255 records.
  if (!(m.nmixtures >= 1 && m.nmixtures <= kMaxMixtures)) {
    raise(cv::Error::StsAssert, "nmixtures >= 1 && nmixtures <= 255", __LINE__);
  }
  const int64_t floats = modelFloatCount(size, m.nmixtures);
  if (floats < 0) {
    raise(cv::Error::StsOutOfRange,
          "frame too large: width * height * nmixtures * 5 must not exceed 2147483647",
          __LINE__);
  }
  if (m.bgmodel.rows != 1 || m.bgmodel.cols != floats || m.bgmodel.type() != CV_32FC1) {
    // Zero-filled, so that unused records (and the unused mean slots of 1-
    // and 2-channel frames) are the same in every file this model writes.
    // A mapping of its own is zero already: the kernel zeroes each page on
    // its first touch, and the update that follows touches each page once
    // (zeroing it here first took longer than the update on a camera-sized
    // model). Storage from another allocator (one the caller set on the
    // matrix, or the library's own when a mapping fails) is zeroed here on
    // all threads, or by the update that follows, strip by strip.
    m.bgmodel.release();
    if (!m.bgmodel.allocator) m.bgmodel.allocator = mappedPageAllocator();
    m.bgmodel.create(1, static_cast<int>(floats), CV_32FC1);
    if (!hasMappedPages(m.bgmodel)) {
      if (fill) {
        zeroFill(m.bgmodel);
      } else {
        toZero = true;
      }
    }
  }
  if (m.bgmodelUsedModes.size() != size || m.bgmodelUsedModes.type() != CV_8UC1) {
    m.bgmodelUsedModes.create(size, CV_8UC1);
  }
  m.bgmodelUsedModes.setTo(cv::Scalar::all(0));
  return toZero;
}

// The processor has a vector loop's instructions (and the system saves
// their registers), and the library was built with it.
bool avx512LoopSupported() {
#ifdef SCENEWATCH_AVX512_UPDATE
  static const bool supported =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
  return supported;
#else
  return false;
#endif
}

bool avx2LoopSupported() {
#ifdef SCENEWATCH_AVX2_UPDATE
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
#else
  return false;
#endif
}

std::atomic<UpdateLoop> selectedLoop{UpdateLoop::kFastest};

struct LoopTaken {
  VectorUpdateRun run;  // none: the scalar loop
  const char* name;
};

LoopTaken avx512Loop() {
#ifdef SCENEWATCH_AVX512_UPDATE
  if (avx512LoopSupported()) return {updateRunAvx512, "avx512"};
#endif
  return {nullptr, "scalar"};
}

LoopTaken avx2Loop() {
#ifdef SCENEWATCH_AVX2_UPDATE
  if (avx2LoopSupported()) return {updateRunAvx2, "avx2"};
#endif
  return {nullptr, "scalar"};
}

// The loop the selection and the processor make: the widest one it has for
// kFastest, the one asked for where it has that one, else the scalar loop.
LoopTaken loopTaken() {
  switch (selectedLoop.load(std::memory_order_relaxed)) {
    case UpdateLoop::kFastest: {
      const LoopTaken widest = avx512Loop();
      return widest.run ? widest : avx2Loop();
    }
    case UpdateLoop::kAvx512:
      return avx512Loop();
    case UpdateLoop::kAvx2:
      return avx2Loop();
    case UpdateLoop::kScalar:
      break;
  }
  return {nullptr, "scalar"};
}

}  // namespace

UpdateLoop setUpdateLoop(UpdateLoop loop) {
  return selectedLoop.exchange(loop, std::memory_order_relaxed);
}

const char* updateLoopName() { return loopTaken().name; }

int64_t modelFloatCount(cv::Size size, int nmixtures) {
  if (size.width < 0 || size.height < 0 || nmixtures < 0) return -1;
  // In steps, each bounded, so that sizes from a damaged file cannot
  // overflow the 64-bit product either.
  const int64_t pixels = int64_t{size.width} * size.height;
  if (pixels > INT_MAX || nmixtures > INT_MAX / kFloatsPerMode) return -1;
  const int64_t count = pixels * (int64_t{nmixtures} * kFloatsPerMode);
  return count <= INT_MAX ? count : -1;
}

BackgroundSubtractor::~BackgroundSubtractor() = default;
void BackgroundSubtractor::update(cv::InputArray, cv::OutputArray, double) {}
void BackgroundSubtractor::computeBackgroundImage(cv::OutputArray) const {}

BackgroundSubtractorMOG2::BackgroundSubtractorMOG2()
    : frameSize(0, 0),
      frameType(0),
      nframes(0),
      history(500),
      nmixtures(7),
      varThreshold(16.f),
      backgroundRatio(0.9f),
      varThresholdGen(9.f),
      fVarInit(15.f),
      fVarMin(4.f),
      fVarMax(75.f),
      fCT(0.05f),
      bShadowDetection(true),
      nShadowDetection(0),
      fTau(0.5f) {}

BackgroundSubtractorMOG2 deepCopy(const BackgroundSubtractorMOG2& model) {
  BackgroundSubtractorMOG2 copy = model;
  copy.bgmodel = model.bgmodel.clone();
  copy.bgmodelUsedModes = model.bgmodelUsedModes.clone();
  return copy;
}

BackgroundSubtractorMOG2::~BackgroundSubtractorMOG2() {
  bgmodelUsedModes.release();
  bgmodel.release();
}

void BackgroundSubtractorMOG2::initialize(cv::Size size, int type) {
  sizeStorage(*this, size, type, /*fill=*/true);
}

void BackgroundSubtractorMOG2::update(cv::InputArray image, cv::OutputArray fgmask,
                                      double learningRate) {
  updateModes(image, fgmask, learningRate, nullptr);
}

void BackgroundSubtractorMOG2::updateWithBackground(cv::InputArray image, cv::OutputArray fgmask,
                                                    double learningRate,
                                                    cv::Mat& backgroundImage) {
  if (!updateModes(image, fgmask, learningRate, &backgroundImage)) {
    computeBackgroundImage(backgroundImage);
  }
}

bool BackgroundSubtractorMOG2::updateModes(cv::InputArray imageArg, cv::OutputArray fgmaskArg,
                                           double learningRate, cv::Mat* background) {
  const cv::Mat image = imageArg.getMat();
  // A storage that does not fit the frame size (fields changed by hand) is
  // treated like a new frame format: addressing it would leave the matrices.
  const bool restart = nframes == 0 || learningRate >= 1 || image.cols != frameSize.width ||
                       image.rows != frameSize.height || image.type() != frameType ||
                       !storageMatches(*this);
  // A new storage that is not zero already is zeroed by the strips of this
  // update, each just before it is updated, so that the memory is touched
  // once, on all threads.
  const bool zeroInStrips = restart && sizeStorage(*this, image.size(), image.type(), false);
  // Every way out before the strips have run (an error, samples that are
  // not processed) zeroes it here instead.
  struct ZeroUnlessDone {
    cv::Mat& storage;
    bool armed;
    ~ZeroUnlessDone() {
      if (armed) zeroFill(storage);
    }
  } zeroGuard{bgmodel, zeroInStrips};

  fgmaskArg.create(image.size(), CV_8UC1);
  cv::Mat fgmask = fgmaskArg.getMat();

  // Saturates instead of overflowing on a count restored from a file.
  if (nframes < INT_MAX) ++nframes;
  if (!(learningRate >= 0) || nframes <= 1) {
    int64_t ramp = std::min<int64_t>(2 * int64_t{nframes}, history);
    // A history of 0 would make the rate infinite; it means "no memory", the
    // fastest rate there is.
    if (ramp == 0) ramp = 1;
    learningRate = 1.0 / static_cast<double>(ramp);
  }
  if (!(learningRate >= 0)) raise(cv::Error::StsAssert, "learningRate >= 0", __LINE__);

  const float alpha = static_cast<float>(learningRate);
  // A positive rate that underflows single precision learns nothing, like 0.
  if (!(alpha > 0.f)) return false;

  ImageJob job;
  job.image = &image;
  job.mask = &fgmask;
  job.modes = reinterpret_cast<GmmMode*>(bgmodel.ptr<float>());
  job.counts = bgmodelUsedModes.ptr<unsigned char>();
  job.nD = image.channels();
  job.shadowDetection = bShadowDetection;
  job.shadowValue = nShadowDetection;
  job.tau = fTau;
  job.zeroFirst = zeroInStrips;
  job.vectorRun = nmixtures <= kVectorMaxModes ? loopTaken().run : nullptr;
  // Every pixel of it is written by the strips, black where no mode counts.
  job.background = nullptr;
  if (background && job.nD == 3) {
    background->create(image.size(), CV_8UC3);
    // A view into a larger image is left to computeBackgroundImage.
    if (background->isContinuous()) job.background = background;
  }
  PixelParams& p = job.params;
  p.nmixtures = nmixtures;
  p.alpha = alpha;
  p.beta = 1.f - alpha;
  p.prune = -alpha * fCT;
  p.alphaD = p.alpha;
  p.betaD = p.beta;
  p.pruneD = p.prune;
  p.minWeightD = -p.pruneD;
  p.backgroundRatioD = backgroundRatio;
  p.varThreshold = varThreshold;
  p.backgroundRatio = backgroundRatio;
  p.varThresholdGen = varThresholdGen;
  p.varInit = fVarInit;
  p.varMin = fVarMin;
  p.varMax = fVarMax;

  switch (image.depth()) {
    case CV_8U:
      updateImageModelTyped<unsigned char>(job);
      break;
    case CV_16U:
      updateImageModelTyped<unsigned short>(job);
      break;
    case CV_16S:
      updateImageModelTyped<short>(job);
      break;
    case CV_32S:
      updateImageModelTyped<int>(job);
      break;
    case CV_32F:
      updateImageModelTyped<float>(job);
      break;
    case CV_64F:
      updateImageModelTyped<double>(job);
      break;
    default:
      // 8-bit signed (and 16-bit float) samples are not processed: no pixel
      // changes and the mask is not written.
      return false;
  }
  zeroGuard.armed = false;
  return job.background != nullptr;
}

void BackgroundSubtractorMOG2::computeBackgroundImage(cv::OutputArray backgroundImage) const {
  const int width = std::max(frameSize.width, 0);
  const int height = std::max(frameSize.height, 0);
  cv::Mat meanBackground = cv::Mat::zeros(height, width, CV_8UC3);
  // Storage that does not fit the frame size (only after a failed
  // initialize) is read as pixels without modes rather than out of bounds.
  if (storageMatches(*this) && width > 0 && height > 0) {
    const GmmMode* modes = reinterpret_cast<const GmmMode*>(bgmodel.ptr<float>());
    const unsigned char* counts = bgmodelUsedModes.ptr<unsigned char>();
    const int M = nmixtures;
    const double ratio = backgroundRatio;
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& r) {
      for (int y = r.start; y < r.end; ++y) {
        cv::Vec3b* row = meanBackground.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
          const int64_t pixel = int64_t{y} * width + x;
          const int n = std::min<int>(counts[pixel], M);
          if (n > 0) backgroundPixel(modes + pixel * M, n, ratio, row[x].val);
        }
      }
    });
  }
  switch (channelsOf(frameType)) {
    case 3:
      meanBackground.copyTo(backgroundImage);
      break;
    case 1: {
      cv::Mat first;
      cv::extractChannel(meanBackground, first, 0);
      first.copyTo(backgroundImage);
      break;
    }
    default:
      raise(cv::Error::StsUnsupportedFormat, "", __LINE__);
  }
}

int testShadow(const float* x, int nD, const GmmMode* modes, int n, float Tb, float TB,
               float tau) {
  float total = 0.f;
  for (int k = 0; k < n; ++k) {
    const GmmMode& mode = modes[k];
    float num = 0.f;
    float den = 0.f;
    for (int c = 0; c < nD; ++c) {
      num += x[c] * mode.mean[c];
      den += mode.mean[c] * mode.mean[c];
    }
    // A black mode admits no brightness ratio; the test ends here.
    if (den == 0.f) return 0;
    const float a = num / den;
    if (a <= 1.f && a >= tau) {
      float dist2a = 0.f;
      for (int c = 0; c < nD; ++c) {
        const float e = a * mode.mean[c] - x[c];
        dist2a += e * e;
      }
      if (dist2a < Tb * mode.variance * a * a) return 2;
    }
    total += mode.weight;
    if (total > TB) return 0;
  }
  return 0;
}
