// Speed of extract_features on real photographs, beside the floor: building
// just the Gaussian and DoG pyramids with plain OpenCV calls on one thread,
// as a straightforward implementation does (fresh images, one call per level).
//
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only=true
// and compare medians from the same run. BM_ExtractFeatures/<photo>/1 runs on
// one thread, /<photo>/0 on all; each case reports the feature count.
// BM_ExtractFeaturesScalarLoop/<photo> is the one-thread extraction with the
// scalar loops of the scan and the descriptor (no AVX-512 kernels).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/sift.h"
#include "SIFT/sift_internal.h"
#include "tests/plain_pyramid.h"

namespace {

constexpr double kSigma = 1.6;
constexpr double kContrastThreshold = 0.15;

struct Photo {
  const char* label;
  const char* path;  // relative to the shared data folder
};

// About 800 x 600 (a texture-rich wall and a street scene), the largest real
// photograph of the shared data (few features at the application's contrast
// threshold, so mostly pyramid work) and a large one with many features.
const Photo kPhotos[] = {
    {"graf_800x640", "/homography/oxford-graf/img1.png"},
    {"leuven_900x600", "/homography/oxford-leuven/img1.png"},
    {"wood_2560x1920", "/large-photos/mate-Wood-2560x1920.jpg"},
    {"eveningglow_2560x1600", "/large-photos/plasma-EveningGlow-2560x1600.jpg"},
};
constexpr int kNumPhotos = sizeof(kPhotos) / sizeof(kPhotos[0]);

const cv::Mat& photo(int index) {
  static cv::Mat images[kNumPhotos];
  cv::Mat& image = images[index];
  if (image.empty()) {
    image = cv::imread(std::string(SCENEWATCH_SHARED_DATA) + kPhotos[index].path, cv::IMREAD_COLOR);
  }
  return image;
}

// The pyramids the detector needs, built the plain way. With `reuse`, the
// images of the previous call are written again instead of allocated anew
// (the floor without the cost of fresh memory).
void plain_pyramids(const cv::Mat& image, std::vector<std::vector<cv::Mat>>& gauss,
                    std::vector<std::vector<cv::Mat>>& dog, bool reuse) {
  static cv::Mat kept_grey, kept_base;
  cv::Mat local_grey, local_base;
  cv::Mat& grey = reuse ? kept_grey : local_grey;
  cv::Mat& base = reuse ? kept_base : local_base;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(base, CV_32F, 1.0 / 255.0, 0.0);
  const float sigma_pre = static_cast<float>(std::sqrt(kSigma * kSigma - 0.25));
  cv::GaussianBlur(base, base, cv::Size(0, 0), sigma_pre, sigma_pre, cv::BORDER_REPLICATE);
  const int octaves = static_cast<int>(
      static_cast<float>(std::log(static_cast<double>(std::min(base.cols, base.rows)))) /
          std::log(2.0) - 2.0);
  const double k = std::pow(2.0, 1.0 / 3.0);
  double increments[6] = {0};
  for (int i = 1; i < 6; ++i) {
    const double total = kSigma * std::pow(k, i), previous = kSigma * std::pow(k, i - 1);
    increments[i] = std::sqrt(total * total - previous * previous);
  }
  if (!reuse || gauss.size() != static_cast<std::size_t>(octaves)) {
    gauss.assign(static_cast<std::size_t>(octaves), std::vector<cv::Mat>(6));
    dog.assign(static_cast<std::size_t>(octaves), std::vector<cv::Mat>(5));
  }
  plainpyramid::buildOctaves(base, octaves, increments, gauss, dog);
}

bool load_or_skip(benchmark::State& state, int index) {
  if (photo(index).empty()) {
    state.SkipWithError((std::string(SCENEWATCH_SHARED_DATA) + kPhotos[index].path +
                         " not found: skipped").c_str());
    return false;
  }
  state.SetLabel(kPhotos[index].label);
  return true;
}

// range(1) = 1: the images are reused between iterations.
void BM_PyramidFloor(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  if (!load_or_skip(state, index)) return;
  cv::setNumThreads(1);
  std::vector<std::vector<cv::Mat>> gauss, dog;
  for (auto _ : state) {
    plain_pyramids(photo(index), gauss, dog, state.range(1) == 1);
    benchmark::DoNotOptimize(dog.data());
  }
  cv::setNumThreads(-1);
}

// range(1) = 0: all threads; otherwise that many.
void BM_ExtractFeatures(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  if (!load_or_skip(state, index)) return;
  const int threads = state.range(1) == 0 ? cv::getNumberOfCPUs() : static_cast<int>(state.range(1));
  cv::setNumThreads(threads);
  std::vector<Feature> features;
  int count = 0;
  for (auto _ : state) {
    count = extract_features(photo(index), features, kSigma, kContrastThreshold);
    benchmark::DoNotOptimize(features.data());
  }
  state.counters["features"] = count;
  state.counters["threads"] = threads;
  cv::setNumThreads(-1);
}

// The same on one thread with the scalar loops of the scan and the descriptor
// (where the processor has a vector loop, the difference is its gain).
void BM_ExtractFeaturesScalarLoop(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  if (!load_or_skip(state, index)) return;
  cv::setNumThreads(1);
  const sift_internal::DetectorLoop previous =
      sift_internal::set_detector_loop(sift_internal::DetectorLoop::kScalar);
  std::vector<Feature> features;
  int count = 0;
  for (auto _ : state) {
    count = extract_features(photo(index), features, kSigma, kContrastThreshold);
    benchmark::DoNotOptimize(features.data());
  }
  state.counters["features"] = count;
  sift_internal::set_detector_loop(previous);
  cv::setNumThreads(-1);
}

BENCHMARK(BM_PyramidFloor)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kNumPhotos - 1, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractFeatures)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kNumPhotos - 1, 1), {1, 2, 15, 0}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractFeaturesScalarLoop)
    ->DenseRange(0, kNumPhotos - 1, 1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
