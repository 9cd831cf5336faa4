// Photographs of one scene a few seconds apart, made from one photograph as
// the aligned images reach the background model: what the model's tests
// and its benchmark feed it (no test framework here, so that the benchmark
// can include it).
#ifndef SCENEWATCH_TESTS_SCENE_FRAMES_H_
#define SCENEWATCH_TESTS_SCENE_FRAMES_H_

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace sceneframes {

// What varies between the users: the noise's draw, how dark the darker half
// of every third varied frame is, and whether an object (a flipped part of
// the scene) comes now and then.
struct SceneRecipe {
  std::uint64_t seed;
  double shade;  // brightness factor of the darker half
  bool objects;
};

// `count` frames of `photo`: sensor noise and a changing exposure, and
// unless `steady` (sensor noise and a slight change of exposure only, the
// common case between two photographs without an object) a residual
// misalignment of a pixel in changing directions, a darker half, and the
// recipe's objects.
inline std::vector<cv::Mat> sceneFrames(const cv::Mat& photo, int count, bool steady,
                                        const SceneRecipe& recipe) {
  std::vector<cv::Mat> frames;
  cv::RNG rng(recipe.seed);
  const cv::Point shifts[] = {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {1, 1}, {0, -1}, {-1, 1}};
  for (int i = 0; i < count; ++i) {
    const cv::Point shift = steady ? cv::Point(0, 0) : shifts[i % 7];
    const cv::Mat warp = (cv::Mat_<double>(2, 3) << 1, 0, shift.x, 0, 1, shift.y);
    cv::Mat moved;
    cv::warpAffine(photo, moved, warp, photo.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::Mat frame;
    moved.convertTo(frame, CV_16SC3, steady ? 0.99 + 0.01 * (i % 3) : 0.92 + 0.04 * (i % 5));
    cv::Mat noise(photo.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 3);
    frame += noise;
    frame.convertTo(frame, CV_8UC3);
    if (!steady && i % 3 == 1) {
      cv::Mat part = frame(cv::Rect(0, 0, photo.cols, photo.rows / 2));
      part.convertTo(part, -1, recipe.shade);
    }
    if (recipe.objects && !steady && i % 4 == 3) {
      cv::Mat patch;
      cv::flip(photo(cv::Rect(0, 0, photo.cols / 3, photo.rows / 2)), patch, -1);
      patch.copyTo(frame(cv::Rect(photo.cols / 2, photo.rows / 3, patch.cols, patch.rows)));
    }
    frames.push_back(frame);
  }
  return frames;
}

}  // namespace sceneframes

#endif  // SCENEWATCH_TESTS_SCENE_FRAMES_H_
