// The octaves of the Gaussian and difference-of-Gaussian pyramids built the
// plain way, one library call per level: what the feature tests compare the
// detector's own pyramids against, and the floor the feature benchmark
// measures extraction beside (no test framework here, so that the benchmark
// can include it).
#ifndef SCENEWATCH_TESTS_PLAIN_PYRAMID_H_
#define SCENEWATCH_TESTS_PLAIN_PYRAMID_H_

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace plainpyramid {

// Fills `octaves` octaves of 6 Gaussian and 5 DoG levels from the pre-blurred
// `base`: level i of an octave is level i - 1 blurred by increments[i]
// (increments[0] unused), and each octave starts from level 3 of the one
// below with every other sample dropped. `gauss` and `dog` already hold that
// many octaves of 6 and 5 levels; a level of the right shape is written in
// place.
inline void buildOctaves(const cv::Mat& base, int octaves, const double* increments,
                         std::vector<std::vector<cv::Mat>>& gauss,
                         std::vector<std::vector<cv::Mat>>& dog) {
  for (int o = 0; o < octaves; ++o) {
    if (o == 0) {
      base.copyTo(gauss[0][0]);
    } else {
      const cv::Mat& src = gauss[o - 1][3];
      cv::resize(src, gauss[o][0], cv::Size(src.cols / 2, src.rows / 2), 0, 0, cv::INTER_NEAREST);
    }
    for (int i = 1; i < 6; ++i) {
      cv::GaussianBlur(gauss[o][i - 1], gauss[o][i], cv::Size(0, 0), increments[i], increments[i],
                       cv::BORDER_REPLICATE);
    }
    for (int i = 0; i < 5; ++i) cv::subtract(gauss[o][i + 1], gauss[o][i], dog[o][i]);
  }
}

}  // namespace plainpyramid

#endif  // SCENEWATCH_TESTS_PLAIN_PYRAMID_H_
