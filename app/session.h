// The scene watcher's session: the state of one run, the key loop, the
// processing cycle and the load command.
//
// The session never touches the window or the process's console itself. It
// talks to three small interfaces that the front ends plug in:
//   Display     - shows the 1024 x 768 mosaic and waits for a key;
//   Console     - reads one line, writes text (the dialogue of the tool);
//   ImageSource - hands out the next photograph (the interactive prompt, or
//                 the batch front end's list of paths).
// Tests plug in scripted ones and run whole sessions in-process.
//
// Images are cv::Mat with 8-bit samples: photographs, the aligned image, the
// reference and the background image have 3 channels in blue, green, red
// order; masks have 1 channel.
#ifndef SCENEWATCH_APP_SESSION_H_
#define SCENEWATCH_APP_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_store.h"
#include "SIFT/sift.h"
#include "app/exit_status.h"
#include "app/read_ahead.h"
#include "app/work_frame.h"

// Name of the display window and the size of the mosaic shown in it.
constexpr const char* kWindowName = "DispImage";
constexpr int kDisplayWidth = 1024;
constexpr int kDisplayHeight = 768;

// Key codes of the commands (compared on the low 8 bits of a key code).
constexpr int kKeySpace = 32;
constexpr int kKeyLoad = 108;  // lowercase l; uppercase L (76) is no command
constexpr int kKeyEsc = 27;

// ---------------------------------------------------------------------------
// Interfaces to the outside world.

class Display {
 public:
  virtual ~Display() = default;
  // Shows `image` (1024 x 768, 3 channels) in the window "DispImage".
  virtual void Show(const cv::Mat& image) = 0;
  // Waits for a key: `delay_ms` > 0 waits at most that long, 0 waits without
  // a time-out. Returns the key code, or -1 when no key came. A wait without
  // time-out returns -1 only when no key can ever come (the window is gone,
  // a script ran out of keys); the key loop then ends as on Esc.
  virtual int WaitKey(int delay_ms) = 0;
  // Destroys the window (on quit). Showing afterwards is not supported.
  virtual void Close() {}
};

class Console {
 public:
  virtual ~Console() = default;
  // Reads one line, like fgets() into a buffer of max_chars + 1 bytes: at
  // most `max_chars` characters, ending with '\n' when the line ended within
  // them. The rest of a longer line is discarded, so the next read starts at
  // the next line. A last line that ends at end of input without a newline
  // is returned as if it had one. Returns nothing at end of input.
  virtual std::optional<std::string> ReadLine(std::size_t max_chars) = 0;
  // Writes dialogue text as given (no newline added).
  virtual void Write(const std::string& text) = 0;
};

// One photograph handed to the session.
struct SourceImage {
  cv::Mat image;     // 8-bit, 3 channels; 1 or 4 channels are converted, any
                     // other type fails the cycle with a reason
  std::string name;  // file name or path it was loaded from, for reports
  // The photograph's own size when `image` was decoded smaller (a JPEG
  // decoded at a reduced scale for the working size); empty: image.size().
  cv::Size photo_size = cv::Size();
};

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The next photograph, or nothing when none can be had; `error` then says
  // why in one line without newline (end of input, a file that cannot be
  // read, named).
  virtual std::optional<SourceImage> NextImage(std::string& error) = 0;
  // The session refuses `photo`, for `reason` (one line without newline):
  // once the model has learned frames, a photograph of another size would
  // restart it and the next save would lose everything learned. Return true
  // to be asked for another photograph (a person can answer again), false
  // to end the cycle with `reason` as its error (the default). Nothing of
  // the cycle has happened yet either way.
  virtual bool Refused(const SourceImage& photo, const std::string& reason);

  // Read-ahead. The file the next NextImage() will read, when the source
  // knows it now without waiting for anything and without taking it (no
  // line written, nothing counted, the source as it was); nothing when the
  // next photograph is not known yet (a person types it, no event for it
  // has come), the default. The session may then read that file on another
  // thread while the current cycle writes its model file (app/read_ahead.h)
  // and hand the read over before the next NextImage(), whose readPhoto()
  // of the same, unchanged file takes it instead of reading the file again.
  virtual std::optional<std::string> ReadyFile() { return std::nullopt; }
  // True when no photograph can follow (a list handed out to its end), so
  // that nothing is prepared for a cycle that will not come; false when one
  // may (the default).
  virtual bool Finished() const { return false; }

  // The working size the session brings every photograph to (set by the
  // session); a source that reads files reads them through readPhoto.
  void setWorkSize(const WorkSize& work_size) { work_size_ = work_size; }
  const WorkSize& workSize() const { return work_size_; }

  // The read of the file ReadyFile() named, handed over by the session
  // before NextImage(); nothing drops one not taken over.
  void setReadAhead(std::optional<PhotoReadAhead> read) { read_ahead_ = std::move(read); }

 protected:
  // Reads a photograph file for the working size (readPhotoForWork): a
  // JPEG may be decoded smaller, never below the working size. Empty, with
  // the reason, when it cannot be read. Takes over the read-ahead when it is
  // this unchanged file's (and drops it either way).
  SourceImage readPhoto(const std::string& path, std::string& reason);

 private:
  WorkSize work_size_;
  std::optional<PhotoReadAhead> read_ahead_;
};

// ---------------------------------------------------------------------------
// Options and reports.

// What each new photograph is aligned to.
enum class ReferenceMode {
  kPrevious,    // the previous aligned photograph (after a load: the loaded
                // model's background image); alignment errors add up
  kFirst,       // the photograph that started the model (after a load: the
                // loaded model's background image), for the whole run
  kBackground,  // the background image of the model as it stands
};
// "previous", "first", "background".
const char* referenceModeName(ReferenceMode mode);
// The mode of a name above; nothing for any other text.
std::optional<ReferenceMode> parseReferenceMode(const std::string& name);

// What the model keeps of a photograph with an object.
enum class AfterObject {
  kRestore,   // nothing: the model last saved is restored (with relearning,
              // the whole model is kept after N photographs in a row)
  kHoldBack,  // its update on the pixels the photograph showed as background;
              // the update of the changed pixels and a margin around them is
              // taken back (app/held_update.h), and the model is saved.
              // Relearning counts per pixel: a pixel held back in N
              // photographs with an object in a row keeps its updates
};
// "restore", "hold-back".
const char* afterObjectName(AfterObject mode);
// The mode of a name above; nothing for any other text.
std::optional<AfterObject> parseAfterObject(const std::string& name);

// The keypoint contrast threshold of both photographs' extraction by default.
constexpr double kDefaultContrastThreshold = 0.15;

struct SessionOptions {
  // Folder of "ref.xml" and of the five result images.
  std::string work_dir = ".";
  // Seed of every RANSAC estimate; without it RANSAC seeds itself from the
  // calendar time in seconds, as the interactive tool does.
  std::optional<std::uint32_t> ransac_seed;
  // The 200 ms key wait after a result is shown. Batch runs turn it off.
  bool wait_after_result = true;
  // The working size and the counting region (app/work_frame.h); the
  // defaults keep the photographs' size and the fixed rectangle.
  FrameOptions frame;

  // What each photograph is aligned to.
  ReferenceMode reference = ReferenceMode::kPrevious;
  // After this many photographs in a row with an object, the model that has
  // learnt all of them is kept and saved instead of the last save being
  // restored, so that a lasting change becomes background; 0 never relearns.
  int relearn_after = 0;
  // Keypoint contrast threshold of the feature extraction, in (0, 1). Lower
  // values keep weaker keypoints: more features on soft or small photographs.
  double contrast_threshold = kDefaultContrastThreshold;
  // The model compares each photograph after its colours are scaled to the
  // light of the background (app/light_guard.h).
  bool light_guard = false;
  // A foreground pixel whose colour is background at one of the pixels
  // within this many pixels of it is not counted (app/jitter_guard.h), so
  // that edges a shaken camera moved slightly are not taken for an object;
  // 0 compares each pixel with its own model only.
  int jitter_radius = 0;
  // The least brightness ratio, in (0, 1), of a shadow to the background it
  // darkens: a changed pixel that is a darker copy of the background by no
  // less than this ratio is shadow, not change. Nothing keeps the model's
  // own (0.5 for a new model, the file's after a load).
  std::optional<double> shadow_ratio;
  // What happens to the model after a photograph with an object.
  AfterObject after_object = AfterObject::kRestore;
  // While the model file is written, the next photograph is read and its
  // features extracted, when the source can name its file now
  // (ImageSource::ReadyFile). Every line, file and model is the same either
  // way; off is for the tests and benchmarks that compare the two.
  bool read_ahead = true;

  // True when the options can be used; otherwise `error` says which field is
  // wrong and why.
  bool Check(std::string* error = nullptr) const;
};

// Sets the combination of the settings above that watching real scenes
// calls for (the evaluation's recommendation; see bench/eval/README.md).
// Front ends apply it before the options given one by one, so that those
// still win.
void applyRobustSettings(SessionOptions& options);

// What happened to the model file at the end of a processed cycle.
enum class ModelOutcome {
  kNone,           // no model file operation (the initialising photograph)
  kSaved,          // no object: the model was written to "ref.xml"
  kRestored,       // object: the model was read back from "ref.xml"
  kSaveFailed,     // the write failed; the previous "ref.xml" is intact
  kRestoreFailed,  // the read failed; the model last saved or loaded by
                   // this run was restored from memory, or, when there is
                   // none, the model in memory was kept
  kRelearned,      // object, but the run of photographs with an object has
                   // reached SessionOptions::relearn_after: the model that
                   // learnt them was written to "ref.xml"
  kHeldBack,       // object, with AfterObject::kHoldBack: the model
                   // kept its update where the photograph showed background,
                   // took it back on the changed pixels, and was written to
                   // "ref.xml"
};
// "none", "saved", "restored", "save_failed", "restore_failed", "relearned",
// "held_back".
const char* modelOutcomeName(ModelOutcome outcome);

// What a photograph taken from the source was used for.
enum class CycleRole {
  kInit,       // the first photograph of a run: it initialises the model
               // and becomes the reference, nothing is detected
  kProcessed,  // aligned, compared with the model and decided on
};
// "init", "processed".
const char* cycleRoleName(CycleRole role);

// Wall-clock milliseconds of the stages of one cycle. `load` includes the
// time spent waiting at a prompt; `total` excludes the 200 ms key wait.
struct StageTimes {
  double load = 0;
  double extract_new = 0;
  double extract_ref = 0;
  double match = 0;      // kd-tree build, queries and links
  double ransac = 0;
  double warp = 0;       // includes printing the matrix
  double update = 0;     // model update and background image
  double post = 0;       // median, closing, count, outline, mosaic
  double model_io = 0;   // save or restore of "ref.xml"
  double results = 0;    // the five result images
  double total = 0;
};

// One report per photograph taken from the source.
struct CycleReport {
  std::string photo;   // SourceImage::name
  int index = 0;       // 0-based position of the photograph in the run
  CycleRole role = CycleRole::kProcessed;
  // The fields below are meaningful for CycleRole::kProcessed only.
  int features_new = 0;
  int features_ref = 0;
  // The reference's features were extracted during the previous cycle's
  // model file write (the reference is that cycle's aligned image), not in
  // this one.
  bool features_ref_ahead = false;
  // The photograph was read and its features extracted during the previous
  // cycle's model file write (ImageSource::ReadyFile), not in this one.
  bool features_new_ahead = false;
  // With both sets of features extracted ahead, the photograph was aligned
  // there too (matched, RANSAC, warped); `ms.match`, `ms.ransac` and
  // `ms.warp` are then 0.
  bool aligned_ahead = false;
  std::optional<int> matched;                 // empty when no homography
  std::optional<cv::Matx33d> homography;      // maps new to reference frame
  unsigned area = 0;                          // changed pixels counted
  cv::Rect box;                               // their bounding box; empty when none
  cv::Size work_size;                         // the working frame's size
  cv::Size photo_size;                        // the photograph's own size
  cv::Rect box_photo;                         // `box` in the photograph's own
                                              // pixels; empty when none
  bool object = false;                        // area >= the threshold (100)
  unsigned min_area = 0;                      // that threshold in pixels
  ModelOutcome model = ModelOutcome::kNone;
  std::string model_message;                  // why a save/restore failed
  std::string results_error;                  // the result images not written, and
                                              // why; empty when all were
  StageTimes ms;
};

// Images of one cycle as the session left them, valid during the observer
// call only (copy what must be kept). Empty for a CycleRole::kInit report
// except `photo`.
// The bytes of an encoded image file, shared by whoever keeps them.
using EncodedImage = std::shared_ptr<const std::vector<unsigned char>>;

struct CycleImages {
  cv::Mat photo;      // the photograph as loaded
  cv::Mat warp;       // the aligned image ("warp.png", "newImg.png")
  cv::Mat fgmask;     // raw foreground mask ("fgmask.png")
  cv::Mat fgImgPost;  // processed mask with outline ("fgImgPost.png")
  cv::Mat bgImg;      // background after the update ("bgImg.png")
  cv::Mat dispImg;    // the mosaic as shown
  // The result images as the cycle encoded them for the working folder (PNG
  // file name and bytes, in the order written), so that an observer keeping
  // them needs no second encoding; the bytes are shared and never change.
  // Empty for a cycle that wrote none; an image that could not be encoded
  // has no bytes.
  std::vector<std::pair<std::string, EncodedImage>> encoded;
};

// One result image: its file name in the working folder and the image.
using ResultImage = std::pair<std::string, cv::Mat>;

// The result images a processed cycle writes, in the order written:
// "warp.png", "fgmask.png", "fgImgPost.png", "bgImg.png", "newImg.png" (the
// aligned image under two names).
std::vector<ResultImage> cycleResultImages(const CycleImages& images);

class CycleObserver {
 public:
  virtual ~CycleObserver() = default;
  virtual void OnCycle(const CycleReport& report, const CycleImages& images) = 0;
};

// Several observers of one session, called in the order they were added
// (none is owned). A front end hands its own parts (records, kept results,
// hooks, pages) their reports through one of these.
class CycleObservers : public CycleObserver {
 public:
  void Add(CycleObserver* observer) { observers_.push_back(observer); }
  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    for (CycleObserver* observer : observers_) observer->OnCycle(report, images);
  }

 private:
  std::vector<CycleObserver*> observers_;
};

// Outcome of one processing cycle as seen by the caller.
struct CycleResult {
  bool ok = false;     // false: the source gave no photograph
  std::string error;   // the source's reason when !ok
  bool object = false; // the decision of the processed photograph
  // !ok because the frame options cannot be used with the photographs'
  // working frame (a usage error: nothing of the cycle happened).
  bool bad_options = false;
};

// ---------------------------------------------------------------------------
// The session.

// The state the main loop holds for the whole run, under its usual names.
struct SessionState {
  cv::Mat dispImg;     // 1024 x 768 mosaic, starts black, never cleared
  cv::Mat newImg;      // current image; starts as a black 800 x 600 placeholder
  cv::Mat refImg;      // reference of the next alignment
  cv::Mat fgmask;      // latest foreground mask of the model
  cv::Mat bgImg;       // latest background image of the model
  std::vector<Feature> newFeatures;
  std::vector<Feature> refFeatures;
  bool firstCycle = true;
  bool modelLoaded = false;
  bool refBorrowed = false;  // refImg is the loaded model's background image
  bool haveFeatures = false;
  // The photograph that started the model, or the background image of the
  // model last loaded: the reference of ReferenceMode::kFirst (empty in the
  // other modes).
  cv::Mat firstImg;
  // Processed photographs in a row with an object since the model was last
  // saved, relearned or loaded.
  int detectionRun = 0;
  cv::Rect countRect;        // (80, 80, 640, 440), fixed at start-up
};

class Session {
 public:
  // The interfaces must outlive the session. Throws std::invalid_argument
  // when `options` fail their Check().
  Session(Display& display, Console& console, ImageSource& source,
          SessionOptions options = SessionOptions());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The key loop until Esc: prints the command line, waits for a key, runs
  // the command, redraws. Returns 0 on Esc (or when no key can come any
  // more) and kExitFailure when a cycle got no photograph; "ref.xml" is
  // then left as it was. Closes the display on the way out.
  int RunKeyLoop();

  // One Space: the processing cycle with its console lines and files.
  CycleResult ProcessCycle();

  // One l: restores the model from "ref.xml". On failure the model, the
  // reference and the flags stay as they were and the console line says why.
  ModelIoStatus LoadCommand();

  // Draws newImg into the top-left quadrant and shows the mosaic (the end of
  // every pass of the key loop).
  void Redraw();

  // Observer of every cycle report; null for none. Not owned.
  void SetObserver(CycleObserver* observer);

  const SessionState& state() const;
  const BackgroundSubtractorMOG2& model() const;
  const SessionOptions& options() const;

 private:
  // The stages of ProcessCycle, in the order it runs them. Each writes its
  // console lines and its time into `report`.

  // The first cycle of a run: takes a photograph that initialises the model
  // (learning rate 1) and becomes the reference. False when the source gave
  // none or an unusable one; `error` then says why.
  bool InitialiseModel(std::string& error);
  // The photograph to process, asked for until one fits the model's size or
  // the source gives up; nothing (and `error` says why) when none can be
  // had. The session's images and flags are untouched either way.
  std::optional<SourceImage> TakePhotograph(std::string& error);
  // The previous image (or the loaded model's background image) becomes the
  // reference and `photo` the new image.
  void AdvanceReference(const SourceImage& photo);
  // SIFT features of the new image and of the reference.
  void ExtractFeatures(CycleReport& report);
  // Matches, estimates the homography and warps the new image onto the
  // reference.
  void Align(CycleReport& report);
  // Updates the model with the aligned image (automatic learning rate) and
  // computes its background image.
  void UpdateModel(CycleReport& report);
  // Filters and counts the foreground, draws and shows the mosaic. Returns
  // the processed mask.
  cv::Mat Detect(CycleReport& report);
  // The 200 ms key wait after a result is shown, when the options ask for
  // it; returns the milliseconds waited.
  double WaitAfterResult();
  // Starts the work that does not depend on the model file, so that it
  // runs while the file is written or read back: the result images of
  // `images` are encoded and written to the working folder; the features of
  // the aligned image, which the next cycle's reference is a copy of, are
  // extracted ahead of that cycle; and the next photograph, when the source
  // can name its file already, is read and its features extracted.
  void StartIndependentWork(const CycleImages& images);
  // Saves the model after a photograph without an object; restores it
  // after one with an object, so the object is not learned.
  void SaveOrRestoreModel(CycleReport& report);
  // Waits for the result images StartIndependentWork started and writes the
  // lines of those that could not be written, after the model's line as
  // ever. The features and the next photograph may still be on their way:
  // the next cycle waits for them before it takes its photograph.
  void FinishIndependentWork(CycleReport& report);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // SCENEWATCH_APP_SESSION_H_
