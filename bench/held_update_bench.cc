// Cost of the held-back update at 800 x 600, beside the model update it
// follows: taking back the pixels of the wooden board of the application
// fixtures (about 11 000 pixels and their margin) and of a third of the
// frame, on the thread of the cycle (the take-back is serial), and the
// update of the board's photograph on that thread.
//
//   bench/held_update_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Quote medians; ratios only between figures of one run.
#include <benchmark/benchmark.h>

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "app/detect.h"
#include "app/held_update.h"

namespace {

const std::string kFixtures = std::string(SCENEWATCH_SOURCE_DIR) + "/tests/data/app/";

struct Models {
  cv::Mat object;
  BackgroundSubtractorMOG2 before;  // the scene learnt
  BackgroundSubtractorMOG2 after;   // then the board's photograph
  cv::Mat board;                    // its processed mask
};

const Models& models() {
  static const Models m = [] {
    Models out;
    const cv::Mat scene = cv::imread(kFixtures + "scene0.jpg", cv::IMREAD_COLOR);
    out.object = cv::imread(kFixtures + "object.jpg", cv::IMREAD_COLOR);
    if (scene.empty() || out.object.empty()) return out;
    cv::Mat mask;
    cv::RNG rng(1);
    for (int i = 0; i < 20; ++i) {
      cv::Mat noise(scene.size(), CV_16SC3), view;
      rng.fill(noise, cv::RNG::NORMAL, 0, 3);
      cv::add(scene, noise, view, cv::noArray(), CV_8UC3);
      out.before.update(view, mask, -1);
    }
    out.after = deepCopy(out.before);
    out.after.update(out.object, mask, -1);
    out.board = postProcessMask(mask);
    return out;
  }();
  return m;
}

bool ready(benchmark::State& state) {
  if (models().object.empty()) {
    state.SkipWithError(("fixtures not found in " + kFixtures).c_str());
    return false;
  }
  return true;
}

// Arg: 0 = the board's mask, 1 = the left third of the frame.
void BM_TakeBack(benchmark::State& state) {
  if (!ready(state)) return;
  const Models& m = models();
  cv::Mat changed = m.board;
  if (state.range(0) == 1) {
    changed = cv::Mat::zeros(m.board.size(), CV_8UC1);
    changed.colRange(0, changed.cols / 3).setTo(255);
  }
  BackgroundSubtractorMOG2 model = deepCopy(m.after);
  HeldUpdate held;
  std::int64_t taken = 0;
  for (auto _ : state) {
    // Relearning off: every call takes back the same pixels.
    taken = held.TakeBack(model, m.before, changed, 0);
    benchmark::DoNotOptimize(model.bgmodel.data);
    benchmark::ClobberMemory();
  }
  state.counters["pixels_taken_back"] = static_cast<double>(taken);
}
BENCHMARK(BM_TakeBack)->ArgNames({"third"})->Arg(0)->Arg(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The update of the board's photograph, on one thread (restored before each
// iteration, outside the timing).
void BM_UpdateOneThread(benchmark::State& state) {
  if (!ready(state)) return;
  const Models& m = models();
  const int previous = cv::getNumThreads();
  cv::setNumThreads(1);
  BackgroundSubtractorMOG2 model = deepCopy(m.before);
  cv::Mat mask;
  for (auto _ : state) {
    state.PauseTiming();
    m.before.bgmodel.copyTo(model.bgmodel);
    m.before.bgmodelUsedModes.copyTo(model.bgmodelUsedModes);
    model.nframes = m.before.nframes;
    state.ResumeTiming();
    model.update(m.object, mask, -1);
    benchmark::DoNotOptimize(mask.data);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(previous);
}
BENCHMARK(BM_UpdateOneThread)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
