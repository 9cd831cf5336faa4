// A scratch folder per test, under the build tree.
#ifndef SCENEWATCH_TESTS_TEST_DIR_H_
#define SCENEWATCH_TESTS_TEST_DIR_H_

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

// The folder `area`/<suite>.<test>[.<suffix>] of the build tree, emptied
// first, so that tests never see each other's files or an earlier run's.
// Parameterised names keep their '/' out of the path.
inline std::filesystem::path freshTestDir(const std::string& area,
                                          const std::string& suffix = "") {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (!suffix.empty()) name += "." + suffix;
  std::replace(name.begin(), name.end(), '/', '_');
  const std::filesystem::path dir = std::filesystem::path(SCENEWATCH_BINARY_DIR) / area / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

#endif  // SCENEWATCH_TESTS_TEST_DIR_H_
