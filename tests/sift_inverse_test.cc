// The pseudo-inverse of the Newton systems against the library's: our own
// back-substitution must give the bytes cv::SVD::backSubst gives (see
// same_bytes for undefined results), on the
// cases that decide its arithmetic (the threshold on the singular values and
// its side of equality, zeros of either sign, undefined and infinite values,
// subnormal ones), on a random sweep of decompositions and of arbitrary
// inputs, and on every Hessian of the DoG pyramids of real photographs.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/imgcodecs.hpp>

#include "SIFT/sift_internal.h"
#include "test_support.h"

namespace {

using namespace sift_internal;
using Values = cv::Matx<double, 3, 1>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kSmallestSubnormal = std::numeric_limits<double>::denorm_min();

cv::Matx33d library_pseudo_inverse(const Values& w, const cv::Matx33d& u, const cv::Matx33d& vt) {
  cv::Mat inverse;
  cv::SVD::backSubst(cv::Mat(w), cv::Mat(u), cv::Mat(vt), cv::noArray(), inverse);
  cv::Matx33d out;
  EXPECT_EQ(inverse.type(), CV_64F);
  EXPECT_EQ(inverse.size(), cv::Size(3, 3));
  std::memcpy(out.val, inverse.ptr<double>(), sizeof out.val);
  return out;
}

// Byte for byte, zeros by their sign. An undefined element only has to be
// undefined in both: which operand of an addition the processor takes its
// sign from follows the order the compiler happens to give the operands
// (ours and the library's differ there between optimisation levels), and
// neither the detector nor the library gives it a meaning. The detector
// never meets one: its Hessians are finite, and a candidate with an undefined
// offset is rejected whatever its sign.
bool same_bytes(const cv::Matx33d& a, const cv::Matx33d& b) {
  for (int k = 0; k < 9; ++k) {
    if (std::isnan(a.val[k]) && std::isnan(b.val[k])) continue;
    if (std::memcmp(&a.val[k], &b.val[k], sizeof a.val[k]) != 0) return false;
  }
  return true;
}

std::string describe(const Values& w, const cv::Matx33d& u, const cv::Matx33d& vt,
                     const cv::Matx33d& ours, const cv::Matx33d& library) {
  std::ostringstream out;
  out.precision(17);
  out << "w " << w.t() << "\nu " << u << "\nvt " << vt << "\nours " << ours << "\nlibrary "
      << library;
  return out.str();
}

void expect_library_bytes(const Values& w, const cv::Matx33d& u, const cv::Matx33d& vt,
                          const std::string& what) {
  const cv::Matx33d ours = pseudo_inverse(w, u, vt);
  const cv::Matx33d library = library_pseudo_inverse(w, u, vt);
  EXPECT_TRUE(same_bytes(ours, library)) << what << "\n" << describe(w, u, vt, ours, library);
}

// The decomposition invert_svd makes, for the inputs the detector gives the
// back-substitution.
void decompose(const cv::Matx33d& m, Values& w, cv::Matx33d& u, cv::Matx33d& vt) {
  cv::SVD svd(cv::Mat(m), cv::SVD::FULL_UV);
  for (int k = 0; k < 3; ++k) w.val[k] = svd.w.at<double>(k);
  std::memcpy(u.val, svd.u.ptr<double>(), sizeof u.val);
  std::memcpy(vt.val, svd.vt.ptr<double>(), sizeof vt.val);
}

// A rotation-like pair with no zero entry, so that every kept singular value
// reaches every element of the result.
const cv::Matx33d kU(0.36, 0.48, -0.8, -0.8, 0.6, 0.0, 0.48, 0.64, 0.6);
const cv::Matx33d kVt(0.6, -0.64, 0.48, 0.8, 0.48, -0.36, 0.0, 0.6, 0.8);

TEST(SiftPseudoInverse, HardCasesGiveTheLibraryBytes) {
  // The threshold is 2 epsilon times the sum of the values: the smallest
  // value is put just below, on and just above it.
  const double sum = 3.0;
  const double at = 2.0 * kEpsilon * sum;
  const struct {
    const char* what;
    Values w;
  } cases[] = {
      {"all kept", Values(3.0, 2.0, 1.0)},
      {"smallest far below the threshold", Values(2.0, 1.0, 1e-300)},
      {"smallest a step below the threshold", Values(2.0, 1.0 - at, std::nextafter(at, 0.0))},
      {"smallest exactly on the threshold", Values(2.0, 1.0, at)},
      {"smallest on the threshold of its own sum", Values(2.0, 1.0, 2.0 * kEpsilon * (3.0 + at))},
      {"smallest a step above", Values(2.0, 1.0, std::nextafter(2.0 * kEpsilon * (3.0 + at), 1.0))},
      {"smallest twice the threshold", Values(2.0, 1.0, 2.0 * at)},
      {"smallest half the threshold", Values(2.0, 1.0, 0.5 * at)},
      {"one epsilon times the sum (dropped by twice epsilon)", Values(2.0, 1.0, kEpsilon * sum)},
      {"rank one", Values(1.0, 0.0, 0.0)},
      {"all zero", Values(0.0, 0.0, 0.0)},
      {"negative zeros", Values(1.0, -0.0, -0.0)},
      {"negative values, all dropped (negative sum)", Values(-1.0, -2.0, -3.0)},
      {"negative value kept", Values(3.0, -1.0, 1.0)},
      {"subnormal values", Values(kSmallestSubnormal, kSmallestSubnormal, 0.0)},
      {"subnormal beside one", Values(1.0, 1e-310, kSmallestSubnormal)},
      {"smallest normal", Values(std::numeric_limits<double>::min(), 0.0, 0.0)},
      {"huge values", Values(DBL_MAX, DBL_MAX / 4, 1.0)},
      {"sum overflows to infinity", Values(DBL_MAX, DBL_MAX, 1.0)},
      {"undefined value", Values(1.0, kNaN, 0.5)},
      {"infinite value", Values(kInf, 1.0, 0.5)},
      {"infinities of both signs", Values(kInf, -kInf, 1.0)},
      {"reciprocals that round", Values(3.0, 7.0, 11.0)},
  };
  for (const auto& c : cases) {
    expect_library_bytes(c.w, kU, kVt, c.what);
    expect_library_bytes(c.w, cv::Matx33d::eye(), cv::Matx33d::eye(),
                         std::string(c.what) + ", identity");
  }
  // Undefined and infinite entries of the vectors, and signed zeros in them.
  cv::Matx33d u = kU, vt = kVt;
  u(1, 2) = kNaN;
  vt(0, 1) = kInf;
  expect_library_bytes(Values(2.0, 1.0, 0.5), u, vt, "undefined and infinite vector entries");
  u = kU;
  vt = kVt;
  u(0, 0) = -0.0;
  vt(2, 0) = -0.0;
  expect_library_bytes(Values(2.0, 1.0, 0.5), u, vt, "negative zero entries");
  expect_library_bytes(Values(2.0, 1.0, 0.0), -kU, kVt, "negative zero products");
}

TEST(SiftPseudoInverse, RandomSweepGivesTheLibraryBytes) {
  std::mt19937_64 random(20261225);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, kSmallestSubnormal,
                             -kSmallestSubnormal, DBL_MAX, 1.0, -1.0};
  int mismatches = 0;
  constexpr int kCases = 240000;
  for (int n = 0; n < kCases && mismatches < 5; ++n) {
    Values w;
    cv::Matx33d u, vt;
    const int kind = n % 6;
    if (kind <= 2) {
      // Decompositions of general, symmetric and nearly singular symmetric
      // matrices over seven decades.
      cv::Matx33d m;
      for (double& v : m.val) v = unit(random) * std::pow(10.0, static_cast<int>(random() % 7) - 3);
      if (kind == 2) {
        const double a = unit(random), b = unit(random);
        for (int j = 0; j < 3; ++j) {
          m(2, j) = a * m(0, j) + b * m(1, j) + (random() % 2 ? 0.0 : unit(random) * 1e-15);
        }
      }
      if (kind >= 1) m = m + m.t();
      decompose(m, w, u, vt);
    } else {
      for (int k = 0; k < 9; ++k) {
        u.val[k] = unit(random);
        vt.val[k] = unit(random);
      }
      for (double& v : w.val) v = std::fabs(unit(random));
      if (kind == 3) {
        // One value between one and three epsilons of the others' sum:
        // about half of them on each side of the threshold.
        const int k = static_cast<int>(random() % 3);
        w.val[k] = (w.val[(k + 1) % 3] + w.val[(k + 2) % 3]) * kEpsilon * (unit(random) + 2.0);
      } else if (kind == 4) {
        // Any sign, magnitudes over forty decades, zeros of both signs.
        for (double& v : w.val) {
          const int z = static_cast<int>(random() % 5);
          v = z == 0   ? 0.0
              : z == 1 ? -0.0
                       : unit(random) * std::pow(10.0, static_cast<int>(random() % 40) - 20);
        }
      } else {
        // Special values anywhere.
        for (int k = 0; k < 21; ++k) {
          double& v = k < 9 ? u.val[k] : k < 18 ? vt.val[k - 9] : w.val[k - 18];
          if (random() % 3 == 0) v = specials[random() % (sizeof specials / sizeof specials[0])];
        }
      }
    }
    const cv::Matx33d ours = pseudo_inverse(w, u, vt);
    const cv::Matx33d library = library_pseudo_inverse(w, u, vt);
    if (!same_bytes(ours, library)) {
      ++mismatches;
      ADD_FAILURE() << "case " << n << " of kind " << kind << "\n"
                    << describe(w, u, vt, ours, library);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Every Hessian of intervals 1 to 3 of every octave of a photograph's DoG
// pyramid: invert_svd against cv::invert(DECOMP_SVD), the library call the
// refinement made before. Returns the number of Hessians compared.
long compare_on_photograph(const cv::Mat& image) {
  const cv::Mat base = make_base_image(image, 1.6);
  const int octaves = octave_count(base.cols, base.rows);
  Pyramid gauss, dog;
  make_gaussian_pyramid(base, octaves, 1.6, gauss);
  make_dog_pyramid(gauss, octaves, dog);
  long compared = 0;
  int mismatches = 0;
  for (int o = 0; o < octaves; ++o) {
    const cv::Mat& level = dog[static_cast<std::size_t>(o)][0];
    for (int i = 1; i <= kIntervals; ++i) {
      for (int r = 1; r < level.rows - 1; ++r) {
        for (int c = 1; c < level.cols - 1; ++c) {
          const cv::Matx33d hessian = dog_hessian(dog, o, i, r, c);
          cv::Mat expected;
          cv::invert(cv::Mat(hessian), expected, cv::DECOMP_SVD);
          const cv::Matx33d inverse = invert_svd(hessian);
          ++compared;
          if (std::memcmp(inverse.val, expected.ptr<double>(), sizeof inverse.val) != 0 &&
              ++mismatches <= 5) {
            ADD_FAILURE() << "octave " << o << " interval " << i << " at " << r << ", " << c
                          << ": hessian " << hessian << " inverse " << inverse << " library "
                          << expected;
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  return compared;
}

TEST(SiftPseudoInverse, EveryHessianOfARealPhotographGivesTheLibraryInverse) {
  const std::string path = std::string(SCENEWATCH_TEST_DATA) + "/sift/path-crop-640x480.jpg";
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty()) << path;
  EXPECT_GT(compare_on_photograph(image), 1000000);
}

TEST(SiftPseudoInverse, EveryHessianOfGrafGivesTheLibraryInverse) {
  SKIP_WITHOUT_SHARED_DATA();
  const std::string path = testsupport::sharedData("homography/oxford-graf/img1.png");
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty()) << path;
  EXPECT_GT(compare_on_photograph(image), 1000000);
}

}  // namespace
