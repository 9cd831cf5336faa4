#include "app/stdio_console.h"

#include <termios.h>
#include <unistd.h>

StdioConsole::StdioConsole(std::FILE* in, std::FILE* out)
    : in_(in), out_(out), in_is_terminal_(isatty(fileno(in)) == 1) {}

std::optional<std::string> StdioConsole::ReadLine(std::size_t max_chars) {
  std::fflush(out_);
  if (in_is_terminal_) {
    // A terminal in canonical mode hands over whole lines, and every read
    // below consumes its line to the end, so the stream's own buffer is empty
    // here and flushing the terminal's queue drops all typed-ahead input.
    tcflush(fileno(in_), TCIFLUSH);
  }
  std::string line;
  int c = EOF;
  while (line.size() < max_chars && (c = std::getc(in_)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') return line;
  }
  if (line.empty() && max_chars > 0) return std::nullopt;  // end of input
  if (line.size() < max_chars) {
    // The last line ended without a newline: it is a whole line all the same.
    line.push_back('\n');
    return line;
  }
  // The line is longer than one read takes: drop the rest of it.
  while ((c = std::getc(in_)) != EOF && c != '\n') {
  }
  return line;
}

void StdioConsole::Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}
