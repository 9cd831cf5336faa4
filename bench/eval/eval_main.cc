// scenewatch-eval: runs the scene watcher's pipeline on real data with ground
// truth and prints, per sequence or image set, how well it aligns and how
// well it detects.
//
//   scenewatch-eval [options] DATA...
//
// Each DATA folder is one of:
//   - a data root with sequences/ and/or homography/ below it: every
//     sequence and image set in them is evaluated;
//   - a sequence: input/ (frames) and groundtruth/ (one mask per frame, same
//     order; 0 static, 50 shadow, 85 outside the region of interest,
//     170 unknown, 255 moving object), optionally frames.csv (columns
//     frame_input, groundtruth) and ROI.bmp;
//   - an image set with ground-truth homographies: img1 ... imgN with
//     H1to2p ... H1toNp (img1 to imgN), or <name>A, <name>B with H_BtoA.txt.
//
// Sequences. The frames are processed as one batch run (the first frame
// initialises the model). The counting rectangle (80, 80, 640, 440) and the
// 100-pixel rule are made for photographs of about 800 x 600, so frames
// smaller than that are upscaled by one factor, max(800 / w, 600 / h), with
// bicubic interpolation (320 x 240 and 352 x 240 become 800 x 600 and
// 880 x 600); their masks are upscaled by the same factor with nearest-
// neighbour interpolation. A mask is then warped with the cycle's homography
// (nearest neighbour), the same map that took the frame into the reference
// frame, so that it describes the aligned image the tool counted on; pixels
// that the warp brings in from outside the frame are "unknown".
//   - A frame has an object when its mask has at least 100 pixels of 255
//     inside the counting rectangle; the tool's decision is compared with
//     that (true and false positives and negatives, precision, recall).
//   - Pixel precision and recall compare the processed mask (median and
//     closing, before the outline is drawn; without the blobs that
//     --blob-inside and --min-blob leave out of the count) with the mask, inside the
//     rectangle; unknown pixels (170), pixels outside the region of interest
//     (85, or outside ROI.bmp) are left out, shadow (50) counts as background.
//   - The sequences have no ground-truth homography. The corner shift of the
//     estimated homography (how far it moves the frame's corners) is shown;
//     for a camera that stands still it is the alignment error.
//
// Image sets. Each pair is its own run: the reference image initialises the
// model, the other is aligned to it. The error of a pair is the transfer
// error of the four corners of the aligned image: the distance between each
// corner mapped by the estimated and by the ground-truth homography, in
// pixels of the reference image (mean and worst of the four).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/blob_rule.h"
#include "app/detect.h"
#include "app/session.h"
#include "bench/eval/eval_metrics.h"

namespace fs = std::filesystem;

namespace {

// Photographs smaller than this are upscaled (see above).
constexpr int kTargetWidth = 800;
constexpr int kTargetHeight = 600;
// The first updates after a start that cannot report an object.
constexpr int kWarmUpUpdates = 4;

struct EvalOptions {
  std::vector<std::string> data;
  std::uint32_t seed = 1;
  int threads = 0;
  int max_frames = 0;  // 0: all
  std::string frames_csv;
  std::string masks_dir;
};

// ---------------------------------------------------------------------------
// Running the session on photographs held in memory.

class NoDisplay : public Display {
 public:
  void Show(const cv::Mat&) override {}
  int WaitKey(int) override { return -1; }
};

class NoConsole : public Console {
 public:
  std::optional<std::string> ReadLine(std::size_t) override { return std::nullopt; }
  void Write(const std::string&) override {}
};

// Hands out the photographs of a list in order, loaded and scaled on demand.
class ListSource : public ImageSource {
 public:
  ListSource(std::vector<std::string> paths, double scale)
      : paths_(std::move(paths)), scale_(scale) {}
  std::optional<SourceImage> NextImage(std::string& error) override {
    if (next_ >= paths_.size()) {
      error = "no photograph left";
      return std::nullopt;
    }
    const std::string& path = paths_[next_++];
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) {
      error = "cannot read '" + path + "'";
      return std::nullopt;
    }
    if (scale_ != 1.0) {
      cv::resize(image, image, cv::Size(), scale_, scale_, cv::INTER_CUBIC);
    }
    return SourceImage{image, path};
  }

 private:
  std::vector<std::string> paths_;
  double scale_;
  std::size_t next_ = 0;
};

// What the evaluation keeps of one processed photograph.
struct CycleRecord {
  CycleReport report;
  cv::Mat processed;  // the processed mask without the outline, as counted
  cv::Mat warp;       // the aligned photograph (kept for --masks-dir only)
};

class Recorder : public CycleObserver {
 public:
  Recorder(bool keep_images, const FrameOptions& frame)
      : keep_images_(keep_images), frame_(frame) {}
  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    if (report.role != CycleRole::kProcessed) return;
    CycleRecord record;
    record.report = report;
    record.processed = postProcessMask(images.fgmask);
    // Blobs the count leaves out are no change the tool reports.
    std::string error;
    const std::optional<CountRegion> region =
        resolveCountRegion(frame_, images.fgmask.size(), fixedCountRect(), error);
    if (region) {
      const cv::Mat uncounted = uncountedBlobs(record.processed, *region);
      if (!uncounted.empty()) record.processed.setTo(0, uncounted);
    }
    if (keep_images_) record.warp = images.warp.clone();
    records.push_back(std::move(record));
  }
  std::vector<CycleRecord> records;

 private:
  bool keep_images_;
  FrameOptions frame_;
};

// A scratch working folder for one run, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& label) {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("scenewatch-eval-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
             "-" + label);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One column of the tables: a name and the session options it runs with.
struct Config {
  std::string name;
  SessionOptions options;
};

// Runs the session over `paths` (the first initialises the model).
std::vector<CycleRecord> RunPipeline(const std::vector<std::string>& paths, double scale,
                                     std::uint32_t seed, const Config& config,
                                     const std::string& label, std::string& error,
                                     bool keep_images = false) {
  ScratchDir work(label);
  SessionOptions options = config.options;
  options.work_dir = work.path().string();
  options.ransac_seed = seed;
  options.wait_after_result = false;
  NoDisplay display;
  NoConsole console;
  ListSource source(paths, scale);
  Recorder recorder(keep_images, options.frame);
  Session session(display, console, source, options);
  session.SetObserver(&recorder);
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const CycleResult result = session.ProcessCycle();
    if (!result.ok) {
      error = result.error;
      break;
    }
  }
  return std::move(recorder.records);
}

// ---------------------------------------------------------------------------
// Formatting.

std::string Fixed(double value, int digits) {
  if (!std::isfinite(value)) return "n/a";
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << value;
  return s.str();
}

std::string Ratio(long long num, long long den) {
  return den > 0 ? Fixed(static_cast<double>(num) / den, 3) : std::string("n/a");
}

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string Stem(const std::string& path) { return fs::path(path).stem().string(); }

// ---------------------------------------------------------------------------
// Sequences.

struct Sequence {
  std::string name;
  fs::path dir;
  std::vector<std::string> inputs;  // frame paths, in order
  std::vector<std::string> truths;  // mask paths, same order
  cv::Mat roi;                      // empty: the whole frame
};

std::vector<std::string> SortedFiles(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<Sequence> LoadSequence(const fs::path& dir, std::string& error) {
  Sequence s;
  s.name = dir.filename().string();
  s.dir = dir;
  const fs::path csv = dir / "frames.csv";
  if (fs::is_regular_file(csv)) {
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    std::istringstream hs(line);
    for (std::string cell; std::getline(hs, cell, ',');) header.push_back(cell);
    const auto col = [&header](const std::string& name) {
      return std::find(header.begin(), header.end(), name) - header.begin();
    };
    const std::size_t in_col = col("frame_input"), gt_col = col("groundtruth");
    if (in_col >= header.size() || gt_col >= header.size()) {
      error = csv.string() + ": no frame_input and groundtruth columns";
      return std::nullopt;
    }
    while (std::getline(in, line)) {
      std::vector<std::string> cells;
      std::istringstream ls(line);
      for (std::string cell; std::getline(ls, cell, ',');) cells.push_back(cell);
      if (cells.size() <= std::max(in_col, gt_col)) continue;
      s.inputs.push_back((dir / cells[in_col]).string());
      s.truths.push_back((dir / cells[gt_col]).string());
    }
  } else {
    s.inputs = SortedFiles(dir / "input");
    s.truths = SortedFiles(dir / "groundtruth");
    if (s.inputs.size() != s.truths.size()) {
      error = dir.string() + ": " + std::to_string(s.inputs.size()) + " frames but " +
              std::to_string(s.truths.size()) + " masks";
      return std::nullopt;
    }
  }
  if (s.inputs.size() < 2) {
    error = dir.string() + ": fewer than two frames";
    return std::nullopt;
  }
  const fs::path roi = dir / "ROI.bmp";
  if (fs::is_regular_file(roi)) s.roi = cv::imread(roi.string(), cv::IMREAD_GRAYSCALE);
  return s;
}

struct FrameRow {
  std::string frame;
  int gt_pixels = 0;  // ground-truth object pixels in the counting rectangle
  bool gt_object = false;
  unsigned area = 0;
  bool object = false;
  std::optional<int> matched;
  double shift = NAN;  // mean corner shift of H
  std::string model;
};

// What one run over a sequence gave.
struct SequenceStats {
  double seconds = 0;
  std::string error;
  int processed = 0, aligned = 0, area_mismatches = 0;
  std::vector<double> matched, shifts;
  long long tp = 0, fp = 0, fn = 0, tn = 0, fn_warm = 0, tp_px = 0, fp_px = 0, fn_px = 0;
  int restored = 0, relearned = 0, held_back = 0, longest = 0;
};

double F1(long long tp, long long fp, long long fn) {
  return tp > 0 ? 2.0 * tp / (2.0 * tp + fp + fn) : (fp + fn > 0 ? 0.0 : NAN);
}

SequenceStats RunSequence(const std::vector<std::string>& inputs,
                          const std::vector<std::string>& truths, const Sequence& s,
                          double scale, cv::Size scaled, const Config& config,
                          const EvalOptions& options, std::ostream& out, std::ofstream* csv) {
  SequenceStats st;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<CycleRecord> records =
      RunPipeline(inputs, scale, options.seed, config, s.name, st.error,
                  !options.masks_dir.empty());
  st.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const cv::Rect countRect = clippedCountRect(cv::Rect(80, 80, 640, 440), scaled);
  int run = 0;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const CycleRecord& r = records[k];
    const std::size_t i = static_cast<std::size_t>(r.report.index);
    FrameRow row;
    row.frame = Stem(inputs[i]);
    row.area = r.report.area;
    row.object = r.report.object;
    row.matched = r.report.matched;
    row.model = modelOutcomeName(r.report.model);

    cv::Mat truth = cv::imread(truths[i], cv::IMREAD_GRAYSCALE);
    if (truth.empty()) {
      out << "  cannot read mask " << truths[i] << "\n";
      continue;
    }
    cv::Mat roi = s.roi.clone();
    if (r.report.homography) {
      ++st.aligned;
      st.matched.push_back(r.report.matched.value_or(0));
      row.shift = MeanCornerShift(*r.report.homography, scaled);
      st.shifts.push_back(row.shift);
    }
    TruthInReferenceFrame(truth, roi, scaled, r.report.homography);
    const MaskScore score = ScoreMask(truth, roi, r.processed, countRect);
    // The processed mask must be the one the tool counted.
    if (countChangedPixels(r.processed, countRect) != r.report.area) ++st.area_mismatches;
    row.gt_pixels = score.truth_pixels;
    st.tp_px += score.tp_pixels;
    st.fp_px += score.fp_pixels;
    st.fn_px += score.fn_pixels;
    row.gt_object = row.gt_pixels >= static_cast<int>(kMinObjectArea);
    if (row.gt_object && row.object) ++st.tp;
    if (!row.gt_object && row.object) ++st.fp;
    if (row.gt_object && !row.object) {
      ++st.fn;
      if (k < static_cast<std::size_t>(kWarmUpUpdates)) ++st.fn_warm;
    }
    if (!row.gt_object && !row.object) ++st.tn;
    if (r.report.model == ModelOutcome::kRestored) ++st.restored;
    if (r.report.model == ModelOutcome::kRelearned) ++st.relearned;
    if (r.report.model == ModelOutcome::kHeldBack) ++st.held_back;
    run = row.object ? run + 1 : 0;
    st.longest = std::max(st.longest, run);
    ++st.processed;
    if (!options.masks_dir.empty()) {
      // The aligned photograph above, its processed mask below.
      cv::Mat mask;
      cv::cvtColor(r.processed, mask, cv::COLOR_GRAY2BGR);
      cv::Mat both;
      cv::vconcat(r.warp, mask, both);
      cv::imwrite((fs::path(options.masks_dir) /
                   (s.name + "-" + config.name + "-" + row.frame + ".jpg")).string(), both);
    }
    if (csv) {
      *csv << s.name << ',' << config.name << ',' << row.frame << ',' << row.gt_pixels << ','
           << row.gt_object << ',' << row.area << ',' << row.object << ','
           << (row.matched ? std::to_string(*row.matched) : "") << ',' << Fixed(row.shift, 2)
           << ',' << row.model << '\n';
    }
  }
  return st;
}

// One line of a side-by-side table: a label and one cell per column.
void TableLine(std::ostream& out, const std::string& label, const std::vector<std::string>& cells) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "  %-24s", label.c_str());
  out << buf;
  for (const std::string& cell : cells) {
    std::snprintf(buf, sizeof buf, " %12s", cell.c_str());
    out << buf;
  }
  out << "\n";
}

template <typename T, typename F>
std::vector<std::string> Cells(const std::vector<T>& items, F f) {
  std::vector<std::string> cells;
  for (const T& item : items) cells.push_back(f(item));
  return cells;
}

std::string Worst(const std::vector<double>& v) {
  return v.empty() ? std::string("n/a") : Fixed(*std::max_element(v.begin(), v.end()), 1);
}

void EvaluateSequence(const Sequence& s, const std::vector<Config>& configs,
                      const EvalOptions& options, std::ostream& out, std::ofstream* csv) {
  std::vector<std::string> inputs = s.inputs, truths = s.truths;
  if (options.max_frames > 0 && static_cast<int>(inputs.size()) > options.max_frames) {
    inputs.resize(options.max_frames);
    truths.resize(options.max_frames);
  }
  const cv::Mat first = cv::imread(inputs[0], cv::IMREAD_COLOR);
  if (first.empty()) {
    out << "Sequence " << s.name << ": cannot read " << inputs[0] << "\n\n";
    return;
  }
  const double scale =
      (first.cols < kTargetWidth || first.rows < kTargetHeight)
          ? std::max(static_cast<double>(kTargetWidth) / first.cols,
                     static_cast<double>(kTargetHeight) / first.rows)
          : 1.0;
  const cv::Size scaled(static_cast<int>(std::lround(first.cols * scale)),
                        static_cast<int>(std::lround(first.rows * scale)));

  std::vector<SequenceStats> stats;
  for (const Config& config : configs) {
    stats.push_back(RunSequence(inputs, truths, s, scale, scaled, config, options, out, csv));
  }

  out << "Sequence " << s.name << ": " << inputs.size() << " frames of " << first.cols << "x"
      << first.rows;
  if (scale != 1.0) {
    out << ", upscaled x" << Fixed(scale, 2) << " to " << scaled.width << "x" << scaled.height
        << " (bicubic; masks nearest neighbour)";
  }
  out << "; the first frame initialises\n";
  for (std::size_t c = 0; c < configs.size(); ++c) {
    if (!stats[c].error.empty()) {
      out << "  " << configs[c].name << ": run stopped: " << stats[c].error << "\n";
    }
    if (stats[c].area_mismatches > 0) {
      out << "  WARNING (" << configs[c].name
          << "): the recomputed processed mask differs from the tool's count in "
          << stats[c].area_mismatches << " photographs\n";
    }
  }
  using St = SequenceStats;
  TableLine(out, "", Cells(configs, [](const Config& c) { return c.name; }));
  TableLine(out, "seconds", Cells(stats, [](const St& t) { return Fixed(t.seconds, 1); }));
  TableLine(out, "homography found", Cells(stats, [](const St& t) {
              return std::to_string(t.aligned) + "/" + std::to_string(t.processed);
            }));
  TableLine(out, "matched, median",
            Cells(stats, [](const St& t) { return Fixed(Median(t.matched), 0); }));
  TableLine(out, "corner shift px, median",
            Cells(stats, [](const St& t) { return Fixed(Median(t.shifts), 2); }));
  TableLine(out, "corner shift px, worst", Cells(stats, [](const St& t) { return Worst(t.shifts); }));
  TableLine(out, "decisions TP/FP/FN/TN", Cells(stats, [](const St& t) {
              return std::to_string(t.tp) + "/" + std::to_string(t.fp) + "/" +
                     std::to_string(t.fn) + "/" + std::to_string(t.tn);
            }));
  TableLine(out, "decision precision",
            Cells(stats, [](const St& t) { return Ratio(t.tp, t.tp + t.fp); }));
  TableLine(out, "decision recall",
            Cells(stats, [](const St& t) { return Ratio(t.tp, t.tp + t.fn); }));
  TableLine(out, "empty frames flagged", Cells(stats, [](const St& t) {
              return t.fp + t.tn > 0 ? std::to_string(t.fp) + "/" + std::to_string(t.fp + t.tn)
                                     : std::string("none empty");
            }));
  TableLine(out, "FN in the first 4 updates",
            Cells(stats, [](const St& t) { return std::to_string(t.fn_warm); }));
  TableLine(out, "pixel precision",
            Cells(stats, [](const St& t) { return Ratio(t.tp_px, t.tp_px + t.fp_px); }));
  TableLine(out, "pixel recall",
            Cells(stats, [](const St& t) { return Ratio(t.tp_px, t.tp_px + t.fn_px); }));
  TableLine(out, "pixel F1",
            Cells(stats, [](const St& t) { return Fixed(F1(t.tp_px, t.fp_px, t.fn_px), 3); }));
  TableLine(out, "model restored/relearned", Cells(stats, [](const St& t) {
              return std::to_string(t.restored) + "/" + std::to_string(t.relearned);
            }));
  TableLine(out, "object held back", Cells(stats, [](const St& t) {
              return std::to_string(t.held_back);
            }));
  TableLine(out, "longest detection run",
            Cells(stats, [](const St& t) { return std::to_string(t.longest); }));
  out << "\n";
}

// ---------------------------------------------------------------------------
// Image sets with ground-truth homographies.

// One pair run in one configuration.
struct PairResult {
  bool ran = false;
  std::string error;
  int features_new = 0, features_ref = 0;
  std::optional<int> matched;
  std::optional<CornerError> corner;  // empty: no homography
  bool object = false;
};

struct SetSummary {
  std::string name;
  std::vector<std::string> configs;
  std::vector<int> pairs, aligned, within3, objects;
  std::vector<std::vector<double>> means;
  std::vector<double> worst;
};

void EvaluateSet(const fs::path& dir, const std::vector<Config>& configs,
                 const EvalOptions& options, std::ostream& out,
                 std::vector<SetSummary>& summaries) {
  const std::size_t n = configs.size();
  SetSummary summary;
  summary.name = dir.filename().string();
  for (const Config& c : configs) summary.configs.push_back(c.name);
  summary.pairs.assign(n, 0);
  summary.aligned.assign(n, 0);
  summary.within3.assign(n, 0);
  summary.objects.assign(n, 0);
  summary.means.assign(n, {});
  summary.worst.assign(n, 0.0);
  const std::vector<ImagePair> pairs = LoadImagePairs(dir);
  out << "Image set " << summary.name << " (" << pairs.size()
      << " pairs, native size): worst corner error in pixels of the reference image, "
         "features new/reference, \"obj\" when an object was reported (every pair is empty)\n";
  TableLine(out, "pair", Cells(configs, [](const Config& c) { return c.name; }));
  for (const ImagePair& pair : pairs) {
    const cv::Mat other = cv::imread(pair.other, cv::IMREAD_COLOR);
    std::vector<PairResult> results;
    for (std::size_t c = 0; c < n; ++c) {
      PairResult pr;
      const std::vector<CycleRecord> records = RunPipeline(
          {pair.reference, pair.other}, 1.0, options.seed, configs[c], summary.name, pr.error);
      ++summary.pairs[c];
      if (!records.empty() && !other.empty()) {
        const CycleReport& r = records[0].report;
        pr.ran = true;
        pr.features_new = r.features_new;
        pr.features_ref = r.features_ref;
        pr.matched = r.matched;
        pr.object = r.object;
        if (r.homography) {
          pr.corner = CornerTransferError(*r.homography, pair.truth, other.size());
          ++summary.aligned[c];
          summary.means[c].push_back(pr.corner->mean);
          summary.worst[c] = std::max(summary.worst[c], pr.corner->worst);
          if (pr.corner->worst <= 3.0) ++summary.within3[c];
        }
        if (pr.object) ++summary.objects[c];
      }
      results.push_back(pr);
    }
    TableLine(out, pair.label + " error", Cells(results, [](const PairResult& p) {
                if (!p.ran) return std::string("failed");
                return (p.corner ? Fixed(p.corner->worst, 2) : std::string("no H")) +
                       (p.object ? " obj" : "");
              }));
    TableLine(out, "  features", Cells(results, [](const PairResult& p) {
                return std::to_string(p.features_new) + "/" + std::to_string(p.features_ref);
              }));
  }
  out << "\n";
  summaries.push_back(std::move(summary));
}

// ---------------------------------------------------------------------------

bool IsSequence(const fs::path& dir) {
  return fs::is_directory(dir / "input") && fs::is_directory(dir / "groundtruth");
}
bool IsImageSet(const fs::path& dir) {
  return fs::is_regular_file(dir / "H_BtoA.txt") || fs::is_regular_file(dir / "H1to2p");
}

std::vector<fs::path> SortedDirs(const fs::path& dir) {
  std::vector<fs::path> dirs;
  if (!fs::is_directory(dir)) return dirs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_directory()) dirs.push_back(entry.path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// A configuration written as NAME=KEY:VALUE,... with the keys reference
// (previous, first, background), relearn (N), contrast (T), light (0 or 1),
// jitter (R), shadow (T), hold (1: --after-object hold-back, 0: restore), blob (F, the
// --blob-inside), speck (N, the --min-blob) and robust (applies
// the recommended settings first); "NAME=" alone is the default.
std::optional<Config> ParseConfig(const std::string& text, std::string& error) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    error = "'" + text + "': expected NAME=KEY:VALUE,...";
    return std::nullopt;
  }
  Config config;
  config.name = text.substr(0, eq);
  std::istringstream items(text.substr(eq + 1));
  for (std::string item; std::getline(items, item, ',');) {
    if (item.empty()) continue;
    const std::size_t colon = item.find(':');
    const std::string key = item.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : item.substr(colon + 1);
    SessionOptions& o = config.options;
    try {
      if (key == "robust") {
        applyRobustSettings(o);
      } else if (key == "reference") {
        const std::optional<ReferenceMode> mode = parseReferenceMode(value);
        if (!mode) throw std::invalid_argument(value);
        o.reference = *mode;
      } else if (key == "relearn") {
        o.relearn_after = std::stoi(value);
      } else if (key == "contrast") {
        o.contrast_threshold = std::stod(value);
      } else if (key == "light") {
        o.light_guard = value != "0";
      } else if (key == "shadow") {
        o.shadow_ratio = std::stod(value);
      } else if (key == "jitter") {
        o.jitter_radius = std::stoi(value);
      } else if (key == "blob") {
        o.frame.blob_inside = std::stod(value);
      } else if (key == "speck") {
        o.frame.min_blob = static_cast<unsigned>(std::stoul(value));
      } else if (key == "hold") {
        o.after_object = value != "0" ? AfterObject::kHoldBack : AfterObject::kRestore;
      } else {
        error = "'" + text + "': unknown key '" + key + "'";
        return std::nullopt;
      }
    } catch (const std::exception&) {
      error = "'" + text + "': bad value '" + value + "' of " + key;
      return std::nullopt;
    }
  }
  std::string why;
  SessionOptions checked = config.options;
  checked.work_dir = ".";
  if (!checked.Check(&why)) {
    error = "'" + text + "': " + why;
    return std::nullopt;
  }
  return config;
}

// The columns of the tables unless --config chooses: the default, each mode
// on its own, the light guard, and the recommended combination.
std::vector<std::string> DefaultConfigTexts() {
  SessionOptions robust;
  applyRobustSettings(robust);
  const std::string n = std::to_string(robust.relearn_after);
  const std::string t = Fixed(robust.contrast_threshold, 3);
  // Relearning of the whole model after 2 photographs (the held-back
  // update's relearning counts per pixel, in its own column).
  return {"default=",
          "ref:first=reference:first",
          "ref:backgr=reference:background",
          "relearn:2=relearn:2",
          "hold:" + n + "=hold:1,relearn:" + n,
          "contr:" + t + "=contrast:" + t,
          "light=light:1",
          "robust=robust"};
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line even into a file or a pipe, so that the feature code's
  // warnings on standard error fall between the table's lines, not inside them.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  EvalOptions options;
  std::vector<std::string> config_texts;
  CLI::App app{"Evaluates alignment and detection of the scene watcher on data with ground "
               "truth, in the default settings and in each mode side by side.",
               "scenewatch-eval"};
  app.add_option("DATA", options.data,
                 "data root (with sequences/, homography/), sequence folder or image set")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--seed", options.seed, "RANSAC seed (default 1)");
  app.add_option("--threads", options.threads, "number of threads (default: all cores)")
      ->check(CLI::Range(1, 1024));
  app.add_option("--max-frames", options.max_frames, "use at most N frames of each sequence")
      ->check(CLI::Range(2, 1000000));
  app.add_option("--frames-csv", options.frames_csv, "also write one line per frame to FILE");
  app.add_option("--masks-dir", options.masks_dir,
                 "also write each sequence frame's aligned photograph and processed mask "
                 "to this existing folder")
      ->check(CLI::ExistingDirectory);
  app.add_option("--config", config_texts,
                 "a column NAME=KEY:VALUE,... instead of the standard ones (keys: reference, "
                 "relearn, contrast, light, jitter, shadow, hold, blob, speck, robust); repeatable");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (config_texts.empty()) config_texts = DefaultConfigTexts();
  std::vector<Config> configs;
  for (const std::string& text : config_texts) {
    std::string error;
    std::optional<Config> config = ParseConfig(text, error);
    if (!config) {
      std::cerr << "scenewatch-eval: --config " << error << "\n";
      return 2;
    }
    configs.push_back(std::move(*config));
  }
  cv::setNumThreads(options.threads > 0 ? options.threads : cv::getNumberOfCPUs());

  std::vector<fs::path> sequences, sets;
  for (const std::string& d : options.data) {
    const fs::path dir(d);
    if (IsSequence(dir)) sequences.push_back(dir);
    if (IsImageSet(dir)) sets.push_back(dir);
    for (const fs::path& sub : SortedDirs(dir / "sequences")) {
      if (IsSequence(sub)) sequences.push_back(sub);
    }
    for (const fs::path& sub : SortedDirs(dir / "homography")) {
      if (IsImageSet(sub)) sets.push_back(sub);
    }
  }
  if (sequences.empty() && sets.empty()) {
    std::cerr << "scenewatch-eval: no sequence or image set found in the given folders\n";
    return 1;
  }
  std::ofstream csv;
  if (!options.frames_csv.empty()) {
    csv.open(options.frames_csv);
    if (!csv) {
      std::cerr << "scenewatch-eval: cannot write '" << options.frames_csv << "'\n";
      return 1;
    }
    csv << "sequence,config,frame,gt_pixels_in_rect,gt_object,area,object,matched,"
           "corner_shift_px,model\n";
  }

  const auto start = std::chrono::steady_clock::now();
  std::cout << "scenewatch-eval: RANSAC seed " << options.seed << ", "
            << cv::getNumThreads() << " threads\n";
  std::cout << "columns:\n";
  for (const std::string& text : config_texts) std::cout << "  " << text << "\n";
  std::cout << "\n";
  int status = 0;
  for (const fs::path& dir : sequences) {
    std::string error;
    const std::optional<Sequence> s = LoadSequence(dir, error);
    if (!s) {
      std::cout << "Sequence " << dir.filename().string() << ": " << error << "\n\n";
      status = 1;
      continue;
    }
    EvaluateSequence(*s, configs, options, std::cout, csv.is_open() ? &csv : nullptr);
  }
  std::vector<SetSummary> summaries;
  for (const fs::path& dir : sets) EvaluateSet(dir, configs, options, std::cout, summaries);
  if (!summaries.empty()) {
    std::cout << "Alignment summary (corner transfer error against the ground truth): pairs "
                 "aligned / worst corner within 3 px / median of the mean errors in px / "
                 "pairs reported as an object\n";
    TableLine(std::cout, "set", Cells(configs, [](const Config& c) { return c.name; }));
    std::vector<int> total_within(configs.size(), 0), total_objects(configs.size(), 0);
    int total_pairs = 0;
    for (const SetSummary& s : summaries) {
      std::vector<std::string> cells;
      for (std::size_t c = 0; c < configs.size(); ++c) {
        cells.push_back(std::to_string(s.aligned[c]) + "/" + std::to_string(s.within3[c]) + "/" +
                        Fixed(Median(s.means[c]), 1) + "/" + std::to_string(s.objects[c]));
        total_within[c] += s.within3[c];
        total_objects[c] += s.objects[c];
      }
      total_pairs += s.pairs.empty() ? 0 : s.pairs[0];
      TableLine(std::cout, s.name, cells);
    }
    TableLine(std::cout, "within 3 px, all sets", Cells(total_within, [&](int v) {
                return std::to_string(v) + "/" + std::to_string(total_pairs);
              }));
    TableLine(std::cout, "objects reported", Cells(total_objects, [&](int v) {
                return std::to_string(v) + "/" + std::to_string(total_pairs);
              }));
  }
  std::cout << "\n" << Fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0)
            << " s in all\n";
  return status;
}
