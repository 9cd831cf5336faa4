// Feature extraction on real photographs: the pyramids against plain library
// calls, the returned array's invariants, identity across thread counts and
// calls, the parallel fast path against the stage-by-stage pipeline, the
// extremum scan and the descriptor window against plain loops with none of
// their shortcuts, bad input, and features found again after a known shift,
// rotation and scaling.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/sift.h"
#include "SIFT/sift_internal.h"
#include "SIFT/utils.h"
#include "plain_pyramid.h"
#include "sift_compare.h"
#include "test_support.h"

namespace {

using namespace sift_internal;

constexpr double kSigma = 1.6;
constexpr double kThreshold = 0.15;

const std::string kFixture = std::string(SCENEWATCH_TEST_DATA) + "/sift/path-crop-640x480.jpg";
const std::string kShared = SCENEWATCH_SHARED_DATA;

cv::Mat fixture() {
  static const cv::Mat image = cv::imread(kFixture, cv::IMREAD_COLOR);
  return image;
}

::testing::AssertionResult SameImage(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) {
    return ::testing::AssertionFailure() << "shapes " << a.size() << " and " << b.size();
  }
  for (int r = 0; r < a.rows; ++r) {
    if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) {
      return ::testing::AssertionFailure() << "row " << r << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// The pyramids with plain library calls, one whole image at a time, as the
// legacy interface did it (the pre-blur in place).
void plain_pyramids(const cv::Mat& image, Pyramid& gauss, Pyramid& dog, int& octaves,
                    bool double_sigma = false) {
  cv::Mat grey, base;
  if (image.channels() == 3) {
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  } else {
    grey = image.clone();
  }
  grey.convertTo(base, CV_32F, 1.0 / 255.0, 0.0);
  const double exact = std::sqrt(kSigma * kSigma - 0.25);
  const double sigma_pre = double_sigma ? exact : static_cast<double>(static_cast<float>(exact));
  cv::GaussianBlur(base, base, cv::Size(0, 0), sigma_pre, sigma_pre, cv::BORDER_REPLICATE);
  octaves = octave_count(base.cols, base.rows);
  const auto increments = gaussian_increments(kSigma);
  gauss.assign(static_cast<std::size_t>(std::max(octaves, 0)), std::vector<cv::Mat>(6));
  dog.assign(static_cast<std::size_t>(std::max(octaves, 0)), std::vector<cv::Mat>(5));
  plainpyramid::buildOctaves(base, octaves, increments.data(), gauss, dog);
}

// The keypoints with their scales and orientations, found on the plain
// pyramids; `gauss` receives the Gaussian pyramid they refer to.
std::vector<Keypoint> oriented_keypoints(const cv::Mat& image, Pyramid& gauss) {
  Pyramid dog;
  int octaves = 0;
  plain_pyramids(image, gauss, dog, octaves);
  std::vector<Keypoint> keypoints = find_extrema(dog, octaves, kThreshold);
  assign_scales(keypoints, kSigma);
  return assign_orientations(keypoints, gauss);
}

// Stage by stage, on the plain pyramids, with no fusion of stages.
std::vector<Feature> stage_by_stage(const cv::Mat& image) {
  Pyramid gauss;
  std::vector<Keypoint> keypoints = oriented_keypoints(image, gauss);
  describe_features(keypoints, gauss);
  std::stable_sort(keypoints.begin(), keypoints.end(), [](const Keypoint& a, const Keypoint& b) {
    return compare_by_scale(a.feature, b.feature) < 0;
  });
  std::vector<Feature> features;
  for (const Keypoint& k : keypoints) features.push_back(k.feature);
  return features;
}

std::vector<Feature> extract(const cv::Mat& image) {
  std::vector<Feature> features;
  const int n = extract_features(image, features, kSigma, kThreshold);
  EXPECT_EQ(n, static_cast<int>(features.size()));
  return features;
}

TEST(SiftPyramids, EqualPlainLibraryCallsOnEveryThreadCount) {
  const cv::Mat photo = fixture();
  ASSERT_FALSE(photo.empty()) << kFixture;
  // Odd sizes give strips of unequal heights and odd octave sizes.
  cv::Mat odd;
  cv::resize(photo, odd, cv::Size(333, 251), 0, 0, cv::INTER_AREA);
  for (const cv::Mat& image : {photo, odd}) {
    Pyramid plain_gauss, plain_dog;
    int octaves = 0;
    plain_pyramids(image, plain_gauss, plain_dog, octaves);
    ASSERT_EQ(octaves, image.rows == 480 ? 6 : 5);
    for (int threads : {1, 2, 3, 8, cv::getNumberOfCPUs()}) {
      ThreadCountGuard count(threads);
      const cv::Mat base = make_base_image(image, kSigma);
      EXPECT_TRUE(SameImage(base, plain_gauss[0][0])) << threads << " threads";
      Pyramid gauss, dog;
      make_gaussian_pyramid(base, octaves, kSigma, gauss);
      make_dog_pyramid(gauss, octaves, dog);
      for (int o = 0; o < octaves; ++o) {
        for (int i = 0; i < 6; ++i) {
          EXPECT_TRUE(SameImage(gauss[o][i], plain_gauss[o][i]))
              << image.size() << ", Gaussian " << o << "/" << i << ", " << threads << " threads";
        }
        for (int i = 0; i < 5; ++i) {
          EXPECT_TRUE(SameImage(dog[o][i], plain_dog[o][i]))
              << image.size() << ", DoG " << o << "/" << i << ", " << threads << " threads";
        }
      }
    }
  }
}

TEST(SiftPyramids, PreBlurSigmaIsHeldInSinglePrecision) {
  // Without the rounding to float the base image differs; this shows the
  // equality above can tell the two apart.
  const cv::Mat image = fixture();
  ASSERT_FALSE(image.empty()) << kFixture;
  Pyramid gauss, dog;
  int octaves = 0;
  plain_pyramids(image, gauss, dog, octaves, /*double_sigma=*/true);
  EXPECT_FALSE(SameImage(make_base_image(image, kSigma), gauss[0][0]));
}

TEST(SiftPyramids, SizesDecimationAndDifferences) {
  // 640 x 480: 6 octaves, each halved.
  const cv::Mat image = fixture();
  ASSERT_FALSE(image.empty()) << kFixture;
  const cv::Mat base = make_base_image(image, kSigma);
  const int octaves = octave_count(base.cols, base.rows);
  ASSERT_EQ(octaves, 6);
  Pyramid gauss, dog;
  make_gaussian_pyramid(base, octaves, kSigma, gauss);
  make_dog_pyramid(gauss, octaves, dog);
  const cv::Size sizes[] = {{640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}, {20, 15}};
  for (int o = 0; o < octaves; ++o) {
    for (const cv::Mat& level : gauss[o]) EXPECT_EQ(level.size(), sizes[o]) << "octave " << o;
    for (const cv::Mat& level : dog[o]) EXPECT_EQ(level.size(), sizes[o]) << "octave " << o;
  }
  // Octave 1 starts from every second sample of level 3 of octave 0.
  for (int r = 0; r < gauss[1][0].rows; ++r) {
    for (int c = 0; c < gauss[1][0].cols; ++c) {
      ASSERT_EQ(gauss[1][0].at<float>(r, c), gauss[0][3].at<float>(2 * r, 2 * c)) << r << ", " << c;
    }
  }
  // DoG (o, i) + Gaussian (o, i) = Gaussian (o, i + 1) up to float rounding.
  for (int o = 0; o < octaves; ++o) {
    for (int i = 0; i < 5; ++i) {
      cv::Mat sum = dog[o][i] + gauss[o][i];
      EXPECT_LE(cv::norm(sum, gauss[o][i + 1], cv::NORM_INF), 1e-6) << o << "/" << i;
    }
  }
  // Odd sizes halve by integer division: 101 x 75 gives 4 octaves down to 12 x 9.
  cv::Mat odd;
  cv::resize(image, odd, cv::Size(101, 75), 0, 0, cv::INTER_AREA);
  const cv::Mat odd_base = make_base_image(odd, kSigma);
  ASSERT_EQ(octave_count(odd_base.cols, odd_base.rows), 4);
  make_gaussian_pyramid(odd_base, 4, kSigma, gauss);
  const cv::Size odd_sizes[] = {{101, 75}, {50, 37}, {25, 18}, {12, 9}};
  for (int o = 0; o < 4; ++o) EXPECT_EQ(gauss[o][5].size(), odd_sizes[o]) << "octave " << o;
}

TEST(SiftPyramids, GreyAndEqualChannelColourGiveTheSameBaseAndFeatures) {
  const cv::Mat image = fixture();
  ASSERT_FALSE(image.empty()) << kFixture;
  cv::Mat grey, colour;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  cv::merge(std::vector<cv::Mat>{grey, grey, grey}, colour);
  EXPECT_TRUE(SameImage(make_base_image(grey, kSigma), make_base_image(colour, kSigma)));
  EXPECT_TRUE(SameFeatures(extract(grey), extract(colour)));
  // White becomes 1 and black 0.
  const cv::Mat white = make_base_image(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(255)), kSigma);
  const cv::Mat black = make_base_image(cv::Mat(40, 40, CV_8UC1, cv::Scalar(0)), kSigma);
  double low, high;
  cv::minMaxLoc(white, &low, &high);
  EXPECT_NEAR(low, 1.0, 1e-6);
  EXPECT_NEAR(high, 1.0, 1e-6);
  EXPECT_EQ(cv::countNonZero(black), 0);
}

TEST(SiftExtract, ReturnedArrayInvariants) {
  const cv::Mat image = fixture();
  ASSERT_FALSE(image.empty()) << kFixture;
  const std::vector<Feature> features = extract(image);
  ASSERT_GT(features.size(), 50u);
  for (std::size_t n = 0; n < features.size(); ++n) {
    const Feature& f = features[n];
    EXPECT_EQ(f.descriptor_length, 128);
    EXPECT_EQ(f.match, nullptr);
    EXPECT_EQ(f.aux_data, nullptr);
    EXPECT_EQ(f.point, cv::Point2d(f.x, f.y));
    EXPECT_GE(f.orientation, -CV_PI);
    EXPECT_LT(f.orientation, CV_PI);
    EXPECT_GE(f.x, 0.0);
    EXPECT_LT(f.x, image.cols);
    EXPECT_GE(f.y, 0.0);
    EXPECT_LT(f.y, image.rows);
    EXPECT_GT(f.scale, 1.6 * std::pow(2.0, 0.5 / 3) - 1e-9);
    for (int k = 0; k < 128; ++k) {
      ASSERT_TRUE(f.descriptor[k] >= 0 && f.descriptor[k] <= 255 &&
                  f.descriptor[k] == std::trunc(f.descriptor[k]))
          << "feature " << n << " element " << k << " = " << f.descriptor[k];
    }
    if (n > 0) {
      const Feature& prev = features[n - 1];
      EXPECT_GE(prev.scale, f.scale) << "order at " << n;
      // Copies of one keypoint differ only in orientation and descriptor.
      // Two start samples that refine to the same place give two equal
      // features (there is no de-duplication), so an equal orientation must
      // come with an equal descriptor.
      if (prev.scale == f.scale && prev.x == f.x && prev.y == f.y) {
        EXPECT_EQ(prev.point, f.point);
        if (prev.orientation == f.orientation) {
          EXPECT_TRUE(std::equal(prev.descriptor, prev.descriptor + 128, f.descriptor))
              << "features " << n - 1 << " and " << n;
        }
      }
    }
  }
}

TEST(SiftExtract, BitIdenticalOnEveryThreadCountAndOnRepeatedCalls) {
  const cv::Mat image = fixture();
  ASSERT_FALSE(image.empty()) << kFixture;
  std::vector<Feature> serial;
  {
    ThreadCountGuard count(1);
    serial = extract(image);
  }
  ASSERT_FALSE(serial.empty());
  for (int threads : {2, 5, cv::getNumberOfCPUs()}) {
    ThreadCountGuard count(threads);
    EXPECT_TRUE(SameFeatures(serial, extract(image))) << threads << " threads";
  }
  // A call on another size in between reshapes the reused buffers.
  cv::Mat smaller;
  cv::resize(image, smaller, cv::Size(333, 251), 0, 0, cv::INTER_AREA);
  const std::vector<Feature> small_first = extract(smaller);
  EXPECT_TRUE(SameFeatures(serial, extract(image)));
  EXPECT_TRUE(SameFeatures(small_first, extract(smaller)));
  // A region of a larger image is read like the same pixels on their own.
  const cv::Rect region(37, 21, 401, 333);
  EXPECT_TRUE(SameFeatures(extract(image(region).clone()), extract(image(region))));
}

TEST(SiftExtract, FastPathEqualsTheStageByStagePipeline) {
  const cv::Mat image = fixture();
  ASSERT_FALSE(image.empty()) << kFixture;
  EXPECT_TRUE(SameFeatures(stage_by_stage(image), extract(image)));
  SKIP_WITHOUT_SHARED_DATA();
  const std::string graf = testsupport::sharedData("homography/oxford-graf/img1.png");
  const cv::Mat shared = cv::imread(graf, cv::IMREAD_COLOR);
  ASSERT_FALSE(shared.empty()) << graf;
  EXPECT_TRUE(SameFeatures(stage_by_stage(shared), extract(shared)));
}

// The scan with none of its shortcuts: every sample inside the border, the
// stage functions one after the other, in scan order.
std::vector<Keypoint> plain_scan(const Pyramid& dog, int octaves, double threshold) {
  std::vector<Keypoint> keypoints;
  for (int o = 0; o < octaves; ++o) {
    for (int i = 1; i <= kIntervals; ++i) {
      const cv::Mat& level = dog[o][i];
      for (int r = kImageBorder; r < level.rows - kImageBorder; ++r) {
        for (int c = kImageBorder; c < level.cols - kImageBorder; ++c) {
          if (!passes_pretest(level.at<float>(r, c), threshold)) continue;
          if (!is_local_extremum(dog, o, i, r, c)) continue;
          Keypoint k;
          if (!refine_extremum(dog, o, i, r, c, threshold, k)) continue;
          if (fails_curvature_test(dog[o][k.data.interval], k.data.row, k.data.col)) continue;
          keypoints.push_back(k);
        }
      }
    }
  }
  return keypoints;
}

// Features and bookkeeping, field by field and in order.
::testing::AssertionResult SameKeypoints(const std::vector<Keypoint>& a,
                                         const std::vector<Keypoint>& b) {
  std::vector<Feature> fa, fb;
  for (const Keypoint& k : a) fa.push_back(k.feature);
  for (const Keypoint& k : b) fb.push_back(k.feature);
  ::testing::AssertionResult same = SameFeatures(fa, fb);
  if (!same) return same;
  for (std::size_t n = 0; n < a.size(); ++n) {
    const DetectionData& p = a[n].data;
    const DetectionData& q = b[n].data;
    if (!(p.row == q.row && p.col == q.col && p.octave == q.octave && p.interval == q.interval &&
          p.interval_offset == q.interval_offset && p.octave_scale == q.octave_scale)) {
      return ::testing::AssertionFailure()
             << "keypoint " << n << " bookkeeping differs: octave " << p.octave << " against "
             << q.octave << ", level " << p.interval << " against " << q.interval << ", (" << p.row
             << ", " << p.col << ") against (" << q.row << ", " << q.col << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(SiftExtract, ScanEqualsAPlainScanOfEverySample) {
  // The scan's float pre-test, its skip of groups of 4 and its inlined
  // neighbour test must keep exactly the keypoints of the stage functions
  // applied to every sample. The odd size leaves 3, 0 and 1 columns after
  // the last group of 4 (the even sizes leave 2); the lower threshold lets
  // many more samples reach the full tests.
  const cv::Mat photo = fixture();
  ASSERT_FALSE(photo.empty()) << kFixture;
  cv::Mat odd;
  cv::resize(photo, odd, cv::Size(333, 251), 0, 0, cv::INTER_AREA);
  auto check = [](const cv::Mat& image) {
    Pyramid gauss, dog;
    int octaves = 0;
    plain_pyramids(image, gauss, dog, octaves);
    for (double threshold : {kThreshold, 0.03}) {
      const std::vector<Keypoint> plain = plain_scan(dog, octaves, threshold);
      EXPECT_GE(plain.size(), 20u) << image.size() << ", threshold " << threshold;
      EXPECT_TRUE(SameKeypoints(plain, find_extrema(dog, octaves, threshold)))
          << image.size() << ", threshold " << threshold;
    }
  };
  check(photo);
  check(odd);
  SKIP_WITHOUT_SHARED_DATA();
  const std::string graf = testsupport::sharedData("homography/oxford-graf/img1.png");
  const cv::Mat shared = cv::imread(graf, cv::IMREAD_COLOR);
  ASSERT_FALSE(shared.empty()) << graf;
  check(shared);
}

// The descriptor histogram from every sample of the window, with no column
// skipped before its rotation; the arithmetic of the production loop.
DescriptorHistogram plain_descriptor_histogram(const cv::Mat& level, int r, int c,
                                               double orientation, double octave_scale) {
  DescriptorHistogram hist{};
  const double cos_t = std::cos(orientation);
  const double sin_t = std::sin(orientation);
  const double two_pi = 2.0 * CV_PI;
  const double hist_width = 3.0 * octave_scale;
  const int radius = descriptor_radius(octave_scale);
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      const double u = (j * cos_t - i * sin_t) / hist_width;
      const double v = (j * sin_t + i * cos_t) / hist_width;
      const double cell_row = v + kDescriptorWidth / 2 - 0.5;
      const double cell_col = u + kDescriptorWidth / 2 - 0.5;
      if (!(cell_row > -1.0 && cell_row < kDescriptorWidth && cell_col > -1.0 &&
            cell_col < kDescriptorWidth)) {
        continue;
      }
      double magnitude, direction;
      if (!pixel_gradient(level, r + i, c + j, magnitude, direction)) continue;
      double delta = direction - orientation;
      while (delta < 0.0) delta += two_pi;
      while (delta >= two_pi) delta -= two_pi;
      const double w = std::exp(-(v * v + u * u) / (kDescriptorWidth * kDescriptorWidth * 0.5));
      distribute_sample(hist, cell_row, cell_col, delta * (kDescriptorBins / two_pi),
                        magnitude * w);
    }
  }
  return hist;
}

TEST(SiftDescriptor, WindowNarrowedToTheGridEqualsTheWholeWindow) {
  const cv::Mat image = fixture();
  ASSERT_FALSE(image.empty()) << kFixture;
  Pyramid gauss;
  const std::vector<Keypoint> keypoints = oriented_keypoints(image, gauss);
  ASSERT_GT(keypoints.size(), 50u);
  for (std::size_t n = 0; n < keypoints.size(); ++n) {
    const Keypoint& k = keypoints[n];
    const cv::Mat& level = gauss[k.data.octave][k.data.interval];
    const DescriptorHistogram narrowed = build_descriptor_histogram(
        level, k.data.row, k.data.col, k.feature.orientation, k.data.octave_scale);
    const DescriptorHistogram whole = plain_descriptor_histogram(
        level, k.data.row, k.data.col, k.feature.orientation, k.data.octave_scale);
    for (std::size_t e = 0; e < whole.size(); ++e) {
      ASSERT_EQ(narrowed[e], whole[e]) << "keypoint " << n << ", orientation "
                                       << k.feature.orientation << ", element " << e;
    }
  }
}

TEST(SiftExtract, NullImageIsFatalAndLeavesTheOutputAlone) {
  std::vector<std::string> lines;
  const DiagnosticSink previous =
      set_diagnostic_sink([&](const std::string& text) { lines.push_back(text); });
  std::vector<Feature> features(3);
  features[0].x = 7.0;
  try {
    extract_features(cv::Mat(), features, kSigma, kThreshold);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "Error: NULL pointer error, SIFT/sift.cc, line 121");
  }
  set_diagnostic_sink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Error: NULL pointer error, SIFT/sift.cc, line 121\n");
  ASSERT_EQ(features.size(), 3u);
  EXPECT_EQ(features[0].x, 7.0);
}

TEST(SiftExtract, UnsupportedInputIsRefusedWithAMessage) {
  const cv::Mat bad[] = {
      cv::Mat(64, 64, CV_8UC4, cv::Scalar::all(9)), cv::Mat(64, 64, CV_16UC1, cv::Scalar(9)),
      cv::Mat(64, 64, CV_32FC1, cv::Scalar(0.5)), cv::Mat(64, 64, CV_8UC2, cv::Scalar::all(9)),
  };
  for (const cv::Mat& image : bad) {
    std::vector<Feature> features(2);
    EXPECT_THROW(extract_features(image, features, kSigma, kThreshold), cv::Exception)
        << "type " << image.type();
    EXPECT_EQ(features.size(), 2u);
  }
  std::vector<Feature> features;
  for (double sigma : {0.5, 0.1, -1.0, std::nan("")}) {
    EXPECT_THROW(extract_features(fixture(), features, sigma, kThreshold), cv::Exception) << sigma;
  }
}

TEST(SiftExtract, ImagesTooSmallForAFeatureGiveNone) {
  const cv::Size sizes[] = {{1, 1}, {2, 2}, {3, 3}, {7, 7}, {7, 300}, {300, 7}, {8, 8}, {10, 10},
                            {12, 400}};
  for (const cv::Size& size : sizes) {
    cv::Mat image(size, CV_8UC3);
    cv::randu(image, 0, 256);
    std::vector<Feature> features(4);
    EXPECT_EQ(extract_features(image, features, kSigma, kThreshold), 0) << size;
    EXPECT_TRUE(features.empty()) << size;
  }
  // A flat image has no extremum above the pre-test.
  std::vector<Feature> features;
  EXPECT_EQ(extract_features(cv::Mat(200, 200, CV_8UC1, cv::Scalar(128)), features, kSigma,
                             kThreshold), 0);
}

// Fraction of `moved` features whose expected position in `original`
// (given by `map`) has a feature of the expected scale within `tolerance`
// pixels; only features whose both positions lie `margin` inside the images.
template <typename Map>
double found_again(const std::vector<Feature>& original, const cv::Size& original_size,
                   const std::vector<Feature>& moved, const cv::Size& moved_size, Map map,
                   double scale_ratio, double tolerance, double margin, int* considered) {
  int total = 0, found = 0;
  for (const Feature& f : moved) {
    const cv::Point2d p = map(f.point);
    if (f.x < margin || f.y < margin || f.x > moved_size.width - margin ||
        f.y > moved_size.height - margin || p.x < margin || p.y < margin ||
        p.x > original_size.width - margin || p.y > original_size.height - margin) {
      continue;
    }
    ++total;
    for (const Feature& g : original) {
      const double ratio = g.scale / (f.scale * scale_ratio);
      if (std::hypot(g.x - p.x, g.y - p.y) <= tolerance && ratio > 0.8 && ratio < 1.25) {
        ++found;
        break;
      }
    }
  }
  *considered = total;
  std::printf("found again: %d of %d\n", found, total);
  return total == 0 ? 0.0 : static_cast<double>(found) / total;
}

struct PhotoCase {
  const char* label;
  std::string path;
  bool shared;  // in ../shared/data: skipped when absent
};

void PrintTo(const PhotoCase& photo, std::ostream* os) { *os << photo.label; }

class SiftRepeatability : public ::testing::TestWithParam<PhotoCase> {
 protected:
  void SetUp() override {
    if (GetParam().shared) SKIP_WITHOUT_SHARED_DATA();
    image_ = cv::imread(GetParam().path, cv::IMREAD_COLOR);
    ASSERT_FALSE(image_.empty()) << GetParam().path << " is missing";
  }
  cv::Mat image_;
};

TEST_P(SiftRepeatability, ShiftByWholeOctaveSamplesFindsTheSameFeatures) {
  // A shift by 32 px keeps the decimation grid of octaves 0 to 5, so away
  // from the borders the pyramids hold the same values and the features come
  // back at exactly the shifted place.
  const int shift = 32;
  const cv::Rect a(0, 0, image_.cols - shift, image_.rows - shift);
  const cv::Rect b(shift, shift, image_.cols - shift, image_.rows - shift);
  const std::vector<Feature> fa = extract(image_(a).clone());
  const std::vector<Feature> fb = extract(image_(b).clone());
  int considered = 0;
  const double fraction = found_again(
      fa, a.size(), fb, b.size(), [&](cv::Point2d p) { return p + cv::Point2d(shift, shift); }, 1.0,
      1e-6, 100.0, &considered);
  EXPECT_GE(considered, 10);
  EXPECT_GE(fraction, 0.95) << considered << " features considered";
}

TEST_P(SiftRepeatability, RotationByAQuarterTurnFindsTheFeaturesAgain) {
  cv::Mat rotated;
  cv::rotate(image_, rotated, cv::ROTATE_90_CLOCKWISE);
  const std::vector<Feature> fa = extract(image_);
  const std::vector<Feature> fb = extract(rotated);
  // Clockwise: original (x, y) goes to (rows - 1 - y, x), so a rotated
  // (x', y') came from (y', rows - 1 - x').
  const int rows = image_.rows;
  int considered = 0;
  const double fraction = found_again(
      fa, image_.size(), fb, rotated.size(),
      [&](cv::Point2d p) { return cv::Point2d(p.y, rows - 1 - p.x); }, 1.0, 1.5, 20.0, &considered);
  EXPECT_GE(considered, 10);
  EXPECT_GE(fraction, 0.85) << considered << " features considered";
  // Directions turn with the image: a quarter turn clockwise is -pi/2 with
  // the row axis pointing up.
  int turned = 0, matched = 0;
  for (const Feature& f : fb) {
    const cv::Point2d p(f.y, rows - 1 - f.x);
    for (const Feature& g : fa) {
      if (std::hypot(g.x - p.x, g.y - p.y) > 1.0 || std::fabs(g.scale / f.scale - 1) > 0.1) continue;
      ++matched;
      double turn = f.orientation - g.orientation;
      while (turn < -CV_PI) turn += 2 * CV_PI;
      while (turn >= CV_PI) turn -= 2 * CV_PI;
      if (std::fabs(turn + CV_PI / 2) < 0.2) {
        ++turned;
        break;
      }
    }
  }
  EXPECT_GE(turned, matched / 2) << matched << " position matches";
}

TEST_P(SiftRepeatability, HalvingTheImageFindsTheFeaturesAtHalfScale) {
  cv::Mat half;
  cv::resize(image_, half, cv::Size(image_.cols / 2, image_.rows / 2), 0, 0, cv::INTER_AREA);
  const std::vector<Feature> fa = extract(image_);
  const std::vector<Feature> fb = extract(half);
  int considered = 0;
  // Pixel u of the half image covers pixels 2u and 2u + 1.
  const double fraction = found_again(
      fa, image_.size(), fb, half.size(),
      [](cv::Point2d p) { return cv::Point2d(2 * p.x + 0.5, 2 * p.y + 0.5); }, 2.0, 3.0, 20.0,
      &considered);
  EXPECT_GE(considered, 10);
  EXPECT_GE(fraction, 0.6) << considered << " features considered";
}

TEST_P(SiftRepeatability, RotationByThirtyDegreesFindsTheFeaturesAgain) {
  // Resampled by bilinear interpolation, so positions move by a fraction of
  // a pixel and some weak features come and go.
  const cv::Point2f centre(image_.cols / 2.0f, image_.rows / 2.0f);
  const cv::Mat forward = cv::getRotationMatrix2D(centre, 30.0, 1.0);
  cv::Mat rotated, backward;
  cv::warpAffine(image_, rotated, forward, image_.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  cv::invertAffineTransform(forward, backward);
  const cv::Matx23d back = backward;
  const std::vector<Feature> fa = extract(image_);
  const std::vector<Feature> fb = extract(rotated);
  int considered = 0;
  const double fraction = found_again(
      fa, image_.size(), fb, rotated.size(),
      [&](cv::Point2d p) { return back * cv::Vec3d(p.x, p.y, 1.0); }, 1.0, 2.0, 20.0, &considered);
  EXPECT_GE(considered, 10);
  EXPECT_GE(fraction, 0.6) << considered << " features considered";
}

INSTANTIATE_TEST_SUITE_P(
    Photos, SiftRepeatability,
    ::testing::Values(PhotoCase{"path_crop", kFixture, false},
                      PhotoCase{"graf", kShared + "/homography/oxford-graf/img1.png", true},
                      PhotoCase{"evening_glow", kShared + "/large-photos/plasma-EveningGlow-2560x1600.jpg",
                                true}),
    [](const ::testing::TestParamInfo<PhotoCase>& info) { return std::string(info.param.label); });

}  // namespace
