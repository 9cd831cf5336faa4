/*
 * Builds an offline HTML report of a run in a folder: one page of SVG charts, thumbnails and
 * detail views, plus the image files it shows. OnCycle copies what it is handed into a
 * PendingCycle and queues it; a writer thread takes the cycles in order, writes their images,
 * appends them to the page data and writes index.html anew. One mutex and one condition variable
 * serve the queue and the state shared with callers, while the page data and renderer belong to
 * the writer until Finish has joined it. In synchronous mode the calling thread does the writer's
 * work. The first problem met is kept for failure().
 */
#include "app/report.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "app/image_codec.h"
#include "app/work_folder.h"

namespace fs = std::filesystem;

namespace {

// JPEG quality of the photographs of the report: artefacts invisible at a
// glance, a sixth of the bytes of PNG.
constexpr int kJpegQuality = 90;
constexpr int kThumbnailJpegQuality = 85;

// Image buffers kept for reuse: the three copies of two cycles.
constexpr std::size_t kSpareBuffers = 6;

// Nice value of the writer thread (0 is the default, 19 the lowest
// priority): low enough to yield to the cycle on a busy machine, not so low
// that a machine busy with other work starves it and the queue fills.
constexpr int kWriterNiceness = 10;

// The mosaic's top-left quadrant holds the aligned image: half the mosaic in
// each direction, so a box in the image's pixels lands there at half scale.
constexpr double kQuadrantFraction = 0.5;

// ---------------------------------------------------------------------------
// Text.

std::string formatNumber(double value, int decimals) { return formatFixed(value, decimals); }

std::string formatInt(long long value) { return std::to_string(value); }

// "12 345": thousands apart, easier to read for areas.
std::string formatCount(unsigned long long value) {
  std::string digits = std::to_string(value);
  std::string out;
  // A separator goes before a digit when the number of digits left, that one included, is a
  // multiple of three. For 12345, n is 5 and only i = 2 leaves three digits, giving 12 and 345.
  // The i > 0 test stops 123456 from starting with a separator.
  const int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += "\u202f";  // narrow no-break space
    out += digits[i];
  }
  return out;
}

// Picks the unit by size: 250 gives "250 ms", 61500 gives "61.5 s", 150000 gives "2 min 30 s" and
// 3725000 gives "1 h 02 min". From two minutes on the value is rounded to whole seconds before it
// is split, so minutes and seconds come from the same total, and with hours the seconds are
// dropped.
std::string formatDuration(double ms) {
  if (ms < 1000) return formatNumber(ms, 0) + " ms";
  const double s = ms / 1000;
  if (s < 120) return formatNumber(s, 1) + " s";
  const long long total = static_cast<long long>(std::llround(s));
  const long long h = total / 3600, m = (total % 3600) / 60, sec = total % 60;
  char text[64];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lld h %02lld min", h, m);
  } else {
    std::snprintf(text, sizeof text, "%lld min %02lld s", m, sec);
  }
  return text;
}

std::string formatUtc(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's own struct instead of a buffer shared by the process, which
  // matters because pages are rendered on the writer thread while other threads run.
  gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not a
// well-formed one (overlong forms, surrogates and values past U+10FFFF
// included, following the Unicode standard's table of well-formed bytes).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller must pass an index inside the string. An ASCII byte matches none of the lead ranges
  // below and gets 0 like a malformed one, so escapeHtml deals with bytes under 0x80 before it
  // asks.
  const unsigned char b = byte(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // The narrowed second byte shuts out what the lead byte alone would let through. After E0 a
    // second byte under A0 would be an overlong form, after ED one above 9F a surrogate: ED A0 80
    // gets 0, while E2 82 AC gets 3.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and this test must come first
  // because the ones below read the bytes that follow.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// ---------------------------------------------------------------------------
// Files.

// Writes `bytes` to `path` under a temporary name in the same folder and
// renames it into place: a reader sees the old file or the new one, never a
// part.
std::optional<std::string> writeFileAtomically(const fs::path& path, const void* data,
                                               std::size_t size) {
  // The temporary file lies in the target's own folder so that the rename stays within one file
  // system, where it replaces the name in one step. For index.html and process 4242 it is
  // ".index.html.4242.tmp".
  const fs::path temporary =
      path.parent_path() / ("." + path.filename().string() + "." + std::to_string(getpid()) + ".tmp");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (file) file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closed before the last check because the stream buffers: a full disk may show only when the
    // rest is flushed here. Without the explicit close the destructor would swallow that error and
    // an incomplete file would be renamed into place.
    if (file) file.close();
    if (!file) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return "cannot write '" + temporary.string() + "'";
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    // A second error code takes the outcome of the clean-up, so that the message below still tells
    // why the rename failed.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return "cannot rename '" + temporary.string() + "' to '" + path.string() + "': " + ec.message();
  }
  return std::nullopt;
}

// Writes `image` as JPEG of `quality`, or as PNG when `quality` is 0.
std::optional<std::string> writeImage(const fs::path& path, const cv::Mat& image, int quality) {
  // An empty image is reported as a problem of its own and never reaches the encoders. The other
  // failures come back the same way, as text, and nullopt means the file is in place.
  if (image.empty()) return "no image for '" + path.string() + "'";
  std::vector<unsigned char> bytes;
  std::string error;
  const bool encoded =
      quality > 0 ? encodeJpeg(image, quality, bytes, error) : encodePng(image, bytes, error);
  if (!encoded) return "cannot encode '" + path.string() + "': " + error;
  return writeFileAtomically(path, bytes.data(), bytes.size());
}

// The largest size of `from`'s aspect within `box`, at least one pixel.
cv::Size fitWithin(cv::Size from, cv::Size box) {
  // A size without pixels has no aspect and would divide by zero below, so the box itself is the
  // answer.
  if (from.width <= 0 || from.height <= 0) return box;
  // The smaller of the two ratios makes both sides fit. For 1000 x 500 within 200 x 200 the ratios
  // are 0.2 and 0.4, giving 200 x 100. An image smaller than the box is scaled up by the same
  // rule. A 4000 x 5 strip would round to a height of 0 and is kept at 1.
  const double scale = std::min(static_cast<double>(box.width) / from.width,
                                static_cast<double>(box.height) / from.height);
  return {std::max(1, static_cast<int>(std::lround(from.width * scale))),
          std::max(1, static_cast<int>(std::lround(from.height * scale)))};
}

// `image` made `size` by area averaging. Halvings first, while the image is
// at least twice as large: a halving averages 2 x 2 pixels, OpenCV's
// cheapest path, and a 1024 x 768 mosaic becomes a thumbnail in two of them
// at a quarter of the time of one general averaging.
cv::Mat shrink(const cv::Mat& image, cv::Size size) {
  // Only the header is copied here; the pixels stay shared with the caller's image. Each resize
  // writes to a fresh Mat, so the source is never altered, but an image that already has the
  // wanted size comes back sharing the caller's pixels.
  cv::Mat current = image;
  // Both sides must be at least twice the target, so a halving never falls below it, odd sizes
  // included. From 1000 x 600 to 240 x 144 the steps are 500 x 300 and 250 x 150, and one general
  // averaging does the rest. The target must be at least 1 x 1, which fitWithin gives for an image
  // that has pixels.
  while (current.cols >= 2 * size.width && current.rows >= 2 * size.height) {
    cv::Mat half;
    cv::resize(current, half, cv::Size(current.cols / 2, current.rows / 2), 0, 0, cv::INTER_AREA);
    current = half;
  }
  if (current.size() == size) return current;
  cv::Mat out;
  cv::resize(current, out, size, 0, 0, cv::INTER_AREA);
  return out;
}

// ---------------------------------------------------------------------------
// Charts.

constexpr int kChartWidth = 960;
// With both margins taken off, the plot runs from x = 64 to x = 936, 872 units wide. The left
// margin holds the tick labels, which end 6 units before the plot, and the rotated axis title.
constexpr int kChartLeft = 64;
constexpr int kChartRight = 24;

// Ties a stage's label and colour to its member of StageTimes through a pointer to member. The
// legend, the stacked bars and the detail table all loop over kStages, so a row added there
// appears in all three, and the order of the rows is the order of stacking from the bottom up.
struct StageInfo {
  const char* name;
  const char* colour;
  double StageTimes::*field;
};
// Colours of the stages: the ten of the "Tableau 10" palette, which stay
// apart for the common colour-vision deficiencies, and grey for the rest.
const StageInfo kStages[] = {
    {"load", "#4e79a7", &StageTimes::load},
    {"extract new", "#f28e2b", &StageTimes::extract_new},
    {"extract ref", "#e15759", &StageTimes::extract_ref},
    {"match", "#76b7b2", &StageTimes::match},
    {"RANSAC", "#59a14f", &StageTimes::ransac},
    {"warp", "#edc948", &StageTimes::warp},
    {"update", "#b07aa1", &StageTimes::update},
    {"post", "#ff9da7", &StageTimes::post},
    {"model file", "#9c755f", &StageTimes::model_io},
    {"results", "#bab0ac", &StageTimes::results},
};
constexpr const char* kOtherStageColour = "#555555";

// A step of 1, 2 or 5 times a power of ten giving about `target` ticks.
double niceStep(double range, int target) {
  // Written as a negation so that NaN is caught along with zero and negative ranges, none of which
  // has a usable logarithm.
  if (!(range > 0)) return 1;
  // For a range of 730 and a target of 5, raw is 146, power is 100 and fraction is 1.46, which
  // rounds up to 2 and gives a step of 200. Rounding up means the ticks can be fewer than the
  // target, here 0 to 800 in four steps.
  const double raw = range / target;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double fraction = raw / power;
  const double nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
  return nice * power;
}

std::string decadeLabel(int decade) {
  static const char* const kLabels[] = {"1", "10", "100", "1k", "10k", "100k", "1M", "10M", "100M"};
  // Powers beyond the table are spelt out, so decade 9 reads "1e9".
  if (decade >= 0 && decade < static_cast<int>(std::size(kLabels))) return kLabels[decade];
  return "1e" + std::to_string(decade);
}

// Horizontal placement shared by both charts: one band per photograph.
struct Bands {
  // The count equals the number of cycles, and band i belongs to cycles[i] whatever its position
  // number. With 20 photographs a band is 43.6 wide and the first centre lies at 85.8. every()
  // aims at about 24 labels: 100 photographs give 5, so every fifth one is labelled.
  int count;
  double left, width;
  double centre(int i) const { return left + width * (i + 0.5); }
  // Label every `every`-th photograph so that labels never overlap.
  int every() const { return std::max(1, static_cast<int>(std::ceil(count / 24.0))); }
};

Bands bandsFor(int count) {
  const double plot = kChartWidth - kChartLeft - kChartRight;
  // An empty run counts as one band here, which keeps the width finite; the loops over bands still
  // run zero times.
  return {count, static_cast<double>(kChartLeft), plot / std::max(count, 1)};
}

std::string cycleTitle(const ReportCycle& c) {
  // Photograph name and failure text go in raw and the whole title is escaped once at the end.
  // Callers put the result straight into an attribute or a title element, and escaping it again
  // would show the entities as text. A processed photograph reads like "7 · shore07.jpg: 12 345
  // px, object".
  std::string title = std::to_string(c.position) + " \u00b7 " + c.photo;
  switch (c.kind) {
    case ReportCycle::Kind::kInit: title += ": starts the model"; break;
    case ReportCycle::Kind::kFailed: title += ": not processed: " + c.failure; break;
    case ReportCycle::Kind::kProcessed:
      title += ": " + formatCount(c.area) + " px" + (c.object ? ", object" : "");
      break;
  }
  return escapeHtml(title);
}

std::string xAxis(const Bands& bands, double y, const std::vector<ReportCycle>& cycles) {
  std::string svg;
  for (int i = 0; i < bands.count; ++i) {
    // The last photograph gets its label even when it is no multiple of the stride, so the axis
    // always shows where the run stands.
    if (i % bands.every() != 0 && i != bands.count - 1) continue;
    svg += "<text class=\"tick\" x=\"" + formatNumber(bands.centre(i), 1) + "\" y=\"" +
           formatNumber(y + 14, 1) + "\" text-anchor=\"middle\">" +
           formatInt(cycles[i].position) + "</text>";
  }
  svg += "<text class=\"axis\" x=\"" + formatNumber(kChartWidth - kChartRight, 1) + "\" y=\"" +
         formatNumber(y + 30, 1) + "\" text-anchor=\"end\">photograph</text>";
  return svg;
}

}  // namespace

// ---------------------------------------------------------------------------

bool ReportOptions::Check(std::string* error) const {
  // Stores the reason when the caller wants one and returns false, so that each check below is a
  // single line. The checks stop at the first problem, and a null error pointer just asks for the
  // verdict.
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (dir.empty()) return fail("the report folder is empty");
  if (min_area < 1) return fail("min_area must be at least 1 pixel");
  // Impl's constructor calls the clock at once for the start time, and writePage calls it again
  // for each page, so an empty one has to be refused before an Impl is made.
  if (!clock) return fail("clock is empty");
  return true;
}

std::optional<std::string> prepareReportDir(const std::string& dir) {
  if (dir.empty()) return "the report folder name is empty";
  std::error_code ec;
  // A folder that exists already is no error here, so the same folder can be prepared again.
  // Missing parents are made as well.
  fs::create_directories(dir, ec);
  if (ec) return "cannot create '" + dir + "': " + ec.message();
  if (!fs::is_directory(dir, ec)) return "'" + dir + "' is not a folder";
  if (auto problem = checkFolderWritable(dir, "index.html")) {
    return "cannot write in '" + dir + "': " + *problem;
  }
  return std::nullopt;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  // The 16 bytes on top leave room for a few entities; a text with more of them just makes the
  // string grow.
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
          // Control characters are shown as visible escapes instead of being passed on to the
          // page, so a newline in a file name becomes \x0a. The result is four characters long and
          // fits the buffer with its terminator.
          if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      // Only one byte is skipped after a malformed start, so that a well-formed character right
      // behind it is still found. The two bytes E2 82 at the end of a text therefore give two
      // replacement characters.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Turns the value into an integer scaled by the decimals and writes its digits backwards, leaving
// the rest to snprintf. 12.34 with one decimal gives 123.4, rounded to 123; the digits are
// collected as 3, point, 2, 1 and reversed to "12.3". A value such as 12.345 with two decimals
// lands on a tie and takes the slow path.
std::string formatFixed(double value, int decimals) {
  static constexpr double kScale[] = {1, 10, 100, 1000};
  // printf rounds the exact binary value; value * 10^decimals is within a
  // ten-millionth of it below 1e9, so away from a tie rounding that product
  // gives the same digits. Ties, negative numbers (printf keeps the sign of
  // "-0.0"), large and odd values are left to printf.
  if (decimals >= 0 && decimals <= 3 && value >= 0 && value < 1e9) {
    const double scaled = value * kScale[decimals];
    const double fraction = scaled - std::floor(scaled);
    if (std::fabs(fraction - 0.5) > 1e-6) {
      unsigned long long n = static_cast<unsigned long long>(std::llround(scaled));
      char digits[32];
      int length = 0;
      for (int d = 0; d < decimals; ++d) {
        digits[length++] = static_cast<char>('0' + n % 10);
        n /= 10;
      }
      if (decimals > 0) digits[length++] = '.';
      // A do-while so that at least one digit stands before the point: 0.04 with one decimal
      // leaves n at 0 after the first loop and still becomes "0.0".
      do {
        digits[length++] = static_cast<char>('0' + n % 10);
        n /= 10;
      } while (n > 0);
      std::string text(static_cast<std::size_t>(length), '0');
      for (int i = 0; i < length; ++i) text[i] = digits[length - 1 - i];
      return text;
    }
  }
  // The largest double has 309 digits before the point, which this buffer holds along with the
  // sign and a moderate number of decimals.
  char text[512];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string cycleFolder(int position) {
  char name[32];
  // Padded to four digits so that folders sort by name in the order of the run: 7 gives
  // "cycles/0007". Larger numbers are not cut, so 12345 gives "cycles/12345". The same relative
  // path serves as folder on disk under the report folder and as address within the page, and the
  // two must stay equal.
  std::snprintf(name, sizeof name, "cycles/%04d", position);
  return name;
}

// Groups consecutive processed photographs with an object into events. Init and failed cycles are
// skipped and do not end an event. With objects at 3 (500 px) and 5 (900 px), a failure at 4 and
// no object at 6, the result is one event from 3 to 5 with 2 photographs and its peak of 900 at 5.
std::vector<ReportEvent> findEvents(const std::vector<ReportCycle>& cycles) {
  std::vector<ReportEvent> events;
  bool inEvent = false;
  for (const ReportCycle& c : cycles) {
    if (c.kind != ReportCycle::Kind::kProcessed) continue;
    if (!c.object) {
      inEvent = false;
      continue;
    }
    if (!inEvent) {
      events.push_back(ReportEvent{c.position, c.position, 0, 0, c.position, false});
      inEvent = true;
    }
    ReportEvent& e = events.back();
    e.last = c.position;
    ++e.photographs;
    // The strict comparison keeps the earliest photograph when several share the largest area.
    if (c.area > e.peak_area) {
      e.peak_area = c.area;
      e.peak_position = c.position;
    }
  }
  // Still inside an event after the last cycle means that no processed photograph without an
  // object has followed it, which the page shows as still going on.
  if (inEvent) events.back().open = true;
  return events;
}

ReportSummary summarise(const std::vector<ReportCycle>& cycles) {
  ReportSummary s;
  for (const ReportCycle& c : cycles) {
    ++s.photographs;
    if (c.kind == ReportCycle::Kind::kFailed) {
      ++s.failed_photographs;
      // A failed photograph counts only in the total and among the failures; it adds no time and
      // no outcome. The init cycle adds its time below and then leaves too, so renderSummary can
      // find the number of init cycles as photographs less processed less failed.
      continue;
    }
    s.cycle_ms_total += c.ms.total;
    if (c.kind != ReportCycle::Kind::kProcessed) continue;
    ++s.processed;
    if (c.object) ++s.objects;
    if (!c.aligned) ++s.alignment_failures;
    switch (c.model) {
      // A relearning writes the model that learnt the change: a save too.
      case ModelOutcome::kSaved:
      case ModelOutcome::kRelearned:
      case ModelOutcome::kHeldBack: ++s.saves; break;
      case ModelOutcome::kRestored: ++s.restores; break;
      case ModelOutcome::kSaveFailed: ++s.save_failures; break;
      case ModelOutcome::kRestoreFailed: ++s.restore_failures; break;
      case ModelOutcome::kNone: break;
    }
  }
  s.events = static_cast<int>(findEvents(cycles).size());
  return s;
}

namespace {

// The titles of the photographs' marks, escaped, in the order of `cycles`.
std::vector<std::string> cycleTitles(const std::vector<ReportCycle>& cycles) {
  // The result runs parallel to the cycles: both charts read titles[i] for cycles[i], so the two
  // lists must have the same length and order.
  std::vector<std::string> titles;
  titles.reserve(cycles.size());
  for (const ReportCycle& c : cycles) titles.push_back(cycleTitle(c));
  return titles;
}

// Declared ahead so that the public functions below can make the titles themselves, while
// ReportRenderer passes the ones it has kept and spares building them again for each page.
std::string areaTimeline(const std::vector<ReportCycle>& cycles, unsigned min_area,
                         const std::vector<std::string>& titles);
std::string stageChart(const std::vector<ReportCycle>& cycles,
                       const std::vector<std::string>& titles);

}  // namespace

std::string renderAreaTimeline(const std::vector<ReportCycle>& cycles, unsigned min_area) {
  return areaTimeline(cycles, min_area, cycleTitles(cycles));
}

std::string renderStageChart(const std::vector<ReportCycle>& cycles) {
  return stageChart(cycles, cycleTitles(cycles));
}

namespace {

std::string areaTimeline(const std::vector<ReportCycle>& cycles, unsigned min_area,
                         const std::vector<std::string>& titles) {
  constexpr int kHeight = 280;
  constexpr double kTop = 16;
  constexpr double kZeroLane = 28;  // below the log axis: photographs with 0 px
  const double bottom = kHeight - 40;
  const double logBottom = bottom - kZeroLane;
  const Bands bands = bandsFor(static_cast<int>(cycles.size()));

  // The search starts from the threshold so that its line always fits the chart, and from 1 so
  // that the logarithm is defined when no photograph has changed pixels.
  unsigned maxArea = std::max(min_area, 1u);
  for (const ReportCycle& c : cycles) {
    if (c.kind == ReportCycle::Kind::kProcessed) maxArea = std::max(maxArea, c.area);
  }
  // At least three decades, and a decade of room above the largest value.
  const int decades = std::max(3, static_cast<int>(std::ceil(std::log10(maxArea * 1.5))));
  // Maps an area to a height on the log axis, where one pixel sits at 212 and each decade takes an
  // equal part of the 196 units up to 16. With four decades 1000 px lands at 65. Zero has no
  // logarithm and goes to the middle of the lane below the axis, at 226.
  auto yOf = [&](unsigned area) {
    if (area == 0) return bottom - kZeroLane / 2;
    return logBottom - std::log10(static_cast<double>(area)) / decades * (logBottom - kTop);
  };
  const double zeroY = bottom - kZeroLane / 2;
  const double right = kChartWidth - kChartRight;

  std::string svg = "<svg class=\"chart\" id=\"area-chart\" viewBox=\"0 0 " +
                    formatInt(kChartWidth) + " " + formatInt(kHeight) + "\" width=\"" +
                    formatInt(kChartWidth) + "\" height=\"" + formatInt(kHeight) +
                    "\" role=\"img\" aria-label=\"Changed pixels per photograph, log scale, "
                    "with the decision threshold\" xmlns=\"http://www.w3.org/2000/svg\">";
  svg += "<rect class=\"plot\" x=\"" + formatInt(kChartLeft) + "\" y=\"" + formatNumber(kTop, 1) +
         "\" width=\"" + formatNumber(right - kChartLeft, 1) + "\" height=\"" +
         formatNumber(bottom - kTop, 1) + "\"/>";
  // Events behind everything else.
  const std::vector<ReportEvent> events = findEvents(cycles);
  for (const ReportEvent& e : events) {
    // Events carry position numbers, while bands are placed by index. The two can differ, since
    // positions may come from the caller, so both ends are looked up in the list before the
    // rectangle is drawn.
    int first = -1, last = -1;
    for (int i = 0; i < bands.count; ++i) {
      if (cycles[i].position == e.first) first = i;
      if (cycles[i].position == e.last) last = i;
    }
    if (first < 0 || last < 0) continue;
    // The width counts both end bands, so an event of a single photograph is still one band wide.
    // Failed photographs between the ends lie within the shading.
    svg += "<rect class=\"event\" x=\"" + formatNumber(bands.left + bands.width * first, 1) +
           "\" y=\"" + formatNumber(kTop, 1) + "\" width=\"" +
           formatNumber(bands.width * (last - first + 1), 1) + "\" height=\"" +
           formatNumber(bottom - kTop, 1) + "\"/>";
  }
  // Decades.
  for (int d = 0; d <= decades; ++d) {
    const double y = logBottom - static_cast<double>(d) / decades * (logBottom - kTop);
    svg += "<line class=\"grid\" x1=\"" + formatInt(kChartLeft) + "\" x2=\"" +
           formatNumber(right, 1) + "\" y1=\"" + formatNumber(y, 1) + "\" y2=\"" +
           formatNumber(y, 1) + "\"/>";
    svg += "<text class=\"tick\" x=\"" + formatInt(kChartLeft - 6) + "\" y=\"" +
           formatNumber(y + 4, 1) + "\" text-anchor=\"end\">" + decadeLabel(d) + "</text>";
  }
  svg += "<text class=\"tick\" x=\"" + formatInt(kChartLeft - 6) + "\" y=\"" +
         formatNumber(zeroY + 4, 1) + "\" text-anchor=\"end\">0</text>";
  svg += "<text class=\"axis\" transform=\"translate(14 " + formatNumber((kTop + bottom) / 2, 1) +
         ") rotate(-90)\" text-anchor=\"middle\">changed pixels (log)</text>";
  // Threshold.
  const double ty = yOf(min_area);
  svg += "<line class=\"threshold\" x1=\"" + formatInt(kChartLeft) + "\" x2=\"" +
         formatNumber(right, 1) + "\" y1=\"" + formatNumber(ty, 1) + "\" y2=\"" +
         formatNumber(ty, 1) + "\"/>";
  svg += "<text class=\"threshold-label\" x=\"" + formatNumber(right - 4, 1) + "\" y=\"" +
         formatNumber(ty - 5, 1) + "\" text-anchor=\"end\">threshold " + formatCount(min_area) +
         " px</text>";
  // The line through the processed photographs, then their points.
  std::string points;
  // Init and failed cycles add no point, so the line runs straight across them from one processed
  // photograph to the next.
  for (int i = 0; i < bands.count; ++i) {
    const ReportCycle& c = cycles[i];
    if (c.kind != ReportCycle::Kind::kProcessed) continue;
    points += formatNumber(bands.centre(i), 1) + "," + formatNumber(yOf(c.area), 1) + " ";
  }
  if (!points.empty()) svg += "<polyline class=\"series\" points=\"" + points + "\"/>";
  // Marks shrink with the bands but stay visible: 20 photographs give 43.6 / 3, cut to 4.5, while
  // 300 give 0.97, raised to 1.5.
  const double radius = std::clamp(bands.width / 3, 1.5, 4.5);
  for (int i = 0; i < bands.count; ++i) {
    const ReportCycle& c = cycles[i];
    const double x = bands.centre(i);
    // The link leads to the section that renderDetail gives the id "c" plus the position. The
    // style sheet shows that section while it is the target of the address, which is how the page
    // opens details without a script.
    svg += "<a href=\"#c" + formatInt(c.position) + "\">";
    switch (c.kind) {
      case ReportCycle::Kind::kProcessed:
        svg += std::string("<circle class=\"") + (c.object ? "point obj" : "point") + "\" cx=\"" +
               formatNumber(x, 1) + "\" cy=\"" + formatNumber(yOf(c.area), 1) + "\" r=\"" +
               formatNumber(c.object ? radius * 1.3 : radius, 1) + "\">";
        break;
      case ReportCycle::Kind::kInit:
        svg += "<rect class=\"init\" x=\"" + formatNumber(x - radius, 1) + "\" y=\"" +
               formatNumber(zeroY - radius, 1) + "\" width=\"" + formatNumber(2 * radius, 1) +
               "\" height=\"" + formatNumber(2 * radius, 1) + "\">";
        break;
      case ReportCycle::Kind::kFailed:
        // Draws a cross in one path: the falling diagonal, a move straight up to the top right
        // corner, then the other diagonal back down to the left.
        svg += "<path class=\"failed\" d=\"M" + formatNumber(x - radius, 1) + " " +
               formatNumber(zeroY - radius, 1) + "l" + formatNumber(2 * radius, 1) + " " +
               formatNumber(2 * radius, 1) + "m0 " + formatNumber(-2 * radius, 1) + "l" +
               formatNumber(-2 * radius, 1) + " " + formatNumber(2 * radius, 1) + "\">";
        break;
    }
    svg += "<title>" + titles[i] + "</title>";
    // The shape is left open by the switch so that the title can go inside it as its tooltip. The
    // closing tag must therefore match the element opened for the same kind.
    svg += c.kind == ReportCycle::Kind::kProcessed ? "</circle>"
           : c.kind == ReportCycle::Kind::kInit    ? "</rect>"
                                                   : "</path>";
    svg += "</a>";
  }
  svg += xAxis(bands, bottom, cycles);
  svg += "</svg>";
  return svg;
}

std::string stageChart(const std::vector<ReportCycle>& cycles,
                       const std::vector<std::string>& titles) {
  constexpr int kHeight = 300;
  constexpr double kTop = 40;  // room for the legend
  const double bottom = kHeight - 40;
  const double right = kChartWidth - kChartRight;
  const Bands bands = bandsFor(static_cast<int>(cycles.size()));

  double maxTotal = 0;
  for (const ReportCycle& c : cycles) {
    // Failed cycles are left out of the scale because they get no bar below either.
    if (c.kind != ReportCycle::Kind::kFailed) maxTotal = std::max(maxTotal, c.ms.total);
  }
  const double step = niceStep(maxTotal > 0 ? maxTotal : 1, 5);
  // The axis ends at the first step at or above the longest cycle: 730 ms with steps of 200 gives
  // 800. When no cycle has a time the quotient is 0, and the step itself keeps yOf from dividing
  // by zero.
  const double top = std::max(step, std::ceil(maxTotal / step) * step);
  auto yOf = [&](double ms) { return bottom - ms / top * (bottom - kTop); };

  std::string svg = "<svg class=\"chart\" id=\"stage-chart\" viewBox=\"0 0 " +
                    formatInt(kChartWidth) + " " + formatInt(kHeight) + "\" width=\"" +
                    formatInt(kChartWidth) + "\" height=\"" + formatInt(kHeight) +
                    "\" role=\"img\" aria-label=\"Milliseconds per stage of each photograph, "
                    "stacked\" xmlns=\"http://www.w3.org/2000/svg\">";
  // Legend, one row.
  double lx = kChartLeft;
  auto legend = [&](const char* name, const char* colour) {
    svg += "<rect x=\"" + formatNumber(lx, 1) + "\" y=\"8\" width=\"10\" height=\"10\" fill=\"" +
           colour + "\"/><text class=\"tick\" x=\"" + formatNumber(lx + 14, 1) +
           "\" y=\"17\">" + name + "</text>";
    // The width of the text is estimated at 6.8 units a character, since nothing here can measure
    // it; "match" moves the next entry on by 58. The lambda changes lx through its reference, so
    // entries must be added from left to right.
    lx += 24 + 6.8 * std::char_traits<char>::length(name);
  };
  for (const StageInfo& s : kStages) legend(s.name, s.colour);
  legend("other", kOtherStageColour);

  // Repeated adding of a fractional step can end slightly above top, and the half step of
  // tolerance keeps the last tick from being lost to that rounding.
  for (double v = 0; v <= top + step / 2; v += step) {
    const double y = yOf(v);
    svg += "<line class=\"grid\" x1=\"" + formatInt(kChartLeft) + "\" x2=\"" +
           formatNumber(right, 1) + "\" y1=\"" + formatNumber(y, 1) + "\" y2=\"" +
           formatNumber(y, 1) + "\"/>";
    svg += "<text class=\"tick\" x=\"" + formatInt(kChartLeft - 6) + "\" y=\"" +
           formatNumber(y + 4, 1) + "\" text-anchor=\"end\">" +
           formatNumber(v, step < 1 ? 1 : 0) + "</text>";
  }
  svg += "<text class=\"axis\" transform=\"translate(14 " + formatNumber((kTop + bottom) / 2, 1) +
         ") rotate(-90)\" text-anchor=\"middle\">milliseconds</text>";

  const double barWidth = std::max(1.0, bands.width * 0.7);
  for (int i = 0; i < bands.count; ++i) {
    const ReportCycle& c = cycles[i];
    if (c.kind == ReportCycle::Kind::kFailed) continue;
    const double x = bands.centre(i) - barWidth / 2;
    svg += "<a href=\"#c" + formatInt(c.position) + "\"><g><title>" + titles[i] + ": " +
           formatNumber(c.ms.total, 1) + " ms</title>";
    double base = 0;
    // Stacks one rectangle on those before it, with base holding the milliseconds drawn so far.
    // Zero, negative and NaN times draw nothing and leave base alone.
    auto segment = [&](double ms, const char* colour) {
      if (!(ms > 0)) return;
      const double y0 = yOf(base), y1 = yOf(base + ms);
      svg += "<rect x=\"" + formatNumber(x, 1) + "\" y=\"" + formatNumber(y1, 2) +
             "\" width=\"" + formatNumber(barWidth, 1) + "\" height=\"" +
             formatNumber(y0 - y1, 2) + "\" fill=\"" + colour + "\"/>";
      base += ms;
    };
    for (const StageInfo& s : kStages) segment(c.ms.*(s.field), s.colour);
    // What the named stages leave of the total (printing, copies).
    segment(c.ms.total - base, kOtherStageColour);
    svg += "</g></a>";
  }
  svg += "<line class=\"axis-line\" x1=\"" + formatInt(kChartLeft) + "\" x2=\"" +
         formatNumber(right, 1) + "\" y1=\"" + formatNumber(bottom, 1) + "\" y2=\"" +
         formatNumber(bottom, 1) + "\"/>";
  svg += xAxis(bands, bottom, cycles);
  svg += "</svg>";
  return svg;
}

// A box in the aligned image's pixels as CSS percentages of a picture that
// shows that image scaled by `fraction` from its top-left corner.
std::string bboxStyle(const ReportCycle& c, double fraction) {
  // Without a box there is nothing to mark, and a frame without size would divide by zero. The
  // empty string lets callers append the result without a test of their own.
  if (!c.bbox || c.frame.width <= 0 || c.frame.height <= 0) return "";
  const cv::Rect& b = *c.bbox;
  // Percentages keep the box in place at whatever size the browser shows the picture. In a 1024 x
  // 768 frame at half scale, a box at 512, 384 of 128 x 96 becomes left 25%, top 25%, width and
  // height 6.25%.
  const double sx = 100.0 * fraction / c.frame.width;
  const double sy = 100.0 * fraction / c.frame.height;
  return "<span class=\"bbox\" style=\"left:" + formatNumber(b.x * sx, 2) +
         "%;top:" + formatNumber(b.y * sy, 2) + "%;width:" + formatNumber(b.width * sx, 2) +
         "%;height:" + formatNumber(b.height * sy, 2) + "%\"></span>";
}

const char* modelOutcomeText(ModelOutcome outcome) {
  // There is no default branch, so a compiler can warn when an outcome is added without a text.
  // The return after the switch covers a value outside the enumeration.
  switch (outcome) {
    case ModelOutcome::kNone: return "none";
    case ModelOutcome::kSaved: return "saved";
    case ModelOutcome::kRestored: return "restored";
    case ModelOutcome::kSaveFailed: return "save failed";
    case ModelOutcome::kRestoreFailed: return "restore failed";
    case ModelOutcome::kRelearned: return "relearned and saved";
    case ModelOutcome::kHeldBack: return "object held back, saved";
  }
  return "none";
}

std::string decisionText(const ReportCycle& c) {
  switch (c.kind) {
    case ReportCycle::Kind::kInit: return "starts the model";
    case ReportCycle::Kind::kFailed: return "not processed";
    case ReportCycle::Kind::kProcessed: break;
  }
  // Made of fixed words and digits only, so callers insert it without escaping. The reason of a
  // failure is not part of it and is escaped separately where it is shown.
  return (c.object ? "object, " : "") + formatCount(c.area) + " px";
}

// The class names must match those written by the render functions. Two rules carry behaviour:
// .detail is hidden until its id is the target of the address, and .frame is positioned so that
// the percentages of the .bbox within it refer to the picture.
const char* kStyle = R"CSS(
:root{--ink:#1d232a;--muted:#5f6b76;--line:#d5dbe1;--bg:#f6f7f9;--obj:#d62728;--ok:#1f77b4}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--ink);background:var(--bg)}
header,main{max-width:1020px;margin:0 auto;padding:0 16px}
header{padding-top:18px}
h1{font-size:22px;margin:0 0 4px}
h2{font-size:17px;margin:26px 0 8px}
.meta{color:var(--muted);margin:0}
code{font:13px ui-monospace,"DejaVu Sans Mono",monospace;overflow-wrap:anywhere}
.summary{display:grid;grid-template-columns:repeat(auto-fill,minmax(180px,1fr));gap:8px;margin:0}
.summary div{background:#fff;border:1px solid var(--line);border-radius:6px;padding:8px 10px}
.summary dt{color:var(--muted);font-size:13px}
.summary dd{margin:0;font-size:19px;font-weight:600}
.summary dd small{font-size:13px;font-weight:400;color:var(--muted)}
.chart{display:block;width:100%;height:auto;background:#fff;border:1px solid var(--line);border-radius:6px}
.chart .plot{fill:#fff}
.chart .grid{stroke:#e6e9ed;stroke-width:1}
.chart .axis-line{stroke:#9aa5b1}
.chart .tick{font-size:11px;fill:var(--muted)}
.chart .axis{font-size:12px;fill:var(--muted)}
.chart .event{fill:#fde4e4}
.chart .threshold{stroke:var(--obj);stroke-width:1.5;stroke-dasharray:6 4}
.chart .threshold-label{font-size:12px;fill:var(--obj)}
.chart .series{fill:none;stroke:#9aa5b1;stroke-width:1.2}
.chart .point{fill:var(--ok)}
.chart .point.obj{fill:var(--obj);stroke:#fff;stroke-width:1}
.chart .init{fill:#9aa5b1}
.chart .failed{stroke:var(--ink);stroke-width:1.6;fill:none}
.grid-view{display:grid;grid-template-columns:repeat(auto-fill,minmax(190px,1fr));gap:10px}
.thumb{margin:0;background:#fff;border:1px solid var(--line);border-radius:6px;padding:6px}
.thumb.obj{border:2px solid var(--obj);background:#fff5f5}
.thumb.failed{border-style:dashed}
.thumb a{display:block;color:inherit;text-decoration:none}
.frame{position:relative;display:block;line-height:0}
.frame img{width:100%;height:auto;display:block;background:#000}
.bbox{position:absolute;border:2px solid #ff2d2d;box-shadow:0 0 0 1px #fff;pointer-events:none}
.quads{display:grid;grid-template-columns:1fr 1fr;max-width:1024px}
.missing{display:flex;align-items:center;justify-content:center;aspect-ratio:4/3;background:#eceff2;color:var(--muted);line-height:1.3;text-align:center;padding:6px}
.thumb figcaption{font-size:12.5px;margin-top:5px;overflow-wrap:anywhere}
.thumb .pos{font-weight:600}
.thumb .dec{display:block;color:var(--muted)}
.thumb.obj .dec{color:var(--obj);font-weight:600}
.events li{margin:4px 0}
.detail{display:none}
.detail:target{display:block;position:fixed;inset:0;background:rgba(20,24,28,.72);overflow:auto;padding:24px 12px;z-index:10}
.sheet{max-width:1060px;margin:0 auto;background:#fff;border-radius:8px;padding:14px 18px 18px;position:relative}
.sheet h3{margin:0 36px 6px 0;font-size:17px;overflow-wrap:anywhere}
.nav{font-size:14px;margin:0 0 8px}
.close{position:absolute;right:14px;top:8px;font-size:26px;text-decoration:none;color:var(--muted)}
.figures{border-collapse:collapse;font-size:13px;margin:6px 0 12px}
.figures td,.figures th{border:1px solid var(--line);padding:3px 7px;text-align:left}
.figures th{background:var(--bg);font-weight:600}
.results{display:grid;grid-template-columns:repeat(auto-fill,minmax(300px,1fr));gap:10px;margin-top:10px}
.results figure,.mosaic{margin:0}
.results figcaption,.mosaic figcaption{font-size:13px;color:var(--muted)}
.decision.obj{color:var(--obj);font-weight:600}
footer{max-width:1020px;margin:30px auto;padding:0 16px;color:var(--muted);font-size:12.5px}
)CSS";

// The last part of a path ("shore07.jpg" of "/srv/cam/shore07.jpg"), or
// the path itself when it has none.
std::string fileName(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  // A path that ends in a slash has an empty last part, and then the whole path is shown instead
  // of a blank.
  return name.empty() ? path : name;
}

std::string summaryItem(const std::string& label, const std::string& value,
                        const std::string& note = "") {
  // Label, value and note are inserted as they are, so a caller passing text from outside would
  // have to escape it first; those here pass fixed words and formatted numbers.
  return "<div><dt>" + label + "</dt><dd>" + value +
         (note.empty() ? "" : " <small>" + note + "</small>") + "</dd></div>";
}

std::string renderSummary(const ReportPage& page) {
  const ReportSummary s = summarise(page.cycles);
  const double wallMs =
      std::chrono::duration<double, std::milli>(page.updated - page.started).count();
  std::vector<double> totals;
  for (const ReportCycle& c : page.cycles) {
    // The median covers processed photographs only, because the init cycle does different work.
    // The sum of cycle times shown beside the run time does include it.
    if (c.kind == ReportCycle::Kind::kProcessed) totals.push_back(c.ms.total);
  }
  std::string median = "\u2013";
  if (!totals.empty()) {
    std::sort(totals.begin(), totals.end());
    const std::size_t n = totals.size();
    // An odd number of times has a middle one; for an even number the two in the middle are
    // averaged, so 100, 200, 300 and 500 give 250 ms. The times must be sorted before this. With
    // none at all the dash stays.
    median = formatDuration(n % 2 ? totals[n / 2] : (totals[n / 2 - 1] + totals[n / 2]) / 2);
  }
  const int init = s.photographs - s.processed - s.failed_photographs;
  std::string photoNote = formatInt(s.processed) + " processed";
  if (init > 0) photoNote += ", " + formatInt(init) + " started the model";
  std::string out = "<dl class=\"summary\">";
  out += summaryItem("Photographs", formatInt(s.photographs), photoNote);
  out += summaryItem("Objects", formatInt(s.objects),
                     "in " + formatInt(s.events) + (s.events == 1 ? " event" : " events"));
  out += summaryItem("Alignment failures", formatInt(s.alignment_failures));
  out += summaryItem("Model saves", formatInt(s.saves));
  out += summaryItem("Model restores", formatInt(s.restores));
  out += summaryItem("Model failures", formatInt(s.save_failures + s.restore_failures),
                     formatInt(s.save_failures) + " save, " + formatInt(s.restore_failures) +
                         " restore");
  if (s.failed_photographs > 0) {
    out += summaryItem("Not processed", formatInt(s.failed_photographs));
  }
  // The difference comes from wall clock times and can be negative when the system clock is set
  // back during a run, so it is cut at zero.
  out += summaryItem("Run time", formatDuration(std::max(0.0, wallMs)),
                     "cycles " + formatDuration(s.cycle_ms_total));
  out += summaryItem("Median cycle", median);
  out += "</dl>";
  return out;
}

std::string renderThumb(const ReportCycle& c, const std::string& title) {
  // The title comes in escaped already, from cycleTitle. The renderer makes each thumbnail once
  // and keeps it, so what is read from the cycle here must be final when the cycle joins the page,
  // has_images above all.
  const std::string folder = cycleFolder(c.position);
  std::string cls = "thumb";
  if (c.kind == ReportCycle::Kind::kProcessed && c.object) cls += " obj";
  if (c.kind == ReportCycle::Kind::kFailed) cls += " failed";
  std::string out = "<figure class=\"" + cls + "\"><a href=\"#c" + formatInt(c.position) +
                    "\" title=\"" + title + "\">";
  if (c.has_images) {
    out += "<span class=\"frame\"><img src=\"" + folder + "/thumb.jpg\" alt=\"photograph " +
           formatInt(c.position) + "\">";
    if (c.kind == ReportCycle::Kind::kProcessed && c.object) {
      // The thumbnail of a processed photograph is the whole mosaic, with the aligned image in its
      // top left quarter, which is why the box is drawn at half scale.
      out += bboxStyle(c, kQuadrantFraction);
    }
    out += "</span>";
  } else {
    out += "<span class=\"missing\">" +
           std::string(c.kind == ReportCycle::Kind::kFailed ? "not processed" : "no image") +
           "</span>";
  }
  // The file name under the thumbnail; the whole path is its title and the
  // detail's heading.
  out += "<figcaption><span class=\"pos\">" + formatInt(c.position) + "</span> " +
         escapeHtml(fileName(c.photo)) + "<span class=\"dec\">" + decisionText(c) +
         "</span></figcaption>";
  out += "</a></figure>";
  return out;
}

std::string renderEvents(const ReportPage& page) {
  const std::vector<ReportEvent> events = findEvents(page.cycles);
  if (events.empty()) return "<p>No photograph had an object.</p>";
  // Finds the photograph by its position number, not by index, and returns its name escaped for
  // the page.
  auto nameAt = [&](int position) -> std::string {
    for (const ReportCycle& c : page.cycles) {
      if (c.position == position) return escapeHtml(fileName(c.photo));
    }
    return "";
  };
  std::string out = "<ol class=\"events\">";
  for (const ReportEvent& e : events) {
    out += "<li><a href=\"#c" + formatInt(e.first) + "\">" + formatInt(e.first) + " " +
           nameAt(e.first) + "</a>";
    // An event of one photograph is shown with a single link instead of a range from a number to
    // itself.
    if (e.last != e.first) {
      out += " to <a href=\"#c" + formatInt(e.last) + "\">" + formatInt(e.last) + " " +
             nameAt(e.last) + "</a>";
    }
    out += ": " + formatInt(e.photographs) +
           (e.photographs == 1 ? " photograph" : " photographs") + ", largest area " +
           formatCount(e.peak_area) + " px at <a href=\"#c" + formatInt(e.peak_position) +
           "\">" + formatInt(e.peak_position) + "</a>" + (e.open ? " (still going on)" : "") +
           "</li>";
  }
  out += "</ol>";
  return out;
}

std::string figureRow(const std::string& name, const std::string& value) {
  return "<tr><th>" + name + "</th><td>" + value + "</td></tr>";
}

// Builds the overlay of one photograph. A neighbour of 0 means there is none, so real positions
// have to start at 1. Failed cycles, cycles without images and init cycles each leave early, and
// each of those exits has to close the sheet and the section itself.
std::string renderDetail(const ReportCycle& c, int previous, int next) {
  const std::string folder = cycleFolder(c.position);
  std::string out = "<section class=\"detail\" id=\"c" + formatInt(c.position) +
                    "\"><div class=\"sheet\"><a class=\"close\" href=\"#grid\" "
                    "title=\"back to the photographs\">\u00d7</a>";
  out += "<h3>" + formatInt(c.position) + " \u00b7 " + escapeHtml(c.photo) + "</h3>";
  out += "<p class=\"nav\">";
  if (previous > 0) out += "<a href=\"#c" + formatInt(previous) + "\">\u2190 previous</a> ";
  if (next > 0) out += "<a href=\"#c" + formatInt(next) + "\">next \u2192</a>";
  out += "</p>";
  out += std::string("<p class=\"decision") + (c.object ? " obj" : "") + "\">" +
         (c.kind == ReportCycle::Kind::kProcessed
              ? (c.object ? "Object detected: " : "No object: ") + formatCount(c.area) +
                    " changed pixels"
              : decisionText(c)) +
         "</p>";
  if (c.kind == ReportCycle::Kind::kFailed) {
    out += "<p>" + escapeHtml(c.failure) + "</p></div></section>";
    return out;
  }
  if (c.kind == ReportCycle::Kind::kProcessed) {
    out += "<table class=\"figures\">";
    out += figureRow("features", formatInt(c.features_new) + " new, " +
                                     formatInt(c.features_ref) + " reference");
    out += figureRow("alignment", c.aligned && c.matched
                                      ? formatInt(*c.matched) + " matches agree"
                                      : std::string("no transformation found: used unaligned"));
    if (c.bbox) {
      out += figureRow("box", formatInt(c.bbox->x) + ", " + formatInt(c.bbox->y) + ", " +
                                  formatInt(c.bbox->width) + " \u00d7 " +
                                  formatInt(c.bbox->height));
    }
    out += figureRow("model", std::string(modelOutcomeText(c.model)) +
                                  (c.model_message.empty() ? ""
                                                           : ": " + escapeHtml(c.model_message)));
    std::string times;
    for (const StageInfo& s : kStages) {
      times += std::string(s.name) + " " + formatNumber(c.ms.*(s.field), 1) + ", ";
    }
    out += figureRow("milliseconds", times + "total " + formatNumber(c.ms.total, 1));
    out += "</table>";
  }
  // Checked only after the table, so a processed photograph whose images could not be written
  // still shows its figures.
  if (!c.has_images) {
    out += "<p>The images of this photograph could not be written.</p></div></section>";
    return out;
  }
  if (c.kind == ReportCycle::Kind::kInit) {
    out += "<figure class=\"mosaic\"><a href=\"" + folder +
           "/thumb.jpg\"><span class=\"frame\"><img loading=\"lazy\" src=\"" + folder +
           "/thumb.jpg\" alt=\"photograph\" style=\"max-width:" + formatInt(kThumbnailWidth) +
           "px\"></span></a><figcaption>The first photograph starts the background model and "
           "becomes the reference; it has no results.</figcaption></figure></div></section>";
    return out;
  }
  // The mosaic as the session shows it, laid out from the four images it is
  // made of (each a file of its own below), so that no picture is written
  // twice.
  struct Quadrant {
    const char* file;
    const char* alt;
  };
  // The two-column grid fills row by row, so the order here is the layout. The aligned photograph
  // must stay first, because the box below is placed in the top left quarter.
  const Quadrant quadrants[] = {
      {"warp.jpg", "aligned photograph"},
      {"fgImgPost.png", "processed mask"},
      {"bgImg.jpg", "background"},
      {"fgmask.png", "raw mask"},
  };
  out += "<figure class=\"mosaic\"><span class=\"frame quads\">";
  for (const Quadrant& q : quadrants) {
    // Width and height let the browser reserve the space in the right aspect before an image
    // marked as lazy has been loaded.
    out += "<a href=\"" + folder + "/" + q.file + "\"><img loading=\"lazy\" src=\"" + folder +
           "/" + q.file + "\" alt=\"" + q.alt + "\" width=\"" + formatInt(c.frame.width) +
           "\" height=\"" + formatInt(c.frame.height) + "\"></a>";
  }
  out += (c.object ? bboxStyle(c, kQuadrantFraction) : "") +
         "</span><figcaption>mosaic: aligned photograph, processed mask; background, raw "
         "mask</figcaption></figure>";
  struct Result {
    const char* caption;
    const char* file;
    bool box;
  };
  const Result results[] = {
      {"warp: the aligned photograph", "warp.jpg", true},
      {"newImg: the same aligned photograph", "warp.jpg", true},
      {"fgImgPost: processed mask with the counting outline", "fgImgPost.png", false},
      {"bgImg: background after the update", "bgImg.jpg", false},
      {"fgmask: raw mask of the model", "fgmask.png", false},
  };
  out += "<div class=\"results\">";
  for (const Result& r : results) {
    out += std::string("<figure><a href=\"") + folder + "/" + r.file +
           "\"><span class=\"frame\"><img loading=\"lazy\" src=\"" + folder + "/" + r.file +
           "\" alt=\"" + r.caption + "\">" + (r.box && c.object ? bboxStyle(c, 1.0) : "") +
           "</span></a><figcaption>" + r.caption + "</figcaption></figure>";
  }
  out += "</div></div></section>";
  return out;
}

}  // namespace

// A renderer made for one call starts with nothing kept, so everything is built from this page
// alone.
std::string renderReportPage(const ReportPage& page) { return ReportRenderer().Render(page); }

// Keeps title, thumbnail and detail view of each cycle between calls, so a page after another
// photograph builds only what is new; charts, summary and events are made afresh each time. Kept
// entries match cycles by index and are not compared with them, so one renderer must be given one
// list that only grows. A shorter list is the only sign of another run it detects.
std::string ReportRenderer::Render(const ReportPage& page) {
  const int n = static_cast<int>(page.cycles.size());
  if (static_cast<int>(kept_.size()) > n) kept_.clear();  // another run's page
  for (int i = static_cast<int>(kept_.size()); i < n; ++i) {
    const ReportCycle& c = page.cycles[i];
    Kept k;
    k.title = cycleTitle(c);
    k.thumb = renderThumb(c, k.title);
    kept_.push_back(std::move(k));
  }
  // A detail view links to its neighbours: the last one gains its "next"
  // link when a photograph follows.
  for (int i = 0; i < n; ++i) {
    Kept& k = kept_[i];
    const int previous = i > 0 ? page.cycles[i - 1].position : 0;
    const int next = i + 1 < n ? page.cycles[i + 1].position : 0;
    // When photograph 5 joins four others, the entry of 4 gains its next link and 5 is new, so two
    // detail views are rendered and the other three are reused.
    if (k.detail.empty() || k.previous != previous || k.next != next) {
      k.detail = renderDetail(page.cycles[i], previous, next);
      k.previous = previous;
      k.next = next;
    }
  }
  titles_.resize(n);
  for (int i = 0; i < n; ++i) titles_[i] = kept_[i].title;

  std::string out;
  // A page tends to be a little longer than the one before it, so the last size plus some room
  // mostly avoids moving megabytes while the string grows.
  out.reserve(last_size_ + 4096);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // Only a page of a running report reloads itself. The last page, written by Finish with live set
  // to false, lacks this tag, and a browser left open stops reloading once it has loaded that one.
  if (page.live) {
    out += "<meta http-equiv=\"refresh\" content=\"" + formatInt(kLiveRefreshSeconds) + "\">\n";
  }
  // No favicon request: the page asks for nothing but its own images.
  out += "<link rel=\"icon\" href=\"data:,\">\n";
  out += "<title>scenewatch report: " + formatInt(static_cast<int>(page.cycles.size())) +
         " photographs</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  out += "<header><h1>scenewatch report</h1><p class=\"meta\">Working folder <code>" +
         escapeHtml(page.work_dir) + "</code> \u00b7 started " + formatUtc(page.started) +
         " \u00b7 updated " + formatUtc(page.updated) + " \u00b7 " +
         (page.live ? "the run goes on; this page reloads every " +
                          formatInt(kLiveRefreshSeconds) + " s"
                    : std::string("the run has ended")) +
         "</p></header>\n<main>\n";
  out += "<section id=\"summary\"><h2>Summary</h2>" + renderSummary(page) + "</section>\n";
  out += "<section id=\"timeline\"><h2>Changed pixels per photograph</h2>";
  out += areaTimeline(page.cycles, page.min_area, titles_);
  out += "</section>\n<section id=\"stages\"><h2>Time per stage</h2>";
  out += stageChart(page.cycles, titles_);
  out += "</section>\n";
  out += "<section id=\"grid\"><h2>Photographs</h2><div class=\"grid-view\">";
  for (const Kept& k : kept_) out += k.thumb;
  out += "</div></section>\n";
  out += "<section id=\"events\"><h2>Events</h2>" + renderEvents(page) + "</section>\n";
  out += "</main>\n";
  for (const Kept& k : kept_) {
    out += k.detail;
    out += "\n";
  }
  out += "<footer>Written by scenewatch-batch. The page and its images work offline; it runs "
         "no script.</footer>\n</body>\n</html>\n";
  last_size_ = out.size();
  return out;
}

// ---------------------------------------------------------------------------
// The observer and its writer.

namespace {

// What the writer needs of one cycle: its page data and its own copies of
// the images.
struct PendingCycle {
  ReportCycle cycle;
  // These are deep copies made by copyOf, so the writer can read them while the session already
  // fills its own images for the next cycle.
  cv::Mat thumbSource;  // the mosaic, or the photograph of an init cycle
  cv::Mat warp, bgImg;
  // The masks as the cycle wrote them (PNG), or, when it gave no bytes, the
  // images to encode.
  EncodedImage fgmaskPng, fgImgPostPng;
  // Filled only for a mask that came without encoded bytes; otherwise the matching Mat stays empty
  // and its copy is spared.
  cv::Mat fgmask, fgImgPost;
};

// The bytes the cycle encoded under `name`, or none.
EncodedImage encodedResult(const CycleImages& images, const char* name) {
  // The first entry with the name wins, and a null result tells OnCycle to copy the mask and the
  // writer to encode it.
  for (const auto& [file, bytes] : images.encoded) {
    if (file == name) return bytes;
  }
  return nullptr;
}

}  // namespace

// Holds what callers and the writer thread share. The mutex guards the queue, the flags, the next
// position, the first failure and the spare buffers. The condition variable serves three waits at
// once: the writer for work, submit for room and flush for idleness. That is why notify_all is
// used: waking a single thread could pick one whose condition still does not hold.
struct RunReport::Impl {
  explicit Impl(ReportOptions o) : options(std::move(o)) {
    page.min_area = options.min_area;
    page.work_dir = options.work_dir;
    page.live = options.live;
    page.started = options.clock();
  }

  ReportOptions options;
  // Touched by the writer only (or by the caller in synchronous mode).
  ReportPage page;
  // Kept for the whole run, so that each page reuses the pieces of the one before. It has no lock
  // and relies on a single thread at a time using it.
  ReportRenderer renderer;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<PendingCycle> queue;
  bool busy = false;      // the writer holds a cycle taken from the queue
  // The two flags do different jobs: finished turns away new cycles, while stopping tells the
  // writer to leave once the queue is empty. Finish sets both under one lock.
  bool stopping = false;
  bool finished = false;
  // Starts at 1 because renderDetail reads 0 as having no neighbour.
  int nextPosition = 1;
  std::optional<std::string> failure;
  std::thread writer;

  // Keeps the first problem only, since later ones often follow from it. It takes the mutex
  // itself, which is not recursive, so it must not be called with the lock held.
  void noteFailure(const std::optional<std::string>& why) {
    if (!why) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) failure = *why;
  }

  // Writes the images of one cycle and records in has_images whether every one of them succeeded.
  // After a failed image the others are still tried, but the page then shows none of them.
  void writeImages(PendingCycle& p) {
    const fs::path folder = fs::path(options.dir) / cycleFolder(p.cycle.position);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      noteFailure("cannot create '" + folder.string() + "': " + ec.message());
      return;
    }
    bool ok = true;
    constexpr int kPng = 0;
    auto write = [&](const char* name, const cv::Mat& image, int quality) {
      const std::optional<std::string> why = writeImage(folder / name, image, quality);
      noteFailure(why);
      ok = ok && !why;
    };
    // A mask the cycle encoded is written as it is: the same bytes as its
    // file in the working folder, and no second encoding.
    auto writePng = [&](const char* name, const EncodedImage& bytes, const cv::Mat& image) {
      // Without encoded bytes the mask goes through the general path, where quality 0 selects PNG.
      if (!bytes) return write(name, image, kPng);
      const std::optional<std::string> why =
          writeFileAtomically(folder / name, bytes->data(), bytes->size());
      noteFailure(why);
      ok = ok && !why;
    };
    if (!p.thumbSource.empty()) {
      write("thumb.jpg",
            shrink(p.thumbSource,
                   fitWithin(p.thumbSource.size(), {kThumbnailWidth, kThumbnailHeight})),
            kThumbnailJpegQuality);
    } else {
      ok = false;
    }
    if (p.cycle.kind == ReportCycle::Kind::kProcessed) {
      write("warp.jpg", p.warp, kJpegQuality);
      write("bgImg.jpg", p.bgImg, kJpegQuality);
      writePng("fgmask.png", p.fgmaskPng, p.fgmask);
      writePng("fgImgPost.png", p.fgImgPostPng, p.fgImgPost);
    }
    p.cycle.has_images = ok;
  }

  void writePage() {
    page.updated = options.clock();
    const std::string html = renderer.Render(page);
    // The page is replaced as a whole, so a browser that reloads during the write still gets the
    // complete former one. A failure is noted and the run goes on.
    noteFailure(writeFileAtomically(fs::path(options.dir) / "index.html", html.data(), html.size()));
  }

  // Buffers of written cycles, for the copies of the next ones: copying
  // into memory already in use spares the cycle the page faults of fresh
  // megabytes (and the writer their unmapping) every photograph.
  std::vector<cv::Mat> spare;  // guarded by mutex

  // `image` copied into a spare buffer of its size and type, or a new one.
  cv::Mat copyOf(const cv::Mat& image) {
    cv::Mat buffer;
    {
      // The lock covers only the search and the move out of the list. The copying of pixels comes
      // after it, so the writer is not held up meanwhile, and nobody else can take a buffer that
      // has left the list.
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = spare.begin(); it != spare.end(); ++it) {
        if (it->size() == image.size() && it->type() == image.type()) {
          buffer = std::move(*it);
          spare.erase(it);
          break;
        }
      }
    }
    // copyTo reuses the memory when size and type already match and allocates otherwise, so the
    // result is a copy of its own in both cases.
    image.copyTo(buffer);
    return buffer;
  }

  void recycle(PendingCycle& p) {
    std::lock_guard<std::mutex> lock(mutex);
    for (cv::Mat* image : {&p.thumbSource, &p.warp, &p.bgImg, &p.fgmask, &p.fgImgPost}) {
      // Buffers beyond the limit are let go, which bounds the memory kept between cycles. The
      // cycle ends up with empty images either way, so this must run after writeImages.
      if (!image->empty() && spare.size() < kSpareBuffers) spare.push_back(std::move(*image));
      *image = cv::Mat();
    }
  }

  // The order matters: images first, so that has_images is settled and the files exist before a
  // page links to them; then the cycle joins the page data, and only then is the page written. A
  // failed cycle has no images and goes straight to the page.
  void process(PendingCycle& p) {
    if (p.cycle.kind != ReportCycle::Kind::kFailed) writeImages(p);
    recycle(p);
    // The threshold the session decided with (all cycles of a run share
    // the frame, and so the threshold).
    if (p.cycle.min_area > 0) page.min_area = p.cycle.min_area;
    // The cycle is moved from here, so anything still needed of it has to be read above this line.
    page.cycles.push_back(std::move(p.cycle));
    writePage();
  }

  void run() {
    // The writer gives way to the cycle's threads: its work can wait a
    // little, theirs is what the run waits for. Linux sets the nice value of
    // one thread through its id; where it cannot, the writer runs as is.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWriterNiceness);
    for (;;) {
      PendingCycle p;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Stopping alone does not end the thread: it leaves only when the queue is empty as well,
        // so cycles queued before Finish are still written.
        changed.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping with nothing left
        p = std::move(queue.front());
        queue.pop_front();
        // Set under the same lock that removes the cycle from the queue. Otherwise flush could
        // find the queue empty and the writer idle while a cycle was still on its way to disk.
        busy = true;
      }
      changed.notify_all();  // room in the queue
      process(p);
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Changed under the lock although it is a single flag, so that a thread in flush cannot
        // test it, miss the change and then sleep through the notification.
        busy = false;
      }
      changed.notify_all();
    }
  }

  void submit(PendingCycle p) {
    if (options.synchronous) {
      process(p);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Asked again because OnCycle gave up the lock while it copied the images, and Finish may have
    // run in between.
    if (finished) return;
    // A full queue blocks the caller until the writer takes a cycle out. This bounds the memory
    // held by copied images, at the price of slowing the run when the disk cannot keep up. The
    // cycle the writer is working on does not count.
    changed.wait(lock, [&] { return static_cast<int>(queue.size()) < kMaxPendingCycles; });
    queue.push_back(std::move(p));
    lock.unlock();
    changed.notify_all();
  }

  void flush() {
    std::unique_lock<std::mutex> lock(mutex);
    // Both parts are needed: an empty queue alone would still leave the cycle in the writer's
    // hands unwritten.
    changed.wait(lock, [&] { return queue.empty() && !busy; });
  }
};

RunReport::RunReport(ReportOptions options) {
  std::string error;
  // Bad options are turned away by an exception before anything is created, so no folder is
  // touched and no thread has to be stopped.
  if (!options.Check(&error)) throw std::invalid_argument("ReportOptions: " + error);
  impl_ = std::make_unique<Impl>(std::move(options));
  // Started last, when impl_ is set and Impl is complete, because the thread reaches both through
  // this pointer at once.
  if (!impl_->options.synchronous) impl_->writer = std::thread([this] { impl_->run(); });
}

// Finish returns at once when it has run before, so an explicit call followed by destruction
// writes the last page only once.
RunReport::~RunReport() { Finish(); }

void RunReport::OnCycle(const CycleReport& report, const CycleImages& images) {
  PendingCycle p;
  ReportCycle& c = p.cycle;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->finished) return;
    // The caller's numbering function runs with the mutex held, so it must not call back into this
    // report, or the thread would wait for itself.
    c.position = impl_->options.position ? impl_->options.position(report)
                                         : impl_->nextPosition;
    // Numbering goes on from whatever was given: after a position of 12 from the caller, a failure
    // noted without a position becomes 13.
    impl_->nextPosition = c.position + 1;
  }
  c.photo = report.photo;
  // Every role other than init is treated as a processed photograph, with the result fields and
  // images that go with it.
  c.kind = report.role == CycleRole::kInit ? ReportCycle::Kind::kInit : ReportCycle::Kind::kProcessed;
  c.ms = report.ms;
  if (c.kind == ReportCycle::Kind::kInit) {
    // The init cycle has no mosaic, so the photograph itself becomes the thumbnail, the one image
    // its detail view shows.
    p.thumbSource = impl_->copyOf(images.photo);
  } else {
    c.area = report.area;
    c.object = report.object;
    c.min_area = report.min_area;
    c.aligned = report.homography.has_value();
    c.matched = report.matched;
    c.features_new = report.features_new;
    c.features_ref = report.features_ref;
    c.model = report.model;
    c.model_message = report.model_message;
    // The box is in the aligned image's pixels, the frame the mosaic shows.
    if (!report.box.empty()) c.bbox = report.box;
    // The box is given in pixels of this image, and bboxStyle divides by this size, so the two
    // must come from the same cycle.
    c.frame = images.warp.size();
    // The images are the session's and change with the next cycle.
    p.thumbSource = impl_->copyOf(images.dispImg);
    p.warp = impl_->copyOf(images.warp);
    p.bgImg = impl_->copyOf(images.bgImg);
    p.fgmaskPng = encodedResult(images, "fgmask.png");
    p.fgImgPostPng = encodedResult(images, "fgImgPost.png");
    // The pixels are copied only when no encoded bytes came along, which in the usual case leaves
    // three copies a cycle instead of five.
    if (!p.fgmaskPng) p.fgmask = impl_->copyOf(images.fgmask);
    if (!p.fgImgPostPng) p.fgImgPost = impl_->copyOf(images.fgImgPost);
  }
  impl_->submit(std::move(p));
}

void RunReport::NoteFailure(const std::string& photo, const std::string& reason, int position) {
  PendingCycle p;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->finished) return;
    // A position of 0 or less asks for the next free number. Either way counting continues behind
    // it, so failed photographs take their place in the same sequence as the processed ones.
    p.cycle.position = position > 0 ? position : impl_->nextPosition;
    impl_->nextPosition = p.cycle.position + 1;
  }
  p.cycle.photo = photo;
  p.cycle.kind = ReportCycle::Kind::kFailed;
  p.cycle.failure = reason;
  impl_->submit(std::move(p));
}

void RunReport::Flush() {
  // In synchronous mode each cycle is on disk before its call returns, so there is nothing to wait
  // for.
  if (!impl_->options.synchronous) impl_->flush();
}

void RunReport::Finish() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->finished) return;
    // Both flags change in a block of their own, because the lock has to be free again before the
    // join: the writer needs it to empty the queue.
    impl_->finished = true;
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  // Once joined, the writer no longer touches the page data, so this thread may change and write
  // it without a lock. In synchronous mode there is no thread, and the test skips the join.
  if (impl_->writer.joinable()) impl_->writer.join();
  impl_->page.live = false;
  // One more page is written even when no cycle is left, since it is the one that says the run has
  // ended.
  impl_->writePage();
}

std::optional<std::string> RunReport::failure() const {
  // Locked because the writer may note a problem at any moment; the caller gets a copy of the
  // text. Nothing here throws for a failed write, so this is where the run learns of one, most
  // surely after Finish.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->failure;
}
