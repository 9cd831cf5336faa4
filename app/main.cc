// scenewatch: the interactive scene watcher. Keys in the window "DispImage"
// (Space: process a new photograph, l: restore the model from "ref.xml",
// Esc: quit), photograph names at the console. Takes the options of
// app/options.h; a word that is not an option is ignored.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "app/options.h"
#include "app/process_memory.h"
#include "app/prompt.h"
#include "app/run_guarded.h"
#include "app/session.h"
#include "app/stdio_console.h"
#include "app/window_display.h"

namespace {

bool environmentHas(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

}  // namespace

int main(int argc, char** argv) {
  tuneProcessMemory();
  const Tool tool = Tool::kInteractive;
  Options options;
  if (auto status = readCommandLine(tool, std::vector<std::string>(argv, argv + argc), options,
                                    std::cout, std::cerr)) {
    return *status;
  }
  // Without a display the window toolkit aborts the process with a dump;
  // say what is missing instead, and where to go without one.
  if (!environmentHas("DISPLAY") && !environmentHas("WAYLAND_DISPLAY")) {
    std::cerr << toolName(tool)
              << ": needs a graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                 "scenewatch-batch processes photographs without one\n";
    return kExitFailure;
  }
  if (options.threads > 0) cv::setNumThreads(options.threads);
  return runGuarded(
      [&options] {
        StdioConsole console(stdin, stdout);
        PromptImageSource source(console);
        WindowDisplay display;
        Session session(display, console, source, options.session);
        console.Write(optionsInForceLine(options));
        if (options.load) session.LoadCommand();
        return session.RunKeyLoop();
      },
      toolName(tool), stdout, stderr);
}
