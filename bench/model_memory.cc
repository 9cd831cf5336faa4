// Memory and model-file times of whole batch runs on camera-sized
// photographs, and the check of the memory bound.
//
// For each size (800 x 600 and 4000 x 3000 by default) a scene of seven
// photographs is made from a shared real photograph (a 4:3 crop, shrunk with
// area interpolation or enlarged with bicubic interpolation, then each
// photograph with its own exposure and sensor noise; the sixth one carries a
// red square inside the default counting rectangle, so the run saves four
// times, restores and saves again).
// scenewatch-batch runs over it with --json as a child process; the table
// gives its peak resident memory (from wait4) against the model's own bytes
// (mixture matrix plus used-mode counts), the saves (the cycles' model_io
// times) against a plain durable write (write plus fdatasync) of as many
// bytes as ref.xml holds, made in the same folder in the same run (the
// run's own saves, and the run's model saved again by this program with
// nothing else running), and the initialising photograph's cycle against a
// later cycle's update.
//
// Each size then has a second run with --load: a new process restores the
// first run's ref.xml (a file its store has not kept, so it is read from
// disk) and goes on with the last two photographs (the one with the object,
// restored from the kept copy, and one saved). Its peak counts against the
// same bound. Beside it, this program times the restore of that file by a
// new store (the streamed reader) and the road such a restore took before:
// the whole file read into memory and parsed there (readModelDocument), 3
// times each, alternating, in the same run.
//
//   model_memory [--sizes WxH,WxH] [--dir DIR] [--batch PATH] [--bound R]
//
// Exits with status 1 when a run's peak exceeds R (2.2) times the model's
// bytes or a run fails. Flags of Google Benchmark (--benchmark_*) are
// accepted and ignored, so scripts/run-bench runs it with the benchmarks.
// The files (ref.xml is 2.4 GB at 4000 x 3000) go to DIR, by default a
// folder beside this program, and are removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/model_document.h"
#include "BgSub/model_file.h"
#include "BgSub/model_format.h"
#include "BgSub/model_store.h"
#include "bench_session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kSource = "/large-photos/plasma-Path-2560x1600.jpg";
// The model marks a change as foreground only once a new mode's weight (the
// learning rate) is below 1 - backgroundRatio, from the sixth update on.
constexpr int kPhotos = 7;
constexpr int kObjectPhoto = 5;  // 0-based: the sixth photograph
// Bytes of one pixel's mixture: 7 modes of five floats, plus its count.
constexpr double kModelBytesPerPixel = 7 * 5 * 4 + 1;

using benchsession::median;

// The scene's photographs at `size`, written as JPEG (quality 95) into
// `dir`; their paths.
std::vector<std::string> makeScene(const cv::Mat& source, cv::Size size, const fs::path& dir) {
  // The largest centred 4:3 part of the photograph.
  int w = source.cols, h = source.rows;
  if (w * 3 > h * 4) {
    w = h * 4 / 3;
  } else {
    h = w * 3 / 4;
  }
  const cv::Mat crop = source(cv::Rect((source.cols - w) / 2, (source.rows - h) / 2, w, h));
  cv::Mat base;
  cv::resize(crop, base, size, 0, 0, size.width < w ? cv::INTER_AREA : cv::INTER_CUBIC);
  cv::RNG rng(20261225);
  std::vector<std::string> paths;
  for (int i = 0; i < kPhotos; ++i) {
    cv::Mat frame;
    base.convertTo(frame, CV_16SC3, 0.97 + 0.02 * (i % 3), 2.0 * (i % 2));
    cv::Mat noise(size, CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 2);
    frame += noise;
    frame.convertTo(frame, CV_8UC3);
    if (i == kObjectPhoto) {
      // Inside the default counting rectangle (80, 80, 640, 440), which
      // stays in the top-left corner of a large photograph.
      cv::rectangle(frame, cv::Rect(330, 230, 140, 140), cv::Scalar(30, 30, 220), cv::FILLED);
    }
    const fs::path path = dir / ("photo" + std::to_string(i + 1) + ".jpg");
    if (!cv::imwrite(path.string(), frame, {cv::IMWRITE_JPEG_QUALITY, 95})) return {};
    paths.push_back(path.string());
  }
  return paths;
}

struct RunResult {
  bool ok = false;
  long peakKb = 0;
  double seconds = 0;
  std::vector<std::string> lines;  // the JSON objects
};

// Runs the batch front end with `args`, its standard output captured.
RunResult runBatch(const std::string& batch, const std::vector<std::string>& args) {
  RunResult result;
  std::vector<std::string> all = {batch};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, batch.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (spawned != 0) return result;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return result;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peakKb = usage.ru_maxrss;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    result.lines.push_back(out.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return result;
}

// The number after "key": in one JSON object (the keys used here are unique
// within a line); NaN when absent or null.
double numberOf(const std::string& line, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  const size_t at = line.find(quoted);
  if (at == std::string::npos) return std::nan("");
  const char* p = line.c_str() + at + quoted.size();
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  return end == p ? std::nan("") : v;
}

bool has(const std::string& line, const std::string& text) {
  return line.find(text) != std::string::npos;
}

// A plain durable write of `bytes` bytes into a new file in `dir`: write()
// from a 16 MB buffer, fdatasync, close. Seconds, or a negative number.
double durableWrite(const fs::path& dir, size_t bytes) {
  const fs::path path = dir / "plain-write.tmp";
  std::vector<char> chunk(size_t{16} << 20, 'A');
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes;) {
    const size_t n = std::min(chunk.size(), bytes - done);
    const ssize_t w = ::write(fd, chunk.data(), n);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  ok = ok && ::fdatasync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ignored;
  fs::remove(path, ignored);
  return ok ? seconds : -1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The restore of a file before the reader streamed: the whole file read
// into one buffer, parsed there into a model of its own, checked. Seconds,
// or a negative number.
double wholeDocumentRead(const fs::path& path) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buffer(fs::file_size(path));
  size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  BackgroundSubtractorMOG2 loaded;
  const bool ok = bgsub_internal::readModelDocument(buffer.data(), used, loaded).empty() &&
                  bgsub_internal::checkModel(loaded, /*checkModes=*/true).empty();
  return ok ? secondsSince(start) : -1;
}

bool parseSize(const std::string& text, cv::Size& size) {
  int w = 0, h = 0;
  char x = 0;
  if (std::sscanf(text.c_str(), "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 64 || h < 64) {
    return false;
  }
  size = cv::Size(w, h);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<cv::Size> sizes = {{800, 600}, {4000, 3000}};
  std::error_code error;
  fs::path self = fs::canonical("/proc/self/exe", error);
  fs::path dir = (error ? fs::current_path() : self.parent_path()) / "model-memory-files";
  std::string batch = SCENEWATCH_BATCH;
  double bound = 2.2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        cv::Size s;
        if (!parseSize(list.substr(at, comma - at), s)) {
          std::fprintf(stderr, "model_memory: bad size in '%s'\n", list.c_str());
          return 2;
        }
        sizes.push_back(s);
        at = comma + 1;
      }
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--batch" && i + 1 < argc) {
      batch = argv[++i];
    } else if (a == "--bound" && i + 1 < argc) {
      bound = std::atof(argv[++i]);
    } else if (a.compare(0, 11, "--benchmark") != 0) {
      std::fprintf(stderr,
                   "usage: model_memory [--sizes WxH,WxH] [--dir DIR] [--batch PATH] "
                   "[--bound R]\n");
      return 2;
    }
  }
  const std::string sourcePath = std::string(SCENEWATCH_SHARED_DATA) + kSource;
  const cv::Mat source = cv::imread(sourcePath, cv::IMREAD_COLOR);
  if (source.empty()) {
    std::printf("model_memory: %s not found: skipped\n", sourcePath.c_str());
    return 0;
  }
  int status = 0;
  std::printf("%-11s %10s %10s %7s | %9s %9s %9s %6s | %9s %9s %9s %6s\n", "size", "model MB",
              "peak MB", "ratio", "cycle sv", "save ms", "write ms", "ratio", "init ms",
              "init upd", "update ms", "ratio");
  for (const cv::Size& size : sizes) {
    const fs::path work = dir / (std::to_string(size.width) + "x" + std::to_string(size.height));
    fs::remove_all(work, error);
    fs::create_directories(work / "run", error);
    const std::vector<std::string> photos = makeScene(source, size, work);
    if (photos.empty()) {
      std::printf("model_memory: cannot write the photographs into %s\n", work.c_str());
      return 1;
    }
    std::vector<std::string> args = {"--json", "--seed", "1", "--workdir", (work / "run").string()};
    args.insert(args.end(), photos.begin(), photos.end());
    const RunResult run = runBatch(batch, args);
    const double modelBytes = kModelBytesPerPixel * size.area();
    double initTotal = std::nan(""), initUpdate = std::nan("");
    std::vector<double> saves, updates;
    int restores = 0;
    for (const std::string& line : run.lines) {
      if (has(line, "\"role\":\"init\"")) {
        initTotal = numberOf(line, "total");
        initUpdate = numberOf(line, "update");
        continue;
      }
      updates.push_back(numberOf(line, "update"));
      if (has(line, "\"model\":\"saved\"")) saves.push_back(numberOf(line, "model_io"));
      if (has(line, "\"model\":\"restored\"")) ++restores;
    }
    // A new run that loads the file and goes on with the last two
    // photographs. Before anything large is in this process: a child's peak
    // from wait4 is at least this process's own peak when it was spawned.
    std::vector<std::string> loadArgs = {"--json", "--seed", "1", "--load", "--workdir",
                                         (work / "run").string()};
    loadArgs.insert(loadArgs.end(), photos.end() - 2, photos.end());
    const RunResult loadRun = runBatch(batch, loadArgs);
    const fs::path ref = work / "run" / "ref.xml";
    const uintmax_t fileBytes = fs::file_size(ref, error);
    // The restore of a file no store has kept, streamed and whole, in turn.
    std::vector<double> streamedReads, wholeReads;
    for (int r = 0; !error && r < 3; ++r) {
      {
        BackgroundSubtractorMOG2 fresh;
        const auto start = std::chrono::steady_clock::now();
        if (ModelStore(ref.string()).restore(fresh).ok) streamedReads.push_back(1e3 * secondsSince(start));
      }
      const double whole = wholeDocumentRead(ref);
      if (whole >= 0) wholeReads.push_back(1e3 * whole);
    }
    // The save on its own, with nothing else running: the run's model, saved
    // again by a store of this process, in turn with the plain write.
    std::vector<double> writes, alone;
    BackgroundSubtractorMOG2 model;
    const bool loaded = !error && ModelStore(ref.string()).restore(model).ok;
    // One file of ref.xml's size on the disk at a time (2.4 GB at
    // 4000 x 3000): the run's folder goes, each save replaces no old file.
    fs::remove_all(work / "run", error);
    const fs::path again = work / "again.xml";
    ModelStore store(again.string());
    for (int r = 0; loaded && r < 3; ++r) {
      fs::remove(again, error);
      writes.push_back(1e3 * durableWrite(work, fileBytes));
      const auto start = std::chrono::steady_clock::now();
      if (!store.save(model)) break;
      alone.push_back(
          1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double peakBytes = 1024.0 * static_cast<double>(run.peakKb);
    const double ratio = peakBytes / modelBytes;
    const double save = median(saves), write = median(writes), update = median(updates);
    const double saveAlone = median(alone);
    std::printf("%5dx%-5d %10.1f %10.1f %7.2f | %9.0f %9.0f %9.0f %6.2f | %9.0f %9.0f %9.0f %6.2f\n",
                size.width, size.height, modelBytes / 1e6, peakBytes / 1e6, ratio, save, saveAlone,
                write, saveAlone / write, initTotal, initUpdate, update, initUpdate / update);
    if (!run.ok || run.lines.size() != kPhotos || restores < 1 || saves.size() < 2) {
      std::printf("  the run did not go as planned: exit %s, %zu lines, %zu saves, %d restores\n",
                  run.ok ? "0" : "non-zero", run.lines.size(), saves.size(), restores);
      status = 1;
    }
    const double loadPeak = 1024.0 * static_cast<double>(loadRun.peakKb);
    const double loadRatio = loadPeak / modelBytes;
    const double streamedRead = median(streamedReads), wholeRead = median(wholeReads);
    std::printf("  --load run: peak %.1f MB, %.2f x the model | restore of the file: streamed %.0f ms,"
                " whole document %.0f ms (%.2fx)\n",
                loadPeak / 1e6, loadRatio, streamedRead, wholeRead, streamedRead / wholeRead);
    if (!loadRun.ok || loadRun.lines.size() != 2 || streamedReads.size() != 3 ||
        wholeReads.size() != 3) {
      std::printf("  the --load run did not go as planned: exit %s, %zu lines, %zu + %zu reads\n",
                  loadRun.ok ? "0" : "non-zero", loadRun.lines.size(), streamedReads.size(),
                  wholeReads.size());
      status = 1;
    }
    if (ratio > bound || loadRatio > bound) {
      std::printf("  FAIL: peak resident memory %.2f (--load run %.2f) times the model's bytes, "
                  "bound %.2f\n",
                  ratio, loadRatio, bound);
      status = 1;
    }
    if (!std::getenv("MODEL_MEMORY_KEEP")) fs::remove_all(work, error);
  }
  std::printf(
      "cycle sv: median model_io of the run's no-object cycles (the save shares the machine\n"
      "with the result images and the next reference's features); save: the run's model saved\n"
      "again alone, median of 3, each after a plain durable write (write: median) of ref.xml's\n"
      "size in the same folder; init: the initialising photograph's cycle (total and its\n"
      "update), the ratio its update against the median later update; --load run: a new\n"
      "process restoring the run's ref.xml, then the last two photographs; restore of the file:\n"
      "a new store's restore (streamed) against the whole file read and parsed in memory\n"
      "(the road before), medians of 3 alternating\n");
  return status;
}
