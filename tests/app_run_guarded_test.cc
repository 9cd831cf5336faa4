// The front ends' top level: an error nothing handled ends the run with one
// line and status 1, after the destructors ran; no abort.
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "SIFT/utils.h"
#include "app/run_guarded.h"

namespace {

// Rewinding first lets a stream that was just written be read from its start; C requires a
// repositioning call between writing and reading. The int keeps EOF distinct from a 0xFF byte.
std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

struct Case {
  const char* label;
  std::function<void()> fault;
  std::string line;  // expected on the error stream
};

TEST(RunGuarded, EachErrorBecomesOneLineAndStatusOne) {
  const Case cases[] = {
      {"OpenCV assertion",
       [] { CV_Assert(1 + 1 == 3); },
       "scenewatch: stopped: OpenCV error: "},
      {"memory exhausted", [] { throw std::bad_alloc(); }, "scenewatch: stopped: out of memory\n"},
      {"other exception", [] { throw std::runtime_error("disk on fire"); },
       "scenewatch: stopped: disk on fire\n"},
      {"not an exception", [] { throw 42; }, "scenewatch: stopped: unknown error\n"},
  };
  for (const Case& c : cases) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    bool destroyed = false;
    // Its destructor sets the flag only if the stack is unwound, which shows the error was caught
    // further up rather than ending the process.
    struct Guard {
      bool* flag;
      ~Guard() { *flag = true; }
    };
    const int status = runGuarded(
        [&] {
          Guard guard{&destroyed};
          std::fputs("dialogue so far", out);
          // Each fault throws, so the return after it only gives the lambda its int result.
          c.fault();
          return 0;
        },
        "scenewatch", out, err);
    EXPECT_EQ(status, 1) << c.label;
    EXPECT_TRUE(destroyed) << c.label;
    // An exact match: nothing is added to the dialogue, not even a newline after its unfinished
    // line.
    EXPECT_EQ(readAll(out), "dialogue so far") << c.label;
    const std::string text = readAll(err);
    // Searching backwards from position 0 can match only at the start, so the OpenCV case may list
    // just a prefix of its longer message.
    EXPECT_EQ(text.rfind(c.line, 0), 0u) << c.label << ": " << text;
    // One line, ending in its newline.
    ASSERT_FALSE(text.empty()) << c.label;
    // The first newline must be the last character, which rules out a second line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << c.label << ": " << text;
    std::fclose(out);
    std::fclose(err);
  }
}

TEST(RunGuarded, FatalErrorOfTheFeatureCodeIsNotRepeated) {
  std::string diagnostics;
  DiagnosticSink previous =
      set_diagnostic_sink([&](const std::string& text) { diagnostics += text; });
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = runGuarded(
      [] {
        error_exit("%s", "cannot allocate the pyramid");
        return 0;
      },
      "scenewatch", out, err);
  // The sink holds a reference to the local string, so it must be replaced before the test
  // returns.
  set_diagnostic_sink(previous);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(diagnostics, "Error: cannot allocate the pyramid\n");
  EXPECT_EQ(readAll(err), "");
  std::fclose(out);
  std::fclose(err);
}

TEST(RunGuarded, StatusOfTheBodyPassesThrough) {
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(runGuarded([] { return 0; }, "x", stdout, err), 0);
  // A body's own status 1 prints nothing, unlike a caught error.
  EXPECT_EQ(runGuarded([] { return 1; }, "x", stdout, err), 1);
  EXPECT_EQ(readAll(err), "");
  std::fclose(err);
}

}  // namespace
