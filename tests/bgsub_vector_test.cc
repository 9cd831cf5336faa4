// Each vector loop of the update against the scalar loop: both models take
// the same photographs, one after the other, and after every update their
// mode records, counts and masks must be equal byte for byte, and so must
// the background image the vector loop writes as it goes and the one
// computeBackgroundImage makes after the scalar update. The vector loop runs
// on many threads, the scalar one on one. Every comparison runs for each
// vector loop the processor has (AVX-512, AVX2) and skips for one it lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "scene_frames.h"
#include "scoped_choice.h"
#include "test_support.h"

namespace {

// Selects a loop for its life and puts the previous choice back.
using LoopGuard = ScopedChoice<UpdateLoop, setUpdateLoop>;

struct VectorLoop {
  UpdateLoop loop;
  const char* name;  // as updateLoopName() reports it when taken
};

// Test names and messages show the loop's name.
void PrintTo(const VectorLoop& v, std::ostream* os) { *os << v.name; }

const VectorLoop kVectorLoops[] = {{UpdateLoop::kAvx512, "avx512"}, {UpdateLoop::kAvx2, "avx2"}};

// Selecting the loop takes it: the processor and the build have it.
bool loopHere(const VectorLoop& v) {
  const LoopGuard chosen(v.loop);
  return std::string(updateLoopName()) == v.name;
}

// Tests of a vector loop skip (label may-skip) on a processor without it.
#define SKIP_WITHOUT_LOOP(v)                                                           \
  do {                                                                                 \
    if (!loopHere(v))                                                                  \
      GTEST_SKIP() << "no " << (v).name                                                \
                   << " update loop on this processor or in this build";               \
  } while (0)

std::string hexOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char text[16];
  std::snprintf(text, sizeof text, "%08x", bits);
  return text;
}

// Empty when equal; otherwise where the first difference is.
std::string firstDifference(const BackgroundSubtractorMOG2& a, const cv::Mat& maskA,
                            const BackgroundSubtractorMOG2& b, const cv::Mat& maskB) {
  if (a.bgmodel.size() != b.bgmodel.size() || a.bgmodelUsedModes.size() != b.bgmodelUsedModes.size())
    return "storage sizes differ";
  const int width = a.frameSize.width;
  for (int y = 0; y < maskA.rows; ++y) {
    for (int x = 0; x < maskA.cols; ++x) {
      if (maskA.at<uchar>(y, x) != maskB.at<uchar>(y, x)) {
        return "mask at (" + std::to_string(x) + ", " + std::to_string(y) + "): " +
               std::to_string(maskA.at<uchar>(y, x)) + " vector, " +
               std::to_string(maskB.at<uchar>(y, x)) + " scalar";
      }
    }
  }
  const cv::Mat countsA = a.bgmodelUsedModes, countsB = b.bgmodelUsedModes;
  for (int y = 0; y < countsA.rows; ++y) {
    for (int x = 0; x < countsA.cols; ++x) {
      if (countsA.at<uchar>(y, x) != countsB.at<uchar>(y, x)) {
        return "count at (" + std::to_string(x) + ", " + std::to_string(y) + "): " +
               std::to_string(countsA.at<uchar>(y, x)) + " vector, " +
               std::to_string(countsB.at<uchar>(y, x)) + " scalar";
      }
    }
  }
  const float* fa = a.bgmodel.ptr<float>();
  const float* fb = b.bgmodel.ptr<float>();
  const size_t floats = a.bgmodel.total();
  for (size_t i = 0; i < floats; ++i) {
    if (std::memcmp(fa + i, fb + i, sizeof(float)) != 0) {
      const size_t perPixel = size_t(a.nmixtures) * 5;
      const size_t pixel = i / perPixel;
      return "model at pixel (" + std::to_string(pixel % width) + ", " +
             std::to_string(pixel / width) + ") record " + std::to_string(i % perPixel / 5) +
             " float " + std::to_string(i % 5) + ": " + hexOf(fa[i]) + " vector, " +
             hexOf(fb[i]) + " scalar";
    }
  }
  return "";
}

// Photographs of one scene a few seconds apart, from one photograph:
// sensor noise, a changing exposure, and unless `steady` a residual
// misalignment of a pixel in changing directions, a darker half, and an
// object (a flipped part of the scene) now and then. They drive pixels
// through every count of modes, fresh modes, shadows and pruning.
std::vector<cv::Mat> sceneFrames(const cv::Mat& photo, int count, bool steady) {
  return sceneframes::sceneFrames(photo, count, steady, {271828, 0.6, true});
}

cv::Mat readPhoto(const std::string& path) {
  cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
  if (photo.empty()) ADD_FAILURE() << "cannot read " << path;
  return photo;
}

cv::Mat fixturePhoto() {
  return readPhoto(std::string(SCENEWATCH_TEST_DATA) + "/bgsub/path-160x100.png");
}

// The bundled scene's ten photographs, in the project.
std::vector<cv::Mat> bundledScene() {
  std::vector<cv::Mat> frames;
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/shore%02d.jpg", i);
    frames.push_back(readPhoto(std::string(SCENEWATCH_TEST_DATA) + "/../../samples/scene" + name));
  }
  return frames;
}

// The photograph cut to `width` columns (an odd width leaves pixels over
// after the groups of each row).
std::vector<cv::Mat> cut(const std::vector<cv::Mat>& frames, int width) {
  std::vector<cv::Mat> out;
  for (const cv::Mat& f : frames) out.push_back(f(cv::Rect(0, 0, width, f.rows)).clone());
  return out;
}

struct Settings {
  int nmixtures = 7;
  bool shadows = true;
  unsigned char shadowValue = 0;
  float fCT = 0.05f;
  int history = 500;
  double rate = -1;  // after the first photograph, which restarts the model
  bool asView = false;  // photographs and masks as views with gaps between rows
  // Threads of the vector loop (0: many). One thread updates the image as
  // one run, so its groups come from windows all over it.
  int vectorThreads = 0;
  // Before the second photograph the first pixels of row 0 get two
  // hand-made records (in both models): one far from the sample, weight
  // 1.25, then one at the sample, weight 0.25. With a rate of one half and
  // fCT 0 the fitted one then weighs 0.5 x 0.25 + 0.5, exactly the decayed
  // 0.5 x 1.25 of the one before it, and moves before it.
  bool tiedFit = false;
};

constexpr int kTiedPixels = 24;

float* recordsOf(BackgroundSubtractorMOG2& m, int x) {
  return m.bgmodel.ptr<float>() + int64_t{x} * m.nmixtures * 5;
}

void writeTiedRecords(BackgroundSubtractorMOG2& m, const cv::Mat& frame) {
  for (int x = 0; x < std::min(kTiedPixels, frame.cols); ++x) {
    const cv::Vec3b sample = frame.at<cv::Vec3b>(0, x);
    float* r = recordsOf(m, x);
    r[0] = 1.25f;
    r[5] = 0.25f;
    for (int c = 0; c < 3; ++c) {
      r[1 + c] = sample[c] + 100.f;
      r[6 + c] = sample[c];
    }
    r[4] = r[9] = 15.f;
    m.bgmodelUsedModes.at<uchar>(0, x) = 2;
  }
}

// What a run went through, to show that it reached the interesting steps.
struct Coverage {
  std::vector<int64_t> pixelsWithCount = std::vector<int64_t>(256, 0);
  int64_t background = 0, foreground = 0, shadow = 0;
};

// Runs the vector loop `vector` and the scalar loop over `frames` and
// compares after every update.
Coverage compareLoops(UpdateLoop vector, const std::vector<cv::Mat>& frames, const Settings& s) {
  Coverage seen;
  BackgroundSubtractorMOG2 vec, ref;
  for (BackgroundSubtractorMOG2* m : {&vec, &ref}) {
    m->nmixtures = s.nmixtures;
    m->bShadowDetection = s.shadows;
    m->nShadowDetection = s.shadowValue;
    m->fCT = s.fCT;
    m->history = s.history;
  }
  cv::Mat vecBackground, refBackground;
  for (size_t i = 0; i < frames.size(); ++i) {
    cv::Mat input = frames[i];
    cv::Mat vecMask, refMask;
    if (s.asView) {
      cv::Mat padded;
      cv::copyMakeBorder(frames[i], padded, 0, 0, 3, 5, cv::BORDER_CONSTANT);
      input = padded(cv::Rect(3, 0, frames[i].cols, frames[i].rows));
      cv::Mat paddedMask(frames[i].rows, frames[i].cols + 7, CV_8UC1, cv::Scalar(99));
      vecMask = paddedMask(cv::Rect(2, 0, frames[i].cols, frames[i].rows));
      EXPECT_FALSE(input.isContinuous());
    }
    const double rate = i == 0 ? 1.0 : s.rate;
    if (s.tiedFit && i == 1) {
      writeTiedRecords(vec, frames[i]);
      writeTiedRecords(ref, frames[i]);
    }
    {
      const LoopGuard loop(vector);
      const ThreadCountGuard threads(s.vectorThreads > 0 ? s.vectorThreads
                                                         : testsupport::manyThreads());
      vec.updateWithBackground(input, vecMask, rate, vecBackground);
    }
    {
      const LoopGuard loop(UpdateLoop::kScalar);
      const ThreadCountGuard threads(1);
      ref.update(input, refMask, rate);
      ref.computeBackgroundImage(refBackground);
    }
    const std::string difference = firstDifference(vec, vecMask, ref, refMask);
    if (!difference.empty()) {
      ADD_FAILURE() << "photograph " << i << ": " << difference;
      return seen;
    }
    if (s.tiedFit && i == 1) {
      // The tie was reached: equal weights, and the fitted record (its
      // mean the sample) went first.
      const float* r = recordsOf(ref, 0);
      EXPECT_EQ(r[0], r[5]);
      EXPECT_EQ(r[1], float(frames[i].at<cv::Vec3b>(0, 0)[0]));
    }
    // The background colours the vector loop writes as it goes.
    if (vecBackground.size() != refBackground.size() || vecBackground.type() != CV_8UC3 ||
        cv::norm(vecBackground, refBackground, cv::NORM_INF) != 0) {
      ADD_FAILURE() << "photograph " << i << ": background images differ";
      return seen;
    }
    for (int y = 0; y < refMask.rows; ++y) {
      for (int x = 0; x < refMask.cols; ++x) {
        ++seen.pixelsWithCount[ref.bgmodelUsedModes.at<uchar>(y, x)];
        const uchar value = refMask.at<uchar>(y, x);
        if (value == 255) {
          ++seen.foreground;
        } else if (value == s.shadowValue && s.shadowValue != 0) {
          ++seen.shadow;
        } else {
          ++seen.background;
        }
      }
    }
  }
  return seen;
}

// Every count from 1 to `upTo` was some pixel's after some update.
void expectEveryCount(const Coverage& seen, int upTo) {
  for (int n = 1; n <= upTo; ++n) EXPECT_GT(seen.pixelsWithCount[n], 0) << "no pixel with " << n;
}

TEST(BgSubLoopChoice, SelectingTheScalarLoopIsReported) {
  {
    const LoopGuard loop(UpdateLoop::kScalar);
    EXPECT_STREQ(updateLoopName(), "scalar");
    EXPECT_EQ(setUpdateLoop(UpdateLoop::kScalar), UpdateLoop::kScalar);
  }
  EXPECT_EQ(setUpdateLoop(UpdateLoop::kFastest), UpdateLoop::kFastest);
}

// kFastest takes the widest vector loop there is; a loop asked for that the
// processor lacks is the scalar loop, and says so.
TEST(BgSubLoopChoice, FastestIsTheWidestLoopThereIs) {
  std::string widest = "scalar";
  for (const VectorLoop& v : kVectorLoops) {
    const LoopGuard chosen(v.loop);
    const std::string name = updateLoopName();
    EXPECT_TRUE(name == v.name || name == "scalar") << name;
    if (widest == "scalar") widest = name;
  }
  const LoopGuard fastest(UpdateLoop::kFastest);
  EXPECT_EQ(updateLoopName(), widest);
#if defined(__x86_64__)
  // Every processor this library is built for has AVX2 if it has AVX-512.
  if (loopHere(kVectorLoops[0])) {
    EXPECT_TRUE(loopHere(kVectorLoops[1]));
  }
#endif
}

class BgSubVectorLoop : public ::testing::TestWithParam<VectorLoop> {};

struct FixtureCase {
  const char* name;
  int width;  // columns of the fixture used (160: all)
  Settings settings;
  int everyCountUpTo;  // 0: not checked
  bool expectShadows;
};

// The small photograph in the project, under settings that reach each of
// the loop's steps: every mode count the vector loop takes (1 to 16),
// widths that leave pixels over, rows with gaps, shadows off and marked,
// a new mode and a fitted one that weigh as much as the one before them,
// pruning of fitted modes (fCT above one half), pixels pruned to nothing
// (fCT above one), a fixed rate and a history of a few photographs.
TEST_P(BgSubVectorLoop, SameBytesAsScalarOnTheFixture) {
  const UpdateLoop loop = GetParam().loop;
  SKIP_WITHOUT_LOOP(GetParam());
  const cv::Mat photo = fixturePhoto();
  ASSERT_FALSE(photo.empty());
  const std::vector<cv::Mat> varied = sceneFrames(photo, 30, false);
  const std::vector<cv::Mat> steady = sceneFrames(photo, 12, true);
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  const FixtureCase cases[] = {
      {"defaults", 160, Settings{}, 7, false},
      {"one thread", 160,
       with([](Settings& s) {
         s.vectorThreads = 1;
         s.shadowValue = 127;
       }),
       7, true},
      {"shadows marked 127", 160, with([](Settings& s) { s.shadowValue = 127; }), 7, true},
      {"no shadow test", 160, with([](Settings& s) { s.shadows = false; }), 7, false},
      {"odd width 157", 157, with([](Settings& s) { s.shadowValue = 127; }), 7, true},
      {"width 5, fewer than a group", 5, Settings{}, 0, false},
      {"width 33, a pixel past two groups", 33, Settings{}, 0, false},
      {"rows with gaps, width 155", 155,
       with([](Settings& s) {
         s.asView = true;
         s.shadowValue = 127;
       }),
       7, true},
      {"one mode", 160,
       with([](Settings& s) {
         s.nmixtures = 1;
         s.shadowValue = 127;
       }),
       1, true},
      {"two modes", 160, with([](Settings& s) { s.nmixtures = 2; }), 2, false},
      {"three modes", 159, with([](Settings& s) { s.nmixtures = 3; }), 3, false},
      {"five modes", 160, with([](Settings& s) { s.nmixtures = 5; }), 5, false},
      {"sixteen modes", 160, with([](Settings& s) { s.nmixtures = 16; }), 10, false},
      {"short history", 160,
       with([](Settings& s) {
         s.history = 4;
         s.shadowValue = 127;
       }),
       7, true},
      {"fixed rate 0.2", 160,
       with([](Settings& s) {
         s.rate = 0.2;
         s.shadowValue = 127;
       }),
       7, true},
      // A pixel of one mode whose sample fits it not: the new mode weighs
      // alpha, the old one 1 x beta, the same, and the new one goes first.
      {"rate one half, ties", 160,
       with([](Settings& s) {
         s.rate = 0.5;
         s.shadowValue = 127;
       }),
       0, false},
      {"a fitted mode ties the one before it", 160,
       with([](Settings& s) {
         s.rate = 0.5;
         s.fCT = 0.f;
         s.tiedFit = true;
         s.shadowValue = 127;
       }),
       0, false},
      {"fitted modes pruned", 160,
       with([](Settings& s) {
         s.fCT = 0.7f;
         s.rate = 0.3;
         s.shadowValue = 127;
       }),
       0, false},
      {"everything pruned", 160,
       with([](Settings& s) {
         s.fCT = 1.5f;
         s.rate = 0.25;
         s.shadowValue = 127;
       }),
       0, false},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Coverage seen = compareLoops(loop, cut(varied, c.width), c.settings);
    if (c.everyCountUpTo > 0) expectEveryCount(seen, c.everyCountUpTo);
    if (c.expectShadows) {
      EXPECT_GT(seen.shadow, 0);
    }
    // With fast rates and few modes, a sample's own fresh mode makes most
    // changed pixels shadows.
    EXPECT_GT(seen.foreground + seen.shadow, 0);
    EXPECT_GT(seen.background, 0);
    const Coverage still = compareLoops(loop, cut(steady, c.width), c.settings);
    EXPECT_GT(still.background, 0);
  }
}

// The bundled scene's photographs in the project (800 x 600), whole and cut
// to an odd width.
TEST_P(BgSubVectorLoop, SameBytesAsScalarOnTheBundledScene) {
  const UpdateLoop loop = GetParam().loop;
  SKIP_WITHOUT_LOOP(GetParam());
  const std::vector<cv::Mat> frames = bundledScene();
  for (const cv::Mat& f : frames) ASSERT_FALSE(f.empty());
  Settings marked;
  marked.shadowValue = 127;
  const Coverage seen = compareLoops(loop, frames, marked);
  EXPECT_GT(seen.foreground, 0);
  compareLoops(loop, cut(frames, 797), Settings{});
  // One run of 480 000 pixels.
  Settings oneThread;
  oneThread.vectorThreads = 1;
  compareLoops(loop, frames, oneThread);
}

struct SharedCase {
  const char* name;
  const char* photo;
  cv::Rect crop;    // of the photograph, scaled to `size`
  cv::Size size;
  bool steady;
};

// Real photographs beside the project: the benchmark's Path photograph and
// a street (Leuven), as the application sees them, under a varied and a
// steady scene; and a real traffic sequence.
TEST_P(BgSubVectorLoop, SameBytesAsScalarOnRealPhotographs) {
  const UpdateLoop loop = GetParam().loop;
  SKIP_WITHOUT_LOOP(GetParam());
  SKIP_WITHOUT_SHARED_DATA();
  const SharedCase cases[] = {
      {"Path, varied", "large-photos/plasma-Path-2560x1600.jpg", {400, 200, 1600, 1200}, {800, 600}, false},
      {"Path, steady", "large-photos/plasma-Path-2560x1600.jpg", {400, 200, 1600, 1200}, {800, 600}, true},
      {"street, varied, odd width", "homography/oxford-leuven/img1.png", {0, 0, 900, 600}, {797, 531}, false},
  };
  for (const SharedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat full = readPhoto(testsupport::sharedData(c.photo));
    ASSERT_FALSE(full.empty());
    const cv::Rect crop = c.crop & cv::Rect(0, 0, full.cols, full.rows);
    cv::Mat view;
    cv::resize(full(crop), view, c.size, 0, 0, cv::INTER_AREA);
    Settings s;
    s.shadowValue = 127;
    const Coverage seen = compareLoops(loop, sceneFrames(view, 12, c.steady), s);
    expectEveryCount(seen, c.steady ? 1 : 7);
  }
  std::vector<cv::Mat> traffic;
  const std::string folder = testsupport::sharedData("sequences/cdnet-baseline-highway/input");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size() && i < 60; ++i) traffic.push_back(readPhoto(names[i]));
  ASSERT_EQ(traffic.size(), 60u);
  SCOPED_TRACE("traffic");
  Settings s;
  s.shadowValue = 127;
  const Coverage seen = compareLoops(loop, traffic, s);
  EXPECT_GT(seen.foreground, 0);
}

INSTANTIATE_TEST_SUITE_P(EachLoop, BgSubVectorLoop, ::testing::ValuesIn(kVectorLoops),
                         [](const ::testing::TestParamInfo<VectorLoop>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
