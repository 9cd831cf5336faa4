#include "app/light_guard.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

// Bins of the per-pixel brightness ratios: log2 of the ratio from -2 to 2
// (a quarter to four times) in steps of 1/256 of a stop.
constexpr int kRatioBins = 1024;
constexpr double kRatioBinsPerStop = kRatioBins / 4.0;

// Per channel, the median over the pixels of log2((background + 1) /
// (image + 1)): the gain that brings most of the scene to the light of the
// background, whatever an object covering less than half of it does.
std::array<double, 3> medianGains(const cv::Mat& image, const cv::Mat& background) {
  std::array<double, 256> log2v{};
  for (int v = 0; v < 256; ++v) log2v[v] = std::log2(v + 1.0);
  std::vector<std::array<long long, kRatioBins>> hist(3);
  for (auto& h : hist) h.fill(0);
  for (int r = 0; r < image.rows; ++r) {
    const cv::Vec3b* a = image.ptr<cv::Vec3b>(r);
    const cv::Vec3b* b = background.ptr<cv::Vec3b>(r);
    for (int c = 0; c < image.cols; ++c) {
      for (int k = 0; k < 3; ++k) {
        const double stops = log2v[b[c][k]] - log2v[a[c][k]];
        const int bin = std::clamp(static_cast<int>(std::floor((stops + 2.0) * kRatioBinsPerStop)),
                                   0, kRatioBins - 1);
        ++hist[k][bin];
      }
    }
  }
  const long long half = static_cast<long long>(image.total()) / 2;
  std::array<double, 3> gains{};
  for (int k = 0; k < 3; ++k) {
    long long seen = 0;
    int bin = 0;
    while (bin < kRatioBins - 1 && seen + hist[k][bin] <= half) seen += hist[k][bin++];
    gains[k] = std::exp2((bin + 0.5) / kRatioBinsPerStop - 2.0);
  }
  return gains;
}

}  // namespace

cv::Mat matchLight(const cv::Mat& image, const cv::Mat& background) {
  if (background.empty() || background.size() != image.size() ||
      background.type() != image.type() || image.type() != CV_8UC3) {
    return image;
  }
  const std::array<double, 3> g = medianGains(image, background);
  const cv::Scalar gain(g[0], g[1], g[2]);
  cv::Mat out;
  cv::multiply(image, gain, out, 1.0, CV_8UC3);
  return out;
}
