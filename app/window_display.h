// The interactive tool's window: "DispImage" through OpenCV's highgui.
#ifndef SCENEWATCH_APP_WINDOW_DISPLAY_H_
#define SCENEWATCH_APP_WINDOW_DISPLAY_H_

#include "app/session.h"

// Opens the window (automatic size) on construction and destroys every
// window on Close() or destruction.
class WindowDisplay : public Display {
 public:
  WindowDisplay();
  ~WindowDisplay() override;
  WindowDisplay(const WindowDisplay&) = delete;
  WindowDisplay& operator=(const WindowDisplay&) = delete;

  void Show(const cv::Mat& image) override;
  // A wait without time-out returns -1 once the user has closed the window,
  // instead of blocking for a key that can never come.
  int WaitKey(int delay_ms) override;
  void Close() override;

 private:
  bool open_ = false;
  bool shown_ = false;
};

#endif  // SCENEWATCH_APP_WINDOW_DISPLAY_H_
