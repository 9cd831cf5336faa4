// Diagnostics of the feature code and small utilities.
//
// Warnings are single lines, "Warning: ..." followed by the reporting
// module's source path and a line number; the operation then returns its
// failure value and the program goes on. A fatal error writes "Error: ", the
// message and a newline, then throws FatalError, which only the program's top
// level catches: the process ends with one clear message and a failure status
// instead of an abort, and destructors still run on the way out.
//
// Every line goes to one redirectable sink (standard error by default), so
// tests can capture what the feature code reports.
#ifndef SCENEWATCH_SIFT_UTILS_H_
#define SCENEWATCH_SIFT_UTILS_H_

#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Source paths that the diagnostics print, one per module.
constexpr const char* kSiftSourcePath = "SIFT/sift.cc";
constexpr const char* kKdtreeSourcePath = "SIFT/kdtree.cc";
constexpr const char* kMinpqSourcePath = "SIFT/minpq.cc";
constexpr const char* kXformSourcePath = "SIFT/xform.cc";
constexpr const char* kUtilsSourcePath = "SIFT/utils.cc";

using DiagnosticSink = std::function<void(const std::string& text)>;

// Replaces the sink of every diagnostic line; an empty sink restores standard
// error. Returns the previous sink. Not thread-safe: set it before work starts.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

// Writes one printf-formatted warning to the sink. The format carries its own
// "Warning: " prefix and newline, exactly as the message catalogue lists it.
void report_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Raised by error_exit; carries the whole "Error: ..." line without newline.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes "Error: ", the formatted message and a newline to the sink, then
// throws FatalError. Never returns.
[[noreturn]] void error_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Doubles the capacity of a growable array of `n` elements, keeping its
// contents. Returns the new capacity 2 * n; when memory runs out, warns,
// releases the array and returns 0.
int array_double_warn_failure();  // the warning of a failed growth; returns 0
template <typename T>
int array_double(std::vector<T>& array, int n) {
  // A capacity that the int result cannot hold fails like an allocation.
  if (n > std::numeric_limits<int>::max() / 2) {
    std::vector<T>().swap(array);
    return array_double_warn_failure();
  }
  try {
    array.resize(2 * static_cast<std::size_t>(n));
    return 2 * n;
  } catch (const std::bad_alloc&) {
    std::vector<T>().swap(array);
    return array_double_warn_failure();
  } catch (const std::length_error&) {
    std::vector<T>().swap(array);
    return array_double_warn_failure();
  }
}

#endif  // SCENEWATCH_SIFT_UTILS_H_
