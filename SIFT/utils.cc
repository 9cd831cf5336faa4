/*
 * Formats printf-style messages and hands each finished string to one shared sink, or to standard
 * error while that sink is empty. Warnings then return to the caller; a fatal error is written
 * first and thrown afterwards, so its text is out even if the exception is swallowed.
 */
#include "SIFT/utils.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

DiagnosticSink& sink() {
  static DiagnosticSink instance;
  return instance;
}

void emit(const std::string& text) {
  // Parallel searches may warn at once; keep each line whole.
  static std::mutex mutex;
  // Held while the sink runs, so a sink must not report a diagnostic itself: this mutex is not
  // recursive.
  const std::lock_guard<std::mutex> lock(mutex);
  if (sink()) {
    sink()(text);
  } else {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // writing pass.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  // One extra byte for the terminator vsnprintf writes: "abc" needs 4, then shrinks to 3.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// The line number the catalogue gives the failed growth of array_double.
constexpr int kArrayDoubleFailureLine = 173;

}  // namespace

DiagnosticSink set_diagnostic_sink(DiagnosticSink new_sink) {
  return std::exchange(sink(), std::move(new_sink));
}

void report_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  emit(text);
}

void error_exit(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = vformat(format, args);
  va_end(args);
  emit("Error: " + message + "\n");
  throw FatalError("Error: " + message);
}

int array_double_warn_failure() {
  report_warning("Warning: unable to allocate memory in array_double(), %s line %d\n",
                 kUtilsSourcePath, kArrayDoubleFailureLine);
  return 0;
}
