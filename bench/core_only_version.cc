// The yardstick of the start-up benchmark: a C++ program that links OpenCV's
// core module only and prints its version, as `--version` does.
#include <cstdio>

#include <opencv2/core/utility.hpp>

int main() {
  std::printf("core-only %s\n", cv::getVersionString().c_str());
  return 0;
}
