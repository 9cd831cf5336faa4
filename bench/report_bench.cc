// What the run report costs the processing cycle at 800 x 600.
//
// BM_CycleReport/<report>/<threads>/<object>/<page>: whole cycles of a session
// (load, alignment, model, detection, model file, result images), without
// (report = 0) and with (report = 1) a RunReport observing them. With the
// report, the observer's copies of the images are on the cycle's path and its
// writer thread (thumbnail, JPEG and PNG encodings, the page) runs beside
// the next cycles, competing for the same cores; the last iteration also
// waits for the writer to finish, so nothing of the report's work escapes the
// measure. One report spans the whole run, so its page grows as a day's page
// does; with page = N the report holds N photographs before the first
// measured cycle (a long run's page, rewritten after every photograph).
// Read the ratio of the medians of report = 1 to report = 0 with the same
// threads and scene, from one run:
//
//   build-bench/bench/report_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
//
// Counters: total_ms (the session's own cycle time, averaged), observer_ms
// (time spent in the report's observer call, on the cycle's path).
//
// BM_ReportWriteCycle/<photographs>: the writer's whole work for one cycle,
// done on the calling thread, with a page of that many photographs before:
// what the report would cost a cycle if it were not off the cycle's path,
// and so what its thread takes from the cycle's cores.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "SIFT/utils.h"
#include "app/report.h"
#include "app/session.h"
#include "bench_session.h"
#include "tests/cycle_copy.h"

namespace {

using benchsession::NullConsole;
using benchsession::NullDisplay;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path appData(const char* name) {
  return fs::path(SCENEWATCH_SOURCE_DIR) / "tests" / "data" / "app" / name;
}

// Decodes its photographs once; hands out the priming ones, then the
// repeated one for ever.
class RepeatSource : public ImageSource {
 public:
  RepeatSource(const std::vector<cv::Mat>& priming, const cv::Mat& repeated)
      : priming_(priming), repeated_(repeated) {}
  std::optional<SourceImage> NextImage(std::string&) override {
    const std::size_t i = next_++;
    return SourceImage{i < priming_.size() ? priming_[i] : repeated_,
                       "view" + std::to_string(i) + ".jpg"};
  }

 private:
  const std::vector<cv::Mat>& priming_;
  const cv::Mat& repeated_;
  std::size_t next_ = 0;
};

// Times the observer call and forwards it.
class TimedObserver : public CycleObserver {
 public:
  explicit TimedObserver(CycleObserver* inner) : inner_(inner) {}
  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    if (report.role == CycleRole::kProcessed) last = report;
    if (!inner_) return;
    const Clock::time_point start = Clock::now();
    inner_->OnCycle(report, images);
    observer_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  CycleReport last;
  double observer_ms = 0;

 private:
  CycleObserver* inner_;
};

// Keeps the last cycle's report and its own copies of the images.
struct KeptCycle : CycleObserver {
  void OnCycle(const CycleReport& r, const CycleImages& i) override {
    report = r;
    images = cyclecopy::ownCopy(i);
  }
  CycleReport report;
  CycleImages images;
};

struct Views {
  std::vector<cv::Mat> priming;
  cv::Mat repeated;
};

// Empty views: every measured cycle saves the model. With `object`, six
// empty views first, so that the model sees the object in every measured
// cycle and restores instead (the short cycle, where a fixed cost weighs
// most).
Views views(bool object) {
  Views v;
  const cv::Mat a = cv::imread(appData("scene0.jpg").string(), cv::IMREAD_COLOR);
  const cv::Mat b = cv::imread(appData("scene1.jpg").string(), cv::IMREAD_COLOR);
  if (object) {
    for (int i = 0; i < 6; ++i) v.priming.push_back(i % 2 ? b : a);
    v.repeated = cv::imread(appData("object.jpg").string(), cv::IMREAD_COLOR);
  } else {
    v.priming.push_back(a);
    v.repeated = b;
  }
  return v;
}

fs::path benchDir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() /
                       ("scenewatch-report-bench-" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Removes a benchmark's folder, and the process's folder once it is empty.
void removeBenchDir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove(dir.parent_path(), ec);
}

// As in the cycle benchmark: aligning the same view again and again drifts
// after some seven cycles, so a fresh session every few cycles keeps the
// measured cycles what they are meant to be.
constexpr int kCyclesPerSession = 4;

void BM_CycleReport(benchmark::State& state) {
  const bool withReport = state.range(0) != 0;
  const int threads = static_cast<int>(state.range(1));
  const bool object = state.range(2) != 0;
  const int page = static_cast<int>(state.range(3));
  const Views v = views(object);
  if (v.repeated.empty() || v.priming.front().empty()) {
    state.SkipWithError("cannot read the photographs");
    return;
  }
  cv::setNumThreads(threads);
  set_diagnostic_sink([](const std::string&) {});
  const fs::path dir = benchDir("cycle");
  NullDisplay display;
  NullConsole console;
  SessionOptions options;
  options.work_dir = (dir / "work").string();
  fs::create_directories(options.work_dir);
  options.ransac_seed = 1u;
  options.wait_after_result = false;
  std::unique_ptr<RunReport> report;
  if (withReport) {
    ReportOptions report_options;
    report_options.dir = (dir / "report").string();
    report = std::make_unique<RunReport>(report_options);
  }
  TimedObserver observer(report.get());

  std::unique_ptr<RepeatSource> source;
  std::unique_ptr<Session> session;
  const int priming = std::max<int>(1, static_cast<int>(v.priming.size()) - 1);
  auto start = [&] {
    session.reset();
    source = std::make_unique<RepeatSource>(v.priming, v.repeated);
    session = std::make_unique<Session>(display, console, *source, options);
    session->SetObserver(&observer);
    for (int i = 0; i < priming; ++i) session->ProcessCycle();
  };
  start();
  if (report && page > 0) {
    // The page of a long run: the last priming cycle again and again.
    KeptCycle keep;
    session->SetObserver(&keep);
    session->ProcessCycle();
    session->SetObserver(&observer);
    for (int i = 0; i < page; ++i) report->OnCycle(keep.report, keep.images);
    report->Flush();
    start();
  }

  int inSession = 0;
  double totalMs = 0, objects = 0, observerMs = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    if (inSession++ == kCyclesPerSession) {
      state.PauseTiming();
      start();
      state.ResumeTiming();
      inSession = 1;
    }
    const double observedBefore = observer.observer_ms;
    if (!session->ProcessCycle().ok) {
      state.SkipWithError("cycle failed");
      break;
    }
    observerMs += observer.observer_ms - observedBefore;
    totalMs += observer.last.ms.total;
    objects += observer.last.object ? 1 : 0;
    // The report's work for the last cycles belongs to the measure too.
    if (++done == state.max_iterations && report) report->Flush();
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["total_ms"] = benchmark::Counter(totalMs, avg);
  state.counters["object"] = benchmark::Counter(objects, avg);
  state.counters["observer_ms"] = benchmark::Counter(observerMs, avg);
  if (report) {
    report->Finish();
    if (report->failure()) state.SkipWithError(report->failure()->c_str());
  }
  session.reset();
  report.reset();
  removeBenchDir(dir);
  set_diagnostic_sink(nullptr);
  cv::setNumThreads(-1);
}

// Report off and on side by side; one thread and all; empty views and the
// object; with all threads also a page of 150 photographs. 24 cycles each,
// so all variants run over the same number.
void cycleReportArgs(benchmark::internal::Benchmark* b) {
  const long all = cv::getNumberOfCPUs();
  for (long report : {0, 1}) {
    for (long threads : {1L, all}) {
      for (long object : {0, 1}) b->Args({report, threads, object, 0});
    }
  }
  for (long object : {0, 1}) b->Args({1, all, object, 150});
}
BENCHMARK(BM_CycleReport)
    ->ArgNames({"report", "threads", "object", "page"})
    ->Apply(cycleReportArgs)
    ->Iterations(24)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One cycle's images as the session hands them over, written synchronously
// (thumbnail, mosaic, aligned image, background, both masks, the page of
// `range(0)` photographs so far).
void BM_ReportWriteCycle(benchmark::State& state) {
  const Views v = views(true);
  set_diagnostic_sink([](const std::string&) {});
  const fs::path dir = benchDir("write");
  NullDisplay display;
  NullConsole console;
  SessionOptions options;
  options.work_dir = dir.string();
  options.ransac_seed = 1u;
  options.wait_after_result = false;
  // One real cycle gives the images to write.
  KeptCycle keep;
  RepeatSource source(v.priming, v.repeated);
  Session session(display, console, source, options);
  session.SetObserver(&keep);
  for (int i = 0; i < 7; ++i) session.ProcessCycle();

  ReportOptions report_options;
  report_options.dir = (dir / "report").string();
  report_options.synchronous = true;
  RunReport report(report_options);
  const int earlier = static_cast<int>(state.range(0));
  for (int i = 0; i < earlier; ++i) report.OnCycle(keep.report, keep.images);
  for (auto _ : state) report.OnCycle(keep.report, keep.images);
  report.Finish();
  removeBenchDir(dir);
  set_diagnostic_sink(nullptr);
}
// A fixed number of iterations: every one adds a photograph to the page, so
// the page stays near its nominal length (10 to 30, 150 to 170).
BENCHMARK(BM_ReportWriteCycle)
    ->Arg(10)
    ->Arg(150)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
