// A camera's 12-megapixel JPEGs worked at 1024 x 768, against the same scene
// given as 1024 x 768 JPEGs, whole cycles on all threads (and on 2) in one
// run of this program:
//   1024x768 JPEGs      - the photographs at the working size already;
//   12 MP, full decode  - each photograph decoded at full size, then shrunk
//                         with area interpolation by the session;
//   12 MP, scaled decode - decoded at the smallest of 1/2, 1/4, 1/8 still at
//                         least 1024 x 768 (1/2; readPhotoForWork, as the
//                         tools read), then shrunk the same way.
// The session runs with --work-size 1024x768 in all three.
// The scene: two views of a shared real photograph (the forest path), the
// second moved by 8 pixels, enlarged to 4000 x 3000 with bicubic
// interpolation and written as JPEG at quality 90; the small photographs
// are the same views shrunk to 1024 x 768 (area) and written alike. Every
// figure is the median over the processed cycles, in milliseconds.
//
//   worksize_table [--cycles N] [--rounds N] [--dir DIR]
// Flags of Google Benchmark (--benchmark_*) are accepted and ignored.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/utils.h"
#include "app/image_codec.h"
#include "app/photo_file.h"
#include "app/session.h"
#include "app/stopwatch.h"
#include "app/work_frame.h"
#include "bench_session.h"

namespace {

using benchsession::median;
using benchsession::NullConsole;
using benchsession::NullDisplay;

namespace fs = std::filesystem;

const cv::Size kWork(1024, 768);

enum class Mode { kAsGiven, kFullThenArea, kScaledThenArea };

// --work-size 1024x768.
WorkSize workSize() {
  WorkSize size;
  size.width = kWork.width;
  size.height = kWork.height;
  return size;
}

// Alternates between the two views for `count` photographs, loading each as
// `mode` says.
class ViewSource : public ImageSource {
 public:
  ViewSource(std::vector<std::string> views, int count, Mode mode)
      : views_(std::move(views)), count_(count), mode_(mode) {}
  std::optional<SourceImage> NextImage(std::string& error) override {
    if (next_ >= count_) {
      error = "no more photographs";
      return std::nullopt;
    }
    const std::string& path = views_[next_++ % views_.size()];
    // The session brings the photograph to the working size itself (area
    // interpolation); the source decides how it is decoded.
    cv::Mat image;
    cv::Size photo_size;
    if (mode_ == Mode::kScaledThenArea) {
      image = readPhotoForWork(path, workSize(), photo_size, error);
    } else {
      image = readPhotoFile(path, error);
      photo_size = image.size();
    }
    if (image.empty()) return std::nullopt;
    return SourceImage{image, path, photo_size};
  }

 private:
  std::vector<std::string> views_;
  int count_;
  Mode mode_;
  int next_ = 0;
};

class Recorder : public CycleObserver {
 public:
  void OnCycle(const CycleReport& report, const CycleImages&) override {
    if (report.role == CycleRole::kProcessed) reports.push_back(report);
  }
  std::vector<CycleReport> reports;
};

struct Figures {
  std::vector<double> load, total;
};

void run(Figures& figures, const std::vector<std::string>& views, Mode mode, int threads, int cycles,
            const fs::path& dir) {
  cv::setNumThreads(threads);
  const fs::path work = dir / "work";
  fs::create_directories(work);
  NullDisplay display;
  NullConsole console;
  ViewSource source(views, cycles + 1, mode);
  SessionOptions options;
  options.work_dir = work.string();
  options.ransac_seed = 1u;
  options.wait_after_result = false;
  options.frame.work_size = workSize();
  Recorder recorder;
  {
    Session session(display, console, source, options);
    session.SetObserver(&recorder);
    while (session.ProcessCycle().ok) {
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  for (const CycleReport& r : recorder.reports) {
    figures.load.push_back(r.ms.load);
    figures.total.push_back(r.ms.total);
  }
}

// The scene is written with OpenCV's encoder (the tools themselves write no
// JPEG).
bool writeJpeg(const fs::path& path, const cv::Mat& image) {
  return cv::imwrite(path.string(), image, {cv::IMWRITE_JPEG_QUALITY, 90});
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 4;
  int rounds = 3;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      cycles = std::max(2, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {
      std::fprintf(stderr, "usage: worksize_table [--cycles N] [--rounds N] [--dir DIR]\n");
      return 2;
    }
  }
  const std::string shared =
      std::string(SCENEWATCH_SHARED_DATA) + "/large-photos/plasma-Path-2560x1600.jpg";
  std::string why;
  const cv::Mat wallpaper = readPhotoFile(shared, why);
  if (wallpaper.empty()) {
    std::printf("%s not found: skipped\n", shared.c_str());
    return 0;
  }
  const bool ownDir = dir.empty();
  if (ownDir) dir = fs::current_path() / ("worksize-table-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> large, small;
  for (int view = 0; view < 2; ++view) {
    const cv::Mat middle = wallpaper(cv::Rect(213 + 8 * view, 0, 2133, 1600));
    cv::Mat camera, shrunk;
    cv::resize(middle, camera, cv::Size(4000, 3000), 0, 0, cv::INTER_CUBIC);
    cv::resize(camera, shrunk, kWork, 0, 0, cv::INTER_AREA);
    large.push_back((dir / ("view" + std::to_string(view) + "-4000x3000.jpg")).string());
    small.push_back((dir / ("view" + std::to_string(view) + "-1024x768.jpg")).string());
    if (!writeJpeg(large.back(), camera) || !writeJpeg(small.back(), shrunk)) {
      std::fprintf(stderr, "cannot write the scene in %s\n", dir.c_str());
      return 1;
    }
  }
  set_diagnostic_sink([](const std::string&) {});
  const int all = cv::getNumberOfCPUs();
  std::printf("Whole cycles, working size 1024 x 768 (medians of %d cycles: %d rounds of the "
              "three kinds in turn, %d cycles each; ms)\n",
              cycles * rounds, rounds, cycles);
  std::printf("%-24s %8s %10s %10s %10s\n", "photographs", "threads", "load", "total",
              "/ 1024x768");
  for (int threads : {all, 2}) {
    Figures base, full, scaled;
    for (int round = 0; round < rounds; ++round) {
      run(base, small, Mode::kAsGiven, threads, cycles, dir);
      run(full, large, Mode::kFullThenArea, threads, cycles, dir);
      run(scaled, large, Mode::kScaledThenArea, threads, cycles, dir);
    }
    const double baseTotal = median(base.total);
    auto line = [&](const char* name, const Figures& f) {
      std::printf("%-24s %8d %10.1f %10.1f %10.2f\n", name, threads, median(f.load),
                  median(f.total), median(f.total) / baseTotal);
    };
    line("1024x768 JPEGs", base);
    line("12 MP, full decode", full);
    line("12 MP, scaled decode", scaled);
  }
  set_diagnostic_sink(nullptr);
  if (ownDir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
