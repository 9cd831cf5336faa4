// What the benchmarks that run whole sessions share: a display and a
// console that do nothing (no window, no console lines to print), and the
// median of a sample.
#ifndef SCENEWATCH_BENCH_BENCH_SESSION_H_
#define SCENEWATCH_BENCH_BENCH_SESSION_H_

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/session.h"

namespace benchsession {

class NullDisplay : public Display {
 public:
  void Show(const cv::Mat&) override {}
  int WaitKey(int) override { return -1; }
};

class NullConsole : public Console {
 public:
  std::optional<std::string> ReadLine(std::size_t) override { return std::nullopt; }
  void Write(const std::string&) override {}
};

// The median of `v` (the mean of the two middle values for an even count);
// 0 for an empty sample.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace benchsession

#endif  // SCENEWATCH_BENCH_BENCH_SESSION_H_
