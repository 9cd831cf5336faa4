// Scale-invariant feature detection: scale-space pyramids, extremum detection
// with Newton refinement, orientation assignment and 128-element descriptors
// (Lowe, "Distinctive image features from scale-invariant keypoints", IJCV
// 2004), without the doubling of the input image.
//
// Speed without changing a bit of the result:
// - OpenCV blurs float images on one thread, so each level is blurred in
//   horizontal strips in parallel. A strip is a region of the whole level, and
//   a blur of a region reads the real neighbours outside it, so every strip
//   computes exactly what one call on the whole level computes.
// - The DoG level of a strip is formed right after the strip is blurred,
//   while both rows are still in cache.
// - The extremum scan runs rows in parallel, orientations and descriptors run
//   keypoints in parallel; each task writes only its own output slot and the
//   slots are concatenated in their serial order.
// - The features are ordered by scale through pointers and copied once.
// - Level buffers live in a workspace of a pool shared by all threads and
//   are reused by the next call on an image of the same size (fresh buffers
//   cost more in page faults than the blur itself on multi-megapixel
//   photographs). Each octave is scanned for extrema before the next one is
//   built, so the levels only the scan needs share one octave's memory.
// - The scan skips groups of 4 samples that fail necessary conditions of the
//   pre-test and the extremum test, evaluated 4 at a time; in the remaining
//   groups the whole extremum test runs 4 at a time (this level first, the
//   levels above and below only for the groups still in), and only the
//   samples that pass it get the full tests one by one (with AVX-512, the
//   same tests run on groups of 16 first). Rows are scanned
//   with their three intervals together, so that the level rows around
//   them stay in cache, and the new rows of the next step's neighbour
//   levels are prefetched.
// - Gradients are computed on first use and kept for the rest of the pass
//   over the keypoints: a keypoint's orientation histogram and
//   its descriptors share them, and so do the overlapping windows of nearby
//   keypoints.
// - The windows are clipped to the samples that have a gradient once per
//   row, and read row by row, instead of testing every sample's bounds; the
//   level row the next window row needs is prefetched.
// - The rounding and wrapping of gradient directions into bins choose by
//   comparison instead of branching. With AVX-512, the bins of a window row
//   are formed eight at a time and the histogram is held in registers, a
//   sample added to its bin's lane under a one-lane mask.
// - The descriptor histogram has a margin of one cell on every side, so a
//   sample is distributed without tests of the cell bounds.
// - A sample's shares of two neighbouring orientation bins are formed and
//   added two lanes at a time; where the processor has AVX-512, the samples
//   of a window row are distributed eight at a time instead (the shares
//   formed in vector lanes, a cell's bins added as one register under a
//   mask of the sample's two bins).
// - The four samples of a descriptor window a quarter turn apart have the
//   same weight, bit for bit; it is computed once for the four.
// - Where the processor has AVX-512, the grid coordinates of a window row's
//   samples are computed eight at a time, and the samples inside the grid
//   packed together, before their gradients are read.
// - The 3 x 3 Newton systems use fixed-size matrices on the stack, the
//   library's SVD routine is called without its generic array handling, and
//   the pseudo-inverse is formed from it by our own fixed-size loops.
#include "SIFT/sift.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <opencv2/core/hal/hal.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/descriptor_kernel.h"
#include "SIFT/orientation_kernel.h"
#include "SIFT/scan_kernel.h"
#include "SIFT/sift_internal.h"
#include "SIFT/utils.h"

namespace sift_internal {
namespace {

// Line numbers the fatal "NULL pointer error" prints for a missing image and
// a missing result location (the latter cannot happen with a reference).
constexpr int kNullImageLine = 121;

// Strips shorter than this spend more time re-filtering the rows above and
// below them than they save.
constexpr int kMinStripRows = 24;

constexpr double kTwoPi = 2.0 * CV_PI;

// Floor of a value well inside the int range, without a library call: the
// truncation toward zero, one less for negative non-integers.
inline int floor_small(double value) {
  const int truncated = static_cast<int>(value);
  return truncated - (value < truncated ? 1 : 0);
}

// round_half_even of a value in [0, 2^31) as an int. The same integer, with
// the cases chosen by comparisons instead of branches: the fraction of a
// gradient's bin is above or below one half about equally often, and a
// mispredicted branch per sample cost more than the arithmetic.
inline int round_half_even_non_negative(double value) {
  const int lower = static_cast<int>(value);  // the floor, value being >= 0
  const double fraction = value - lower;      // exact
  return lower + static_cast<int>((fraction > 0.5) | ((fraction == 0.5) & ((lower & 1) != 0)));
}

inline double sample(const cv::Mat& image, int r, int c) {
  return static_cast<double>(image.ptr<float>(r)[c]);
}

// Number of horizontal strips a level of `rows` rows is cut into.
int strip_count(int rows) {
  return std::max(1, std::min(cv::getNumThreads(), rows / kMinStripRows));
}

// Row range of strip s of n over `rows` rows.
cv::Range strip_rows(int rows, int s, int n) {
  return cv::Range(static_cast<int>(static_cast<int64_t>(rows) * s / n),
                   static_cast<int>(static_cast<int64_t>(rows) * (s + 1) / n));
}

void blur_strip(const cv::Mat& src, cv::Mat& dst, const cv::Range& rows, double sigma) {
  cv::Mat dst_strip = dst.rowRange(rows);
  // Kernel size 0 x 0: the library derives it from sigma, as the legacy
  // smoothing call with aperture 0 did (round(8 sigma + 1), made odd, for
  // float images).
  cv::GaussianBlur(src.rowRange(rows), dst_strip, cv::Size(0, 0), sigma, sigma,
                   cv::BORDER_REPLICATE);
}

// Blurs `src` into `dst` and, when `dog` is given, sets it to dst - src.
void blur_level_and_difference(const cv::Mat& src, cv::Mat& dst, double sigma, cv::Mat* dog) {
  CV_Assert(src.type() == CV_32FC1 && src.data != dst.data);
  dst.create(src.size(), CV_32FC1);
  if (dog) dog->create(src.size(), CV_32FC1);
  const int n = strip_count(src.rows);
  auto run = [&](const cv::Range& strips) {
    for (int s = strips.start; s < strips.end; ++s) {
      const cv::Range rows = strip_rows(src.rows, s, n);
      blur_strip(src, dst, rows, sigma);
      if (dog) {
        cv::Mat dog_strip = dog->rowRange(rows);
        cv::subtract(dst.rowRange(rows), src.rowRange(rows), dog_strip);
      }
    }
  };
  if (n == 1) {
    run(cv::Range(0, 1));
  } else {
    cv::parallel_for_(cv::Range(0, n), run, n);
  }
}

void resize_pyramid(Pyramid& pyramid, int octaves, int levels) {
  pyramid.resize(static_cast<std::size_t>(octaves));
  for (auto& octave : pyramid) octave.resize(static_cast<std::size_t>(levels));
}

// Level 0 of octave o > 0: level 3 of octave o - 1 decimated to half width
// and height (integer division) by nearest-neighbour resizing.
void decimate(const cv::Mat& src, cv::Mat& dst) {
  cv::resize(src, dst, cv::Size(src.cols / 2, src.rows / 2), 0, 0, cv::INTER_NEAREST);
}

// Builds octave `o` of both pyramids (octave o - 1 built already); `dog` may
// be null for the Gaussian pyramid alone.
void build_octave(const cv::Mat& base, int o,
                  const std::array<double, kGaussianLevels>& increments, Pyramid& gauss,
                  Pyramid* dog) {
  auto& levels = gauss[static_cast<std::size_t>(o)];
  if (o == 0) {
    if (levels[0].data != base.data) base.copyTo(levels[0]);
  } else {
    decimate(gauss[static_cast<std::size_t>(o - 1)][kIntervals], levels[0]);
  }
  for (int i = 1; i < kGaussianLevels; ++i) {
    cv::Mat* dog_level = dog ? &(*dog)[static_cast<std::size_t>(o)][i - 1] : nullptr;
    blur_level_and_difference(levels[i - 1], levels[i], increments[i], dog_level);
  }
}

// Builds both pyramids; `dog` may be null for the Gaussian pyramid alone.
void build_pyramids(const cv::Mat& base, int octaves, double sigma, Pyramid& gauss,
                    Pyramid* dog) {
  const auto increments = gaussian_increments(sigma);
  resize_pyramid(gauss, octaves, kGaussianLevels);
  if (dog) resize_pyramid(*dog, octaves, kDogLevels);
  for (int o = 0; o < octaves; ++o) build_octave(base, o, increments, gauss, dog);
}

// Derivatives of the DoG at one location, read once for the Newton step and
// the refined contrast.
struct LocalDerivatives {
  cv::Vec3d gradient;
  cv::Matx33d hessian;
};

LocalDerivatives derivatives(const Pyramid& dog, int octave, int interval, int r, int c) {
  const auto& levels = dog[static_cast<std::size_t>(octave)];
  const cv::Mat& prev = levels[interval - 1];
  const cv::Mat& cur = levels[interval];
  const cv::Mat& next = levels[interval + 1];
  const double v = sample(cur, r, c);
  LocalDerivatives d;
  d.gradient = cv::Vec3d((sample(cur, r, c + 1) - sample(cur, r, c - 1)) / 2.0,
                         (sample(cur, r + 1, c) - sample(cur, r - 1, c)) / 2.0,
                         (sample(next, r, c) - sample(prev, r, c)) / 2.0);
  const double dxx = sample(cur, r, c + 1) + sample(cur, r, c - 1) - 2.0 * v;
  const double dyy = sample(cur, r + 1, c) + sample(cur, r - 1, c) - 2.0 * v;
  const double dss = sample(next, r, c) + sample(prev, r, c) - 2.0 * v;
  const double dxy = (sample(cur, r + 1, c + 1) - sample(cur, r + 1, c - 1) -
                      sample(cur, r - 1, c + 1) + sample(cur, r - 1, c - 1)) / 4.0;
  const double dxs = (sample(next, r, c + 1) - sample(next, r, c - 1) -
                      sample(prev, r, c + 1) + sample(prev, r, c - 1)) / 4.0;
  const double dys = (sample(next, r + 1, c) - sample(next, r - 1, c) -
                      sample(prev, r + 1, c) + sample(prev, r - 1, c)) / 4.0;
  d.hessian = cv::Matx33d(dxx, dxy, dxs,
                          dxy, dyy, dys,
                          dxs, dys, dss);
  return d;
}

// -1 * inverse * gradient, summed in the order of a general matrix product.
cv::Vec3d newton_offset(const cv::Matx33d& inverse, const cv::Vec3d& g) {
  cv::Vec3d x;
  for (int k = 0; k < 3; ++k) {
    x[k] = -(inverse(k, 0) * g[0] + inverse(k, 1) * g[1] + inverse(k, 2) * g[2]);
  }
  return x;
}

double contrast_from(double value, const cv::Vec3d& g, const cv::Vec3d& x) {
  const double dot = g[0] * x[0] + g[1] * x[1] + g[2] * x[2];
  return value + 0.5 * dot;
}

inline bool gradient_at(const cv::Mat& level, int r, int c, double& magnitude,
                        double& direction) {
  if (!(r > 0 && r < level.rows - 1 && c > 0 && c < level.cols - 1)) return false;
  const float* row = level.ptr<float>(r);
  const double dx = static_cast<double>(row[c + 1]) - static_cast<double>(row[c - 1]);
  const double dy = static_cast<double>(level.ptr<float>(r - 1)[c]) -
                    static_cast<double>(level.ptr<float>(r + 1)[c]);
  magnitude = std::sqrt(dx * dx + dy * dy);
  direction = std::atan2(dy, dx);
  return true;
}

// The rows above, at and below an inner row of a level: the gradient at any
// inner column of that row, by the expressions of gradient_at.
struct PixelRows {
  const float* above;
  const float* row;
  const float* below;

  PixelRows(const cv::Mat& level, int r)
      : above(level.ptr<float>(r - 1)), row(level.ptr<float>(r)), below(level.ptr<float>(r + 1)) {}

  [[gnu::always_inline]] void gradient(int c, double& magnitude, double& direction) const {
    const double dx = static_cast<double>(row[c + 1]) - static_cast<double>(row[c - 1]);
    const double dy = static_cast<double>(above[c]) - static_cast<double>(below[c]);
    magnitude = std::sqrt(dx * dx + dy * dy);
    direction = std::atan2(dy, dx);
  }
};

// A window row's gradients read the level rows above and below it, so the
// next window row needs one level row that no earlier row read: row r + 2
// when row r is read. Its pixels are asked for while row r's gradients are
// computed, and arrive while the arc tangents run. In the order the windows
// are read the processor's own prefetcher does not foresee them (a few cache
// lines of one row, then of the next, a level row apart), and on graf the
// loads waiting for them were the costliest line of the gradients; the
// prefetch takes 3 to 4 % off the one-thread extraction.
constexpr int kPrefetchRowsAhead = 2;

// Prefetches columns first to last (clipped to the row) of row r of `level`.
inline void prefetch_columns(const cv::Mat& level, int r, int first, int last) {
  const float* row = level.ptr<float>(r);
  const float* p = row + std::max(first, 0);
  const float* end = row + std::min(last, level.cols - 1);
  constexpr int kFloatsPerLine = 16;
#if defined(__x86_64__) || defined(__i386__)
  // As an instruction of its own: GCC 12 at -O3 dropped every prefetch
  // __builtin_prefetch asked for in these loops (none in the object code).
  for (; p < end; p += kFloatsPerLine) asm volatile("prefetcht0 %0" : : "m"(*p));
  asm volatile("prefetcht0 %0" : : "m"(*end));
#else
  for (; p < end; p += kFloatsPerLine) __builtin_prefetch(p);
  __builtin_prefetch(end);
#endif
}

// Prefetches columns first - 1 to last + 1 of row r + kPrefetchRowsAhead of
// `level`, where that row exists.
inline void prefetch_row_ahead(const cv::Mat& level, int r, int first, int last) {
  r += kPrefetchRowsAhead;
  if (r < level.rows) prefetch_columns(level, r, first - 1, last + 1);
}

// Prefetches what the window row after row i of `gradients` (either reader
// below) needs for its columns j_first to j_last.
template <typename Gradients>
inline void prefetch_next_row(const Gradients& gradients, int i, int j_first, int j_last) {
  prefetch_row_ahead(gradients.level, gradients.r + i, gradients.c + j_first,
                     gradients.c + j_last);
}

// The gradients of a window around (r, c) of a level are read one row at a
// time: row(i) is row r + i, which the caller keeps inside the outermost
// rows, and its get(j) is column c + j, kept inside the outermost columns
// (the samples outside have no gradient and add nothing). So the bounds are
// tested once per row, not once per sample.

// Gradients read straight from the level.
struct LevelGradients {
  const cv::Mat& level;
  int r, c;

  struct Row {
    PixelRows pixels;
    int c;
    void get(int j, double& magnitude, double& direction) const {
      pixels.gradient(c + j, magnitude, direction);
    }
  };
  Row row(int i) const { return Row{PixelRows(level, r + i), c}; }
};

// Gradients of the Gaussian levels, each computed on first use and kept for
// the later uses in the same pass over the keypoints: the orientation window
// and the descriptor windows of a keypoint overlap, so do the windows of
// nearby keypoints, and a direction costs an arc tangent.
// The entries are mapped directly by row and column, kRows x kColumns
// pixels: wider than any window, and higher than all but the windows of the
// largest octave scales (above 3), whose last rows take the entries of their
// first. A quarter of the entries of a 128 x 256 cache miss barely more often
// (on graf 0.49 of the reads against 0.47), and 15 threads' caches fit in 3 MB.
// An entry is recognised by the address of its pixel, which names the level
// and the position. A cache serves one pass at a time (the level buffers are
// reused by the next image): the addresses are cleared when a pass first
// takes it, so a hit is the gradient of the same sample of the same level in
// this pass, and the values are those of PixelRows::gradient.
//
// The caches belong to a workspace and serve all its later passes, in a
// mapping of their own that stays: a fresh mapping for every pass cost a
// fault and a flush of every thread's address translations per page, all
// threads contending for the same page table.
class GradientCache {
 public:
  static constexpr unsigned kRows = 64, kColumns = 128;
  // A null pixel: the entry is empty.
  struct Slot {
    double magnitude, direction;
    const float* pixel;
  };

  GradientCache() {
    void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    slots_ = static_cast<Slot*>(p);
  }
  GradientCache(const GradientCache&) = delete;
  GradientCache& operator=(const GradientCache&) = delete;
  ~GradientCache() { (void)::munmap(slots_, kBytes); }

  // Forgets every entry, once per pass: `pass` numbers the passes.
  void start(std::uint64_t pass) {
    if (pass_ == pass) return;
    pass_ = pass;
    for (std::size_t k = 0; k < std::size_t{kRows} * kColumns; ++k) slots_[k].pixel = nullptr;
  }

  // The entries of row r: column c is entry c % kColumns.
  Slot* row(int r) { return slots_ + (static_cast<unsigned>(r) % kRows) * kColumns; }

 private:
  static constexpr std::size_t kBytes = sizeof(Slot) * kRows * kColumns;
  Slot* slots_ = nullptr;
  std::uint64_t pass_ = 0;
};

// Objects not in use, shared by all threads. take() hands out the one given
// back last, whose memory is the likeliest to be warm in the taker's cache,
// or a new one when none is idle, so that as many are made as were ever in
// use at once. A Lease takes one for its life and gives it back however its
// scope ends.
template <typename T>
class IdlePool {
 public:
  class Lease {
   public:
    explicit Lease(IdlePool& pool) : pool_(pool), object_(pool.take()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give(std::move(object_)); }
    T& get() { return *object_; }

   private:
    IdlePool& pool_;
    std::unique_ptr<T> object_;
  };

  std::unique_ptr<T> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<T> object = std::move(idle_.back());
        idle_.pop_back();
        return object;
      }
    }
    return std::make_unique<T>();
  }
  void give(std::unique_ptr<T> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(object));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> idle_;
};

// The caches of a workspace, each used by one task at a time: as many are
// made as tasks of the workspace's calls ever ran at once (at most one per
// thread), and a task mostly gets back the cache its thread used last (the
// most recently returned one). A task starts the pass on the cache it takes.
using GradientCaches = IdlePool<GradientCache>;

// The cached gradients around one keypoint.
struct CachedGradients {
  GradientCache& cache;
  const cv::Mat& level;
  int r, c;

  struct Row {
    PixelRows pixels;
    GradientCache::Slot* slots;
    int c;
    [[gnu::always_inline]] void get(int j, double& magnitude, double& direction) const {
      const int column = c + j;
      GradientCache::Slot& slot = slots[static_cast<unsigned>(column) % GradientCache::kColumns];
      const float* pixel = pixels.row + column;
      if (slot.pixel != pixel) {
        pixels.gradient(column, slot.magnitude, slot.direction);
        slot.pixel = pixel;
      }
      magnitude = slot.magnitude;
      direction = slot.direction;
    }
  };
  Row row(int i) const { return Row{PixelRows(level, r + i), cache.row(r + i), c}; }
};

// The processor has the vector loops' instructions (and the system saves
// their registers), and the library was built with them.
bool vector_loop_supported() {
#ifdef SCENEWATCH_AVX512_SIFT
  static const bool supported =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return supported;
#else
  return false;
#endif
}

std::atomic<DetectorLoop> selected_loop{DetectorLoop::kFastest};

bool vector_loop_selected() {
  return selected_loop.load(std::memory_order_relaxed) == DetectorLoop::kFastest &&
         vector_loop_supported();
}

// The rows i of a window of half-width `radius` around row r of `level` whose
// samples have a gradient, and the same for the columns j around c.
inline void inner_offsets(int radius, int centre, int size, int& first, int& last) {
  first = std::max(-radius, 1 - centre);
  last = std::min(radius, size - 2 - centre);
}

// Adds w * magnitude to the bin of a direction in [-pi, pi].
inline void add_to_orientation_bin(OrientationHistogram& hist, double magnitude, double direction,
                                   double w) {
  int bin = round_half_even_non_negative(kOrientationBins * (direction + CV_PI) / kTwoPi);
  if (bin >= kOrientationBins) bin = 0;
  hist[static_cast<std::size_t>(bin)] += w * magnitude;
}

template <typename Gradients>
OrientationHistogram orientation_histogram_from(Gradients&& gradients, int radius, double sigma_w) {
  OrientationHistogram hist{};
  const double exp_denom = 2.0 * sigma_w * sigma_w;
  // The weight depends on i^2 + j^2 only; each distinct value is computed
  // once (NaN marks a value not computed yet).
  thread_local std::vector<double> weights;
  weights.assign(2 * static_cast<std::size_t>(radius) * static_cast<std::size_t>(radius) + 1,
                 std::numeric_limits<double>::quiet_NaN());
  int i_first, i_last, j_first, j_last;
  inner_offsets(radius, gradients.r, gradients.level.rows, i_first, i_last);
  inner_offsets(radius, gradients.c, gradients.level.cols, j_first, j_last);
#ifdef SCENEWATCH_AVX512_SIFT
  if (vector_loop_selected()) {
    // A row's samples gathered, then added eight bins at a time; the
    // histogram with room for whole vectors.
    thread_local std::vector<double> magnitudes, directions, row_weights;
    const std::size_t width = static_cast<std::size_t>(std::max(j_last - j_first + 1, 0));
    if (magnitudes.size() < width) {
      for (auto* v : {&magnitudes, &directions, &row_weights}) v->resize(width);
    }
    alignas(64) double padded[kOrientationBins + 4] = {};
    for (int i = i_first; i <= i_last; ++i) {
      const auto row = gradients.row(i);
      prefetch_next_row(gradients, i, j_first, j_last);
      std::size_t k = 0;
      for (int j = j_first; j <= j_last; ++j, ++k) {
        row.get(j, magnitudes[k], directions[k]);
        double& w = weights[static_cast<std::size_t>(i * i + j * j)];
        if (std::isnan(w)) w = std::exp(-(i * i + j * j) / exp_denom);
        row_weights[k] = w;
      }
      orientation_row_avx512(padded, static_cast<int>(k), magnitudes.data(), directions.data(),
                             row_weights.data());
    }
    std::copy(padded, padded + kOrientationBins, hist.begin());
    return hist;
  }
#endif
  for (int i = i_first; i <= i_last; ++i) {
    const auto row = gradients.row(i);
    prefetch_next_row(gradients, i, j_first, j_last);
    for (int j = j_first; j <= j_last; ++j) {
      double magnitude, direction;
      row.get(j, magnitude, direction);
      double& w = weights[static_cast<std::size_t>(i * i + j * j)];
      if (std::isnan(w)) w = std::exp(-(i * i + j * j) / exp_denom);
      add_to_orientation_bin(hist, magnitude, direction, w);
    }
  }
  return hist;
}

// The descriptor histogram with a margin of one cell on every side, so that
// the distribution of a sample needs no test of the cell bounds (the tests
// went one way or the other along a row of samples, often mispredicted):
// the shares that fall into the margin are dropped by unpad(). Every inner
// entry receives the same additions in the same order as with bound tests.
constexpr int kPaddedWidth = kDescriptorWidth + 2;
using PaddedHistogram = std::array<double, kPaddedWidth * kPaddedWidth * kDescriptorBins>;

// Trilinear distribution of one sample over the 8 entries around it. Cell
// coordinates lie in (-1, 4) and the bin in [0, 8], so the floors fit in an
// int; a bin of exactly 8 (a direction a hair below 2 pi after the
// multiplication) wraps to 0 like bin 7's upper neighbour.
// Always inlined into the sample loops (the compiler stopped doing so once
// it is called from several places, and the call cost a fifth more
// instructions).
[[gnu::always_inline]] inline void distribute_padded(PaddedHistogram& hist, double cell_row,
                                                     double cell_col, double orientation_bin,
                                                     double magnitude) {
  const int r0 = floor_small(cell_row);
  const int c0 = floor_small(cell_col);
  const int o0 = static_cast<int>(orientation_bin);  // the floor: the bin is never negative
  const double dr = cell_row - r0;
  const double dc = cell_col - c0;
  const double d_o = orientation_bin - o0;
  // Cell -1 is margin cell 0.
  double* const corner = hist.data() + ((r0 + 1) * kPaddedWidth + (c0 + 1)) * kDescriptorBins;
  // o0 is 0 to 8 (the bin is never negative): masking is modulo 8.
  const unsigned lower = static_cast<unsigned>(o0) & (kDescriptorBins - 1);
  const unsigned upper = static_cast<unsigned>(o0 + 1) & (kDescriptorBins - 1);
#if CV_SIMD128_64F
  // The same products and sums two lanes at a time: a lane of a vector
  // operation rounds exactly as the scalar operation does.
  const cv::v_float64x2 bins(1.0 - d_o, d_o);
  for (int a = 0; a <= 1; ++a) {
    const double v_r = magnitude * (a == 0 ? 1.0 - dr : dr);
    double* cell = corner + a * kPaddedWidth * kDescriptorBins;
    const cv::v_float64x2 left = cv::v_setall_f64(v_r * (1.0 - dc)) * bins;
    const cv::v_float64x2 right = cv::v_setall_f64(v_r * dc) * bins;
    if (lower + 1 == upper) {
      cv::v_store(cell + lower, cv::v_load(cell + lower) + left);
      cv::v_store(cell + kDescriptorBins + lower, cv::v_load(cell + kDescriptorBins + lower) + right);
    } else {
      double shares[4];
      cv::v_store(shares, left);
      cv::v_store(shares + 2, right);
      cell[lower] += shares[0];
      cell[upper] += shares[1];
      cell[kDescriptorBins + lower] += shares[2];
      cell[kDescriptorBins + upper] += shares[3];
    }
  }
#else
  for (int a = 0; a <= 1; ++a) {
    const double v_r = magnitude * (a == 0 ? 1.0 - dr : dr);
    for (int b = 0; b <= 1; ++b) {
      const double v_c = v_r * (b == 0 ? 1.0 - dc : dc);
      double* cell = corner + (a * kPaddedWidth + b) * kDescriptorBins;
      cell[lower] += v_c * (1.0 - d_o);
      cell[upper] += v_c * d_o;
    }
  }
#endif
}

inline PaddedHistogram pad(const DescriptorHistogram& hist) {
  PaddedHistogram padded{};
  for (int r = 0; r < kDescriptorWidth; ++r) {
    for (int c = 0; c < kDescriptorWidth; ++c) {
      const double* from = hist.data() + (r * kDescriptorWidth + c) * kDescriptorBins;
      std::copy(from, from + kDescriptorBins,
                padded.data() + ((r + 1) * kPaddedWidth + (c + 1)) * kDescriptorBins);
    }
  }
  return padded;
}

inline DescriptorHistogram unpad(const PaddedHistogram& padded) {
  DescriptorHistogram hist;
  for (int r = 0; r < kDescriptorWidth; ++r) {
    for (int c = 0; c < kDescriptorWidth; ++c) {
      const double* from = padded.data() + ((r + 1) * kPaddedWidth + (c + 1)) * kDescriptorBins;
      std::copy(from, from + kDescriptorBins,
                hist.data() + (r * kDescriptorWidth + c) * kDescriptorBins);
    }
  }
  return hist;
}

// The floor and the ceiling of a value as ints, through the truncation
// where the value is well inside the int range (no library call: these run
// twice for every row of every descriptor window).
inline int floor_int(double value) {
  constexpr double kFloorSmallLimit = 1e9;
  return std::fabs(value) < kFloorSmallLimit ? floor_small(value)
                                             : static_cast<int>(std::floor(value));
}
inline int ceiling_int(double value) { return -floor_int(-value); }

// Narrows [first, last] to the j for which (j * slope + offset) / width may
// lie in the grid's (-2.5, 2.5) cell widths, with 2 samples to spare.
inline void narrow_to_grid(double slope, double offset, double width, int& first, int& last) {
  // Below this slope the samples barely move across the grid: the bounds
  // (+-half - offset) / slope run far outside the int range and narrowing
  // would save nothing, so the range is kept whole.
  constexpr double kMinNarrowingSlope = 1e-3;
  if (std::fabs(slope) < kMinNarrowingSlope) return;
  const double half = 0.5 * (kDescriptorWidth + 1) * width;  // beyond every cell edge
  double a = (-half - offset) / slope;
  double b = (half - offset) / slope;
  if (a > b) std::swap(a, b);
  first = std::max(first, floor_int(a) - 2);
  last = std::min(last, ceiling_int(b) + 2);
}

// Narrows [first, last] to the columns of window row i whose samples may
// lie in the grid rotated by (cos_t, sin_t); false when none can. Columns
// outside the rotated grid are skipped without their rotation: the range is
// widened by 2 samples on each side, and each sample in it is still tested
// exactly (so are the samples without a gradient).
inline bool grid_columns(int i, double cos_t, double sin_t, double width, int& first, int& last) {
  narrow_to_grid(cos_t, -i * sin_t, width, first, last);
  narrow_to_grid(sin_t, i * cos_t, width, first, last);
  return first <= last;
}

// The grid coordinates (before the shift to cells) and the weight of a
// sample (a, b) with a > 0 and b >= 0, or of the centre; `stamp` names the
// descriptor they were computed for.
struct GridSample {
  double u, v, w;
  std::uint64_t stamp;
};

// The four samples a quarter turn apart, (i, j), (j, -i), (-i, -j) and
// (-j, i), have the same grid coordinates up to order and sign, bit for bit:
// negating an operand of a product, a sum or a quotient negates the rounded
// result (rounding to nearest is symmetric), and a sum does not depend on
// the order of its two terms. With (u, v) those of (a, b):
//   (b, -a) has (-v, u),  (-a, -b) has (-u, -v),  (-b, a) has (v, -u),
// and u^2 + v^2, so the weight, is the same for all four. Each sample is
// therefore mapped to the one of its four in the quadrant a > 0, b >= 0
// (the centre to itself), whose coordinates and weight are computed once
// per descriptor; only the sign of a zero coordinate can differ from the
// direct expression, which changes neither the cell nor the weight.
// The four cases by the position of (i, j):
//   0: i > 0, j >= 0       (a, b) = (i, j),    (u, v) = ( u,  v)
//   1: i >= 0, j < 0       (a, b) = (-j, i),   (u, v) = (-v,  u)
//   2: i < 0, j <= 0       (a, b) = (-i, -j),  (u, v) = (-u, -v)
//   3: i <= 0, j > 0, and the centre
//                          (a, b) = (j, -i),   (u, v) = ( v, -u)
template <int kTurn>
struct QuarterTurn {
  static void quadrant(int i, int j, int& a, int& b) {
    if (kTurn == 0) { a = i; b = j; }
    if (kTurn == 1) { a = -j; b = i; }
    if (kTurn == 2) { a = -i; b = -j; }
    if (kTurn == 3) { a = j; b = -i; }
  }
  static void turn(const GridSample& g, double& u, double& v) {
    if (kTurn == 0) { u = g.u; v = g.v; }
    if (kTurn == 1) { u = -g.v; v = g.u; }
    if (kTurn == 2) { u = -g.u; v = -g.v; }
    if (kTurn == 3) { u = g.v; v = -g.u; }
  }
};

// The weight alone of such a sample, for the vector loops (their grid
// coordinates come from the direct expressions, which equal the quadrant's
// up to the sign of a zero: neither the cell nor the weight changes).
struct GridWeight {
  double w;
  std::uint64_t stamp;
};

// The constants of one descriptor's window: its rotation, the width of a
// grid cell in samples and the Gaussian weighting over the grid.
struct DescriptorWindow {
  double cos_t, sin_t, bins_per_rad, exp_denom, hist_width;
  int radius;
  std::size_t stride;  // quadrant entries a row: radius + 1

  DescriptorWindow(double orientation, double octave_scale)
      : cos_t(std::cos(orientation)),
        sin_t(std::sin(orientation)),
        bins_per_rad(kDescriptorBins / kTwoPi),
        exp_denom(kDescriptorWidth * kDescriptorWidth * 0.5),
        hist_width(3.0 * octave_scale),
        radius(descriptor_radius(octave_scale)),
        stride(static_cast<std::size_t>(radius) + 1) {}

  // The grid coordinates (before the shift to cells) of sample (a, b).
  void grid_point(int a, int b, double& u, double& v) const {
    u = (b * cos_t - a * sin_t) / hist_width;
    v = (b * sin_t + a * cos_t) / hist_width;
  }
  // The weight of a sample at grid coordinates (u, v).
  double weight(double u, double v) const { return std::exp(-(v * v + u * u) / exp_denom); }
};

// A thread's entries of the quadrant samples (a, b), at a * stride + b, each
// computed on first use in a descriptor and valid while its stamp is the
// descriptor's. Kept from one descriptor to the next.
template <typename Entry>
struct QuadrantEntries {
  std::vector<Entry> entries;
  std::uint64_t stamp = 0;

  // Starts a descriptor of `window`'s size; returns its stamp.
  std::uint64_t start(const DescriptorWindow& window) {
    const std::size_t count = window.stride * window.stride;
    if (entries.size() < count) entries.resize(count, Entry{});
    return ++stamp;
  }
};

// The quadrant sample of (i, j), as QuarterTurn<turn>::quadrant gives it.
inline void quadrant_of(int i, int j, int& a, int& b) {
  if (i > 0 && j >= 0) {
    a = i;
    b = j;
  } else if (i >= 0 && j < 0) {
    a = -j;
    b = i;
  } else if (i < 0 && j <= 0) {
    a = -i;
    b = -j;
  } else {
    a = j;
    b = -i;
  }
}

// The samples of one window row that fall into the grid, in column order:
// their columns, cell coordinates, weighted magnitudes and directions, for
// the vector loops of descriptor_kernel_avx512.cc, which test a row against
// the grid and distribute its samples eight at a time. distribute() on
// other processors, or with the scalar loops chosen, adds them one by one:
// either way each entry receives the same sums in the same order.
struct RowSamples {
  // A vector's lanes past the last sample.
  static constexpr std::size_t kSlack = 8;
  std::vector<int> column;
  std::vector<double> cell_row, cell_col, magnitude, direction;

  // Room for `count` samples.
  void reserve(int count) {
    const std::size_t room = static_cast<std::size_t>(count) + kSlack;
    if (column.size() >= room) return;
    column.resize(room);
    for (auto* v : {&cell_row, &cell_col, &magnitude, &direction}) v->resize(room);
  }

#ifdef SCENEWATCH_AVX512_SIFT
  // The columns first..last of window row i inside the grid (their column
  // and cell coordinates), by the vector loop; returns their number.
  int find_in_grid(int i, int first, int last, double cos_t, double sin_t, double hist_width) {
    reserve(last - first + 1);
    return grid_row_avx512(i, first, last, cos_t, sin_t, hist_width, column.data(),
                           cell_row.data(), cell_col.data());
  }
#endif

  // Adds the first `count` samples to `hist` in their order, each as
  // distribute_padded does, with the bin from its direction relative to
  // `orientation` turned into [0, 2 pi).
  void distribute(PaddedHistogram& hist, int count, double orientation, double bins_per_rad) {
#ifdef SCENEWATCH_AVX512_SIFT
    if (vector_loop_selected()) {
      distribute_row_avx512(hist.data(), count, cell_row.data(), cell_col.data(),
                            magnitude.data(), direction.data(), orientation, bins_per_rad);
      return;
    }
#endif
    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
      double delta = direction[k] - orientation;
      // The first turn as a selection, not a branch: the difference is
      // negative about half of the time. The loops add any further turn.
      delta = delta < 0.0 ? delta + kTwoPi : delta;
      while (delta < 0.0) delta += kTwoPi;
      while (delta >= kTwoPi) delta -= kTwoPi;
      distribute_padded(hist, cell_row[k], cell_col[k], delta * bins_per_rad, magnitude[k]);
    }
  }
};

#ifdef SCENEWATCH_AVX512_SIFT
// The descriptor histogram by the vector loops: a window row's samples inside
// the grid found eight at a time, their gradients and weights gathered, then
// distributed eight at a time.
template <typename Gradients>
DescriptorHistogram descriptor_histogram_vector(Gradients&& gradients, double orientation,
                                                double octave_scale) {
  // A cell's bins on one cache line for the vector loop.
  alignas(64) PaddedHistogram hist{};
  const DescriptorWindow window(orientation, octave_scale);
  const double cos_t = window.cos_t, sin_t = window.sin_t, hist_width = window.hist_width;
  const int radius = window.radius;
  const std::size_t stride = window.stride;
  // The quadrant's weights.
  thread_local QuadrantEntries<GridWeight> weights;
  thread_local RowSamples samples;
  const std::uint64_t stamp = weights.start(window);
  GridWeight* const quadrant = weights.entries.data();

  int i_first, i_last, inner_first, inner_last;
  inner_offsets(radius, gradients.r, gradients.level.rows, i_first, i_last);
  inner_offsets(radius, gradients.c, gradients.level.cols, inner_first, inner_last);
  for (int i = i_first; i <= i_last; ++i) {
    int j_first = inner_first, j_last = inner_last;
    if (!grid_columns(i, cos_t, sin_t, hist_width, j_first, j_last)) continue;
    const int count = samples.find_in_grid(i, j_first, j_last, cos_t, sin_t, hist_width);
    if (count == 0) continue;
    const auto row = gradients.row(i);
    prefetch_next_row(gradients, i, j_first, j_last);
    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
      const int j = samples.column[k];
      int a, b;
      quadrant_of(i, j, a, b);
      GridWeight& g = quadrant[static_cast<std::size_t>(a) * stride + static_cast<std::size_t>(b)];
      if (g.stamp != stamp) {
        double u, v;
        window.grid_point(a, b, u, v);
        g.w = window.weight(u, v);
        g.stamp = stamp;
      }
      double magnitude, direction;
      row.get(j, magnitude, direction);
      samples.magnitude[k] = magnitude * g.w;
      samples.direction[k] = direction;
    }
    samples.distribute(hist, count, orientation, window.bins_per_rad);
  }
  return unpad(hist);
}
#endif

template <typename Gradients>
DescriptorHistogram descriptor_histogram_from(Gradients&& gradients, double orientation,
                                              double octave_scale) {
#ifdef SCENEWATCH_AVX512_SIFT
  if (vector_loop_selected()) return descriptor_histogram_vector(gradients, orientation, octave_scale);
#endif
  // One sample after the other.
  PaddedHistogram hist{};
  const DescriptorWindow window(orientation, octave_scale);
  const double cos_t = window.cos_t, sin_t = window.sin_t, hist_width = window.hist_width;
  const double bins_per_rad = window.bins_per_rad;
  const int radius = window.radius;
  const std::size_t stride = window.stride;
  // The quadrant's samples.
  thread_local QuadrantEntries<GridSample> entries;
  const std::uint64_t stamp = entries.start(window);
  GridSample* const quadrant = entries.entries.data();

  const auto sample = [&](auto turn, const auto& row, int i, int j) __attribute__((always_inline)) {
    using Turn = decltype(turn);
    int a, b;
    Turn::quadrant(i, j, a, b);
    GridSample& g = quadrant[static_cast<std::size_t>(a) * stride + static_cast<std::size_t>(b)];
    if (g.stamp != stamp) {
      window.grid_point(a, b, g.u, g.v);
      g.w = window.weight(g.u, g.v);
      g.stamp = stamp;
    }
    double u, v;
    Turn::turn(g, u, v);
    const double cell_row = v + kDescriptorWidth / 2 - 0.5;
    const double cell_col = u + kDescriptorWidth / 2 - 0.5;
    if (!(cell_row > -1.0 && cell_row < kDescriptorWidth && cell_col > -1.0 &&
          cell_col < kDescriptorWidth)) {
      return;
    }
    double magnitude, direction;
    row.get(j, magnitude, direction);
    double delta = direction - orientation;
    // The first turn as a selection, not a branch: the difference is
    // negative about half of the time. The loops add any further turn.
    delta = delta < 0.0 ? delta + kTwoPi : delta;
    while (delta < 0.0) delta += kTwoPi;
    while (delta >= kTwoPi) delta -= kTwoPi;
    const double bin = delta * bins_per_rad;
    distribute_padded(hist, cell_row, cell_col, bin, magnitude * g.w);
  };

  int i_first, i_last, inner_first, inner_last;
  inner_offsets(radius, gradients.r, gradients.level.rows, i_first, i_last);
  inner_offsets(radius, gradients.c, gradients.level.cols, inner_first, inner_last);
  for (int i = i_first; i <= i_last; ++i) {
    int j_first = inner_first, j_last = inner_last;
    if (!grid_columns(i, cos_t, sin_t, hist_width, j_first, j_last)) continue;
    const auto row = gradients.row(i);
    prefetch_next_row(gradients, i, j_first, j_last);
    // Left and right of the column where the case changes, in column order.
    const int split = i < 0 ? 1 : 0;
    const int left_last = std::min(j_last, split - 1);
    const int right_first = std::max(j_first, split);
    if (i > 0) {
      for (int j = j_first; j <= left_last; ++j) sample(QuarterTurn<1>(), row, i, j);
      for (int j = right_first; j <= j_last; ++j) sample(QuarterTurn<0>(), row, i, j);
    } else if (i == 0) {
      for (int j = j_first; j <= left_last; ++j) sample(QuarterTurn<1>(), row, i, j);
      for (int j = right_first; j <= j_last; ++j) sample(QuarterTurn<3>(), row, i, j);
    } else {
      for (int j = j_first; j <= left_last; ++j) sample(QuarterTurn<2>(), row, i, j);
      for (int j = right_first; j <= j_last; ++j) sample(QuarterTurn<3>(), row, i, j);
    }
  }
  return unpad(hist);
}

// Largest smoothed bin: the running maximum is replaced only by a strictly
// greater bin.
double largest_bin(const OrientationHistogram& hist) {
  double largest = hist[0];
  for (int k = 1; k < kOrientationBins; ++k) {
    if (hist[static_cast<std::size_t>(k)] > largest) largest = hist[static_cast<std::size_t>(k)];
  }
  return largest;
}

// Orientations and descriptors of one keypoint, appended to `out`; the same
// numbers as assign_orientations followed by describe_features.
void orient_and_describe(const Keypoint& keypoint, const Pyramid& gauss, GradientCache& cache,
                         std::vector<Keypoint>& out) {
  const DetectionData& d = keypoint.data;
  const cv::Mat& level = gauss[static_cast<std::size_t>(d.octave)][d.interval];
  const int radius = orientation_radius(d.octave_scale);
  const CachedGradients window{cache, level, d.row, d.col};
  OrientationHistogram hist =
      orientation_histogram_from(window, radius, kOrientationSigmaFactor * d.octave_scale);
  for (int pass = 0; pass < kOrientationSmoothPasses; ++pass) smooth_histogram(hist);
  const std::size_t first = out.size();
  add_orientation_peaks(hist, kOrientationPeakRatio * largest_bin(hist), keypoint, out);
  for (std::size_t n = first; n < out.size(); ++n) {
    Feature& feature = out[n].feature;
    finish_descriptor(descriptor_histogram_from(window, feature.orientation, d.octave_scale),
                      feature);
  }
}

// One keypoint's oriented copies for the stage-by-stage assign_orientations,
// reading the gradients straight from the level.
void orient_keypoint(const Keypoint& keypoint, const Pyramid& gauss, std::vector<Keypoint>& out) {
  const DetectionData& d = keypoint.data;
  const int radius = orientation_radius(d.octave_scale);
  const double sigma_w = kOrientationSigmaFactor * d.octave_scale;
  OrientationHistogram hist = build_orientation_histogram(
      gauss[static_cast<std::size_t>(d.octave)][d.interval], d.row, d.col, radius, sigma_w);
  for (int pass = 0; pass < kOrientationSmoothPasses; ++pass) smooth_histogram(hist);
  add_orientation_peaks(hist, kOrientationPeakRatio * largest_bin(hist), keypoint, out);
}

// The levels of both pyramids, views into one mapping laid out for the size
// of the image. An octave is built and scanned for extrema before the next
// one is built, and the keypoints are described from levels 1 to kIntervals
// of the Gaussian pyramid only; the other levels (the first and the last two
// Gaussian levels and the differences) serve one octave at a time, so every
// octave keeps them in the same memory, the first octave's. Within an
// octave two differences take the place of Gaussian levels no longer needed
// when they are made: the second difference (levels 2 - 1) that of level 0,
// which only the first blur and difference read, and the last difference
// that of the last level, which it is computed from in place, strip by
// strip (nothing else reads that level). That is a third less than a
// pyramid of separate levels (at 800 x 600, 19 MB instead of 28 MB). Large
// pages are asked for: a fault per 2 MB on the first touch.
class LevelMemory {
 public:
  LevelMemory() = default;
  LevelMemory(const LevelMemory&) = delete;
  LevelMemory& operator=(const LevelMemory&) = delete;
  ~LevelMemory() { unmap(); }

  // Points the levels of `octaves` octaves (at least one) over a base of
  // `size` into the mapping, made anew for another size.
  void lay_out(cv::Size size, int octaves, Pyramid& gauss, Pyramid& dog) {
    octaves = std::max(octaves, 1);
    const std::size_t shared = kSharedLevels * level_bytes(size);
    std::size_t bytes = shared;
    cv::Size level = size;
    for (int o = 0; o < octaves; ++o, level = cv::Size(level.width / 2, level.height / 2)) {
      bytes += kIntervals * level_bytes(level);
    }
    if (bytes != bytes_ || !data_) {
      unmap();
      map(bytes);
    }
    resize_pyramid(gauss, octaves, kGaussianLevels);
    resize_pyramid(dog, octaves, kDogLevels);
    unsigned char* own = data_ + shared;
    level = size;
    for (int o = 0; o < octaves; ++o, level = cv::Size(level.width / 2, level.height / 2)) {
      unsigned char* common = data_;
      auto& levels = gauss[static_cast<std::size_t>(o)];
      for (int i = 0; i < kGaussianLevels; ++i) {
        const bool kept = i >= 1 && i <= kIntervals;
        unsigned char*& at = kept ? own : common;
        levels[static_cast<std::size_t>(i)] = cv::Mat(level, CV_32FC1, at);
        at += level_bytes(kept ? level : size);
      }
      auto& differences = dog[static_cast<std::size_t>(o)];
      for (int i = 0; i < kDogLevels; ++i) {
        unsigned char* at = common;
        if (i == 1) {
          at = levels[0].data;
        } else if (i == kDogLevels - 1) {
          at = levels[kGaussianLevels - 1].data;
        } else {
          common += level_bytes(size);
        }
        differences[static_cast<std::size_t>(i)] = cv::Mat(level, CV_32FC1, at);
      }
    }
  }

 private:
  static constexpr std::size_t kAlign = 64;
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;
  // Full-size levels every octave uses in turn: the Gaussian levels outside
  // 1..kIntervals and the differences but the two that take their places.
  static_assert(kDogLevels == kGaussianLevels - 1 && kDogLevels > 2,
                "one difference between each two Gaussian levels");
  static constexpr std::size_t kSharedLevels = kGaussianLevels - kIntervals + kDogLevels - 2;

  static std::size_t level_bytes(cv::Size level) {
    const std::size_t bytes = static_cast<std::size_t>(level.area()) * sizeof(float);
    return (bytes + kAlign - 1) / kAlign * kAlign;
  }
  void map(std::size_t bytes) {
    if (bytes == 0) return;
    // One large page more, so that the levels start on a large page.
    const std::size_t length = bytes + kLargePage;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mapping_ = static_cast<unsigned char*>(p);
    length_ = length;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapping_);
    data_ = mapping_ + ((kLargePage - start % kLargePage) % kLargePage);
    bytes_ = bytes;
#ifdef MADV_HUGEPAGE
    (void)::madvise(data_, bytes_, MADV_HUGEPAGE);
#endif
  }
  void unmap() {
    if (mapping_) (void)::munmap(mapping_, length_);
    mapping_ = data_ = nullptr;
    length_ = bytes_ = 0;
  }

  unsigned char* mapping_ = nullptr;
  std::size_t length_ = 0;
  unsigned char* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// Buffers kept from one call to the next; a call on an image of the same
// size allocates nothing for its levels. The memory outlives the views into
// it (members go in reverse order).
struct Workspace {
  LevelMemory memory;
  GradientCaches caches;
  cv::Mat grey;
  Pyramid gauss;
  Pyramid dog;
  // The scan's slots and keypoints: emptied, not freed, so that a call
  // does not give the heap back to the system at its end and fault it in
  // again at the next.
  std::vector<std::vector<Keypoint>> found;
  std::vector<Keypoint> keypoints;
};

// The workspaces not in use, shared by all threads: calls made one after
// the other on different threads (the next reference is extracted on a
// worker while the model file is written) reuse one set of buffers instead
// of each thread keeping pyramids of its own, 0.6 GB for a camera
// photograph. Calls at the same time each take one of their own.
using WorkspacePool = IdlePool<Workspace>;

WorkspacePool& workspace_pool() {
  static WorkspacePool pool;
  return pool;
}

// A workspace of the pool for the length of one call.
class LeasedWorkspace : public WorkspacePool::Lease {
 public:
  LeasedWorkspace() : Lease(workspace_pool()) {}
};

}  // namespace

double round_half_even(double value) {
  // floor_small goes through int: below this magnitude the value and its
  // floor are well inside the int range (2^31 ~ 2.1e9); larger ones take
  // std::floor.
  constexpr double kFloorSmallLimit = 1e9;
  const double lower = std::fabs(value) < kFloorSmallLimit ? static_cast<double>(floor_small(value))
                                                           : std::floor(value);
  const double fraction = value - lower;  // exact for every finite double
  if (fraction > 0.5) return lower + 1.0;
  if (fraction < 0.5) return lower;
  return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

void make_base_image(const cv::Mat& image, double sigma, cv::Mat& base, cv::Mat& grey,
                     cv::Mat& scratch) {
  if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3)) {
    CV_Error(cv::Error::StsUnsupportedFormat,
             "feature extraction needs an 8-bit image with 1 or 3 channels");
  }
  // The pre-blur below needs sigma above the assumed camera blur of 0.5 px.
  if (!(sigma > 0.5) || !std::isfinite(sigma)) {
    CV_Error(cv::Error::StsOutOfRange, "feature extraction needs a finite sigma above 0.5");
  }
  const cv::Mat* source = &image;
  if (image.channels() == 3) {
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    source = &grey;
  }
  scratch.create(image.size(), CV_32FC1);
  const int n = strip_count(image.rows);
  cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& strips) {
    for (int s = strips.start; s < strips.end; ++s) {
      const cv::Range rows = strip_rows(image.rows, s, n);
      cv::Mat out = scratch.rowRange(rows);
      source->rowRange(rows).convertTo(out, CV_32F, 1.0 / kMaxGreyValue, 0.0);
    }
  });
  // Held in single precision: the width of every kernel and therefore every
  // feature depends on the exact value.
  const float sigma_pre = static_cast<float>(std::sqrt(sigma * sigma - 0.25));
  if (base.data == scratch.data) base.release();
  blur_level_and_difference(scratch, base, static_cast<double>(sigma_pre), nullptr);
}

cv::Mat make_base_image(const cv::Mat& image, double sigma) {
  cv::Mat base, grey, scratch;
  make_base_image(image, sigma, base, grey, scratch);
  return base;
}

int octave_count(int width, int height) {
  const int smaller = std::min(width, height);
  if (smaller <= 0) return 0;
  const float log_side = static_cast<float>(std::log(static_cast<double>(smaller)));
  return static_cast<int>(static_cast<double>(log_side) / std::log(2.0) - 2.0);
}

std::array<double, kGaussianLevels> gaussian_increments(double sigma) {
  std::array<double, kGaussianLevels> increments{};
  const double k = std::pow(2.0, 1.0 / kIntervals);
  for (int i = 1; i < kGaussianLevels; ++i) {
    const double total = sigma * std::pow(k, i);
    const double previous = sigma * std::pow(k, i - 1);
    increments[static_cast<std::size_t>(i)] = std::sqrt(total * total - previous * previous);
  }
  return increments;
}


void make_gaussian_pyramid(const cv::Mat& base, int octaves, double sigma, Pyramid& gauss) {
  build_pyramids(base, std::max(octaves, 0), sigma, gauss, nullptr);
}

void make_dog_pyramid(const Pyramid& gauss, int octaves, Pyramid& dog) {
  octaves = std::max(octaves, 0);
  resize_pyramid(dog, octaves, kDogLevels);
  for (int o = 0; o < octaves; ++o) {
    for (int i = 0; i < kDogLevels; ++i) {
      const auto& levels = gauss[static_cast<std::size_t>(o)];
      cv::subtract(levels[i + 1], levels[i], dog[static_cast<std::size_t>(o)][i]);
    }
  }
}

bool passes_pretest(float value, double contrast_threshold) {
  return std::fabs(static_cast<double>(value)) > 0.5 * contrast_threshold / kIntervals;
}

bool is_local_extremum(const Pyramid& dog, int octave, int interval, int r, int c) {
  const auto& levels = dog[static_cast<std::size_t>(octave)];
  const double v = sample(levels[interval], r, c);
  if (v > 0) {
    for (int i = -1; i <= 1; ++i) {
      const cv::Mat& level = levels[interval + i];
      for (int dr = -1; dr <= 1; ++dr) {
        const float* row = level.ptr<float>(r + dr);
        for (int dc = -1; dc <= 1; ++dc) {
          if (static_cast<double>(row[c + dc]) > v) return false;
        }
      }
    }
  } else {
    for (int i = -1; i <= 1; ++i) {
      const cv::Mat& level = levels[interval + i];
      for (int dr = -1; dr <= 1; ++dr) {
        const float* row = level.ptr<float>(r + dr);
        for (int dc = -1; dc <= 1; ++dc) {
          if (static_cast<double>(row[c + dc]) < v) return false;
        }
      }
    }
  }
  return true;
}

cv::Vec3d dog_gradient(const Pyramid& dog, int octave, int interval, int r, int c) {
  return derivatives(dog, octave, interval, r, c).gradient;
}

cv::Matx33d dog_hessian(const Pyramid& dog, int octave, int interval, int r, int c) {
  return derivatives(dog, octave, interval, r, c).hessian;
}

cv::Matx33d invert_svd(const cv::Matx33d& matrix) {
  // The same two steps as cv::invert(..., DECOMP_SVD): a full SVD, then the
  // back-substitution with no right-hand side, which forms the
  // pseudo-inverse (singular values at or below the library's threshold are
  // dropped). Fixed-size outputs keep it off the heap.
  //
  // The decomposition calls the library's routine directly, with the
  // arguments SVD::compute passes it for a 3 x 3 double matrix: the
  // transpose in a buffer that receives the transpose of U. The generic array
  // handling around it cost almost as much as the decomposition itself.
  double buffer[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) buffer[i * 3 + j] = matrix(j, i);
  }
  constexpr std::size_t kRowStep = 3 * sizeof(double);
  cv::Matx<double, 3, 1> w;
  cv::Matx33d u, vt;
  cv::hal::SVD64f(buffer, kRowStep, w.val, buffer, kRowStep, vt.val, kRowStep, 3, 3, 3);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) u(i, j) = buffer[j * 3 + i];
  }
  return pseudo_inverse(w, u, vt);
}

cv::Matx33d pseudo_inverse(const cv::Matx<double, 3, 1>& w, const cv::Matx33d& u,
                           const cv::Matx33d& vt) {
  // V diag(1 / w) U^T, a rank-one term per singular value kept, added to a
  // zero matrix in the order of the values: the rounding of
  // cv::SVD::backSubst with no right-hand side, whose generic array handling
  // cost as many instructions as the decomposition. The threshold is twice
  // the machine epsilon times the sum of the singular values, and a value at
  // or below it is dropped (so an undefined value, which fails the
  // comparison, is kept, as there).
  double threshold = 0.0;
  for (int i = 0; i < 3; ++i) threshold += w.val[i];
  threshold *= 2.0 * std::numeric_limits<double>::epsilon();
  cv::Matx33d inverse = cv::Matx33d::zeros();
  for (int i = 0; i < 3; ++i) {
    double wi = w.val[i];
    if (std::abs(wi) <= threshold) continue;
    wi = 1.0 / wi;
    double scaled[3];
    for (int c = 0; c < 3; ++c) scaled[c] = u(c, i) * wi;
    for (int r = 0; r < 3; ++r) {
      const double v = vt(i, r);
      for (int c = 0; c < 3; ++c) inverse(r, c) = inverse(r, c) + v * scaled[c];
    }
  }
  return inverse;
}

cv::Vec3d solve_offset(const Pyramid& dog, int octave, int interval, int r, int c) {
  const LocalDerivatives d = derivatives(dog, octave, interval, r, c);
  return newton_offset(invert_svd(d.hessian), d.gradient);
}

double refined_contrast(const Pyramid& dog, int octave, int interval, int r, int c,
                        const cv::Vec3d& offset) {
  const cv::Vec3d g = dog_gradient(dog, octave, interval, r, c);
  return contrast_from(sample(dog[static_cast<std::size_t>(octave)][interval], r, c), g, offset);
}

bool refine_extremum(const Pyramid& dog, int octave, int interval, int r, int c,
                     double contrast_threshold, Keypoint& keypoint) {
  const cv::Mat& level0 = dog[static_cast<std::size_t>(octave)][0];
  const int width = level0.cols;
  const int height = level0.rows;
  cv::Vec3d x;
  cv::Vec3d gradient;
  int solves = 0;
  while (solves < kMaxInterpolationSteps) {
    const LocalDerivatives d = derivatives(dog, octave, interval, r, c);
    gradient = d.gradient;
    x = newton_offset(invert_svd(d.hessian), d.gradient);
    if (std::fabs(x[0]) < 0.5 && std::fabs(x[1]) < 0.5 && std::fabs(x[2]) < 0.5) break;
    // The move is formed in double and checked before it is taken, so that a
    // huge or undefined offset (a nearly singular system) rejects the
    // candidate instead of overflowing an integer.
    const double next_c = c + round_half_even(x[0]);
    const double next_r = r + round_half_even(x[1]);
    const double next_i = interval + round_half_even(x[2]);
    if (!(next_i >= 1 && next_i <= kIntervals && next_c >= kImageBorder &&
          next_r >= kImageBorder && next_c < width - kImageBorder &&
          next_r < height - kImageBorder)) {
      return false;
    }
    c = static_cast<int>(next_c);
    r = static_cast<int>(next_r);
    interval = static_cast<int>(next_i);
    ++solves;
  }
  if (solves >= kMaxInterpolationSteps) return false;

  const double value = sample(dog[static_cast<std::size_t>(octave)][interval], r, c);
  const double contrast = contrast_from(value, gradient, x);
  if (std::fabs(contrast) < contrast_threshold / kIntervals) return false;

  keypoint = Keypoint();
  const double f = std::ldexp(1.0, octave);
  keypoint.feature.x = (c + x[0]) * f;
  keypoint.feature.y = (r + x[1]) * f;
  keypoint.feature.point = cv::Point2d(keypoint.feature.x, keypoint.feature.y);
  keypoint.data.row = r;
  keypoint.data.col = c;
  keypoint.data.octave = octave;
  keypoint.data.interval = interval;
  keypoint.data.interval_offset = x[2];
  return true;
}

bool fails_curvature_test(const cv::Mat& level, int r, int c) {
  const double d = sample(level, r, c);
  const double dxx = sample(level, r, c + 1) + sample(level, r, c - 1) - 2.0 * d;
  const double dyy = sample(level, r + 1, c) + sample(level, r - 1, c) - 2.0 * d;
  const double dxy = (sample(level, r + 1, c + 1) - sample(level, r + 1, c - 1) -
                      sample(level, r - 1, c + 1) + sample(level, r - 1, c - 1)) / 4.0;
  const double trace = dxx + dyy;
  const double det = dxx * dyy - dxy * dxy;
  if (det <= 0) return true;
  return !(trace * trace / det < kCurvatureBound);
}

namespace {

// The keypoints of octaves [first, last), appended to `keypoints` in the
// order find_extrema gives them; `found` holds the slots of the scan.
void append_extrema(const Pyramid& dog, int first, int last, double contrast_threshold,
                    std::vector<std::vector<Keypoint>>& found, std::vector<Keypoint>& keypoints) {
  // The pre-test compares a float sample widened to double with a double
  // threshold; against the largest float not above the threshold, a float
  // comparison gives the same answer and vectorises.
  const double prelim_threshold = 0.5 * contrast_threshold / kIntervals;
  float prelim_float = static_cast<float>(prelim_threshold);
  if (static_cast<double>(prelim_float) > prelim_threshold) {
    prelim_float = std::nextafter(prelim_float, -std::numeric_limits<float>::infinity());
  }
  for (int o = first; o < last; ++o) {
    const auto& levels = dog[static_cast<std::size_t>(o)];
    const int width = levels[0].cols;
    const int height = levels[0].rows;
    const int rows = height - 2 * kImageBorder;
    if (rows <= 0 || width - 2 * kImageBorder <= 0) continue;
    // One slot per (interval, row), filled in parallel, read in scan order.
    // The slots keep their memory from one octave and one call to the next.
    const std::size_t slots = static_cast<std::size_t>(kIntervals) * static_cast<std::size_t>(rows);
    if (found.size() < slots) found.resize(slots);
    for (std::size_t k = 0; k < slots; ++k) found[k].clear();
    // A step is one (interval, row) of the scan.
    const auto interval_of = [](int step) { return 1 + step % kIntervals; };
    const auto row_of = [](int step) { return kImageBorder + step / kIntervals; };
    cv::parallel_for_(cv::Range(0, kIntervals * rows), [&](const cv::Range& range) {
      for (int step = range.start; step < range.end; ++step) {
        // Row by row, the three intervals of a row one after the other: the
        // rows of the five levels around it stay in cache for all three and
        // for the next row. The slot is still that of (interval, row).
        const int interval = interval_of(step);
        const int r = row_of(step);
        const int index = (interval - 1) * rows + (r - kImageBorder);
        // The 3 x 3 rows of the 26-neighbourhood: level outer, row inner.
        const float* neighbours[9];
        for (int k = 0; k < 9; ++k) {
          neighbours[k] = levels[interval - 1 + k / 3].ptr<float>(r - 1 + k % 3);
        }
        // The next step's samples are compared with the levels above and
        // below it only in the few groups that pass the tests on their own
        // level, too few and too scattered for the processor to foresee;
        // their new rows (the rows below, none read yet) are asked for now,
        // while this row is scanned (about 2 % of the one-thread extraction
        // on graf, paired runs).
        if (step + 1 < range.end) {
          const int next_interval = interval_of(step + 1);
          const int next_r = row_of(step + 1);
          if (next_r + 1 < height) {
            for (int k = next_interval - 1; k <= next_interval + 1; k += 2) {
              prefetch_columns(levels[k], next_r + 1, kImageBorder - 1, width - kImageBorder);
            }
          }
        }
        const float* row = neighbours[4];
        auto& out = found[static_cast<std::size_t>(index)];
        const auto candidate = [&](int c) {
          if (!(std::fabs(row[c]) > prelim_float)) return;
          // is_local_extremum on the row pointers: the same comparisons, the
          // ones most likely to fail (this level) first.
          const float v = row[c];
          static constexpr int kOrder[9] = {4, 3, 5, 1, 7, 0, 2, 6, 8};
          if (v > 0) {
            for (int k : kOrder) {
              const float* p = neighbours[k] + c;
              if (p[-1] > v || p[0] > v || p[1] > v) return;
            }
          } else {
            for (int k : kOrder) {
              const float* p = neighbours[k] + c;
              if (p[-1] < v || p[0] < v || p[1] < v) return;
            }
          }
          Keypoint keypoint;
          if (!refine_extremum(dog, o, interval, r, c, contrast_threshold, keypoint)) return;
          const cv::Mat& level = levels[keypoint.data.interval];
          if (fails_curvature_test(level, keypoint.data.row, keypoint.data.col)) return;
          out.push_back(keypoint);
        };
        const int end = width - kImageBorder;
        int c = kImageBorder;
#ifdef SCENEWATCH_AVX512_SIFT
        if (vector_loop_selected()) {
          // Sixteen samples at a time as far as whole groups go; the
          // columns that pass are tested once more one by one, in order.
          thread_local std::vector<int> passing;
          passing.resize(static_cast<std::size_t>(end - c));
          int count = 0;
          c = scan_row_avx512(neighbours, c, end, prelim_float, passing.data(), count);
          for (int k = 0; k < count; ++k) candidate(passing[static_cast<std::size_t>(k)]);
        }
#endif
        // Groups of 4 in which no sample passes the pre-test and is at least
        // as extreme as its 4 nearest neighbours of the same level are
        // skipped whole: those are necessary conditions of the full test,
        // evaluated 4 samples at a time.
        const float* above = neighbours[3];
        const float* below = neighbours[5];
        const cv::v_float32x4 threshold = cv::v_setall_f32(prelim_float);
        const cv::v_float32x4 zero = cv::v_setzero_f32();
        for (; c + 4 <= end; c += 4) {
          const cv::v_float32x4 v = cv::v_load(row + c);
          const cv::v_float32x4 left = cv::v_load(row + c - 1);
          const cv::v_float32x4 right = cv::v_load(row + c + 1);
          const cv::v_float32x4 up = cv::v_load(above + c);
          const cv::v_float32x4 down = cv::v_load(below + c);
          const cv::v_float32x4 high = cv::v_max(cv::v_max(left, right), cv::v_max(up, down));
          const cv::v_float32x4 low = cv::v_min(cv::v_min(left, right), cv::v_min(up, down));
          const cv::v_float32x4 positive = v > zero;
          const cv::v_float32x4 extreme =
              (positive & (v >= high)) | (~positive & (v <= low));
          if (!cv::v_check_any((cv::v_abs(v) > threshold) & extreme)) continue;
          // The whole test, 4 at a time: a positive sample passes when no
          // neighbour is greater (none above the largest of the 26), any
          // other when none is less. The rest of this level comes first:
          // the rows of the levels above and below are read only for the
          // groups still in, as they are rarely in cache. Only the samples
          // that pass go on, and candidate() tests them once more one by
          // one.
          const cv::v_float32x4 strong = cv::v_abs(v) > threshold;
          cv::v_float32x4 most = high, least = low;
          for (int k = 3; k <= 5; k += 2) {
            for (int d = -1; d <= 1; d += 2) {
              const cv::v_float32x4 x = cv::v_load(neighbours[k] + c + d);
              most = cv::v_max(most, x);
              least = cv::v_min(least, x);
            }
          }
          if (!cv::v_check_any(strong & ((positive & (v >= most)) | (~positive & (v <= least))))) {
            continue;
          }
          for (int k : {0, 1, 2, 6, 7, 8}) {
            for (int d = -1; d <= 1; ++d) {
              const cv::v_float32x4 x = cv::v_load(neighbours[k] + c + d);
              most = cv::v_max(most, x);
              least = cv::v_min(least, x);
            }
          }
          const cv::v_float32x4 passing =
              strong & ((positive & (v >= most)) | (~positive & (v <= least)));
          const int lanes = cv::v_signmask(passing);
          if (lanes == 0) continue;
          for (int k = 0; k < 4; ++k) {
            if (lanes & (1 << k)) candidate(c + k);
          }
        }
        for (; c < end; ++c) candidate(c);
      }
    });
    for (std::size_t k = 0; k < slots; ++k) {
      keypoints.insert(keypoints.end(), found[k].begin(), found[k].end());
    }
  }
}

}  // namespace

std::vector<Keypoint> find_extrema(const Pyramid& dog, int octaves, double contrast_threshold) {
  std::vector<Keypoint> keypoints;
  std::vector<std::vector<Keypoint>> found;
  append_extrema(dog, 0, octaves, contrast_threshold, found, keypoints);
  return keypoints;
}

void assign_scales(std::vector<Keypoint>& keypoints, double sigma) {
  for (Keypoint& keypoint : keypoints) {
    DetectionData& d = keypoint.data;
    const double sub_interval = d.interval + d.interval_offset;
    keypoint.feature.scale = sigma * std::pow(2.0, d.octave + sub_interval / kIntervals);
    d.octave_scale = sigma * std::pow(2.0, sub_interval / kIntervals);
  }
}

bool pixel_gradient(const cv::Mat& level, int r, int c, double& magnitude, double& direction) {
  return gradient_at(level, r, c, magnitude, direction);
}

int orientation_radius(double octave_scale) {
  return static_cast<int>(round_half_even(kOrientationRadiusFactor * octave_scale));
}

int descriptor_radius(double octave_scale) {
  const double hist_width = 3.0 * octave_scale;
  return static_cast<int>(hist_width * std::sqrt(2.0) * (kDescriptorWidth + 1.0) * 0.5 + 0.5);
}

OrientationHistogram build_orientation_histogram(const cv::Mat& level, int r, int c,
                                                 int radius, double sigma_w) {
  return orientation_histogram_from(LevelGradients{level, r, c}, radius, sigma_w);
}

void smooth_histogram(OrientationHistogram& hist) {
  const double first = hist[0];
  double previous = hist[kOrientationBins - 1];
  for (int k = 0; k < kOrientationBins; ++k) {
    const double current = hist[static_cast<std::size_t>(k)];
    const double next = (k + 1 == kOrientationBins) ? first : hist[static_cast<std::size_t>(k + 1)];
    hist[static_cast<std::size_t>(k)] = 0.5 * current + 0.25 * previous + 0.25 * next;
    previous = current;
  }
}

double peak_orientation(int bin, double left, double centre, double right) {
  double b = bin + 0.5 * (left - right) / (left - 2.0 * centre + right);
  // Two separate steps: a position just below 0 can round up to exactly 36
  // when 36 is added, and 36 must wrap to 0, or the orientation would be pi.
  if (b < 0) b += kOrientationBins;
  if (b >= kOrientationBins) b -= kOrientationBins;
  return b * kTwoPi / kOrientationBins - CV_PI;
}

void add_orientation_peaks(const OrientationHistogram& hist, double threshold,
                           const Keypoint& keypoint, std::vector<Keypoint>& out) {
  for (int k = 0; k < kOrientationBins; ++k) {
    const int l = (k == 0) ? kOrientationBins - 1 : k - 1;
    const int r = (k + 1) % kOrientationBins;
    const double h = hist[static_cast<std::size_t>(k)];
    const double hl = hist[static_cast<std::size_t>(l)];
    const double hr = hist[static_cast<std::size_t>(r)];
    if (h > hl && h > hr && h >= threshold) {
      out.push_back(keypoint);
      out.back().feature.orientation = peak_orientation(k, hl, h, hr);
    }
  }
}

std::vector<Keypoint> assign_orientations(const std::vector<Keypoint>& keypoints,
                                          const Pyramid& gauss) {
  std::vector<std::vector<Keypoint>> oriented(keypoints.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(keypoints.size())), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      orient_keypoint(keypoints[static_cast<std::size_t>(k)], gauss,
                      oriented[static_cast<std::size_t>(k)]);
    }
  });
  std::vector<Keypoint> result;
  std::size_t total = 0;
  for (const auto& copies : oriented) total += copies.size();
  result.reserve(total);
  for (auto& copies : oriented) result.insert(result.end(), copies.begin(), copies.end());
  return result;
}

void distribute_sample(DescriptorHistogram& hist, double cell_row, double cell_col,
                       double orientation_bin, double magnitude) {
  PaddedHistogram padded = pad(hist);
  distribute_padded(padded, cell_row, cell_col, orientation_bin, magnitude);
  hist = unpad(padded);
}

void add_orientation_samples(OrientationHistogram& hist,
                             const std::vector<OrientationSample>& samples) {
#ifdef SCENEWATCH_AVX512_SIFT
  if (vector_loop_selected()) {
    std::vector<double> magnitudes, directions, weights;
    for (const OrientationSample& sample : samples) {
      magnitudes.push_back(sample.magnitude);
      directions.push_back(sample.direction);
      weights.push_back(sample.weight);
    }
    alignas(64) double padded[kOrientationBins + 4] = {};
    std::copy(hist.begin(), hist.end(), padded);
    orientation_row_avx512(padded, static_cast<int>(samples.size()), magnitudes.data(),
                           directions.data(), weights.data());
    std::copy(padded, padded + kOrientationBins, hist.begin());
    return;
  }
#endif
  for (const OrientationSample& sample : samples) {
    add_to_orientation_bin(hist, sample.magnitude, sample.direction, sample.weight);
  }
}

void distribute_samples(DescriptorHistogram& hist, const std::vector<DescriptorSample>& samples,
                        double orientation) {
  PaddedHistogram padded = pad(hist);
  RowSamples row;
  row.reserve(static_cast<int>(samples.size()));
  for (std::size_t k = 0; k < samples.size(); ++k) {
    row.cell_row[k] = samples[k].cell_row;
    row.cell_col[k] = samples[k].cell_col;
    row.magnitude[k] = samples[k].magnitude;
    row.direction[k] = samples[k].direction;
  }
  row.distribute(padded, static_cast<int>(samples.size()), orientation, kDescriptorBins / kTwoPi);
  hist = unpad(padded);
}

DescriptorHistogram build_descriptor_histogram(const cv::Mat& level, int r, int c,
                                               double orientation, double octave_scale) {
  return descriptor_histogram_from(LevelGradients{level, r, c}, orientation, octave_scale);
}

void unit_normalize(Feature& feature) {
  double sum = 0.0;
  for (int i = 0; i < feature.descriptor_length; ++i) {
    sum += feature.descriptor[i] * feature.descriptor[i];
  }
  // An all-zero descriptor has no direction; it stays zero instead of NaN.
  if (!(sum > 0.0)) return;
  const double inverse = 1.0 / std::sqrt(sum);
  for (int i = 0; i < feature.descriptor_length; ++i) feature.descriptor[i] *= inverse;
}

void finish_descriptor(const DescriptorHistogram& hist, Feature& feature) {
  feature.descriptor_length = FEATURE_MAX_D;
  for (int i = 0; i < FEATURE_MAX_D; ++i) feature.descriptor[i] = hist[static_cast<std::size_t>(i)];
  unit_normalize(feature);
  for (int i = 0; i < FEATURE_MAX_D; ++i) {
    if (feature.descriptor[i] > kDescriptorMagnitudeClamp) {
      feature.descriptor[i] = kDescriptorMagnitudeClamp;
    }
  }
  unit_normalize(feature);
  for (int i = 0; i < FEATURE_MAX_D; ++i) {
    const double scaled = std::trunc(kDescriptorIntFactor * feature.descriptor[i]);
    feature.descriptor[i] = scaled >= kMaxDescriptorElement ? kMaxDescriptorElement : scaled;
  }
}

void describe_features(std::vector<Keypoint>& keypoints, const Pyramid& gauss) {
  cv::parallel_for_(cv::Range(0, static_cast<int>(keypoints.size())), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      Keypoint& keypoint = keypoints[static_cast<std::size_t>(k)];
      const DetectionData& d = keypoint.data;
      const DescriptorHistogram hist = build_descriptor_histogram(
          gauss[static_cast<std::size_t>(d.octave)][d.interval], d.row, d.col,
          keypoint.feature.orientation, d.octave_scale);
      finish_descriptor(hist, keypoint.feature);
    }
  });
}

namespace {

// Runs of keypoints per thread in describe_each: enough for the threads to
// even out keypoints of unequal cost (with 4 runs a thread, 2 threads on graf
// waited about 5 % longer for the last run), few enough that the runs of one
// thread take its cache and share windows.
constexpr int kRunsPerThread = 16;

// The order in which describe_each visits the keypoints: by level, then row
// and column of the refined position. The scan finds them by the level it
// scanned, and refinement moves a good part of them to a neighbouring level;
// visited in scan order, the windows of two levels took turns in the same
// gradient cache entries and pushed each other out (on graf 346 000 arc
// tangents for 308 000 distinct samples, against 324 000 in this order).
// Stable, so that keypoints at the same place keep their scan order.
std::vector<std::size_t> description_order(const std::vector<Keypoint>& keypoints) {
  std::vector<std::size_t> order(keypoints.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const DetectionData& x = keypoints[a].data;
    const DetectionData& y = keypoints[b].data;
    if (x.octave != y.octave) return x.octave < y.octave;
    if (x.interval != y.interval) return x.interval < y.interval;
    if (x.row != y.row) return x.row < y.row;
    return x.col < y.col;
  });
  return order;
}

// The oriented and described copies of each keypoint, in its own slot.
// The keypoints are handed out in runs of neighbours in description order,
// so that a task's windows overlap and its cache is taken once per run. Each keypoint's
// result depends on nothing but the keypoint and the levels, so any split
// gives the same slots.
std::vector<std::vector<Keypoint>> describe_each(const std::vector<Keypoint>& keypoints,
                                                 const Pyramid& gauss, GradientCaches& caches) {
  // Numbers the passes for the caches of all workspaces.
  static std::atomic<std::uint64_t> passes{0};
  const std::uint64_t pass = ++passes;
  const int count = static_cast<int>(keypoints.size());
  std::vector<std::vector<Keypoint>> described(keypoints.size());
  const int runs = std::max(1, std::min(count, kRunsPerThread * cv::getNumThreads()));
  const std::vector<std::size_t> order = description_order(keypoints);
  cv::parallel_for_(
      cv::Range(0, runs),
      [&](const cv::Range& range) {
        GradientCaches::Lease lease(caches);
        GradientCache& cache = lease.get();
        cache.start(pass);
        const int first = static_cast<int>(static_cast<std::int64_t>(count) * range.start / runs);
        const int last = static_cast<int>(static_cast<std::int64_t>(count) * range.end / runs);
        for (int k = first; k < last; ++k) {
          const std::size_t n = order[static_cast<std::size_t>(k)];
          orient_and_describe(keypoints[n], gauss, cache, described[n]);
        }
      },
      static_cast<double>(runs));
  return described;
}

}  // namespace

std::vector<Keypoint> orient_and_describe(const std::vector<Keypoint>& keypoints,
                                          const Pyramid& gauss) {
  GradientCaches caches;
  std::vector<std::vector<Keypoint>> described = describe_each(keypoints, gauss, caches);
  std::vector<Keypoint> result;
  std::size_t total = 0;
  for (const auto& copies : described) total += copies.size();
  result.reserve(total);
  for (auto& copies : described) result.insert(result.end(), copies.begin(), copies.end());
  return result;
}

DetectorLoop set_detector_loop(DetectorLoop loop) {
  return selected_loop.exchange(loop, std::memory_order_relaxed);
}

const char* detector_loop_name() { return vector_loop_selected() ? "avx512" : "scalar"; }

int compare_by_scale(const Feature& a, const Feature& b) {
  if (b.scale > a.scale) return 1;
  if (a.scale > b.scale) return -1;
  return 0;
}

}  // namespace sift_internal

int extract_features(const cv::Mat& image, std::vector<Feature>& features, double sigma,
                     double contrast_threshold) {
  using namespace sift_internal;
  if (image.empty()) {
    error_exit("NULL pointer error, %s, line %d", kSiftSourcePath, kNullImageLine);
  }
  LeasedWorkspace lease;
  Workspace& ws = lease.get();
  Pyramid& gauss = ws.gauss;
  ws.memory.lay_out(image.size(), octave_count(image.cols, image.rows), gauss, ws.dog);
  // The base image is level 0 of octave 0; it is written there directly.
  // Its unblurred samples go to the buffer of level 1, which is written only
  // after the base is made: a level's memory less.
  cv::Mat base = gauss[0][0];
  make_base_image(image, sigma, base, ws.grey, gauss[0][1]);
  gauss[0][0] = base;

  std::vector<Feature> result;
  const int octaves = octave_count(base.cols, base.rows);
  if (octaves > 0) {
    // Each octave is scanned before the next is built: the levels that only
    // the scan needs share their memory across octaves (see LevelMemory).
    const auto increments = gaussian_increments(sigma);
    std::vector<Keypoint>& keypoints = ws.keypoints;
    keypoints.clear();
    for (int o = 0; o < octaves; ++o) {
      build_octave(base, o, increments, gauss, &ws.dog);
      append_extrema(ws.dog, o, o + 1, contrast_threshold, ws.found, keypoints);
    }
    assign_scales(keypoints, sigma);
    const std::vector<std::vector<Keypoint>> described =
        describe_each(keypoints, gauss, ws.caches);
    // The records (over a kilobyte each) are sorted by reference and copied
    // once, into their place.
    std::vector<const Feature*> order;
    for (const auto& copies : described) {
      for (const Keypoint& keypoint : copies) order.push_back(&keypoint.feature);
    }
    // Stable: the copies of one keypoint keep their ascending-bin order, and
    // two calls on one image give the same array.
    std::stable_sort(order.begin(), order.end(), [](const Feature* a, const Feature* b) {
      return compare_by_scale(*a, *b) < 0;
    });
    result.reserve(order.size());
    for (const Feature* feature : order) {
      result.push_back(*feature);
      result.back().aux_data = nullptr;
      result.back().match = nullptr;
    }
  }
  features = std::move(result);
  return static_cast<int>(features.size());
}
