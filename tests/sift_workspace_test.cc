// The buffers extraction keeps between calls are shared by all threads:
// calls one after the other on different threads, and calls at the same
// time, give the features of a call on a fresh process, whatever sizes the
// buffers held before.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/sift.h"
#include "SIFT/utils.h"
#include "sift_compare.h"

namespace {

constexpr double kSigma = 1.6;
constexpr double kThreshold = 0.15;

std::vector<Feature> extract(const cv::Mat& image) {
  std::vector<Feature> features;
  extract_features(image, features, kSigma, kThreshold);
  return features;
}

TEST(SiftWorkspace, CallsOnAnyThreadInAnyOrderGiveTheSameFeatures) {
  const std::string path = std::string(SCENEWATCH_TEST_DATA) + "/sift/path-crop-640x480.jpg";
  const cv::Mat large = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(large.empty()) << "cannot read " << path;
  cv::Mat small;
  cv::resize(large, small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
  cv::Mat flipped;
  cv::flip(large, flipped, 1);
  // Each image's features, each from buffers just grown from nothing or
  // left by an image of another size.
  const std::vector<Feature> expectLarge = extract(large);
  const std::vector<Feature> expectSmall = extract(small);
  const std::vector<Feature> expectFlipped = extract(flipped);
  ASSERT_GT(expectLarge.size(), 20u);
  ASSERT_GT(expectSmall.size(), 5u);
  EXPECT_TRUE(SameFeatures(extract(large), expectLarge));

  // One after the other on new threads, sizes alternating.
  for (int round = 0; round < 3; ++round) {
    std::vector<Feature> a, b;
    std::thread([&] { a = extract(round % 2 ? small : large); }).join();
    std::thread([&] { b = extract(round % 2 ? large : small); }).join();
    EXPECT_TRUE(SameFeatures(a, round % 2 ? expectSmall : expectLarge)) << "round " << round;
    EXPECT_TRUE(SameFeatures(b, round % 2 ? expectLarge : expectSmall)) << "round " << round;
  }
  // At the same time: each call has buffers of its own.
  for (int round = 0; round < 3; ++round) {
    std::vector<Feature> a, b, c;
    std::thread first([&] { a = extract(large); });
    std::thread second([&] { b = extract(flipped); });
    c = extract(small);
    first.join();
    second.join();
    EXPECT_TRUE(SameFeatures(a, expectLarge)) << "round " << round;
    EXPECT_TRUE(SameFeatures(b, expectFlipped)) << "round " << round;
    EXPECT_TRUE(SameFeatures(c, expectSmall)) << "round " << round;
  }
}

}  // namespace
