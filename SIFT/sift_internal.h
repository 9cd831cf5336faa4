// Stages of the feature detector, exposed for the tests and the benchmark.
//
// extract_features() (sift.h) runs them in this order: base image, octave
// count, Gaussian and difference-of-Gaussian pyramids, extremum scan with
// refinement, scales, orientations, descriptors, ordering by scale. Every
// stage reads image samples as 32-bit floats and widens them to double before
// any arithmetic; all detector arithmetic is in double precision.
//
// Images are single-channel CV_32F cv::Mat with grey values from 0 to 1.
// A pyramid is indexed [octave][level]; each level image owns its pixels and
// is never a region of a larger buffer (the blur reads the neighbours of a
// region, so a level must be a whole image for its borders to be replicated).
#ifndef SCENEWATCH_SIFT_SIFT_INTERNAL_H_
#define SCENEWATCH_SIFT_SIFT_INTERNAL_H_

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "SIFT/sift.h"

namespace sift_internal {

// Fixed values of the detector.
constexpr int kIntervals = 3;                        // DoG levels scanned per octave
constexpr int kGaussianLevels = kIntervals + 3;      // 6
constexpr int kDogLevels = kIntervals + 2;           // 5
constexpr int kImageBorder = 5;                      // no keypoint within 5 px of an edge
constexpr int kMaxInterpolationSteps = 5;            // Newton solves per candidate
constexpr double kCurvatureRatio = 10.0;             // principal-curvature ratio r
constexpr double kCurvatureBound = 12.1;             // (r + 1)^2 / r
constexpr int kOrientationBins = 36;
constexpr double kOrientationSigmaFactor = 1.5;      // sigma_w = 1.5 * octave_scale
constexpr double kOrientationRadiusFactor = 4.5;     // 3 sigma_w
constexpr int kOrientationSmoothPasses = 2;
constexpr double kOrientationPeakRatio = 0.8;
constexpr int kDescriptorWidth = 4;                  // 4 x 4 cells
constexpr int kDescriptorBins = 8;                   // orientation bins per cell
// Elements of the unit descriptor are clamped at 0.2 and the vector is
// normalised again, so that a few large gradient magnitudes (a change of
// lighting that is not uniform, a saturated edge) weigh less than the
// distribution of orientations (Lowe, "Distinctive image features from
// scale-invariant keypoints", IJCV 2004, section 6.1; 0.2 found there by
// experiment).
constexpr double kDescriptorMagnitudeClamp = 0.2;
// The renormalised elements, rarely above 0.5, times 512 and truncated
// fill the byte range 0..255 of a stored element; the rare larger one
// saturates at 255.
constexpr double kDescriptorIntFactor = 512.0;
constexpr double kMaxDescriptorElement = 255.0;
// Largest sample of the 8-bit images the detector takes: the grey image is
// scaled by 1 / 255 to 0..1.
constexpr double kMaxGreyValue = 255.0;

using Pyramid = std::vector<std::vector<cv::Mat>>;
using OrientationHistogram = std::array<double, kOrientationBins>;
using DescriptorHistogram =
    std::array<double, kDescriptorWidth * kDescriptorWidth * kDescriptorBins>;

// A feature together with the detector's bookkeeping for it. The bookkeeping
// travels beside the record instead of behind aux_data, so that no record
// points into detector memory at any time.
struct Keypoint {
  Feature feature;
  DetectionData data;
};

// Rounds to the nearest integer, halves to even (the rounding of the whole
// detector), independent of the caller's floating-point rounding mode.
double round_half_even(double value);

// Grey (blue, green, red order for 3 channels), scaled by 1/255 and blurred
// from an assumed camera blur of 0.5 px up to sigma. `image` is 8-bit with 1
// or 3 channels. The pre-blur sigma is held in single precision.
cv::Mat make_base_image(const cv::Mat& image, double sigma);
// Same, writing into `base` (reused when it already has the right shape);
// `grey` and `scratch` are reusable work buffers.
void make_base_image(const cv::Mat& image, double sigma, cv::Mat& base, cv::Mat& grey,
                     cv::Mat& scratch);

// floor(log2(smaller side)) - 2 with the logarithm held in single precision;
// zero or less means no octave.
int octave_count(int width, int height);

// Blur increments sigma_1..sigma_5 between consecutive Gaussian levels
// (element 0 is unused and 0).
std::array<double, kGaussianLevels> gaussian_increments(double sigma);

// The two pyramids; levels already of the right shape are reused in place.
void make_gaussian_pyramid(const cv::Mat& base, int octaves, double sigma, Pyramid& gauss);
void make_dog_pyramid(const Pyramid& gauss, int octaves, Pyramid& dog);

// Pre-test of the scan: |value| strictly above 0.5 * contrast_threshold / 3.
bool passes_pretest(float value, double contrast_threshold);

// 26-neighbour extremum test of DoG level `interval` of `octave` at (r, c).
bool is_local_extremum(const Pyramid& dog, int octave, int interval, int r, int c);

// Newton refinement of a candidate. Returns false when the candidate is
// rejected (no convergence in 5 solves, moved out of the scanned levels or
// into the border, or refined contrast below contrast_threshold / 3);
// otherwise fills `keypoint` (position, point, row, col, octave, interval,
// interval_offset; scales and orientation left at 0).
bool refine_extremum(const Pyramid& dog, int octave, int interval, int r, int c,
                     double contrast_threshold, Keypoint& keypoint);

// Offsets (column, row, level) of the Newton step at a location.
cv::Vec3d solve_offset(const Pyramid& dog, int octave, int interval, int r, int c);
cv::Vec3d dog_gradient(const Pyramid& dog, int octave, int interval, int r, int c);
cv::Matx33d dog_hessian(const Pyramid& dog, int octave, int interval, int r, int c);
// Pseudo-inverse of a 3 x 3 matrix by singular value decomposition, the same
// numbers as cv::invert(..., DECOMP_SVD), with no heap allocation.
cv::Matx33d invert_svd(const cv::Matx33d& matrix);
// The pseudo-inverse V diag(1 / w) U^T from a decomposition U diag(w) V^T,
// bit for bit what cv::SVD::backSubst(w, u, vt, noArray(), inverse) gives:
// singular values at or below 2 epsilon times their sum are dropped.
cv::Matx33d pseudo_inverse(const cv::Matx<double, 3, 1>& w, const cv::Matx33d& u,
                           const cv::Matx33d& vt);
double refined_contrast(const Pyramid& dog, int octave, int interval, int r, int c,
                        const cv::Vec3d& offset);

// True when the DoG level `level` is edge-like at (r, c).
bool fails_curvature_test(const cv::Mat& level, int r, int c);

// Scan of every octave's intervals 1 to 3 in scan order (octave, interval,
// row, column of the start sample). Rows run in parallel, the order is kept.
std::vector<Keypoint> find_extrema(const Pyramid& dog, int octaves, double contrast_threshold);

void assign_scales(std::vector<Keypoint>& keypoints, double sigma);

// Gradient of a Gaussian level at (r, c); false on the outermost rows and
// columns and outside the image.
bool pixel_gradient(const cv::Mat& level, int r, int c, double& magnitude, double& direction);

// Half-widths of the orientation window (4.5 * octave_scale, halves to even)
// and of the descriptor window.
int orientation_radius(double octave_scale);
int descriptor_radius(double octave_scale);

OrientationHistogram build_orientation_histogram(const cv::Mat& level, int r, int c,
                                                 int radius, double sigma_w);
// The samples of an orientation window, in the order they are read, as the
// histogram's loop adds them: weight * magnitude to the bin of the direction
// (in [-pi, pi]), 36 (direction + pi) / (2 pi) rounded half to even, 36
// wrapping to 0.
struct OrientationSample {
  double magnitude, direction, weight;
};
void add_orientation_samples(OrientationHistogram& hist,
                             const std::vector<OrientationSample>& samples);
void smooth_histogram(OrientationHistogram& hist);
// Appends one copy of `keypoint` per accepted peak, in ascending bin order.
void add_orientation_peaks(const OrientationHistogram& hist, double threshold,
                           const Keypoint& keypoint, std::vector<Keypoint>& out);
// Orientation of an interpolated peak position b (in bins), in [-pi, pi).
double peak_orientation(int bin, double left, double centre, double right);

// Replaces every keypoint by its oriented copies; keypoints run in parallel,
// the order (keypoint order, then ascending peak bin) is kept.
std::vector<Keypoint> assign_orientations(const std::vector<Keypoint>& keypoints,
                                          const Pyramid& gauss);

DescriptorHistogram build_descriptor_histogram(const cv::Mat& level, int r, int c,
                                               double orientation, double octave_scale);
void distribute_sample(DescriptorHistogram& hist, double cell_row, double cell_col,
                       double orientation_bin, double magnitude);
// The samples of a descriptor window, in the order they are read, as the
// descriptor loop distributes them: each sample's bin is its direction
// relative to `orientation` turned into [0, 2 pi), times 8 / (2 pi); cell
// coordinates in (-1, 4), weighted magnitude >= 0. Each entry receives the
// same sums as from distribute_sample() called sample by sample.
struct DescriptorSample {
  double cell_row, cell_col, magnitude, direction;
};
void distribute_samples(DescriptorHistogram& hist, const std::vector<DescriptorSample>& samples,
                        double orientation);
void finish_descriptor(const DescriptorHistogram& hist, Feature& feature);
// Scales the first descriptor_length elements to unit length; an all-zero
// descriptor stays all zero.
void unit_normalize(Feature& feature);

void describe_features(std::vector<Keypoint>& keypoints, const Pyramid& gauss);

// assign_orientations and describe_features in one pass per keypoint, in
// parallel: each keypoint's gradients are computed once for its orientation
// histogram and all its descriptors. Same features in the same order.
std::vector<Keypoint> orient_and_describe(const std::vector<Keypoint>& keypoints,
                                          const Pyramid& gauss);

// Which loops scan for extrema and distribute the descriptor samples: the
// fastest the processor has (the default; vector loops where it has
// AVX-512), or the loops of a few samples at a time, so that tests and
// benchmarks can compare the two. Both give the same features bit for bit.
// Returns the previous choice.
enum class DetectorLoop { kFastest, kScalar };
DetectorLoop set_detector_loop(DetectorLoop loop);
// "avx512" or "scalar": the loops extract_features uses now.
const char* detector_loop_name();

// 1 when b's scale is greater, -1 when a's is greater, 0 otherwise.
int compare_by_scale(const Feature& a, const Feature& b);

}  // namespace sift_internal

#endif  // SCENEWATCH_SIFT_SIFT_INTERNAL_H_
