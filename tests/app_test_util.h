// Scripted stand-ins for the window and the console, and per-test folders,
// shared by the application tests.
#ifndef SCENEWATCH_TESTS_APP_TEST_UTIL_H_
#define SCENEWATCH_TESTS_APP_TEST_UTIL_H_

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/session.h"
#include "file_util.h"
#include "test_dir.h"

namespace apptest {

// Keys to hand out, in order; a wait without time-out after the last key
// returns -1 (no key can come), a timed wait returns -1 at once.
class ScriptedDisplay : public Display {
 public:
  explicit ScriptedDisplay(std::vector<int> keys = {}) : keys_(keys.begin(), keys.end()) {}
  void Show(const cv::Mat& image) override { shown.push_back(image.clone()); }
  int WaitKey(int delay_ms) override {
    waits.push_back(delay_ms);
    if (delay_ms > 0 || keys_.empty()) return -1;
    const int key = keys_.front();
    keys_.pop_front();
    return key;
  }
  void Close() override { ++closed; }

  std::vector<cv::Mat> shown;  // every image shown, in order
  std::vector<int> waits;      // delay of every wait, in order
  int closed = 0;

 private:
  std::deque<int> keys_;
};

// Lines to answer the prompts with (each without its newline; the console
// adds it), read with the same rules as standard input: at most max_chars
// characters, the rest of a longer line dropped.
class ScriptedConsole : public Console {
 public:
  explicit ScriptedConsole(std::vector<std::string> lines = {})
      : lines_(lines.begin(), lines.end()) {}
  std::optional<std::string> ReadLine(std::size_t max_chars) override {
    ++reads;
    if (lines_.empty()) return std::nullopt;
    std::string line = lines_.front() + "\n";
    lines_.pop_front();
    if (line.size() > max_chars) line.resize(max_chars);
    return line;
  }
  void Write(const std::string& text) override { transcript += text; }
  std::size_t pending() const { return lines_.size(); }

  std::string transcript;
  int reads = 0;

 private:
  std::deque<std::string> lines_;
};

// A fresh, empty folder for the running test under the build tree.
inline std::filesystem::path makeTestDir() { return freshTestDir("app_test_tmp"); }

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(SCENEWATCH_TEST_DATA) / "app" / name;
}

inline std::string readBytes(const std::filesystem::path& path) { return fileutil::readFile(path); }

// Equal size, type and bytes.
inline bool sameImage(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  if (a.empty()) return true;
  return cv::countNonZero(cv::Mat(a != b).reshape(1)) == 0;
}

// A fixture photograph read in colour; a test failure when it cannot be read.
inline cv::Mat colourFixture(const std::string& name) {
  cv::Mat image = cv::imread(fixture(name).string(), cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty()) << name;
  return image;
}

// `image` with the sensor noise of a camera: Gaussian, standard deviation
// `sigma` levels, a different draw for every `seed`.
inline cv::Mat noisy(const cv::Mat& image, double sigma, std::uint64_t seed) {
  cv::Mat noise(image.size(), CV_16SC3);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
  cv::Mat out;
  cv::add(image, noise, out, cv::noArray(), CV_8UC3);
  return out;
}

// Hands out photographs held in memory, in order.
class MemorySource : public ImageSource {
 public:
  void Add(const cv::Mat& image, const std::string& name) { photos_.push_back({image, name}); }
  std::optional<SourceImage> NextImage(std::string& error) override {
    if (next_ >= photos_.size()) {
      error = "no photograph left";
      return std::nullopt;
    }
    const SourceImage& photo = photos_[next_++];
    return SourceImage{photo.image.clone(), photo.name};
  }
  std::size_t left() const { return photos_.size() - next_; }

 private:
  std::vector<SourceImage> photos_;
  std::size_t next_ = 0;
};

}  // namespace apptest

#endif  // SCENEWATCH_TESTS_APP_TEST_UTIL_H_
