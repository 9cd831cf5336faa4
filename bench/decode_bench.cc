// Decoding a 12-megapixel camera JPEG (4000 x 3000, made from a shared real
// photograph enlarged with bicubic interpolation and written at quality 90)
// for a working size of 1024 x 768:
//   OpenCvFullThenArea  - OpenCV's imdecode at full size, then INTER_AREA
//                         (what the tools did before)
//   FullThenArea        - the tools' own decoder at full size, then INTER_AREA
//   ScaledThenArea      - decoded at the smallest of 1/2, 1/4, 1/8 still at
//                         least 1024 x 768 (1/2 here), then INTER_AREA
//   Decode/{full,scaled} - the decoding alone
// On one thread and on all. Run with --benchmark_repetitions=N and read the
// medians.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/image_codec.h"

namespace {

const cv::Size kWork(1024, 768);

const std::vector<unsigned char>* cameraJpeg() {
  static const std::vector<unsigned char>* bytes = [] {
    const std::string photo =
        std::string(SCENEWATCH_SHARED_DATA) + "/large-photos/plasma-Path-2560x1600.jpg";
    const cv::Mat image = cv::imread(photo, cv::IMREAD_COLOR);
    if (image.empty()) return static_cast<std::vector<unsigned char>*>(nullptr);
    // 4000 x 3000 from the 2560 x 1600 wallpaper (its middle at 4:3).
    const cv::Mat middle = image(cv::Rect(213, 0, 2133, 1600));
    cv::Mat camera;
    cv::resize(middle, camera, cv::Size(4000, 3000), 0, 0, cv::INTER_CUBIC);
    auto* out = new std::vector<unsigned char>();
    cv::imencode(".jpg", camera, *out, {cv::IMWRITE_JPEG_QUALITY, 90});
    return out;
  }();
  return bytes;
}

void setThreads(benchmark::State& state) { cv::setNumThreads(static_cast<int>(state.range(0))); }

void BM_OpenCvFullThenArea(benchmark::State& state) {
  const auto* jpeg = cameraJpeg();
  if (!jpeg) return state.SkipWithError("shared photographs not found");
  setThreads(state);
  for (auto _ : state) {
    const cv::Mat full = cv::imdecode(*jpeg, cv::IMREAD_COLOR);
    cv::Mat work;
    cv::resize(full, work, kWork, 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(work.data);
  }
}

void decodeThenArea(benchmark::State& state, bool scaled) {
  const auto* jpeg = cameraJpeg();
  if (!jpeg) return state.SkipWithError("shared photographs not found");
  setThreads(state);
  for (auto _ : state) {
    std::string error;
    const DecodedImage decoded = decodeColourImage(
        jpeg->data(), jpeg->size(), error,
        scaled ? MinimumSize([](cv::Size) { return kWork; }) : MinimumSize());
    cv::Mat work;
    cv::resize(decoded.image, work, kWork, 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(work.data);
  }
}
void BM_FullThenArea(benchmark::State& state) { decodeThenArea(state, false); }
void BM_ScaledThenArea(benchmark::State& state) { decodeThenArea(state, true); }

void decodeOnly(benchmark::State& state, bool scaled) {
  const auto* jpeg = cameraJpeg();
  if (!jpeg) return state.SkipWithError("shared photographs not found");
  setThreads(state);
  int denom = 1;
  for (auto _ : state) {
    std::string error;
    const DecodedImage decoded = decodeColourImage(
        jpeg->data(), jpeg->size(), error,
        scaled ? MinimumSize([](cv::Size) { return kWork; }) : MinimumSize());
    denom = decoded.scale_denom;
    benchmark::DoNotOptimize(decoded.image.data);
  }
  state.counters["scale_denom"] = denom;
}
void BM_DecodeFull(benchmark::State& state) { decodeOnly(state, false); }
void BM_DecodeScaled(benchmark::State& state) { decodeOnly(state, true); }

void threadArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(cv::getNumberOfCPUs())->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_OpenCvFullThenArea)->Apply(threadArgs);
BENCHMARK(BM_FullThenArea)->Apply(threadArgs);
BENCHMARK(BM_ScaledThenArea)->Apply(threadArgs);
BENCHMARK(BM_DecodeFull)->Apply(threadArgs);
BENCHMARK(BM_DecodeScaled)->Apply(threadArgs);

}  // namespace

BENCHMARK_MAIN();
