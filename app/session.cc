#include "app/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "app/align.h"
#include "app/detect.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Extraction parameters of both photographs: base scale and contrast
// threshold.
constexpr double kSiftSigma = 1.6;
constexpr double kSiftContrastThreshold = 0.15;

// The placeholder current image of start-up, and the margin of the counting
// rectangle around it.
constexpr int kPlaceholderWidth = 800;
constexpr int kPlaceholderHeight = 600;
constexpr int kCountMargin = 80;

// Learning rates: 1.0 restarts the model on its first photograph, -1 is the
// model's automatic rate.
constexpr double kInitLearningRate = 1.0;
constexpr double kAutoLearningRate = -1.0;

// The key wait after a result is shown, in milliseconds.
constexpr int kResultWaitMs = 200;

constexpr const char* kModelFileName = "ref.xml";
constexpr const char* kCommandLine = "Space to process new img, L to load, Esc to quit\n";

std::string featuresFoundLine(int count) {
  char line[48];
  std::snprintf(line, sizeof line, "%i features found\n", count);
  return line;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return (std::filesystem::path(dir) / name).string();
}

// A source's photograph as the cycle needs it: 8-bit, 3 channels. Grey and
// four-channel images are converted; anything else is refused with a reason.
bool toColourPhotograph(SourceImage& photo, std::string& error) {
  cv::Mat& image = photo.image;
  if (!image.empty() && image.depth() == CV_8U) {
    if (image.channels() == 3) return true;
    if (image.channels() == 1 || image.channels() == 4) {
      cv::Mat colour;
      cv::cvtColor(image, colour, image.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
      image = colour;
      return true;
    }
  }
  error = "'" + photo.name + "' is not an 8-bit colour photograph";
  return false;
}

// Why the model cannot take `photo`, or nothing when it can: once sized, the
// model restarts on a frame of another size, and the first update after a
// restart never finds an object, so the cycle would save the fresh model
// over everything learned.
std::optional<std::string> sizeMismatch(const BackgroundSubtractorMOG2& model,
                                        const SourceImage& photo) {
  const cv::Size size = photo.image.size();
  if (model.frameSize.width <= 0 || model.frameSize.height <= 0 || size == model.frameSize) {
    return std::nullopt;
  }
  return "'" + photo.name + "' is " + std::to_string(size.width) + " x " +
         std::to_string(size.height) + " pixels, not the background model's " +
         std::to_string(model.frameSize.width) + " x " + std::to_string(model.frameSize.height);
}

}  // namespace

bool ImageSource::Refused(const SourceImage&, const std::string&) { return false; }

const char* ModelOutcomeName(ModelOutcome outcome) {
  switch (outcome) {
    case ModelOutcome::kNone: return "none";
    case ModelOutcome::kSaved: return "saved";
    case ModelOutcome::kRestored: return "restored";
    case ModelOutcome::kSaveFailed: return "save_failed";
    case ModelOutcome::kRestoreFailed: return "restore_failed";
  }
  return "none";
}

bool SessionOptions::Check(std::string* error) const {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (work_dir.empty()) return fail("work_dir is empty; use \".\" for the current folder");
  std::error_code ec;
  if (!std::filesystem::is_directory(work_dir, ec)) {
    return fail("work_dir '" + work_dir + "' is not an existing folder");
  }
  return true;
}

struct Session::Impl {
  Impl(Display& d, Console& c, ImageSource& s, SessionOptions o)
      : display(d), console(c), source(s), options(std::move(o)),
        store(joinPath(options.work_dir, kModelFileName)) {}

  Display& display;
  Console& console;
  ImageSource& source;
  SessionOptions options;
  BackgroundSubtractorMOG2 model;
  ModelStore store;
  SessionState state;
  CycleObserver* observer = nullptr;
  int photoIndex = 0;  // photographs taken from the source so far
};

Session::Session(Display& display, Console& console, ImageSource& source, SessionOptions options) {
  std::string error;
  if (!options.Check(&error)) throw std::invalid_argument("SessionOptions: " + error);
  // The model is constructed first (and destroyed last) with its defaults.
  impl_ = std::make_unique<Impl>(display, console, source, std::move(options));
  SessionState& s = impl_->state;
  // Neither the mosaic nor the placeholder is ever shown uninitialised: both
  // start black.
  s.dispImg = cv::Mat::zeros(kDisplayHeight, kDisplayWidth, CV_8UC3);
  s.newImg = cv::Mat::zeros(kPlaceholderHeight, kPlaceholderWidth, CV_8UC3);
  s.refImg = s.newImg.clone();
  s.countRect = cv::Rect(kCountMargin, kCountMargin, s.newImg.cols - 2 * kCountMargin,
                         s.newImg.rows - 2 * kCountMargin);
}

Session::~Session() = default;

void Session::SetObserver(CycleObserver* observer) { impl_->observer = observer; }
const SessionState& Session::state() const { return impl_->state; }
const BackgroundSubtractorMOG2& Session::model() const { return impl_->model; }
const SessionOptions& Session::options() const { return impl_->options; }

void Session::Redraw() {
  SessionState& s = impl_->state;
  drawQuadrant(s.dispImg, Quadrant::kTopLeft, s.newImg, cv::INTER_LINEAR);
  impl_->display.Show(s.dispImg);
}

int Session::RunKeyLoop() {
  Impl& m = *impl_;
  int status = 0;
  for (;;) {
    m.console.Write(kCommandLine);
    const int key = m.display.WaitKey(0);
    // No key can come any more (the window was closed, a script ended):
    // leave as on Esc instead of printing the command line for ever.
    if (key == -1) break;
    const int code = key & 0xFF;
    if (code == kKeyEsc) break;
    if (code == kKeyLoad) {
      LoadCommand();
    } else if (code == kKeySpace) {
      const CycleResult result = ProcessCycle();
      if (!result.ok) {
        m.console.Write("\n" + result.error + "\n");
        status = kExitInputEnded;
        break;
      }
    }
    Redraw();
  }
  m.display.Close();
  return status;
}

ModelIoStatus Session::LoadCommand() {
  Impl& m = *impl_;
  SessionState& s = m.state;
  m.console.Write("Loading previous data...");
  ModelIoStatus status = m.store.restore(m.model);
  if (!status) {
    // The model, the reference and the flags stay as they were.
    m.console.Write("failed: " + status.message + "\n");
    return status;
  }
  m.console.Write("done\n");
  s.firstCycle = false;
  s.modelLoaded = true;
  // A fresh matrix: a reference borrowed from the previous background image
  // keeps its own pixels.
  s.bgImg = cv::Mat();
  m.model.computeBackgroundImage(s.bgImg);
  drawQuadrant(s.dispImg, Quadrant::kBottomLeft, s.bgImg, cv::INTER_NEAREST);
  m.display.Show(s.dispImg);
  return status;
}

CycleResult Session::ProcessCycle() {
  Impl& m = *impl_;
  SessionState& s = m.state;
  Console& out = m.console;
  CycleResult result;

  // First cycle of a run: an extra photograph initialises the model and
  // becomes the reference.
  if (s.firstCycle) {
    CycleReport init;
    const Clock::time_point start = Clock::now();
    std::optional<SourceImage> first = m.source.NextImage(result.error);
    if (!first || !toColourPhotograph(*first, result.error)) return result;
    init.ms.load = msSince(start);
    s.firstCycle = false;
    s.newImg = first->image;
    const Clock::time_point update = Clock::now();
    m.model.update(s.newImg, s.fgmask, kInitLearningRate);
    init.ms.update = msSince(update);
    init.ms.total = msSince(start);
    init.photo = first->name;
    init.index = m.photoIndex++;
    init.role = "init";
    if (m.observer) {
      CycleImages images;
      images.photo = first->image;
      m.observer->OnCycle(init, images);
    }
  }

  CycleReport report;
  report.role = "processed";
  const Clock::time_point cycleStart = Clock::now();
  // The new photograph is asked for before the old reference is dropped
  // (nothing is printed in between), so a source that fails leaves the
  // session's images and flags as they were.
  std::optional<SourceImage> photo;
  for (;;) {
    photo = m.source.NextImage(result.error);
    if (!photo || !toColourPhotograph(*photo, result.error)) return result;
    const std::optional<std::string> mismatch = sizeMismatch(m.model, *photo);
    if (!mismatch) break;
    if (!m.source.Refused(*photo, *mismatch)) {
      result.error = *mismatch;
      return result;
    }
  }
  report.ms.load = msSince(cycleStart);
  report.photo = photo->name;
  report.index = m.photoIndex++;

  s.newFeatures.clear();
  s.refFeatures.clear();
  if (s.modelLoaded && !s.bgImg.empty()) {
    // The loaded model's background image is the reference, shared, not
    // copied.
    s.modelLoaded = false;
    s.refBorrowed = true;
    s.refImg = s.bgImg;
  } else {
    s.modelLoaded = false;
    s.refBorrowed = false;
    s.refImg = s.newImg.clone();
  }
  s.newImg = photo->image;

  out.Write("\nAlign Image\n");
  s.haveFeatures = true;

  Clock::time_point start = Clock::now();
  out.Write("extracting sift features from new image...\n");
  const int numNew = extract_features(s.newImg, s.newFeatures, kSiftSigma, kSiftContrastThreshold);
  out.Write(featuresFoundLine(numNew));
  report.ms.extract_new = msSince(start);

  start = Clock::now();
  out.Write("extracting sift features from reference image...\n");
  const int numRef = extract_features(s.refImg, s.refFeatures, kSiftSigma, kSiftContrastThreshold);
  out.Write(featuresFoundLine(numRef));
  report.ms.extract_ref = msSince(start);
  report.features_new = numNew;
  report.features_ref = numRef;

  out.Write("aligning...");
  cv::Mat aligned = s.newImg.clone();
  const AlignmentResult alignment =
      alignImage(std::min(numNew, numRef), s.newFeatures, s.refFeatures, s.newImg, aligned, out,
                 m.options.ransac_seed);
  out.Write("done\n");
  report.homography = alignment.homography;
  report.matched = alignment.matched;
  report.ms.match = alignment.match_ms;
  report.ms.ransac = alignment.ransac_ms;
  report.ms.warp = alignment.warp_ms;
  s.newImg = aligned;

  start = Clock::now();
  out.Write("Subtract background...");
  m.model.update(s.newImg, s.fgmask, kAutoLearningRate);
  // A fresh matrix, so a reference borrowed from the previous background
  // image is not overwritten behind its back.
  s.bgImg = cv::Mat();
  m.model.computeBackgroundImage(s.bgImg);
  out.Write("done\n");
  report.ms.update = msSince(start);

  start = Clock::now();
  DetectionResult detection = detectChange(s.newImg, s.fgmask, s.bgImg, s.dispImg, s.countRect, out);
  m.display.Show(s.dispImg);
  report.ms.post = msSince(start);
  // The key of the wait, if any, is discarded; the wait is not a stage.
  double waitMs = 0;
  if (m.options.wait_after_result) {
    const Clock::time_point wait = Clock::now();
    m.display.WaitKey(kResultWaitMs);
    waitMs = msSince(wait);
  }
  report.area = detection.area;
  report.box = detection.box;
  report.object = !detection.noObject;
  result.object = report.object;

  start = Clock::now();
  if (detection.noObject) {
    out.Write("Saving data...");
    const ModelIoStatus saved = m.store.save(m.model);
    report.model = saved ? ModelOutcome::kSaved : ModelOutcome::kSaveFailed;
    report.model_message = saved.message;
    out.Write(saved ? std::string("done.\n") : "failed: " + saved.message + "\n");
  } else {
    // Undo every update since the last save, so the object is not learned.
    out.Write("Loading previous data...");
    const ModelIoStatus restored = m.store.restore(m.model);
    report.model = restored ? ModelOutcome::kRestored : ModelOutcome::kRestoreFailed;
    report.model_message = restored.message;
    // An unreadable file must not let the object in: the next save would
    // write it down as background. The store still holds the model it last
    // saved or restored.
    if (!restored && m.store.restoreKept(m.model)) {
      report.model_message += "; the model last saved or loaded was restored from memory";
    }
    out.Write(restored ? std::string("done\n") : "failed: " + report.model_message + "\n");
  }
  report.ms.model_io = msSince(start);

  start = Clock::now();
  const std::vector<std::string> failures = writeResultImages(
      m.options.work_dir, {{"warp.png", s.newImg},
                           {"fgmask.png", s.fgmask},
                           {"fgImgPost.png", detection.fgImgPost},
                           {"bgImg.png", s.bgImg},
                           {"newImg.png", s.newImg}});
  for (const std::string& failure : failures) {
    out.Write(failure + "\n");
    report.results_error += (report.results_error.empty() ? "" : "; ") + failure;
  }
  report.ms.results = msSince(start);
  report.ms.total = msSince(cycleStart) - waitMs;

  if (m.observer) {
    CycleImages images;
    images.photo = photo->image;
    images.warp = s.newImg;
    images.fgmask = s.fgmask;
    images.fgImgPost = detection.fgImgPost;
    images.bgImg = s.bgImg;
    images.dispImg = s.dispImg;
    m.observer->OnCycle(report, images);
  }
  result.ok = true;
  return result;
}
