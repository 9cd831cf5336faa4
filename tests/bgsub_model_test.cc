// Tests of the background model: state, update, shadow test, background
// image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/mapped_pages.h"
#include "scoped_choice.h"
#include "test_support.h"

namespace {

GmmMode* modesOf(BackgroundSubtractorMOG2& m, int x, int y) {
  return reinterpret_cast<GmmMode*>(m.bgmodel.ptr<float>()) +
         (int64_t{y} * m.frameSize.width + x) * m.nmixtures;
}

int countOf(const BackgroundSubtractorMOG2& m, int x, int y) {
  return m.bgmodelUsedModes.at<unsigned char>(y, x);
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  if (a.empty()) return true;
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  }
  return true;
}

// Field by field, both matrices byte by byte.
void expectSameModel(const BackgroundSubtractorMOG2& a, const BackgroundSubtractorMOG2& b) {
  EXPECT_EQ(a.frameSize, b.frameSize);
  EXPECT_EQ(a.frameType, b.frameType);
  EXPECT_TRUE(sameBytes(a.bgmodel, b.bgmodel));
  EXPECT_TRUE(sameBytes(a.bgmodelUsedModes, b.bgmodelUsedModes));
  EXPECT_EQ(a.nframes, b.nframes);
  EXPECT_EQ(a.history, b.history);
  EXPECT_EQ(a.nmixtures, b.nmixtures);
  EXPECT_EQ(a.varThreshold, b.varThreshold);
  EXPECT_EQ(a.backgroundRatio, b.backgroundRatio);
  EXPECT_EQ(a.varThresholdGen, b.varThresholdGen);
  EXPECT_EQ(a.fVarInit, b.fVarInit);
  EXPECT_EQ(a.fVarMin, b.fVarMin);
  EXPECT_EQ(a.fVarMax, b.fVarMax);
  EXPECT_EQ(a.fCT, b.fCT);
  EXPECT_EQ(a.bShadowDetection, b.bShadowDetection);
  EXPECT_EQ(a.nShadowDetection, b.nShadowDetection);
  EXPECT_EQ(a.fTau, b.fTau);
}

cv::Mat fixturePhoto() {
  const std::string path = std::string(SCENEWATCH_TEST_DATA) + "/bgsub/path-160x100.png";
  cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
  if (photo.empty()) ADD_FAILURE() << "cannot read " << path;
  return photo;
}

// Frames of one scene as a camera sees it over a while: the photograph,
// noisy copies, a shadowed band, an object pasted in (a flipped part of the
// scene), and a one-pixel shift. They drive pixels into several modes,
// fresh modes, shadows and pruning.
std::vector<cv::Mat> sceneFrames(const cv::Mat& photo, int count) {
  std::vector<cv::Mat> frames;
  cv::RNG rng(20240611);
  for (int i = 0; i < count; ++i) {
    cv::Mat frame = photo.clone();
    cv::Mat noise(photo.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 3 + i % 4);
    cv::Mat noisy;
    frame.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(frame, CV_8UC3);
    if (i % 5 == 2) {
      cv::Mat band = frame(cv::Rect(0, photo.rows / 3, photo.cols, photo.rows / 4));
      band.convertTo(band, -1, 0.7);
    }
    if (i % 7 == 4) {
      cv::Mat patch;
      cv::flip(photo(cv::Rect(0, 0, photo.cols / 3, photo.rows / 2)), patch, -1);
      patch.copyTo(frame(cv::Rect(photo.cols / 2, photo.rows / 3, patch.cols, patch.rows)));
    }
    if (i % 9 == 8) {
      cv::Mat shifted = cv::Mat::zeros(photo.size(), photo.type());
      frame(cv::Rect(1, 0, photo.cols - 1, photo.rows))
          .copyTo(shifted(cv::Rect(0, 0, photo.cols - 1, photo.rows)));
      frame = shifted;
    }
    frames.push_back(frame);
  }
  return frames;
}

// ---------------------------------------------------------------------------
// A plain transcription of the update, one pixel after the other, used to
// check the library's specialised, parallel loops bit for bit. Weights in
// double, everything else in float, as the library documents.

bool referencePixel(const float* x, int nD, unsigned char& count, GmmMode* m, int M,
                    float alpha, float Tb, float TB, float Tg, float varInit, float varMax,
                    float varMin, float prune) {
  const float beta = 1.f - alpha;
  bool background = false, fitted = false;
  double total = 0;
  int n = count;
  for (int i = 0; i < n; ++i) {
    double w = double(beta) * double(m[i].weight) + double(prune);
    int at = i;
    if (!fitted) {
      float d[3];
      float dist2 = 0;
      for (int c = 0; c < nD; ++c) {
        d[c] = m[i].mean[c] - x[c];
        dist2 += d[c] * d[c];
      }
      if (total < double(TB) && dist2 < Tb * m[i].variance) background = true;
      if (dist2 < Tg * m[i].variance) {
        fitted = true;
        w = w + double(alpha);
        const float k = float(double(alpha) / w);
        for (int c = 0; c < nD; ++c) m[i].mean[c] = m[i].mean[c] - k * d[c];
        const float v = m[i].variance + k * (dist2 - m[i].variance);
        m[i].variance = std::min(varMax, std::max(v, varMin));
        for (int j = i; j >= 1; --j) {
          if (double(m[j - 1].weight) > w) break;
          std::swap(m[j], m[j - 1]);
          at = j - 1;
        }
      }
    }
    if (w < -double(prune)) {
      w = 0;
      n = n - 1;
    }
    m[at].weight = float(w);
    total += w;
  }
  if (total > 0) {
    for (int i = 0; i < n; ++i) m[i].weight = float(double(m[i].weight) / total);
  } else {
    n = 0;
  }
  if (!fitted) {
    int at;
    if (n == M) {
      at = M - 1;
    } else {
      at = n;
      n = n + 1;
    }
    if (n == 1) {
      m[at].weight = 1;
    } else {
      m[at].weight = alpha;
      for (int i = 0; i <= n - 2; ++i) m[i].weight = m[i].weight * beta;
    }
    for (int c = 0; c < nD; ++c) m[at].mean[c] = x[c];
    m[at].variance = varInit;
    for (int j = n - 1; j >= 1; --j) {
      if (m[j - 1].weight > alpha) break;
      std::swap(m[j], m[j - 1]);
    }
  }
  count = static_cast<unsigned char>(n);
  return background;
}

void referenceUpdate(BackgroundSubtractorMOG2& m, const cv::Mat& image, cv::Mat& mask,
                     double rate) {
  if (m.nframes == 0 || rate >= 1 || image.cols != m.frameSize.width ||
      image.rows != m.frameSize.height || image.type() != m.frameType) {
    m.initialize(image.size(), image.type());
  }
  mask.create(image.size(), CV_8U);
  ++m.nframes;
  if (rate < 0 || std::isnan(rate) || m.nframes <= 1) {
    rate = 1.0 / std::max(1, std::min(2 * m.nframes, m.history));
  }
  const float alpha = float(rate);
  const float prune = -alpha * m.fCT;
  cv::Mat samples;
  image.convertTo(samples, CV_MAKETYPE(CV_32F, image.channels()));
  const int nD = image.channels();
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      const float* s = samples.ptr<float>(y) + x * nD;
      unsigned char& count = m.bgmodelUsedModes.at<unsigned char>(y, x);
      GmmMode* modes = modesOf(m, x, y);
      const bool background =
          referencePixel(s, nD, count, modes, m.nmixtures, alpha, m.varThreshold,
                         m.backgroundRatio, m.varThresholdGen, m.fVarInit, m.fVarMax,
                         m.fVarMin, prune);
      int outcome = background ? 1 : 0;
      if (m.bShadowDetection && outcome == 0 &&
          testShadow(s, nD, modes, count, m.varThreshold, m.backgroundRatio, m.fTau) == 2) {
        outcome = 2;
      }
      mask.at<unsigned char>(y, x) =
          outcome == 1 ? 0 : outcome == 2 ? m.nShadowDetection : 255;
    }
  }
}

// ---------------------------------------------------------------------------
// State, sizing and errors.

TEST(BgSubModel, NewModelHasTheDefaults) {
  const BackgroundSubtractorMOG2 m;
  EXPECT_EQ(m.frameSize, cv::Size(0, 0));
  EXPECT_EQ(m.frameType, 0);
  EXPECT_TRUE(m.bgmodel.empty());
  EXPECT_TRUE(m.bgmodelUsedModes.empty());
  EXPECT_EQ(m.nframes, 0);
  EXPECT_EQ(m.history, 500);
  EXPECT_EQ(m.nmixtures, 7);
  EXPECT_EQ(m.varThreshold, 16.f);
  EXPECT_EQ(m.backgroundRatio, 0.9f);
  EXPECT_EQ(m.varThresholdGen, 9.f);
  EXPECT_EQ(m.fVarInit, 15.f);
  EXPECT_EQ(m.fVarMin, 4.f);
  EXPECT_EQ(m.fVarMax, 75.f);
  EXPECT_EQ(m.fCT, 0.05f);
  EXPECT_TRUE(m.bShadowDetection);
  EXPECT_EQ(m.nShadowDetection, 0);
  EXPECT_EQ(m.fTau, 0.5f);
}

TEST(BgSubModel, InitializeSizesZeroFilledStorage) {
  BackgroundSubtractorMOG2 m;
  m.nframes = 9;
  m.initialize(cv::Size(4, 3), CV_8UC3);
  EXPECT_EQ(m.frameSize, cv::Size(4, 3));
  EXPECT_EQ(m.frameType, CV_8UC3);
  EXPECT_EQ(m.nframes, 0);
  EXPECT_EQ(m.bgmodel.type(), CV_32FC1);
  EXPECT_EQ(m.bgmodel.rows, 1);
  EXPECT_EQ(m.bgmodel.cols, 420);
  EXPECT_EQ(cv::countNonZero(m.bgmodel), 0);
  EXPECT_EQ(m.bgmodelUsedModes.type(), CV_8UC1);
  EXPECT_EQ(m.bgmodelUsedModes.size(), cv::Size(4, 3));
  EXPECT_EQ(cv::countNonZero(m.bgmodelUsedModes), 0);

  // Same shape again: the storage is reused as it is, the counts cleared.
  m.bgmodel.at<float>(0, 17) = 5.f;
  m.bgmodelUsedModes.at<unsigned char>(1, 1) = 3;
  const uchar* before = m.bgmodel.data;
  m.initialize(cv::Size(4, 3), CV_8UC3);
  EXPECT_EQ(m.bgmodel.data, before);
  EXPECT_EQ(m.bgmodel.at<float>(0, 17), 5.f);
  EXPECT_EQ(cv::countNonZero(m.bgmodelUsedModes), 0);

  // Another shape: reallocated, zero-filled.
  m.initialize(cv::Size(5, 3), CV_8UC1);
  EXPECT_EQ(m.bgmodel.cols, 525);
  EXPECT_EQ(cv::countNonZero(m.bgmodel), 0);
}

void expectError(const cv::Exception& e, int code, const std::string& message) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.err, message);
  EXPECT_EQ(e.file, "bgfg_gaussmix2");
  EXPECT_EQ(e.func, "");
  EXPECT_GT(e.line, 0);
}

TEST(BgSubModel, FourChannelsAreRejectedAfterTheFieldsAreSet) {
  BackgroundSubtractorMOG2 m;
  m.initialize(cv::Size(4, 3), CV_8UC3);
  const cv::Mat storage = m.bgmodel;
  try {
    m.initialize(cv::Size(8, 2), CV_8UC4);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    expectError(e, cv::Error::StsAssert, "nchannels <= CV_BGFG_MOG2_NDMAX");
  }
  EXPECT_EQ(m.frameSize, cv::Size(8, 2));
  EXPECT_EQ(m.frameType, CV_8UC4);
  EXPECT_EQ(m.nframes, 0);
  EXPECT_EQ(m.bgmodel.data, storage.data);

  // The update meets the same check through its restart. The storage no
  // longer fits the frame size; the background image reads it as empty and
  // then rejects the channel count.
  cv::Mat mask;
  try {
    m.update(cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(9)), mask, -1);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    expectError(e, cv::Error::StsAssert, "nchannels <= CV_BGFG_MOG2_NDMAX");
  }
  cv::Mat background(1, 1, CV_8U, cv::Scalar(7));
  try {
    m.computeBackgroundImage(background);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    expectError(e, cv::Error::StsUnsupportedFormat, "");
  }
  EXPECT_EQ(background.at<unsigned char>(0, 0), 7) << "output written despite the error";
}

// A mixture count outside 1..255 would write a new mode outside the record
// block or overflow the one-byte count; a frame whose storage exceeds the
// int column count cannot be allocated. Both are refused with the storage
// left as it was.
TEST(BgSubModel, MixtureCountsAndFrameSizesOutOfRangeAreRejected) {
  const struct {
    int nmixtures;
    cv::Size size;
    int code;  // 0: accepted
    const char* message;
  } cases[] = {
      {1, {4, 3}, 0, ""},
      {255, {4, 3}, 0, ""},
      {0, {4, 3}, cv::Error::StsAssert, "nmixtures >= 1 && nmixtures <= 255"},
      {-1, {4, 3}, cv::Error::StsAssert, "nmixtures >= 1 && nmixtures <= 255"},
      {256, {4, 3}, cv::Error::StsAssert, "nmixtures >= 1 && nmixtures <= 255"},
      // 20000 * 4295 * 5 * 5 = 2 147 500 000 floats, just past the int range.
      {5, {20000, 4295}, cv::Error::StsOutOfRange,
       "frame too large: width * height * nmixtures * 5 must not exceed 2147483647"},
      {5, {1 << 30, 1 << 30}, cv::Error::StsOutOfRange,
       "frame too large: width * height * nmixtures * 5 must not exceed 2147483647"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE("nmixtures " + std::to_string(t.nmixtures) + ", " +
                 std::to_string(t.size.width) + " x " + std::to_string(t.size.height));
    BackgroundSubtractorMOG2 m;
    m.initialize(cv::Size(2, 2), CV_8UC3);
    const uchar* storage = m.bgmodel.data;
    m.nmixtures = t.nmixtures;
    if (t.code == 0) {
      m.initialize(t.size, CV_8UC3);
      EXPECT_EQ(m.bgmodel.cols, t.size.area() * t.nmixtures * 5);
      continue;
    }
    try {
      m.initialize(t.size, CV_8UC3);
      ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
      expectError(e, t.code, t.message);
    }
    EXPECT_EQ(m.bgmodel.data, storage);
  }
}

TEST(BgSubModel, NegativeHistoryFailsAfterCountingTheFrame) {
  BackgroundSubtractorMOG2 m;
  cv::Mat mask;
  const cv::Mat image(3, 4, CV_8UC3, cv::Scalar(10, 20, 30));
  m.update(image, mask, -1);
  m.history = -10;
  const BackgroundSubtractorMOG2 before = deepCopy(m);
  try {
    m.update(image, mask, -1);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    expectError(e, cv::Error::StsAssert, "learningRate >= 0");
  }
  EXPECT_EQ(m.nframes, 2);
  EXPECT_TRUE(sameBytes(m.bgmodel, before.bgmodel));
  EXPECT_TRUE(sameBytes(m.bgmodelUsedModes, before.bgmodelUsedModes));
}

// ---------------------------------------------------------------------------
// Background image.

struct BackgroundCase {
  const char* name;
  std::vector<GmmMode> modes;
  cv::Vec3b expected;
};

TEST(BgSubModel, BackgroundColourOfTheStrongestModes) {
  const BackgroundCase cases[] = {
      {"second mode included", {{0.6f, {10, 20, 30}, 15}, {0.4f, {50, 60, 70}, 15}}, {26, 36, 46}},
      {"first mode decides", {{0.95f, {10, 20, 30}, 15}, {0.05f, {50, 60, 70}, 15}}, {10, 20, 30}},
      {"no modes", {}, {0, 0, 0}},
      // 0.5 x 11 + 0.5 x 12 = 11.5 rounds to even 12; 0.5 x 10 + 0.5 x 11
      // = 10.5 to 10; 300 saturates.
      {"halves to even, saturation",
       {{0.5f, {10, 11, 300}, 15}, {0.5f, {11, 12, 300}, 15}},
       {10, 12, 255}},
  };
  for (const BackgroundCase& c : cases) {
    BackgroundSubtractorMOG2 m;
    m.initialize(cv::Size(2, 1), CV_8UC3);
    std::copy(c.modes.begin(), c.modes.end(), modesOf(m, 1, 0));
    m.bgmodelUsedModes.at<unsigned char>(0, 1) = static_cast<unsigned char>(c.modes.size());
    cv::Mat background;
    m.computeBackgroundImage(background);
    ASSERT_EQ(background.type(), CV_8UC3) << c.name;
    ASSERT_EQ(background.size(), cv::Size(2, 1)) << c.name;
    EXPECT_EQ(background.at<cv::Vec3b>(0, 1), c.expected) << c.name;
    EXPECT_EQ(background.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0)) << c.name;
  }
}

TEST(BgSubModel, BackgroundImageByChannelCount) {
  BackgroundSubtractorMOG2 fresh;
  cv::Mat background(2, 2, CV_8U);
  fresh.computeBackgroundImage(background);
  EXPECT_TRUE(background.empty()) << "a model never sized has no background";

  BackgroundSubtractorMOG2 grey;
  cv::Mat mask;
  grey.update(cv::Mat(3, 5, CV_8UC1, cv::Scalar(77)), mask, 1.0);
  grey.computeBackgroundImage(background);
  EXPECT_EQ(background.type(), CV_8UC1);
  EXPECT_EQ(background.size(), cv::Size(5, 3));
  EXPECT_EQ(cv::countNonZero(background != 77), 0);

  BackgroundSubtractorMOG2 two;
  two.update(cv::Mat(3, 5, CV_8UC2, cv::Scalar(77, 78)), mask, 1.0);
  try {
    two.computeBackgroundImage(background);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    expectError(e, cv::Error::StsUnsupportedFormat, "");
  }
}

// The update that also writes the background image gives what the update
// and then computeBackgroundImage give, byte for byte: model, mask and
// image, with each loop, on many threads. Cases: colour photographs whose
// width leaves pixels over for the scalar end of a run, rows with gaps (the
// walk over rows), 16-bit samples, grey frames and a rate that learns
// nothing (both left to computeBackgroundImage), an image reused in place
// and a view into a larger image; and hand-made records of the corners a
// photograph never reaches: weights of zero, means far out of the 8-bit
// range (rounded as cvRound, then saturated), a total exactly at the ratio.
struct FusedCase {
  const char* name;
  int width;            // columns of the frames (160: the fixture's)
  int depth;            // of the samples, 3 channels unless `grey`
  bool grey, asView, handMade;
  double rate;          // after the first frame
  int reuse;            // 0: fresh image; 1: same size reused; 2: view
};

TEST(BgSubModel, UpdateWithBackgroundEqualsUpdateThenBackground) {
  const cv::Mat photo = fixturePhoto();
  ASSERT_FALSE(photo.empty());
  const std::vector<cv::Mat> scene = sceneFrames(photo, 12);
  const FusedCase cases[] = {
      {"colour", 160, CV_8U, false, false, false, -1, 0},
      {"odd width 157", 157, CV_8U, false, false, false, -1, 1},
      {"rows with gaps", 155, CV_8U, false, true, false, -1, 0},
      {"16-bit samples", 160, CV_16U, false, false, false, -1, 0},
      {"grey", 160, CV_8U, true, false, false, -1, 0},
      {"rate that learns nothing", 160, CV_8U, false, false, false, 1e-60, 0},
      {"view into a larger image", 160, CV_8U, false, false, false, -1, 2},
      {"hand-made records", 37, CV_8U, false, false, true, 0.001, 1},
  };
  // The scalar loop and each vector loop the processor has.
  std::vector<UpdateLoop> loops = {UpdateLoop::kScalar};
  for (const UpdateLoop vector : {UpdateLoop::kAvx512, UpdateLoop::kAvx2}) {
    const ScopedChoice<UpdateLoop, setUpdateLoop> chosen(vector);
    if (std::string(updateLoopName()) != "scalar") loops.push_back(vector);
  }
  for (const UpdateLoop loop : loops) {
    const ScopedChoice<UpdateLoop, setUpdateLoop> chosen(loop);
    const ThreadCountGuard threads(testsupport::manyThreads());
    for (const FusedCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + updateLoopName());
      BackgroundSubtractorMOG2 fused, apart;
      cv::Mat fusedMask, apartMask, apartBackground;
      cv::Mat larger(scene[0].rows + 2, c.width + 4, CV_8UC3, cv::Scalar(1, 2, 3));
      cv::Mat fusedBackground =
          c.reuse == 2 ? larger(cv::Rect(2, 1, c.width, scene[0].rows)) : cv::Mat();
      for (size_t i = 0; i < scene.size(); ++i) {
        cv::Mat frame = scene[i](cv::Rect(0, 0, c.width, scene[i].rows)).clone();
        if (c.grey) cv::cvtColor(frame, frame, cv::COLOR_BGR2GRAY);
        if (c.depth != CV_8U) frame.convertTo(frame, CV_MAKETYPE(c.depth, frame.channels()));
        if (c.asView) {
          cv::Mat padded;
          cv::copyMakeBorder(frame, padded, 0, 0, 3, 5, cv::BORDER_CONSTANT);
          frame = padded(cv::Rect(3, 0, frame.cols, frame.rows));
        }
        const double rate = i == 0 ? 1.0 : c.rate;
        if (c.handMade && i == 1) {
          // Over the first frame's model: the first pixels get records
          // the update leaves as they are (the sample fits none of them).
          for (BackgroundSubtractorMOG2* m : {&fused, &apart}) {
            const GmmMode odd[][2] = {
                {{0.f, {10, 20, 30}, 15}, {0.f, {40, 50, 60}, 15}},
                {{0.5f, {3e9f, -5e9f, 1e12f}, 15}, {0.5f, {3e9f, -5e9f, 1e12f}, 15}},
                {{0.9f, {-300, 400, 2e9f}, 15}, {0.1f, {90, 90, 90}, 15}},
                {{0.45f, {600, 700, 800}, 15}, {0.45f, {-600, -700, -800}, 15}},
            };
            for (int x = 0; x < 32; ++x) {
              std::copy(odd[x % 4], odd[x % 4] + 2, modesOf(*m, x, 0));
              m->bgmodelUsedModes.at<unsigned char>(0, x) = 2;
            }
          }
        }
        if (c.reuse == 0) fusedBackground = cv::Mat();
        fused.updateWithBackground(frame, fusedMask, rate, fusedBackground);
        apart.update(frame, apartMask, rate);
        apart.computeBackgroundImage(apartBackground);
        ASSERT_TRUE(sameBytes(fusedMask, apartMask)) << "frame " << i;
        ASSERT_TRUE(sameBytes(fused.bgmodel, apart.bgmodel)) << "frame " << i;
        ASSERT_TRUE(sameBytes(fused.bgmodelUsedModes, apart.bgmodelUsedModes)) << "frame " << i;
        ASSERT_TRUE(sameBytes(fusedBackground, apartBackground)) << "frame " << i;
        if (c.reuse == 2) {
          EXPECT_EQ(fusedBackground.data, larger.ptr(1, 2)) << "frame " << i;
        }
      }
      // The hand-made corners were still there at the last update.
      if (c.handMade) {
        EXPECT_EQ(modesOf(fused, 5, 0)[0].mean[2], 1e12f);
      }
      EXPECT_GT(cv::countNonZero(fusedBackground.reshape(1)), 0);
    }
  }
}

// ---------------------------------------------------------------------------
// Update: the first two updates, new modes, pruning, the rate.

TEST(BgSubModel, FirstUpdateRestartsWithOneModePerPixel) {
  for (bool shadows : {true, false}) {
    BackgroundSubtractorMOG2 m;
    m.bShadowDetection = shadows;
    m.nShadowDetection = 127;
    cv::Mat image(2, 3, CV_8UC3, cv::Scalar(40, 50, 60));
    image.at<cv::Vec3b>(1, 2) = cv::Vec3b(0, 0, 0);
    cv::Mat mask;
    m.update(image, mask, 0.01);  // the first rate is always 1/2
    EXPECT_EQ(m.nframes, 1);
    ASSERT_EQ(mask.type(), CV_8UC1);
    ASSERT_EQ(mask.size(), image.size());
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        const cv::Vec3b px = image.at<cv::Vec3b>(y, x);
        ASSERT_EQ(countOf(m, x, y), 1);
        const GmmMode& mode = modesOf(m, x, y)[0];
        EXPECT_EQ(mode.weight, 1.f);
        EXPECT_EQ(mode.mean[0], px[0]);
        EXPECT_EQ(mode.mean[1], px[1]);
        EXPECT_EQ(mode.mean[2], px[2]);
        EXPECT_EQ(mode.variance, 15.f);
        // Never background; with the shadow test a non-black pixel is the
        // shadow of its own new mode.
        const bool black = px == cv::Vec3b(0, 0, 0);
        const int expected = shadows && !black ? 127 : 255;
        EXPECT_EQ(mask.at<unsigned char>(y, x), expected)
            << "shadows " << shadows << " at " << x << "," << y;
      }
    }
  }
}

TEST(BgSubModel, SecondUpdateMatchesAndAddsModes) {
  BackgroundSubtractorMOG2 m;
  m.nShadowDetection = 127;
  cv::Mat first(1, 2, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat mask;
  m.update(first, mask, -1);
  cv::Mat second = first.clone();
  second.at<cv::Vec3b>(0, 1) = cv::Vec3b(150, 150, 150);
  m.update(second, mask, -1);  // alpha 1/4, prune -0.0125
  EXPECT_EQ(m.nframes, 2);

  // Pixel 0 equals its mode: background, weight renormalised to 1, variance
  // 15 - (0.25 / 0.9875) x 15.
  EXPECT_EQ(mask.at<unsigned char>(0, 0), 0);
  ASSERT_EQ(countOf(m, 0, 0), 1);
  const GmmMode& kept = modesOf(m, 0, 0)[0];
  EXPECT_EQ(kept.weight, 1.f);
  EXPECT_NEAR(kept.variance, 11.2, 0.01);
  EXPECT_EQ(kept.mean[0], 100.f);

  // Pixel 1 fits nothing (squared distance 7500): the old mode at 0.75, a
  // new one of 0.25 behind it, and the shadow test finds the new mode.
  EXPECT_EQ(mask.at<unsigned char>(0, 1), 127);
  ASSERT_EQ(countOf(m, 1, 0), 2);
  const GmmMode* modes = modesOf(m, 1, 0);
  EXPECT_EQ(modes[0].weight, 0.75f);
  EXPECT_EQ(modes[0].mean[0], 100.f);
  EXPECT_EQ(modes[1].weight, 0.25f);
  EXPECT_EQ(modes[1].mean[0], 150.f);
  EXPECT_EQ(modes[1].mean[2], 150.f);
  EXPECT_EQ(modes[1].variance, 15.f);
}

// One pixel with hand-made modes, updated once with `rate`.
struct PixelCase {
  const char* name;
  int nmixtures;
  float fCT;
  std::vector<GmmMode> modes;
  cv::Scalar sample;  // blue, green, red
  double rate;
  std::vector<GmmMode> expected;  // weight, mean and variance after the update
  int expectedMask;
};

TEST(BgSubModel, PixelUpdateCases) {
  // The gain alpha / w of the mode fitted in "weak mode pruned": its weight
  // decays to 0.9 x 0.99 - 0.1 x 0.05 and gains alpha 0.1.
  const float k = float(0.1 / (0.9 * 0.99 - 0.1 * 0.05 + 0.1));
  // Every channel has its own value and every record its own variance, so a
  // channel or a variance the update mishandles shows.
  const PixelCase cases[] = {
      // Full block, no fit: the weakest record gives way to the new mode
      // (mean the sample, variance the initial 15), which (weight alpha 0.5)
      // moves in front of the decayed 0.6111 x 0.5; the shadow test then
      // finds the sample equal to it.
      {"full block replaces the last record",
       2,
       0.05f,
       {{0.6f, {10, 20, 30}, 20}, {0.4f, {50, 60, 70}, 25}},
       cv::Scalar(200, 180, 160),
       0.5,
       {{0.5f, {200, 180, 160}, 15}, {float(0.275 / 0.45) * 0.5f, {10, 20, 30}, 20}},
       127},
      // The sample fits the first mode (distance 1 + 4 + 4 = 9 < 9 x 20):
      // its mean moves by k towards the sample on each channel and its
      // variance by k towards 9. 0.9 x 0.01 - 0.005 is below alpha x fCT =
      // 0.005: pruned, the count drops, the survivor is renormalised to 1.
      {"weak mode pruned",
       7,
       0.05f,
       {{0.99f, {10, 20, 30}, 20}, {0.01f, {90, 100, 110}, 25}},
       cv::Scalar(11, 18, 32),
       0.1,
       {{1.f, {10 + k, 20 - 2 * k, 30 + 2 * k}, 20 - 11 * k}},
       0},
      // The pruned middle record stays in place with weight 0; the last one
      // of the old count (which the sample would fit) is not visited and the
      // new mode takes its slot, then passes the weight-0 record. The shadow
      // test reaches the new mode (0.9 is not above 0.9): shadow.
      {"pruned record stays, last one dropped",
       7,
       0.05f,
       {{0.98f, {10, 20, 30}, 20}, {0.01f, {90, 100, 110}, 25}, {0.01f, {172, 178, 191}, 30}},
       cv::Scalar(170, 180, 190),
       0.1,
       {{0.9f, {10, 20, 30}, 20}, {0.1f, {170, 180, 190}, 15}, {0.f, {90, 100, 110}, 25}},
       127},
      // fCT 3 prunes the first mode, which ends the loop with a total of 0:
      // no 0 / 0, the pixel restarts with the sample as its only mode.
      {"everything pruned",
       7,
       3.f,
       {{0.5f, {10, 20, 30}, 20}, {0.5f, {90, 100, 110}, 25}},
       cv::Scalar(170, 150, 130),
       0.25,
       {{1.f, {170, 150, 130}, 15}},
       127},
  };
  for (const PixelCase& c : cases) {
    BackgroundSubtractorMOG2 m;
    m.nmixtures = c.nmixtures;
    m.fCT = c.fCT;
    m.nShadowDetection = 127;
    cv::Mat mask;
    const cv::Mat image(1, 1, CV_8UC3, c.sample);
    m.update(image, mask, 1.0);
    std::copy(c.modes.begin(), c.modes.end(), modesOf(m, 0, 0));
    m.bgmodelUsedModes.at<unsigned char>(0, 0) = static_cast<unsigned char>(c.modes.size());
    m.update(image, mask, c.rate);
    ASSERT_EQ(countOf(m, 0, 0), static_cast<int>(c.expected.size())) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const GmmMode& got = modesOf(m, 0, 0)[i];
      const GmmMode& want = c.expected[i];
      EXPECT_FLOAT_EQ(got.weight, want.weight) << c.name << " mode " << i;
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_FLOAT_EQ(got.mean[ch], want.mean[ch]) << c.name << " mode " << i << " channel " << ch;
      }
      EXPECT_FLOAT_EQ(got.variance, want.variance) << c.name << " mode " << i;
    }
    EXPECT_EQ(mask.at<unsigned char>(0, 0), c.expectedMask) << c.name;
  }
}

// The rate in force is visible as the weight of a mode made by that update.
float rateOfUpdate(int history, double rate, int updateNumber) {
  BackgroundSubtractorMOG2 m;
  m.history = history;
  cv::Mat mask;
  const cv::Mat still(1, 1, CV_8UC3, cv::Scalar(20, 20, 20));
  const cv::Mat changed(1, 1, CV_8UC3, cv::Scalar(220, 220, 220));
  for (int i = 1; i < updateNumber; ++i) m.update(still, mask, rate);
  m.update(changed, mask, rate);
  EXPECT_EQ(m.nframes, updateNumber);
  EXPECT_EQ(countOf(m, 0, 0), 2);
  return modesOf(m, 0, 0)[1].weight;
}

TEST(BgSubModel, AutomaticRateRamp) {
  EXPECT_EQ(rateOfUpdate(500, -1, 2), 0.25f);
  EXPECT_EQ(rateOfUpdate(500, -1, 3), float(1.0 / 6));
  EXPECT_EQ(rateOfUpdate(500, -1, 249), float(1.0 / 498));
  EXPECT_EQ(rateOfUpdate(500, -1, 250), float(1.0 / 500));
  EXPECT_EQ(rateOfUpdate(500, -1, 300), float(1.0 / 500));
  EXPECT_EQ(rateOfUpdate(500, std::nan(""), 3), float(1.0 / 6)) << "NaN selects the ramp";
  EXPECT_EQ(rateOfUpdate(500, 0.01, 2), 0.01f);
  EXPECT_EQ(rateOfUpdate(3, -1, 4), float(1.0 / 3));
}

TEST(BgSubModel, RateZeroLearnsNothing) {
  BackgroundSubtractorMOG2 m;
  cv::Mat mask;
  m.update(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)), mask, -1);
  const BackgroundSubtractorMOG2 before = deepCopy(m);
  mask.setTo(cv::Scalar(77));
  const uchar* maskData = mask.data;
  m.update(cv::Mat(2, 2, CV_8UC3, cv::Scalar(200, 2, 3)), mask, 0.0);
  EXPECT_EQ(m.nframes, 2);
  EXPECT_TRUE(sameBytes(m.bgmodel, before.bgmodel));
  EXPECT_TRUE(sameBytes(m.bgmodelUsedModes, before.bgmodelUsedModes));
  EXPECT_EQ(mask.data, maskData) << "mask reallocated";
  EXPECT_EQ(cv::countNonZero(mask != 77), 0) << "mask written";
}

TEST(BgSubModel, RestartOnNewSizeOrType) {
  BackgroundSubtractorMOG2 m;
  cv::Mat mask;
  for (int i = 0; i < 4; ++i) m.update(cv::Mat(2, 3, CV_8UC3, cv::Scalar(5 * i)), mask, -1);
  ASSERT_EQ(m.nframes, 4);
  m.update(cv::Mat(3, 2, CV_8UC3, cv::Scalar(9)), mask, -1);
  EXPECT_EQ(m.nframes, 1);
  EXPECT_EQ(m.frameSize, cv::Size(2, 3));
  m.update(cv::Mat(3, 2, CV_8UC1, cv::Scalar(9)), mask, -1);
  EXPECT_EQ(m.nframes, 1);
  EXPECT_EQ(m.frameType, CV_8UC1);
  EXPECT_EQ(m.bgmodel.cols, 2 * 3 * 7 * 5);
  EXPECT_EQ(modesOf(m, 1, 2)[0].weight, 1.f);
  // An empty image sizes an empty model and mask, and nothing breaks.
  m.update(cv::Mat(), mask, -1);
  EXPECT_EQ(m.frameSize, cv::Size(0, 0));
  EXPECT_TRUE(mask.empty());
  cv::Mat background;
  m.computeBackgroundImage(background);
  EXPECT_TRUE(background.empty());
  // A rate of 1 restarts too.
  m.update(cv::Mat(3, 2, CV_8UC1, cv::Scalar(9)), mask, -1);
  m.update(cv::Mat(3, 2, CV_8UC1, cv::Scalar(9)), mask, 1.0);
  EXPECT_EQ(m.nframes, 1);
}

// A restart that allocates the storage leaves its zeroing to the update's
// strips: every record the update does not write must still be zero, on
// one thread as on many, whatever the memory held before, and also when the
// update stops early (samples that are not processed, an error).
TEST(BgSubModel, NewStorageIsZeroedWhereTheRestartDoesNotWrite) {
  const cv::Mat photo = fixturePhoto();
  ASSERT_FALSE(photo.empty());
  const int threads = cv::getNumThreads();
  cv::Mat mask;
  // Storage sized by initialize (zeroed there) before the first update.
  BackgroundSubtractorMOG2 sizedFirst;
  sizedFirst.initialize(photo.size(), photo.type());
  sizedFirst.update(photo, mask, 1.0);
  for (int numThreads : {1, std::max(threads, 4)}) {
    cv::setNumThreads(numThreads);
    // A model that held another scene of another size, its new storage
    // allocated right after a block of the same size full of other bytes
    // was given back (the allocator then likely hands that block out; the
    // check holds either way).
    BackgroundSubtractorMOG2 reused;
    cv::Mat other;
    cv::resize(photo, other, cv::Size(photo.cols / 2, photo.rows / 2));
    for (int i = 0; i < 5; ++i) reused.update(other + cv::Scalar::all(9 * i), mask, -1);
    for (int round = 0; round < 2; ++round) {
      cv::Mat dirty(1, sizedFirst.bgmodel.cols, CV_32FC1, cv::Scalar(-3.25f));
    }
    reused.update(photo, mask, 1.0);
    expectSameModel(reused, sizedFirst);
    BackgroundSubtractorMOG2 fresh;
    fresh.update(photo, mask, 1.0);
    expectSameModel(fresh, sizedFirst);
  }
  cv::setNumThreads(threads);
  const GmmMode* modes = modesOf(sizedFirst, 0, 0);
  int nonZero = 0;
  for (size_t k = 0; k < photo.total() * 7; ++k) {
    if (k % 7 != 0) nonZero += modes[k].weight != 0.f || modes[k].variance != 0.f;
  }
  EXPECT_EQ(nonZero, 0);

  // Stopped early: not processed, and an error after the storage was sized.
  BackgroundSubtractorMOG2 signedBytes;
  signedBytes.update(cv::Mat(photo.size(), CV_8SC3, cv::Scalar(5, 6, 7)), mask, -1);
  EXPECT_EQ(cv::countNonZero(signedBytes.bgmodel), 0);
  BackgroundSubtractorMOG2 failing;
  failing.history = -10;
  for (int round = 0; round < 2; ++round) {
    cv::Mat dirty(1, sizedFirst.bgmodel.cols, CV_32FC1, cv::Scalar(-3.25f));
  }
  EXPECT_THROW(failing.update(photo, mask, -1), cv::Exception);
  EXPECT_EQ(failing.frameSize, photo.size());
  EXPECT_EQ(cv::countNonZero(failing.bgmodel), 0);
}

// Hands out the library's own buffers filled with a pattern, as a heap may
// hand back a block another matrix used.
class DirtyAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    cv::UMatData* u =
        cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    if (u && !data) std::memset(u->data, 0xA5, u->size);
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(u, flags, usage);
  }
  void deallocate(cv::UMatData* u) const override { cv::Mat::getStdAllocator()->deallocate(u); }
};

// New storage comes from a mapping of its own, zero without being written;
// storage from an allocator that hands out used memory is zeroed by the
// restart's strips, or whole when the update stops early. Either way the
// model is the one of storage sized by initialize, on one thread as on many.
TEST(BgSubModel, NewStorageIsZeroWhateverItsAllocatorHandsOut) {
  const cv::Mat photo = fixturePhoto();
  ASSERT_FALSE(photo.empty());
  const int threads = cv::getNumThreads();
  cv::Mat mask;
  BackgroundSubtractorMOG2 expected;
  expected.initialize(photo.size(), photo.type());
  expected.update(photo, mask, 1.0);
  expected.update(photo + cv::Scalar::all(3), mask, -1);
  DirtyAllocator dirty;
  struct Case {
    const char* name;
    cv::MatAllocator* allocator;  // null: the model's own choice
    bool mapped;
  };
  const Case cases[] = {{"own choice", nullptr, true}, {"dirty memory", &dirty, false}};
  for (const Case& c : cases) {
    for (int numThreads : {1, std::max(threads, 4)}) {
      cv::setNumThreads(numThreads);
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(numThreads));
      BackgroundSubtractorMOG2 m;
      m.bgmodel.allocator = c.allocator;
      m.update(photo, mask, 1.0);
      EXPECT_EQ(hasMappedPages(m.bgmodel), c.mapped);
      m.update(photo + cv::Scalar::all(3), mask, -1);
      expectSameModel(m, expected);

      BackgroundSubtractorMOG2 initialized;
      initialized.bgmodel.allocator = c.allocator;
      initialized.initialize(photo.size(), photo.type());
      EXPECT_EQ(cv::countNonZero(initialized.bgmodel), 0);

      // Stopped early: samples that are not processed, an error.
      BackgroundSubtractorMOG2 signedBytes;
      signedBytes.bgmodel.allocator = c.allocator;
      signedBytes.update(cv::Mat(photo.size(), CV_8SC3, cv::Scalar(5, 6, 7)), mask, -1);
      ASSERT_FALSE(signedBytes.bgmodel.empty());
      EXPECT_EQ(cv::countNonZero(signedBytes.bgmodel), 0);
      BackgroundSubtractorMOG2 failing;
      failing.bgmodel.allocator = c.allocator;
      failing.history = -10;
      EXPECT_THROW(failing.update(photo, mask, -1), cv::Exception);
      ASSERT_FALSE(failing.bgmodel.empty());
      EXPECT_EQ(cv::countNonZero(failing.bgmodel), 0);
    }
  }
  cv::setNumThreads(threads);
}

TEST(BgSubModel, SignedBytesAreNotProcessed) {
  BackgroundSubtractorMOG2 m;
  cv::Mat mask;
  const cv::Mat image(2, 2, CV_8SC3, cv::Scalar(5, 6, 7));
  m.update(image, mask, -1);
  EXPECT_EQ(m.nframes, 1);
  EXPECT_EQ(m.frameType, CV_8SC3);
  EXPECT_EQ(cv::countNonZero(m.bgmodelUsedModes), 0);
  mask.setTo(cv::Scalar(33));
  m.update(image, mask, -1);
  EXPECT_EQ(m.nframes, 2);
  EXPECT_EQ(cv::countNonZero(m.bgmodelUsedModes), 0);
  EXPECT_EQ(cv::countNonZero(mask != 33), 0);
}

// Every depth of the table gives the same model as 8-bit samples of the
// same values; 32-bit integers round to the nearest float.
TEST(BgSubModel, SampleDepths) {
  const cv::Mat photo = fixturePhoto();
  ASSERT_FALSE(photo.empty());
  const std::vector<cv::Mat> frames = sceneFrames(photo, 6);
  for (int depth : {CV_16U, CV_16S, CV_32S, CV_32F, CV_64F}) {
    BackgroundSubtractorMOG2 bytes, other;
    cv::Mat maskBytes, maskOther;
    for (const cv::Mat& f : frames) {
      bytes.update(f, maskBytes, -1);
      cv::Mat converted;
      f.convertTo(converted, CV_MAKETYPE(depth, 3));
      other.update(converted, maskOther, -1);
      EXPECT_TRUE(sameBytes(maskBytes, maskOther)) << "depth " << depth;
    }
    EXPECT_TRUE(sameBytes(bytes.bgmodel, other.bgmodel)) << "depth " << depth;
    EXPECT_TRUE(sameBytes(bytes.bgmodelUsedModes, other.bgmodelUsedModes)) << "depth " << depth;
  }
  BackgroundSubtractorMOG2 m;
  cv::Mat mask;
  m.update(cv::Mat(1, 1, CV_32SC1, cv::Scalar(16777217)), mask, 1.0);
  EXPECT_EQ(modesOf(m, 0, 0)[0].mean[0], 16777216.f);
}

// ---------------------------------------------------------------------------
// No NaN from the corners the defaults never reach.

bool allFinite(const BackgroundSubtractorMOG2& m) {
  return cv::checkRange(m.bgmodel) && cv::checkRange(m.bgmodelUsedModes, true, nullptr, 0,
                                                      m.nmixtures + 1);
}

TEST(BgSubModel, HistoryZeroAndTotalPruningStayFinite) {
  const cv::Mat photo = fixturePhoto();
  ASSERT_FALSE(photo.empty());
  const std::vector<cv::Mat> frames = sceneFrames(photo, 8);
  struct Setting {
    const char* name;
    int history;
    float fCT;
  };
  for (const Setting& s : {Setting{"history 0", 0, 0.05f}, Setting{"fCT 1", 500, 1.f},
                           Setting{"fCT 3", 500, 3.f}}) {
    BackgroundSubtractorMOG2 m;
    m.history = s.history;
    m.fCT = s.fCT;
    cv::Mat mask;
    for (const cv::Mat& f : frames) {
      m.update(f, mask, -1);
      ASSERT_TRUE(allFinite(m)) << s.name;
      cv::Mat background;
      m.computeBackgroundImage(background);
    }
  }
}

// ---------------------------------------------------------------------------
// Shadow test.

TEST(BgSubShadow, WorkedExamples) {
  const GmmMode mode{1.f, {100, 100, 100}, 15};
  struct Case {
    float x[3];
    float tau;
    int expected;
  };
  const Case cases[] = {
      {{60, 60, 60}, 0.5f, 2},    {{60, 60, 70}, 0.5f, 2},    {{60, 60, 90}, 0.5f, 0},
      {{50, 50, 50}, 0.5f, 2},    {{40, 40, 40}, 0.5f, 0},    {{100, 100, 100}, 0.5f, 2},
      {{101, 101, 101}, 0.5f, 0}, {{0, 0, 0}, 0.f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testShadow(c.x, 3, &mode, 1, 16.f, 0.9f, c.tau), c.expected)
        << c.x[0] << "," << c.x[1] << "," << c.x[2];
  }
  const GmmMode blackFirst[2] = {{0.5f, {0, 0, 0}, 15}, {0.5f, {100, 100, 100}, 15}};
  const float grey[3] = {60, 60, 60};
  EXPECT_EQ(testShadow(grey, 3, blackFirst, 2, 16.f, 0.9f, 0.5f), 0);
  const GmmMode heavyFirst[2] = {{0.95f, {200, 0, 0}, 15}, {0.05f, {100, 100, 100}, 15}};
  EXPECT_EQ(testShadow(grey, 3, heavyFirst, 2, 16.f, 0.9f, 0.5f), 0);
  const GmmMode lightFirst[2] = {{0.85f, {200, 0, 0}, 15}, {0.15f, {100, 100, 100}, 15}};
  EXPECT_EQ(testShadow(grey, 3, lightFirst, 2, 16.f, 0.9f, 0.5f), 2);
  const float one[1] = {60};
  const GmmMode greyMode{1.f, {100, 0, 0}, 15};
  EXPECT_EQ(testShadow(one, 1, &greyMode, 1, 16.f, 0.9f, 0.5f), 2);
}

// A darker copy of the scene after a warm-up: the update's own 3-channel
// shadow test gives the same mask as testShadow in the plain transcription,
// and what is not background is shadow.
TEST(BgSubShadow, ImageLoopAgreesWithTestShadow) {
  const cv::Mat photo = fixturePhoto();
  ASSERT_FALSE(photo.empty());
  BackgroundSubtractorMOG2 m, reference;
  m.nShadowDetection = 127;
  reference.nShadowDetection = 127;
  cv::Mat mask, referenceMask;
  for (const cv::Mat& f : sceneFrames(photo, 6)) {
    m.update(f, mask, -1);
    referenceUpdate(reference, f, referenceMask, -1);
  }
  cv::Mat dark;
  photo.convertTo(dark, -1, 0.55);
  m.update(dark, mask, -1);
  referenceUpdate(reference, dark, referenceMask, -1);
  EXPECT_TRUE(sameBytes(mask, referenceMask));
  // Dark pixels still fit their modes; of the others, a darker copy of the
  // scene is shadow nearly everywhere.
  const int shadow = cv::countNonZero(mask == 127);
  const int foreground = cv::countNonZero(mask == 255);
  EXPECT_GT(shadow, static_cast<int>(photo.total() / 5));
  EXPECT_LT(foreground * 50, shadow);
}

// ---------------------------------------------------------------------------
// The fast loops against the plain transcription, and threads against one.

void runSequenceAgainstReference(const std::vector<cv::Mat>& frames, const char* label) {
  BackgroundSubtractorMOG2 m, reference;
  cv::Mat mask, referenceMask;
  for (size_t i = 0; i < frames.size(); ++i) {
    const double rate = i == 0 ? 1.0 : -1.0;
    m.update(frames[i], mask, rate);
    referenceUpdate(reference, frames[i], referenceMask, rate);
    ASSERT_TRUE(sameBytes(mask, referenceMask)) << label << " frame " << i;
    ASSERT_TRUE(sameBytes(m.bgmodelUsedModes, reference.bgmodelUsedModes))
        << label << " frame " << i;
    ASSERT_TRUE(sameBytes(m.bgmodel, reference.bgmodel)) << label << " frame " << i;
  }
  // The sequence must have exercised the interesting paths.
  double maxModes = 0;
  cv::minMaxLoc(m.bgmodelUsedModes, nullptr, &maxModes);
  EXPECT_GE(maxModes, 3) << label;
}

TEST(BgSubUpdate, MatchesPlainTranscriptionOnFixture) {
  const cv::Mat photo = fixturePhoto();
  ASSERT_FALSE(photo.empty());
  const std::vector<cv::Mat> frames = sceneFrames(photo, 24);
  runSequenceAgainstReference(frames, "colour");
  std::vector<cv::Mat> grey(frames.size());
  std::vector<cv::Mat> two(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    cv::extractChannel(frames[i], grey[i], 1);
    cv::Mat channels[3];
    cv::split(frames[i], channels);
    cv::merge(channels, 2, two[i]);
  }
  runSequenceAgainstReference(grey, "grey");
  runSequenceAgainstReference(two, "two channels");
}

std::vector<cv::Mat> readSequence(const std::string& folder, int maxFrames) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<cv::Mat> frames;
  for (const std::string& name : names) {
    if (static_cast<int>(frames.size()) == maxFrames) break;
    cv::Mat f = cv::imread(name, cv::IMREAD_COLOR);
    if (!f.empty()) frames.push_back(f);
  }
  return frames;
}

TEST(BgSubUpdate, MatchesPlainTranscriptionOnRealSequence) {
  SKIP_WITHOUT_SHARED_DATA();
  const std::string folder = testsupport::sharedData("sequences/sbi-HallAndMonitor/input");
  const std::vector<cv::Mat> frames = readSequence(folder, 40);
  ASSERT_GE(frames.size(), 20u);
  runSequenceAgainstReference(frames, "HallAndMonitor");
}

// One thread against all of them, and a walk over rows (an image view whose
// rows are not contiguous) against the walk over one long row: masks and
// model equal byte for byte, since pixels are independent and no result
// depends on the order they are visited in.
TEST(BgSubUpdate, ThreadsAndRowWalkGiveTheSameBytes) {
  const cv::Mat photo = fixturePhoto();
  ASSERT_FALSE(photo.empty());
  std::vector<cv::Mat> frames = sceneFrames(photo, 16);
  if (testsupport::sharedDataPresent()) {
    const std::string real = testsupport::sharedData("large-photos/plasma-Path-2560x1600.jpg");
    const cv::Mat large = cv::imread(real, cv::IMREAD_COLOR);
    ASSERT_FALSE(large.empty()) << real;
    // A real 800 x 600 photograph as the application sees it.
    cv::Mat crop = large(cv::Rect(400, 200, 1600, 1200));
    cv::Mat view;
    cv::resize(crop, view, cv::Size(800, 600), 0, 0, cv::INTER_AREA);
    frames = sceneFrames(view, 10);
  } else {
    testsupport::noteSharedDataFallback("ran on the fixture only");
  }
  auto run = [&](int numThreads, bool asView) {
    ThreadCountGuard count(numThreads);
    BackgroundSubtractorMOG2 m;
    std::vector<cv::Mat> masks;
    for (size_t i = 0; i < frames.size(); ++i) {
      cv::Mat input = frames[i];
      cv::Mat mask;
      if (asView) {
        cv::Mat padded;
        cv::copyMakeBorder(frames[i], padded, 0, 0, 3, 5, cv::BORDER_CONSTANT);
        input = padded(cv::Rect(3, 0, frames[i].cols, frames[i].rows));
        cv::Mat paddedMask(frames[i].rows, frames[i].cols + 7, CV_8UC1);
        mask = paddedMask(cv::Rect(2, 0, frames[i].cols, frames[i].rows));
        EXPECT_FALSE(input.isContinuous());
      }
      m.update(input, mask, i == 0 ? 1.0 : -1.0);
      masks.push_back(mask.clone());
    }
    return std::make_pair(m, masks);
  };
  const auto serial = run(1, false);
  const auto parallel = run(testsupport::manyThreads(), false);
  const auto rows = run(testsupport::manyThreads(), true);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(sameBytes(serial.second[i], parallel.second[i])) << "frame " << i;
    EXPECT_TRUE(sameBytes(serial.second[i], rows.second[i])) << "frame " << i;
  }
  expectSameModel(serial.first, parallel.first);
  expectSameModel(serial.first, rows.first);
}

}  // namespace
