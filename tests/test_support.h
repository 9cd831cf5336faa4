// Small fixtures shared by the test programs, and the rules every test
// follows.
//
// Time-outs: every ctest test has one. Test programs are added with
// scenewatch_test() and scripts with scenewatch_script_test() (in
// tests/CMakeLists.txt), which set a generous default; a test that needs
// longer says TIMEOUT seconds there. Inside a test, every wait (a child
// process, a thread, a file that should appear) has a deadline and fails the
// test with a message when it passes.
//
// Real data beside the project: tests may read the photographs and sequences
// in SCENEWATCH_SHARED_DATA (../shared/data), which a user's clone does not
// have. Such a test starts with
//     SKIP_WITHOUT_SHARED_DATA();
// and then reads its files with sharedData("homography/...") and asserts
// that they load: when the folder is there, a file the test cannot read is a
// failure, never a quiet skip. A test that falls back to a small fixture
// instead of skipping calls noteSharedDataFallback(what) when it does.
// CI (.ci/run) sets REQUIRE_SHARED_DATA=1 when the folder is
// present; the skip and the fallback then fail the test instead, and .ci/run
// fails when ctest reports any skipped test outside the label `may-skip`
// (the tests that need to mount a file system, see MAY_SKIP).
#ifndef SCENEWATCH_TESTS_TEST_SUPPORT_H_
#define SCENEWATCH_TESTS_TEST_SUPPORT_H_

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "SIFT/utils.h"

// Collects every diagnostic line of the feature code while alive, and puts
// the previous sink back afterwards.
class CapturedDiagnostics {
 public:
  CapturedDiagnostics() {
    previous_ = set_diagnostic_sink([this](const std::string& text) { lines_.push_back(text); });
  }
  ~CapturedDiagnostics() { set_diagnostic_sink(previous_); }
  CapturedDiagnostics(const CapturedDiagnostics&) = delete;
  CapturedDiagnostics& operator=(const CapturedDiagnostics&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  DiagnosticSink previous_;
};

// Sets the global thread count for its life (or, without a count, only
// keeps it) and puts the previous count back when it goes, however the test
// ends: an assertion that returns early cannot leak the setting into the
// tests that follow. Set the count through one guard per scope.
class ThreadCountGuard {
 public:
  ThreadCountGuard() : threads_(cv::getNumThreads()) {}
  explicit ThreadCountGuard(int threads) : ThreadCountGuard() { cv::setNumThreads(threads); }
  ~ThreadCountGuard() { cv::setNumThreads(threads_); }
  ThreadCountGuard(const ThreadCountGuard&) = delete;
  ThreadCountGuard& operator=(const ThreadCountGuard&) = delete;

 private:
  int threads_;
};

namespace testsupport {

// The "many" side of a comparison of one thread against many: every core,
// and never fewer than four, so that on a one- or two-core machine the
// comparison does not pit one thread against one (or the work against a
// single split).
inline int manyThreads() { return std::max(4, cv::getNumberOfCPUs()); }

// True when the environment asks for the real data to be used by every test
// that can (CI, when ../shared/data is there).
inline bool sharedDataRequired() {
  const char* value = std::getenv("REQUIRE_SHARED_DATA");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

#ifdef SCENEWATCH_SHARED_DATA
inline std::string sharedData(const std::string& relative = "") {
  const std::string root = SCENEWATCH_SHARED_DATA;
  return relative.empty() ? root : root + "/" + relative;
}

inline bool sharedDataPresent() { return std::filesystem::is_directory(sharedData()); }

// For a test that uses a small fixture when the real data is absent: says
// so, and fails the test when the real data is required.
inline void noteSharedDataFallback(const std::string& what) {
  if (sharedDataRequired()) {
    ADD_FAILURE() << sharedData() << " is not there although REQUIRE_SHARED_DATA is set: "
                  << what;
  } else {
    std::printf("%s not found: %s\n", sharedData().c_str(), what.c_str());
  }
}
#endif

}  // namespace testsupport

// Skips the calling test (a TEST body or SetUp) when the real data folder is
// absent; fails it instead when the real data is required.
#define SKIP_WITHOUT_SHARED_DATA()                                                         \
  do {                                                                                     \
    if (!::testsupport::sharedDataPresent()) {                                             \
      if (::testsupport::sharedDataRequired())                                             \
        FAIL() << ::testsupport::sharedData()                                              \
               << " not found although REQUIRE_SHARED_DATA is set";                        \
      GTEST_SKIP() << ::testsupport::sharedData() << " not found: skipped";                \
    }                                                                                      \
  } while (0)

#endif  // SCENEWATCH_TESTS_TEST_SUPPORT_H_
