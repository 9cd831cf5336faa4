// Whole sessions in-process: scripted keys and answers, real photographs,
// the exact transcript, the files, the reference rules and the model file.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/utils.h"
#include "app/prompt.h"
#include "app/session.h"
#include "app_test_util.h"
#include "cycle_copy.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using apptest::ScriptedConsole;
using apptest::ScriptedDisplay;
using apptest::readBytes;
using apptest::sameImage;

constexpr const char* kCommandLine = "Space to process new img, L to load, Esc to quit\n";
constexpr int kSpace = 32, kLoad = 108, kEsc = 27;

using Recorder = cyclecopy::CycleRecorder;

std::string printfInt(const char* format, long long value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The lines a processed cycle prints from "\nAlign Image\n" to the end of
// its model line, written out from its report.
std::string cycleText(const CycleReport& r) {
  std::string text = "\nAlign Image\n";
  text += "extracting sift features from new image...\n";
  text += printfInt("%lld features found\n", r.features_new);
  text += "extracting sift features from reference image...\n";
  text += printfInt("%lld features found\n", r.features_ref);
  text += "aligning...";
  if (r.homography) {
    text += printfInt("%lld points matched\n", *r.matched);
    text += "transformation matrix:\n";
    for (int c = 0; c < 3; ++c) {
      for (int row = 0; row < 3; ++row) {
        text += printfInt("%lld ", static_cast<long long>(std::trunc((*r.homography)(row, c))));
      }
      text += "\n";
    }
  } else {
    text += "no transformation found: the photograph is used unaligned\n";
  }
  text += "done\n";
  text += "Subtract background...done\n";
  if (r.object) text += "Object detected!\n";
  text += printfInt("Area: %lld pixels\n", r.area);
  switch (r.model) {
    case ModelOutcome::kSaved: text += "Saving data...done.\n"; break;
    case ModelOutcome::kRestored: text += "Loading previous data...done\n"; break;
    case ModelOutcome::kSaveFailed: text += "Saving data...failed: " + r.model_message + "\n"; break;
    case ModelOutcome::kRestoreFailed:
      text += "Loading previous data...failed: " + r.model_message + "\n";
      break;
    case ModelOutcome::kRelearned:
    case ModelOutcome::kHeldBack:
      ADD_FAILURE() << "the expected transcript covers the default settings only";
      break;
    case ModelOutcome::kNone: break;
  }
  return text;
}

std::string loaded(const std::string& name) {
  return "Enter file name: '" + name + "' loaded successfully.\n";
}

// Same fields and same storage, element by element.
void expectSameModel(const BackgroundSubtractorMOG2& a, const BackgroundSubtractorMOG2& b) {
  EXPECT_EQ(a.frameSize, b.frameSize);
  EXPECT_EQ(a.frameType, b.frameType);
  EXPECT_EQ(a.nframes, b.nframes);
  EXPECT_EQ(a.history, b.history);
  EXPECT_EQ(a.nmixtures, b.nmixtures);
  EXPECT_EQ(a.fTau, b.fTau);
  EXPECT_TRUE(sameImage(a.bgmodel, b.bgmodel));
  EXPECT_TRUE(sameImage(a.bgmodelUsedModes, b.bgmodelUsedModes));
}

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = apptest::makeTestDir();
    for (const char* name : {"scene0.jpg", "scene1.jpg", "shifted.jpg", "object.jpg"}) {
      fs::copy_file(apptest::fixture(name), dir_ / name);
    }
    previousSink_ = set_diagnostic_sink([this](const std::string& t) { diagnostics_ += t; });
  }
  void TearDown() override { set_diagnostic_sink(previousSink_); }

  SessionOptions options() const {
    SessionOptions o;
    o.work_dir = dir_.string();
    o.ransac_seed = 5u;
    return o;
  }
  cv::Mat load(const std::string& name) const {
    return cv::imread((dir_ / name).string(), cv::IMREAD_UNCHANGED);
  }

  fs::path dir_;
  std::string diagnostics_;
  DiagnosticSink previousSink_;
};

// The model needs a few empty views before it can see an object: while the
// weight of a pixel's old mode is still below the background ratio (0.9),
// the shadow test takes a new object's own new mode for a shadow, written as
// 0. With the automatic rate 1/(2n) that holds up to the fifth update.
const std::vector<std::string> kEmptyViews = {"scene0", "scene1", "scene0", "scene1", "scene0",
                                              "scene1"};

// Keeps every report, the images and the session's reference of each cycle.
class StateRecorder : public Recorder {
 public:
  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    Recorder::OnCycle(report, images);
    refs.push_back(session->state().refImg.clone());
    borrowed.push_back(session->state().refBorrowed);
    cv::Mat background;
    session->model().computeBackgroundImage(background);
    modelBackgrounds.push_back(background);
  }
  const Session* session = nullptr;
  std::vector<cv::Mat> refs;
  std::vector<cv::Mat> modelBackgrounds;  // of the model in memory after each cycle
  std::vector<bool> borrowed;
};

// The whole dialogue: the first Space with its two prompts, cycles without
// an object that save, one with an object that restores, the load command,
// a cycle after it with one prompt, Esc.
TEST_F(SessionTest, WholeSessionTranscriptFilesAndReferenceRules) {
  std::vector<int> keys(5, kSpace);  // 6 empty views: the first Space takes two
  keys.push_back(kSpace);            // the object
  keys.push_back(kLoad);
  keys.push_back(kSpace);            // shifted, after the load
  keys.push_back(kEsc);
  std::vector<std::string> answers = kEmptyViews;
  answers.push_back("object");
  answers.push_back("shifted");
  ScriptedDisplay display(keys);
  ScriptedConsole console(answers);
  PromptImageSource source(console, dir_.string());
  Session session(display, console, source, options());
  StateRecorder recorder;
  recorder.session = &session;
  session.SetObserver(&recorder);

  EXPECT_EQ(session.RunKeyLoop(), 0);
  EXPECT_EQ(display.closed, 1);
  EXPECT_EQ(console.pending(), 0u);
  ASSERT_EQ(recorder.reports.size(), 8u);
  const std::vector<CycleReport>& r = recorder.reports;
  const std::vector<CycleImages>& img = recorder.images;

  // Roles, names, indices; the empty views save, the object restores.
  EXPECT_EQ(r[0].role, CycleRole::kInit);
  EXPECT_EQ(r[0].photo, "scene0.jpg");
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(r[i].role, CycleRole::kProcessed) << i;
    EXPECT_EQ(r[i].index, i);
    ASSERT_TRUE(r[i].homography) << i;
    EXPECT_GT(r[i].features_new, 20) << i;
    EXPECT_GT(r[i].features_ref, 20) << i;
  }
  for (int i = 1; i <= 5; ++i) {
    EXPECT_FALSE(r[i].object) << "cycle " << i << " area " << r[i].area;
    EXPECT_EQ(r[i].model, ModelOutcome::kSaved) << i;
  }
  EXPECT_EQ(r[6].photo, "object.jpg");
  EXPECT_TRUE(r[6].object) << "area " << r[6].area;
  EXPECT_EQ(r[6].model, ModelOutcome::kRestored);
  // The wooden board covers 120 x 90 pixels: the area is of that order.
  EXPECT_GT(r[6].area, 5000u);
  EXPECT_LT(r[6].area, 20000u);
  EXPECT_EQ(r[7].photo, "shifted.jpg");
  EXPECT_FALSE(r[7].object) << "area " << r[7].area;

  // References: the first photograph, then the previous cycle's aligned
  // image (not the photograph as loaded), then after the load command the
  // restored model's background image, shared rather than copied.
  EXPECT_TRUE(sameImage(recorder.refs[1], img[0].photo));
  for (int i = 2; i <= 6; ++i) {
    EXPECT_TRUE(sameImage(recorder.refs[i], img[i - 1].warp)) << i;
    EXPECT_FALSE(sameImage(recorder.refs[i], img[i - 1].photo)) << i;
    EXPECT_FALSE(recorder.borrowed[i]) << i;
  }
  // The object cycle restored the model saved by cycle 5, which the load
  // command then read again.
  const cv::Mat& savedBackground = recorder.modelBackgrounds[6];
  EXPECT_TRUE(sameImage(savedBackground, recorder.modelBackgrounds[5]));
  EXPECT_TRUE(sameImage(recorder.refs[7], savedBackground));
  EXPECT_TRUE(recorder.borrowed[7]);
  EXPECT_FALSE(session.state().modelLoaded);
  // Alignment to the references found the motion of each view: scene1 shows
  // the scene one pixel to the left of scene0, "shifted" 20 to the right.
  const cv::Vec3d c1 = *r[1].homography * cv::Vec3d(400, 300, 1);
  EXPECT_NEAR(c1[0] / c1[2], 401, 0.5);
  EXPECT_NEAR(c1[1] / c1[2], 300, 0.5);
  const cv::Vec3d c7 = *r[7].homography * cv::Vec3d(400, 300, 1);
  EXPECT_NEAR(c7[0] / c7[2], 380, 1.0);

  // "bgImg.png" of the object cycle showed the background after the update,
  // which the reloaded model no longer had.
  EXPECT_FALSE(sameImage(img[6].bgImg, savedBackground));

  // The exact transcript.
  std::string expected = kCommandLine + loaded("scene0.jpg") + loaded("scene1.jpg") +
                         cycleText(r[1]) + kCommandLine;
  for (int i = 2; i <= 5; ++i) {
    expected += loaded(kEmptyViews[i] + ".jpg") + cycleText(r[i]) + kCommandLine;
  }
  expected += loaded("object.jpg") + cycleText(r[6]) + kCommandLine;
  expected += "Loading previous data...done\n" + std::string(kCommandLine);
  expected += loaded("shifted.jpg") + cycleText(r[7]) + kCommandLine;
  EXPECT_EQ(console.transcript, expected);

  // The five result images of the last cycle, with their channel counts.
  struct File {
    const char* name;
    int channels;
    cv::Mat expected;
  };
  const CycleImages& last = img[7];
  for (const File& f : {File{"warp.png", 3, last.warp}, File{"newImg.png", 3, last.warp},
                        File{"fgmask.png", 1, last.fgmask},
                        File{"fgImgPost.png", 1, last.fgImgPost}, File{"bgImg.png", 3, last.bgImg}}) {
    const cv::Mat image = load(f.name);
    ASSERT_FALSE(image.empty()) << f.name;
    EXPECT_EQ(image.channels(), f.channels) << f.name;
    EXPECT_TRUE(sameImage(image, f.expected)) << f.name;
  }
  // The mosaic is shown after each result, then the 200 ms wait follows.
  int timedWaits = 0;
  for (int w : display.waits) timedWaits += w == 200;
  EXPECT_EQ(timedWaits, 7);
  EXPECT_TRUE(sameImage(display.shown.back(), session.state().dispImg));
  // Each cycle shows twice (the result, then the key loop's redraw), and so
  // does the load command, whose first show has the restored background in
  // the bottom-left quadrant, nearest neighbour.
  ASSERT_EQ(display.shown.size(), 16u);
  cv::Mat quadrant;
  cv::resize(savedBackground, quadrant, {512, 384}, 0, 0, cv::INTER_NEAREST);
  EXPECT_TRUE(sameImage(display.shown[12](cv::Rect(0, 384, 512, 384)), quadrant));
  EXPECT_FALSE(sameImage(display.shown[11](cv::Rect(0, 384, 512, 384)), quadrant));
  EXPECT_EQ(diagnostics_.find("Error"), std::string::npos) << diagnostics_;
}

// A session driven cycle by cycle over the empty views, then the object,
// without the 200 ms wait.
struct ObjectAfterEmptyViews {
  ObjectAfterEmptyViews(const fs::path& dir, SessionOptions o)
      : display(std::vector<int>(6, kSpace)),
        console(withObject()),
        source(console, dir.string()),
        session(display, console, source, withoutWait(std::move(o))) {}
  static SessionOptions withoutWait(SessionOptions o) {
    o.wait_after_result = false;
    return o;
  }
  static std::vector<std::string> withObject() {
    std::vector<std::string> answers = kEmptyViews;
    answers.push_back("object");
    return answers;
  }
  // The cycles of the empty views, each saving the model.
  void processEmptyViews() {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(session.ProcessCycle().ok);
  }
  ScriptedDisplay display;
  ScriptedConsole console;
  PromptImageSource source;
  Session session;
};

// After a cycle with an object "ref.xml" is unchanged and the model in
// memory equals its contents.
TEST_F(SessionTest, ObjectCycleRestoresTheSavedModel) {
  ObjectAfterEmptyViews run(dir_, options());
  ASSERT_NO_FATAL_FAILURE(run.processEmptyViews());
  Session& session = run.session;
  ScriptedDisplay& display = run.display;
  const std::string saved = readBytes(dir_ / "ref.xml");
  const int savedFrames = session.model().nframes;
  Recorder recorder;
  session.SetObserver(&recorder);
  const CycleResult result = session.ProcessCycle();
  ASSERT_TRUE(result.ok);
  EXPECT_TRUE(result.object);
  EXPECT_EQ(readBytes(dir_ / "ref.xml"), saved);
  EXPECT_EQ(session.model().nframes, savedFrames);
  BackgroundSubtractorMOG2 fromFile;
  ModelStore store((dir_ / "ref.xml").string());
  ASSERT_TRUE(store.restore(fromFile));
  expectSameModel(session.model(), fromFile);
  // No 200 ms wait when it is turned off.
  for (int w : display.waits) EXPECT_NE(w, 200);
  // "bgImg.png" is the background after the update, not the restored one.
  ASSERT_EQ(recorder.images.size(), 1u);
  EXPECT_TRUE(sameImage(load("bgImg.png"), recorder.images[0].bgImg));
  cv::Mat restored;
  session.model().computeBackgroundImage(restored);
  EXPECT_FALSE(sameImage(restored, recorder.images[0].bgImg));
}

// A "ref.xml" damaged behind the tool's back cannot undo the updates that
// learnt the object; the model last saved must, or the next save would write
// the object down as background. The damaged file is left for the user.
TEST_F(SessionTest, ObjectCycleWithADamagedFileRestoresTheLastSavedModelFromMemory) {
  ObjectAfterEmptyViews run(dir_, options());
  ASSERT_NO_FATAL_FAILURE(run.processEmptyViews());
  Session& session = run.session;
  BackgroundSubtractorMOG2 saved;
  {
    ModelStore store((dir_ / "ref.xml").string());
    ASSERT_TRUE(store.restore(saved));
  }
  const std::string damaged = readBytes(dir_ / "ref.xml").substr(0, 1000);
  {
    std::ofstream out(dir_ / "ref.xml", std::ios::binary | std::ios::trunc);
    out << damaged;
  }
  Recorder recorder;
  session.SetObserver(&recorder);
  const CycleResult result = session.ProcessCycle();
  ASSERT_TRUE(result.ok);
  EXPECT_TRUE(result.object);
  ASSERT_EQ(recorder.reports.size(), 1u);
  const CycleReport& r = recorder.reports[0];
  EXPECT_EQ(r.model, ModelOutcome::kRestoreFailed);
  const std::string fallback = "; the model last saved or loaded was restored from memory";
  ASSERT_GT(r.model_message.size(), fallback.size());
  EXPECT_EQ(r.model_message.substr(r.model_message.size() - fallback.size()), fallback);
  EXPECT_NE(run.console.transcript.find("Loading previous data...failed: " + r.model_message + "\n"),
            std::string::npos)
      << run.console.transcript;
  expectSameModel(session.model(), saved);
  EXPECT_EQ(readBytes(dir_ / "ref.xml"), damaged);
}

TEST_F(SessionTest, EscFirstTouchesNothing) {
  ScriptedDisplay display({kEsc});
  ScriptedConsole console;
  PromptImageSource source(console, dir_.string());
  Session session(display, console, source, options());
  EXPECT_EQ(session.RunKeyLoop(), 0);
  EXPECT_EQ(console.transcript, kCommandLine);
  EXPECT_TRUE(display.shown.empty());
  EXPECT_FALSE(fs::exists(dir_ / "ref.xml"));
  EXPECT_EQ(console.reads, 0);
}

TEST_F(SessionTest, OtherKeysOnlyRedrawTheBlackPlaceholder) {
  // 'a', uppercase L (Shift+L), and l with modifier bits above the low 8.
  ScriptedDisplay display({'a', 'L', 0x10000 | 'a', kEsc});
  ScriptedConsole console;
  PromptImageSource source(console, dir_.string());
  Session session(display, console, source, options());
  EXPECT_EQ(session.RunKeyLoop(), 0);
  EXPECT_EQ(console.transcript, std::string(kCommandLine) + kCommandLine + kCommandLine +
                                    kCommandLine);
  ASSERT_EQ(display.shown.size(), 3u);
  // Everything is black: the placeholder in the top-left quadrant and the
  // quadrants never drawn.
  EXPECT_TRUE(sameImage(display.shown[0], cv::Mat::zeros(768, 1024, CV_8UC3)));
  EXPECT_FALSE(fs::exists(dir_ / "ref.xml"));
}

TEST_F(SessionTest, KeyCodesCompareOnTheirLowEightBits) {
  // Space with high bits set still processes.
  ScriptedDisplay display({0x100000 | kSpace, kEsc});
  ScriptedConsole console({"scene0", "scene1"});
  PromptImageSource source(console, dir_.string());
  Session session(display, console, source, options());
  EXPECT_EQ(session.RunKeyLoop(), 0);
  EXPECT_NE(console.transcript.find("\nAlign Image\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "ref.xml"));
}

TEST_F(SessionTest, FailedLoadKeepsModelFlagsAndFirstCycle) {
  struct Case {
    const char* label;
    const char* content;  // of "ref.xml"; null: no file
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"not XML", "this is not a model\n"},
      {"truncated", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<size_height>600</size_height>"},
      {"inconsistent",
       "<?xml version=\"1.0\"?>\n<opencv_storage>\n<size_height>600</size_height>\n"
       "<size_width>800</size_width>\n<frame_type>16</frame_type>\n</opencv_storage>\n"},
  };
  for (const Case& c : cases) {
    fs::remove(dir_ / "ref.xml");
    if (c.content) {
      std::FILE* f = std::fopen((dir_ / "ref.xml").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs(c.content, f);
      std::fclose(f);
    }
    ScriptedDisplay display({kLoad, kSpace, kEsc});
    ScriptedConsole console({"scene0", "scene1"});
    PromptImageSource source(console, dir_.string());
    Session session(display, console, source, options());
    const std::string before = c.content ? readBytes(dir_ / "ref.xml") : "";
    ASSERT_EQ(display.WaitKey(0), kLoad);
    const ModelIoStatus status = session.LoadCommand();
    EXPECT_FALSE(status) << c.label;
    EXPECT_TRUE(session.state().firstCycle) << c.label;
    EXPECT_FALSE(session.state().modelLoaded) << c.label;
    EXPECT_EQ(session.model().nframes, 0) << c.label;
    // One line with the reason instead of "done".
    EXPECT_EQ(console.transcript, "Loading previous data...failed: " + status.message + "\n")
        << c.label;
    EXPECT_FALSE(status.message.empty()) << c.label;
    EXPECT_EQ(status.message.find('\n'), std::string::npos) << c.label;
    if (c.content) {
      EXPECT_EQ(readBytes(dir_ / "ref.xml"), before) << c.label;
    }
    // The first Space still asks for two photographs.
    console.transcript.clear();
    EXPECT_EQ(session.RunKeyLoop(), 0) << c.label;
    EXPECT_EQ(console.transcript.rfind(std::string(kCommandLine) + loaded("scene0.jpg") +
                                           loaded("scene1.jpg") + "\nAlign Image\n",
                                       0),
              0u)
        << c.label << "\n"
        << console.transcript;
  }
}

TEST_F(SessionTest, EndOfInputAtAPromptEndsWithStatusOneAndLeavesRefXml) {
  // First a run that saves a model, then one whose input ends at the second
  // prompt of a later cycle.
  {
    ScriptedDisplay display({kSpace, kEsc});
    ScriptedConsole console({"scene0", "scene1"});
    PromptImageSource source(console, dir_.string());
    Session session(display, console, source, options());
    ASSERT_EQ(session.RunKeyLoop(), 0);
  }
  const std::string saved = readBytes(dir_ / "ref.xml");
  ASSERT_FALSE(saved.empty());
  const auto savedTime = fs::last_write_time(dir_ / "ref.xml");
  const auto warpTime = fs::last_write_time(dir_ / "warp.png");
  for (const std::vector<std::string>& answers :
       {std::vector<std::string>{}, std::vector<std::string>{"scene0"},
        std::vector<std::string>{"scene0", "nosuchfile"}}) {
    ScriptedDisplay display({kSpace, kEsc});
    ScriptedConsole console(answers);
    PromptImageSource source(console, dir_.string());
    Session session(display, console, source, options());
    EXPECT_EQ(session.RunKeyLoop(), 1) << answers.size();
    const std::string end = "Enter file name: \nEnd of input: no photograph was given; quitting.\n";
    ASSERT_GE(console.transcript.size(), end.size());
    EXPECT_EQ(console.transcript.substr(console.transcript.size() - end.size()), end);
    EXPECT_EQ(console.transcript.find("Align Image"), std::string::npos);
    EXPECT_EQ(display.closed, 1);
  }
  EXPECT_EQ(readBytes(dir_ / "ref.xml"), saved);
  EXPECT_EQ(fs::last_write_time(dir_ / "ref.xml"), savedTime);
  EXPECT_EQ(fs::last_write_time(dir_ / "warp.png"), warpTime);
}

TEST_F(SessionTest, FailedSaveSaysSoInsteadOfDone) {
  // A folder where "ref.xml" should go: the save cannot replace it (as root
  // too) and must say so; the results are still written.
  fs::create_directories(dir_ / "ref.xml");
  ScriptedDisplay display({kSpace, kEsc});
  ScriptedConsole console({"scene0", "scene1"});
  PromptImageSource source(console, dir_.string());
  Session session(display, console, source, options());
  Recorder recorder;
  session.SetObserver(&recorder);
  EXPECT_EQ(session.RunKeyLoop(), 0);
  ASSERT_EQ(recorder.reports.size(), 2u);
  const CycleReport& r = recorder.reports[1];
  EXPECT_EQ(r.model, ModelOutcome::kSaveFailed);
  EXPECT_FALSE(r.model_message.empty());
  EXPECT_NE(console.transcript.find("Saving data...failed: " + r.model_message + "\n"),
            std::string::npos)
      << console.transcript;
  EXPECT_EQ(console.transcript.find("Saving data...done."), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_ / "ref.xml"));
  EXPECT_TRUE(fs::exists(dir_ / "fgmask.png"));
}

TEST_F(SessionTest, PhotographWithoutFeaturesGoesOnUnaligned) {
  cv::imwrite((dir_ / "flat.png").string(), cv::Mat(600, 800, CV_8UC3, cv::Scalar(40, 90, 30)));
  ScriptedDisplay display({kSpace, kEsc});
  ScriptedConsole console({"scene0", "flat"});
  PromptImageSource source(console, dir_.string());
  Session session(display, console, source, options());
  Recorder recorder;
  session.SetObserver(&recorder);
  EXPECT_EQ(session.RunKeyLoop(), 0);
  ASSERT_EQ(recorder.reports.size(), 2u);
  const CycleReport& r = recorder.reports[1];
  EXPECT_EQ(r.features_new, 0);
  EXPECT_FALSE(r.homography);
  EXPECT_FALSE(r.matched);
  EXPECT_NE(console.transcript.find("aligning...no transformation found: the photograph is used "
                                    "unaligned\ndone\n"),
            std::string::npos)
      << console.transcript;
  EXPECT_EQ(console.transcript.find("points matched"), std::string::npos);
  // The photograph went on unaligned: "warp.png" is the flat photograph.
  EXPECT_TRUE(sameImage(load("warp.png"), cv::imread((dir_ / "flat.png").string())));
}

TEST_F(SessionTest, SmallPhotographsCountInTheClippedRectangle) {
  for (const char* name : {"scene0", "scene1", "object"}) {
    cv::Mat small;
    cv::resize(load(std::string(name) + ".jpg"), small, {320, 240}, 0, 0, cv::INTER_AREA);
    cv::imwrite((dir_ / ("small" + std::string(name) + ".png")).string(), small);
  }
  ScriptedDisplay display({kSpace, kSpace, kSpace, kSpace, kSpace, kSpace, kEsc});
  ScriptedConsole console({"smallscene0", "smallscene1", "smallscene0", "smallscene1",
                           "smallscene0", "smallscene1", "smallobject"});
  PromptImageSource source(console, dir_.string());
  Session session(display, console, source, options());
  Recorder recorder;
  session.SetObserver(&recorder);
  EXPECT_EQ(session.RunKeyLoop(), 0);
  ASSERT_EQ(recorder.reports.size(), 7u);
  const CycleReport& r = recorder.reports[6];
  // The board (48 x 36 here) lies inside the clipped rectangle (80..319,
  // 80..239), so it is counted.
  EXPECT_TRUE(r.object) << r.area;
  EXPECT_LE(r.area, 240u * 160u);
  EXPECT_EQ(load("fgmask.png").size(), cv::Size(320, 240));
}

TEST_F(SessionTest, OneThreadAndAllThreadsGiveTheSameRun) {
  struct Run {
    std::string transcript;
    std::vector<std::string> files;
  };
  auto run = [&](int threads) {
    ThreadCountGuard count(threads);
    const fs::path work = dir_ / ("t" + std::to_string(threads));
    fs::create_directories(work);
    for (const char* name : {"scene0.jpg", "scene1.jpg", "object.jpg"}) {
      fs::copy_file(dir_ / name, work / name);
    }
    ScriptedDisplay display({kSpace, kSpace, kEsc});
    ScriptedConsole console({"scene0", "scene1", "object"});
    PromptImageSource source(console, work.string());
    SessionOptions o = options();
    o.work_dir = work.string();
    Session session(display, console, source, o);
    EXPECT_EQ(session.RunKeyLoop(), 0);
    Run r;
    r.transcript = console.transcript;
    for (const char* f : {"ref.xml", "warp.png", "newImg.png", "fgmask.png", "fgImgPost.png",
                          "bgImg.png"}) {
      r.files.push_back(readBytes(work / f));
    }
    return r;
  };
  const Run serial = run(1);
  const Run parallel = run(testsupport::manyThreads());
  EXPECT_EQ(serial.transcript, parallel.transcript);
  ASSERT_EQ(serial.files.size(), parallel.files.size());
  for (std::size_t i = 0; i < serial.files.size(); ++i) {
    EXPECT_FALSE(serial.files[i].empty()) << i;
    EXPECT_TRUE(serial.files[i] == parallel.files[i]) << "file " << i;
  }
}

// Hands out the given images, then nothing.
class ListSource : public ImageSource {
 public:
  explicit ListSource(std::vector<SourceImage> images) : images_(std::move(images)) {}
  std::optional<SourceImage> NextImage(std::string& error) override {
    if (next_ == images_.size()) {
      error = "no more photographs";
      return std::nullopt;
    }
    return images_[next_++];
  }

 private:
  std::vector<SourceImage> images_;
  std::size_t next_ = 0;
};

TEST_F(SessionTest, SourceImagesOfOtherTypesAreConvertedOrRefused) {
  const cv::Mat colour = load("scene0.jpg");
  cv::Mat grey, bgra;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(colour, bgra, cv::COLOR_BGR2BGRA);
  cv::Mat deep;
  colour.convertTo(deep, CV_16U, 256);
  ScriptedDisplay display;
  ScriptedConsole console;
  ListSource source({{grey, "grey"}, {bgra, "bgra"}, {deep, "deep.png"}});
  Session session(display, console, source, options());
  const CycleResult converted = session.ProcessCycle();
  EXPECT_TRUE(converted.ok) << converted.error;
  EXPECT_EQ(session.state().newImg.type(), CV_8UC3);
  const CycleResult refused = session.ProcessCycle();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "'deep.png' is not an 8-bit colour photograph");
}

// Once the model has learned frames, a photograph of another size would
// restart it, and the cycle would save the fresh model over "ref.xml". It is
// refused before anything of its cycle happens: a source that cannot ask
// again ends the cycle with the reason; the prompt says why and asks again.
TEST_F(SessionTest, PhotographOfAnotherSizeIsRefusedAndNothingIsLost) {
  const cv::Mat scene0 = load("scene0.jpg");
  const cv::Mat scene1 = load("scene1.jpg");
  ASSERT_EQ(scene0.size(), cv::Size(800, 600));
  cv::Mat small;
  cv::resize(scene1, small, {640, 480}, 0, 0, cv::INTER_AREA);
  const cv::Mat tall = scene1(cv::Rect(0, 0, 800, 599)).clone();
  {
    ScriptedDisplay display;
    ScriptedConsole console;
    ListSource source({{scene0, "scene0.jpg"}, {scene1, "scene1.jpg"}, {small, "small.png"},
                       {tall, "tall.png"}});
    Session session(display, console, source, options());
    ASSERT_TRUE(session.ProcessCycle().ok);
    const std::string saved = readBytes(dir_ / "ref.xml");
    ASSERT_FALSE(saved.empty());
    const auto savedTime = fs::last_write_time(dir_ / "ref.xml");
    const auto warpTime = fs::last_write_time(dir_ / "warp.png");
    const std::string transcript = console.transcript;
    const SessionState& s = session.state();
    const cv::Mat ref = s.refImg.clone(), current = s.newImg.clone(), bg = s.bgImg.clone();
    const cv::Mat modes = session.model().bgmodel.clone();
    const int nframes = session.model().nframes;
    for (const char* expected :
         {"'small.png' is 640 x 480 pixels, not the background model's 800 x 600",
          "'tall.png' is 800 x 599 pixels, not the background model's 800 x 600"}) {
      const CycleResult refused = session.ProcessCycle();
      EXPECT_FALSE(refused.ok);
      EXPECT_EQ(refused.error, expected);
      EXPECT_EQ(console.transcript, transcript);
      EXPECT_EQ(readBytes(dir_ / "ref.xml"), saved);
      EXPECT_EQ(fs::last_write_time(dir_ / "ref.xml"), savedTime);
      EXPECT_EQ(fs::last_write_time(dir_ / "warp.png"), warpTime);
      EXPECT_TRUE(sameImage(s.refImg, ref));
      EXPECT_TRUE(sameImage(s.newImg, current));
      EXPECT_TRUE(sameImage(s.bgImg, bg));
      EXPECT_TRUE(sameImage(session.model().bgmodel, modes));
      EXPECT_EQ(session.model().nframes, nframes);
      EXPECT_EQ(session.model().frameSize, cv::Size(800, 600));
      EXPECT_FALSE(s.firstCycle);
      EXPECT_FALSE(s.modelLoaded);
    }
  }
  // The prompt: the odd photograph is named with both sizes, the prompt
  // comes again, and the next answer is processed as usual.
  ASSERT_TRUE(cv::imwrite((dir_ / "small.png").string(), small));
  ScriptedDisplay display({kSpace, kSpace, kEsc});
  ScriptedConsole console({"scene0", "scene1", "small", "scene0"});
  PromptImageSource source(console, dir_.string());
  Session session(display, console, source, options());
  Recorder recorder;
  session.SetObserver(&recorder);
  EXPECT_EQ(session.RunKeyLoop(), 0);
  ASSERT_EQ(recorder.reports.size(), 3u);
  EXPECT_EQ(recorder.reports[2].photo, "scene0.jpg");
  EXPECT_EQ(recorder.reports[2].model, ModelOutcome::kSaved);
  EXPECT_NE(console.transcript.find(loaded("small.png") +
                                    "'small.png' is 640 x 480 pixels, not the background "
                                    "model's 800 x 600.\n" +
                                    loaded("scene0.jpg") + "\nAlign Image\n"),
            std::string::npos)
      << console.transcript;
  EXPECT_EQ(session.model().frameSize, cv::Size(800, 600));
  EXPECT_EQ(load("warp.png").size(), cv::Size(800, 600));
}

TEST(SessionOptions, CheckNamesTheBadField) {
  SessionOptions o;
  std::string error;
  EXPECT_TRUE(o.Check(&error));
  o.work_dir = "";
  EXPECT_FALSE(o.Check(&error));
  EXPECT_NE(error.find("work_dir"), std::string::npos);
  o.work_dir = "/no/such/folder/here";
  EXPECT_FALSE(o.Check(&error));
  EXPECT_NE(error.find("/no/such/folder/here"), std::string::npos);
  ScriptedDisplay display;
  ScriptedConsole console;
  PromptImageSource source(console);
  EXPECT_THROW(Session(display, console, source, o), std::invalid_argument);
}

}  // namespace
