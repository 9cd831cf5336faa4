#include "app/jitter_guard.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr unsigned char kForeground = 255;

// The least weight of a pixel's strongest mode for that mode to count as
// the pixel's settled background. Below it the pixel's background is in
// several modes (a person who stood there for a while and was learnt,
// light that comes and goes), and a sample that fits one of them near an
// object says nothing about a shake.
constexpr float kSettledWeight = 0.8f;

// True when the sample (x0, x1, x2) fits the settled background of one
// pixel: the pixel's strongest mode (modes are kept strongest first)
// carries at least kSettledWeight and the sample lies within varThreshold
// variances of it, the model's own test.
bool fitsSettledBackground(float x0, float x1, float x2, const GmmMode* modes, int n,
                           float Tb) {
  if (n < 1 || modes[0].weight < kSettledWeight) return false;
  const GmmMode& mode = modes[0];
  const float d0 = mode.mean[0] - x0;
  const float d1 = mode.mean[1] - x1;
  const float d2 = mode.mean[2] - x2;
  return d0 * d0 + d1 * d1 + d2 * d2 < Tb * mode.variance;
}

}  // namespace

cv::Mat toleratedJitter(const cv::Mat& fgmask, const cv::Mat& image,
                        const BackgroundSubtractorMOG2& model, int radius) {
  const cv::Size size = fgmask.size();
  const int M = model.nmixtures;
  const bool usable = radius > 0 && fgmask.type() == CV_8UC1 && image.type() == CV_8UC3 &&
                      image.size() == size && model.frameSize == size && M > 0 &&
                      model.bgmodelUsedModes.type() == CV_8UC1 &&
                      model.bgmodelUsedModes.size() == size && model.bgmodel.type() == CV_32FC1 &&
                      model.bgmodel.total() ==
                          static_cast<std::size_t>(size.area()) * M * (sizeof(GmmMode) / sizeof(float));
  if (!usable) return fgmask;
  const GmmMode* modes = reinterpret_cast<const GmmMode*>(model.bgmodel.ptr<float>());
  const float Tb = model.varThreshold;
  cv::Mat out = fgmask.clone();
  for (int y = 0; y < size.height; ++y) {
    const unsigned char* in_row = fgmask.ptr<unsigned char>(y);
    const cv::Vec3b* pixels = image.ptr<cv::Vec3b>(y);
    unsigned char* out_row = out.ptr<unsigned char>(y);
    const int y0 = std::max(0, y - radius);
    const int y1 = std::min(size.height - 1, y + radius);
    for (int x = 0; x < size.width; ++x) {
      if (in_row[x] != kForeground) continue;
      const float s0 = pixels[x][0];
      const float s1 = pixels[x][1];
      const float s2 = pixels[x][2];
      const int x0 = std::max(0, x - radius);
      const int x1 = std::min(size.width - 1, x + radius);
      bool found = false;
      for (int ny = y0; ny <= y1 && !found; ++ny) {
        const unsigned char* counts = model.bgmodelUsedModes.ptr<unsigned char>(ny);
        for (int nx = x0; nx <= x1 && !found; ++nx) {
          if (nx == x && ny == y) continue;
          const std::int64_t pixel = std::int64_t{ny} * size.width + nx;
          const int n = std::min<int>(counts[nx], M);
          found = fitsSettledBackground(s0, s1, s2, modes + pixel * M, n, Tb);
        }
      }
      if (found) out_row[x] = 0;
    }
  }
  return out;
}
