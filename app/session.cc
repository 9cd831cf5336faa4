#include "app/session.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "app/align.h"
#include "app/held_update.h"
#include "app/jitter_guard.h"
#include "app/light_guard.h"
#include "app/detect.h"
#include "app/stopwatch.h"
#include "app/work_folder.h"

namespace {

// Base scale of the feature extraction of both photographs (the contrast
// threshold is an option).
constexpr double kSiftSigma = 1.6;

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

constexpr const char* kCommandLine = "Space to process new img, L to load, Esc to quit\n";

std::string featuresFoundLine(int count) {
  char line[48];
  std::snprintf(line, sizeof line, "%i features found\n", count);
  return line;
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
  auto text = [](cv::Size s) { return std::to_string(s.width) + " x " + std::to_string(s.height); };
  // Brought to a working size, the photograph's own size is said too, so
  // that the sizes in the message are the ones the user knows.
  const bool resized = !photo.photo_size.empty() && photo.photo_size != size;
  return "'" + photo.name + "' is " +
         (resized ? text(photo.photo_size) + " pixels, " + text(size) + " at the working size"
                  : text(size) + " pixels") +
         ", not the background model's " + text(model.frameSize);
}

// What an alignment made ahead of its cycle leaves for it beside the new
// photograph's features (which it reordered and linked): the aligned image,
// the result and the dialogue text it wrote, in order.
struct AheadAlignment {
  cv::Mat image;
  AlignmentResult result;
  std::vector<std::string> text;
};

// Keeps what is written to it, for a cycle to print at its turn.
class RecordedConsole : public Console {
 public:
  std::optional<std::string> ReadLine(std::size_t) override { return std::nullopt; }
  void Write(const std::string& text) override { writes.push_back(text); }
  std::vector<std::string> writes;
};

}  // namespace

bool ImageSource::Refused(const SourceImage&, const std::string&) { return false; }

SourceImage ImageSource::readPhoto(const std::string& path, std::string& reason) {
  SourceImage photo;
  photo.name = path;
  std::optional<PhotoReadAhead> ahead = std::move(read_ahead_);
  read_ahead_.reset();
  if (ahead && canTakeOver(*ahead, path)) {
    photo.image = std::move(ahead->image);
    photo.photo_size = ahead->photo_size;
    return photo;
  }
  photo.image = readPhotoForWork(path, work_size_, photo.photo_size, reason);
  return photo;
}

const char* modelOutcomeName(ModelOutcome outcome) {
  switch (outcome) {
    case ModelOutcome::kNone: return "none";
    case ModelOutcome::kSaved: return "saved";
    case ModelOutcome::kRestored: return "restored";
    case ModelOutcome::kSaveFailed: return "save_failed";
    case ModelOutcome::kRestoreFailed: return "restore_failed";
    case ModelOutcome::kRelearned: return "relearned";
    case ModelOutcome::kHeldBack: return "held_back";
  }
  return "none";
}

const char* cycleRoleName(CycleRole role) {
  return role == CycleRole::kInit ? "init" : "processed";
}

std::vector<ResultImage> cycleResultImages(const CycleImages& images) {
  return {{"warp.png", images.warp},
          {"fgmask.png", images.fgmask},
          {"fgImgPost.png", images.fgImgPost},
          {"bgImg.png", images.bgImg},
          {"newImg.png", images.warp}};
}

const char* referenceModeName(ReferenceMode mode) {
  switch (mode) {
    case ReferenceMode::kPrevious: return "previous";
    case ReferenceMode::kFirst: return "first";
    case ReferenceMode::kBackground: return "background";
  }
  return "previous";
}

std::optional<ReferenceMode> parseReferenceMode(const std::string& name) {
  for (ReferenceMode mode :
       {ReferenceMode::kPrevious, ReferenceMode::kFirst, ReferenceMode::kBackground}) {
    if (name == referenceModeName(mode)) return mode;
  }
  return std::nullopt;
}

const char* afterObjectName(AfterObject mode) {
  return mode == AfterObject::kHoldBack ? "hold-back" : "restore";
}

std::optional<AfterObject> parseAfterObject(const std::string& name) {
  for (AfterObject mode : {AfterObject::kRestore, AfterObject::kHoldBack}) {
    if (name == afterObjectName(mode)) return mode;
  }
  return std::nullopt;
}

void applyRobustSettings(SessionOptions& options) {
  options.reference = ReferenceMode::kFirst;
  options.after_object = AfterObject::kHoldBack;
  options.relearn_after = 20;
  options.contrast_threshold = 0.04;
  options.light_guard = true;
  options.jitter_radius = 1;
  options.shadow_ratio = 0.38;
  options.frame.blob_inside = 0.15;
  options.frame.min_blob = 30;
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
  if (!frame.Check(error)) return false;
  // Written so that NaN fails too.
  if (!(contrast_threshold > 0 && contrast_threshold < 1)) {
    return fail("contrast_threshold must lie between 0 and 1 (exclusive)");
  }
  if (relearn_after < 0) return fail("relearn_after must be 0 (never) or more");
  if (shadow_ratio && !(*shadow_ratio > 0 && *shadow_ratio < 1)) {
    return fail("shadow_ratio must lie between 0 and 1 (exclusive)");
  }
  if (jitter_radius < 0 || jitter_radius > kMaxJitterRadius) {
    return fail("jitter_radius must lie between 0 and " + std::to_string(kMaxJitterRadius));
  }
  return true;
}

struct Session::Impl {
  Impl(Display& display, Console& console, ImageSource& source, SessionOptions options)
      : display(display), console(console), source(source), options(std::move(options)),
        store(joinPath(this->options.work_dir, kModelFileName)) {}

  Display& display;
  Console& console;
  ImageSource& source;
  SessionOptions options;
  // Before the model and the images, so that it is destroyed after them: at
  // the session's end the store waits for the disk to free the model file
  // the last save replaced (tens of milliseconds where freeing means
  // discarding its blocks), and the memory of the model is given back
  // meanwhile instead of after it.
  ModelStore store;
  BackgroundSubtractorMOG2 model;
  // The background of the model before this cycle's update (the reference
  // of the background mode, what the light guard compares with); empty
  // when neither is on.
  cv::Mat modelBackground;
  // What this cycle's update gave the model: the aligned photograph, or its
  // copy with the light of the background.
  cv::Mat modelInput;
  // The model as it was before this cycle's update, when the jitter guard or
  // the held-back update needs it; otherwise empty.
  BackgroundSubtractorMOG2 before;
  HeldUpdate held;
  SessionState state;
  CycleObserver* observer = nullptr;
  int photo_index = 0;  // photographs taken from the source so far
  // The counting region of the working frame, resolved for the first
  // photograph's frame and kept while the frame stays the same.
  std::optional<CountRegion> region;
  // The last photograph was refused because the frame options cannot be
  // used with its working frame (a usage error, not the photograph's).
  bool frame_refused = false;

  // Gives the model the shadow ratio of the options before an update: a
  // model restored or loaded from a file comes with the file's.
  void applyShadowRatio() {
    if (options.shadow_ratio) model.fTau = static_cast<float>(*options.shadow_ratio);
  }

  // Brings a source's photograph to the working size, before anything else
  // happens to it.
  void toWorkingSize(SourceImage& photo) const {
    if (photo.photo_size.empty()) photo.photo_size = photo.image.size();
    photo.image = resizeToWorkSize(photo.image, options.frame.work_size.of(photo.photo_size));
  }

  // Makes sure the counting region fits a working frame of `frame` pixels.
  // False, with the reason in `error` and frame_refused set, when the frame
  // options cannot be used with that frame.
  bool fitRegion(cv::Size frame, std::string& error) {
    if (region && region->frame == frame) return true;
    std::optional<CountRegion> resolved =
        resolveCountRegion(options.frame, frame, state.countRect, error);
    if (!resolved) {
      frame_refused = true;
      return false;
    }
    region = std::move(resolved);
    return true;
  }

  // The work of a cycle that runs beside the model file's save or restore
  // (the futures last, so that they are waited for before what the tasks
  // use is destroyed).
  double results_ms = 0;
  // The result images' bytes of the last cycle, for its observer.
  std::vector<std::pair<std::string, EncodedImage>> results_encoded;
  // Features of the aligned image of the last cycle, extracted while its
  // model file was written: the next cycle's reference is a copy of that
  // image (unless a loaded model's background image takes its place), and
  // the extraction depends on nothing but the pixels.
  struct AheadFeatures {
    cv::Mat source;  // the image they were extracted from (shared, not copied)
    std::vector<Feature> features;
    int count = 0;
    bool ready = false;
  };
  AheadFeatures ahead;
  bool ref_from_ahead = false;  // this cycle's reference is ahead.source's copy
  // The alignment of this cycle's photograph made ahead, taken with both
  // sets of features it was made of; empty otherwise.
  std::optional<AheadAlignment> aligned_ahead;
  // The next photograph, read while the last cycle's model file was written
  // (its file named by the source), with the features of its working image.
  struct NextPhoto {
    std::optional<PhotoReadAhead> read;  // handed to the source at its turn
    cv::Mat source;  // the working image the features are of (shared)
    std::vector<Feature> features;
    int count = 0;
    bool ready = false;
    // The photograph aligned to the next reference (the features of `ahead`)
    // when both sets were ready: what the next cycle's alignment makes of
    // them when it takes both. `features` are then as the alignment left
    // them (reordered, linked to `ahead`'s), so a cycle with another
    // reference extracts its own instead.
    std::optional<AheadAlignment> aligned;
  };
  NextPhoto next;
  // What only the last cycle's observer still needed: the photograph as
  // loaded and the result images' bytes. Given back on the thread of the
  // next cycle's work ahead rather than between two cycles (unmapping a
  // photograph and trimming the heap take about a millisecond a cycle).
  struct Leftovers {
    cv::Mat photo;
    std::vector<std::pair<std::string, EncodedImage>> encoded;
  };
  Leftovers leftovers;
  // The result images of the last cycle that this one's replaced, being
  // closed (their storage freed) while the cycle goes on.
  ReplacedFiles replaced_results;
  std::future<std::vector<std::string>> results;  // lines of unwritten images
  // The features of the next reference, then the next photograph: one
  // after the other on one thread, so that they share one extraction
  // workspace instead of holding two sets of pyramids at once.
  std::future<void> ahead_work;

  // Waits for the work of the last cycle that runs on into the next one,
  // and hands the photograph read ahead to the source for its turn.
  void joinAheadWork() {
    if (ahead_work.valid()) ahead_work.get();
    source.setReadAhead(std::move(next.read));
    next.read.reset();
  }
  // Aligns the photograph read ahead to the features of the next reference,
  // on the thread of the work ahead: the next cycle's reference is a copy of
  // `ahead.source`, and the alignment depends on nothing but the two sets of
  // features and the photograph's pixels. Without it the cycle aligns as
  // ever.
  void alignAhead() {
    try {
      AheadAlignment aligned;
      aligned.image = next.source.clone();
      RecordedConsole text;
      aligned.result =
          alignImage(std::min(next.count, ahead.count), next.features, ahead.features,
                     next.source, aligned.image, text, options.ransac_seed);
      aligned.text = std::move(text.writes);
      next.aligned = std::move(aligned);
    } catch (const std::exception&) {
      // The features may be half reordered: the cycle extracts its own.
      next.aligned.reset();
      next.features.clear();
      next.ready = false;
    }
  }
  // Forgets what was read ahead and not used.
  void dropNextPhoto() {
    source.setReadAhead(std::nullopt);
    next.source = cv::Mat();
    next.features.clear();
    next.ready = false;
    next.aligned.reset();
  }
};

Session::Session(Display& display, Console& console, ImageSource& source, SessionOptions options) {
  std::string error;
  if (!options.Check(&error)) throw std::invalid_argument("SessionOptions: " + error);
  // The model is constructed with its defaults (after the store, and
  // destroyed before it).
  impl_ = std::make_unique<Impl>(display, console, source, std::move(options));
  source.setWorkSize(impl_->options.frame.work_size);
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
        status = result.bad_options ? kExitUsage : kExitFailure;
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
  // The loaded model stands for the scene from now on: its background is
  // the fixed reference, and no detection of before counts towards a
  // relearning.
  if (m.options.reference == ReferenceMode::kFirst) s.firstImg = s.bgImg;
  s.detectionRun = 0;
  m.held.Reset();
  drawQuadrant(s.dispImg, Quadrant::kBottomLeft, s.bgImg, cv::INTER_NEAREST);
  m.display.Show(s.dispImg);
  return status;
}

CycleResult Session::ProcessCycle() {
  SessionState& s = impl_->state;
  CycleResult result;
  impl_->frame_refused = false;
  // Nothing runs ahead before the first processed cycle.
  if (s.firstCycle && !InitialiseModel(result.error)) {
    result.bad_options = impl_->frame_refused;
    return result;
  }

  CycleReport report;
  report.role = CycleRole::kProcessed;
  const Stopwatch cycle;
  // What the last cycle left running counts as this cycle's load.
  impl_->joinAheadWork();
  const std::optional<SourceImage> photo = TakePhotograph(result.error);
  // A read ahead that the source did not take over is of no further use.
  impl_->source.setReadAhead(std::nullopt);
  if (!photo) {
    impl_->dropNextPhoto();
    result.bad_options = impl_->frame_refused;
    return result;
  }
  report.ms.load = cycle.ElapsedMs();
  report.photo = photo->name;
  report.work_size = photo->image.size();
  report.photo_size = photo->photo_size;
  report.index = impl_->photo_index++;

  AdvanceReference(*photo);
  ExtractFeatures(report);
  Align(report);
  UpdateModel(report);
  CycleImages images;
  images.fgImgPost = Detect(report);
  images.photo = photo->image;
  images.warp = s.newImg;
  images.fgmask = s.fgmask;
  images.bgImg = s.bgImg;
  images.dispImg = s.dispImg;
  StartIndependentWork(images);
  // The key of the wait, if any, is discarded; the wait is not a stage.
  const double wait_ms = WaitAfterResult();
  result.object = report.object;
  SaveOrRestoreModel(report);
  FinishIndependentWork(report);
  report.ms.total = cycle.ElapsedMs() - wait_ms;
  images.encoded = std::move(impl_->results_encoded);

  if (impl_->observer) impl_->observer->OnCycle(report, images);
  // Whatever the observer kept stays its own; the cycle's last references
  // go with the work ahead of the next cycle.
  impl_->leftovers.photo = photo->image;
  images.photo = cv::Mat();
  impl_->leftovers.encoded = std::move(images.encoded);
  result.ok = true;
  return result;
}

bool Session::InitialiseModel(std::string& error) {
  Impl& m = *impl_;
  SessionState& s = m.state;
  CycleReport init;
  init.role = CycleRole::kInit;
  const Stopwatch cycle;
  std::optional<SourceImage> first = m.source.NextImage(error);
  if (!first || !toColourPhotograph(*first, error)) return false;
  m.toWorkingSize(*first);
  if (!m.fitRegion(first->image.size(), error)) return false;
  init.ms.load = cycle.ElapsedMs();
  s.firstCycle = false;
  s.newImg = first->image;
  // Kept only where it is the reference: in the other modes it would hold
  // a photograph's memory for the whole run.
  if (m.options.reference == ReferenceMode::kFirst) s.firstImg = first->image;
  s.detectionRun = 0;
  const Stopwatch update;
  m.applyShadowRatio();
  m.model.update(s.newImg, s.fgmask, kInitLearningRate);
  init.ms.update = update.ElapsedMs();
  init.ms.total = cycle.ElapsedMs();
  init.photo = first->name;
  init.work_size = first->image.size();
  init.photo_size = first->photo_size;
  init.index = m.photo_index++;
  if (m.observer) {
    CycleImages images;
    images.photo = first->image;
    m.observer->OnCycle(init, images);
  }
  return true;
}

std::optional<SourceImage> Session::TakePhotograph(std::string& error) {
  Impl& m = *impl_;
  // The new photograph is asked for before the old reference is dropped
  // (nothing is printed in between), so a source that fails leaves the
  // session's images and flags as they were.
  for (;;) {
    std::optional<SourceImage> photo = m.source.NextImage(error);
    if (!photo || !toColourPhotograph(*photo, error)) return std::nullopt;
    m.toWorkingSize(*photo);
    const std::optional<std::string> mismatch = sizeMismatch(m.model, *photo);
    if (!mismatch) {
      if (!m.fitRegion(photo->image.size(), error)) return std::nullopt;
      return photo;
    }
    if (!m.source.Refused(*photo, *mismatch)) {
      error = *mismatch;
      return std::nullopt;
    }
  }
}

void Session::AdvanceReference(const SourceImage& photo) {
  Impl& m = *impl_;
  SessionState& s = m.state;
  s.newFeatures.clear();
  s.refFeatures.clear();
  const ReferenceMode mode = m.options.reference;
  m.modelBackground = cv::Mat();
  if (mode == ReferenceMode::kBackground || m.options.light_guard) {
    m.model.computeBackgroundImage(m.modelBackground);
  }
  // The reference is a copy of the previous aligned image, whose features
  // may have been extracted ahead.
  bool refIsPrevious = false;
  if (s.modelLoaded && !s.bgImg.empty()) {
    // The loaded model's background image is the reference, shared, not
    // copied.
    s.modelLoaded = false;
    s.refBorrowed = true;
    s.refImg = s.bgImg;
  } else {
    s.modelLoaded = false;
    s.refBorrowed = false;
    if (mode == ReferenceMode::kFirst && !s.firstImg.empty()) {
      // Shared: every cycle makes new images and never writes into it.
      s.refImg = s.firstImg;
    } else if (mode == ReferenceMode::kBackground && !m.modelBackground.empty()) {
      s.refImg = m.modelBackground;
    } else {
      s.refImg = s.newImg.clone();
      refIsPrevious = true;
    }
  }
  Impl::AheadFeatures& ahead = impl_->ahead;
  impl_->ref_from_ahead = refIsPrevious && ahead.ready && ahead.source.data == s.newImg.data &&
                          ahead.source.size == s.newImg.size;
  ahead.source = cv::Mat();
  s.newImg = photo.image;
}

void Session::ExtractFeatures(CycleReport& report) {
  SessionState& s = impl_->state;
  Console& out = impl_->console;
  out.Write("\nAlign Image\n");
  s.haveFeatures = true;

  Stopwatch stage;
  out.Write("extracting sift features from new image...\n");
  // Features extracted ahead are taken only for the very pixels they came
  // from: the working image read ahead, which nothing has written to.
  Impl::NextPhoto& next = impl_->next;
  // Features an alignment ahead reordered serve only with its reference,
  // which this cycle then takes from ahead as well.
  if (next.ready && next.source.data == s.newImg.data && next.source.size == s.newImg.size &&
      (!next.aligned || impl_->ref_from_ahead)) {
    s.newFeatures = std::move(next.features);
    report.features_new = next.count;
    report.features_new_ahead = true;
    impl_->aligned_ahead = std::move(next.aligned);
  } else {
    impl_->aligned_ahead.reset();
    report.features_new =
        extract_features(s.newImg, s.newFeatures, kSiftSigma, impl_->options.contrast_threshold);
  }
  impl_->dropNextPhoto();
  out.Write(featuresFoundLine(report.features_new));
  report.ms.extract_new = stage.ElapsedMs();

  stage.Restart();
  out.Write("extracting sift features from reference image...\n");
  Impl::AheadFeatures& ahead = impl_->ahead;
  if (impl_->ref_from_ahead) {
    s.refFeatures = std::move(ahead.features);
    report.features_ref = ahead.count;
    report.features_ref_ahead = true;
  } else {
    report.features_ref =
        extract_features(s.refImg, s.refFeatures, kSiftSigma,
                         impl_->options.contrast_threshold);
  }
  ahead.features.clear();
  ahead.ready = false;
  impl_->ref_from_ahead = false;
  out.Write(featuresFoundLine(report.features_ref));
  report.ms.extract_ref = stage.ElapsedMs();
}

void Session::Align(CycleReport& report) {
  SessionState& s = impl_->state;
  Console& out = impl_->console;
  out.Write("aligning...");
  cv::Mat aligned;
  AlignmentResult alignment;
  if (std::optional<AheadAlignment> ahead = std::move(impl_->aligned_ahead)) {
    impl_->aligned_ahead.reset();
    // Done while the last model file was written, on the same features and
    // pixels: its lines are printed here, at their turn.
    for (const std::string& text : ahead->text) out.Write(text);
    aligned = ahead->image;
    alignment = ahead->result;
    alignment.match_ms = alignment.ransac_ms = alignment.warp_ms = 0;
    report.aligned_ahead = true;
  } else {
    aligned = s.newImg.clone();
    alignment = alignImage(std::min(report.features_new, report.features_ref), s.newFeatures,
                           s.refFeatures, s.newImg, aligned, out, impl_->options.ransac_seed);
  }
  out.Write("done\n");
  report.homography = alignment.homography;
  report.matched = alignment.matched;
  report.ms.match = alignment.match_ms;
  report.ms.ransac = alignment.ransac_ms;
  report.ms.warp = alignment.warp_ms;
  s.newImg = aligned;
}

void Session::UpdateModel(CycleReport& report) {
  Impl& m = *impl_;
  SessionState& s = m.state;
  const Stopwatch stage;
  m.console.Write("Subtract background...");
  // The model sees the photograph in the light of the background; the
  // result images keep the aligned photograph as it is.
  m.modelInput =
      m.options.light_guard ? matchLight(s.newImg, m.modelBackground) : s.newImg;
  // The jitter guard compares with the model the mask was made against, as
  // it was before this photograph: after the update the pixels of an object
  // have begun to learn it, and would find it near each other.
  if (m.options.jitter_radius > 0 || m.options.after_object == AfterObject::kHoldBack) {
    m.before = deepCopy(m.model);
  }
  m.applyShadowRatio();
  // A fresh matrix, so a reference borrowed from the previous background
  // image is not overwritten behind its back.
  s.bgImg = cv::Mat();
  m.model.updateWithBackground(m.modelInput, s.fgmask, kAutoLearningRate, s.bgImg);
  if (m.options.jitter_radius > 0) {
    s.fgmask = toleratedJitter(s.fgmask, m.modelInput, m.before, m.options.jitter_radius);
  }
  // Only the held-back update needs the copy after this.
  if (m.options.after_object != AfterObject::kHoldBack) m.before = BackgroundSubtractorMOG2();
  m.console.Write("done\n");
  report.ms.update = stage.ElapsedMs();
}

cv::Mat Session::Detect(CycleReport& report) {
  Impl& m = *impl_;
  SessionState& s = m.state;
  const Stopwatch stage;
  DetectionResult detection =
      detectChange(s.newImg, s.fgmask, s.bgImg, s.dispImg, *m.region, m.console);
  m.display.Show(s.dispImg);
  report.ms.post = stage.ElapsedMs();
  report.area = detection.area;
  report.box = detection.box;
  report.min_area = m.region->min_area;
  report.box_photo = boxInPhoto(detection.box, report.homography, report.work_size,
                                report.photo_size);
  report.object = !detection.noObject;
  return detection.fgImgPost;
}

double Session::WaitAfterResult() {
  if (!impl_->options.wait_after_result) return 0;
  const Stopwatch wait;
  impl_->display.WaitKey(kResultWaitMs);
  return wait.ElapsedMs();
}

void Session::SaveOrRestoreModel(CycleReport& report) {
  Impl& m = *impl_;
  SessionState& s = m.state;
  Console& out = m.console;
  const Stopwatch stage;
  if (m.options.after_object == AfterObject::kHoldBack) {
    // The model keeps what this photograph taught it about the background
    // and forgets the object; the file then holds that model, so a restart
    // or a load goes on from it.
    if (report.object) {
      m.held.TakeBack(m.model, m.before, postProcessMask(s.fgmask), m.options.relearn_after);
      out.Write("Holding back the object, saving data...");
    } else {
      m.held.Reset();
      out.Write("Saving data...");
    }
    m.before = BackgroundSubtractorMOG2();
    const ModelIoStatus saved = m.store.save(m.model);
    report.model = !saved           ? ModelOutcome::kSaveFailed
                   : report.object ? ModelOutcome::kHeldBack
                                   : ModelOutcome::kSaved;
    report.model_message = saved.message;
    out.Write(saved ? std::string("done.\n") : "failed: " + saved.message + "\n");
    report.ms.model_io = stage.ElapsedMs();
    return;
  }
  // With relearning on, the Nth photograph in a row with an object ends the
  // run: the model as this photograph left it (the last save plus this
  // photograph) is kept and saved instead of restored, so that the next
  // comparisons take the lasting change for background.
  const bool relearn = report.object && m.options.relearn_after > 0 &&
                       s.detectionRun + 1 >= m.options.relearn_after;
  s.detectionRun = !report.object || relearn ? 0 : s.detectionRun + 1;
  if (relearn) {
    char line[96];
    std::snprintf(line, sizeof line, "Relearning after %d photographs with an object...",
                  m.options.relearn_after);
    out.Write(line);
    const ModelIoStatus saved = m.store.save(m.model);
    report.model = saved ? ModelOutcome::kRelearned : ModelOutcome::kSaveFailed;
    report.model_message = saved.message;
    out.Write(saved ? std::string("done.\n") : "failed: " + saved.message + "\n");
  } else if (!report.object) {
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
  report.ms.model_io = stage.ElapsedMs();
}

void Session::StartIndependentWork(const CycleImages& images) {
  Impl& m = *impl_;
  // Both tasks only read images that nothing changes until
  // FinishIndependentWork has waited for them; neither writes to the
  // console. Each PNG and the extraction give the same bytes on any thread.
  m.results = std::async(std::launch::async,
                         [&m, list = cycleResultImages(images)] {
                           const Stopwatch stage;
                           std::vector<EncodedImage> bytes;
                           std::vector<std::string> failures = writeResultImages(
                               m.options.work_dir, list, &bytes, &m.replaced_results);
                           m.replaced_results.CloseHeld();
                           m.results_ms = stage.ElapsedMs();
                           m.results_encoded.clear();
                           for (std::size_t i = 0; i < list.size(); ++i) {
                             m.results_encoded.emplace_back(list[i].first, bytes[i]);
                           }
                           return failures;
                         });
  m.ahead.source = cv::Mat();
  m.ahead.ready = false;
  // Only the previous mode takes this cycle's aligned image as the next
  // reference, and only when a next cycle can come.
  if (m.options.reference == ReferenceMode::kPrevious && !m.source.Finished()) {
    m.ahead.source = images.warp;
  }
  // Asked now, on this thread: the source names a file only when it needs
  // to wait for nothing.
  std::optional<std::string> next_file;
  if (m.options.read_ahead) next_file = m.source.ReadyFile();
  // Without work ahead the last cycle's leftovers go here.
  Impl::Leftovers leftovers = std::move(m.leftovers);
  m.leftovers = Impl::Leftovers();
  if (m.ahead.source.empty() && !next_file) return;
  m.dropNextPhoto();
  // The task reads only the options, the aligned image (which nothing
  // changes) and the file; it writes only `ahead` and `next`, which the
  // session reads after joinAheadWork(). Nothing of it is printed.
  m.ahead_work = std::async(std::launch::async, [&m, next_file, work_size = m.source.workSize(),
                                                leftovers = std::move(leftovers)]() mutable {
    // Given back here, on this thread, not when the task's state goes.
    { const Impl::Leftovers gone = std::move(leftovers); }
    const double threshold = m.options.contrast_threshold;
    if (!m.ahead.source.empty()) {
      try {
        m.ahead.count = extract_features(m.ahead.source, m.ahead.features, kSiftSigma, threshold);
        m.ahead.ready = true;
      } catch (const std::exception&) {
        // The next cycle extracts them itself, and meets the fault there.
        m.ahead.features.clear();
      }
    }
    if (!next_file) return;
    try {
      std::optional<PhotoReadAhead> read = readPhotoAhead(*next_file, work_size);
      if (!read) return;
      // Brought to the working frame as the cycle will bring it, so that
      // the features are those of the image the cycle will see.
      SourceImage photo{read->image, read->path, read->photo_size};
      std::string error;
      if (!toColourPhotograph(photo, error)) return;
      m.toWorkingSize(photo);
      read->image = photo.image;
      read->photo_size = photo.photo_size;
      m.next.count = extract_features(photo.image, m.next.features, kSiftSigma, threshold);
      m.next.source = photo.image;
      m.next.ready = true;
      m.next.read = std::move(read);
      if (m.ahead.ready) m.alignAhead();
    } catch (const std::exception&) {
      // The photograph is read at its turn, and meets the fault there.
      m.next.read.reset();
      m.next.source = cv::Mat();
      m.next.features.clear();
      m.next.ready = false;
    }
  });
}

void Session::FinishIndependentWork(CycleReport& report) {
  Impl& m = *impl_;
  const std::vector<std::string> failures = m.results.get();
  for (const std::string& failure : failures) {
    m.console.Write(failure + "\n");
    report.results_error += (report.results_error.empty() ? "" : "; ") + failure;
  }
  report.ms.results = m.results_ms;
}
