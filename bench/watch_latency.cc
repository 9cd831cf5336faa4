// Latency of the folder watcher: from the close of a photograph written into
// the watched folder to the start of its cycle (the photograph handed to the
// session, read and decoded), median over 50 arrivals, with inotify and with
// polling. The photographs arrive one at a time, each after the previous one
// was taken, at irregular moments, as a camera's would.
//
// Columns, in milliseconds:
//   handed out  close -> the watcher names the file (events or looks only)
//   cycle start close -> the photograph is decoded and handed to the session
//   decode      reading and decoding the same photograph alone, which any
//               front end pays; "cycle start" minus this is the watcher's own
//
// A table, not a Google Benchmark: every figure is a wait for the kernel and
// the clock, not a loop of work. Flags of Google Benchmark (--benchmark_*)
// are accepted and ignored, so that scripts/run-bench can run it with the
// others. Options: --arrivals N (default 50), --dir PHOTOS (default the
// bundled sample scene).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/photo_file.h"
#include "app/watch_mode.h"
#include "app/watcher.h"
#include "tests/file_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

class QuietConsole : public Console {
 public:
  std::optional<std::string> ReadLine(std::size_t) override { return std::nullopt; }
  void Write(const std::string&) override {}
};

using fileutil::readFile;

// Writes `bytes` as `path` in one go and returns the moment of its close.
Clock::time_point writeAndClose(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return Clock::now();
}

struct Row {
  std::string mode;
  std::vector<double> handedOut;
  std::vector<double> cycleStart;
};

// One writer thread, one watcher: each photograph is written after the one
// before was taken and a random pause of 10 ms up to a poll interval more,
// so that the arrivals fall at every phase of the interval.
Row measure(const std::string& mode, std::optional<double> poll_s, const std::string& bytes,
            int arrivals, const fs::path& scratch, bool throughSource) {
  Row row;
  row.mode = mode;
  const fs::path cam = scratch / "cam", work = scratch / "work";
  fs::remove_all(scratch);
  fs::create_directories(cam);
  fs::create_directories(work);

  FolderWatcher watcher;
  WatchOptions options;
  options.dir = cam.string();
  options.poll_s = poll_s;
  std::string notice, error;
  if (!watcher.Start(options, notice, error)) {
    std::fprintf(stderr, "watch_latency: %s\n", error.c_str());
    return row;
  }
  if (!notice.empty()) std::printf("(%s)\n", notice.c_str());
  Journal journal;
  journal.Open((work / Journal::kFileName).string(), error);
  QuietConsole console;
  WatchSource source({}, cam.string(), watcher, journal, console, WatchReporter(), -1, -1, 1);

  std::mutex mutex;
  std::condition_variable taken;
  int takenCount = 0;
  std::vector<Clock::time_point> closes(arrivals);
  std::thread writer([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(
        10, 10 + static_cast<int>(poll_s.value_or(0.05) * 1000));
    for (int i = 0; i < arrivals; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        taken.wait(lock, [&] { return takenCount == i; });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      char name[32];
      std::snprintf(name, sizeof name, "photo-%03d.jpg", i);
      const Clock::time_point closed = writeAndClose(cam / name, bytes);
      std::lock_guard<std::mutex> lock(mutex);
      closes[i] = closed;
    }
  });
  for (int i = 0; i < arrivals; ++i) {
    Clock::time_point got;
    if (throughSource) {
      std::string why;
      const std::optional<SourceImage> photo = source.NextImage(why);
      got = Clock::now();
      if (!photo) {
        std::fprintf(stderr, "watch_latency: %s\n", why.c_str());
        break;
      }
      source.CommitCycle(why);
    } else {
      int ready = -1;
      while (!watcher.Next()) watcher.Wait({}, ready, error);
      got = Clock::now();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      (throughSource ? row.cycleStart : row.handedOut).push_back(msBetween(closes[i], got));
      ++takenCount;
    }
    taken.notify_all();
  }
  writer.join();
  fs::remove_all(scratch);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int arrivals = 50;
  fs::path photos = fs::path(SCENEWATCH_SOURCE_DIR) / "samples" / "scene";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--arrivals") == 0 && i + 1 < argc) {
      arrivals = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      photos = argv[++i];
    } else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {
      std::fprintf(stderr, "usage: watch_latency [--arrivals N] [--dir PHOTOS]\n");
      return 2;
    }
  }
  const fs::path photo = photos / "shore01.jpg";
  const std::string bytes = readFile(photo);
  if (bytes.empty()) {
    std::fprintf(stderr, "watch_latency: cannot read %s\n", photo.c_str());
    return 1;
  }
  const fs::path scratch = fs::temp_directory_path() / ("scenewatch-watch-latency-" +
                                                        std::to_string(::getpid()));

  // Reading and decoding alone, on the same file.
  std::vector<double> decode;
  for (int i = 0; i < arrivals; ++i) {
    const Clock::time_point start = Clock::now();
    std::string why;
    const cv::Mat image = readPhotoFile(photo.string(), why);
    decode.push_back(msBetween(start, Clock::now()));
    if (image.empty()) {
      std::fprintf(stderr, "watch_latency: %s\n", why.c_str());
      return 1;
    }
  }

  struct Mode {
    const char* name;
    std::optional<double> poll_s;
  };
  const Mode modes[] = {{"inotify", std::nullopt}, {"poll 0.1 s", 0.1}, {"poll 0.25 s", 0.25}};
  std::printf("photograph %s (%zu bytes), %d arrivals per column, medians (90th percentile) "
              "in ms\n",
              photo.filename().c_str(), bytes.size(), arrivals);
  std::printf("%-12s %22s %22s %18s\n", "mode", "close -> handed out", "close -> cycle start",
              "decode alone");
  for (const Mode& mode : modes) {
    const Row named = measure(mode.name, mode.poll_s, bytes, arrivals, scratch, false);
    const Row started = measure(mode.name, mode.poll_s, bytes, arrivals, scratch, true);
    std::printf("%-12s %12.2f (%7.2f) %12.2f (%7.2f) %9.2f (%6.2f)\n", mode.name,
                median(named.handedOut), percentile(named.handedOut, 0.9),
                median(started.cycleStart), percentile(started.cycleStart, 0.9), median(decode),
                percentile(decode, 0.9));
  }
  return 0;
}
