// scenewatch: the interactive scene watcher. Keys in the window "DispImage"
// (Space: process a new photograph, l: restore the model from "ref.xml",
// Esc: quit), photograph names at the console. Takes no arguments.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include <opencv2/core.hpp>

#include "SIFT/utils.h"
#include "app/prompt.h"
#include "app/session.h"
#include "app/stdio_console.h"
#include "app/window_display.h"

namespace {

// Exit status after an error that ended the run.
constexpr int kExitFailure = 1;

// One line of an exception's text: OpenCV's messages end with a newline.
std::string oneLine(const char* text) {
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  return line;
}

}  // namespace

int main() {
  try {
    StdioConsole console(stdin, stdout);
    PromptImageSource source(console);
    WindowDisplay display;
    Session session(display, console, source);
    return session.RunKeyLoop();
  } catch (const FatalError&) {
    // The feature code has already written its "Error: ..." line.
    std::fflush(stdout);
    return kExitFailure;
  } catch (const cv::Exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "scenewatch: stopped by an OpenCV error: %s\n", oneLine(e.what()).c_str());
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "scenewatch: stopped: out of memory\n");
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "scenewatch: stopped by an error: %s\n", oneLine(e.what()).c_str());
  }
  return kExitFailure;
}
