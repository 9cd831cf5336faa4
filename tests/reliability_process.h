// Small helpers of the reliability tests: child processes with their output,
// status and peak memory, scratch folders, and tmpfs mounts that are undone
// when the test ends.
#ifndef SCENEWATCH_TESTS_RELIABILITY_PROCESS_H_
#define SCENEWATCH_TESTS_RELIABILITY_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace reliability {

struct ProcessResult {
  bool started = false;
  bool timedOut = false;
  bool signalled = false;
  int exitStatus = -1;     // valid when neither signalled nor timed out
  int signal = 0;
  long maxRssKb = 0;       // peak resident memory of the child
  std::string out;         // standard output
  std::string err;         // standard error
  double seconds = 0.0;
};

// Runs `argv` with standard input closed (reads see end of input), its output
// captured, in `workdir` when not empty, and kills it after `timeoutSeconds`.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workdir = "",
                         double timeoutSeconds = 300.0);

// A child that keeps running while the caller acts on it.
class RunningProcess {
 public:
  explicit RunningProcess(const std::vector<std::string>& argv);
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  ~RunningProcess();
  bool started() const { return pid_ > 0; }
  // Reads the child's standard output until a line equal to `line` arrives;
  // false when the output ends first or `timeoutSeconds` pass.
  bool waitForLine(const std::string& line, double timeoutSeconds);
  void kill(int signal);
  // Waits for the end and fills status, signal, peak memory and output. A
  // child still running after `timeoutSeconds` is killed and the result has
  // `timedOut` set.
  ProcessResult wait(double timeoutSeconds = 120.0);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string errPath_;
  std::string out_;
  double startSeconds_ = 0.0;
};

double nowSeconds();

// A fresh, empty folder under the build tree, named after the running test.
std::string makeScratchDir(const std::string& tag);
void removeTree(const std::string& path);
std::vector<std::string> listDir(const std::string& dir);
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// A tmpfs mounted on a folder for the life of the object. `ok()` is false
// when mounting is not permitted (no root, no mount namespace), and
// `error()` says why, for the skip message.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& options);
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount();
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Remounts with new options ("ro", "rw", "size=...").
  bool remount(const std::string& options, bool readOnly);

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace reliability

#endif  // SCENEWATCH_TESTS_RELIABILITY_PROCESS_H_
