// Background models learnt from the project's fixture photograph, for the
// tests of the model file and its readers.
#ifndef SCENEWATCH_TESTS_FIXTURE_MODEL_H_
#define SCENEWATCH_TESTS_FIXTURE_MODEL_H_

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "model_compare.h"

// How a test model learns the fixture photograph (a real 160 x 100 path):
// each frame is the photograph with uniform noise below a bound that grows
// with the frame, and every `shadePeriod`-th frame has its top-left part
// darkened, so that pixels hold one to several modes and some are shadows.
struct LearningRecipe {
  uint64_t seed;
  int noiseStep;    // frame i's noise is below noiseStep * (i % noisePeriod) + 1
  int noisePeriod;  // 0: the noise keeps growing
  int shadePeriod;  // frames with i % shadePeriod == shadePhase are darkened
  int shadePhase;
  int shadeWidthDivisor;  // the darkened part is cols / this by rows / the next
  int shadeHeightDivisor;
  double shade;                        // its brightness factor
  int interpolation = cv::INTER_AREA;  // for a model of another size
};

// A model with distinct parameters that has learnt `frames` frames of the
// fixture photograph by `recipe`, at `size` (empty: the photograph's own).
inline BackgroundSubtractorMOG2 learntFixtureModel(const LearningRecipe& recipe, cv::Size size,
                                                   int frames) {
  const std::string path = std::string(SCENEWATCH_TEST_DATA) + "/bgsub/path-160x100.png";
  cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
  EXPECT_FALSE(photo.empty()) << "cannot read " << path;
  if (!size.empty()) cv::resize(photo, photo, size, 0, 0, recipe.interpolation);
  BackgroundSubtractorMOG2 m;
  setDistinctParameters(m);
  cv::RNG rng(recipe.seed);
  cv::Mat mask;
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame = photo.clone();
    cv::Mat noise(photo.size(), CV_8UC3);
    const int step = recipe.noisePeriod > 0 ? i % recipe.noisePeriod : i;
    rng.fill(noise, cv::RNG::UNIFORM, 0, recipe.noiseStep * step + 1);
    frame += noise;
    const cv::Rect shaded(0, 0, photo.cols / recipe.shadeWidthDivisor,
                          photo.rows / recipe.shadeHeightDivisor);
    if (i % recipe.shadePeriod == recipe.shadePhase && !shaded.empty()) {
      frame(shaded) *= recipe.shade;
    }
    m.update(frame, mask, i == 0 ? 1.0 : -1.0);
  }
  return m;
}

// Where the body of `matrix`'s <data> element stands in a model document:
// the offset of its first character and that of its "</data>".
inline std::pair<size_t, size_t> dataSpan(const std::string& text, const std::string& matrix) {
  const size_t open = text.find('>', text.find("<data", text.find("<" + matrix + " "))) + 1;
  return {open, text.find("</data>", open)};
}

// An edit of a model document written both ways: given the text and the
// base64 form, the chosen one with the first `from` replaced by `to`, or a
// document no reader takes, naming the edit, when `from` is not there (so a
// case whose edit no longer applies fails instead of testing the original).
inline auto documentEdit(bool useBase64, const std::string& from, const std::string& to) {
  return [=](const std::string& t, const std::string& b) {
    std::string s = useBase64 ? b : t;
    const size_t at = s.find(from);
    return at == std::string::npos ? std::string("edit not applied: ") + from
                                   : s.replace(at, from.size(), to);
  };
}

// `document` with one to three random edits, each a byte replaced, one of
// `pieces` inserted, up to 63 bytes erased, up to 199 bytes repeated, or the
// rest cut off; the same `rng` state gives the same damage.
template <size_t N>
std::string randomlyDamaged(std::string bytes, const std::string (&pieces)[N], cv::RNG& rng) {
  const int edits = 1 + rng.uniform(0, 3);
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    const size_t at = static_cast<size_t>(rng.uniform(0, static_cast<int>(bytes.size())));
    switch (rng.uniform(0, 5)) {
      case 0: bytes[at] = static_cast<char>(rng.uniform(0, 256)); break;
      case 1: bytes.insert(at, pieces[rng.uniform(0, int(N))]); break;
      case 2: bytes.erase(at, static_cast<size_t>(rng.uniform(1, 64))); break;
      case 3: bytes.insert(at, bytes.substr(at, static_cast<size_t>(rng.uniform(1, 200)))); break;
      default: bytes.resize(at); break;
    }
  }
  return bytes;
}

#endif  // SCENEWATCH_TESTS_FIXTURE_MODEL_H_
