// Encoding the result images of a cycle of the bundled scene as PNG, each
// on one thread: the aligned photograph (800 x 600, colour) and a mask
// (grey), by the tools' own encoder (Own) and by libpng with zlib (Libpng),
// which write the same bytes. Run with --benchmark_repetitions=N and read
// the medians.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/image_codec.h"
#include "app/photo_file.h"
#include "app/png_rle.h"

namespace {

// 0: the first photograph of the bundled scene; 1: a mask of it.
const cv::Mat& image(int which) {
  static const std::vector<cv::Mat> images = [] {
    std::string error;
    const cv::Mat photo =
        readPhotoFile(std::string(SCENEWATCH_SOURCE_DIR) + "/samples/scene/shore01.jpg", error);
    cv::Mat grey, mask;
    if (!photo.empty()) {
      cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
      cv::threshold(grey, mask, 200, 255, cv::THRESH_BINARY);
    }
    return std::vector<cv::Mat>{photo, mask};
  }();
  return images[static_cast<std::size_t>(which)];
}

void BM_Own(benchmark::State& state) {
  const cv::Mat& in = image(static_cast<int>(state.range(0)));
  if (in.empty()) return state.SkipWithError("samples/scene not found");
  std::vector<unsigned char> out;
  for (auto _ : state) {
    if (!encodeRunLengthPng(in, out)) return state.SkipWithError("not taken");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.total() * in.elemSize()));
}

void BM_Libpng(benchmark::State& state) {
  const cv::Mat& in = image(static_cast<int>(state.range(0)));
  if (in.empty()) return state.SkipWithError("samples/scene not found");
  std::vector<unsigned char> out;
  std::string error;
  for (auto _ : state) {
    if (!encodePngWithLibpng(in, out, error)) return state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.total() * in.elemSize()));
}

BENCHMARK(BM_Own)->ArgName("mask")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libpng)->ArgName("mask")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
