// The batch front end's --report: refused before any photograph when its
// folder cannot be written, names from outside escaped, the run's own
// output and files the same with and without it, and a run that stops
// shown with its reason.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/batch.h"
#include "app/report.h"
#include "batch_run.h"
#include "file_util.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSceneDir = fs::path(SCENEWATCH_SAMPLES) / "scene";
constexpr const char* kHostileName = "<img src=x onerror=alert(1)>.png";

using batchtest::BatchRun;

BatchRun runTool(std::vector<std::string> args) { return batchtest::runInProcess(std::move(args)); }

using fileutil::readFile;

std::string scene(const std::string& name) { return (kSceneDir / name).string(); }

}  // namespace

// A usage error (status 2) before any photograph: the photograph named here
// does not exist, and would otherwise fail the run with status 1.
TEST(BatchReport, UnwritableFolderIsAUsageErrorBeforeAnyPhotograph) {
  const fs::path dir = freshTestDir("report_batch_test_tmp");
  { std::ofstream(dir / "a-file") << "x\n"; }
  fs::create_directories(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* label;
    fs::path report;
  };
  std::vector<Case> cases = {
      {"a file", dir / "a-file"},
      {"below a file", dir / "a-file" / "report"},
      {"empty name", fs::path()},
  };
  // Root writes into a read-only folder all the same; the rows above hold
  // for every user.
  if (geteuid() != 0) cases.push_back({"read-only folder", dir / "locked"});
  for (const Case& c : cases) {
    const BatchRun run = runTool({"--workdir", dir.string(), "--report", c.report.string(),
                                   (dir / "missing.jpg").string(), scene("shore02.jpg")});
    EXPECT_EQ(run.status, kExitUsage) << c.label << ": " << run.err;
    EXPECT_EQ(run.err.rfind("scenewatch-batch: --report: ", 0), 0u) << c.label << ": " << run.err;
    EXPECT_EQ(run.err.find("missing.jpg"), std::string::npos) << c.label << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.label;
    EXPECT_FALSE(fs::exists(dir / "ref.xml")) << c.label;
  }
  fs::permissions(dir / "locked", fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dir / "locked")) << "nothing was left in the refused folder";
}

// The photograph's name, the working folder and the report folder come from
// outside; the page shows each as text only.
TEST(BatchReport, MarkupInAPhotographsNameShowsAsText) {
  const fs::path dir = freshTestDir("report_batch_test_tmp");
  const fs::path work = dir / "<b>work</b>";
  fs::create_directories(work);
  const fs::path hostile = work / kHostileName;
  fs::copy_file(kSceneDir / "shore07.jpg", hostile);
  const BatchRun run = runTool({"--workdir", work.string(), "--report",
                                 (dir / "report").string(), "--seed", "1",
                                 scene("shore01.jpg"), scene("shore02.jpg"), hostile.string()});
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  const std::string html = readFile(dir / "report" / "index.html");
  EXPECT_EQ(html.find("<img src=x"), std::string::npos);
  EXPECT_EQ(html.find("<b>work"), std::string::npos);
  EXPECT_NE(html.find(escapeHtml(hostile.string())), std::string::npos);
  EXPECT_NE(html.find("<code>" + escapeHtml(work.string()) + "</code>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

// The report only looks: the console lines, the JSON records apart from
// their timings, the result images and the model are those of a run without
// it.
TEST(BatchReport, TheRunIsTheSameWithAndWithoutTheReport) {
  const fs::path dir = freshTestDir("report_batch_test_tmp");
  // The whole scene: the model needs its six empty views before it sees
  // the plank in the seventh and eighth.
  std::vector<std::string> photos;
  for (int i = 1; i <= 10; ++i) {
    photos.push_back(scene((i < 10 ? "shore0" : "shore") + std::to_string(i) + ".jpg"));
  }
  auto run = [&](const std::string& name, bool report) {
    const fs::path work = dir / name;
    fs::create_directories(work);
    std::vector<std::string> args = {"--workdir", work.string(), "--seed", "1"};
    if (report) {
      args.push_back("--report");
      args.push_back((work / "report").string());
    }
    args.insert(args.end(), photos.begin(), photos.end());
    return runTool(args);
  };
  const BatchRun plain = run("plain", false);
  const BatchRun reported = run("reported", true);
  ASSERT_EQ(plain.status, kExitSuccess) << plain.err;
  ASSERT_EQ(reported.status, kExitSuccess) << reported.err;
  EXPECT_EQ(plain.out, reported.out);
  EXPECT_EQ(plain.err, reported.err);
  for (const char* file : {"ref.xml", "warp.png", "fgmask.png", "fgImgPost.png", "bgImg.png",
                           "newImg.png"}) {
    EXPECT_EQ(readFile(dir / "plain" / file), readFile(dir / "reported" / file)) << file;
  }
  const std::string html = readFile(dir / "reported" / "report" / "index.html");
  EXPECT_NE(html.find("<dt>Photographs</dt><dd>10 "), std::string::npos);
  EXPECT_NE(html.find("<dt>Objects</dt><dd>2 <small>in 1 event</small>"), std::string::npos);
}

// A photograph that stops the run is in the page with its reason, and the
// page is final.
TEST(BatchReport, ARunThatStopsShowsWhy) {
  const fs::path dir = freshTestDir("report_batch_test_tmp");
  const fs::path damaged = dir / "cut.jpg";
  {
    const std::string whole = readFile(kSceneDir / "shore03.jpg");
    std::ofstream(damaged, std::ios::binary) << whole.substr(0, whole.size() / 2);
  }
  const BatchRun run = runTool({"--workdir", dir.string(), "--report", (dir / "report").string(),
                                 "--seed", "1", scene("shore01.jpg"), scene("shore02.jpg"),
                                 damaged.string(), scene("shore04.jpg")});
  EXPECT_EQ(run.status, kExitFailure) << run.err;
  const std::string html = readFile(dir / "report" / "index.html");
  EXPECT_NE(html.find("<figure class=\"thumb failed\">"), std::string::npos);
  EXPECT_NE(html.find("cannot read photograph &#39;" + escapeHtml(damaged.string())),
            std::string::npos);
  EXPECT_NE(html.find("<dt>Not processed</dt><dd>1"), std::string::npos);
  EXPECT_NE(html.find("the run has ended"), std::string::npos);
}

// The threshold line is the one the session decided with: --min-area 8000
// keeps the plank of the seventh photograph (8 944 px) and drops the
// eighth's (7 043 px).
TEST(BatchReport, TheThresholdLineIsTheDecisionsThreshold) {
  const fs::path dir = freshTestDir("report_batch_test_tmp");
  std::vector<std::string> args = {"--workdir", dir.string(), "--report",
                                   (dir / "report").string(), "--seed", "1", "--min-area", "8000"};
  for (int i = 1; i <= 8; ++i) args.push_back(scene("shore0" + std::to_string(i) + ".jpg"));
  const BatchRun run = runTool(args);
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  const std::string html = readFile(dir / "report" / "index.html");
  EXPECT_NE(html.find(">threshold 8\u202f000 px</text>"), std::string::npos);
  EXPECT_NE(html.find("<dt>Objects</dt><dd>1 "), std::string::npos);
}
