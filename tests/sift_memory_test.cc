// The memory the extraction keeps between calls: the first call on a
// photograph grows the process by its pyramids' level buffers and little
// else. Its own program, so that no earlier call has laid the buffers out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/sift.h"

namespace {

// Resident memory of this process, in bytes.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The octaves share six full-size levels (the first and the last two
// Gaussian levels and the three differences that do not take a Gaussian
// level's place) and keep three Gaussian levels of each octave, a third of
// a level more in all: ten levels of the photograph's size, and the grey
// base image (one more) beside them. With all five differences in levels of
// their own the growth passed thirteen levels.
TEST(SiftMemory, FirstCallGrowsByLessThanTwelveLevelsOfThePhotograph) {
  const std::string path = std::string(SCENEWATCH_TEST_DATA) + "/sift/path-crop-640x480.jpg";
  const cv::Mat crop = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(crop.empty()) << "cannot read " << path;
  cv::Mat photo;
  cv::resize(crop, photo, cv::Size(800, 600), 0, 0, cv::INTER_CUBIC);
  // One thread: the per-thread buffers of the other stages stay small.
  cv::setNumThreads(1);
  std::vector<Feature> features;
  const std::size_t before = residentBytes();
  ASSERT_GT(extract_features(photo, features, 1.6, 0.15), 0);
  const std::size_t grown = residentBytes() - before;
  const double level = 800.0 * 600.0 * sizeof(float);
  RecordProperty("grown_bytes", static_cast<int>(grown));
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow of every touched byte grows the process too:
  // the growth measures its bookkeeping, not the buffers.
  (void)grown;
  (void)level;
#else
  EXPECT_LT(static_cast<double>(grown), 12.0 * level) << grown << " bytes";
  // The measure sees the buffers at all.
  EXPECT_GT(static_cast<double>(grown), 9.0 * level) << grown << " bytes";
#endif
  cv::setNumThreads(-1);
}

}  // namespace
