// The process's console for the interactive tool: standard input and output.
#ifndef SCENEWATCH_APP_STDIO_CONSOLE_H_
#define SCENEWATCH_APP_STDIO_CONSOLE_H_

#include <cstdio>
#include <optional>
#include <string>

#include "app/session.h"

// Reads lines from `in` and writes the dialogue to `out`, flushing after
// every write so a prompt shows before the program blocks on input.
//
// When `in` is a terminal, whatever was typed ahead is discarded before each
// line is read, so keys pressed while a photograph was processed never answer
// the next prompt. When it is a pipe or a file, each read takes the next
// line, so the tool can be scripted.
class StdioConsole : public Console {
 public:
  StdioConsole(std::FILE* in, std::FILE* out);
  std::optional<std::string> ReadLine(std::size_t max_chars) override;
  void Write(const std::string& text) override;

 private:
  std::FILE* in_;
  std::FILE* out_;
  bool in_is_terminal_;
};

#endif  // SCENEWATCH_APP_STDIO_CONSOLE_H_
