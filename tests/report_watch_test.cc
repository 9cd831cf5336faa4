// The report of a watched folder: the real executable with --watch and
// --report on a scratch folder. The page follows every arrival, reloads
// itself while the watcher runs, is final after SIGTERM, and a restarted
// watcher numbers its photographs on from the journal. Every wait has a
// deadline that fails the test with a message.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_util.h"
#include "test_dir.h"
#include "text_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kSceneDir = fs::path(SCENEWATCH_SAMPLES) / "scene";
const std::string kTool = std::string(SCENEWATCH_BINARY_DIR) + "/scenewatch-batch";

using fileutil::readFile;
using textutil::countOf;

// A photograph arrives as copy tools deliver it: written under a hidden
// name, then renamed into the folder.
void arrive(const fs::path& dir, const std::string& name) {
  std::ofstream(dir / ("." + name), std::ios::binary) << readFile(kSceneDir / name);
  fs::rename(dir / ("." + name), dir / name);
}

// Checks `done` every 50 ms until it holds or `seconds` have passed.
bool waitUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The tool as a child process, its output in files; killed if still there
// at the end.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& dir) : out_(dir / "out.txt"), err_(dir / "err.txt") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), kTool);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kTool.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  std::string err() const { return readFile(err_); }

  // SIGTERM, then the exit status, or -1 when it has not ended within
  // `seconds`.
  int stop(double seconds) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

}  // namespace

TEST(ReportWatch, ThePageFollowsTheFolderAndEndsWithTheWatcher) {
  const fs::path dir = freshTestDir("report_watch_test_tmp");
  const fs::path watched = dir / "camera", work = dir / "work", report = dir / "report";
  fs::create_directories(watched);
  fs::create_directories(work);
  for (const char* name : {"shore01.jpg", "shore02.jpg", "shore03.jpg"}) {
    fs::copy_file(kSceneDir / name, watched / name);
  }
  const fs::path page = report / "index.html";
  auto thumbs = [&] { return countOf(readFile(page), "<figure class=\"thumb"); };
  const std::vector<std::string> args = {"--watch", watched.string(), "--workdir", work.string(),
                                         "--report", report.string(), "--seed", "1"};
  {
    Child watcher(args, dir);
    ASSERT_TRUE(watcher.started());
    ASSERT_TRUE(waitUntil([&] { return thumbs() == 3; }, 120))
        << "the page did not show the three photographs there at the start: " << watcher.err();
    EXPECT_NE(readFile(page).find("http-equiv=\"refresh\""), std::string::npos)
        << "a watcher's page reloads itself";
    arrive(watched, "shore04.jpg");
    ASSERT_TRUE(waitUntil([&] { return thumbs() == 4; }, 120))
        << "the page did not follow an arrival: " << watcher.err();
    EXPECT_NE(readFile(page).find("src=\"cycles/0004/thumb.jpg\""), std::string::npos);
    EXPECT_EQ(watcher.stop(60), 0) << watcher.err();
  }
  std::string html = readFile(page);
  EXPECT_EQ(html.find("http-equiv=\"refresh\""), std::string::npos) << "the final page is still";
  EXPECT_NE(html.find("the run has ended"), std::string::npos);
  EXPECT_EQ(thumbs(), 4);

  // A restart goes on from the journal: the next photograph is the fifth.
  {
    Child watcher(args, dir);
    ASSERT_TRUE(watcher.started());
    arrive(watched, "shore05.jpg");
    ASSERT_TRUE(waitUntil([&] {
      return readFile(page).find("src=\"cycles/0005/thumb.jpg\"") != std::string::npos;
    }, 120)) << "the restarted watcher's page: " << watcher.err();
    EXPECT_EQ(watcher.stop(60), 0) << watcher.err();
  }
  html = readFile(page);
  EXPECT_EQ(thumbs(), 1) << "the page is the report of its own run";
  EXPECT_TRUE(fs::exists(report / "cycles" / "0004" / "thumb.jpg"))
      << "the first run's images are not overwritten";
}
