// Diagnostics of the feature code and array growth: exact texts, the fatal
// error's form, and growth that keeps contents or fails cleanly.
#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SIFT/utils.h"

namespace {

// Collects every diagnostic line while alive.
class Captured {
 public:
  Captured() {
    previous_ = set_diagnostic_sink([this](const std::string& text) { lines.push_back(text); });
  }
  ~Captured() { set_diagnostic_sink(previous_); }
  std::vector<std::string> lines;

 private:
  DiagnosticSink previous_;
};

TEST(SiftUtils, FatalErrorWritesErrorThenTheMessageAndANewline) {
  Captured captured;
  try {
    error_exit("feature does not have match of type %d, %s line %d", 0, kXformSourcePath, 617);
    ADD_FAILURE() << "error_exit returned";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "Error: feature does not have match of type 0, SIFT/xform.cc line 617");
  }
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0], "Error: feature does not have match of type 0, SIFT/xform.cc line 617\n");
}

TEST(SiftUtils, WarningIsOneLineExactlyAsFormatted) {
  Captured captured;
  report_warning("Warning: PQ empty, %s line %d\n", kMinpqSourcePath, 136);
  report_warning("Warning: kdtree_build(): no features, %s, line %d\n", kKdtreeSourcePath, 66);
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_EQ(captured.lines[0], "Warning: PQ empty, SIFT/minpq.cc line 136\n");
  EXPECT_EQ(captured.lines[1], "Warning: kdtree_build(): no features, SIFT/kdtree.cc, line 66\n");
}

TEST(SiftUtils, ArrayDoubleKeepsTheContents) {
  Captured captured;
  std::vector<int> array(512);
  for (int i = 0; i < 512; ++i) array[static_cast<std::size_t>(i)] = 3 * i + 1;
  EXPECT_EQ(array_double(array, 512), 1024);
  ASSERT_EQ(array.size(), 1024u);
  for (int i = 0; i < 512; ++i) EXPECT_EQ(array[static_cast<std::size_t>(i)], 3 * i + 1) << i;
  EXPECT_TRUE(captured.lines.empty());
}

// Eight gigabytes a record: twice 2^30 of them is beyond what a vector can
// ever hold, so growth fails at once without touching memory.
struct Huge {
  char bytes[std::size_t{1} << 33];
};

TEST(SiftUtils, ArrayDoubleFailureWarnsReleasesAndReturnsZero) {
  const std::string warning =
      "Warning: unable to allocate memory in array_double(), SIFT/utils.cc line 173\n";
  {
    Captured captured;
    std::vector<Huge> array;
    EXPECT_EQ(array_double(array, 1 << 30), 0);
    EXPECT_TRUE(array.empty());
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0], warning);
  }
  {
    // A capacity whose double does not fit in the int result.
    Captured captured;
    std::vector<char> array(16, 'x');
    EXPECT_EQ(array_double(array, INT_MAX / 2 + 1), 0);
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(array.capacity(), 0u);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0], warning);
  }
}

}  // namespace
