// Speed of the background model on a real 800 x 600 photograph: the update
// on one and on all threads beside one copy of the whole mode storage, and
// the model file (ModelStore) beside plain cv::FileStorage.
//
//   bench/bgsub_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Quote medians; ratios only between figures of one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_document.h"
#include "BgSub/model_format.h"
#include "BgSub/model_store.h"
#include "BgSub/model_stream.h"
#include "BgSub/packed_model.h"
#include "tests/scene_frames.h"

namespace {

const std::string kPhoto =
    std::string(SCENEWATCH_SHARED_DATA) + "/large-photos/plasma-Path-2560x1600.jpg";
// A street the model was not tuned on (Leuven, 900 x 600): its 800 x 600
// left part.
const std::string kStreet =
    std::string(SCENEWATCH_SHARED_DATA) + "/homography/oxford-leuven/img1.png";

// The photograph as the application sees it: a 4:3 crop scaled to 800 x 600.
const cv::Mat& photo() {
  static const cv::Mat view = [] {
    cv::Mat full = cv::imread(kPhoto, cv::IMREAD_COLOR);
    if (full.empty()) return cv::Mat();
    cv::Mat scaled;
    cv::resize(full(cv::Rect(400, 200, 1600, 1200)), scaled, cv::Size(800, 600), 0, 0,
               cv::INTER_AREA);
    return scaled;
  }();
  return view;
}

const cv::Mat& street() {
  static const cv::Mat view = [] {
    cv::Mat full = cv::imread(kStreet, cv::IMREAD_COLOR);
    if (full.cols < 800 || full.rows < 600) return cv::Mat();
    return cv::Mat(full(cv::Rect(0, 0, 800, 600)).clone());
  }();
  return view;
}

// Photographs of one scene a few seconds apart, as the aligned images reach
// the model: sensor noise, a residual misalignment of a pixel in changing
// directions, changes of light over parts of the view.
// `steady`: sensor noise and a slight change of exposure only, the common
// case between two photographs without an object.
std::vector<cv::Mat> sceneFrames(int count, bool steady = false, const cv::Mat& base = photo()) {
  return sceneframes::sceneFrames(base, count, steady, {12345, 0.8, false});
}

constexpr int kWarmUpFrames = 5;
constexpr int kTimedFrames = 8;

// The scene's photographs: the first kWarmUpFrames teach the model, the
// rest are the ones timed.
// Scenes: the Path photograph varied and steady, the street varied.
enum Scene { kVaried = 0, kSteady = 1, kStreetVaried = 2 };

const std::vector<cv::Mat>& frames(int scene = kVaried) {
  static const std::vector<cv::Mat> varied = sceneFrames(kWarmUpFrames + kTimedFrames, false);
  static const std::vector<cv::Mat> still = sceneFrames(kWarmUpFrames + kTimedFrames, true);
  static const std::vector<cv::Mat> streetVaried =
      street().empty() ? std::vector<cv::Mat>()
                       : sceneFrames(kWarmUpFrames + kTimedFrames, false, street());
  return scene == kSteady ? still : scene == kStreetVaried ? streetVaried : varied;
}

BackgroundSubtractorMOG2 learn(int scene) {
  BackgroundSubtractorMOG2 m;
  cv::Mat mask;
  for (int i = 0; i < kWarmUpFrames; ++i) m.update(frames(scene)[i], mask, i == 0 ? 1.0 : -1.0);
  return m;
}

// A model after the first photograph and four more, as after a short run;
// with the varied scene 2.7 modes a pixel on average.
const BackgroundSubtractorMOG2& warmModel(int scene = kVaried) {
  static const BackgroundSubtractorMOG2 varied = learn(kVaried);
  static const BackgroundSubtractorMOG2 still = learn(kSteady);
  static const BackgroundSubtractorMOG2 streetVaried =
      street().empty() ? BackgroundSubtractorMOG2() : learn(kStreetVaried);
  return scene == kSteady ? still : scene == kStreetVaried ? streetVaried : varied;
}

BackgroundSubtractorMOG2 copyOf(const BackgroundSubtractorMOG2& m) {
  BackgroundSubtractorMOG2 c = m;
  c.bgmodel = m.bgmodel.clone();
  c.bgmodelUsedModes = m.bgmodelUsedModes.clone();
  return c;
}

bool havePhoto(benchmark::State& state) {
  if (!photo().empty()) return true;
  state.SkipWithError((kPhoto + " not found: skipped").c_str());
  return false;
}

int threadsOf(const benchmark::State& state) {
  return state.range(0) > 0 ? static_cast<int>(state.range(0)) : cv::getNumberOfCPUs();
}

// The fastest repetition beside the median: on a shared machine the median
// carries other processes' load, the minimum what the code can do.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void reportPerPixel(benchmark::State& state) {
  const double pixels = static_cast<double>(photo().total());
  // Seconds per pixel, printed with an SI prefix ("20n" is 20 ns).
  state.counters["time_per_pixel"] =
      benchmark::Counter(pixels * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One update of the warm model with the next photograph of the scene.
// Every kTimedFrames updates start again from the warm model (untimed), so
// that all runs see the same states. `loop` is the update loop: 0 the
// fastest the processor has (the label says which), 1 the scalar loop,
// 2 AVX-512, 3 AVX2 (the values of UpdateLoop; a vector loop the processor
// lacks skips the case). `background`
// also makes the background image: in the update's own pass over the modes
// (kFused, updateWithBackground) or in a pass of its own after it (kAfter,
// update then computeBackgroundImage, as a cycle did before).
enum class Background { kNone, kFused, kAfter };
// The loop a benchmark's argument names.
UpdateLoop loopOf(int64_t arg) {
  switch (arg) {
    case 1:
      return UpdateLoop::kScalar;
    case 2:
      return UpdateLoop::kAvx512;
    case 3:
      return UpdateLoop::kAvx2;
    default:
      return UpdateLoop::kFastest;
  }
}

void updateScene(benchmark::State& state, int threads, int scene, UpdateLoop loop,
                 Background background = Background::kNone) {
  const UpdateLoop previousLoop = setUpdateLoop(loop);
  const bool vectorForced = loop == UpdateLoop::kAvx512 || loop == UpdateLoop::kAvx2;
  if (vectorForced && std::string(updateLoopName()) == "scalar") {
    setUpdateLoop(previousLoop);
    state.SkipWithError("no such vector loop on this processor: skipped");
    return;
  }
  const int previous = cv::getNumThreads();
  cv::setNumThreads(threads);
  const BackgroundSubtractorMOG2& warm = warmModel(scene);
  BackgroundSubtractorMOG2 m = copyOf(warm);
  cv::Mat mask, colours;
  int next = 0;
  double modes = 0;
  for (auto _ : state) {
    if (next == kTimedFrames) {
      state.PauseTiming();
      warm.bgmodel.copyTo(m.bgmodel);
      warm.bgmodelUsedModes.copyTo(m.bgmodelUsedModes);
      m.nframes = warm.nframes;
      next = 0;
      state.ResumeTiming();
    }
    const cv::Mat& frame = frames(scene)[kWarmUpFrames + next++];
    if (background == Background::kFused) {
      m.updateWithBackground(frame, mask, -1.0, colours);
    } else {
      m.update(frame, mask, -1.0);
      if (background == Background::kAfter) m.computeBackgroundImage(colours);
    }
    benchmark::DoNotOptimize(mask.data);
    benchmark::DoNotOptimize(colours.data);
    benchmark::ClobberMemory();
  }
  modes = cv::mean(warm.bgmodelUsedModes)[0];
  state.counters["num_threads"] = threads;
  state.counters["warm_modes_per_pixel"] = modes;
  state.SetLabel(updateLoopName());
  reportPerPixel(state);
  cv::setNumThreads(previous);
  setUpdateLoop(previousLoop);
}

void BM_Update(benchmark::State& state) {
  if (!havePhoto(state)) return;
  updateScene(state, threadsOf(state), state.range(1) != 0 ? kSteady : kVaried,
              loopOf(state.range(2)));
}
// Args: threads (0 = all), scene (0 = varied light and alignment, 1 =
// steady), loop (0 fastest, 1 scalar, 2 AVX-512, 3 AVX2).
BENCHMARK(BM_Update)
    ->ArgNames({"threads", "steady", "loop"})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 0, 2})
    ->Args({1, 0, 3})
    ->Args({0, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({1, 1, 2})
    ->Args({1, 1, 3})
    ->Args({0, 1, 0})
    ->ComputeStatistics("min", fastest)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The update that also makes the background image, on the varied scene:
// in one pass (fused 1) and as update and then computeBackgroundImage
// (fused 0). Args: threads (0 = all), fused, loop (as BM_Update's).
void BM_UpdateWithBackground(benchmark::State& state) {
  if (!havePhoto(state)) return;
  updateScene(state, threadsOf(state), kVaried, loopOf(state.range(2)),
              state.range(1) != 0 ? Background::kFused : Background::kAfter);
}
BENCHMARK(BM_UpdateWithBackground)
    ->ArgNames({"threads", "fused", "loop"})
    ->Args({1, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 1})
    ->Args({1, 0, 1})
    ->Args({1, 1, 2})
    ->Args({1, 1, 3})
    ->Args({1, 0, 3})
    ->Args({2, 1, 0})
    ->Args({2, 0, 0})
    ->ComputeStatistics("min", fastest)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same on the street photograph's varied scene, one thread. Arg: loop
// (as BM_Update's).
void BM_UpdateStreet(benchmark::State& state) {
  if (!havePhoto(state)) return;
  if (street().empty()) {
    state.SkipWithError((kStreet + " not found: skipped").c_str());
    return;
  }
  updateScene(state, 1, kStreetVaried, loopOf(state.range(0)));
}
BENCHMARK(BM_UpdateStreet)
    ->ArgNames({"loop"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->ComputeStatistics("min", fastest)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One copy of the whole mode storage, on one thread: every mode of every
// pixel, where an update touches only the used ones.
void BM_CopyModeStorage(benchmark::State& state) {
  if (!havePhoto(state)) return;
  const BackgroundSubtractorMOG2& m = warmModel();
  cv::Mat target(m.bgmodel.size(), m.bgmodel.type());
  for (auto _ : state) {
    m.bgmodel.copyTo(target);
    benchmark::DoNotOptimize(target.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.bgmodel.total() * m.bgmodel.elemSize()));
  reportPerPixel(state);
}
BENCHMARK(BM_CopyModeStorage)->ComputeStatistics("min", fastest)->UseRealTime()->Unit(benchmark::kMillisecond);

// The weight of each used mode of each pixel read and written back, one
// pixel after another, on one thread. The loop's trip count is the pixel's
// mode count, which varies from pixel to pixel on a varied scene, so this
// measures a scalar walk's branches as much as memory: beside
// BM_RewriteModeStorage it shows what the walk's shape alone costs.
void BM_TouchUsedModes(benchmark::State& state) {
  if (!havePhoto(state)) return;
  BackgroundSubtractorMOG2 m = copyOf(warmModel());
  GmmMode* modes = reinterpret_cast<GmmMode*>(m.bgmodel.ptr<float>());
  const unsigned char* counts = m.bgmodelUsedModes.ptr<unsigned char>();
  const size_t pixels = m.bgmodelUsedModes.total();
  for (auto _ : state) {
    for (size_t p = 0; p < pixels; ++p) {
      GmmMode* block = modes + p * m.nmixtures;
      for (int k = 0; k < counts[p]; ++k) block[k].weight = block[k].weight * 0.999f + 1e-9f;
    }
    benchmark::ClobberMemory();
  }
  reportPerPixel(state);
}
BENCHMARK(BM_TouchUsedModes)->ComputeStatistics("min", fastest)->UseRealTime()->Unit(benchmark::kMillisecond);

// The memory floor of any update, on one thread: every record of every
// pixel read and written back in place, in whole vectors and with no
// branch. An update reads and writes at most these bytes (it leaves the
// records past a pixel's count alone), so this is about what an update
// would take if memory were all it waited on; beside BM_CopyModeStorage it
// shows how far below one copy the memory system lets an update go.
void BM_RewriteModeStorage(benchmark::State& state) {
  if (!havePhoto(state)) return;
  BackgroundSubtractorMOG2 m = copyOf(warmModel());
  float* f = m.bgmodel.ptr<float>();
  const size_t n = m.bgmodel.total() * static_cast<size_t>(m.bgmodel.channels());
  for (auto _ : state) {
    // x + 0 is not x for -0, so the compiler must keep every load and store.
    for (size_t i = 0; i < n; ++i) f[i] = f[i] + 0.0f;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.bgmodel.total() * m.bgmodel.elemSize()));
  reportPerPixel(state);
}
BENCHMARK(BM_RewriteModeStorage)->ComputeStatistics("min", fastest)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BackgroundImage(benchmark::State& state) {
  if (!havePhoto(state)) return;
  const BackgroundSubtractorMOG2& m = warmModel();
  cv::Mat background;
  for (auto _ : state) {
    m.computeBackgroundImage(background);
    benchmark::DoNotOptimize(background.data);
  }
  reportPerPixel(state);
}
BENCHMARK(BM_BackgroundImage)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The model file. Files of about 100 MB each, in a folder beside the
// benchmark program (the build tree, on the disk a working directory would
// be on), removed when the benchmark ends.

class BenchFile {
 public:
  explicit BenchFile(const std::string& name) {
    std::error_code error;
    std::filesystem::path dir = std::filesystem::canonical("/proc/self/exe", error);
    dir = error ? std::filesystem::current_path() : dir.parent_path();
    dir /= "bgsub-bench-files";
    std::filesystem::create_directories(dir);
    path_ = (dir / name).string();
  }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The save after a cycle without an object, in the steady state of a run:
// the store's buffers were allocated by an earlier save (untimed).
void BM_SaveStore(benchmark::State& state) {
  if (!havePhoto(state)) return;
  const BenchFile file("store.xml");
  ModelStore store(file.path());
  if (!store.save(warmModel())) state.SkipWithError("save failed");
  for (auto _ : state) {
    const ModelIoStatus status = store.save(warmModel());
    if (!status) state.SkipWithError(status.message.c_str());
  }
}
BENCHMARK(BM_SaveStore)->UseRealTime()->Unit(benchmark::kMillisecond);

// The save's own work without the disk: the document made slice by slice
// into buffers like the store's (1 MB slices) and dropped. On one thread
// (/1) and all (/0).
void BM_FormatDocument(benchmark::State& state) {
  if (!havePhoto(state)) return;
  const int threads = cv::getNumThreads();
  if (state.range(0) > 0) cv::setNumThreads(static_cast<int>(state.range(0)));
  // Learnt before the first timed document, when no other benchmark has.
  const BackgroundSubtractorMOG2& model = warmModel();
  bgsub_internal::SliceBuffers buffers;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    bgsub_internal::streamModelDocument(model, std::size_t{1} << 20, buffers,
                                        [&bytes](const char* data, std::size_t size) {
                                          benchmark::DoNotOptimize(data);
                                          bytes += size;
                                          return true;
                                        });
  }
  cv::setNumThreads(threads);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_FormatDocument)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same on one thread with each base64 line encoder forced: /0 portable,
// /1 SSSE3, /2 AVX-512 VBMI (an encoder the processor lacks is skipped).
void BM_FormatDocumentWith(benchmark::State& state) {
  if (!havePhoto(state)) return;
  using bgsub_internal::Base64Encoder;
  const Base64Encoder encoders[] = {Base64Encoder::kPortable, Base64Encoder::kSsse3,
                                    Base64Encoder::kAvx512Vbmi};
  const Base64Encoder encoder = encoders[state.range(0)];
  if (!bgsub_internal::base64EncoderSupported(encoder)) {
    state.SkipWithError("encoder not supported here");
    return;
  }
  const Base64Encoder previous = bgsub_internal::selectBase64Encoder(encoder);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  // Learnt before the first timed document, when no other benchmark has.
  const BackgroundSubtractorMOG2& model = warmModel();
  bgsub_internal::SliceBuffers buffers;
  for (auto _ : state) {
    bgsub_internal::streamModelDocument(model, std::size_t{1} << 20, buffers,
                                        [](const char* data, std::size_t) {
                                          benchmark::DoNotOptimize(data);
                                          return true;
                                        });
  }
  cv::setNumThreads(threads);
  state.SetLabel(bgsub_internal::base64EncoderName());
  bgsub_internal::selectBase64Encoder(previous);
}
BENCHMARK(BM_FormatDocumentWith)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The kept copy of the model the store packs after a save, and unpacks for
// the restore after a detection, in the steady state of a run: the copy's
// memory was mapped by an earlier packing (untimed). `threads` 0 is all;
// `loop` the pack loops to take (the label says which ran).
void runPackedCopy(benchmark::State& state, int threads, bool unpack, PackLoop loop) {
  if (!havePhoto(state)) return;
  const PackLoop previousLoop = setPackLoop(loop);
  const int previous = cv::getNumThreads();
  if (threads > 0) cv::setNumThreads(threads);
  PackedModel packed;
  packed.pack(warmModel());
  BackgroundSubtractorMOG2 live = copyOf(warmModel());
  for (auto _ : state) {
    if (!unpack) {
      packed.pack(warmModel());
    } else if (!packed.unpack(live)) {
      state.SkipWithError("unpack failed");
    }
  }
  cv::setNumThreads(previous);
  state.counters["MB"] = static_cast<double>(packed.bytes()) / 1e6;
  state.SetLabel(packLoopName(warmModel().nmixtures));
  setPackLoop(previousLoop);
}

// The fastest loops, on one thread (/1) and all (/0).
void BM_PackModel(benchmark::State& state) {
  runPackedCopy(state, static_cast<int>(state.range(0)), false, PackLoop::kFastest);
}
BENCHMARK(BM_PackModel)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnpackModel(benchmark::State& state) {
  runPackedCopy(state, static_cast<int>(state.range(0)), true, PackLoop::kFastest);
}
BENCHMARK(BM_UnpackModel)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both on one thread with the portable loops forced (/1: unpack).
void BM_PackModelScalar(benchmark::State& state) {
  runPackedCopy(state, 1, state.range(0) != 0, PackLoop::kScalar);
}
BENCHMARK(BM_PackModelScalar)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The first save of a run: a new store allocates its buffers.
void BM_SaveStoreFirst(benchmark::State& state) {
  if (!havePhoto(state)) return;
  const BenchFile file("store-first.xml");
  for (auto _ : state) {
    ModelStore store(file.path());
    const ModelIoStatus status = store.save(warmModel());
    if (!status) state.SkipWithError(status.message.c_str());
  }
}
BENCHMARK(BM_SaveStoreFirst)->UseRealTime()->Unit(benchmark::kMillisecond);

void saveWithStorage(benchmark::State& state, int flags, const std::string& name) {
  if (!havePhoto(state)) return;
  const BenchFile file(name);
  const std::string& path = file.path();
  for (auto _ : state) {
    cv::FileStorage out(path, cv::FileStorage::WRITE | flags);
    writeModel(warmModel(), out);
    out.release();
  }
}

void BM_SaveFileStorageText(benchmark::State& state) {
  saveWithStorage(state, 0, "text.xml");
}
BENCHMARK(BM_SaveFileStorageText)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SaveFileStorageBase64(benchmark::State& state) {
  saveWithStorage(state, cv::FileStorage::BASE64, "base64.xml");
}
BENCHMARK(BM_SaveFileStorageBase64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The restore that follows a detection: the store saved the file, the live
// model has been updated since.
void BM_RestoreAfterDetection(benchmark::State& state) {
  if (!havePhoto(state)) return;
  const BenchFile file("restore.xml");
  ModelStore store(file.path());
  if (!store.save(warmModel())) state.SkipWithError("save failed");
  BackgroundSubtractorMOG2 live = copyOf(warmModel());
  for (auto _ : state) {
    const ModelIoStatus status = store.restore(live);
    if (!status) state.SkipWithError(status.message.c_str());
  }
}
BENCHMARK(BM_RestoreAfterDetection)->UseRealTime()->Unit(benchmark::kMillisecond);

// The load command of a new run: a store that has kept nothing reads the
// file from disk (page cache).
void BM_LoadStore(benchmark::State& state) {
  if (!havePhoto(state)) return;
  const BenchFile file("load.xml");
  const std::string& path = file.path();
  {
    ModelStore writer(path);
    if (!writer.save(warmModel())) state.SkipWithError("save failed");
  }
  BackgroundSubtractorMOG2 live;
  for (auto _ : state) {
    ModelStore store(path);
    const ModelIoStatus status = store.restore(live);
    if (!status) state.SkipWithError(status.message.c_str());
  }
}
BENCHMARK(BM_LoadStore)->UseRealTime()->Unit(benchmark::kMillisecond);

// The road the load took before the reader streamed, for comparison in one
// run: the whole file read into one buffer and parsed there into a model of
// its own, checked, then copied into the live model's storage.
void BM_LoadWholeDocument(benchmark::State& state) {
  if (!havePhoto(state)) return;
  const BenchFile file("load-whole.xml");
  const std::string& path = file.path();
  {
    ModelStore writer(path);
    if (!writer.save(warmModel())) state.SkipWithError("save failed");
  }
  BackgroundSubtractorMOG2 live = copyOf(warmModel());
  for (auto _ : state) {
    std::vector<char> buffer(std::filesystem::file_size(path));
    FILE* in = std::fopen(path.c_str(), "rb");
    const size_t used = in ? std::fread(buffer.data(), 1, buffer.size(), in) : 0;
    if (in) std::fclose(in);
    BackgroundSubtractorMOG2 loaded;
    if (!bgsub_internal::readModelDocument(buffer.data(), used, loaded).empty() ||
        !bgsub_internal::checkModel(loaded, /*checkModes=*/true).empty()) {
      state.SkipWithError("read failed");
      break;
    }
    const cv::Mat bgmodel = live.bgmodel, used_modes = live.bgmodelUsedModes;
    loaded.bgmodel.copyTo(bgmodel);
    loaded.bgmodelUsedModes.copyTo(used_modes);
    live = loaded;
    live.bgmodel = bgmodel;
    live.bgmodelUsedModes = used_modes;
  }
}
BENCHMARK(BM_LoadWholeDocument)->UseRealTime()->Unit(benchmark::kMillisecond);

// A plain-text file of an older run (cv::FileStorage without flags), loaded
// by the store's own reader. BM_ReadFileStorageText beside it is the road
// such a file took before: cv::FileStorage's parser and readModel.
void BM_LoadStorePlainText(benchmark::State& state) {
  if (!havePhoto(state)) return;
  const BenchFile file("load-text.xml");
  const std::string& path = file.path();
  {
    cv::FileStorage out(path, cv::FileStorage::WRITE);
    writeModel(warmModel(), out);
  }
  BackgroundSubtractorMOG2 live;
  for (auto _ : state) {
    ModelStore store(path);
    const ModelIoStatus status = store.restore(live);
    if (!status) state.SkipWithError(status.message.c_str());
  }
}
BENCHMARK(BM_LoadStorePlainText)->UseRealTime()->Unit(benchmark::kMillisecond);

void readWithStorage(benchmark::State& state, int flags, const std::string& name) {
  if (!havePhoto(state)) return;
  const BenchFile file(name);
  const std::string& path = file.path();
  {
    cv::FileStorage out(path, cv::FileStorage::WRITE | flags);
    writeModel(warmModel(), out);
  }
  BackgroundSubtractorMOG2 live;
  for (auto _ : state) {
    const cv::FileStorage in(path, cv::FileStorage::READ);
    const ModelIoStatus status = readModel(in, live);
    if (!status) state.SkipWithError(status.message.c_str());
  }
}

void BM_ReadFileStorageText(benchmark::State& state) {
  readWithStorage(state, 0, "read-text.xml");
}
BENCHMARK(BM_ReadFileStorageText)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadFileStorageBase64(benchmark::State& state) {
  readWithStorage(state, cv::FileStorage::BASE64, "read-base64.xml");
}
BENCHMARK(BM_ReadFileStorageBase64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
