// Small fixtures shared by the test programs.
#ifndef SCENEWATCH_TESTS_TEST_SUPPORT_H_
#define SCENEWATCH_TESTS_TEST_SUPPORT_H_

#include <string>
#include <vector>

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

// Restores the global thread count when a test ends, whatever it set.
class ThreadCountGuard {
 public:
  ThreadCountGuard() : threads_(cv::getNumThreads()) {}
  ~ThreadCountGuard() { cv::setNumThreads(threads_); }
  ThreadCountGuard(const ThreadCountGuard&) = delete;
  ThreadCountGuard& operator=(const ThreadCountGuard&) = delete;

 private:
  int threads_;
};

#endif  // SCENEWATCH_TESTS_TEST_SUPPORT_H_
