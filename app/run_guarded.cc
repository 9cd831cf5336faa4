/*
 * Sorts what escapes the body by type, specific handlers first; all but FatalError's set a reason
 * that one shared exit path prints.
 */
#include "app/run_guarded.h"

#include <exception>
#include <new>

#include <opencv2/core.hpp>

#include "SIFT/utils.h"

namespace {

// OpenCV's messages end with a newline and may span lines: one line.
std::string oneLine(const char* text) {
  std::string line = text ? text : "";
  // Trimmed before the loop below, which would turn a final newline into a trailing space:
  // "a\nb\n" becomes "a b".
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

int runGuarded(const std::function<int()>& body, const std::string& program, std::FILE* out,
               std::FILE* err) {
  std::string reason;
  try {
    return body();
  } catch (const FatalError&) {
    std::fflush(out);
    return kExitFailure;
  } catch (const cv::Exception& e) {
    // Must precede the handler for std::exception, its base class, or the prefix is lost.
    reason = "OpenCV error: " + oneLine(e.what());
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  } catch (const std::exception& e) {
    reason = oneLine(e.what());
  } catch (...) {
    reason = "unknown error";
  }
  // Flushed before err is written, so the dialogue comes first where both share a terminal.
  std::fflush(out);
  std::fprintf(err, "%s: stopped: %s\n", program.c_str(), reason.c_str());
  std::fflush(err);
  return kExitFailure;
}
