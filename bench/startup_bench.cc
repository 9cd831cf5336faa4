// Start-up cost of the batch front end: `scenewatch-batch --version` against
// a program that links OpenCV's core module only, each run many times,
// alternately, in one run of this program; prints the median wall time of
// each, their ratio, and the number of shared objects each process loads
// (as the dynamic loader lists them for ldd).
//
//   startup_bench [--runs N] [--batch PATH]
// Flags of Google Benchmark (--benchmark_*) are accepted and ignored, so
// scripts/run-bench can run it with the other benchmarks.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs `path --version` with its output thrown away; wall milliseconds, or
// a negative number when it did not run and exit with status 0.
double runOnce(const std::string& path, bool traceObjects, std::string* listing) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (traceObjects) env.emplace_back("LD_TRACE_LOADED_OBJECTS=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path, arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, buffer + n);
  close(pipeFds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (listing) *listing = out;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

int sharedObjects(const std::string& path) {
  std::string listing;
  if (runOnce(path, true, &listing) < 0) return -1;
  // One line per object; the kernel's vDSO is not a file and not counted.
  int count = 0;
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = std::min(listing.find('\n', at), listing.size());
    const std::string line = listing.substr(at, end - at);
    if (line.find("=>") != std::string::npos || line.find("ld-linux") != std::string::npos) {
      ++count;
    }
    at = end + 1;
  }
  return count;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 60;
  std::string batch = SCENEWATCH_BATCH;
  const std::string core = SCENEWATCH_CORE_ONLY;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(3, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc) {
      batch = argv[++i];
    } else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {
      std::fprintf(stderr, "usage: startup_bench [--runs N] [--batch PATH]\n");
      return 2;
    }
  }
  std::vector<double> batchMs, coreMs;
  // Warm the page cache first; then alternate, so drifts of the machine
  // touch both alike.
  runOnce(batch, false, nullptr);
  runOnce(core, false, nullptr);
  for (int i = 0; i < runs; ++i) {
    const double b = runOnce(batch, false, nullptr);
    const double c = runOnce(core, false, nullptr);
    if (b < 0 || c < 0) {
      std::fprintf(stderr, "startup_bench: '%s' or '%s' failed\n", batch.c_str(), core.c_str());
      return 1;
    }
    batchMs.push_back(b);
    coreMs.push_back(c);
  }
  const double mb = median(batchMs), mc = median(coreMs);
  std::printf("%-28s %12s %15s\n", "program --version", "median ms", "shared objects");
  std::printf("%-28s %12.2f %15d\n", "scenewatch-batch", mb, sharedObjects(batch));
  std::printf("%-28s %12.2f %15d\n", "OpenCV core only", mc, sharedObjects(core));
  std::printf("ratio batch / core only: %.2f (%d runs each, alternated)\n", mb / mc, runs);
  return 0;
}
