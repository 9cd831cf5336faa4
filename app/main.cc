// scenewatch: the interactive scene watcher. Keys in the window "DispImage"
// (Space: process a new photograph, l: restore the model from "ref.xml",
// Esc: quit), photograph names at the console. Takes no arguments; whatever
// is given is ignored.
#include <cstdio>

#include "app/prompt.h"
#include "app/run_guarded.h"
#include "app/session.h"
#include "app/stdio_console.h"
#include "app/window_display.h"

int main() {
  return runGuarded(
      [] {
        StdioConsole console(stdin, stdout);
        PromptImageSource source(console);
        WindowDisplay display;
        Session session(display, console, source);
        return session.RunKeyLoop();
      },
      "scenewatch", stdout, stderr);
}
