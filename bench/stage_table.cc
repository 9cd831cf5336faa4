// The processing cycle stage by stage on 1, 2 and all threads, beside the
// floors of its heaviest parts measured with plain library calls in the same
// run, and the cycle against its critical path:
//   pyramid  - one grey base image, Gaussian and difference-of-Gaussian
//              pyramid of a photograph (the detector's own functions);
//   warp     - one bicubic perspective warp of a photograph;
//   pngs     - the five result images of a cycle encoded as PNG in parallel
//              by libpng (the cycle's own encoder writes the same bytes in
//              less time);
//   durable  - writing as many bytes as ref.xml holds into a new file, then
//              fdatasync;
//   critical path = pyramid + warp + max(durable, pngs).
// The cycles are those of the bundled scene (samples/scene, seed 1, no key
// wait), --runs rounds (default 3) of every column in turn, in a folder on
// disk (--dir, default: a fresh folder under the current one, so the writes
// reach a real file system); every figure is a median (the floors: of three
// samples per round).
//
// A cycle's `total` is its own stopwatch; work it leaves running into the
// next cycle (the next photograph read ahead during the model file write)
// is counted where the next cycle waits for it. The row "wall / cycle" is
// the honest sum: the wall time of the whole run, less the initialising
// photograph's cycle and the table's own observer (which copies the last
// cycle's images for the floors), divided by the processed cycles; beside
// the mean of the cycles' totals ("total, mean"; the median mixes saving
// and restoring cycles), the difference is the time spent outside every
// cycle's stopwatch, split in the two rows below it: "between cycles /
// cycle", the time outside the cycles' stopwatches up to the last cycle's
// return, per processed cycle, and "session's end", the milliseconds of the
// session's destruction (the wait for what still runs, the last replaced
// model file's close), once per run.
//
// The columns are the thread counts of --threads (default 1, 2 and all),
// each with the read-ahead of the next photograph as --read-ahead says:
// on (the default), off, or both (two columns per thread count, off first).
//
// --portable forces every loop and encoder the cycle chooses by processor
// to its portable path for the whole run: the background model's update
// loop, the packed copy's pack and unpack loops, the base64 encoder of the
// model file and the detector's scan, orientation and descriptor loops. The
// table then shows what a processor without their vector instructions gets
// (a single-board computer, a small virtual machine) from this build's
// portable code. --paths both gives each column twice, the portable paths
// first and then the fastest ones, in the same rounds, so that their ratio
// is one of the same run; --paths fastest (the default) takes whatever the
// processor has. A line above the table names the paths each kind of
// column took. The dependency's own kernels (blur, warp, PNG) keep whatever
// it chose for the processor in every column.
//
//   stage_table [--runs N] [--dir DIR] [--threads N[,N...]] [--read-ahead on|off|both]
//               [--portable | --paths fastest|portable|both]
// Flags of Google Benchmark (--benchmark_*) are accepted and ignored, so
// scripts/run-bench can run it with the other benchmarks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_stream.h"
#include "BgSub/packed_model.h"
#include "SIFT/sift_internal.h"
#include "SIFT/utils.h"
#include "app/image_codec.h"
#include "app/photo_file.h"
#include "app/session.h"
#include "app/stopwatch.h"
#include "bench_session.h"
#include "tests/sample_scene.h"

namespace {

using benchsession::median;
using benchsession::NullConsole;
using benchsession::NullDisplay;

namespace fs = std::filesystem;

class ListSource : public ImageSource {
 public:
  explicit ListSource(const std::vector<std::string>& paths) : paths_(paths) {}
  std::optional<SourceImage> NextImage(std::string& error) override {
    if (next_ >= paths_.size()) {
      error = "no more photographs";
      return std::nullopt;
    }
    const std::string& path = paths_[next_++];
    std::string reason;
    SourceImage photo = readPhoto(path, reason);
    if (photo.image.empty()) {
      error = reason;
      return std::nullopt;
    }
    return photo;
  }
  std::optional<std::string> ReadyFile() override {
    if (next_ >= paths_.size()) return std::nullopt;
    return paths_[next_];
  }
  bool Finished() const override { return next_ >= paths_.size(); }

 private:
  const std::vector<std::string>& paths_;
  std::size_t next_ = 0;
};

// Keeps every processed report and the images of the last cycle. A batch
// run has no such observer: the copies are made of the last cycle only, and
// the time the recorder takes is left out of the run's wall time.
class Recorder : public CycleObserver {
 public:
  explicit Recorder(const ListSource& source) : source_(source) {}
  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    const Stopwatch own;
    if (report.role != CycleRole::kProcessed) {
      init_ms = report.ms.total;
    } else {
      reports.push_back(report);
      homography = report.homography;
      if (source_.Finished()) {
        last = {images.warp.clone(), images.fgmask.clone(), images.fgImgPost.clone(),
                images.bgImg.clone(), images.warp.clone()};
      }
    }
    own_ms += own.ElapsedMs();
  }
  std::vector<CycleReport> reports;
  std::vector<cv::Mat> last;
  std::optional<cv::Matx33d> homography;
  double init_ms = 0;
  double own_ms = 0;  // spent in this observer

 private:
  const ListSource& source_;
};

// One column of the table: a thread count, the read-ahead on or off, and
// the fastest paths or the portable ones.
struct Config {
  int threads = 1;
  bool read_ahead = true;
  bool portable = false;
};

// The choices the cycle makes by processor, all at once: each is
// process-wide and holds for every later cycle.
struct PathChoice {
  UpdateLoop update;
  PackLoop pack;
  bgsub_internal::Base64Encoder base64;
  sift_internal::DetectorLoop detector;
};

PathChoice selectPaths(const PathChoice& choice) {
  return {setUpdateLoop(choice.update), setPackLoop(choice.pack),
          bgsub_internal::selectBase64Encoder(choice.base64),
          sift_internal::set_detector_loop(choice.detector)};
}

PathChoice pathsFor(bool portable) {
  if (portable) {
    return {UpdateLoop::kScalar, PackLoop::kScalar, bgsub_internal::Base64Encoder::kPortable,
            sift_internal::DetectorLoop::kScalar};
  }
  return {UpdateLoop::kFastest, PackLoop::kFastest, bgsub_internal::Base64Encoder::kFastest,
          sift_internal::DetectorLoop::kFastest};
}

// The names of the paths taken now (the bundled scene's model has the
// default number of modes a pixel).
std::string pathNames() {
  return std::string("update ") + updateLoopName() + ", pack " +
         packLoopName(BackgroundSubtractorMOG2().nmixtures) + ", base64 " +
         bgsub_internal::base64EncoderName() + ", detector " + sift_internal::detector_loop_name();
}

struct Column {
  std::map<std::string, double> stage;  // medians over the processed cycles
  double totalSaving = 0;               // median total of the cycles that saved
  double meanTotal = 0;                 // mean total of the processed cycles
  double wallPerCycle = 0;              // median over the rounds
  double betweenPerCycle = 0;           // outside the cycles, before the end
  double sessionEnd = 0;                // the session's end
  double pyramid = 0, warp = 0, pngs = 0, durable = 0;
  std::uintmax_t modelBytes = 0;
};

// Everything measured for one thread count, over the rounds.
struct Samples {
  std::vector<CycleReport> reports;
  std::vector<double> pyramid, warp, pngs, durable;
  std::vector<double> wallPerCycle;  // one per round
  std::vector<double> betweenPerCycle, sessionEnd;  // one per round
  std::uintmax_t modelBytes = 0;
};

const char* const kStages[] = {"load",   "extract_new", "extract_ref", "match",
                               "ransac", "warp",        "update",      "post",
                               "model_io", "results",   "total"};

double stageOf(const StageTimes& t, const std::string& name) {
  if (name == "load") return t.load;
  if (name == "extract_new") return t.extract_new;
  if (name == "extract_ref") return t.extract_ref;
  if (name == "match") return t.match;
  if (name == "ransac") return t.ransac;
  if (name == "warp") return t.warp;
  if (name == "update") return t.update;
  if (name == "post") return t.post;
  if (name == "model_io") return t.model_io;
  if (name == "results") return t.results;
  return t.total;
}

template <typename F>
void sample(int reps, std::vector<double>& ms, F&& f) {
  for (int i = 0; i < reps; ++i) {
    const Stopwatch stopwatch;
    f();
    ms.push_back(stopwatch.ElapsedMs());
  }
}

// Writes `bytes` bytes (in 1 MiB pieces) to `path` and waits for them to
// reach the disk.
void durableWrite(const fs::path& path, std::uintmax_t bytes) {
  static const std::vector<char> piece(1 << 20, 'x');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::uintmax_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, piece.size()));
    const ssize_t w = ::write(fd, piece.data(), n);
    if (w <= 0) break;
    left -= static_cast<std::uintmax_t>(w);
  }
  ::fdatasync(fd);
  ::close(fd);
}

// One round for one thread count: a session over the scene, then a few
// samples of each floor.
void measureRound(const Config& config, int round, const std::vector<std::string>& photos,
                  const fs::path& dir, Samples& out) {
  const int threads = config.threads;
  cv::setNumThreads(threads);
  selectPaths(pathsFor(config.portable));
  const fs::path work = dir / ("t" + std::to_string(threads) + (config.read_ahead ? "a" : "") +
                               (config.portable ? "p" : "") +
                               "-r" + std::to_string(round));
  fs::create_directories(work);
  ListSource source(photos);
  Recorder recorder(source);
  const Stopwatch run;
  double loop_ms = 0;  // the run up to the session's end
  {
    NullDisplay display;
    NullConsole console;
    SessionOptions options;
    options.work_dir = work.string();
    options.ransac_seed = 1u;
    options.wait_after_result = false;
    options.read_ahead = config.read_ahead;
    Session session(display, console, source, options);
    session.SetObserver(&recorder);
    while (session.ProcessCycle().ok) {
    }
    loop_ms = run.ElapsedMs();
  }
  // The session's end included: it waits for whatever still runs ahead.
  const double wall_ms = run.ElapsedMs();
  if (!recorder.reports.empty()) {
    const double cycles = static_cast<double>(recorder.reports.size());
    double totals = 0;
    for (const CycleReport& r : recorder.reports) totals += r.ms.total;
    out.wallPerCycle.push_back((wall_ms - recorder.init_ms - recorder.own_ms) / cycles);
    out.betweenPerCycle.push_back((loop_ms - recorder.init_ms - recorder.own_ms - totals) /
                                  cycles);
    out.sessionEnd.push_back(wall_ms - loop_ms);
  }
  std::error_code ec;
  out.modelBytes = std::max(out.modelBytes, fs::file_size(work / "ref.xml", ec));
  fs::remove_all(work, ec);
  out.reports.insert(out.reports.end(), recorder.reports.begin(), recorder.reports.end());

  // The floors, on the same photographs and sizes.
  std::string why;
  const cv::Mat photo = readPhotoFile(photos[1], why);
  constexpr int kReps = 3;
  // The level buffers are made once, untimed, and reused by every sample,
  // as the detector's workspace reuses its own from cycle to cycle: the page
  // faults of fresh buffers are not part of the floor.
  sift_internal::Pyramid gauss, dog;
  const auto pyramids = [&] {
    using namespace sift_internal;
    const cv::Mat base = make_base_image(photo, 1.6);
    const int octaves = octave_count(base.cols, base.rows);
    make_gaussian_pyramid(base, octaves, 1.6, gauss);
    make_dog_pyramid(gauss, octaves, dog);
  };
  pyramids();
  sample(kReps, out.pyramid, pyramids);
  const cv::Matx33d h = recorder.homography.value_or(cv::Matx33d(1, 0, 2.5, 0, 1, -1.5, 0, 0, 1));
  sample(kReps, out.warp, [&] {
    cv::Mat warped;
    cv::warpPerspective(photo, warped, cv::Mat(h), photo.size(), cv::INTER_CUBIC,
                        cv::BORDER_CONSTANT);
  });
  const std::vector<cv::Mat>& images = recorder.last;
  sample(kReps, out.pngs, [&] {
    std::vector<std::vector<unsigned char>> encoded(images.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(images.size())), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i) {
        std::string error;
        encodePngWithLibpng(images[i], encoded[i], error);
      }
    });
  });
  // Each sample writes a file of its own: writing over the last one would
  // time the freeing of its storage too (truncating 97 MB on an ext4 disk
  // mounted with discard takes about as long as writing them).
  for (int i = 0; i < kReps; ++i) {
    const fs::path file = dir / ("durable-" + std::to_string(i) + ".bin");
    sample(1, out.durable, [&] { durableWrite(file, out.modelBytes); });
    fs::remove(file, ec);
  }
}

Column summarise(const Samples& in) {
  Column col;
  for (const char* name : kStages) {
    std::vector<double> v;
    for (const CycleReport& r : in.reports) v.push_back(stageOf(r.ms, name));
    col.stage[name] = median(v);
  }
  std::vector<double> saving;
  for (const CycleReport& r : in.reports) {
    if (r.model == ModelOutcome::kSaved) saving.push_back(r.ms.total);
  }
  col.totalSaving = median(saving);
  for (const CycleReport& r : in.reports) col.meanTotal += r.ms.total;
  if (!in.reports.empty()) col.meanTotal /= static_cast<double>(in.reports.size());
  col.wallPerCycle = median(in.wallPerCycle);
  col.betweenPerCycle = median(in.betweenPerCycle);
  col.sessionEnd = median(in.sessionEnd);
  col.pyramid = median(in.pyramid);
  col.warp = median(in.warp);
  col.pngs = median(in.pngs);
  col.durable = median(in.durable);
  col.modelBytes = in.modelBytes;
  return col;
}

}  // namespace

namespace {

constexpr const char* kUsage =
    "usage: stage_table [--runs N] [--dir DIR] [--threads N[,N...]] [--read-ahead on|off|both]\n"
    "                   [--portable | --paths fastest|portable|both]\n";


// "2" or "1,2,15": thread counts of 1 or more; empty on any other text.
std::vector<int> parseThreadList(const std::string& text) {
  std::vector<int> counts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    const long n = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n < 1 || n > 1024) return {};
    counts.push_back(static_cast<int>(n));
    at = comma + 1;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  fs::path dir;
  std::vector<int> counts;
  std::string readAhead = "on";
  std::string paths = "fastest";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      counts = parseThreadList(argv[++i]);
      if (counts.empty()) {
        std::fprintf(stderr, "stage_table: --threads takes counts like 2 or 1,2,4\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--read-ahead") == 0 && i + 1 < argc) {
      readAhead = argv[++i];
      if (readAhead != "on" && readAhead != "off" && readAhead != "both") {
        std::fprintf(stderr, "stage_table: --read-ahead takes on, off or both\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--portable") == 0) {
      paths = "portable";
    } else if (std::strcmp(argv[i], "--paths") == 0 && i + 1 < argc) {
      paths = argv[++i];
      if (paths != "fastest" && paths != "portable" && paths != "both") {
        std::fprintf(stderr, "stage_table: --paths takes fastest, portable or both\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  const bool ownDir = dir.empty();
  if (ownDir) dir = fs::current_path() / ("stage-table-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<std::string> photos =
      samplescene::photoPaths(fs::path(SCENEWATCH_SOURCE_DIR) / "samples" / "scene");
  set_diagnostic_sink([](const std::string&) {});
  if (counts.empty()) {
    const int all = cv::getNumberOfCPUs();
    counts = {1, 2};
    if (all > 2) counts.push_back(all);
  }
  std::vector<Config> configs;
  for (int t : counts) {
    for (bool portable : {true, false}) {
      if (portable ? paths == "fastest" : paths == "portable") continue;
      if (readAhead != "on") configs.push_back({t, false, portable});
      if (readAhead != "off") configs.push_back({t, true, portable});
    }
  }
  // Rounds of every column in turn, so that the machine's drifts touch all
  // columns alike.
  std::vector<Samples> samples(configs.size());
  for (int round = 0; round < runs; ++round) {
    for (std::size_t c = 0; c < configs.size(); ++c) {
      measureRound(configs[c], round, photos, dir, samples[c]);
    }
  }
  std::vector<Column> cols;
  for (const Samples& s : samples) cols.push_back(summarise(s));
  std::string names[2];
  for (bool portable : {false, true}) {
    const PathChoice previous = selectPaths(pathsFor(portable));
    names[portable] = pathNames();
    selectPaths(previous);
  }
  set_diagnostic_sink(nullptr);
  if (ownDir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::printf("Cycle of the bundled scene (medians of %d processed cycles per column, ms)\n",
              static_cast<int>(9 * runs));
  if (paths != "portable") std::printf("fastest paths: %s\n", names[0].c_str());
  if (paths != "fastest") std::printf("portable paths: %s\n", names[1].c_str());
  std::printf("%-26s", "stage");
  for (const Config& c : configs) std::printf(" %9d thr", c.threads);
  std::printf("\n");
  std::printf("%-26s", "read-ahead");
  for (const Config& c : configs) std::printf(" %13s", c.read_ahead ? "on" : "off");
  std::printf("\n");
  std::printf("%-26s", "paths");
  for (const Config& c : configs) std::printf(" %13s", c.portable ? "portable" : "fastest");
  std::printf("\n");
  for (const char* name : kStages) {
    std::printf("%-26s", name);
    for (const Column& c : cols) std::printf(" %13.1f", c.stage.at(name));
    std::printf("\n");
  }
  auto row = [&](const char* label, auto get) {
    std::printf("%-26s", label);
    for (const Column& c : cols) std::printf(" %13.2f", get(c));
    std::printf("\n");
  };
  row("total, saving cycles", [](const Column& c) { return c.totalSaving; });
  row("total, mean", [](const Column& c) { return c.meanTotal; });
  row("wall / cycle", [](const Column& c) { return c.wallPerCycle; });
  row("  between cycles / cycle", [](const Column& c) { return c.betweenPerCycle; });
  row("  session's end", [](const Column& c) { return c.sessionEnd; });
  std::printf("floors\n");
  row("  pyramid", [](const Column& c) { return c.pyramid; });
  row("  warp (bicubic)", [](const Column& c) { return c.warp; });
  row("  five PNGs in parallel", [](const Column& c) { return c.pngs; });
  row("  durable write of model", [](const Column& c) { return c.durable; });
  auto critical = [](const Column& c) { return c.pyramid + c.warp + std::max(c.durable, c.pngs); };
  row("critical path", critical);
  row("total / critical path", [&](const Column& c) { return c.stage.at("total") / critical(c); });
  row("saving / critical path", [&](const Column& c) { return c.totalSaving / critical(c); });
  row("wall / cycle / critical", [&](const Column& c) { return c.wallPerCycle / critical(c); });
  std::printf("model file: %.1f MB\n", static_cast<double>(cols.back().modelBytes) / 1e6);
  return 0;
}
