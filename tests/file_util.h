// Whole files read into memory, for the tests and benchmarks that compare
// what the tools wrote (no test framework here, so that the benchmarks can
// include it too).
#ifndef SCENEWATCH_TESTS_FILE_UTIL_H_
#define SCENEWATCH_TESTS_FILE_UTIL_H_

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fileutil {

// The bytes of the file at `path`, unchanged (no newline translation); empty
// when it cannot be opened, so that a test comparing contents reports the
// missing file as a difference.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` as the whole content of the file at `path` (created or
// truncated), unchanged. A test that must know the write happened checks
// the file afterwards.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace fileutil

#endif  // SCENEWATCH_TESTS_FILE_UTIL_H_
