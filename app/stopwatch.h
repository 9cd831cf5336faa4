// Wall-clock time of the stages the front ends report, from the monotonic
// clock, so a change of the calendar time never shows as a stage's length.
#ifndef SCENEWATCH_APP_STOPWATCH_H_
#define SCENEWATCH_APP_STOPWATCH_H_

#include <chrono>

// Started on construction; Restart() starts it again.
class Stopwatch {
 public:
  Stopwatch() : start_(Clock::now()) {}

  void Restart() { start_ = Clock::now(); }

  // Time since the (re)start, in milliseconds and in seconds.
  double ElapsedMs() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  }
  double ElapsedS() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_;
};

#endif  // SCENEWATCH_APP_STOPWATCH_H_
