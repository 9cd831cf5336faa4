// Tests of the working frame through the batch front end: the working size
// reaches the model, the result images and the JSON; a mask restricts what
// is counted; frame options that cannot be used stop the run with status 2
// before anything is written; and a camera-sized photograph, made at test
// time from a shared real photograph, has its object found and located.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <deque>
#include <optional>

#include "BgSub/bgfg_gaussmix2.h"
#include "app/batch.h"
#include "app/prompt.h"
#include "app/session.h"
#include "batch_run.h"
#include "sample_scene.h"
#include "test_dir.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSceneDir = fs::path(SCENEWATCH_SAMPLES) / "scene";
constexpr const char* kSeed = "1";

struct BatchRun : batchtest::BatchRun {
  std::vector<nlohmann::json> records;  // with --json
};

BatchRun RunBatchTool(std::vector<std::string> args) {
  BatchRun run;
  static_cast<batchtest::BatchRun&>(run) = batchtest::runInProcess(std::move(args));
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '{') run.records.push_back(nlohmann::json::parse(line));
  }
  return run;
}

std::vector<std::string> Scene(int first, int last) {
  return samplescene::photoPaths(kSceneDir, first, last);
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

cv::Rect BoxOf(const nlohmann::json& value) {
  if (value.is_null()) return cv::Rect();
  return cv::Rect(value[0].get<int>(), value[1].get<int>(), value[2].get<int>(),
                  value[3].get<int>());
}

// ---------------------------------------------------------------------------

// The model, "ref.xml" and the result images are of the working size; the
// JSON says so; a photograph of another working size is refused afterwards.
TEST(BatchWorkSize, ModelResultsAndJsonAreOfTheWorkingSize) {
  const fs::path dir = freshTestDir("batch_frame_test_dirs");
  const BatchRun run = RunBatchTool(Concat({"--workdir", dir.string(), "--seed", kSeed, "--json",
                                   "--work-size", "400"},
                                  Scene(1, 2)));
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  ASSERT_EQ(run.records.size(), 2u);
  for (const nlohmann::json& record : run.records) {
    EXPECT_EQ(record["work_size"], nlohmann::json({400, 300})) << record;
  }
  EXPECT_TRUE(run.records[1]["bbox"].is_null());
  EXPECT_TRUE(run.records[1]["bbox_photo"].is_null());
  for (const char* name : {"warp.png", "fgmask.png", "fgImgPost.png", "bgImg.png"}) {
    const cv::Mat image = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(image.size(), cv::Size(400, 300)) << name;
  }
  BackgroundSubtractorMOG2 model;
  ASSERT_TRUE(ModelStore((dir / "ref.xml").string()).restore(model).ok);
  EXPECT_EQ(model.frameSize, cv::Size(400, 300));

  // Another working size of the same photographs does not fit that model;
  // the message gives both sizes.
  const BatchRun resized =
      RunBatchTool(Concat({"--workdir", dir.string(), "--load", "--work-size", "200"},
                          Scene(3, 3)));
  EXPECT_EQ(resized.status, kExitFailure);
  EXPECT_NE(resized.err.find("is 800 x 600 pixels, 200 x 150 at the working size, not the "
                             "background model's 400 x 300"),
            std::string::npos)
      << resized.err;

  // The same photographs at their own size do not fit that model.
  const std::string model_bytes = [&] {
    std::ifstream in(dir / "ref.xml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const BatchRun other = RunBatchTool(Concat({"--workdir", dir.string(), "--load"}, Scene(3, 3)));
  EXPECT_EQ(other.status, kExitFailure);
  EXPECT_NE(other.err.find("not the background model's 400 x 300"), std::string::npos)
      << other.err;
  std::ifstream in(dir / "ref.xml", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), model_bytes);
}

// The interactive side: the prompt reads the photographs for the working
// size too (a JPEG decoded at half its size here), and the reports carry
// the photographs' own size, so that the box in the photograph is right.
TEST(InteractiveWorkSize, PromptReadsForTheWorkingSizeAndReportsThePhotographsSize) {
  class Keys : public Display {
   public:
    void Show(const cv::Mat&) override {}
    int WaitKey(int delay_ms) override {
      if (delay_ms > 0 || keys_.empty()) return -1;
      const int key = keys_.front();
      keys_.pop_front();
      return key;
    }
    std::deque<int> keys_{kKeySpace, kKeySpace};
  } display;
  class Names : public Console {
   public:
    std::optional<std::string> ReadLine(std::size_t max_chars) override {
      if (names_.empty()) return std::nullopt;
      std::string line = names_.front() + "\n";
      names_.pop_front();
      return line.substr(0, max_chars);
    }
    void Write(const std::string& text) override { transcript += text; }
    std::deque<std::string> names_{"shore01", "shore02", "shore07"};
    std::string transcript;
  } console;
  class Reports : public CycleObserver {
   public:
    void OnCycle(const CycleReport& report, const CycleImages& images) override {
      reports.push_back(report);
      photo_sizes.push_back(images.photo.size());
    }
    std::vector<CycleReport> reports;
    std::vector<cv::Size> photo_sizes;
  } observer;
  const fs::path dir = freshTestDir("batch_frame_test_dirs");
  PromptImageSource source(console, kSceneDir.string());
  SessionOptions options;
  options.work_dir = dir.string();
  options.ransac_seed = 1;
  options.wait_after_result = false;
  options.frame.work_size.longer_side = 400;
  Session session(display, console, source, options);
  session.SetObserver(&observer);
  EXPECT_EQ(session.RunKeyLoop(), kExitSuccess) << console.transcript;
  ASSERT_EQ(observer.reports.size(), 3u) << console.transcript;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(observer.reports[i].photo_size, cv::Size(800, 600)) << i;
    EXPECT_EQ(observer.reports[i].work_size, cv::Size(400, 300)) << i;
    EXPECT_EQ(observer.photo_sizes[i], cv::Size(400, 300)) << i;
  }
  EXPECT_EQ(session.model().frameSize, cv::Size(400, 300));
}

// The plank of shore07 lies right of the middle: a mask watching the left
// half counts none of it, one watching the right half counts all of it.
TEST(BatchMask, MaskRestrictsTheCount) {
  const fs::path dir = freshTestDir("batch_frame_test_dirs");
  // Masks at half the photographs' size: resized by nearest neighbour.
  cv::Mat left = cv::Mat::zeros(300, 400, CV_8UC1);
  left.colRange(0, 200).setTo(255);
  const cv::Mat right = 255 - left;
  ASSERT_TRUE(cv::imwrite((dir / "left.png").string(), left));
  ASSERT_TRUE(cv::imwrite((dir / "right.png").string(), right));

  const std::vector<std::string> photos = Scene(1, 7);
  auto run_with = [&](const std::vector<std::string>& extra) {
    const fs::path work = dir / ("work" + std::to_string(extra.size()) +
                                 (extra.empty() ? "" : fs::path(extra.back()).stem().string()));
    fs::create_directories(work);
    BatchRun run = RunBatchTool(
        Concat(Concat({"--workdir", work.string(), "--seed", kSeed, "--json"}, extra), photos));
    EXPECT_EQ(run.status, kExitSuccess) << run.err;
    EXPECT_EQ(run.records.size(), photos.size());
    return run;
  };
  const BatchRun plain = run_with({});
  const BatchRun left_only = run_with({"--mask", (dir / "left.png").string()});
  const BatchRun right_only = run_with({"--mask", (dir / "right.png").string()});
  ASSERT_EQ(plain.records.size(), 7u);
  ASSERT_EQ(left_only.records.size(), 7u);
  ASSERT_EQ(right_only.records.size(), 7u);

  const nlohmann::json& p = plain.records[6];
  ASSERT_TRUE(p["object"].get<bool>()) << p;
  const cv::Rect plank = BoxOf(p["bbox"]);
  ASSERT_GE(plank.x, 400) << "the plank is no longer right of the middle: " << p;

  const nlohmann::json& l = left_only.records[6];
  EXPECT_FALSE(l["object"].get<bool>()) << l;
  EXPECT_EQ(l["area"], 0) << l;
  EXPECT_TRUE(l["bbox"].is_null()) << l;

  const nlohmann::json& r = right_only.records[6];
  EXPECT_TRUE(r["object"].get<bool>()) << r;
  EXPECT_EQ(r["area"], p["area"]) << r;
  EXPECT_EQ(r["bbox"], p["bbox"]) << r;
}

// Frame options that cannot be used with the photographs' frame: one line,
// status 2, and nothing written.
TEST(BatchFrameUsage, OptionsThatDoNotFitTheFrameStopBeforeAnythingIsWritten) {
  const fs::path dir = freshTestDir("batch_frame_test_dirs");
  ASSERT_TRUE(cv::imwrite((dir / "tall.png").string(), cv::Mat(400, 300, CV_8UC1,
                                                               cv::Scalar(255))));
  struct Case {
    const char* label;
    std::vector<std::string> options;
    const char* message;
  };
  const Case cases[] = {
      {"rect_outside_the_photographs", {"--rect", "900,0,10,10"},
       "--rect: 900,0,10,10 leaves nothing of the 800 x 600 frame"},
      {"rect_outside_the_working_size", {"--work-size", "400", "--rect", "500,0,10,10"},
       "--rect: 500,0,10,10 leaves nothing of the 400 x 300 frame"},
      {"mask_of_another_aspect", {"--mask", (dir / "tall.png").string()},
       "is 300 x 400 pixels, not of the aspect of the 800 x 600 working frame"},
      {"threshold_below_a_pixel", {"--rect", "0,0,10,10", "--min-area", "0.5%"},
       "--min-area: 0.5% of the 100 pixels watched is below 1 pixel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path work = dir / c.label;
    fs::create_directories(work);
    const BatchRun run =
        RunBatchTool(Concat(Concat({"--workdir", work.string(), "--json", "--keep-results",
                           (work / "kept").string()},
                          c.options),
                   Scene(1, 3)));
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(run.err.rfind("scenewatch-batch: --", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(!fs::exists(work / "kept") || fs::is_empty(work / "kept"));
    for (const char* name : {"ref.xml", "warp.png", "fgmask.png", "fgImgPost.png", "bgImg.png",
                             "newImg.png"}) {
      EXPECT_FALSE(fs::exists(work / name)) << name;
    }
  }
}

// A camera's 12-megapixel photographs (a shared real photograph cut to 4:3
// and enlarged to 4000 x 3000 at test time), a red square put in the middle
// of the last one: with a working size of 1000 and the whole frame watched,
// the photographs are aligned, the square is found and its box in the
// photograph's pixels covers it. (The evening photograph, because it keeps
// features at the working size; the wood texture has none there.)
TEST(BatchCameraPhotographs, ObjectInTheMiddleIsFoundAndLocated) {
  SKIP_WITHOUT_SHARED_DATA();
  const fs::path source =
      testsupport::sharedData("large-photos/plasma-EveningGlow-2560x1600.jpg");
  const fs::path dir = freshTestDir("batch_frame_test_dirs");
  const cv::Mat real = cv::imread(source.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(real.empty()) << source;
  const int width_4_3 = real.rows * 4 / 3;
  cv::Mat camera;
  cv::resize(real.colRange((real.cols - width_4_3) / 2, (real.cols + width_4_3) / 2), camera,
             cv::Size(4000, 3000), 0, 0, cv::INTER_CUBIC);
  const cv::Rect square(1700, 1200, 600, 600);
  cv::Mat with_object = camera.clone();
  with_object(square).setTo(cv::Scalar(30, 30, 220));
  const fs::path empty = dir / "empty.jpg", object = dir / "object.jpg";
  ASSERT_TRUE(cv::imwrite(empty.string(), camera, {cv::IMWRITE_JPEG_QUALITY, 92}));
  ASSERT_TRUE(cv::imwrite(object.string(), with_object, {cv::IMWRITE_JPEG_QUALITY, 92}));

  // The model reports nothing during its first updates: six empty views
  // first, as in the sample scene.
  std::vector<std::string> args = {"--workdir", dir.string(), "--seed", kSeed, "--json",
                                   "--work-size", "1000", "--rect", "all"};
  for (int i = 0; i < 6; ++i) args.push_back(empty.string());
  args.push_back(object.string());
  const BatchRun run = RunBatchTool(args);
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  ASSERT_EQ(run.records.size(), 7u);
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_FALSE(run.records[i]["object"].get<bool>()) << run.records[i];
  }
  const nlohmann::json& last = run.records.back();
  EXPECT_EQ(last["work_size"], nlohmann::json({1000, 750}));
  EXPECT_GE(last["matched"].get<int>(), 4) << last;
  ASSERT_TRUE(last["object"].get<bool>()) << last;
  // The square is 150 x 150 working pixels.
  EXPECT_GE(last["area"].get<int>(), 150 * 150 * 9 / 10) << last;
  // Both boxes cover the square: the working one in working pixels, the
  // other in the photograph's. (They hold more than the square: the
  // alignment of identical views is off by a fraction of a pixel, and the
  // resampled grass at the bottom shows specks of change.)
  const cv::Rect work_box = BoxOf(last["bbox"]);
  const cv::Rect work_square(425, 300, 150, 150);
  EXPECT_EQ(work_box & work_square, work_square) << work_box;
  const cv::Rect box = BoxOf(last["bbox_photo"]);
  EXPECT_EQ(box & square, square) << "box " << box << " does not cover " << square;
  // The photograph's box is the working one four times larger: the
  // alignment of identical views is the identity within a pixel.
  EXPECT_LE(std::abs(box.x - 4 * work_box.x), 8) << box << " " << work_box;
  EXPECT_LE(std::abs(box.y - 4 * work_box.y), 8) << box << " " << work_box;
  EXPECT_LE(std::abs(box.br().x - 4 * work_box.br().x), 8) << box << " " << work_box;
  EXPECT_LE(std::abs(box.br().y - 4 * work_box.br().y), 8) << box << " " << work_box;
}

}  // namespace
