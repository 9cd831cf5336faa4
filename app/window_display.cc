#include "app/window_display.h"

#include <clocale>

#include <opencv2/highgui.hpp>

namespace {

// Slice of a wait without time-out after which the window is checked for
// having been closed.
constexpr int kWindowPollMs = 100;

// Whether the window is still on the screen. Once the user has closed it,
// some back ends answer the question with an exception (Qt: "NULL
// guiReceiver"), which means no as well.
bool windowVisible() {
  try {
    return cv::getWindowProperty(kWindowName, cv::WND_PROP_VISIBLE) >= 1;
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace

WindowDisplay::WindowDisplay() {
  // The plain window mode: the mosaic and nothing else. The toolkit's
  // default (Qt's zoom toolbar and status bar) makes the window wider than
  // the mosaic and cuts it off on a 1280-pixel screen.
  cv::namedWindow(kWindowName, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
  open_ = true;
  // A GUI toolkit may switch the process to the user's locale when it starts
  // (Qt does). The prompt classifies characters in the C locale, and numbers
  // written to the console and the model file must not take a decimal comma.
  std::setlocale(LC_CTYPE, "C");
  std::setlocale(LC_NUMERIC, "C");
}

WindowDisplay::~WindowDisplay() { Close(); }

void WindowDisplay::Show(const cv::Mat& image) {
  if (!open_) return;
  cv::imshow(kWindowName, image);
  shown_ = true;
}

int WindowDisplay::WaitKey(int delay_ms) {
  if (!open_) return -1;
  if (delay_ms > 0) return cv::waitKey(delay_ms);
  for (;;) {
    const int key = cv::waitKey(kWindowPollMs);
    if (key != -1) return key;
    // Before the first image the window has no content yet, and some
    // back ends report such a window as not visible.
    if (shown_ && !windowVisible()) {
      open_ = false;
      return -1;
    }
  }
}

void WindowDisplay::Close() {
  if (!open_) return;
  open_ = false;
  try {
    cv::destroyAllWindows();
  } catch (const cv::Exception&) {
    // Already gone with the window the user closed.
  }
}
