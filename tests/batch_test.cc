// Tests of the batch front end (app/batch.h): it must process photographs
// exactly as the interactive tool does after one Space each, report them as
// JSON that matches the console lines, and fail cleanly, leaving "ref.xml" as
// it was, on usage errors, unreadable photographs and unusable model files.
//
// Most tests run the front end in-process (runBatch with string streams); a
// few run the real executable to check the exit statuses a shell sees.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_store.h"
#include "app/batch.h"
#include "app/prompt.h"
#include "app/session.h"
#include "app/work_folder.h"
#include "batch_run.h"
#include "reliability_process.h"
#include "file_util.h"
#include "test_dir.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSceneDir = fs::path(SCENEWATCH_SAMPLES) / "scene";
const fs::path kFixtureDir = fs::path(SCENEWATCH_TEST_DATA) / "batch";
constexpr const char* kCommandLine = "Space to process new img, L to load, Esc to quit\n";
constexpr const char* kPrompt = "Enter file name: ";
constexpr std::uint32_t kSeed = 12345;

// ---------------------------------------------------------------------------
// Helpers.


void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A folder of its own per test, emptied first.
fs::path MakeTestDir(const std::string& name) { return freshTestDir("batch_test_dirs", name); }

// Copies sample photographs into `dir` under their own names.
void CopyScene(const fs::path& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    fs::copy_file(kSceneDir / name, dir / name, fs::copy_options::overwrite_existing);
  }
}

// Removes every occurrence of `what` from `text`.
std::string RemoveAll(std::string text, const std::string& what) {
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
  return text;
}

using batchtest::BatchRun;

BatchRun RunInProcess(std::vector<std::string> args, bool progress = false) {
  return batchtest::runInProcess(std::move(args), progress);
}

// Runs the batch front end with `dir` as the current folder, so that the
// photographs can be named as the interactive prompt names them.
BatchRun RunInProcessIn(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  BatchRun run = RunInProcess(args);
  fs::current_path(previous);
  return run;
}

// The real executable in `dir`, with no standard input; killed, and the test
// failed, when it runs longer than any of these runs can take.
constexpr double kBinaryTimeoutSeconds = 300;

BatchRun RunBinary(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(SCENEWATCH_BINARY_DIR) + "/scenewatch-batch");
  const reliability::ProcessResult result =
      reliability::runProcess(args, dir.string(), kBinaryTimeoutSeconds);
  EXPECT_TRUE(result.started) << args[0];
  EXPECT_FALSE(result.timedOut) << args[0] << " did not end within " << kBinaryTimeoutSeconds
                                << " s";
  BatchRun run;
  run.status = result.exitStatus;
  run.out = result.out;
  run.err = result.err;
  return run;
}

// The interactive side: a window that hands out a script of keys and a
// console that types a script of lines, both recording nothing else.
class ScriptedDisplay : public Display {
 public:
  explicit ScriptedDisplay(std::deque<int> keys) : keys_(std::move(keys)) {}
  void Show(const cv::Mat& image) override { shown_ = image.clone(); }
  int WaitKey(int delay_ms) override {
    if (delay_ms > 0) return -1;  // nobody presses a key during the 200 ms wait
    if (keys_.empty()) return -1;
    const int key = keys_.front();
    keys_.pop_front();
    return key;
  }
  const cv::Mat& shown() const { return shown_; }

 private:
  std::deque<int> keys_;
  cv::Mat shown_;
};

class ScriptedConsole : public Console {
 public:
  explicit ScriptedConsole(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  std::optional<std::string> ReadLine(std::size_t max_chars) override {
    if (lines_.empty()) return std::nullopt;
    std::string line = lines_.front() + "\n";
    lines_.pop_front();
    return line.substr(0, max_chars);
  }
  void Write(const std::string& text) override { transcript_ += text; }
  const std::string& transcript() const { return transcript_; }

 private:
  std::deque<std::string> lines_;
  std::string transcript_;
};

// Runs an interactive session in `dir` with the given keys and typed names.
std::string RunInteractive(const fs::path& dir, std::deque<int> keys,
                           std::deque<std::string> names, int* status) {
  ScriptedDisplay display(std::move(keys));
  ScriptedConsole console(std::move(names));
  PromptImageSource source(console, dir.string());
  SessionOptions options;
  options.work_dir = dir.string();
  options.ransac_seed = kSeed;
  Session session(display, console, source, options);
  *status = session.RunKeyLoop();
  return console.transcript();
}

// A small valid model file, made without running the pipeline.
std::string SmallModelFile(const fs::path& dir) {
  BackgroundSubtractorMOG2 model;
  cv::Mat frame(48, 64, CV_8UC3), mask;
  cv::randu(frame, 0, 255);
  model.update(frame, mask, 1.0);
  model.update(frame, mask, -1.0);
  const fs::path path = dir / "model-source.xml";
  ModelStore store(path.string());
  EXPECT_TRUE(store.save(model).ok);
  return fileutil::readFile(path);
}

std::vector<std::string> ResultFiles() {
  return {"warp.png", "fgmask.png", "fgImgPost.png", "bgImg.png", "newImg.png"};
}

// ---------------------------------------------------------------------------
// The batch transcript is the interactive one without the prompts, and both
// leave the same files.

struct TranscriptCase {
  const char* label;
  bool load;                       // start with the l command / --load
  std::vector<std::string> names;  // photographs, in order
};
void PrintTo(const TranscriptCase& c, std::ostream* os) { *os << c.label; }

class BatchTranscript : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(BatchTranscript, EqualsInteractiveSessionWithoutPrompts) {
  const TranscriptCase& c = GetParam();
  const fs::path interactive_dir = MakeTestDir("interactive");
  const fs::path batch_dir = MakeTestDir("batch");
  std::vector<std::string> files;
  for (const std::string& name : c.names) files.push_back(name + ".jpg");
  CopyScene(interactive_dir, files);
  CopyScene(batch_dir, files);
  if (c.load) {
    // Both start from the same saved model: that of the first two views.
    const fs::path seed_dir = MakeTestDir("seed");
    CopyScene(seed_dir, {"shore01.jpg", "shore02.jpg"});
    const BatchRun seed = RunInProcessIn(seed_dir, {"--seed", "1", "shore01.jpg", "shore02.jpg"});
    ASSERT_EQ(seed.status, 0) << seed.err;
    fs::copy_file(seed_dir / "ref.xml", interactive_dir / "ref.xml");
    fs::copy_file(seed_dir / "ref.xml", batch_dir / "ref.xml");
  }

  // Interactive: l (when loading), one Space per cycle, then Esc. The
  // interactive side runs on one thread, the batch side on many (at least
  // four, whatever the machine): the results must not depend on it. The
  // guard also puts back the count the batch front end sets.
  std::deque<int> keys;
  if (c.load) keys.push_back(kKeyLoad);
  const std::size_t cycles = c.load ? c.names.size() : c.names.size() - 1;
  for (std::size_t i = 0; i < cycles; ++i) keys.push_back(kKeySpace);
  keys.push_back(kKeyEsc);
  ThreadCountGuard one(1);
  int interactive_status = -1;
  const std::string interactive = RunInteractive(
      interactive_dir, keys, std::deque<std::string>(c.names.begin(), c.names.end()),
      &interactive_status);
  ASSERT_EQ(interactive_status, 0) << interactive;

  std::vector<std::string> args = {"--seed", std::to_string(kSeed), "--threads",
                                   std::to_string(testsupport::manyThreads())};
  if (c.load) args.push_back("--load");
  args.insert(args.end(), files.begin(), files.end());
  const BatchRun batch = RunInProcessIn(batch_dir, args);
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.err, "");

  const std::string expected = RemoveAll(RemoveAll(interactive, kCommandLine), kPrompt);
  EXPECT_EQ(batch.out, expected);
  // The transcript is a real one: every photograph was aligned.
  std::size_t aligned = 0;
  for (std::size_t at = 0; (at = batch.out.find("\nAlign Image\n", at)) != std::string::npos; ++at) {
    ++aligned;
  }
  EXPECT_EQ(aligned, cycles);

  // The same model file and result images, byte for byte.
  EXPECT_EQ(fileutil::readFile(batch_dir / "ref.xml"), fileutil::readFile(interactive_dir / "ref.xml"));
  for (const std::string& file : ResultFiles()) {
    ASSERT_TRUE(fs::exists(batch_dir / file)) << file;
    EXPECT_EQ(fileutil::readFile(batch_dir / file), fileutil::readFile(interactive_dir / file)) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, BatchTranscript,
    ::testing::Values(
        // The plank lies in the seventh and eighth photographs: the model is
        // restored twice, then saved again. (It could not be reported
        // earlier: the first four updates after a start cannot report one.)
        TranscriptCase{"first_run",
                       /*load=*/false,
                       {"shore01", "shore02", "shore03", "shore04", "shore05", "shore06",
                        "shore07", "shore08", "shore09"}},
        // A run that starts from the model file of an earlier run.
        TranscriptCase{"after_load", /*load=*/true, {"shore03", "shore04"}}),
    [](const ::testing::TestParamInfo<TranscriptCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// --json: one record per photograph whose fields match the console lines.

// Values printed in the transcript for one processed photograph.
struct PrintedCycle {
  int features_new = -1, features_ref = -1;
  std::optional<int> matched;
  std::vector<int> matrix_columns;  // the printed transpose, column by column
  unsigned area = 0;
  bool object = false;
  std::string model;  // "saved" or "restored"
};

std::vector<PrintedCycle> ParseTranscript(const std::string& transcript) {
  std::vector<PrintedCycle> cycles;
  std::istringstream in(transcript);
  std::string line;
  int features_seen = 0;
  int matrix_lines = 0;
  const std::regex features_re(R"(^(\d+) features found$)");
  const std::regex matched_re(R"((-?\d+) points matched$)");
  const std::regex matrix_re(R"(^(-?\d+) (-?\d+) (-?\d+) $)");
  const std::regex area_re(R"(^Area: (\d+) pixels$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line == "Align Image") {
      cycles.emplace_back();
      features_seen = 0;
      matrix_lines = 0;
      continue;
    }
    if (cycles.empty()) continue;
    PrintedCycle& c = cycles.back();
    if (std::regex_match(line, m, features_re)) {
      (features_seen++ == 0 ? c.features_new : c.features_ref) = std::stoi(m[1]);
    } else if (std::regex_search(line, m, matched_re)) {
      c.matched = std::stoi(m[1]);
    } else if (line == "transformation matrix:") {
      matrix_lines = 3;
    } else if (matrix_lines > 0 && std::regex_match(line, m, matrix_re)) {
      for (int k = 1; k <= 3; ++k) c.matrix_columns.push_back(std::stoi(m[k]));
      --matrix_lines;
    } else if (line == "Object detected!") {
      c.object = true;
    } else if (std::regex_match(line, m, area_re)) {
      c.area = static_cast<unsigned>(std::stoul(m[1]));
    } else if (line.rfind("Saving data...done.", 0) == 0) {
      c.model = "saved";
    } else if (line.rfind("Loading previous data...done", 0) == 0) {
      c.model = "restored";
    }
  }
  return cycles;
}

TEST(BatchJson, RecordsParseAndMatchTheTranscript) {
  // Six views of the empty shore, then the plank: saved and restored models.
  const std::vector<std::string> photos = {"shore01.jpg", "shore02.jpg", "shore03.jpg",
                                           "shore04.jpg", "shore05.jpg", "shore06.jpg",
                                           "shore07.jpg"};
  const fs::path console_dir = MakeTestDir("console");
  const fs::path json_dir = MakeTestDir("json");
  std::vector<std::string> args = {"--seed", std::to_string(kSeed)};
  for (const std::string& p : photos) args.push_back((kSceneDir / p).string());

  std::vector<std::string> console_args = {"--workdir", console_dir.string()};
  console_args.insert(console_args.end(), args.begin(), args.end());
  const BatchRun console = RunInProcess(console_args);
  ASSERT_EQ(console.status, 0) << console.err;
  std::vector<std::string> json_args = {"--json", "--workdir", json_dir.string()};
  json_args.insert(json_args.end(), args.begin(), args.end());
  const BatchRun json = RunInProcess(json_args);
  ASSERT_EQ(json.status, 0) << json.err;

  const std::vector<PrintedCycle> printed = ParseTranscript(console.out);
  ASSERT_EQ(printed.size(), photos.size() - 1) << console.out;

  std::istringstream lines(json.out);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_NO_THROW(records.push_back(nlohmann::json::parse(line))) << line;
  }
  ASSERT_EQ(records.size(), photos.size()) << json.out;

  const char* stages[] = {"load",   "extract_new", "extract_ref", "match",   "ransac", "warp",
                          "update", "post",        "model_io",    "results", "total"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const nlohmann::json& r = records[i];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r.at("photo"), (kSceneDir / photos[i]).string());
    EXPECT_EQ(r.at("index"), static_cast<int>(i) + 1);
    EXPECT_EQ(r.at("role"), i == 0 ? "init" : "processed");
    ASSERT_TRUE(r.at("ms").is_object());
    for (const char* stage : stages) {
      ASSERT_TRUE(r.at("ms").contains(stage)) << stage;
      EXPECT_GE(r.at("ms").at(stage).get<double>(), 0.0) << stage;
    }
    if (i == 0) {
      for (const char* key : {"features_new", "features_ref", "matched", "homography", "area",
                              "object", "model"}) {
        EXPECT_TRUE(r.at(key).is_null()) << key;
      }
      continue;
    }
    const PrintedCycle& p = printed[i - 1];
    EXPECT_EQ(r.at("features_new"), p.features_new);
    EXPECT_EQ(r.at("features_ref"), p.features_ref);
    ASSERT_TRUE(p.matched.has_value()) << "the sample views must align";
    EXPECT_EQ(r.at("matched"), *p.matched);
    ASSERT_TRUE(r.at("homography").is_array());
    ASSERT_EQ(r.at("homography").size(), 3u);
    ASSERT_EQ(p.matrix_columns.size(), 9u);
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        const double h = r.at("homography").at(row).at(col).get<double>();
        // The console prints the transpose, truncated toward zero.
        EXPECT_EQ(static_cast<int>(std::trunc(h)), p.matrix_columns[col * 3 + row])
            << "H(" << row << "," << col << ") = " << h;
      }
    }
    EXPECT_EQ(r.at("homography").at(2).at(2).get<double>(), 1.0);
    EXPECT_EQ(r.at("area"), p.area);
    EXPECT_EQ(r.at("object"), p.object);
    EXPECT_EQ(r.at("model"), p.model);
  }
  // The plank in the last photograph is found, and the model restored.
  EXPECT_EQ(records[6].at("object"), true);
  EXPECT_EQ(records[6].at("model"), "restored");
  EXPECT_EQ(records[5].at("model"), "saved");

  // Both runs left the same model: --json changes only what is printed.
  EXPECT_EQ(fileutil::readFile(console_dir / "ref.xml"), fileutil::readFile(json_dir / "ref.xml"));
}

// Doubles must read back to exactly the value written, whatever they are.
TEST(BatchJson, HomographyAndTimesReadBackExactly) {
  const double awkward[9] = {0.1,     1.0 / 3.0, -2.718281828459045e-300,
                             5e-324,  -0.0,      1.7976931348623157e308,
                             1e-17,   123456.789012345678, 1.0};
  CycleReport report;
  report.photo = "a \"quoted\" \\ name.jpg";
  report.index = 4;
  report.role = CycleRole::kProcessed;
  report.features_new = 512;
  report.features_ref = 498;
  report.matched = 77;
  report.homography = cv::Matx33d(awkward);
  report.area = 4321;
  report.object = true;
  report.model = ModelOutcome::kRestoreFailed;
  report.model_message = "the file is damaged";
  report.ms.extract_new = 0.1 + 0.2;
  report.ms.total = 1e-9;

  const std::string text = cycleReportJson(report, 5).dump();
  const nlohmann::json r = nlohmann::json::parse(text);
  EXPECT_EQ(r.at("photo"), report.photo);
  EXPECT_EQ(r.at("index"), 5);
  EXPECT_EQ(r.at("model"), "restore_failed");
  EXPECT_EQ(r.at("model_error"), "the file is damaged");
  for (int i = 0; i < 9; ++i) {
    const double back = r.at("homography").at(i / 3).at(i % 3).get<double>();
    // Bit for bit, not NEAR: a printed value that only comes close is the
    // fault this test is for (-0.0 included).
    EXPECT_EQ(std::memcmp(&back, &awkward[i], sizeof back), 0)
        << "element " << i << " wrote " << awkward[i] << " read " << back << " in " << text;
  }
  const double extract_new = r.at("ms").at("extract_new").get<double>();
  EXPECT_EQ(extract_new, 0.1 + 0.2);
  EXPECT_EQ(r.at("ms").at("total").get<double>(), 1e-9);
  // Fields keep the documented order.
  const std::vector<std::string> expected_order = {
      "photo", "index",      "role",   "features_new", "features_ref", "matched",
      "homography", "area",  "work_size", "bbox", "bbox_photo",   "object",
      "model", "model_error", "ms"};
  std::vector<std::string> order;
  const nlohmann::ordered_json ordered = cycleReportJson(report, 5);
  for (const auto& item : ordered.items()) order.push_back(item.key());
  EXPECT_EQ(order, expected_order);

  // Without a homography the record says null, not an empty matrix.
  report.homography.reset();
  report.matched.reset();
  const nlohmann::json none = nlohmann::json::parse(cycleReportJson(report, 5).dump());
  EXPECT_TRUE(none.at("homography").is_null());
  EXPECT_TRUE(none.at("matched").is_null());
}

// ---------------------------------------------------------------------------
// Usage errors: status 2, a message, nothing touched.

struct UsageCase {
  const char* label;
  std::vector<std::string> args;  // "PHOTO" stands for a readable photograph
  const char* message;            // part of the error message
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.label; }

class BatchUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BatchUsage, ExitsWithStatus2AndLeavesTheModelFile) {
  const UsageCase& c = GetParam();
  const fs::path dir = MakeTestDir("work");
  const std::string model = "<?xml version=\"1.0\"?>\n<opencv_storage>\n</opencv_storage>\n";
  WriteFile(dir / "ref.xml", model);
  std::vector<std::string> args = {"--workdir", dir.string()};
  for (const std::string& a : c.args) {
    args.push_back(a == "PHOTO" ? (kSceneDir / "shore01.jpg").string() : a);
  }
  // Options given after --workdir override it where a case names its own.
  const BatchRun run = RunInProcess(args);
  EXPECT_EQ(run.status, kExitUsage) << run.out << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(fileutil::readFile(dir / "ref.xml"), model);
  for (const std::string& file : ResultFiles()) EXPECT_FALSE(fs::exists(dir / file)) << file;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, BatchUsage,
    ::testing::Values(
        UsageCase{"no_photograph", {}, "PHOTO is required"},
        UsageCase{"one_photograph_without_load", {"PHOTO"}, "at least two photographs"},
        UsageCase{"unknown_option", {"--frobnicate", "PHOTO", "PHOTO"}, "frobnicate"},
        UsageCase{"threads_zero", {"--threads", "0", "PHOTO", "PHOTO"}, "--threads"},
        UsageCase{"threads_not_a_number", {"--threads", "many", "PHOTO", "PHOTO"}, "--threads"},
        UsageCase{"seed_negative", {"--seed", "-1", "PHOTO", "PHOTO"}, "--seed"},
        UsageCase{"seed_too_large", {"--seed", "4294967296", "PHOTO", "PHOTO"}, "--seed"},
        UsageCase{"seed_missing_value", {"PHOTO", "PHOTO", "--seed"}, "--seed"},
        UsageCase{"workdir_missing", {"--workdir", "/nonexistent/scenewatch", "PHOTO", "PHOTO"},
                  "/nonexistent/scenewatch"},
        UsageCase{"threads_fraction", {"--threads", "1.5", "PHOTO", "PHOTO"}, "--threads"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.label; });

TEST(BatchUsage, HelpAndVersionSucceed) {
  const BatchRun help = RunInProcess({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"PHOTO", "--load", "--workdir", "--keep-results", "--json", "--seed",
                           "--threads", "--version"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << " missing from:\n" << help.out;
  }
  const BatchRun version = RunInProcess({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("scenewatch-batch ") + SCENEWATCH_VERSION + "\n");
}

// The executable's own statuses, as a shell sees them.
TEST(BatchExecutable, ExitStatuses) {
  const fs::path dir = MakeTestDir("work");
  EXPECT_EQ(RunBinary(dir, {"--version"}).status, 0);
  const BatchRun usage = RunBinary(dir, {"--no-such-option", "a.jpg", "b.jpg"});
  EXPECT_EQ(usage.status, 2) << usage.err;
  const BatchRun missing =
      RunBinary(dir, {"--workdir", dir.string(), (kSceneDir / "shore01.jpg").string(),
                      (dir / "missing.jpg").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find((dir / "missing.jpg").string()), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_FALSE(fs::exists(dir / "ref.xml"));
}

// ---------------------------------------------------------------------------
// Unreadable photographs: status 1, the file named, the model file as the
// last completed cycle left it, nothing of the failed cycle written.

struct UnreadableCase {
  const char* label;
  // Makes the bad file in `dir` and returns its path.
  std::string (*make)(const fs::path& dir);
  const char* reason;  // part of the message
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.label; }

std::string MakeMissing(const fs::path& dir) { return (dir / "gone.jpg").string(); }
std::string MakeDirectory(const fs::path& dir) {
  fs::create_directories(dir / "folder.jpg");
  return (dir / "folder.jpg").string();
}
std::string MakeEmpty(const fs::path& dir) {
  WriteFile(dir / "empty.png", "");
  return (dir / "empty.png").string();
}
std::string MakeText(const fs::path& dir) {
  WriteFile(dir / "notes.jpg", "these are not the pixels you are looking for\n");
  return (dir / "notes.jpg").string();
}
std::string MakeGif(const fs::path& dir) {
  WriteFile(dir / "anim.png", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13));
  return (dir / "anim.png").string();
}
std::string MakeTruncatedPng(const fs::path& dir) {
  std::vector<unsigned char> png;
  cv::Mat image(600, 800, CV_8UC3);
  cv::randu(image, 0, 255);
  cv::imencode(".png", image, png);
  WriteFile(dir / "cut.png", std::string(png.begin(), png.begin() + png.size() / 3));
  return (dir / "cut.png").string();
}
std::string MakeJpegHeaderOnly(const fs::path& dir) {
  const std::string jpeg = fileutil::readFile(kSceneDir / "shore02.jpg");
  WriteFile(dir / "header.jpg", jpeg.substr(0, 120));
  return (dir / "header.jpg").string();
}

// A JPEG cut short, which the decoder would complete with grey.
std::string MakeJpegHalf(const fs::path& dir) {
  const std::string jpeg = fileutil::readFile(kSceneDir / "shore02.jpg");
  WriteFile(dir / "half.jpg", jpeg.substr(0, jpeg.size() / 2));
  return (dir / "half.jpg").string();
}
std::string MakeJpegWithoutEnd(const fs::path& dir) {
  const std::string jpeg = fileutil::readFile(kSceneDir / "shore02.jpg");
  WriteFile(dir / "noend.jpg", jpeg.substr(0, jpeg.size() - 2));
  return (dir / "noend.jpg").string();
}

// Small files whose headers announce images far larger than any camera's:
// refused before a decoder allocates memory for them.
std::string MakeHugeBmp(const fs::path& dir) {
  std::string bmp(54, '\0');
  bmp[0] = 'B';
  bmp[1] = 'M';
  auto put32 = [&bmp](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bmp[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  put32(2, 54);        // file size
  put32(10, 54);       // pixel data offset
  put32(14, 40);       // info header size
  put32(18, 20000);    // width
  put32(22, 20000);    // height
  bmp[26] = 1;         // planes
  bmp[28] = 24;        // bits per pixel
  WriteFile(dir / "huge.bmp", bmp);
  return (dir / "huge.bmp").string();
}
std::string MakeHugeJpeg(const fs::path& dir) {
  // A real photograph whose frame header is rewritten to 65000 x 65000,
  // behind its APP segments.
  std::string jpeg = fileutil::readFile(kSceneDir / "shore02.jpg");
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const unsigned char m = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (m == 0xC0 || m == 0xC2)) {
      jpeg[i + 5] = jpeg[i + 7] = static_cast<char>(0xFD);
      jpeg[i + 6] = jpeg[i + 8] = static_cast<char>(0xE8);
      break;
    }
  }
  WriteFile(dir / "huge.jpg", jpeg);
  return (dir / "huge.jpg").string();
}

class BatchUnreadable : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(BatchUnreadable, StopsWithStatus1AndLeavesTheModelFile) {
  const UnreadableCase& c = GetParam();
  const fs::path dir = MakeTestDir("work");
  const std::string bad = c.make(dir);
  const std::string before = "previous model file, not to be touched\n";
  WriteFile(dir / "ref.xml", before);

  // The bad photograph is the one the first cycle processes: nothing at all
  // may be written.
  const BatchRun run = RunInProcess(
      {"--workdir", dir.string(), (kSceneDir / "shore01.jpg").string(), bad,
       (kSceneDir / "shore02.jpg").string()},
      /*progress=*/true);
  EXPECT_EQ(run.status, kExitFailure) << run.out << run.err;
  EXPECT_NE(run.err.find("'" + bad + "'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Align Image"), std::string::npos) << run.out;
  EXPECT_EQ(fileutil::readFile(dir / "ref.xml"), before);
  for (const std::string& file : ResultFiles()) EXPECT_FALSE(fs::exists(dir / file)) << file;
  // The error message starts on a line of its own, after the progress line
  // when one was drawn (a missing file is found before any is).
  const std::string message = "scenewatch-batch: cannot read photograph '" + bad + "'";
  if (fs::is_regular_file(bad)) {
    // The progress line named the photograph it was on.
    EXPECT_NE(run.err.find("\r\033[Kphotograph 2 of 3: " + bad + ", elapsed "), std::string::npos)
        << run.err;
  }
  EXPECT_TRUE(run.err.rfind(message, 0) == 0 || run.err.find("\n" + message) != std::string::npos)
      << run.err;
}

// With --json the photograph that could not be read has a record of its
// own: "error" says why and "object" is null, unlike a photograph where
// nothing was found; the status and the message stay.
TEST_P(BatchUnreadable, JsonRecordSaysWhyWithoutADecision) {
  const UnreadableCase& c = GetParam();
  const fs::path dir = MakeTestDir("work");
  const std::string bad = c.make(dir);
  const BatchRun run = RunInProcess({"--json", "--workdir", dir.string(),
                                     (kSceneDir / "shore01.jpg").string(), bad,
                                     (kSceneDir / "shore02.jpg").string()});
  EXPECT_EQ(run.status, kExitFailure) << run.out << run.err;
  EXPECT_NE(run.err.find("cannot read photograph '" + bad + "'"), std::string::npos) << run.err;
  std::istringstream lines(run.out);
  std::string line, last;
  while (std::getline(lines, line)) last = line;
  ASSERT_FALSE(last.empty()) << "no record at all";
  const nlohmann::json record = nlohmann::json::parse(last);
  EXPECT_EQ(record["photo"], bad);
  EXPECT_EQ(record["index"], 2);
  EXPECT_TRUE(record["object"].is_null());
  EXPECT_TRUE(record["area"].is_null());
  ASSERT_TRUE(record["error"].is_string()) << last;
  EXPECT_NE(record["error"].get<std::string>().find(c.reason), std::string::npos) << last;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BatchUnreadable,
    ::testing::Values(UnreadableCase{"missing", MakeMissing, "no such file"},
                      UnreadableCase{"directory", MakeDirectory, "directory"},
                      UnreadableCase{"empty", MakeEmpty, "not a PNG, JPEG or BMP file"},
                      UnreadableCase{"text", MakeText, "not a PNG, JPEG or BMP file"},
                      UnreadableCase{"gif", MakeGif, "not a PNG, JPEG or BMP file"},
                      UnreadableCase{"truncated_png", MakeTruncatedPng, "cannot be decoded"},
                      UnreadableCase{"jpeg_header_only", MakeJpegHeaderOnly,
                                     "the JPEG file is truncated or damaged"},
                      UnreadableCase{"jpeg_half", MakeJpegHalf,
                                     "the JPEG file is truncated or damaged"},
                      UnreadableCase{"jpeg_without_end", MakeJpegWithoutEnd,
                                     "the JPEG file is truncated or damaged"},
                      UnreadableCase{"huge_bmp", MakeHugeBmp,
                                     "20000 x 20000 pixels, more than the 128 megapixels"},
                      UnreadableCase{"huge_jpeg", MakeHugeJpeg,
                                     "65000 x 65000 pixels, more than the 128 megapixels"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.label; });

TEST(BatchUnreadable, LaterBadPhotographKeepsTheLastSavedModel) {
  const fs::path reference_dir = MakeTestDir("reference");
  const fs::path dir = MakeTestDir("work");
  const std::string first = (kSceneDir / "shore01.jpg").string();
  const std::string second = (kSceneDir / "shore02.jpg").string();
  const std::string bad = MakeTruncatedPng(dir);

  const BatchRun reference = RunInProcess(
      {"--seed", "3", "--workdir", reference_dir.string(), first, second});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const BatchRun run = RunInProcess(
      {"--seed", "3", "--workdir", dir.string(), first, second, bad, first});
  EXPECT_EQ(run.status, kExitFailure);
  EXPECT_NE(run.err.find("'" + bad + "'"), std::string::npos) << run.err;
  // The transcript stops where the bad photograph came.
  EXPECT_EQ(run.out, reference.out);
  EXPECT_EQ(fileutil::readFile(dir / "ref.xml"), fileutil::readFile(reference_dir / "ref.xml"));
  for (const std::string& file : ResultFiles()) {
    EXPECT_EQ(fileutil::readFile(dir / file), fileutil::readFile(reference_dir / file)) << file;
  }
}

// A photograph of another size than the model's would restart the model and
// the next save would lose what it learned: the run stops there, naming the
// file and both sizes, with "ref.xml" as the last completed cycle left it.
TEST(BatchOtherSize, StopsWithStatus1AndKeepsTheLastSavedModel) {
  const fs::path reference_dir = MakeTestDir("reference");
  const fs::path dir = MakeTestDir("work");
  const std::string first = (kSceneDir / "shore01.jpg").string();
  const std::string second = (kSceneDir / "shore02.jpg").string();
  const cv::Mat photo = cv::imread(second, cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  cv::Mat small;
  cv::resize(photo, small, {photo.cols / 2, photo.rows / 2}, 0, 0, cv::INTER_AREA);
  const std::string bad = (dir / "small.png").string();
  ASSERT_TRUE(cv::imwrite(bad, small));

  const BatchRun reference = RunInProcess(
      {"--seed", "3", "--workdir", reference_dir.string(), first, second});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const BatchRun run = RunInProcess(
      {"--seed", "3", "--workdir", dir.string(), first, second, bad, first});
  EXPECT_EQ(run.status, kExitFailure);
  const std::string message = "scenewatch-batch: '" + bad + "' is " + std::to_string(small.cols) +
                              " x " + std::to_string(small.rows) +
                              " pixels, not the background model's " +
                              std::to_string(photo.cols) + " x " + std::to_string(photo.rows) +
                              "\n";
  EXPECT_EQ(run.err, message);
  EXPECT_EQ(run.out, reference.out + "'" + bad + "' loaded successfully.\n");
  EXPECT_EQ(fileutil::readFile(dir / "ref.xml"), fileutil::readFile(reference_dir / "ref.xml"));
  for (const std::string& file : ResultFiles()) {
    EXPECT_EQ(fileutil::readFile(dir / file), fileutil::readFile(reference_dir / file)) << file;
  }
}

// ---------------------------------------------------------------------------
// --load with a model file that cannot be restored: status 1 and why, before
// any photograph is processed; the file stays as it was.

struct BadModelCase {
  const char* label;
  // The model file's bytes, made from a valid one; nullopt: no file.
  std::optional<std::string> (*make)(const std::string& valid);
};
void PrintTo(const BadModelCase& c, std::ostream* os) { *os << c.label; }

std::optional<std::string> NoFile(const std::string&) { return std::nullopt; }
std::optional<std::string> EmptyFile(const std::string&) { return std::string(); }
std::optional<std::string> Garbage(const std::string&) {
  return std::string("\x7f" "ELF not a model at all\n\x01\x02\x03", 27);
}
std::optional<std::string> Truncated(const std::string& valid) {
  return valid.substr(0, valid.size() / 2);
}
std::optional<std::string> MissingKey(const std::string& valid) {
  // Without "bgmodelUsedModes" the mixture storage cannot be used.
  const std::regex key(R"(<bgmodelUsedModes[\s\S]*?</bgmodelUsedModes>)");
  return std::regex_replace(valid, key, "");
}
std::optional<std::string> WrongSize(const std::string& valid) {
  // A frame size that the stored matrices do not match.
  const std::regex width(R"(<size_width>\s*\d+\s*</size_width>)");
  return std::regex_replace(valid, width, "<size_width>65</size_width>");
}

class BatchBadModel : public ::testing::TestWithParam<BadModelCase> {};

TEST_P(BatchBadModel, LoadFailsWithStatus1BeforeAnyPhotograph) {
  const fs::path dir = MakeTestDir("work");
  const std::string valid = SmallModelFile(dir);
  ASSERT_FALSE(valid.empty());
  const std::optional<std::string> bytes = GetParam().make(valid);
  if (bytes) {
    ASSERT_NE(*bytes, valid) << "the case did not change the file";
    WriteFile(dir / "ref.xml", *bytes);
  }

  const BatchRun run = RunInProcess({"--load", "--workdir", dir.string(),
                                     (kSceneDir / "shore01.jpg").string()});
  EXPECT_EQ(run.status, kExitFailure) << run.out << run.err;
  EXPECT_NE(run.err.find("cannot restore the model from '" + (dir / "ref.xml").string() + "': "),
            std::string::npos)
      << run.err;
  // The message says why: something follows the colon.
  EXPECT_GT(run.err.size(), run.err.find("': ") + 4) << run.err;
  EXPECT_EQ(run.out.find("Align Image"), std::string::npos) << run.out;
  if (bytes) {
    EXPECT_EQ(fileutil::readFile(dir / "ref.xml"), *bytes);
  } else {
    EXPECT_FALSE(fs::exists(dir / "ref.xml"));
  }
  for (const std::string& file : ResultFiles()) EXPECT_FALSE(fs::exists(dir / file)) << file;
}

INSTANTIATE_TEST_SUITE_P(
    ModelFiles, BatchBadModel,
    ::testing::Values(BadModelCase{"missing", NoFile}, BadModelCase{"empty", EmptyFile},
                      BadModelCase{"garbage", Garbage}, BadModelCase{"truncated", Truncated},
                      BadModelCase{"missing_key", MissingKey},
                      BadModelCase{"inconsistent_size", WrongSize}),
    [](const ::testing::TestParamInfo<BadModelCase>& info) { return info.param.label; });

// A usable model file from an earlier run: every photograph is processed.
TEST(BatchLoad, ValidModelProcessesEveryPhotograph) {
  const fs::path dir = MakeTestDir("work");
  const BatchRun first = RunInProcess({"--seed", "5", "--workdir", dir.string(),
                                       (kSceneDir / "shore01.jpg").string(),
                                       (kSceneDir / "shore02.jpg").string()});
  ASSERT_EQ(first.status, 0) << first.err;
  const BatchRun later = RunInProcess({"--seed", "5", "--json", "--load", "--workdir",
                                       dir.string(), (kSceneDir / "shore03.jpg").string()});
  ASSERT_EQ(later.status, 0) << later.err;
  const nlohmann::json record = nlohmann::json::parse(later.out);
  EXPECT_EQ(record.at("role"), "processed");
  EXPECT_EQ(record.at("index"), 1);
  EXPECT_EQ(record.at("object"), false);
  EXPECT_EQ(record.at("model"), "saved");
}

// A photograph of another size is a photograph the tool could not look at.
TEST(BatchOtherSize, JsonRecordSaysWhy) {
  const fs::path dir = MakeTestDir("work");
  const cv::Mat photo = cv::imread((kSceneDir / "shore02.jpg").string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  cv::Mat small;
  cv::resize(photo, small, {photo.cols / 2, photo.rows / 2}, 0, 0, cv::INTER_AREA);
  const std::string bad = (dir / "small.png").string();
  ASSERT_TRUE(cv::imwrite(bad, small));
  const BatchRun run = RunInProcess({"--json", "--seed", "3", "--workdir", dir.string(),
                                     (kSceneDir / "shore01.jpg").string(),
                                     (kSceneDir / "shore02.jpg").string(), bad});
  EXPECT_EQ(run.status, kExitFailure);
  std::istringstream lines(run.out);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 3u) << run.out;
  EXPECT_EQ(records[2]["photo"], bad);
  EXPECT_EQ(records[2]["index"], 3);
  EXPECT_TRUE(records[2]["object"].is_null());
  EXPECT_NE(records[2]["error"].get<std::string>().find("not the background model's"),
            std::string::npos);
}

// A result image that cannot be written is said in the photograph's record
// and on standard error, and the run goes on as before.
TEST(BatchJson, UnwritableResultImageIsReported) {
  const fs::path dir = MakeTestDir("work");
  // Even root cannot replace a non-empty folder with a file.
  fs::create_directories(dir / "warp.png" / "occupied");
  const BatchRun run = RunInProcess({"--json", "--seed", "3", "--workdir", dir.string(),
                                     (kSceneDir / "shore01.jpg").string(),
                                     (kSceneDir / "shore02.jpg").string(),
                                     (kSceneDir / "shore03.jpg").string()});
  EXPECT_EQ(run.status, kExitSuccess) << run.err;
  std::istringstream lines(run.out);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 3u) << run.out;
  EXPECT_FALSE(records[0].contains("results_error"));  // the initialising photograph writes none
  for (int i : {1, 2}) {
    ASSERT_TRUE(records[i]["results_error"].is_string()) << records[i].dump();
    EXPECT_NE(records[i]["results_error"].get<std::string>().find("'warp.png' not written"),
              std::string::npos);
    EXPECT_TRUE(records[i]["object"].is_boolean());
  }
  // Once per processed photograph on standard error.
  std::size_t said = 0;
  for (std::size_t at = 0; (at = run.err.find("'warp.png' not written", at)) != std::string::npos;
       ++at) {
    ++said;
  }
  EXPECT_EQ(said, 2u) << run.err;
  EXPECT_TRUE(fs::exists(dir / "fgmask.png"));
}

// A model that cannot be saved stops the run after that cycle: going on
// would restore an older model after the next detection.
TEST(BatchSave, FailedSaveStopsTheRunWithStatus1) {
  const fs::path dir = MakeTestDir("work");
  // Even root cannot replace a non-empty folder with a file.
  fs::create_directories(dir / "ref.xml" / "occupied");
  const BatchRun run = RunInProcess({"--workdir", dir.string(),
                                     (kSceneDir / "shore01.jpg").string(),
                                     (kSceneDir / "shore02.jpg").string(),
                                     (kSceneDir / "shore03.jpg").string()});
  EXPECT_EQ(run.status, kExitFailure) << run.out << run.err;
  EXPECT_NE(run.err.find("the model could not be saved after '" +
                         (kSceneDir / "shore02.jpg").string() + "'"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("Saving data...failed"), std::string::npos) << run.out;
  // The third photograph was never processed.
  EXPECT_EQ(run.out.find("shore03.jpg"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::is_directory(dir / "ref.xml" / "occupied"));
}

// ---------------------------------------------------------------------------
// --keep-results and the sample scene.

// The bundled scene shows "Object detected!" exactly on the photographs
// with the plank, and every kept folder holds the cycle's images.
TEST(BatchSampleScene, DetectsThePlankOnlyWhereItLies) {
  const fs::path dir = MakeTestDir("work");
  const fs::path kept = dir / "kept";
  std::vector<std::string> photos;
  std::vector<bool> truth;
  std::istringstream csv(fileutil::readFile(kSceneDir / "truth.csv"));
  std::string line;
  std::getline(csv, line);  // header
  while (std::getline(csv, line)) {
    const std::size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    photos.push_back((kSceneDir / line.substr(0, comma)).string());
    truth.push_back(line.substr(comma + 1) == "1");
  }
  ASSERT_GE(photos.size(), 8u);
  std::vector<std::string> args = {"--json", "--seed", std::to_string(kSeed), "--workdir",
                                   dir.string(), "--keep-results", kept.string()};
  args.insert(args.end(), photos.begin(), photos.end());
  const BatchRun run = RunInProcess(args);
  ASSERT_EQ(run.status, 0) << run.err;

  std::istringstream lines(run.out);
  std::size_t i = 0;
  for (std::string record_line; std::getline(lines, record_line); ++i) {
    const nlohmann::json r = nlohmann::json::parse(record_line);
    ASSERT_LT(i, photos.size());
    if (i == 0) continue;  // the initialising photograph
    EXPECT_EQ(r.at("object").get<bool>(), truth[i]) << photos[i] << ": " << record_line;
    EXPECT_FALSE(r.at("homography").is_null()) << photos[i];
    const fs::path folder =
        kept / keptResultsFolderName(photos[i], static_cast<int>(i) + 1,
                                     static_cast<int>(photos.size()));
    for (const char* file :
         {"warp.png", "fgmask.png", "fgImgPost.png", "bgImg.png", "newImg.png", "mosaic.png"}) {
      EXPECT_TRUE(fs::is_regular_file(folder / file)) << folder / file;
    }
    const cv::Mat mosaic = cv::imread((folder / "mosaic.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(mosaic.size(), cv::Size(1024, 768));
    const cv::Mat mask = cv::imread((folder / "fgmask.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(mask.channels(), 1);
  }
  EXPECT_EQ(i, photos.size());
  // The last kept folder holds what the working folder holds at the end.
  const fs::path last = kept / keptResultsFolderName(photos.back(), static_cast<int>(photos.size()),
                                                     static_cast<int>(photos.size()));
  for (const std::string& file : ResultFiles()) {
    EXPECT_EQ(fileutil::readFile(last / file), fileutil::readFile(dir / file)) << file;
  }
  // The initialising photograph has no results to keep.
  EXPECT_FALSE(fs::exists(kept / keptResultsFolderName(photos[0], 1,
                                                       static_cast<int>(photos.size()))));
}

TEST(BatchKeepResults, FolderNamesSortInRunOrder) {
  EXPECT_EQ(keptResultsFolderName("/a/b/shore03.jpg", 3, 10), "03-shore03");
  EXPECT_EQ(keptResultsFolderName("x.png", 7, 9), "07-x");
  EXPECT_EQ(keptResultsFolderName("shore02.jpg", 2, 2), "02-shore02");
  EXPECT_EQ(keptResultsFolderName("dir.v2/photo.2026.bmp", 12, 150), "012-photo.2026");
}

TEST(BatchKeepResults, UnwritableFolderIsReportedBeforeAnything) {
  const fs::path dir = MakeTestDir("work");
  WriteFile(dir / "a-file", "x");
  const BatchRun run = RunInProcess({"--workdir", dir.string(), "--keep-results",
                                     (dir / "a-file" / "kept").string(),
                                     (kSceneDir / "shore01.jpg").string(),
                                     (kSceneDir / "shore02.jpg").string()});
  EXPECT_EQ(run.status, kExitFailure);
  EXPECT_NE(run.err.find("cannot create the results folder"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(dir / "ref.xml"));
}

// A second run into the folder of a first one is refused before anything
// is written; other content of the folder does not count as a run.
TEST(BatchKeepResults, EarlierRunsFoldersAreNeverMixedWithANewRun) {
  const fs::path dir = MakeTestDir("work");
  const fs::path kept = dir / "kept";
  fs::create_directories(kept / "notes");
  fs::create_directories(kept / "1-single-digit");
  WriteFile(kept / "03-a-file-not-a-folder", "x");
  const std::vector<std::string> photos = {(kSceneDir / "shore01.jpg").string(),
                                           (kSceneDir / "shore02.jpg").string()};
  std::vector<std::string> args = {"--workdir", dir.string(), "--keep-results", kept.string()};
  args.insert(args.end(), photos.begin(), photos.end());
  const BatchRun first = RunInProcess(args);
  ASSERT_EQ(first.status, kExitSuccess) << first.err;
  ASSERT_TRUE(fs::is_directory(kept / "02-shore02"));
  const std::string model = fileutil::readFile(dir / "ref.xml");

  fs::create_directories(kept / "10-later");
  const BatchRun second = RunInProcess(args);
  EXPECT_EQ(second.status, kExitUsage);
  EXPECT_EQ(second.err,
            "scenewatch-batch: the results folder '" + kept.string() +
                "' already holds an earlier run's results ('02-shore02'); give a new or empty "
                "folder\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(fileutil::readFile(dir / "ref.xml"), model);
}

TEST(BatchWorkFolder, ProbeLeavesNothingAndKeptFolderNamesAreRecognised) {
  const fs::path dir = MakeTestDir("probe");
  EXPECT_EQ(checkFolderWritable(dir.string(), "ref.xml"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_NE(checkFolderWritable((dir / "missing").string(), "ref.xml"), std::nullopt);
  const std::pair<const char*, bool> names[] = {
      {"01-shore01", true}, {"123-x", true}, {"00-a-b", true}, {"1-x", false},
      {"01-", false},       {"ab-cd", false}, {"notes", false}, {"-01", false},
  };
  for (const auto& [name, kept] : names) EXPECT_EQ(looksLikeKeptResultsFolder(name), kept) << name;
}

// ---------------------------------------------------------------------------
// The sample scene is what its maker makes from the source photographs.

TEST(SampleSceneMaker, RemakesTheBundledScene) {
  SKIP_WITHOUT_SHARED_DATA();
  const fs::path photos = testsupport::sharedData("large-photos");
  const fs::path dir = MakeTestDir("scene");
  const reliability::ProcessResult made = reliability::runProcess(
      {SCENEWATCH_MAKE_SCENE, (photos / "plasma-EveningGlow-2560x1600.jpg").string(),
       (photos / "mate-Wood-2560x1920.jpg").string(), dir.string()},
      "", kBinaryTimeoutSeconds);
  ASSERT_TRUE(made.started) << SCENEWATCH_MAKE_SCENE;
  ASSERT_FALSE(made.timedOut) << "the scene maker did not end within " << kBinaryTimeoutSeconds
                              << " s";
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(fileutil::readFile(dir / "truth.csv"), fileutil::readFile(kSceneDir / "truth.csv"));
  int count = 0;
  for (const auto& entry : fs::directory_iterator(kSceneDir)) {
    if (entry.path().extension() != ".jpg") continue;
    ++count;
    const cv::Mat shipped = cv::imread(entry.path().string());
    const cv::Mat remade = cv::imread((dir / entry.path().filename()).string());
    ASSERT_FALSE(remade.empty()) << entry.path().filename();
    ASSERT_EQ(shipped.size(), remade.size());
    // Another build of the image libraries may round a few samples the other
    // way; a different scene differs everywhere.
    cv::Mat diff;
    cv::absdiff(shipped, remade, diff);
    const cv::Scalar mean = cv::mean(diff);
    EXPECT_LT(mean[0] + mean[1] + mean[2], 0.3) << entry.path().filename();
  }
  EXPECT_EQ(count, 10);
}

}  // namespace
