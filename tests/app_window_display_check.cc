// Checks the real window's key wait when the window goes away: a wait
// without time-out must return -1 (so the key loop ends) instead of blocking
// for a key that can never come. Needs a display; run by app_window_test.sh.
//
//   app_window_display_check
// Exit status 0 when the wait returned -1, 1 otherwise; an alarm ends a
// wait that blocks.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <opencv2/highgui.hpp>

#include "app/window_display.h"

namespace {

void onAlarm(int) {
  static const char message[] = "the wait without time-out blocked after the window closed\n";
  (void)!write(2, message, sizeof message - 1);
  std::_Exit(1);
}

}  // namespace

int main() {
  WindowDisplay display;
  display.Show(cv::Mat(768, 1024, CV_8UC3, cv::Scalar(0, 128, 255)));
  if (display.WaitKey(300) != -1) {
    std::fprintf(stderr, "a key came from nowhere\n");
    return 1;
  }
  // What the user's close button does to the window.
  cv::destroyWindow(kWindowName);
  std::signal(SIGALRM, onAlarm);
  alarm(20);
  const int key = display.WaitKey(0);
  alarm(0);
  if (key != -1) {
    std::fprintf(stderr, "the wait returned %d, not -1\n", key);
    return 1;
  }
  std::printf("the wait without time-out ended with -1 after the window closed\n");
  return 0;
}
