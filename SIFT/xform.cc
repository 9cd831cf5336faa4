#include "SIFT/xform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <random>

#include "SIFT/utils.h"
#include "SIFT/xform_internal.h"


namespace {

// Line numbers that the diagnostics of this module print; they are part of
// the message catalogue and do not follow this file's own numbering.
constexpr int kNotEnoughMatchesLine = 92;
constexpr int kTooFewPointsLine = 260;
constexpr int kPointPairsNoMatchLine = 554;
constexpr int kConsensusNoMatchLine = 617;

// The match link in use; printed only in the fatal message.
constexpr int kMatchType = 0;

using Sample = std::array<int, RANSAC_SAMPLE_SIZE>;

// Samples evaluated per thread in the largest batch. A batch is drawn
// serially (the generator's order fixes the samples), fitted in parallel, and
// its outcomes are then taken in sample order with the serial stop rule;
// samples past the stop are wasted work, never a different result. Batches
// start at one sample per thread and double, and never exceed what the stop
// rule still asks for at the current inlier fraction, so an easy estimate
// wastes little.
constexpr int kMaxSamplesPerThreadAndBatch = 8;

// Iterations run one by one before any batch. Matches between two views of
// one scene mostly end within them (9 iterations for the Oxford graf pair),
// and then starting the worker threads would cost more than it saves.
constexpr int kSerialIterations = 16;

// Iterations the stop rule asks for in all at inlier fraction w: the
// smallest k with (1 - w^4)^k <= p_fail, capped at the iteration bound.
int iterations_needed(double w, double p_fail) {
  if (w >= 1.0) return 1;
  const double k = std::ceil(std::log(p_fail) / std::log1p(-std::pow(w, 4.0)));
  if (!(k < RANSAC_MAX_ITERATIONS)) return RANSAC_MAX_ITERATIONS;
  return std::max(1, static_cast<int>(k));
}

struct SampleOutcome {
  cv::Matx33d H;
  int consensus = -1;  // -1: no fit
};

std::vector<Feature*> collect_matched(Feature* features, int n) {
  std::vector<Feature*> collected;
  if (features == nullptr) return collected;
  for (int i = 0; i < n; ++i) {
    if (features[i].match != nullptr) collected.push_back(features + i);
  }
  return collected;
}

// Four distinct indices in draw order, each the generator's next value modulo
// nm, redrawn while it hits a feature already in the sample.
void draw_sample(std::mt19937& generator, int nm, std::vector<char>& sampled, Sample& sample) {
  for (int t = 0; t < RANSAC_SAMPLE_SIZE; ++t) {
    int index;
    do {
      index = static_cast<int>(generator() % static_cast<std::uint32_t>(nm));
    } while (sampled[index]);
    sampled[index] = 1;
    sample[t] = index;
  }
  for (int index : sample) sampled[index] = 0;
}

bool agrees(const Feature& f, const cv::Matx33d& H, double tolerance) {
  // Written as a <= so that an error that is not a number never agrees.
  return transfer_error(f.point, f.match->point, H) <= tolerance;
}

void point_pairs(const std::vector<Feature*>& pairs, std::vector<cv::Point2d>& points,
                 std::vector<cv::Point2d>& match_points) {
  points.resize(pairs.size());
  match_points.resize(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i]->match == nullptr) {
      error_exit("feature does not have match of type %d, %s line %d", kMatchType,
                 kXformSourcePath, kPointPairsNoMatchLine);
    }
    points[i] = pairs[i]->point;
    match_points[i] = pairs[i]->match->point;
  }
}

// Fits the sample and counts its consensus. Runs on worker threads, so it
// reads only: every collected feature has a match by construction.
SampleOutcome evaluate_sample(const std::vector<Feature*>& collected, const Sample& sample,
                              double tolerance) {
  std::array<cv::Point2d, RANSAC_SAMPLE_SIZE> points;
  std::array<cv::Point2d, RANSAC_SAMPLE_SIZE> match_points;
  for (int t = 0; t < RANSAC_SAMPLE_SIZE; ++t) {
    points[t] = collected[sample[t]]->point;
    match_points[t] = collected[sample[t]]->match->point;
  }
  SampleOutcome outcome;
  const std::optional<cv::Matx33d> H =
      lsq_homog(points.data(), match_points.data(), RANSAC_SAMPLE_SIZE);
  if (!H) return outcome;
  outcome.H = *H;
  int count = 0;
  for (const Feature* f : collected) count += agrees(*f, *H, tolerance) ? 1 : 0;
  outcome.consensus = count;
  return outcome;
}

// Fills the zeroed, row-major 2n x 8 system of n point pairs. Row i is the
// u-equation of pair i, row n + i its v-equation:
//   h0 x + h1 y + h2 - h6 u x - h7 u y = u
//   h3 x + h4 y + h5 - h6 v x - h7 v y = v
void fill_homography_system(const cv::Point2d* points, const cv::Point2d* match_points, int n,
                            double* A, double* B) {
  for (int i = 0; i < n; ++i) {
    const double x = points[i].x, y = points[i].y;
    const double u = match_points[i].x, v = match_points[i].y;
    double* row_u = A + 8 * i;
    double* row_v = A + 8 * (n + i);
    row_u[0] = x;
    row_u[1] = y;
    row_u[2] = 1.0;
    row_u[6] = -u * x;
    row_u[7] = -u * y;
    B[i] = u;
    row_v[3] = x;
    row_v[4] = y;
    row_v[5] = 1.0;
    row_v[6] = -v * x;
    row_v[7] = -v * y;
    B[n + i] = v;
  }
}

}  // namespace

cv::Point2d project_point(const cv::Matx33d& H, const cv::Point2d& p) {
  const double u = H(0, 0) * p.x + H(0, 1) * p.y + H(0, 2);
  const double v = H(1, 0) * p.x + H(1, 1) * p.y + H(1, 2);
  const double t = H(2, 0) * p.x + H(2, 1) * p.y + H(2, 2);
  return cv::Point2d(u / t, v / t);
}

double transfer_error(const cv::Point2d& p, const cv::Point2d& q, const cv::Matx33d& H) {
  const cv::Point2d projected = project_point(H, p);
  const double dx = projected.x - q.x;
  const double dy = projected.y - q.y;
  return std::sqrt(dx * dx + dy * dy);
}

std::vector<Feature*> count_consensus(Feature* const* collected, int nm, const cv::Matx33d& H,
                                      double tolerance) {
  std::vector<Feature*> consensus;
  consensus.reserve(static_cast<std::size_t>(std::max(nm, 0)));
  for (int i = 0; i < nm; ++i) {
    Feature* f = collected[i];
    if (f->match == nullptr) {
      error_exit("feature does not have match of type %d, %s line %d", kMatchType,
                 kXformSourcePath, kConsensusNoMatchLine);
    }
    if (agrees(*f, H, tolerance)) consensus.push_back(f);
  }
  return consensus;
}

std::optional<cv::Matx33d> lsq_homog(const cv::Point2d* points, const cv::Point2d* match_points,
                                     int n) {
  if (n < RANSAC_SAMPLE_SIZE || points == nullptr || match_points == nullptr) {
    report_warning("Warning: too few points in lsq_homog(), %s line %d\n", kXformSourcePath,
                   kTooFewPointsLine);
    return std::nullopt;
  }
  cv::Matx<double, 8, 1> h;
  if (n == RANSAC_SAMPLE_SIZE) {
    // The sampling loop's case: fixed-size matrices on the stack.
    cv::Matx<double, 8, 8> A = cv::Matx<double, 8, 8>::zeros();
    cv::Matx<double, 8, 1> B;
    fill_homography_system(points, match_points, n, A.val, B.val);
    cv::solve(A, B, h, cv::DECOMP_SVD);
  } else {
    cv::Mat A = cv::Mat::zeros(2 * n, 8, CV_64F);
    cv::Mat B(2 * n, 1, CV_64F);
    fill_homography_system(points, match_points, n, A.ptr<double>(), B.ptr<double>());
    cv::Mat x(h, false);  // a header over h: the solution lands there
    cv::solve(A, B, x, cv::DECOMP_SVD);
  }
  return cv::Matx33d(h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), 1.0);
}

double ln_factorial(int q) {
  double sum = 0.0;
  for (int t = 1; t <= q; ++t) sum += static_cast<float>(std::log(static_cast<double>(t)));
  return sum;
}

int min_inliers(int nm, double p_chance, double p_fail) {
  constexpr int m = RANSAC_SAMPLE_SIZE;
  if (nm <= m) return std::max(nm + 1, m + 1);
  // ln_factorial of 0..nm as prefix sums: the same additions in the same
  // order as ln_factorial itself, without its linear cost per call.
  std::vector<double> lnf(static_cast<std::size_t>(nm) + 1, 0.0);
  for (int q = 1; q <= nm; ++q) {
    lnf[q] = lnf[q - 1] + static_cast<float>(std::log(static_cast<double>(q)));
  }
  const double ln_chance = std::log(p_chance);
  const double ln_other = std::log(1.0 - p_chance);
  for (int j = m + 1; j <= nm; ++j) {
    double sum = 0.0;
    for (int i = j; i <= nm; ++i) {
      // The exponent of (1 - p_chance) is nm - i + m, not nm - i; the
      // accepted consensus sizes have always followed from this form.
      sum += std::exp((i - m) * ln_chance + (nm - i + m) * ln_other + lnf[nm - m] - lnf[i - m] -
                      lnf[nm - i]);
    }
    if (sum < p_fail) return j;
  }
  return std::max(nm + 1, m + 1);
}

std::optional<cv::Matx33d> ransac_homography(Feature* features, int n, double p_fail,
                                             double tolerance, std::optional<std::uint32_t> seed,
                                             RansacTrace* trace) {
  RansacTrace local_trace;
  RansacTrace& tr = trace != nullptr ? *trace : local_trace;
  tr = RansacTrace{};

  const std::vector<Feature*> collected = collect_matched(features, n);
  const int nm = static_cast<int>(collected.size());
  tr.matched = nm;
  if (nm < RANSAC_SAMPLE_SIZE) {
    report_warning("Warning: not enough matches to compute xform, %s line %d\n", kXformSourcePath,
                   kNotEnoughMatchesLine);
    return std::nullopt;
  }

  std::mt19937 generator(seed ? *seed : static_cast<std::uint32_t>(std::time(nullptr)));
  const int in_min = min_inliers(nm, RANSAC_PROB_BAD_SUPPORT, p_fail);
  tr.min_inliers = in_min;

  cv::Matx33d best_H;
  int in_max = 0;
  double w = RANSAC_INLIER_FRAC_EST;
  int k = 0;
  double p = 1.0;  // (1 - w^4)^0

  const int threads = std::max(1, cv::getNumThreads());
  const int max_batch = threads == 1 ? 1 : kMaxSamplesPerThreadAndBatch * threads;
  int batch = threads;
  std::vector<char> sampled(static_cast<std::size_t>(nm), 0);
  std::vector<Sample> samples;
  std::vector<SampleOutcome> outcomes;
  while (p > p_fail && k < RANSAC_MAX_ITERATIONS) {
    // The estimate of what is left can only shrink as w grows; one more
    // than it covers a rounding difference from the pow() test below.
    const int left = iterations_needed(w, p_fail) - k + 1;
    int count = 1;
    if (k >= kSerialIterations) {
      count = std::max(1, std::min({batch, left, RANSAC_MAX_ITERATIONS - k}));
      batch = std::min(2 * batch, max_batch);
    }
    samples.resize(static_cast<std::size_t>(count));
    outcomes.assign(static_cast<std::size_t>(count), SampleOutcome{});
    for (Sample& sample : samples) draw_sample(generator, nm, sampled, sample);
    if (count == 1) {
      outcomes[0] = evaluate_sample(collected, samples[0], tolerance);
    } else {
      cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
        for (int s = range.start; s < range.end; ++s) {
          outcomes[s] = evaluate_sample(collected, samples[s], tolerance);
        }
      });
    }
    for (int s = 0; s < count && p > p_fail; ++s) {
      const SampleOutcome& outcome = outcomes[s];
      tr.consensus_sizes.push_back(outcome.consensus);
      // A tie with the best so far does not replace it, and w stays.
      if (outcome.consensus > in_max) {
        best_H = outcome.H;
        in_max = outcome.consensus;
        w = static_cast<double>(in_max) / nm;
        tr.best_iteration = k;
      }
      ++k;
      p = std::pow(1.0 - std::pow(w, 4.0), k);
    }
  }
  tr.iterations = k;
  tr.reached_bound = p > p_fail;

  if (in_max < in_min) return std::nullopt;

  // Refit on the best consensus (recounted from its homography, which gives
  // the set the sample had), recount, and refit on that final consensus.
  std::vector<cv::Point2d> points;
  std::vector<cv::Point2d> match_points;
  const std::vector<Feature*> best = count_consensus(collected.data(), nm, best_H, tolerance);
  point_pairs(best, points, match_points);
  const std::optional<cv::Matx33d> H1 =
      lsq_homog(points.data(), match_points.data(), static_cast<int>(best.size()));
  if (!H1) return std::nullopt;
  const std::vector<Feature*> final_set = count_consensus(collected.data(), nm, *H1, tolerance);
  tr.inliers = static_cast<int>(final_set.size());
  point_pairs(final_set, points, match_points);
  return lsq_homog(points.data(), match_points.data(), static_cast<int>(final_set.size()));
}
