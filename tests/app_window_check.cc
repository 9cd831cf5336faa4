// Checks a screenshot of the scene watcher's window against the result
// images of its last cycle: the 1024 x 768 mosaic must appear somewhere on
// the screen, each quadrant showing what it should with its interpolation:
// top-left the aligned photograph (bilinear), top-right the processed mask
// (bicubic), bottom-left the background (nearest), bottom-right the raw mask
// (nearest).
//
//   app_window_check <screenshot.png> <folder of the result images>
// Exit status 0 when the screenshot matches, 1 otherwise, with the reason.
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Largest mean absolute difference (grey levels) between a quadrant on the
// screen and its expected image; a 24-bit display shows the bytes as drawn,
// so this only allows for a back end's rounding. Every other quadrant's
// image must differ from what is shown by more than this, so that a quadrant
// cannot pass by showing the wrong image. (The two masks are the closest
// pair: they differ by the speckles the median removes and the outline.)
constexpr double kMaxQuadrantDiff = 0.5;

cv::Mat load(const std::string& path, int flags) {
  cv::Mat image = cv::imread(path, flags);
  if (image.empty()) std::fprintf(stderr, "cannot read %s\n", path.c_str());
  return image;
}

cv::Mat toQuadrant(const cv::Mat& image, int interpolation) {
  cv::Mat colour = image;
  if (image.channels() == 1) cv::merge(std::vector<cv::Mat>{image, image, image}, colour);
  cv::Mat scaled;
  cv::resize(colour, scaled, cv::Size(512, 384), 0, 0, interpolation);
  return scaled;
}

double meanDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  const cv::Scalar m = cv::mean(diff);
  return (m[0] + m[1] + m[2]) / 3.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: app_window_check <screenshot.png> <results folder>\n");
    return 2;
  }
  const std::string dir = argv[2];
  const cv::Mat screen = load(argv[1], cv::IMREAD_COLOR);
  const cv::Mat newImg = load(dir + "/newImg.png", cv::IMREAD_COLOR);
  const cv::Mat post = load(dir + "/fgImgPost.png", cv::IMREAD_GRAYSCALE);
  const cv::Mat bg = load(dir + "/bgImg.png", cv::IMREAD_COLOR);
  const cv::Mat mask = load(dir + "/fgmask.png", cv::IMREAD_GRAYSCALE);
  if (screen.empty() || newImg.empty() || post.empty() || bg.empty() || mask.empty()) return 1;

  const char* names[4] = {"top-left: aligned photograph", "top-right: processed mask",
                          "bottom-left: background", "bottom-right: raw mask"};
  const cv::Mat expected[4] = {toQuadrant(newImg, cv::INTER_LINEAR),
                               toQuadrant(post, cv::INTER_CUBIC),
                               toQuadrant(bg, cv::INTER_NEAREST),
                               toQuadrant(mask, cv::INTER_NEAREST)};
  cv::Mat mosaic(768, 1024, CV_8UC3);
  const cv::Rect quadrant[4] = {{0, 0, 512, 384}, {512, 0, 512, 384}, {0, 384, 512, 384},
                                {512, 384, 512, 384}};
  for (int q = 0; q < 4; ++q) expected[q].copyTo(mosaic(quadrant[q]));

  if (screen.cols < mosaic.cols || screen.rows < mosaic.rows) {
    std::fprintf(stderr, "screenshot %dx%d is smaller than the mosaic\n", screen.cols, screen.rows);
    return 1;
  }
  // Where the window shows the mosaic (the window's tool bar and frame move
  // it by some pixels).
  cv::Mat score;
  cv::matchTemplate(screen, mosaic, score, cv::TM_SQDIFF);
  cv::Point at;
  cv::minMaxLoc(score, nullptr, nullptr, &at, nullptr);
  std::printf("mosaic found at (%d, %d)\n", at.x, at.y);

  bool ok = true;
  for (int q = 0; q < 4; ++q) {
    const cv::Mat shown = screen(quadrant[q] + at);
    const double own = meanDiff(shown, expected[q]);
    double other = 1e9;
    for (int p = 0; p < 4; ++p) {
      if (p != q) other = std::min(other, meanDiff(shown, expected[p]));
    }
    const bool good = own <= kMaxQuadrantDiff && other > kMaxQuadrantDiff;
    std::printf("%s: mean difference %.3f to its image, %.3f to the nearest other: %s\n", names[q],
                own, other, good ? "ok" : "WRONG");
    ok = ok && good;
  }
  return ok ? 0 : 1;
}
