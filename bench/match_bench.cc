// Speed of the matching stage on the features of two real photographs of one
// scene (Oxford graf img1 and img2, 800 x 640): kd-tree build, the two-
// neighbour queries of every reference feature, and RANSAC, each on 1 thread
// and on all threads.
//
// Two feature sets: the application's extraction settings (contrast
// threshold 0.15, a few hundred features) and a dense one (0.04, a few
// thousand), which stands for larger or busier photographs. "Hopeless" runs
// RANSAC on the same features with every link pointing at a random feature,
// the case that ends at the iteration bound.
//
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only=true
// and compare medians from the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "SIFT/kdtree.h"
#include "SIFT/sift.h"
#include "SIFT/xform.h"

namespace {

constexpr double kSigma = 1.6;
constexpr double kRatioSq = 0.64;
constexpr double kPFail = 0.01;
constexpr double kTolerance = 3.0;
constexpr std::uint32_t kSeed = 7u;

struct FeatureSet {
  const char* label;
  double contrast_threshold;
};
const FeatureSet kSets[] = {{"graf_app_T0.15", 0.15}, {"graf_dense_T0.04", 0.04}};

// One alignment's inputs, prepared once: the raw arrays as extraction
// returned them, and the new features after build and matching (permuted,
// with links into `ref`), as RANSAC sees them.
struct Prepared {
  bool ok = false;
  std::string error;
  std::vector<Feature> new_raw;
  std::vector<Feature> ref;
  int count = 0;
  std::vector<Feature> linked;     // links are correct matches (and a few wrong)
  std::vector<Feature> hopeless;   // links point at random reference features
  int links = 0;
};

const Prepared& prepared(int index) {
  static std::unique_ptr<Prepared> cache[sizeof(kSets) / sizeof(kSets[0])];
  if (cache[index]) return *cache[index];
  cache[index] = std::make_unique<Prepared>();
  Prepared& p = *cache[index];
  const std::string folder = std::string(SCENEWATCH_SHARED_DATA) + "/homography/oxford-graf";
  const cv::Mat new_image = cv::imread(folder + "/img1.png", cv::IMREAD_COLOR);
  const cv::Mat ref_image = cv::imread(folder + "/img2.png", cv::IMREAD_COLOR);
  if (new_image.empty() || ref_image.empty()) {
    p.error = folder + " not found: skipped";
    return p;
  }
  const double threshold = kSets[index].contrast_threshold;
  const int num_new = extract_features(new_image, p.new_raw, kSigma, threshold);
  const int num_ref = extract_features(ref_image, p.ref, kSigma, threshold);
  p.count = std::min(num_new, num_ref);
  p.linked = p.new_raw;
  KdTree tree = kdtree_build(p.linked.data(), p.count);
  const std::vector<Neighbours> found = kdtree_nearest_all(tree.get(), p.ref.data(), p.count);
  for (int i = 0; i < p.count; ++i) {
    const Neighbours& nbrs = found[i];
    if (nbrs.count == 2 && nbrs.dist_sq[0] < kRatioSq * nbrs.dist_sq[1]) {
      nbrs.feature[0]->match = &p.ref[i];
    }
  }
  p.hopeless = p.linked;
  std::mt19937 generator(99);
  std::uniform_int_distribution<int> any(0, p.count - 1);
  for (int i = 0; i < p.count; ++i) {
    if (p.linked[i].match != nullptr) {
      ++p.links;
      p.hopeless[i].match = &p.ref[any(generator)];
    }
  }
  p.ok = true;
  return p;
}

// range(0): feature set; range(1): threads, 0 meaning all.
int use_threads(benchmark::State& state) {
  const int threads =
      state.range(1) == 0 ? cv::getNumberOfCPUs() : static_cast<int>(state.range(1));
  cv::setNumThreads(threads);
  state.counters["threads"] = threads;
  return threads;
}

const Prepared* setup(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const Prepared& p = prepared(index);
  if (!p.ok) {
    state.SkipWithError(p.error.c_str());
    return nullptr;
  }
  state.SetLabel(kSets[index].label);
  state.counters["features"] = p.count;
  state.counters["links"] = p.links;
  use_threads(state);
  return &p;
}

void BM_KdtreeBuild(benchmark::State& state) {
  const Prepared* p = setup(state);
  if (p == nullptr) return;
  std::vector<Feature> work(p->new_raw.begin(), p->new_raw.begin() + p->count);
  for (auto _ : state) {
    // The build permutes its array, so every round starts from extraction's order.
    state.PauseTiming();
    std::copy(p->new_raw.begin(), p->new_raw.begin() + p->count, work.begin());
    state.ResumeTiming();
    KdTree tree = kdtree_build(work.data(), p->count);
    benchmark::DoNotOptimize(tree.get());
  }
  cv::setNumThreads(-1);
}

void BM_NearestAll(benchmark::State& state) {
  const Prepared* p = setup(state);
  if (p == nullptr) return;
  std::vector<Feature> work(p->new_raw.begin(), p->new_raw.begin() + p->count);
  KdTree tree = kdtree_build(work.data(), p->count);
  for (auto _ : state) {
    std::vector<Neighbours> found = kdtree_nearest_all(tree.get(), p->ref.data(), p->count);
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(p->count), benchmark::Counter::kIsIterationInvariantRate);
  cv::setNumThreads(-1);
}

void run_ransac(benchmark::State& state, bool hopeless) {
  const Prepared* p = setup(state);
  if (p == nullptr) return;
  std::vector<Feature> features = hopeless ? p->hopeless : p->linked;
  RansacTrace trace;
  int inliers = 0;
  for (auto _ : state) {
    std::optional<cv::Matx33d> H =
        ransac_homography(features.data(), p->count, kPFail, kTolerance, kSeed, &trace);
    benchmark::DoNotOptimize(H);
    inliers = H ? trace.inliers : 0;
  }
  state.counters["iterations"] = trace.iterations;
  state.counters["inliers"] = inliers;
  cv::setNumThreads(-1);
}

void BM_Ransac(benchmark::State& state) { run_ransac(state, false); }
void BM_RansacHopeless(benchmark::State& state) { run_ransac(state, true); }

void Cases(benchmark::internal::Benchmark* b) {
  for (int set = 0; set < 2; ++set) {
    b->Args({set, 1});
    b->Args({set, 0});
  }
  b->UseRealTime();
}

BENCHMARK(BM_KdtreeBuild)->Apply(Cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NearestAll)->Apply(Cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ransac)->Apply(Cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RansacHopeless)->Apply(Cases)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
