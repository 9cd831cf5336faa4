// The detector's stages on small hand-made inputs whose answers are known:
// rounding, octave counts, the extremum test, Newton refinement and its
// rejections, contrast and curvature bounds, scales, orientation histograms
// and peaks, descriptor sampling and the descriptor's integer conversion.
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "SIFT/sift_internal.h"
#include "scoped_choice.h"

namespace {

using namespace sift_internal;

// A DoG pyramid of `octaves` octaves whose levels all have the same size
// (the stages read only the local samples and level 0's size).
Pyramid flat_dog(int octaves, int width, int height, float value = 0.0f) {
  Pyramid dog(static_cast<std::size_t>(octaves));
  for (auto& octave : dog) {
    for (int i = 0; i < kDogLevels; ++i) octave.emplace_back(height, width, CV_32F, cv::Scalar(value));
  }
  return dog;
}

// Fills every level of octave `o` with f(level, row, column).
void fill(Pyramid& dog, int o, const std::function<double(int, int, int)>& f) {
  for (int i = 0; i < kDogLevels; ++i) {
    cv::Mat& level = dog[static_cast<std::size_t>(o)][static_cast<std::size_t>(i)];
    for (int r = 0; r < level.rows; ++r) {
      for (int c = 0; c < level.cols; ++c) level.at<float>(r, c) = static_cast<float>(f(i, r, c));
    }
  }
}

// A paraboloid in (column, row, level) with its top at (c0, r0, i0). With
// the curvature 1/16 and tops on integers the samples are exact floats, so
// the Newton steps are exact too.
std::function<double(int, int, int)> paraboloid(double c0, double r0, double i0) {
  return [=](int i, int r, int c) {
    return 0.5 - ((c - c0) * (c - c0) + (r - r0) * (r - r0) + (i - i0) * (i - i0)) / 16.0;
  };
}

TEST(SiftRounding, HalvesGoToEven) {
  const struct { double value, expected; } cases[] = {
      {0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-0.5, 0.0}, {-1.5, -2.0}, {-2.5, -2.0},
      {0.49999999999999994, 0.0}, {2.6, 3.0}, {-2.6, -3.0}, {13.5, 14.0}, {4.5, 4.0}, {7.0, 7.0},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(round_half_even(t.value), t.expected) << "value " << t.value;
  }
}

TEST(SiftOctaves, CountFollowsTheSmallerSideWithASinglePrecisionLogarithm) {
  const struct { int width, height, expected; } cases[] = {
      {1, 1, -2}, {2, 2, 0}, {3, 100, 0}, {7, 7, 0}, {8, 8, 1}, {15, 400, 1}, {16, 16, 2},
      {256, 300, 6}, {511, 600, 6}, {640, 480, 6}, {512, 512, 7}, {1023, 2000, 7},
      {1024, 1024, 8}, {2047, 4000, 8}, {2560, 1920, 8},
      // ln(8192) held in single precision lies just below 13 ln 2 (and ln 2
      // just above ln 2, so a side of 2 truncates to 0, not -1).
      {8192, 9000, 10},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(octave_count(t.width, t.height), t.expected) << t.width << " x " << t.height;
  }
}

TEST(SiftOctaves, BlurIncrementsReachTheLevelTotals) {
  const auto increments = gaussian_increments(1.6);
  const double expected[] = {0.0, 1.2263, 1.5450, 1.9466, 2.4525, 3.0900};
  double total = 1.6;
  for (int i = 1; i < kGaussianLevels; ++i) {
    EXPECT_NEAR(increments[static_cast<std::size_t>(i)], expected[i], 1e-4) << "level " << i;
    total = std::sqrt(total * total + increments[static_cast<std::size_t>(i)] *
                                          increments[static_cast<std::size_t>(i)]);
    EXPECT_NEAR(total, 1.6 * std::pow(2.0, i / 3.0), 1e-12) << "level " << i;
  }
}

TEST(SiftScan, PreTestIsStrict) {
  // 0.5 * 0.1875 / 3 is 1/32, a float, so the boundary can be hit exactly.
  const double threshold = 0.1875;
  const float boundary = 1.0f / 32.0f;
  EXPECT_FALSE(passes_pretest(boundary, threshold));
  EXPECT_FALSE(passes_pretest(-boundary, threshold));
  EXPECT_TRUE(passes_pretest(std::nextafter(boundary, 1.0f), threshold));
  EXPECT_TRUE(passes_pretest(-std::nextafter(boundary, 1.0f), threshold));
  EXPECT_FALSE(passes_pretest(0.0f, threshold));
  // The application's threshold.
  EXPECT_TRUE(passes_pretest(0.0251f, 0.15));
  EXPECT_FALSE(passes_pretest(0.0249f, 0.15));
}

TEST(SiftScan, ExtremumTestAcceptsTiesAndTreatsZeroAsAMinimum) {
  const struct {
    const char* what;
    float centre, neighbours, odd_one;  // odd_one replaces one neighbour
    bool expected;
  } cases[] = {
      {"plateau of equal positive values", 0.3f, 0.3f, 0.3f, true},
      {"positive maximum", 0.3f, 0.1f, 0.1f, true},
      {"positive, one neighbour larger", 0.3f, 0.1f, 0.31f, false},
      {"positive, one neighbour equal", 0.3f, 0.1f, 0.3f, true},
      {"negative minimum", -0.3f, -0.1f, -0.1f, true},
      {"negative, one neighbour smaller", -0.3f, -0.1f, -0.31f, false},
      {"zero among larger values", 0.0f, 0.1f, 0.1f, true},
      {"zero, one neighbour negative", 0.0f, 0.1f, -0.1f, false},
      {"positive among larger values", 0.1f, 0.3f, 0.3f, false},
  };
  for (const auto& t : cases) {
    for (int odd = 0; odd < 27; ++odd) {
      if (odd == 13) continue;  // the centre itself
      Pyramid dog = flat_dog(1, 20, 20);
      for (int k = 0; k < 27; ++k) {
        const int i = 1 + k / 9, r = 9 + (k / 3) % 3, c = 9 + k % 3;
        dog[0][static_cast<std::size_t>(i)].at<float>(r, c) =
            k == 13 ? t.centre : (k == odd ? t.odd_one : t.neighbours);
      }
      EXPECT_EQ(is_local_extremum(dog, 0, 2, 10, 10), t.expected)
          << t.what << ", odd neighbour " << odd;
    }
  }
}

TEST(SiftScan, BorderAndSmallOctavesAreNeverScanned) {
  // A clean isolated peak, found when it is at column 5 and not at column 4.
  for (int column : {4, 5, 34, 35}) {
    Pyramid dog = flat_dog(1, 40, 40);
    fill(dog, 0, [&](int i, int r, int c) {
      const int d = std::abs(c - column) + std::abs(r - 20) + std::abs(i - 2);
      return d == 0 ? 0.5 : (d == 1 ? 0.3 : 0.0);
    });
    const auto found = find_extrema(dog, 1, 0.15);
    const bool inside = column >= kImageBorder && column < 40 - kImageBorder;
    EXPECT_EQ(found.size(), inside ? 1u : 0u) << "peak at column " << column;
  }
  // An octave of 10 x 10 has no row or column outside the border.
  Pyramid small = flat_dog(1, 10, 10);
  fill(small, 0, [](int i, int r, int c) { return (i == 2 && r == 5 && c == 5) ? 0.5 : 0.0; });
  EXPECT_TRUE(find_extrema(small, 1, 0.15).empty());
}

TEST(SiftRefinement, SubPixelPositionAndItsOctaveScaling) {
  Pyramid dog = flat_dog(3, 40, 40);
  fill(dog, 0, paraboloid(20.3, 9.9, 2.2));
  fill(dog, 2, paraboloid(20.3, 9.9, 2.2));
  Keypoint at0, at2;
  ASSERT_TRUE(refine_extremum(dog, 0, 2, 10, 20, 0.15, at0));
  ASSERT_TRUE(refine_extremum(dog, 2, 2, 10, 20, 0.15, at2));
  // The samples are floats, so the fitted top is close to, not exactly at,
  // the paraboloid's top.
  EXPECT_NEAR(at0.feature.x, 20.3, 1e-5);
  EXPECT_NEAR(at0.feature.y, 9.9, 1e-5);
  EXPECT_NEAR(at0.data.interval_offset, 0.2, 1e-5);
  EXPECT_EQ(at0.feature.point.x, at0.feature.x);
  EXPECT_EQ(at0.feature.point.y, at0.feature.y);
  EXPECT_EQ(at0.data.row, 10);
  EXPECT_EQ(at0.data.col, 20);
  EXPECT_EQ(at0.data.interval, 2);
  EXPECT_EQ(at0.data.octave, 0);
  // The same samples in octave 2: coordinates times 4, to the bit.
  EXPECT_EQ(at2.feature.x, 4.0 * at0.feature.x);
  EXPECT_EQ(at2.feature.y, 4.0 * at0.feature.y);
  EXPECT_NEAR(at2.feature.x, 81.2, 1e-4);
  EXPECT_NEAR(at2.feature.y, 39.6, 1e-4);
  EXPECT_EQ(at2.data.octave, 2);
  EXPECT_EQ(at2.data.interval_offset, at0.data.interval_offset);
}

TEST(SiftRefinement, MovesRejectionsAndTheHalfOffset) {
  const struct {
    const char* what;
    double c0, r0, i0;     // top of the paraboloid
    int interval, r, c;    // start sample
    bool accepted;
    int final_interval, final_r, final_c;
  } cases[] = {
      {"converges at once", 20.3, 10.0, 2.0, 2, 10, 20, true, 2, 10, 20},
      {"moves two columns and a level", 22.0, 10.0, 2.0, 1, 10, 20, true, 2, 10, 22},
      {"moves up three rows", 20.0, 7.0, 2.0, 2, 10, 20, true, 2, 7, 20},
      {"level moves to 4", 20.0, 10.0, 3.6, 3, 10, 20, false, 0, 0, 0},
      {"level moves to 0", 20.0, 10.0, 0.4, 1, 10, 20, false, 0, 0, 0},
      {"column moves into the right border", 36.0, 10.0, 2.0, 2, 10, 33, false, 0, 0, 0},
      {"column moves into the left border", 3.0, 10.0, 2.0, 2, 10, 6, false, 0, 0, 0},
      {"row moves into the bottom border", 20.0, 35.0, 2.0, 2, 30, 20, false, 0, 0, 0},
      {"row to the last row outside the border", 20.0, 34.0, 2.0, 2, 30, 20, true, 2, 34, 20},
  };
  for (const auto& t : cases) {
    Pyramid dog = flat_dog(1, 40, 40);
    fill(dog, 0, paraboloid(t.c0, t.r0, t.i0));
    Keypoint keypoint;
    ASSERT_EQ(refine_extremum(dog, 0, t.interval, t.r, t.c, 0.15, keypoint), t.accepted) << t.what;
    if (!t.accepted) continue;
    EXPECT_EQ(keypoint.data.interval, t.final_interval) << t.what;
    EXPECT_EQ(keypoint.data.row, t.final_r) << t.what;
    EXPECT_EQ(keypoint.data.col, t.final_c) << t.what;
    EXPECT_NEAR(keypoint.feature.x, t.c0, 1e-4) << t.what;
    EXPECT_LT(std::fabs(keypoint.data.interval_offset), 0.5) << t.what;
  }
}

TEST(SiftRefinement, MovesRoundHalvesToEven) {
  // Along the keypoint's row the samples at columns 19, 20, 21 put the
  // Newton top 2.5 columns to the right of column 20; columns 21, 22, 23 are
  // symmetric about 22. Halves to even moves to 22, where the step is 0;
  // rounding halves up would move to 23, where the step is exactly 0.5 and
  // the candidate would never converge.
  const double profile[] = {-0.75, 0.0, 0.5, 1.0, 0.5, 0.5};  // columns 19..24
  Pyramid dog = flat_dog(1, 40, 40, -5.0f);
  fill(dog, 0, [&](int i, int r, int c) {
    const double along = (c >= 19 && c <= 24) ? profile[c - 19] : -5.0;
    return along - (r != 10 ? 1.0 : 0.0) - (i != 2 ? 1.0 : 0.0);
  });
  EXPECT_EQ(solve_offset(dog, 0, 2, 10, 20)[0], 2.5);
  EXPECT_EQ(solve_offset(dog, 0, 2, 10, 22)[0], 0.0);
  EXPECT_EQ(solve_offset(dog, 0, 2, 10, 23)[0], 0.5);
  Keypoint keypoint;
  ASSERT_TRUE(refine_extremum(dog, 0, 2, 10, 20, 0.15, keypoint));
  EXPECT_EQ(keypoint.data.col, 22);
  EXPECT_EQ(keypoint.feature.x, 22.0);
}

TEST(SiftRefinement, LevelOffsetOfExactlyHalfNeverMovesAndIsRejected) {
  // D = 1 - (s - top)^2 - dr^2 - dc^2 around level 2: every sample is a float
  // and the Newton step in the level is exactly `top`.
  for (double top : {0.5, 0.25}) {
    Pyramid dog = flat_dog(1, 20, 20, -10.0f);
    fill(dog, 0, [&](int i, int r, int c) {
      const double s = i - 2, dr = r - 10, dc = c - 10;
      return 1.0 - (s - top) * (s - top) - dr * dr - dc * dc;
    });
    EXPECT_EQ(solve_offset(dog, 0, 2, 10, 10)[2], top);
    Keypoint keypoint;
    const bool accepted = refine_extremum(dog, 0, 2, 10, 10, 0.15, keypoint);
    if (top == 0.5) {
      EXPECT_FALSE(accepted) << "an offset of exactly 0.5 never converges";
    } else {
      ASSERT_TRUE(accepted);
      EXPECT_EQ(keypoint.data.interval_offset, 0.25);
      EXPECT_EQ(keypoint.feature.x, 10.0);
    }
  }
}

TEST(SiftRefinement, UndefinedOffsetsRejectTheCandidate) {
  // A NaN or infinite neighbour makes the Newton step undefined; the move is
  // checked in floating point before it is taken, so the candidate is
  // rejected instead of converting NaN or a huge offset to an int.
  const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  for (float bad : bad_values) {
    Pyramid dog = flat_dog(1, 40, 40);
    fill(dog, 0, paraboloid(20.0, 10.0, 2.0));
    dog[0][2].at<float>(10, 21) = bad;
    Keypoint keypoint;
    EXPECT_FALSE(refine_extremum(dog, 0, 2, 10, 20, 0.15, keypoint)) << "neighbour " << bad;
  }
}

TEST(SiftRefinement, RefinedContrastOfExactlyTheThresholdPasses) {
  // A symmetric peak has a zero gradient, so its refined value is its sample;
  // 0.1875 / 3 = 1/16 is a float.
  const double threshold = 0.1875;
  const float boundary = 1.0f / 16.0f;
  for (float top : {boundary, std::nextafter(boundary, 0.0f), -boundary,
                    -std::nextafter(boundary, 0.0f)}) {
    Pyramid dog = flat_dog(1, 20, 20);
    fill(dog, 0, [&](int i, int r, int c) {
      const int d = std::abs(i - 2) + std::abs(r - 10) + std::abs(c - 10);
      return d == 0 ? top : top * 0.25;
    });
    EXPECT_EQ(refined_contrast(dog, 0, 2, 10, 10, solve_offset(dog, 0, 2, 10, 10)),
              static_cast<double>(top));
    Keypoint keypoint;
    EXPECT_EQ(refine_extremum(dog, 0, 2, 10, 10, threshold, keypoint),
              std::fabs(top) >= boundary)
        << "peak value " << top;
  }
}

TEST(SiftRefinement, FixedSizeSolveMatchesTheLibraryInverseAndProduct) {
  // invert_svd replaces cv::invert(DECOMP_SVD) on heap matrices; the offsets
  // must be the same numbers, singular systems included.
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<cv::Matx33d> matrices;
  for (int n = 0; n < 500; ++n) {
    cv::Matx33d m;
    for (int k = 0; k < 9; ++k) m.val[k] = value(random);
    m = m + m.t();  // Hessians are symmetric
    matrices.push_back(m);
  }
  matrices.push_back(cv::Matx33d::zeros());
  matrices.push_back(cv::Matx33d(1, 2, 3, 2, 4, 6, 3, 6, 9));        // rank 1
  matrices.push_back(cv::Matx33d(1, 0, 0, 0, 1, 0, 0, 0, 0));        // rank 2
  matrices.push_back(cv::Matx33d(1e-300, 0, 0, 0, 1, 0, 0, 0, 1));   // badly conditioned
  for (const cv::Matx33d& m : matrices) {
    cv::Mat reference;
    cv::invert(cv::Mat(m), reference, cv::DECOMP_SVD);
    const cv::Matx33d inverse = invert_svd(m);
    for (int k = 0; k < 9; ++k) {
      ASSERT_EQ(inverse.val[k], reference.at<double>(k / 3, k % 3)) << "matrix " << m;
    }
  }
  // The offset of a full solve against cv::gemm on a real-looking system.
  Pyramid dog = flat_dog(1, 20, 20);
  fill(dog, 0, [&](int i, int r, int c) {
    return std::sin(0.7 * c + 0.3 * r) * 0.2 + std::cos(0.5 * r - 0.9 * i) * 0.1 + 0.01 * c * r;
  });
  for (int r = 6; r < 14; ++r) {
    for (int c = 6; c < 14; ++c) {
      const cv::Vec3d g = dog_gradient(dog, 0, 2, r, c);
      cv::Mat inverse, offset, dot;
      cv::invert(cv::Mat(dog_hessian(dog, 0, 2, r, c)), inverse, cv::DECOMP_SVD);
      cv::gemm(inverse, cv::Mat(g), -1.0, cv::noArray(), 0.0, offset);
      const cv::Vec3d x = solve_offset(dog, 0, 2, r, c);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(x[k], offset.at<double>(k)) << r << ", " << c;
      cv::gemm(cv::Mat(g), offset, 1.0, cv::noArray(), 0.0, dot, cv::GEMM_1_T);
      EXPECT_EQ(refined_contrast(dog, 0, 2, r, c, x),
                dog[0][2].at<float>(r, c) + 0.5 * dot.at<double>(0));
    }
  }
}

TEST(SiftCurvature, RatioBoundAndDeterminantSign) {
  // dxx = centre's column neighbours, dyy = row neighbours, dxy from the
  // diagonals; centre value 1.
  const struct {
    const char* what;
    float column_neighbour, row_neighbour, diagonal_skew;
    bool edge_like;
  } cases[] = {
      {"ratio 100/9 < 12.1", 0.5f, -3.5f, 0.0f, false},    // dxx -1, dyy -9
      {"ratio exactly 12.1", 0.5f, -4.0f, 0.0f, true},     // dxx -1, dyy -10
      {"ratio above 12.1", 0.5f, -5.0f, 0.0f, true},       // dxx -1, dyy -12
      {"zero determinant", 1.0f, -4.0f, 0.0f, true},       // dxx 0
      {"negative determinant", 1.5f, -4.0f, 0.0f, true},   // dxx 1, dyy -10
      {"round blob", 0.5f, 0.5f, 0.0f, false},             // dxx = dyy = -1
      {"blob sheared into a saddle", 0.5f, 0.5f, 1.5f, true},  // dxy = 1.5, det < 0
  };
  for (const auto& t : cases) {
    cv::Mat level(9, 9, CV_32F, cv::Scalar(0));
    level.at<float>(4, 4) = 1.0f;
    level.at<float>(4, 3) = level.at<float>(4, 5) = t.column_neighbour;
    level.at<float>(3, 4) = level.at<float>(5, 4) = t.row_neighbour;
    level.at<float>(5, 5) = level.at<float>(3, 3) = t.diagonal_skew;
    level.at<float>(5, 3) = level.at<float>(3, 5) = -t.diagonal_skew;
    EXPECT_EQ(fails_curvature_test(level, 4, 4), t.edge_like) << t.what;
  }
}

TEST(SiftScales, ScaleAndOctaveScale) {
  std::vector<Keypoint> keypoints(2);
  keypoints[0].data.octave = 1;
  keypoints[0].data.interval = 2;
  keypoints[0].data.interval_offset = 0.0;
  keypoints[1].data.octave = 0;
  keypoints[1].data.interval = 1;
  keypoints[1].data.interval_offset = -0.25;
  assign_scales(keypoints, 1.6);
  EXPECT_EQ(keypoints[0].feature.scale, 1.6 * std::pow(2.0, 1 + 2.0 / 3));
  EXPECT_NEAR(keypoints[0].feature.scale, 5.0797, 1e-4);
  EXPECT_EQ(keypoints[0].data.octave_scale, 1.6 * std::pow(2.0, 2.0 / 3));
  EXPECT_NEAR(keypoints[0].data.octave_scale, 2.5398, 1e-4);
  EXPECT_EQ(keypoints[1].feature.scale, 1.6 * std::pow(2.0, 0.75 / 3));
  EXPECT_EQ(keypoints[1].data.octave_scale, keypoints[1].feature.scale);
}

// A 20 x 20 level holding f(row, column).
cv::Mat level_of(const std::function<double(int, int)>& f) {
  cv::Mat level(20, 20, CV_32F);
  for (int r = 0; r < level.rows; ++r) {
    for (int c = 0; c < level.cols; ++c) level.at<float>(r, c) = static_cast<float>(f(r, c));
  }
  return level;
}

TEST(SiftOrientation, GradientDirectionsFallIntoTheirBins) {
  const struct {
    const char* what;
    std::function<double(int, int)> brightness;
    int bin;
  } cases[] = {
      {"upper rows brighter: straight up, 90 degrees", [](int r, int) { return 0.9 - 0.01 * r; }, 27},
      {"right columns brighter: 0 degrees", [](int, int c) { return 0.1 + 0.01 * c; }, 18},
      {"left columns brighter: 180 degrees wraps to bin 0", [](int, int c) { return 0.9 - 0.01 * c; }, 0},
      {"lower rows brighter: -90 degrees", [](int r, int) { return 0.1 + 0.01 * r; }, 9},
  };
  for (const auto& t : cases) {
    const cv::Mat level = level_of(t.brightness);
    const OrientationHistogram hist = build_orientation_histogram(level, 10, 10, 3, 1.5);
    for (int k = 0; k < kOrientationBins; ++k) {
      if (k == t.bin) {
        EXPECT_GT(hist[static_cast<std::size_t>(k)], 0.0) << t.what;
      } else {
        EXPECT_EQ(hist[static_cast<std::size_t>(k)], 0.0) << t.what << ", bin " << k;
      }
    }
  }
}

TEST(SiftOrientation, GradientExistsOnlyInsideTheOutermostRing) {
  const cv::Mat level = level_of([](int r, int c) { return 0.01 * (r + 2 * c); });
  const struct { int r, c; bool exists; } cases[] = {
      {1, 1, true}, {18, 18, true}, {0, 5, false}, {19, 5, false}, {5, 0, false}, {5, 19, false},
      {-1, 5, false}, {5, -3, false}, {20, 5, false}, {5, 25, false},
  };
  for (const auto& t : cases) {
    double magnitude = -1, direction = -1;
    EXPECT_EQ(pixel_gradient(level, t.r, t.c, magnitude, direction), t.exists) << t.r << ", " << t.c;
    if (t.exists) {
      EXPECT_NEAR(magnitude, std::sqrt(0.04 * 0.04 + 0.02 * 0.02), 1e-6);
      // dy = row above minus row below = -0.02: pointing down and right.
      EXPECT_NEAR(direction, std::atan2(-0.02, 0.04), 1e-5);
    }
  }
  // A window reaching past the image collects only the existing gradients;
  // a window wholly outside collects nothing.
  const OrientationHistogram corner = build_orientation_histogram(level, 0, 0, 2, 1.0);
  double total = 0;
  for (double h : corner) total += h;
  double expected = 0;
  for (int i = 1; i <= 2; ++i) {
    for (int j = 1; j <= 2; ++j) expected += std::exp(-(i * i + j * j) / 2.0) * std::sqrt(0.002);
  }
  EXPECT_NEAR(total, expected, 1e-6);
  const OrientationHistogram outside = build_orientation_histogram(level, -10, -10, 3, 1.0);
  for (double h : outside) EXPECT_EQ(h, 0.0);
}

TEST(SiftOrientation, WindowSizes) {
  EXPECT_EQ(orientation_radius(2.0), 9);   // a 19 x 19 window
  EXPECT_EQ(orientation_radius(1.0), 4);   // 4.5 goes to even
  EXPECT_EQ(orientation_radius(3.0), 14);  // 13.5 goes to even
  EXPECT_EQ(descriptor_radius(2.0), 21);
  EXPECT_EQ(descriptor_radius(1.6), 17);
}

TEST(SiftOrientation, SmoothingIsCircularAndUsesTheValuesBeforeThePass) {
  for (int spike : {0, 17, 35}) {
    OrientationHistogram hist{};
    hist[static_cast<std::size_t>(spike)] = 1.0;
    smooth_histogram(hist);
    for (int k = 0; k < kOrientationBins; ++k) {
      const int distance = std::min((k - spike + 36) % 36, (spike - k + 36) % 36);
      const double expected = distance == 0 ? 0.5 : (distance == 1 ? 0.25 : 0.0);
      EXPECT_EQ(hist[static_cast<std::size_t>(k)], expected) << "spike " << spike << ", bin " << k;
    }
  }
}

TEST(SiftOrientation, PeaksThresholdAndWrapAround) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, double>> bins;  // the non-zero bins
    std::vector<double> orientations;          // expected, in order
  };
  const double step = 2 * CV_PI / 36;
  const std::vector<Case> cases = {
      {"one strict peak", {{9, 0.5}, {10, 1.0}, {11, 0.5}}, {10 * step - CV_PI}},
      {"second peak at 80%", {{9, 0.5}, {10, 1.0}, {11, 0.5}, {19, 0.4}, {20, 0.8}, {21, 0.4}},
       {10 * step - CV_PI, 20 * step - CV_PI}},
      {"second peak at 79%", {{9, 0.5}, {10, 1.0}, {11, 0.5}, {19, 0.4}, {20, 0.79}, {21, 0.4}},
       {10 * step - CV_PI}},
      {"all zero", {}, {}},
      {"top shared by two adjacent bins", {{9, 0.5}, {10, 1.0}, {11, 1.0}, {12, 0.5}}, {}},
  };
  for (const Case& t : cases) {
    OrientationHistogram hist{};
    for (const auto& [bin, value] : t.bins) hist[static_cast<std::size_t>(bin)] = value;
    double largest = hist[0];
    for (double h : hist) largest = std::max(largest, h);
    std::vector<Keypoint> out;
    Keypoint keypoint;
    keypoint.feature.x = 3.25;
    add_orientation_peaks(hist, 0.8 * largest, keypoint, out);
    ASSERT_EQ(out.size(), t.orientations.size()) << t.what;
    for (std::size_t n = 0; n < out.size(); ++n) {
      EXPECT_NEAR(out[n].feature.orientation, t.orientations[n], 1e-12) << t.what;
      EXPECT_EQ(out[n].feature.x, 3.25) << t.what;
    }
  }
  // Peak at bin 0 with bin 35 larger than bin 1: the position wraps to
  // between 35.5 and 36, just below pi.
  const double wrapped = peak_orientation(0, 0.6, 1.0, 0.4);
  EXPECT_GT(wrapped, 35.5 * step - CV_PI);
  EXPECT_LT(wrapped, CV_PI);
  EXPECT_NEAR(wrapped, 35.9 * step - CV_PI, 1e-12);
  // Peak at bin 35 with bin 0 larger than bin 34: between 35 and 35.5.
  const double last = peak_orientation(35, 0.4, 1.0, 0.6);
  EXPECT_NEAR(last, 35.1 * step - CV_PI, 1e-12);
  // A position a hair below 0 rounds to exactly 36 when 36 is added; it must
  // come out as -pi, not pi.
  const double hair = peak_orientation(0, 0.5 + std::ldexp(1.0, -53), 1.0, 0.5);
  EXPECT_GE(hair, -CV_PI);
  EXPECT_LT(hair, CV_PI);
}

TEST(SiftDescriptor, TrilinearDistribution) {
  {
    // Cell row -0.5: only row 0, with weight 0.5.
    DescriptorHistogram hist{};
    distribute_sample(hist, -0.5, 1.0, 2.0, 1.0);
    for (std::size_t k = 0; k < hist.size(); ++k) {
      EXPECT_EQ(hist[k], k == (0 * 4 + 1) * 8 + 2 ? 0.5 : 0.0) << "entry " << k;
    }
  }
  {
    // Cell row 3.5, column -0.25, bin 7.75: rows 3 only, column 0 only,
    // bins 7 and (wrapped) 0.
    DescriptorHistogram hist{};
    distribute_sample(hist, 3.5, -0.25, 7.75, 2.0);
    const std::size_t cell = (3 * 4 + 0) * 8;
    EXPECT_EQ(hist[cell + 7], 2.0 * 0.5 * 0.75 * 0.25);
    EXPECT_EQ(hist[cell + 0], 2.0 * 0.5 * 0.75 * 0.75);
    double total = 0;
    for (double h : hist) total += h;
    EXPECT_EQ(total, hist[cell + 7] + hist[cell + 0]);
  }
  {
    // A direction just below 2 pi: nearly all of it in bin 0.
    DescriptorHistogram hist{};
    const double bin = std::nextafter(2 * CV_PI, 0.0) * (8 / (2 * CV_PI));
    distribute_sample(hist, 1.0, 1.0, bin, 1.0);
    const std::size_t cell = (1 * 4 + 1) * 8;
    EXPECT_GT(hist[cell + 0], 0.999);
    EXPECT_LT(hist[cell + 7], 1e-6);
    EXPECT_NEAR(hist[cell + 0] + hist[cell + 7], 1.0, 1e-12);
  }
}

// Restores the loops a test chose.
using DetectorLoopGuard = ScopedChoice<DetectorLoop, set_detector_loop>;

// Rows of samples distributed together, by the vector loop where the
// processor has one and by the scalar loop, against distribute_sample()
// called sample by sample: every entry bit for bit. The rows cover the
// lanes of a vector and its tail, cells left and come back to (the vector
// loop holds a corner's cells in registers), bins that wrap from 7 to 0 or
// come out as exactly 8, directions a whole turn apart, orientations far
// outside the circle (more than one turn), and cell coordinates at the
// edges of the grid and of cells.
TEST(SiftDescriptor, RowsOfSamplesEqualTheSampleBySampleDistributionOnEveryLoop) {
  const double two_pi = 2.0 * CV_PI;
  const double below_four = std::nextafter(4.0, 0.0);
  const double above_minus_one = std::nextafter(-1.0, 0.0);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> cell(-0.999, 3.999), angle(-CV_PI, CV_PI),
      weight(0.0, 2.0);
  auto random_row = [&](int count) {
    std::vector<DescriptorSample> row;
    for (int k = 0; k < count; ++k) row.push_back({cell(random), cell(random), weight(random), angle(random)});
    return row;
  };
  // A walk along a row of the grid and back: runs of samples in one corner.
  std::vector<DescriptorSample> walk;
  for (int k = 0; k < 40; ++k) {
    const double t = k < 20 ? k * 0.25 - 0.9 : (39 - k) * 0.25 - 0.9;
    walk.push_back({1.3, t, 0.5 + 0.01 * k, angle(random)});
  }
  const struct {
    const char* name;
    double orientation;
    std::vector<DescriptorSample> samples;
  } cases[] = {
      {"one sample", 0.25, {{1.5, 2.5, 1.0, 1.0}}},
      {"seven", -1.0, random_row(7)},
      {"eight", 2.0, random_row(8)},
      {"nine", -3.0, random_row(9)},
      {"thirty-seven", 0.5, random_row(37)},
      {"walk across and back", 1.1, walk},
      {"bins 7 to 0 and exactly 8", 0.0,
       {{0.5, 0.5, 1.0, -0.1}, {0.5, 0.5, 1.0, -1e-17}, {0.5, 0.5, 1.0, std::nextafter(0.0, -1.0)},
        {0.5, 0.5, 1.0, two_pi / 8 * 7 - CV_PI * 2}, {0.5, 0.5, 1.0, -two_pi / 16}}},
      {"a whole turn", -CV_PI, {{2.0, 2.0, 1.0, CV_PI}, {2.0, 2.0, 1.0, -CV_PI}, {2.0, 2.0, 1.0, 0.0}}},
      {"orientation far outside", 10.0, random_row(11)},
      {"orientation far below", -20.0, random_row(10)},
      {"grid edges", 0.7,
       {{above_minus_one, above_minus_one, 1.0, 0.1}, {below_four, below_four, 1.0, 0.2},
        {above_minus_one, below_four, 1.0, 0.3}, {-0.0, 0.0, 1.0, 0.4}, {1.0, 3.0, 1.0, 0.5},
        {0.0, -0.5, 0.0, 0.6}, {3.0, 2.0, 1e-300, 0.7}, {-0.5, 3.5, 1e300, 0.8}}},
  };
  for (const auto& c : cases) {
    DescriptorHistogram expected{};
    for (const DescriptorSample& s : c.samples) {
      double delta = s.direction - c.orientation;
      while (delta < 0.0) delta += two_pi;
      while (delta >= two_pi) delta -= two_pi;
      distribute_sample(expected, s.cell_row, s.cell_col, delta * (kDescriptorBins / two_pi),
                        s.magnitude);
    }
    bool nonzero = false;
    for (double e : expected) nonzero = nonzero || e != 0.0;
    ASSERT_TRUE(nonzero) << c.name;
    for (const DetectorLoop loop : {DetectorLoop::kFastest, DetectorLoop::kScalar}) {
      DetectorLoopGuard guard(loop);
      // Added to a histogram that holds sums already, as a row of a window is.
      DescriptorHistogram start{};
      for (std::size_t e = 0; e < start.size(); ++e) start[e] = 0.125 * static_cast<double>(e % 5);
      DescriptorHistogram got = start, want = start;
      distribute_samples(got, c.samples, c.orientation);
      for (const DescriptorSample& s : c.samples) {
        double delta = s.direction - c.orientation;
        while (delta < 0.0) delta += two_pi;
        while (delta >= two_pi) delta -= two_pi;
        distribute_sample(want, s.cell_row, s.cell_col, delta * (kDescriptorBins / two_pi),
                          s.magnitude);
      }
      for (std::size_t e = 0; e < want.size(); ++e) {
        ASSERT_EQ(got[e], want[e]) << c.name << ", " << detector_loop_name() << " loop, entry "
                                   << e;
      }
      DescriptorHistogram empty_start{};
      distribute_samples(empty_start, c.samples, c.orientation);
      for (std::size_t e = 0; e < expected.size(); ++e) {
        ASSERT_EQ(empty_start[e], expected[e])
            << c.name << ", " << detector_loop_name() << " loop, entry " << e;
      }
    }
  }
}

// Rows of orientation samples added by the vector loop where the processor
// has one and by the scalar loop, against bins computed here with
// round_half_even: directions whose bin position is exactly a half (halves
// go to the even bin), exactly 36 (wraps to bin 0), the ends of the circle,
// and rows longer and shorter than a vector.
TEST(SiftOrientation, RowsOfSamplesEqualTheSampleBySampleHistogramOnEveryLoop) {
  const double two_pi = 2.0 * CV_PI;
  const auto position = [&](double d) { return kOrientationBins * (d + CV_PI) / two_pi; };
  // Directions near k + 0.5 bins whose position is exactly k + 0.5.
  std::vector<double> halves;
  for (int k = 0; k < kOrientationBins; ++k) {
    double d = (k + 0.5) * two_pi / kOrientationBins - CV_PI;
    for (int step = 0; step < 64 && position(d) != k + 0.5; ++step) {
      d = std::nextafter(d, position(d) < k + 0.5 ? 10.0 : -10.0);
    }
    if (position(d) == k + 0.5) halves.push_back(d);
  }
  ASSERT_GE(halves.size(), 8u) << "too few directions at exactly half a bin";
  std::vector<OrientationSample> at_halves;
  for (std::size_t n = 0; n < halves.size(); ++n) {
    at_halves.push_back({1.0 + 0.125 * static_cast<double>(n), halves[n], 0.75});
  }
  std::mt19937 random(11);
  std::uniform_real_distribution<double> angle(-CV_PI, CV_PI), unit(0.0, 1.0);
  auto random_row = [&](int count) {
    std::vector<OrientationSample> row;
    for (int k = 0; k < count; ++k) row.push_back({unit(random), angle(random), unit(random)});
    return row;
  };
  const struct {
    const char* name;
    std::vector<OrientationSample> samples;
  } cases[] = {
      {"exact halves", at_halves},
      {"the ends of the circle", {{1.0, CV_PI, 1.0}, {2.0, -CV_PI, 1.0}, {3.0, 0.0, 0.5},
                                  {4.0, std::nextafter(CV_PI, 0.0), 0.25}}},
      {"one", random_row(1)},
      {"seven", random_row(7)},
      {"eight", random_row(8)},
      {"twenty-nine", random_row(29)},
      {"one bin again and again", std::vector<OrientationSample>(19, {0.3, 1.0, 0.7})},
  };
  for (const auto& c : cases) {
    OrientationHistogram start{};
    for (int k = 0; k < kOrientationBins; ++k) start[static_cast<std::size_t>(k)] = 0.5 * (k % 3);
    OrientationHistogram want = start;
    for (const OrientationSample& s : c.samples) {
      int bin = static_cast<int>(round_half_even(position(s.direction)));
      if (bin == kOrientationBins) bin = 0;
      want[static_cast<std::size_t>(bin)] += s.weight * s.magnitude;
    }
    for (const DetectorLoop loop : {DetectorLoop::kFastest, DetectorLoop::kScalar}) {
      DetectorLoopGuard guard(loop);
      OrientationHistogram got = start;
      add_orientation_samples(got, c.samples);
      for (int k = 0; k < kOrientationBins; ++k) {
        ASSERT_EQ(got[static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)])
            << c.name << ", " << detector_loop_name() << " loops, bin " << k;
      }
    }
  }
}

TEST(SiftDescriptor, SamplesAtCellCoordinateMinusOneOrFourContributeNothing) {
  // Orientation 0 and octave scale 2: cell width 6, cell row = i / 6 + 1.5.
  // A bright pixel 16 rows above the keypoint gives gradients only at rows
  // -15 (cell row exactly -1), -16 and -17; 15 rows above, it reaches row -14.
  const struct { int pixel_row_offset; bool contributes; } cases[] = {
      {-16, false}, {-15, true}, {16, false}, {15, true},
  };
  for (const auto& t : cases) {
    cv::Mat level(64, 64, CV_32F, cv::Scalar(0));
    level.at<float>(32 + t.pixel_row_offset, 32) = 1.0f;
    const DescriptorHistogram hist = build_descriptor_histogram(level, 32, 32, 0.0, 2.0);
    double total = 0;
    for (double h : hist) total += h;
    EXPECT_EQ(total > 0, t.contributes) << "pixel at row offset " << t.pixel_row_offset;
  }
}

TEST(SiftDescriptor, NormalisationClampAndIntegerConversion) {
  {
    DescriptorHistogram hist{};
    hist[37] = 0.125;
    Feature feature;
    finish_descriptor(hist, feature);
    EXPECT_EQ(feature.descriptor_length, 128);
    for (int k = 0; k < 128; ++k) EXPECT_EQ(feature.descriptor[k], k == 37 ? 255.0 : 0.0) << k;
  }
  {
    DescriptorHistogram hist;
    hist.fill(3.0);
    Feature feature;
    finish_descriptor(hist, feature);
    for (int k = 0; k < 128; ++k) EXPECT_EQ(feature.descriptor[k], 45.0) << k;
  }
  {
    // No direction to normalise: stays zero, no NaN.
    DescriptorHistogram hist{};
    Feature feature;
    finish_descriptor(hist, feature);
    EXPECT_EQ(feature.descriptor_length, 128);
    for (int k = 0; k < 128; ++k) EXPECT_EQ(feature.descriptor[k], 0.0) << k;
  }
  {
    // Two entries 3:4: 0.6 and 0.8 clamp to 0.2 each, renormalise to
    // 1/sqrt(2), and 512/sqrt(2) = 362 saturates at 255.
    DescriptorHistogram hist{};
    hist[0] = 3.0;
    hist[127] = 4.0;
    Feature feature;
    finish_descriptor(hist, feature);
    EXPECT_EQ(feature.descriptor[0], 255.0);
    EXPECT_EQ(feature.descriptor[127], 255.0);
  }
  {
    // Many small entries and one large: the large is clamped, the small are
    // truncated toward zero after the second normalisation.
    DescriptorHistogram hist;
    hist.fill(1.0);
    hist[5] = 100.0;
    Feature feature;
    finish_descriptor(hist, feature);
    // After the clamp: 127 entries of 1/sqrt(127 + 100^2) ~ 0.00993 and one
    // 0.2; norm sqrt(127 * 0.00993^2 + 0.04) ~ 0.2288.
    const double small = 1.0 / std::sqrt(127.0 + 10000.0);
    const double norm = std::sqrt(127 * small * small + 0.04);
    EXPECT_EQ(feature.descriptor[5], 255.0);  // 512 * 0.2 / norm ~ 447
    EXPECT_EQ(feature.descriptor[6], std::trunc(512 * small / norm));
    EXPECT_EQ(feature.descriptor[6], 22.0);
  }
}

TEST(SiftOrdering, CompareByScale) {
  Feature small, large;
  small.scale = 1.0;
  large.scale = 2.0;
  EXPECT_EQ(compare_by_scale(small, large), 1);
  EXPECT_EQ(compare_by_scale(large, small), -1);
  EXPECT_EQ(compare_by_scale(small, small), 0);
}

}  // namespace
