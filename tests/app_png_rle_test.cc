// The own PNG encoder of the result images writes libpng's bytes (libpng 1.6
// with zlib 1.2, the settings the images are written with) for every image
// it takes: photographs, masks, and made-up images that drive zlib into each
// of its choices (stored, fixed and dynamic blocks, code lengths cut to the
// limit, matches that end at a block's or the stream's end, a window that
// has moved on), and leaves the others to libpng.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/image_codec.h"
#include "app/photo_file.h"
#include "app/png_rle.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Our bytes against libpng's for `image`; the encoder must take it.
::testing::AssertionResult encodesLikeLibpng(const cv::Mat& image) {
  Bytes ours, theirs;
  std::string error;
  if (!encodeRunLengthPng(image, ours)) return ::testing::AssertionFailure() << "not taken";
  if (!encodePngWithLibpng(image, theirs, error)) {
    return ::testing::AssertionFailure() << "libpng: " << error;
  }
  if (ours == theirs) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
  return ::testing::AssertionFailure()
         << ours.size() << " bytes against libpng's " << theirs.size() << ", first difference at "
         << (diff.first - ours.begin());
}

// A grey image whose Sub-filtered rows are `bytes`: each pixel is the one
// on its left plus the next byte (the first of a row is the byte itself).
cv::Mat withFilteredBytes(const std::vector<unsigned char>& bytes, int cols) {
  const int rows = static_cast<int>((bytes.size() + cols - 1) / cols);
  cv::Mat image(rows, cols, CV_8UC1, cv::Scalar(0));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int y = static_cast<int>(i / cols), x = static_cast<int>(i % cols);
    const unsigned char left = x > 0 ? image.at<unsigned char>(y, x - 1) : 0;
    image.at<unsigned char>(y, x) = static_cast<unsigned char>(left + bytes[i]);
  }
  return image;
}

// Sub-filtered bytes whose Huffman tree is deeper than deflate's 15 bits,
// so that zlib shortens it: one literal each of the filter byte and the
// block's end, then literals counted as the Fibonacci numbers 2, 3, 5, ...,
// 4181 in an order with no three equal in a row (no run), all but 34, whose
// place the 34 longest matches of the run that ends the row take.
std::vector<unsigned char> deepTreeBytes() {
  std::vector<int> left;
  for (int a = 1, b = 2; b <= 4181; std::swap(a, b), b += a) {
    if (b != 34) left.push_back(b);
  }
  std::vector<unsigned char> out;
  for (;;) {
    int best = -1;
    for (int v = 0; v < static_cast<int>(left.size()); ++v) {
      const bool third = out.size() >= 2 && out[out.size() - 1] == 10 + v &&
                         out[out.size() - 2] == 10 + v;
      if (left[v] > 0 && !third && (best < 0 || left[v] > left[best])) best = v;
    }
    if (best < 0) break;
    out.push_back(static_cast<unsigned char>(10 + best));
    --left[best];
  }
  out.insert(out.end(), 34 * 258, out.back());
  return out;
}

cv::Mat noise(int rows, int cols, int type, int amplitude, std::uint64_t seed) {
  cv::Mat image(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 128 - amplitude, 128 + amplitude + 1);
  return image;
}

// Made-up images of the shapes that reach each of zlib's paths.
TEST(RunLengthPng, WritesLibpngsBytesForImagesThatReachEachOfZlibsChoices) {
  const std::vector<unsigned char> deep = deepTreeBytes();
  cv::Mat runs(300, 400, CV_8UC3);  // runs of every length across rows
  for (int y = 0, v = 0, n = 0; y < runs.rows; ++y) {
    for (int x = 0; x < runs.cols; ++x) {
      if (n-- == 0) n = (v = (v + 37) % 256, (y * 7 + x) % 300);
      runs.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(v), 0, static_cast<uchar>(v));
    }
  }
  cv::Mat patchwork = noise(480, 640, CV_8UC3, 127, 3);  // noise, flat and faint noise
  patchwork(cv::Rect(100, 50, 300, 200)).setTo(cv::Scalar(10, 200, 30));
  noise(150, 640, CV_8UC3, 2, 4).copyTo(patchwork(cv::Rect(0, 300, 640, 150)));
  cv::Mat gradient(240, 320, CV_8UC3);
  for (int y = 0; y < gradient.rows; ++y) {
    for (int x = 0; x < gradient.cols; ++x) {
      gradient.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>(y),
                                               static_cast<uchar>(x + y));
    }
  }
  const cv::Mat big = noise(600, 800, CV_8UC3, 127, 5);
  const std::pair<const char*, cv::Mat> images[] = {
      {"constant colour: matches of 258 only", cv::Mat(600, 800, CV_8UC3, cv::Scalar(9, 8, 7))},
      {"noise: stored blocks", noise(120, 160, CV_8UC3, 127, 1)},
      {"faint noise: dynamic blocks", noise(120, 160, CV_8UC3, 3, 2)},
      {"grey noise", noise(200, 200, CV_8UC1, 127, 6)},
      {"literals that end on a block's end: an empty last block", noise(43, 761, CV_8UC1, 127, 9)},
      {"a short last block: the fixed trees", noise(43, 770, CV_8UC1, 127, 10)},
      {"code lengths over 15 bits", withFilteredBytes(deep, static_cast<int>(deep.size()))},
      {"runs of every length", runs},
      {"patchwork", patchwork},
      {"gradient", gradient},
      {"one row of 40000 bytes", noise(1, 13334, CV_8UC3, 20, 7)},
      {"one column", noise(20000, 1, CV_8UC1, 1, 8)},
      {"one column of colour", noise(6000, 1, CV_8UC3, 1, 11)},
      {"one row as wide as libpng takes", noise(1, 1000000, CV_8UC1, 2, 12)},
      {"filtered rows of half the window", noise(5, 32767, CV_8UC1, 30, 13)},
      {"just above libpng's small image", cv::Mat(1, 16384, CV_8UC1, cv::Scalar(3))},
      {"not continuous", big(cv::Rect(3, 5, 701, 333))},
      {"grey, not continuous", noise(300, 400, CV_8UC1, 60, 14)(cv::Rect(1, 0, 201, 299))},
  };
  for (const auto& [name, image] : images) EXPECT_TRUE(encodesLikeLibpng(image)) << name;
}

// Random images of random sizes: noise of random amplitude with flat
// rectangles and stripes, grey or colour.
TEST(RunLengthPng, WritesLibpngsBytesForRandomImages) {
  std::mt19937 random(20261225);
  for (int i = 0; i < 60; ++i) {
    const int rows = std::uniform_int_distribution<int>(8, 260)(random);
    const int cols = std::uniform_int_distribution<int>(8, 420)(random);
    const int type = random() % 2 ? CV_8UC3 : CV_8UC1;
    cv::Mat image = noise(rows, cols, type, static_cast<int>(random() % 128), random());
    for (int k = static_cast<int>(random() % 6); k > 0; --k) {
      const int x = static_cast<int>(random() % cols), y = static_cast<int>(random() % rows);
      const cv::Rect r(x, y, std::min<int>(cols - x, 1 + static_cast<int>(random() % cols)),
                       std::min<int>(rows - y, 1 + static_cast<int>(random() % rows)));
      image(r).setTo(cv::Scalar::all(static_cast<double>(random() % 256)));
    }
    if ((static_cast<std::size_t>(cols) * image.channels() + 1) * rows <= 16384) {
      Bytes out;
      EXPECT_FALSE(encodeRunLengthPng(image, out)) << i << ": a small image is libpng's";
      EXPECT_TRUE(out.empty());
      continue;
    }
    EXPECT_TRUE(encodesLikeLibpng(image)) << "image " << i << ": " << cols << "x" << rows
                                          << (type == CV_8UC3 ? " colour" : " grey");
  }
}

// What the encoder leaves to libpng, and that encodePng still writes it.
TEST(RunLengthPng, LeavesOtherImagesToLibpng) {
  const std::pair<const char*, cv::Mat> images[] = {
      {"small", cv::Mat(60, 80, CV_8UC3, cv::Scalar(1, 2, 3))},
      {"four channels", cv::Mat(600, 800, CV_8UC4, cv::Scalar(1, 2, 3, 4))},
      {"16-bit", cv::Mat(600, 800, CV_16UC1, cv::Scalar(1000))},
      {"empty", cv::Mat()},
      {"filtered rows of exactly 16384 bytes", cv::Mat(2, 8191, CV_8UC1, cv::Scalar(3))},
      {"wider than libpng takes", cv::Mat(1, 1000001, CV_8UC1, cv::Scalar(3))},
  };
  for (const auto& [name, image] : images) {
    Bytes out;
    EXPECT_FALSE(encodeRunLengthPng(image, out)) << name;
    EXPECT_TRUE(out.empty()) << name;
  }
  Bytes ours, theirs;
  std::string error;
  ASSERT_TRUE(encodePng(images[1].second, ours, error)) << error;
  ASSERT_TRUE(encodePngWithLibpng(images[1].second, theirs, error)) << error;
  EXPECT_TRUE(ours == theirs);
}

// Real photographs at the sizes users have, with their masks.
TEST(RunLengthPng, WritesLibpngsBytesForRealPhotographs) {
  SKIP_WITHOUT_SHARED_DATA();
  for (const char* name : {"large-photos/plasma-Path-2560x1600.jpg",
                           "large-photos/mate-Wood-2560x1920.jpg"}) {
    std::string error;
    const cv::Mat photo = readPhotoFile(testsupport::sharedData(name), error);
    ASSERT_FALSE(photo.empty()) << name << ": " << error;
    cv::Mat grey, mask, small;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, mask, 100, 255, cv::THRESH_BINARY);
    cv::resize(photo, small, cv::Size(800, 600), 0, 0, cv::INTER_AREA);
    EXPECT_TRUE(encodesLikeLibpng(photo)) << name;
    EXPECT_TRUE(encodesLikeLibpng(mask)) << name << " mask";
    EXPECT_TRUE(encodesLikeLibpng(small)) << name << " at 800 x 600";
  }
}

}  // namespace
