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
//     closing, before the outline is drawn) with the mask, inside the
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
  cv::Mat processed;  // the processed mask without the outline
};

class Recorder : public CycleObserver {
 public:
  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    if (report.role != CycleRole::kProcessed) return;
    CycleRecord record;
    record.report = report;
    record.processed = postProcessMask(images.fgmask);
    records.push_back(std::move(record));
  }
  std::vector<CycleRecord> records;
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

// Runs the session over `paths` (the first initialises the model).
std::vector<CycleRecord> RunPipeline(const std::vector<std::string>& paths, double scale,
                                     std::uint32_t seed, const std::string& label,
                                     std::string& error) {
  ScratchDir work(label);
  SessionOptions options;
  options.work_dir = work.path().string();
  options.ransac_seed = seed;
  options.wait_after_result = false;
  NoDisplay display;
  NoConsole console;
  ListSource source(paths, scale);
  Recorder recorder;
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

void EvaluateSequence(const Sequence& s, const EvalOptions& options, std::ostream& out,
                      std::ofstream* csv) {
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

  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const std::vector<CycleRecord> records = RunPipeline(inputs, scale, options.seed, s.name, error);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const cv::Rect countRect = clippedCountRect(cv::Rect(80, 80, 640, 440), scaled);
  long long tp = 0, fp = 0, fn = 0, tn = 0, fn_warm = 0, tp_px = 0, fp_px = 0, fn_px = 0;
  int aligned = 0, restored = 0, run = 0, longest = 0, longest_end = -1, area_mismatches = 0;
  std::vector<double> matched, shifts;
  std::vector<FrameRow> rows;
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
      ++aligned;
      matched.push_back(r.report.matched.value_or(0));
      row.shift = MeanCornerShift(*r.report.homography, scaled);
      shifts.push_back(row.shift);
    }
    TruthInReferenceFrame(truth, roi, scaled, r.report.homography);
    const MaskScore score = ScoreMask(truth, roi, r.processed, countRect);
    // The processed mask must be the one the tool counted.
    if (countChangedPixels(r.processed, countRect) != r.report.area) ++area_mismatches;
    row.gt_pixels = score.truth_pixels;
    tp_px += score.tp_pixels;
    fp_px += score.fp_pixels;
    fn_px += score.fn_pixels;
    row.gt_object = row.gt_pixels >= static_cast<int>(kMinObjectArea);
    if (row.gt_object && row.object) ++tp;
    if (!row.gt_object && row.object) ++fp;
    if (row.gt_object && !row.object) {
      ++fn;
      if (k < static_cast<std::size_t>(kWarmUpUpdates)) ++fn_warm;
    }
    if (!row.gt_object && !row.object) ++tn;
    if (r.report.model == ModelOutcome::kRestored) ++restored;
    run = row.object ? run + 1 : 0;
    if (run > longest) {
      longest = run;
      longest_end = static_cast<int>(rows.size());
    }
    rows.push_back(row);
    if (csv) {
      *csv << s.name << ',' << row.frame << ',' << row.gt_pixels << ',' << row.gt_object << ','
           << row.area << ',' << row.object << ','
           << (row.matched ? std::to_string(*row.matched) : "") << ',' << Fixed(row.shift, 2)
           << ',' << row.model << '\n';
    }
  }

  out << "Sequence " << s.name << ": " << inputs.size() << " frames of " << first.cols << "x"
      << first.rows;
  if (scale != 1.0) {
    out << ", upscaled x" << Fixed(scale, 2) << " to " << scaled.width << "x" << scaled.height
        << " (bicubic; masks nearest neighbour)";
  }
  out << ", " << Fixed(seconds, 1) << " s\n";
  if (!error.empty()) out << "  run stopped: " << error << "\n";
  if (area_mismatches > 0) {
    out << "  WARNING: the recomputed processed mask differs from the tool's count in "
        << area_mismatches << " photographs\n";
  }
  out << "  processed photographs      " << rows.size() << " (the first frame initialises)\n";
  out << "  alignment                  homography for " << aligned << " of " << rows.size()
      << "; matched median " << Fixed(Median(matched), 0) << "; corner shift by H median "
      << Fixed(Median(shifts), 2) << " px, worst "
      << Fixed(shifts.empty() ? NAN : *std::max_element(shifts.begin(), shifts.end()), 2)
      << " px (no ground-truth homography)\n";
  out << "  decisions (object: >= 100 mask pixels in the rectangle)\n";
  out << "    TP " << tp << "  FP " << fp << "  FN " << fn << "  TN " << tn << "   precision "
      << Ratio(tp, tp + fp) << "  recall " << Ratio(tp, tp + fn) << "\n";
  out << "    FN among the first " << kWarmUpUpdates << " updates (cannot report, designed): "
      << fn_warm << "\n";
  out << "    model restored after " << restored << " of " << rows.size()
      << " photographs; longest run of detections " << longest;
  if (longest > 0) {
    out << " (" << rows[longest_end - longest + 1].frame << " .. " << rows[longest_end].frame
        << ")";
  }
  out << "\n";
  out << "  pixels in the rectangle    precision " << Ratio(tp_px, tp_px + fp_px) << "  recall "
      << Ratio(tp_px, tp_px + fn_px) << "   (TP " << tp_px << ", FP " << fp_px << ", FN "
      << fn_px << ")\n\n";
}

// ---------------------------------------------------------------------------
// Image sets with ground-truth homographies.

struct SetSummary {
  std::string name;
  int pairs = 0, aligned = 0, within3 = 0;
  std::vector<double> means;
  double worst = 0;
};

SetSummary EvaluateSet(const fs::path& dir, const EvalOptions& options, std::ostream& out) {
  SetSummary summary;
  summary.name = dir.filename().string();
  const std::vector<ImagePair> pairs = LoadImagePairs(dir);
  out << "Image set " << summary.name << " (" << pairs.size()
      << " pairs, native size; error in pixels of the reference image)\n";
  out << "  pair         size        features  matched   mean px   worst px  object\n";
  for (const ImagePair& pair : pairs) {
    ++summary.pairs;
    std::string error;
    const cv::Mat other = cv::imread(pair.other, cv::IMREAD_COLOR);
    const std::vector<CycleRecord> records =
        RunPipeline({pair.reference, pair.other}, 1.0, options.seed, summary.name, error);
    char line[256];
    if (records.empty()) {
      std::snprintf(line, sizeof line, "  %-12s run failed: %s\n", pair.label.c_str(),
                    error.c_str());
      out << line;
      continue;
    }
    const CycleReport& r = records[0].report;
    const std::string size = std::to_string(other.cols) + "x" + std::to_string(other.rows);
    const std::string features =
        std::to_string(r.features_new) + "/" + std::to_string(r.features_ref);
    if (!r.homography) {
      std::snprintf(line, sizeof line, "  %-12s %-11s %-9s %-9s %-9s %-9s %s\n",
                    pair.label.c_str(), size.c_str(), features.c_str(), "-", "no H", "no H",
                    r.object ? "yes" : "no");
      out << line;
      continue;
    }
    const CornerError e = CornerTransferError(*r.homography, pair.truth, other.size());
    ++summary.aligned;
    summary.means.push_back(e.mean);
    summary.worst = std::max(summary.worst, e.worst);
    if (e.worst <= 3.0) ++summary.within3;
    std::snprintf(line, sizeof line, "  %-12s %-11s %-9s %-9d %-9s %-9s %s\n", pair.label.c_str(),
                  size.c_str(), features.c_str(), r.matched.value_or(0), Fixed(e.mean, 2).c_str(),
                  Fixed(e.worst, 2).c_str(), r.object ? "yes" : "no");
    out << line;
  }
  out << "  aligned " << summary.aligned << " of " << summary.pairs << "; worst corner within 3 px: "
      << summary.within3 << "; median of the mean errors " << Fixed(Median(summary.means), 2)
      << " px\n\n";
  return summary;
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

}  // namespace

int main(int argc, char** argv) {
  // Line by line even into a file or a pipe, so that the feature code's
  // warnings on standard error fall between the table's lines, not inside them.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  EvalOptions options;
  CLI::App app{"Evaluates alignment and detection of the scene watcher on data with ground "
               "truth.",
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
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
    csv << "sequence,frame,gt_pixels_in_rect,gt_object,area,object,matched,corner_shift_px,"
           "model\n";
  }

  std::cout << "scenewatch-eval: RANSAC seed " << options.seed << ", "
            << cv::getNumThreads() << " threads\n\n";
  int status = 0;
  for (const fs::path& dir : sequences) {
    std::string error;
    const std::optional<Sequence> s = LoadSequence(dir, error);
    if (!s) {
      std::cout << "Sequence " << dir.filename().string() << ": " << error << "\n\n";
      status = 1;
      continue;
    }
    EvaluateSequence(*s, options, std::cout, csv.is_open() ? &csv : nullptr);
  }
  std::vector<SetSummary> summaries;
  for (const fs::path& dir : sets) summaries.push_back(EvaluateSet(dir, options, std::cout));
  if (!summaries.empty()) {
    std::cout << "Alignment summary (corner transfer error against the ground truth)\n";
    std::cout << "  set                pairs  aligned  worst<=3px  median mean px  worst px\n";
    for (const SetSummary& s : summaries) {
      char line[256];
      std::snprintf(line, sizeof line, "  %-18s %-6d %-8d %-11d %-15s %s\n", s.name.c_str(),
                    s.pairs, s.aligned, s.within3, Fixed(Median(s.means), 2).c_str(),
                    s.aligned ? Fixed(s.worst, 2).c_str() : "n/a");
      std::cout << line;
    }
  }
  return status;
}
