// Scale-invariant keypoints with 128-element descriptors.
//
// The feature code is plain records and free functions. An array of features
// is one contiguous std::vector<Feature> owned by the caller; a Feature owns
// no memory, so arrays are copied and moved bytewise.
#ifndef SCENEWATCH_SIFT_SIFT_H_
#define SCENEWATCH_SIFT_SIFT_H_

#include <vector>

#include <opencv2/core.hpp>

// Largest descriptor a feature can carry: 4 x 4 cells x 8 orientation bins.
constexpr int FEATURE_MAX_D = 128;

struct Feature {
  double x = 0.0;            // column, in pixels of the image given to extraction
  double y = 0.0;            // row, same convention
  double scale = 0.0;        // absolute scale, in pixels of that image
  double orientation = 0.0;  // radians in [-pi, pi), row axis pointing up
  int descriptor_length = 0; // valid elements of `descriptor` (0 or 128)
  double descriptor[FEATURE_MAX_D] = {};  // integers 0..255 stored as doubles
  Feature* match = nullptr;  // non-owning link to a feature of the other image
  cv::Point2d point;         // always equal to (x, y)
  void* aux_data = nullptr;  // non-owning per-stage slot; null between stages
};

// Detector bookkeeping hung on a feature while extraction runs.
struct DetectionData {
  int row = 0;                 // integer row of the refined keypoint in its octave
  int col = 0;                 // integer column, same convention
  int octave = 0;              // 0 = size of the input image
  int interval = 0;            // DoG level within the octave, 1..3
  double interval_offset = 0;  // sub-level offset, in (-0.5, 0.5)
  double octave_scale = 0;     // sigma * 2^((interval + interval_offset) / 3)
};

// Detects the features of an 8-bit, 1- or 3-channel (blue, green, red) image
// at base scale `sigma` (the application passes 1.6) with contrast threshold
// `contrast_threshold` (0.15). Replaces the contents of `features` with the
// detected features, ordered by decreasing scale (a stable order: the
// orientations of one keypoint keep their ascending order), and returns their
// number. Every returned feature has descriptor_length 128, a null match and
// a null aux_data. An image too small for one octave or with no keypoint
// gives 0 features; that is no error.
//
// Failures: an empty image is the fatal "NULL pointer error" (error_exit,
// FatalError). Another depth or channel count, or a sigma not above 0.5 (the
// assumed camera blur), throws cv::Exception. Memory exhaustion propagates
// as std::bad_alloc or cv::Exception. In every failure `features` is left as
// it was.
//
// Runs on cv::getNumThreads() threads; the array is bit-identical for every
// thread count. The level buffers (about 40 bytes per input pixel) are kept
// between calls, shared by the calls of all threads (one set for each call
// running at the same time), and reused by the next call on an image of the
// same size.
int extract_features(const cv::Mat& image, std::vector<Feature>& features,
                     double sigma, double contrast_threshold);

#endif  // SCENEWATCH_SIFT_SIFT_H_
