/*
 * Turns the words of a command line into checked options, or into the help, the version or a usage
 * error. One table of rows drives it: the parser looks an option up by name and lets the row's
 * function store the value, and the help prints the same rows for the tool that asks. Each value
 * is tested as it is stored; rules between options, folders and hook commands are tested once
 * every argument has been read. readCommandLine ties the steps together and gives either nothing,
 * meaning run, or an exit status. The parser also records the options given, which
 * optionsInForceLine prints later.
 */
#include "app/options.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>

#include <opencv2/core.hpp>

#include "app/hooks.h"
#include "app/held_update.h"
#include "app/jitter_guard.h"
#include "app/report.h"
#include "app/photo_file.h"

#ifndef SCENEWATCH_VERSION
// The build may define this as a string literal; without it --version prints "scenewatch unknown"
// rather than failing to compile.
#define SCENEWATCH_VERSION "unknown"
#endif

namespace {

// Which tools take an option: a set of bits, one per Tool.
constexpr unsigned bit(Tool tool) { return 1u << static_cast<unsigned>(tool); }
// The values for a row's `tools` field. The parser and the help both test them with `tools &
// bit(tool)`, so an option refused by a tool is also left out of that tool's help.
constexpr unsigned kInteractiveOnly = bit(Tool::kInteractive);
constexpr unsigned kBatchOnly = bit(Tool::kBatch);
constexpr unsigned kBothTools = kInteractiveOnly | kBatchOnly;

// Largest thread count accepted: far above any machine's cores, low enough
// that a typing error ("--threads 40000") is caught.
constexpr int kMaxThreads = 1024;
// Largest run of detections before a relearning that is accepted.
constexpr int kMaxRelearnAfter = 1000000;
// Largest least blob size accepted: more pixels than any working frame has.
constexpr std::int64_t kMaxMinBlob = 100000000;
// The help of --after-object names the margin held back.
static_assert(kHeldMargin == 4, "update the help of --after-object");
// The help of --jitter-radius names its largest value.
static_assert(kMaxJitterRadius == 10, "update the help of --jitter-radius");

// Width of --help's lines and the column where the help of an option starts.
constexpr std::size_t kUsageWidth = 79;
// An option whose name and value word end less than two columns before this one has its help start
// on the next line.
constexpr std::size_t kHelpColumn = 24;

// A value from the command line as shown in a message: quoted, and with
// control and non-ASCII bytes written as \xNN, so that no value can break
// the message's line or send terminal codes.
std::string quote(const std::string& value) {
  std::string quoted = "'";
  // Read as unsigned, so that bytes from 0x80 up compare as 128 to 255 and print as two
  // hexadecimal digits; a negative char would be widened to eight.
  for (const unsigned char c : value) {
    // The backslash and the quote are escaped too, so a written \xNN can't be mistaken for the
    // same characters typed by the user. The value a'b is shown as 'a\x27b'.
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == '\'') {
      // Room for the backslash, the x, two digits and the closing zero.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "'";
}

// A value as the line of options in force shows it: as given when that is
// unambiguous, quoted otherwise.
std::string shown(const std::string& value) {
  // Comparing with quote's own result catches every byte it would escape. Blanks need their own
  // test because quote leaves a space as it is. An empty value is not plain and is shown as ''.
  const bool plain = !value.empty() && value.find_first_of(" \t'\\") == std::string::npos &&
                     quote(value) == "'" + value + "'";
  return plain ? value : quote(value);
}

// A whole number in decimal digits only (no sign, no spaces, no fraction),
// from `min` to `max`; nothing otherwise.
std::optional<std::int64_t> WholeNumber(const std::string& text, std::int64_t min,
                                        std::int64_t max) {
  // Eighteen digits are at most 999999999999999999, which fits a signed 64-bit number, so the loop
  // below can't overflow. Leading zeros count towards the limit but are otherwise accepted: "007"
  // is 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Both bounds are included.
  if (value < min || value > max) return std::nullopt;
  return value;
}

// A decimal number ("12", "12.5", ".5"): digits with at most one point,
// no sign, no exponent; nothing otherwise.
std::optional<double> decimalNumber(const std::string& text) {
  // A point alone has no digits to convert. "5." and ".5" both pass, unlike in decimalSeconds,
  // which wants digits on both sides of a point.
  if (text.empty() || text.size() > 24 || text == ".") return std::nullopt;
  bool point = false;
  for (const char c : text) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // By now the text holds digits and at most one point, so strtod reads all of it and its end
  // pointer isn't needed. It can't meet a sign, an exponent, "nan" or "inf".
  return std::strtod(text.c_str(), nullptr);
}

// Cuts `text` at every separator and keeps empty parts, so the number of parts is the number of
// separators plus one: "1,,2" gives three parts and an empty text gives one empty part. The --rect
// row relies on this to count its values.
std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Reads a mask image: any file the photograph loader takes; a pixel is
// watched where any of its channels is non-zero.
std::optional<std::string> loadMask(const std::string& path, FrameOptions& frame) {
  std::string reason;
  // The mask is read while the command line is parsed, so an unreadable file is a usage error
  // before any photograph is touched. `frame` is changed only after the read has succeeded.
  const cv::Mat image = readPhotoFile(path, reason);
  if (image.empty()) return "cannot read " + quote(path) + ": " + reason;
  cv::Mat grey;
  cv::transform(image, grey, cv::Matx13f(1, 1, 1));  // saturates: 0 only where all are 0
  // Gives 255 where the sum isn't zero and 0 elsewhere. A pixel (0, 0, 3) sums to 3 and is
  // watched; (200, 200, 200) saturates to 255 and is watched as well.
  cv::compare(grey, 0, frame.mask, cv::CMP_NE);
  frame.mask_name = path;
  return std::nullopt;
}

// What a row's store function returns: nothing when the value was taken,
// otherwise what was expected (the parser puts the option's name before it).
using StoreError = std::optional<std::string>;

// A number of seconds in decimal digits with an optional fraction ("2",
// "0.5"), at most a year; nothing otherwise.
std::optional<double> decimalSeconds(const std::string& text) {
  // These checks also keep std::stod below from throwing: there is at least one digit, and 18
  // characters can't leave the range of a double.
  if (text.empty() || text.size() > 18 || text.front() == '.' || text.back() == '.') {
    return std::nullopt;
  }
  bool point = false;
  for (const char c : text) {
    // A second point falls through to the digit test and is refused there.
    if (c == '.' && !point) {
      point = true;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  const double value = std::stod(text);
  // A year is 31536000 seconds, and exactly that is still accepted. Zero passes too; rows that
  // need more than zero test it themselves.
  if (value > 365.0 * 24 * 3600) return std::nullopt;
  return value;
}

// The largest number of hooks running at once.
constexpr int kMaxHookJobs = 64;

// Defaults of the watch options, for the check that they come with --watch.
const Options kDefaults;

// One option as the parser and the help see it. A new option is a new row; both find it by walking
// the table. `store` is a plain function pointer, so a row's lambda can't capture anything and
// reaches the options through its argument alone. What it returns is printed after the option's
// name and a colon.
struct OptionRow {
  const char* name;    // "--threads"
  const char* value;   // the word for its value in --help ("N"), null for a flag
  unsigned tools;      // the tools that take it (bits of Tool)
  const char* group;   // heading it is listed under in --help
  const char* help;    // one sentence or more, wrapped by --help
  // Stores the value (empty for a flag) into the options.
  StoreError (*store)(const std::string& value, Options& options);
};

// Headings of --help, in the order of their first row.
constexpr const char* kGeneral = "Options";
// Rows under one heading must stand together in kOptionRows: usageText prints a heading each time
// it differs from that of the row listed before.
constexpr const char* kWatching = "Watching a folder";
constexpr const char* kCamera = "Camera photographs";
constexpr const char* kAccuracy =
    "Alignment and background model (see \"Choosing settings\" in the README)";

// A decimal number strictly between 0 and 1 ("0.04", ".5", "4e-2"); nothing
// otherwise (signs, spaces, hexadecimal, "nan" and "inf" included).
std::optional<double> fraction(const std::string& text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  // The first character must be a digit or a point, which shuts out what strtod would otherwise
  // accept: leading spaces, signs, "nan" and "inf". The cast is needed because isdigit is
  // undefined for negative char values.
  if (!(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return std::nullopt;
  // strtod reads "0x.8" as a hexadecimal 0.5, so an x anywhere refuses the text.
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Anything strtod left unread, as in "0.5abc", makes the whole value wrong.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Both ends are excluded. A number too small for a double, which strtod turns into 0, is refused
  // here too.
  if (!(value > 0 && value < 1)) return std::nullopt;
  return value;
}

// The options. Their order is the order of --help.
const OptionRow kOptionRows[] = {
    {"--load", nullptr, kBothTools, kGeneral,
     "restore the model from \"ref.xml\" in the working folder first (the l command); every "
     "photograph is then processed",
     [](const std::string&, Options& o) -> StoreError {
       o.load = true;
       return std::nullopt;
     }},
    {"--workdir", "DIR", kBothTools, kGeneral,
     "folder of \"ref.xml\" and of the result images (default: the current folder)",
     [](const std::string& v, Options& o) -> StoreError {
       // Neither emptiness nor existence is tested here; Options::Check does both, which also
       // covers a folder that was never given on the command line.
       o.session.work_dir = v;
       return std::nullopt;
     }},
    {"--keep-results", "DIR", kBatchOnly, kGeneral,
     "also keep each processed photograph's result images and the 1024 x 768 mosaic "
     "(mosaic.png) under DIR, one folder per photograph, named NN-NAME in run order (at least "
     "two digits; the initialising first photograph has no results); DIR must not hold an "
     "earlier run's folders",
     [](const std::string& v, Options& o) -> StoreError {
       // An empty name has to be refused here, because Options::Check takes an empty string to
       // mean that the option wasn't given. The same holds for --report and --watch.
       if (v.empty()) return std::string("expected a folder, not an empty name");
       o.keep_results = v;
       return std::nullopt;
     }},
    {"--report", "DIR", kBatchOnly, kGeneral,
     "write a report to look at in a browser: DIR/index.html (summary, area timeline, stage "
     "times, thumbnails, events) and its images, rewritten after each photograph; the page "
     "works offline",
     [](const std::string& v, Options& o) -> StoreError {
       if (v.empty()) return std::string("expected a folder, not an empty name");
       o.report = v;
       return std::nullopt;
     }},
    {"--json", nullptr, kBatchOnly, kGeneral,
     "one JSON object per photograph on standard output instead of the console lines",
     [](const std::string&, Options& o) -> StoreError {
       o.json = true;
       return std::nullopt;
     }},
    {"--seed", "N", kBothTools, kGeneral,
     "fixed RANSAC seed, a whole number from 0 to 4294967295, for reproducible runs",
     [](const std::string& v, Options& o) -> StoreError {
       // The upper bound is the largest 32-bit unsigned number, so the cast below loses nothing.
       const auto seed = WholeNumber(v, 0, UINT32_MAX);
       if (!seed) return "expected a whole number from 0 to 4294967295, not " + quote(v);
       o.session.ransac_seed = static_cast<std::uint32_t>(*seed);
       return std::nullopt;
     }},
    {"--threads", "N", kBothTools, kGeneral,
     "number of threads, a whole number from 1 to 1024 (default: all cores)",
     [](const std::string& v, Options& o) -> StoreError {
       // Zero is refused as a value, though Options::Check lets it pass: there it stands for no
       // --threads at all, and the tool then leaves OpenCV's thread count alone.
       const auto threads = WholeNumber(v, 1, kMaxThreads);
       if (!threads) {
         return "expected the number of threads, a whole number from 1 to " +
                std::to_string(kMaxThreads) + ", not " + quote(v);
       }
       o.threads = static_cast<int>(*threads);
       return std::nullopt;
     }},
    {"--watch", "DIR", kBatchOnly, kWatching,
     "after the photographs given (if any), process the photographs in DIR that the working "
     "folder's journal (watch.journal) does not hold, in name order, then every photograph "
     "that arrives in DIR, in arrival order, until SIGINT or SIGTERM; a photograph counts "
     "once it is closed after writing or renamed into DIR. A restart goes on where the last "
     "run stopped, restoring the model from \"ref.xml\"",
     [](const std::string& v, Options& o) -> StoreError {
       if (v.empty()) return std::string("expected a folder, not an empty name");
       o.watch_dir = v;
       return std::nullopt;
     }},
    {"--pattern", "GLOB", kBatchOnly, kWatching,
     "take only the names that match GLOB (a shell pattern, case-insensitive; repeatable; "
     "default: *.png *.jpg *.jpeg *.jpe *.bmp *.dib); names starting with \".\" or ending in "
     ".tmp, .part or ~ are never taken",
     [](const std::string& v, Options& o) -> StoreError {
       if (v.empty()) return std::string("expected a pattern, not an empty one");
       // Adds to the list, so that several --pattern options are all in force.
       o.patterns.push_back(v);
       return std::nullopt;
     }},
    {"--poll", "SEC", kBatchOnly, kWatching,
     "look for new photographs every SEC seconds instead of through inotify, and take a file "
     "once its size and modification time were the same on two looks (done anyway, every 2 "
     "s, on network and FUSE file systems)",
     [](const std::string& v, Options& o) -> StoreError {
       const auto seconds = decimalSeconds(v);
       // decimalSeconds lets 0 through, hence the second test. An unset poll_s means that --poll
       // wasn't given.
       if (!seconds || *seconds <= 0) return "expected a number of seconds above 0, not " + quote(v);
       o.poll_s = *seconds;
       return std::nullopt;
     }},
    {"--on-detect", "CMD", kBatchOnly, kWatching,
     "run CMD after each photograph with an object. CMD is split into words as a shell "
     "would split it (quotes, backslashes) and run without a shell; in the words %f is the "
     "photograph, %n its place in the run, %a the counted area, %x %y %w %h the box of the "
     "counted pixels, %t the time of the decision (UTC), %r the kept-results folder and %% a "
     "percent sign. The hook reads the photograph's JSON record on its standard input and "
     "finds SCENEWATCH_PHOTO, SCENEWATCH_AREA and SCENEWATCH_EVENT (detect or clear) in its "
     "environment; its output goes to standard error. An empty CMD is no hook",
     [](const std::string& v, Options& o) -> StoreError {
       // Kept as typed. The command is split and tested in Options::Check, once all options are
       // known.
       o.on_detect = v;
       return std::nullopt;
     }},
    {"--on-clear", "CMD", kBatchOnly, kWatching,
     "run CMD after the first photograph without an object that follows one or more with "
     "one (the end of an event), as --on-detect does",
     [](const std::string& v, Options& o) -> StoreError {
       o.on_clear = v;
       return std::nullopt;
     }},
    {"--cooldown", "SEC", kBatchOnly, kWatching,
     "run --on-detect at most once per SEC seconds; the calls in between are reported as "
     "suppressed (default 0: every time)",
     [](const std::string& v, Options& o) -> StoreError {
       const auto seconds = decimalSeconds(v);
       // Unlike --poll and --hook-timeout this takes 0, which means no pause between calls.
       if (!seconds) return "expected a number of seconds, not " + quote(v);
       o.cooldown_s = *seconds;
       return std::nullopt;
     }},
    {"--hook-jobs", "N", kBatchOnly, kWatching,
     "hooks running at once, 1 to 64 (default 2); up to 16 more wait their turn, further ones "
     "are reported and dropped. Hooks never hold up the photographs",
     [](const std::string& v, Options& o) -> StoreError {
       const auto jobs = WholeNumber(v, 1, kMaxHookJobs);
       if (!jobs) {
         return "expected a whole number from 1 to " + std::to_string(kMaxHookJobs) + ", not " +
                quote(v);
       }
       o.hook_jobs = static_cast<int>(*jobs);
       return std::nullopt;
     }},
    {"--hook-timeout", "SEC", kBatchOnly, kWatching,
     "a hook still running after SEC seconds gets SIGTERM, and SIGKILL 5 s later (default "
     "30); its exit status, duration and any time-out are reported",
     [](const std::string& v, Options& o) -> StoreError {
       const auto seconds = decimalSeconds(v);
       if (!seconds || *seconds <= 0) return "expected a number of seconds above 0, not " + quote(v);
       o.hook_timeout_s = *seconds;
       return std::nullopt;
     }},
    {"--work-size", "WxH|N", kBothTools, kCamera,
     "resize every photograph before anything else happens to it: to exactly W x H pixels, or "
     "so that its longer side is N pixels with the aspect kept (shrinking by area "
     "interpolation, enlarging bicubic); features, alignment, the model, \"ref.xml\" and the "
     "result images are then of that size (default: the photographs' own size)",
     [](const std::string& v, Options& o) -> StoreError {
       WorkSize& size = o.session.frame.work_size;
       // Clears what an earlier --work-size stored, so that the two forms never mix: after
       // "800x600" and then "1024" only the longer side is set.
       size = WorkSize();
       const std::size_t x = v.find_first_of("xX");
       // Used for N as well as for W and H, so all three have the same range, 1 to 65536.
       const auto side = [](const std::string& t) { return WholeNumber(t, 1, 1 << 16); };
       if (x == std::string::npos) {
         const auto n = side(v);
         if (!n) return "expected WxH or N in whole pixels from 1 to 65536, not " + quote(v);
         size.longer_side = static_cast<int>(*n);
       } else {
         // Only the first x separates. In "800x600x2" the height would be "600x2", which is no
         // whole number, so the value is refused.
         const auto w = side(v.substr(0, x)), h = side(v.substr(x + 1));
         if (!w || !h) return "expected WxH or N in whole pixels from 1 to 65536, not " + quote(v);
         size.width = static_cast<int>(*w);
         size.height = static_cast<int>(*h);
       }
       return std::nullopt;
     }},
    {"--rect", "X,Y,W,H|all", kBothTools, kCamera,
     "count the changed pixels in this rectangle: in working-size pixels, or in percent of the "
     "frame when every value carries % (10%,10%,80%,80%); all is the whole frame; clipped to "
     "the frame (default: 80,80,640,440); the outline then traces exactly what is counted",
     [](const std::string& v, Options& o) -> StoreError {
       RectSpec rect;
       if (v == "all") {
         // The RectSpec is stored just as it was constructed; its default state stands for the
         // whole frame.
         o.session.frame.rect = rect;
         return std::nullopt;
       }
       const std::vector<std::string> parts = splitAt(v, ',');
       const std::string expected =
           "expected X,Y,W,H in whole pixels, X%,Y%,W%,H% or all, not " + quote(v);
       // Four parts are required before the loop below indexes `parts`. Empty parts are counted by
       // splitAt and refused later as numbers, so "80,,640,440" gets the same message.
       if (parts.size() != 4) return expected;
       int percents = 0;
       double values[4];
       for (int i = 0; i < 4; ++i) {
         std::string part = parts[i];
         const bool percent = !part.empty() && part.back() == '%';
         // The sign is taken off, since the number readers accept digits and a point only.
         if (percent) part.pop_back();
         percents += percent;
         // Percentages may have a fraction. For pixels this result is replaced by the stricter
         // whole-number reading, so "12.5%" is taken and "12.5" is refused. Neither reader accepts
         // a sign, so a rectangle can't start left of or above the frame.
         std::optional<double> value = decimalNumber(part);
         if (!percent) {
           const auto pixels = WholeNumber(part, 0, 1 << 30);
           value = pixels ? std::optional<double>(static_cast<double>(*pixels)) : std::nullopt;
         }
         if (!value) return expected;
         values[i] = *value;
       }
       // Counts the values that carried a percent sign: "10%,10,80%,80%" gives 3 and is refused,
       // because one unit applies to the whole rectangle.
       if (percents != 0 && percents != 4) {
         return "either every value in pixels or every value in percent, not " + quote(v);
       }
       // `percents` can only be 0 or 4 here.
       rect.unit = percents ? RectSpec::Unit::kPercent : RectSpec::Unit::kPixels;
       rect.x = values[0];
       rect.y = values[1];
       rect.width = values[2];
       rect.height = values[3];
       o.session.frame.rect = rect;
       return std::nullopt;
     }},
    {"--mask", "FILE", kBothTools, kCamera,
     "count only where this image (PNG, JPEG or BMP, of the photographs' aspect) is not black; "
     "it is resized to the working size by nearest neighbour, and the outline traces the "
     "counted region",
     [](const std::string& v, Options& o) -> StoreError { return loadMask(v, o.session.frame); }},
    {"--min-area", "N|P%", kBothTools, kCamera,
     "an object is present when at least N changed pixels are counted, or P percent of the "
     "pixels watched (default: 100)",
     [](const std::string& v, Options& o) -> StoreError {
       MinArea& area = o.session.frame.min_area;
       const bool percent = !v.empty() && v.back() == '%';
       // Drops the last character, meant to be the percent sign; "0.5%" leaves "0.5". For a pixel
       // count the result is replaced below. With an empty value the length wraps round to the
       // largest size, substr then gives an empty string, and the value is refused.
       std::optional<double> value = decimalNumber(v.substr(0, v.size() - 1));
       if (!percent) {
         // Read from the whole of `v`, not the shortened text: "100" is 100 pixels, not 10.
         const auto pixels = WholeNumber(v, 0, INT64_C(1) << 40);
         value = pixels ? std::optional<double>(static_cast<double>(*pixels)) : std::nullopt;
       }
       if (!value) {
         return "expected a whole number of pixels or a percentage (0.5%), not " + quote(v);
       }
       area.value = *value;
       area.percent = percent;
       return std::nullopt;
     }},
    {"--robust", nullptr, kBothTools, kAccuracy,
     "the settings recommended for watching real scenes: --reference first, --after-object "
     "hold-back, --relearn-after 20, --contrast-threshold 0.04, --light-guard, --jitter-radius "
     "1, --shadow-ratio 0.38, --blob-inside 0.15 and --min-blob 30; any of these given as "
     "well keeps its own value, wherever it stands",
     // The settings themselves are applied before the other options (see
     // parseCommandLine).
     [](const std::string&, Options&) -> StoreError { return std::nullopt; }},
    {"--reference", "MODE", kBothTools, kAccuracy,
     "what each photograph is aligned to: previous (the previous aligned photograph, the "
     "default), first (the photograph that started the model, or the background of a model "
     "loaded) or background (the model's current background image)",
     [](const std::string& v, Options& o) -> StoreError {
       // The accepted words are those of parseReferenceMode; the message here and the help above
       // list them again and have to follow any change.
       const std::optional<ReferenceMode> mode = parseReferenceMode(v);
       if (!mode) return "expected previous, first or background, not " + quote(v);
       o.session.reference = *mode;
       return std::nullopt;
     }},
    {"--relearn-after", "N", kBothTools, kAccuracy,
     "after N photographs in a row with an object, keep the model as the Nth left it and save "
     "it instead of restoring the last one, so that a lasting change becomes background (with "
     "--after-object hold-back: a pixel held back in N photographs in a row keeps its updates "
     "from then on); a whole number from 1 to 1000000 (default: never)",
     [](const std::string& v, Options& o) -> StoreError {
       // Starts at 1, so never relearning can't be asked for with a number; it is what leaving the
       // option out means.
       const auto n = WholeNumber(v, 1, kMaxRelearnAfter);
       if (!n) {
         return "expected a whole number from 1 to " + std::to_string(kMaxRelearnAfter) +
                ", not " + quote(v);
       }
       o.session.relearn_after = static_cast<int>(*n);
       return std::nullopt;
     }},
    {"--after-object", "MODE", kBothTools, kAccuracy,
     "what the model keeps of a photograph with an object: restore (nothing, the model last "
     "saved is read back; the default) or hold-back (its update where the photograph shows "
     "the background, so that the background keeps adapting, with the update of the changed "
     "pixels and a margin of 4 pixels around them taken back; the model is then saved, and "
     "--relearn-after counts per pixel)",
     [](const std::string& v, Options& o) -> StoreError {
       const std::optional<AfterObject> mode = parseAfterObject(v);
       if (!mode) return "expected restore or hold-back, not " + quote(v);
       o.session.after_object = *mode;
       return std::nullopt;
     }},
    {"--contrast-threshold", "T", kBothTools, kAccuracy,
     "keypoint contrast threshold, a number between 0 and 1 (default 0.15); lower values find "
     "more features on small, soft or dark photographs, at the cost of time",
     [](const std::string& v, Options& o) -> StoreError {
       const std::optional<double> t = fraction(v);
       // The text says exclusive because fraction refuses both 0 and 1.
       if (!t) return "expected a number between 0 and 1 (exclusive), not " + quote(v);
       o.session.contrast_threshold = *t;
       return std::nullopt;
     }},
    {"--light-guard", nullptr, kBothTools, kAccuracy,
     "compare each photograph with the model after scaling its colours to the light of the "
     "background (the median brightness ratio over all pixels), so that a change of the light "
     "over the whole scene is not taken for an object",
     [](const std::string&, Options& o) -> StoreError {
       o.session.light_guard = true;
       return std::nullopt;
     }},
    {"--shadow-ratio", "T", kBothTools, kAccuracy,
     "a changed pixel that is a darker copy of the background, at least T times as bright "
     "(a number between 0 and 1; default: the model's own, 0.5 for a new model), is shadow, "
     "not change; a lower T also takes the darker shadow under a car for shadow",
     [](const std::string& v, Options& o) -> StoreError {
       const std::optional<double> t = fraction(v);
       if (!t) return "expected a number between 0 and 1 (exclusive), not " + quote(v);
       o.session.shadow_ratio = *t;
       return std::nullopt;
     }},
    {"--jitter-radius", "R", kBothTools, kAccuracy,
     "do not count a changed pixel whose colour fits the settled background (the strongest "
     "mode, holding at least 0.8 of the weight) of one of the pixels within R pixels of it (a "
     "square of side 2R + 1), so that edges a shaking camera moved by a pixel or two are not "
     "taken for an object; a whole number from 0 (off, the default) to 10",
     [](const std::string& v, Options& o) -> StoreError {
       // The limit comes from the guard's own header. If it changes, the static_assert near the
       // top stops the build until the help is brought up to date.
       const auto r = WholeNumber(v, 0, kMaxJitterRadius);
       if (!r) {
         return "expected a whole number from 0 to " + std::to_string(kMaxJitterRadius) +
                ", not " + quote(v);
       }
       o.session.jitter_radius = static_cast<int>(*r);
       return std::nullopt;
     }},
    {"--blob-inside", "F", kBothTools, kAccuracy,
     "count a blob of changed pixels (8-connected, after the median and closing) only when at "
     "least the share F of its pixels lies in the counting region, so that something passing "
     "outside whose edge or shadow reaches in is not taken for an object in it; the blobs left "
     "out are grey on the processed mask; a number from 0 (every blob counts, the default) to 1 "
     "(only blobs wholly inside)",
     [](const std::string& v, Options& o) -> StoreError {
       const std::optional<double> f = decimalNumber(v);
       // Only the upper end needs a test: decimalNumber takes no minus sign, so the value is never
       // below 0. Both 0 and 1 are allowed.
       if (!f || *f > 1) return "expected a number from 0 to 1, not " + quote(v);
       o.session.frame.blob_inside = *f;
       return std::nullopt;
     }},
    {"--min-blob", "N", kBothTools, kAccuracy,
     "count a blob of changed pixels only when it has at least N pixels (after the median and "
     "closing, in working-size pixels), so that specks such as edges a shaking camera moved do "
     "not add up to an object; the blobs left out are grey on the processed mask; a whole "
     "number from 0 to 100000000 (default 0: blobs of any size count)",
     [](const std::string& v, Options& o) -> StoreError {
       const auto n = WholeNumber(v, 0, kMaxMinBlob);
       if (!n) {
         return "expected a whole number from 0 to " + std::to_string(kMaxMinBlob) + ", not " +
                quote(v);
       }
       // The limit of 100000000 fits a 32-bit unsigned number, so the cast keeps the value.
       o.session.frame.min_blob = static_cast<unsigned>(*n);
       return std::nullopt;
     }},
};


// Finds a row by its exact name, or gives null. Abbreviations aren't accepted, and neither is
// "--name=value": the parser cuts that at the equals sign before it looks the name up.
const OptionRow* findRow(const std::string& name) {
  for (const OptionRow& row : kOptionRows) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// The part of the usage line after the tool's name, shared by --help and the message for an
// unknown option.
const char* synopsis(Tool tool) {
  return tool == Tool::kBatch ? "[OPTION]... PHOTO..." : "[OPTION]...";
}

// The paragraph --help prints under the usage line. It is one unbroken text, as appendWrapped
// chooses the line ends.
const char* description(Tool tool) {
  if (tool == Tool::kBatch) {
    return "Processes photographs of one scene in the given order, as the interactive tool does "
           "after one Space each, without a window. Without --load the first photograph "
           "initialises the background model and becomes the reference. With --watch DIR the "
           "photographs are optional and the run goes on with those of the folder DIR, as they "
           "arrive, until it is stopped.";
  }
  return "Watches one scene through still photographs: each photograph named at the console "
         "is aligned to the reference, compared with the background model and checked for an "
         "object. Needs a graphical display; scenewatch-batch processes photographs without "
         "one. Words that are not options are ignored.";
}

// The text --help prints after the options. Its "\n\n" survive the wrapping as blank lines between
// paragraphs. The records, keys and exit statuses it describes are written out by hand, so a
// change to any of them has to be made here as well.
const char* footer(Tool tool) {
  if (tool == Tool::kBatch) {
    return "With --json each line is one object: photo, index (1-based place on the command "
           "line), role (init or processed), features_new, features_ref, matched, homography "
           "(3 x 3, row by row, new photograph to reference), area, work_size ([width, height]), "
           "bbox ([x, y, w, h] of the counted pixels in working-size pixels of the aligned "
           "image, null when none), bbox_photo (the same box in the photograph's own "
           "pixels), object, model (saved, restored, save_failed, restore_failed, relearned "
           "or held_back), model_error when one failed, results_error "
           "when result images could not be written (also said on standard error), and ms "
           "(milliseconds per stage). Fields without meaning for the initialising photograph "
           "are null. A photograph that cannot be processed (unreadable, damaged, of another "
           "size) has a record with error and the other fields null.\n\n"
           "With --watch, hooks add records of kind \"hook\": event, photo, index, program, "
           "outcome (exited, signalled, not_started, dropped or suppressed), exit_status, "
           "signal, timed_out, killed, duration_ms; without --json each is one line on "
           "standard error.\n\n"
           "Exit status: 0 when every photograph was processed, 2 for a usage error, 1 when a "
           "photograph cannot be read, the model cannot be restored or saved, or another "
           "failure stops the run. With --watch the run goes on after such failures and ends "
           "on SIGINT or SIGTERM with 0, or 1 when any happened; a second signal ends it at "
           "once with 128 + the signal.";
  }
  return "Keys in the window \"DispImage\": Space processes a new photograph, whose name is "
         "asked at the console; l restores the model from \"ref.xml\"; Esc quits.\n\n"
         "Exit status: 0 after Esc, 2 for a usage error, 1 when the console's input ended at a "
         "prompt, there is no display, or an error stopped the tool.";
}

// Appends `text` wrapped to kUsageWidth, every line but the first indented
// by `indent` spaces (the first continues where the caller left it, at
// column `column`). Line breaks in `text` are kept.
void appendWrapped(std::string& out, const std::string& text, std::size_t indent,
                   std::size_t column) {
  std::istringstream paragraphs(text);
  std::string paragraph;
  bool first_paragraph = true;
  // One turn per line of `text`. The empty line between two "\n\n" makes a turn without words,
  // which adds just the line break and so leaves a blank line.
  while (std::getline(paragraphs, paragraph)) {
    if (!first_paragraph) {
      out += '\n';
      column = 0;
    }
    first_paragraph = false;
    std::istringstream words(paragraph);
    std::string word;
    bool line_start = true;
    while (words >> word) {
      // The 1 is the space before the word. At column 70 a word of 8 characters ends at 79 and
      // stays; one of 9 would reach 80 and moves to the next line. The first word of a line is
      // never moved, so a word too long for the width stands whole on its own line instead of
      // looping.
      if (!line_start && column + 1 + word.size() > kUsageWidth) {
        out += '\n' + std::string(indent, ' ');
        column = indent;
        line_start = true;
      }
      if (!line_start) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
      line_start = false;
    }
  }
  out += '\n';
}

}  // namespace

// The program's name as it appears in messages, the usage line and the version. It points to a
// string literal, so nobody has to free it.
const char* toolName(Tool tool) {
  return tool == Tool::kBatch ? "scenewatch-batch" : "scenewatch";
}

// Tests the rules that need more than one option or a look at the disk, and stops at the first one
// broken. `error` may be null when only the answer matters. Several tests repeat a range the
// parser has already applied; they hold for Options filled in by other code. It is const but not
// without effect: with --report it prepares the report's folder.
bool Options::Check(Tool tool, std::string* error) const {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const bool watching = !watch_dir.empty();
  if (!watching) {
    // Picks the first watch option that was set, to name it in the message. The numeric ones keep
    // no mark of having been given and are compared with their defaults, so one given with its
    // default value counts as not given.
    const char* watchOnly = !patterns.empty()                       ? "--pattern"
                            : poll_s                                ? "--poll"
                            : !on_detect.empty()                    ? "--on-detect"
                            : !on_clear.empty()                     ? "--on-clear"
                            : cooldown_s != kDefaults.cooldown_s     ? "--cooldown"
                            : hook_jobs != kDefaults.hook_jobs       ? "--hook-jobs"
                            : hook_timeout_s != kDefaults.hook_timeout_s ? "--hook-timeout"
                                                                    : nullptr;
    if (watchOnly) return fail(std::string(watchOnly) + " is an option of --watch DIR");
  } else {
    std::error_code ec;
    // The overload with an error code doesn't throw; a missing or unreachable folder simply gives
    // false.
    if (!std::filesystem::is_directory(watch_dir, ec)) {
      return fail("--watch: " + quote(watch_dir) + " is not an existing folder");
    }
    if (poll_s && *poll_s <= 0) return fail("--poll: expected a number of seconds above 0");
    if (hook_jobs < 1 || hook_jobs > kMaxHookJobs) {
      return fail("--hook-jobs: expected a whole number from 1 to " +
                  std::to_string(kMaxHookJobs));
    }
    if (hook_timeout_s <= 0) return fail("--hook-timeout: expected a number of seconds above 0");
    // Without a PATH the commands are looked up in the two usual folders.
    const char* path = std::getenv("PATH");
    for (const auto& [name, line] : {std::pair<const char*, const std::string&>{"--on-detect", on_detect},
                                     std::pair<const char*, const std::string&>{"--on-clear", on_clear}}) {
      std::string why;
      // The parsed command isn't kept; this call only finds out before the first photograph
      // whether the hook can be used, with the reason in `why`. An empty line is no hook and is
      // skipped.
      if (!line.empty() && !HookCommand::Parse(line, path ? path : "/usr/bin:/bin", why)) {
        return fail(std::string(name) + ": " + why);
      }
    }
  }
  // With --watch the photographs may all come from the folder, so none has to be named. With
  // --load one is enough, since the model exists already.
  if (tool == Tool::kBatch && !watching) {
    if (photos.empty()) return fail("PHOTO is required: name the photographs to process");
    if (!load && photos.size() < 2) {
      return fail(
          "without --load at least two photographs are needed: the first one only initialises "
          "the model");
    }
  } else if (tool == Tool::kInteractive && (json || !keep_results.empty() || !report.empty())) {
    return fail(std::string(json ? "--json" : !keep_results.empty() ? "--keep-results" : "--report") +
                " is an option of " + toolName(Tool::kBatch) + " only");
  }
  // 0 passes: it means that no count was chosen.
  if (threads < 0 || threads > kMaxThreads) {
    return fail("--threads: expected a whole number from 1 to " + std::to_string(kMaxThreads) +
                ", not " + std::to_string(threads));
  }
  std::error_code ec;
  if (session.work_dir.empty() || !std::filesystem::is_directory(session.work_dir, ec)) {
    return fail("--workdir: " + quote(session.work_dir) + " is not an existing folder");
  }
  std::string frame_error;
  if (!session.frame.Check(&frame_error)) return fail(frame_error);
  // With an exact working size the region is known before any photograph:
  // check it now rather than after the first one.
  const WorkSize& work = session.frame.work_size;
  // With --work-size N the other side follows from the photograph's aspect, so the region can't be
  // worked out yet and this test is skipped. When both sides are known, only the success of the
  // call and its message are used.
  if (work.width > 0 && work.height > 0 &&
      !resolveCountRegion(session.frame, cv::Size(work.width, work.height), fixedCountRect(),
                          frame_error)) {
    return fail(frame_error);
  }
  std::string session_error;
  if (!session.Check(&session_error)) return fail(session_error);
  // Last, as it makes the folder: a report that cannot be written is found
  // before the first photograph, not after the first cycle.
  if (!report.empty()) {
    if (auto problem = prepareReportDir(report)) return fail("--report: " + *problem);
  }
  return true;
}

// Goes through the arguments twice: first just to find --robust, then to store every option in
// order. args[0] is the program's name and is skipped. The first mistake ends the parsing, and
// `options` then keeps what was stored before it, so it should be used only when the action is
// kRun.
CommandLine parseCommandLine(Tool tool, const std::vector<std::string>& args, Options& options) {
  CommandLine result;
  auto fail = [&result](const std::string& why) {
    result.action = CommandLineAction::kUsageError;
    result.error = why;
    return result;
  };
  std::vector<const OptionRow*> given_rows;  // the row of each entry of options.given
  // --robust sets its settings first, so that an option given beside it
  // wins whether it stands before or after it.
  // The scan skips the values of options, so that "--workdir --robust"
  // names a folder.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--robust") {
      // Sets the whole group once, before any option is stored; the row of --robust itself stores
      // nothing in the main loop.
      applyRobustSettings(options.session);
      break;
    }
    const OptionRow* row = findRow(args[i]);
    // An option written as "--name=value" isn't found by findRow and holds its value in the same
    // word, so nothing is skipped for it.
    if (row && row->value) ++i;
  }
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A word without a dash, a single "-" and everything after "--" count as photographs. The
    // interactive tool collects them as well and doesn't use them.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      options.photos.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Answered at once, before the remaining arguments are read and before Options::Check, so
    // --help works without photographs or existing folders. A mistake standing before it is still
    // reported instead.
    if (arg == "--help" || arg == "-h") {
      result.action = CommandLineAction::kHelp;
      return result;
    }
    if (arg == "--version") {
      result.action = CommandLineAction::kVersion;
      return result;
    }
    const std::size_t equals = arg.find('=');
    // Cuts at the first equals sign only, so a value may contain more: "--on-detect=env A=1 run"
    // gives the value "env A=1 run". Without one, `equals` is npos and the name is the whole
    // argument.
    const std::string name = arg.substr(0, equals);
    const OptionRow* row = findRow(name);
    if (!row) {
      return fail("unknown option " + quote(name) + "; usage: " + toolName(tool) + " " +
                  synopsis(tool) + " (--help lists the options)");
    }
    if (!(row->tools & bit(tool))) {
      // There are just two tools, so an option this one doesn't take belongs to the other.
      return fail(name + " is an option of " +
                  toolName(tool == Tool::kBatch ? Tool::kInteractive : Tool::kBatch) + " only");
    }
    std::string value;
    if (!row->value) {
      // Tests for the sign rather than for a value, so "--json=" is refused as well.
      if (equals != std::string::npos) return fail(name + " takes no value");
    } else {
      if (equals != std::string::npos) {
        // May be empty, as in "--on-clear="; the row decides whether that is allowed.
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, even with a leading dash. The scan for
        // --robust above skips values by the same rule, and the two must stay in step.
        value = args[++i];
      } else {
        return fail(name + " needs a value (" + row->value + ")");
      }
    }
    if (const StoreError problem = row->store(value, options)) {
      return fail(name + ": " + *problem);
    }
    // Given again, an option's last value is the one in force.
    for (std::size_t k = 0; k < given_rows.size(); ++k) {
      if (row->value && given_rows[k] == row) {
        // given_rows and options.given run in parallel, entry k of one belonging to entry k of the
        // other, so both lose the same index and both gain an entry below.
        given_rows.erase(given_rows.begin() + k);
        options.given.erase(options.given.begin() + k);
        break;
      }
    }
    given_rows.push_back(row);
    // Written with a space even if it came with an equals sign, and quoted where needed:
    // --workdir="my dir" is recorded as --workdir 'my dir'.
    options.given.push_back(row->value ? name + " " + shown(value) : name);
  }
  std::string error;
  // Run after the last argument, because its rules join options that may come in any order, such
  // as --pattern before --watch.
  if (!options.Check(tool, &error)) return fail(error);
  result.action = CommandLineAction::kRun;
  return result;
}

// Builds the whole text of --help: the usage line, the description, the rows this tool takes under
// their headings, and the footer. A heading appears only with the first row listed under it, so
// the interactive tool shows none for watching a folder.
std::string usageText(Tool tool) {
  std::string text = std::string("Usage: ") + toolName(tool) + " " + synopsis(tool) + "\n\n";
  appendWrapped(text, description(tool), 0, 0);
  const char* group = nullptr;
  auto row_line = [&text](const std::string& left, const std::string& help) {
    text += "  " + left;
    std::size_t column = 2 + left.size();
    // Keeps at least two spaces between name and help. "--load" ends at column 8 and is padded by
    // 16; "--contrast-threshold T" ends at 24, so its help starts on a new line, padded by the
    // full 24.
    if (column + 2 > kHelpColumn) {
      text += '\n';
      column = 0;
    }
    text += std::string(kHelpColumn - column, ' ');
    appendWrapped(text, help, kHelpColumn, kHelpColumn);
  };
  for (const OptionRow& row : kOptionRows) {
    if (!(row.tools & bit(tool))) continue;
    // Compared as text, so the result doesn't depend on equal literals sharing an address.
    if (!group || std::string(group) != row.group) {
      group = row.group;
      text += std::string("\n") + group + ":\n";
      // --help and --version are handled by the parser before the table is searched and have no
      // row, so they are added by hand at the head of the general group.
      if (std::string(group) == kGeneral) {
        row_line("-h, --help", "show this help and exit");
        row_line("--version", "show the version and exit");
      }
    }
    row_line(row.value ? std::string(row.name) + " " + row.value : std::string(row.name),
             row.help);
  }
  text += '\n';
  appendWrapped(text, footer(tool), 0, 0);
  return text;
}

std::string versionText(Tool tool) {
  return std::string(toolName(tool)) + " " + SCENEWATCH_VERSION + "\n";
}

// The options in the order they were recorded, for example "Options in force: --robust --threads
// 4". Without any it is an empty string, so a plain run prints no extra line.
std::string optionsInForceLine(const Options& options) {
  if (options.given.empty()) return std::string();
  std::string line = "Options in force:";
  for (const std::string& option : options.given) line += " " + option;
  return line + "\n";
}

// What a tool's main calls: nothing means go on with `options`, a number is the status to exit
// with at once. Help and version go to `out` and count as success; a usage error goes to `err`,
// which keeps standard output free for results.
std::optional<int> readCommandLine(Tool tool, const std::vector<std::string>& args,
                                   Options& options, std::ostream& out, std::ostream& err) {
  const CommandLine command_line = parseCommandLine(tool, args, options);
  switch (command_line.action) {
    case CommandLineAction::kRun:
      return std::nullopt;
    case CommandLineAction::kHelp:
      out << usageText(tool) << std::flush;
      return kExitSuccess;
    case CommandLineAction::kVersion:
      out << versionText(tool) << std::flush;
      return kExitSuccess;
    case CommandLineAction::kUsageError:
      // Leaves the switch for the error message below, the one case that doesn't return from
      // inside it.
      break;
  }
  err << toolName(tool) << ": " << command_line.error << '\n' << std::flush;
  return kExitUsage;
}
