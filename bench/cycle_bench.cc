// One processing cycle split by stage, at 800 x 600 and at the size of the
// largest real photograph here (2560 x 1920), on one thread and on all.
//
// Each iteration is one Space of a running session: load (decoding the
// photograph), both extractions, matching, RANSAC, warp, model update,
// post-processing and mosaic, model save (no object is present) and the five
// result images (and, in the object variant, a restore instead of the save).
// The 200 ms key wait is off. Stage times are counters
// averaged over the iterations; run with --benchmark_repetitions=N and read
// the medians.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/utils.h"
#include "app/prompt.h"
#include "app/session.h"
#include "bench_session.h"

namespace {

using benchsession::NullConsole;
using benchsession::NullDisplay;

namespace fs = std::filesystem;

// Decodes the priming photographs once each (the first initialises the
// model), then the repeated one for every further cycle.
class FileSource : public ImageSource {
 public:
  FileSource(std::vector<std::string> priming, std::string repeated)
      : priming_(std::move(priming)), repeated_(std::move(repeated)) {}
  std::optional<SourceImage> NextImage(std::string& error) override {
    const std::string& path = next_ < priming_.size() ? priming_[next_++] : repeated_;
    cv::Mat image = loadColourImage(path);
    if (image.empty()) {
      error = "cannot read '" + path + "'";
      return std::nullopt;
    }
    return SourceImage{image, path};
  }

 private:
  std::vector<std::string> priming_;
  std::string repeated_;
  std::size_t next_ = 0;
};

class StageRecorder : public CycleObserver {
 public:
  void OnCycle(const CycleReport& report, const CycleImages&) override {
    if (report.role == CycleRole::kProcessed) last = report;
  }
  CycleReport last;
};

// Photographs of one benchmark: the priming ones go through cycles that are
// not measured, then every measured cycle processes `repeated`.
struct Scene {
  std::vector<std::string> priming;
  std::string repeated;
};

fs::path benchDir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() /
                       ("scenewatch-cycle-bench-" + std::to_string(getpid())) / name;
  fs::create_directories(dir);
  return dir;
}

// 800 x 600: the application test photographs (a forest path, a second view
// moved by one pixel and 3 % brighter).
fs::path appData(const char* name) {
  return fs::path(SCENEWATCH_SOURCE_DIR) / "tests" / "data" / "app" / name;
}

Scene smallScene() {
  return {{appData("scene0.jpg").string()}, appData("scene1.jpg").string()};
}

// The same views, primed with six empty ones so that the model sees the
// object: every measured cycle detects it and restores the model.
Scene smallObjectScene() {
  std::vector<std::string> priming;
  for (int i = 0; i < 6; ++i) priming.push_back(appData(i % 2 ? "scene1.jpg" : "scene0.jpg").string());
  return {priming, appData("object.jpg").string()};
}

// A large real photograph and a copy of it moved by 12 pixels to the right
// (a small camera motion), written once as JPEG.
std::optional<Scene> largeScene(const std::string& file, std::string& why) {
  const fs::path photo = fs::path(SCENEWATCH_SHARED_DATA) / "large-photos" / file;
  const cv::Mat image = cv::imread(photo.string(), cv::IMREAD_COLOR);
  if (image.empty()) {
    why = photo.string() + " not found: skipped";
    return std::nullopt;
  }
  cv::Mat moved;
  const cv::Matx23d shift(1, 0, 12, 0, 1, 0);
  cv::warpAffine(image, moved, shift, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  const fs::path dir = benchDir("large-input");
  const std::string movedPath = (dir / ("moved-" + file)).string();
  cv::imwrite(movedPath, moved);
  return Scene{{photo.string()}, movedPath};
}

void runSession(benchmark::State& state, const Scene& scene, const std::string& workDir);

// Each run works in a folder of its own, removed afterwards: a model file of
// the large photographs takes most of a gigabyte.
void runCycles(benchmark::State& state, const Scene& scene, const std::string& name) {
  const fs::path dir = benchDir(name + "-" + std::to_string(state.range(0)));
  runSession(state, scene, dir.string());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Measured cycles per session. Every cycle aligns to the previous cycle's
// aligned image, so alignment errors add up over a long run of one view;
// after about seven repeats of the same empty view the drift (some 0.05 px a
// cycle here) reads as a change. A fresh session every few cycles keeps the
// measured cycles what they are meant to be (saves, or object restores).
constexpr int kCyclesPerSession = 4;

struct Run {
  std::unique_ptr<FileSource> source;
  std::unique_ptr<Session> session;
};

void runSession(benchmark::State& state, const Scene& scene, const std::string& workDir) {
  const int threads = static_cast<int>(state.range(0));
  cv::setNumThreads(threads);
  set_diagnostic_sink([](const std::string&) {});
  NullDisplay display;
  NullConsole console;
  SessionOptions options;
  options.work_dir = workDir;
  options.ransac_seed = 1u;
  options.wait_after_result = false;
  StageRecorder recorder;
  // The first Space also initialises the model; it and the other priming
  // cycles are not measured.
  const int primingCycles = std::max<int>(1, static_cast<int>(scene.priming.size()) - 1);
  auto start = [&](Run& run) {
    run.session.reset();
    run.source = std::make_unique<FileSource>(scene.priming, scene.repeated);
    run.session = std::make_unique<Session>(display, console, *run.source, options);
    run.session->SetObserver(&recorder);
    for (int i = 0; i < primingCycles; ++i) {
      if (!run.session->ProcessCycle().ok) return false;
    }
    return true;
  };
  Run run;
  if (!start(run)) {
    state.SkipWithError("cannot read the photographs");
    return;
  }
  int measured = 0;
  StageTimes sum;
  double objects = 0;
  for (auto _ : state) {
    if (measured++ == kCyclesPerSession) {
      state.PauseTiming();
      const bool started = start(run);
      state.ResumeTiming();
      measured = 1;
      if (!started) {
        state.SkipWithError("cannot read the photographs");
        return;
      }
    }
    if (!run.session->ProcessCycle().ok) {
      state.SkipWithError("cycle failed");
      return;
    }
    const StageTimes& ms = recorder.last.ms;
    objects += recorder.last.object ? 1 : 0;
    sum.load += ms.load;
    sum.extract_new += ms.extract_new;
    sum.extract_ref += ms.extract_ref;
    sum.match += ms.match;
    sum.ransac += ms.ransac;
    sum.warp += ms.warp;
    sum.update += ms.update;
    sum.post += ms.post;
    sum.model_io += ms.model_io;
    sum.results += ms.results;
    sum.total += ms.total;
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["load_ms"] = benchmark::Counter(sum.load, avg);
  state.counters["extract_new_ms"] = benchmark::Counter(sum.extract_new, avg);
  state.counters["extract_ref_ms"] = benchmark::Counter(sum.extract_ref, avg);
  state.counters["match_ms"] = benchmark::Counter(sum.match, avg);
  state.counters["ransac_ms"] = benchmark::Counter(sum.ransac, avg);
  state.counters["warp_ms"] = benchmark::Counter(sum.warp, avg);
  state.counters["update_ms"] = benchmark::Counter(sum.update, avg);
  state.counters["post_ms"] = benchmark::Counter(sum.post, avg);
  state.counters["model_io_ms"] = benchmark::Counter(sum.model_io, avg);
  state.counters["results_ms"] = benchmark::Counter(sum.results, avg);
  state.counters["total_ms"] = benchmark::Counter(sum.total, avg);
  state.counters["features"] = recorder.last.features_new;
  state.counters["aligned"] = recorder.last.homography ? 1 : 0;
  // Share of the measured cycles that detected an object (and restored the
  // model instead of saving it).
  state.counters["object"] = benchmark::Counter(objects, avg);
  set_diagnostic_sink(nullptr);
  cv::setNumThreads(-1);
}

void BM_Cycle800x600(benchmark::State& state) { runCycles(state, smallScene(), "800x600"); }

void BM_Cycle800x600Object(benchmark::State& state) {
  runCycles(state, smallObjectScene(), "800x600-object");
}

// The largest photograph here (2560 x 1920, the wooden board): so few
// features pass the contrast threshold that no homography is found, so this
// measures everything but a real warp.
void BM_Cycle2560x1920(benchmark::State& state) {
  static std::string why;
  static const std::optional<Scene> scene = largeScene("mate-Wood-2560x1920.jpg", why);
  if (!scene) {
    state.SkipWithError(why.c_str());
    return;
  }
  runCycles(state, *scene, "2560x1920");
}

// 2560 x 1600, the forest path: enough features for an aligned cycle.
void BM_Cycle2560x1600(benchmark::State& state) {
  static std::string why;
  static const std::optional<Scene> scene = largeScene("plasma-Path-2560x1600.jpg", why);
  if (!scene) {
    state.SkipWithError(why.c_str());
    return;
  }
  runCycles(state, *scene, "2560x1600");
}

// Removes what is left (the moved copies of the large photographs).
struct CleanUp {
  ~CleanUp() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() /
                       ("scenewatch-cycle-bench-" + std::to_string(getpid())),
                   ec);
  }
} cleanUp;

// 1 thread, then all of the machine's.
void threadArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(cv::getNumberOfCPUs())->ArgName("threads")->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

BENCHMARK(BM_Cycle800x600)->Apply(threadArgs)->MinTime(2.0);
BENCHMARK(BM_Cycle800x600Object)->Apply(threadArgs)->MinTime(2.0);
BENCHMARK(BM_Cycle2560x1920)->Apply(threadArgs)->Iterations(3);
BENCHMARK(BM_Cycle2560x1600)->Apply(threadArgs)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
