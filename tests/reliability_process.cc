/*
 * Starts child programs, collects their output, exit status and peak memory, and manages the
 * folders and tmpfs mounts that tests use. Both ways of running a child go through spawn() and end
 * in fillFromStatus(). runProcess() blocks until the child is gone, while RunningProcess lets the
 * caller read lines and send signals in between. In RunningProcess, waitForLine() and wait()
 * append to the same output buffer, so the final result also holds what was read earlier. Reaping
 * a child clears its pid, which turns later signals into no-ops.
 */
#include "reliability_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "file_util.h"

extern char** environ;

namespace reliability {
namespace {

// The pointers borrow the strings in `argv`, so `argv` must outlive the returned vector and stay
// unchanged. The closing null marks the end of the list for posix_spawn.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// The pid keeps concurrent test processes apart and the counter keeps calls within one process
// apart: process 4242 gets "reliability-out-4242-0", then "reliability-err-4242-1".
std::string tempName(const char* what) {
  static int counter = 0;
  return std::string(SCENEWATCH_BINARY_DIR) + "/reliability-" + what + "-" +
         std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// A signalled child keeps exitStatus at -1. A child killed for its timeout therefore shows
// signalled with SIGKILL as well as timedOut.
void fillFromStatus(int status, const rusage& usage, ProcessResult& result) {
  result.maxRssKb = usage.ru_maxrss;
  if (WIFSIGNALED(status)) {
    result.signalled = true;
    result.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  }
}

// Spawns with stdin from /dev/null, stdout and stderr to the given fds, in
// `workdir` when it is not empty.
pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd,
            const std::string& workdir = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they are added, so the folder change comes before
  // the rest.
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The descriptors passed in are opened close-on-exec; the duplicates on 1 and 2 are not, so the
  // child keeps only those.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<char*> args = cArgs(argv);
  pid_t pid = -1;
  // No PATH search takes place: args[0] must be a path to the program, and `argv` must not be
  // empty.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

// The steady clock does not jump when the system time is set, so differences are sound for
// deadlines; the value itself is no time of day.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Output goes to files rather than pipes, so a child that prints a lot cannot block on a full pipe
// while this loop only polls for its end. If the child cannot be started, the result keeps started
// false and exitStatus -1.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workdir,
                         double timeoutSeconds) {
  ProcessResult result;
  const std::string outPath = tempName("out");
  const std::string errPath = tempName("err");
  const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const double start = nowSeconds();
  const pid_t pid = (outFd >= 0 && errFd >= 0) ? spawn(argv, outFd, errFd, workdir) : -1;
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  if (pid > 0) {
    result.started = true;
    int status = 0;
    rusage usage{};
    for (;;) {
      const pid_t done = wait4(pid, &status, WNOHANG, &usage);
      if (done == pid) break;
      if (nowSeconds() - start > timeoutSeconds) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be ignored, so this blocking wait reaps the child and still obtains its
        // status and usage.
        wait4(pid, &status, 0, &usage);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fillFromStatus(status, usage, result);
  }
  result.seconds = nowSeconds() - start;
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return result;
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv) {
  int fds[2];
  // On failure the pid stays -1 and started() reports false.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  errPath_ = tempName("err");
  const int errFd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  startSeconds_ = nowSeconds();
  pid_ = spawn(argv, fds[1], errFd);
  // The parent's copy of the write end has to go, or reading would never reach end of output after
  // the child exits.
  close(fds[1]);
  if (errFd >= 0) close(errFd);
  outFd_ = fds[0];
}

// A child that wait() has already reaped has pid_ at -1 and is skipped here; otherwise it is
// killed and reaped so that no zombie remains.
RunningProcess::~RunningProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (!errPath_.empty()) unlink(errPath_.c_str());
}

// Scanning starts at the beginning of all output so far, so a line that arrived earlier matches at
// once. Only lines ended by a newline count: after "sav" nothing matches, and once "ing\n" is
// appended the newline at index 6 completes "saving".
bool RunningProcess::waitForLine(const std::string& line, double timeoutSeconds) {
  const double deadline = nowSeconds() + timeoutSeconds;
  size_t scanned = 0;
  for (;;) {
    size_t end;
    while ((end = out_.find('\n', scanned)) != std::string::npos) {
      if (out_.compare(scanned, end - scanned, line) == 0) return true;
      scanned = end + 1;
    }
    const double left = deadline - nowSeconds();
    if (left <= 0) return false;
    pollfd p{outFd_, POLLIN, 0};
    // Adding one rounds up: with 0.4 ms left the cast gives 0, which would make poll return
    // without waiting.
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out_.append(buffer, static_cast<size_t>(n));
  }
}

void RunningProcess::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

ProcessResult RunningProcess::wait(double timeoutSeconds) {
  ProcessResult result;
  result.started = pid_ > 0;
  if (pid_ <= 0) return result;
  // The output is read until the child closes it, the end by polling: both
  // with the deadline, after which the child is killed and the result says
  // it timed out (a child that hangs, or one that leaves a grandchild holding
  // the pipe, must not hold up the test for ever).
  const double deadline = nowSeconds() + timeoutSeconds;
  char buffer[4096];
  // Draining comes before waiting for the exit, since a child blocked on a full pipe would never
  // end.
  for (bool open = true; open;) {
    const double left = deadline - nowSeconds();
    if (left <= 0) break;
    pollfd p{outFd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n > 0) {
      out_.append(buffer, static_cast<size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      open = false;
    }
  }
  int status = 0;
  rusage usage{};
  for (;;) {
    // The child is checked before the deadline, so one that has already exited is not marked as
    // timed out even if the reading used up the time.
    const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (nowSeconds() > deadline) {
      result.timedOut = true;
      ::kill(pid_, SIGKILL);
      wait4(pid_, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The kernel may reuse a reaped pid, so kill() and the destructor must no longer signal it.
  pid_ = -1;
  fillFromStatus(status, usage, result);
  result.seconds = nowSeconds() - startSeconds_;
  result.out = out_;
  result.err = readFile(errPath_);
  return result;
}

std::string makeScratchDir(const std::string& tag) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  // Names of parameterized tests contain slashes, which would act as folder separators:
  // "Sizes/Save.Works/0" becomes "Sizes_Save.Works_0".
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string root = std::string(SCENEWATCH_BINARY_DIR) + "/reliability-scratch";
  mkdir(root.c_str(), 0755);
  const std::string dir = root + "/" + name + "-" + tag + "-" + std::to_string(getpid());
  // Clears what an earlier process with the same pid left. A second call with the same tag in one
  // test also empties the first folder.
  removeTree(dir);
  mkdir(dir.c_str(), 0755);
  return dir;
}

void removeTree(const std::string& path) {
  struct stat info {};
  // lstat does not follow symbolic links, so a link is removed itself and its target stays
  // untouched. A missing path is simply ignored.
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    for (const std::string& name : listDir(path)) removeTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Sorted because readdir promises no order. A folder that cannot be opened gives the same empty
// list as an empty one.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) { return fileutil::readFile(path); }

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// stat follows symbolic links, so a dangling link counts as missing.
bool fileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

TmpfsMount::TmpfsMount(const std::string& dir, const std::string& options) : dir_(dir) {
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::string("mounting a tmpfs on ") + dir + " failed: " + std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // Detaching works even while files on the mount are still open, where a plain unmount would fail
  // as busy.
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

// The files on the tmpfs survive a remount. Read-only is set anew by each call, so passing false
// makes the mount writable again.
bool TmpfsMount::remount(const std::string& options, bool readOnly) {
  const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  return mount("tmpfs", dir_.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

}  // namespace reliability
