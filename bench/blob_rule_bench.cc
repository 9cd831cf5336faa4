// Cost of counting by blob (--blob-inside, --min-blob) at 800 x 600, beside
// the median and closing the detection step runs on every mask anyway: the
// blobs of the processed mask of the wooden board on the scene of the
// application fixtures (one large blob), and of a noisy view of the empty
// scene (hundreds of specks), each with the rule of --robust; one thread,
// as the detection step runs.
//
//   bench/blob_rule_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
//
// Quote medians; ratios only between figures of one run.
#include <benchmark/benchmark.h>

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "app/blob_rule.h"
#include "app/detect.h"
#include "app/session.h"
#include "app/work_frame.h"

namespace {

const std::string kFixtures = std::string(SCENEWATCH_SOURCE_DIR) + "/tests/data/app/";

cv::Mat noisy(const cv::Mat& image, double sigma, std::uint64_t seed) {
  cv::Mat noise(image.size(), CV_16SC3), out;
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
  cv::add(image, noise, out, cv::noArray(), CV_8UC3);
  return out;
}

// Raw masks of a model that learnt the scene: the board's photograph and a
// noisy empty view.
struct Masks {
  cv::Mat board;
  cv::Mat specks;
};

const Masks& masks() {
  static const Masks m = [] {
    Masks out;
    const cv::Mat scene = cv::imread(kFixtures + "scene0.jpg", cv::IMREAD_COLOR);
    const cv::Mat object = cv::imread(kFixtures + "object.jpg", cv::IMREAD_COLOR);
    if (scene.empty() || object.empty()) return out;
    BackgroundSubtractorMOG2 model;
    cv::Mat mask;
    for (int i = 0; i < 6; ++i) model.update(scene, mask, -1);
    BackgroundSubtractorMOG2 copy = deepCopy(model);
    copy.update(object, out.board, -1);
    model.update(noisy(scene, 4.8, 7), out.specks, -1);
    return out;
  }();
  return m;
}

CountRegion robustRegion() {
  SessionOptions robust;
  applyRobustSettings(robust);
  std::string error;
  return *resolveCountRegion(robust.frame, cv::Size(800, 600), fixedCountRect(), error);
}

const cv::Mat& rawMask(benchmark::State& state) {
  return state.range(0) == 0 ? masks().board : masks().specks;
}

bool ready(benchmark::State& state) {
  if (masks().board.empty()) {
    state.SkipWithError(("fixtures not found in " + kFixtures).c_str());
    return false;
  }
  cv::setNumThreads(1);
  return true;
}

// Arg: 0 = the board, 1 = the specks of the noisy view.
void BM_MedianAndClosing(benchmark::State& state) {
  if (!ready(state)) return;
  const cv::Mat& raw = rawMask(state);
  for (auto _ : state) {
    cv::Mat processed = postProcessMask(raw);
    benchmark::DoNotOptimize(processed.data);
  }
}
BENCHMARK(BM_MedianAndClosing)->ArgNames({"specks"})->Arg(0)->Arg(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_UncountedBlobs(benchmark::State& state) {
  if (!ready(state)) return;
  const cv::Mat processed = postProcessMask(rawMask(state));
  const CountRegion region = robustRegion();
  int left_out = 0;
  for (auto _ : state) {
    const cv::Mat out = uncountedBlobs(processed, region);
    left_out = out.empty() ? 0 : cv::countNonZero(out);
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["changed"] = cv::countNonZero(processed);
  state.counters["left_out"] = left_out;
}
BENCHMARK(BM_UncountedBlobs)->ArgNames({"specks"})->Arg(0)->Arg(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
