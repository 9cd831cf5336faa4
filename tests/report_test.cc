// The run report: escaping, events and summary, the charts' geometry, and
// whole reports written from real sessions over the fixtures.
#include "app/report.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/image_codec.h"
#include "app_test_util.h"
#include "cycle_copy.h"
#include "text_util.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHostileName = "<img src=x onerror=alert(1)>.png";

ReportCycle processed(int position, unsigned area, bool object, const std::string& photo = "") {
  ReportCycle c;
  c.position = position;
  c.photo = photo.empty() ? "p" + std::to_string(position) + ".jpg" : photo;
  c.kind = ReportCycle::Kind::kProcessed;
  c.area = area;
  c.object = object;
  c.aligned = true;
  c.matched = 40;
  c.model = object ? ModelOutcome::kRestored : ModelOutcome::kSaved;
  c.ms.load = 4;
  c.ms.extract_new = 10;
  c.ms.update = 5;
  c.ms.total = 25;
  c.frame = {800, 600};
  c.has_images = true;
  return c;
}

ReportCycle initCycle(const std::string& photo = "p1.jpg") {
  ReportCycle c;
  c.position = 1;
  c.photo = photo;
  c.kind = ReportCycle::Kind::kInit;
  c.ms.load = 3;
  c.ms.update = 40;
  c.ms.total = 43;
  c.has_images = true;
  return c;
}

ReportCycle failedCycle(int position, const std::string& photo, const std::string& reason) {
  ReportCycle c;
  c.position = position;
  c.photo = photo;
  c.kind = ReportCycle::Kind::kFailed;
  c.failure = reason;
  return c;
}

ReportPage pageOf(std::vector<ReportCycle> cycles) {
  ReportPage page;
  page.cycles = std::move(cycles);
  page.min_area = 100;
  page.work_dir = "/srv/scene";
  page.started = std::chrono::system_clock::time_point(std::chrono::seconds(1798156800));
  page.updated = page.started + std::chrono::seconds(75);
  return page;
}

using textutil::countOf;

// Every value of attribute `name` in `html`, in order.
std::vector<std::string> attributeValues(const std::string& html, const std::string& name) {
  std::vector<std::string> values;
  const std::regex re("\\s" + name + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
       ++it) {
    values.push_back((*it)[1].str());
  }
  return values;
}

// The names of the attributes of every tag, values in double quotes.
std::set<std::string> attributeNames(const std::string& html) {
  std::set<std::string> names;
  const std::regex tag("<[a-zA-Z][a-zA-Z0-9]*((?:\\s+[^\\s=>/]+(?:=\"[^\"]*\")?)*)\\s*/?>");
  const std::regex attribute("\\s+([^\\s=>/]+)(?:=\"[^\"]*\")?");
  for (auto t = std::sregex_iterator(html.begin(), html.end(), tag); t != std::sregex_iterator();
       ++t) {
    const std::string attributes = (*t)[1];
    for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
         a != std::sregex_iterator(); ++a) {
      names.insert((*a)[1]);
    }
  }
  return names;
}

using textutil::replaceAll;

}  // namespace

// ---------------------------------------------------------------------------
// Escaping.

TEST(ReportEscape, TextNeverBecomesMarkupAndStaysUtf8) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"tag", kHostileName, "&lt;img src=x onerror=alert(1)&gt;.png"},
      {"quotes", "a\"b'c", "a&quot;b&#39;c"},
      {"entity", "fish&chips&amp;", "fish&amp;chips&amp;amp;"},
      {"script end", "</script><script>", "&lt;/script&gt;&lt;script&gt;"},
      {"controls", std::string("a\nb\x1b[1m\x7f", 8), "a\\x0ab\\x1b[1m\\x7f"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"valid utf-8 kept", "Saukonp\xC3\xA4\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x93\xB7",
       "Saukonp\xC3\xA4\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut short", "ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin-1 byte", "caf\xE9.jpg", "caf\xEF\xBF\xBD.jpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeHtml(c.in), c.out) << c.label;
}

// The page depends on a name only through its escaped form: rendering with
// a hostile name and then swapping its escaped form for a plain name's gives
// exactly the page of the plain name. A raw copy anywhere (an attribute, an
// SVG title, the events list) would survive the swap and differ.
TEST(ReportEscape, HostileNamesAppearOnlyEscaped) {
  const std::string plain = "PLAINNAME";
  auto render = [](const std::string& photo, const std::string& work_dir,
                   const std::string& reason) {
    std::vector<ReportCycle> cycles = {initCycle(photo), processed(2, 0, false, photo),
                                       processed(3, 5000, true, photo),
                                       failedCycle(4, photo, reason)};
    cycles[2].model_message = reason;
    ReportPage page = pageOf(cycles);
    page.work_dir = work_dir;
    return renderReportPage(page);
  };
  const std::string hostile = render(kHostileName, kHostileName, kHostileName);
  EXPECT_EQ(hostile.find("<img src=x"), std::string::npos);
  EXPECT_GT(countOf(hostile, escapeHtml(kHostileName)), 8);
  EXPECT_EQ(replaceAll(hostile, escapeHtml(kHostileName), plain), render(plain, plain, plain));
  // Not a single script, external or inline, nor an event handler.
  EXPECT_EQ(hostile.find("<script"), std::string::npos);
  const std::set<std::string> names = attributeNames(hostile);
  ASSERT_TRUE(names.count("href"));
  for (const std::string& name : names) EXPECT_NE(name.rfind("on", 0), 0u) << name;
}

// ---------------------------------------------------------------------------
// Events and summary.

TEST(ReportEvents, RunsOfObjectsInARow) {
  struct Case {
    const char* label;
    std::string decisions;  // one letter per photograph: i init, o object, - none, x failed
    std::vector<std::vector<int>> events;  // first, last, photographs, peak position, open
  };
  const Case cases[] = {
      {"none", "i----", {}},
      {"one in the middle", "i--oo-", {{4, 5, 2, 5, 0}}},
      {"two", "io-o--", {{2, 2, 1, 2, 0}, {4, 4, 1, 4, 0}}},
      {"open at the end", "i-ooo", {{3, 5, 3, 5, 1}}},
      {"failed photograph inside", "i-oxo-", {{3, 5, 2, 5, 0}}},
      {"failed after the last", "i-oox", {{3, 4, 2, 4, 1}}},
      {"all objects, no init", "ooo", {{1, 3, 3, 3, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<ReportCycle> cycles;
    for (std::size_t i = 0; i < c.decisions.size(); ++i) {
      const int position = static_cast<int>(i) + 1;
      switch (c.decisions[i]) {
        case 'i': cycles.push_back(initCycle()); break;
        case 'x': cycles.push_back(failedCycle(position, "bad.jpg", "damaged")); break;
        // Areas grow along the run, so the peak is the last object.
        default:
          cycles.push_back(processed(position, c.decisions[i] == 'o' ? 100u * position : 3u,
                                     c.decisions[i] == 'o'));
      }
    }
    const std::vector<ReportEvent> events = findEvents(cycles);
    ASSERT_EQ(events.size(), c.events.size()) << c.label;
    for (std::size_t e = 0; e < events.size(); ++e) {
      const std::vector<int>& want = c.events[e];
      EXPECT_EQ(events[e].first, want[0]) << c.label;
      EXPECT_EQ(events[e].last, want[1]) << c.label;
      EXPECT_EQ(events[e].photographs, want[2]) << c.label;
      EXPECT_EQ(events[e].peak_position, want[3]) << c.label;
      EXPECT_EQ(events[e].peak_area, 100u * want[3]) << c.label;
      EXPECT_EQ(events[e].open, want[4] != 0) << c.label;
    }
  }
}

TEST(ReportSummary, CountsEveryOutcome) {
  std::vector<ReportCycle> cycles = {initCycle(), processed(2, 0, false), processed(3, 900, true),
                                     processed(4, 20, false), processed(5, 300, true),
                                     failedCycle(6, "bad.jpg", "damaged"), processed(7, 1, false),
                                     processed(8, 5000, true)};
  cycles[3].aligned = false;
  cycles[3].matched.reset();
  cycles[4].model = ModelOutcome::kRestoreFailed;
  cycles[6].model = ModelOutcome::kSaveFailed;
  cycles[7].model = ModelOutcome::kRelearned;  // the model that learnt the change is saved
  const ReportSummary s = summarise(cycles);
  EXPECT_EQ(s.photographs, 8);
  EXPECT_EQ(s.processed, 6);
  EXPECT_EQ(s.objects, 3);
  EXPECT_EQ(s.events, 3);
  EXPECT_EQ(s.alignment_failures, 1);
  EXPECT_EQ(s.saves, 3);
  EXPECT_EQ(s.restores, 1);
  EXPECT_EQ(s.save_failures, 1);
  EXPECT_EQ(s.restore_failures, 1);
  EXPECT_EQ(s.failed_photographs, 1);
  EXPECT_DOUBLE_EQ(s.cycle_ms_total, 43 + 6 * 25);
  EXPECT_NE(renderReportPage(pageOf(cycles)).find("<th>model</th><td>relearned and saved</td>"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Charts.

namespace {

struct Point {
  double cx, cy;
  bool object;
};

std::vector<Point> timelinePoints(const std::string& svg) {
  std::vector<Point> points;
  const std::regex re("<circle class=\"(point(?: obj)?)\" cx=\"([0-9.]+)\" cy=\"([0-9.]+)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it) {
    points.push_back({std::stod((*it)[2]), std::stod((*it)[3]), (*it)[1] == "point obj"});
  }
  return points;
}

double thresholdY(const std::string& svg) {
  std::smatch m;
  const std::regex re("<line class=\"threshold\"[^>]* y1=\"([0-9.]+)\" y2=\"([0-9.]+)\"");
  if (!std::regex_search(svg, m, re) || m[1] != m[2]) return -1;
  return std::stod(m[1]);
}

}  // namespace

// Log scale: each decade the same height, 0 in a lane of its own below 1,
// the threshold line where its value lies, objects marked, one point per
// processed photograph in order.
TEST(ReportCharts, AreaTimelineIsLogarithmicWithThresholdAndObjects) {
  const std::vector<ReportCycle> cycles = {
      initCycle(), processed(2, 0, false), processed(3, 1, false), processed(4, 10, false),
      processed(5, 100, true), processed(6, 1000, true), processed(7, 10000, true),
      failedCycle(8, "bad.jpg", "damaged")};
  const std::string svg = renderAreaTimeline(cycles, 100);
  const std::vector<Point> p = timelinePoints(svg);
  ASSERT_EQ(p.size(), 6u);
  for (std::size_t i = 1; i < p.size(); ++i) {
    EXPECT_GT(p[i].cx, p[i - 1].cx) << i;
    EXPECT_LT(p[i].cy, p[i - 1].cy) << "larger areas are higher, " << i;
  }
  // Decades 1 -> 10 -> 100 -> 1000 -> 10000 are equally tall.
  const double decade = p[2].cy - p[3].cy;
  EXPECT_GT(decade, 10);
  for (int i = 3; i < 5; ++i) EXPECT_NEAR(p[i].cy - p[i + 1].cy, decade, 0.15) << i;
  EXPECT_GT(p[0].cy, p[1].cy + 5) << "0 lies below 1";
  EXPECT_NEAR(thresholdY(svg), p[3].cy, 0.15) << "the threshold line is at 100";
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].object, i >= 3) << i;
  EXPECT_EQ(countOf(svg, "<rect class=\"init\""), 1);
  EXPECT_EQ(countOf(svg, "<path class=\"failed\""), 1);
  EXPECT_EQ(countOf(svg, "<rect class=\"event\""), 1);
  // Each mark opens its photograph.
  for (int position = 1; position <= 8; ++position) {
    EXPECT_EQ(countOf(svg, "<a href=\"#c" + std::to_string(position) + "\">"), 1) << position;
  }
}

// The threshold follows the option, and a larger threshold still fits.
TEST(ReportCharts, ThresholdLineFollowsTheMinimumArea) {
  const std::vector<ReportCycle> cycles = {processed(1, 10, false), processed(2, 1000, false)};
  const std::vector<Point> p = timelinePoints(renderAreaTimeline(cycles, 100));
  ASSERT_EQ(p.size(), 2u);
  const double at100 = thresholdY(renderAreaTimeline(cycles, 100));
  const double at1000 = thresholdY(renderAreaTimeline(cycles, 1000));
  EXPECT_NEAR(at100, (p[0].cy + p[1].cy) / 2, 0.15);
  EXPECT_NEAR(at1000, p[1].cy, 0.15);
  const double at1e6 = thresholdY(renderAreaTimeline(cycles, 1000000));
  EXPECT_GT(at1e6, 0) << "inside the chart";
  EXPECT_LT(at1e6, at1000);
}

// The stacked bars: one per photograph that went through the session, each
// segment a stage, the segments of a bar adding up to its total.
TEST(ReportCharts, StageBarsStackToTheTotal) {
  std::vector<ReportCycle> cycles = {initCycle(), processed(2, 0, false), processed(3, 500, true),
                                     failedCycle(4, "bad.jpg", "damaged")};
  cycles[1].ms.total = 19;  // exactly the named stages: no "other"
  cycles[2].ms.total = 50;  // 19 in named stages, 31 other
  const std::string svg = renderStageChart(cycles);
  // Bars are the groups inside links; the legend's swatches are outside.
  const std::regex bar("<a href=\"#c([0-9]+)\"><g><title>[^<]*</title>((?:<rect [^>]*/>)*)</g></a>");
  const std::regex segment("height=\"([0-9.]+)\" fill=\"(#[0-9a-f]{6})\"");
  std::map<int, double> heights;
  std::map<int, int> segments;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar); it != std::sregex_iterator();
       ++it) {
    const int position = std::stoi((*it)[1]);
    const std::string rects = (*it)[2];
    for (auto s = std::sregex_iterator(rects.begin(), rects.end(), segment);
         s != std::sregex_iterator(); ++s) {
      heights[position] += std::stod((*s)[1]);
      ++segments[position];
    }
  }
  ASSERT_EQ(heights.size(), 3u) << "no bar for the failed photograph";
  EXPECT_EQ(segments[1], 2);  // load, update
  EXPECT_EQ(segments[2], 3);  // load, extract, update: they make the total
  EXPECT_EQ(segments[3], 4);  // and the rest as "other"
  EXPECT_NEAR(heights[1] / 43, heights[2] / 19, 0.01);
  EXPECT_NEAR(heights[3] / 50, heights[2] / 19, 0.01);
}

// ---------------------------------------------------------------------------
// The page.

TEST(ReportPage, ThumbnailsDetailsAndTheBox) {
  std::vector<ReportCycle> cycles = {initCycle(), processed(2, 40, false), processed(3, 5000, true)};
  cycles[1].bbox = cv::Rect(10, 10, 5, 8);  // below the threshold: listed, not drawn
  cycles[2].bbox = cv::Rect(200, 150, 80, 60);
  const ReportPage page = pageOf(cycles);
  const std::string html = renderReportPage(page);
  EXPECT_EQ(countOf(html, "<figure class=\"thumb"), 3);
  EXPECT_EQ(countOf(html, "<figure class=\"thumb obj\""), 1);
  for (int position = 1; position <= 3; ++position) {
    EXPECT_NE(html.find("src=\"" + cycleFolder(position) + "/thumb.jpg\""), std::string::npos);
    EXPECT_EQ(countOf(html, "<section class=\"detail\" id=\"c" + std::to_string(position) + "\">"), 1);
  }
  // The box in the mosaic's top-left quadrant (half scale), on the thumbnail
  // and on the full mosaic, and at full scale on the two aligned images.
  EXPECT_EQ(countOf(html, "<span class=\"bbox\" style=\"left:12.50%;top:12.50%;width:5.00%;height:5.00%\">"), 2);
  EXPECT_EQ(countOf(html, "<span class=\"bbox\" style=\"left:25.00%;top:25.00%;width:10.00%;height:10.00%\">"), 2);
  EXPECT_EQ(countOf(html, "class=\"bbox\""), 4);
  EXPECT_NE(html.find("<th>box</th><td>10, 10, 5 \u00d7 8</td>"), std::string::npos);
  // Summary figures and the event.
  EXPECT_NE(html.find("<dt>Photographs</dt><dd>3"), std::string::npos);
  EXPECT_NE(html.find("<dt>Objects</dt><dd>1 <small>in 1 event</small>"), std::string::npos);
  EXPECT_NE(html.find("<dt>Run time</dt><dd>75.0 s"), std::string::npos);
  EXPECT_NE(html.find("<ol class=\"events\"><li><a href=\"#c3\">"), std::string::npos);
  EXPECT_EQ(html.find("http-equiv=\"refresh\""), std::string::npos);
  ReportPage live = page;
  live.live = true;
  EXPECT_NE(renderReportPage(live).find("http-equiv=\"refresh\""), std::string::npos);
  // Every link and picture is a file of the report or a place in the page.
  const std::regex own("(#[a-z0-9]+|cycles/[0-9]{4}/[a-zA-Z]+\\.(jpg|png)|data:,)");
  for (const char* attribute : {"href", "src"}) {
    for (const std::string& value : attributeValues(html, attribute)) {
      EXPECT_TRUE(std::regex_match(value, own)) << attribute << "=" << value;
    }
  }
}

// The page of a run rendered again after each photograph, keeping what it
// can, is the page rendered whole: the last detail view gains its link to
// the next photograph, failed photographs and a restarted watcher's
// numbering included; a shorter page starts over.
TEST(ReportPage, RenderedAgainAfterEachPhotographItIsThePageRenderedWhole) {
  std::vector<ReportCycle> run = {initCycle(),
                                  processed(2, 0, false),
                                  processed(3, 5000, true),
                                  failedCycle(4, kHostileName, "cut short"),
                                  processed(5, 8000, true),
                                  processed(9, 3, false),
                                  processed(10, 0, false)};
  run[2].bbox = cv::Rect(200, 150, 80, 60);
  run[4].min_area = 4000;
  ReportRenderer renderer;
  ReportPage page = pageOf({});
  for (const ReportCycle& c : run) {
    page.cycles.push_back(c);
    page.updated += std::chrono::seconds(10);
    page.live = page.cycles.size() < run.size();
    EXPECT_EQ(renderer.Render(page), renderReportPage(page)) << page.cycles.size() << " photographs";
  }
  page.cycles.resize(2);
  EXPECT_EQ(renderer.Render(page), renderReportPage(page)) << "a shorter page";
}

namespace {

std::string printfText(double value, int decimals) {
  char text[512];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

// The page's numbers read as printf would write them: ties (in decimal and
// in binary), negative zero, large and odd values, and a sweep through the
// coordinates, percentages and milliseconds a page holds.
TEST(ReportText, FixedPointNumbersAreWhatPrintfWrites) {
  struct Case {
    double value;
    int decimals;
  };
  const Case cases[] = {
      {0, 0},         {0, 1},          {0.05, 1},    {0.15, 1},          {0.25, 1},
      {0.35, 1},      {2.675, 2},      {12.5, 2},    {0.125, 2},         {1.5, 0},
      {2.5, 0},       {123.456, 3},    {0.0005, 3},  {999999999.95, 1},  {1e9, 1},
      {1e20, 2},      {-0.01, 1},      {-1.25, 1},   {-3, 0},            {5e-324, 2},
      {std::nan(""), 1}, {HUGE_VAL, 1}, {-HUGE_VAL, 0}, {7.25, 4},       {3.14159, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatFixed(c.value, c.decimals), printfText(c.value, c.decimals))
        << c.value << " with " << c.decimals;
  }
  int differing = 0;
  for (int i = 0; i <= 400000 && differing < 5; ++i) {
    const double value = i / 400.0 + (i % 7) * 1e-9;
    for (int decimals = 0; decimals <= 3; ++decimals) {
      if (formatFixed(value, decimals) != printfText(value, decimals)) {
        ADD_FAILURE() << value << " with " << decimals << ": " << formatFixed(value, decimals);
        ++differing;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Whole reports from real sessions.

namespace {

class FileListSource : public ImageSource {
 public:
  explicit FileListSource(std::vector<std::string> names) : names_(std::move(names)) {}
  std::optional<SourceImage> NextImage(std::string& error) override {
    if (next_ == names_.size()) {
      error = "no more photographs";
      return std::nullopt;
    }
    const std::string& name = names_[next_++];
    return SourceImage{cv::imread(apptest::fixture(name).string(), cv::IMREAD_COLOR), name};
  }

 private:
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

// Six empty views (the model needs them before it sees an object), the
// object, an empty view again.
const std::vector<std::string> kRun = {"scene0.jpg", "scene1.jpg", "scene0.jpg", "scene1.jpg",
                                       "scene0.jpg", "scene1.jpg", "object.jpg", "scene1.jpg"};

std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1798156800));
}

using cyclecopy::CycleRecorder;

// The session over kRun, working in `dir`.
void runSession(const fs::path& dir, CycleRecorder& recorder) {
  fs::create_directories(dir);
  apptest::ScriptedDisplay display;
  apptest::ScriptedConsole console;
  FileListSource source(kRun);
  SessionOptions options;
  options.work_dir = dir.string();
  options.ransac_seed = 3u;
  options.wait_after_result = false;
  Session session(display, console, source, options);
  session.SetObserver(&recorder);
  for (std::size_t i = 0; i + 1 < kRun.size(); ++i) ASSERT_TRUE(session.ProcessCycle().ok) << i;
}

// Hands the recorded cycles to a report in `dir`, as the session did; or,
// without `encoded`, with the images only, as from a cycle that wrote no
// files.
void replay(const CycleRecorder& recorder, const fs::path& dir, bool synchronous,
            bool encoded = true) {
  ReportOptions options;
  options.dir = dir.string();
  options.work_dir = kHostileName;
  options.synchronous = synchronous;
  options.clock = fixedTime;
  RunReport report(options);
  for (std::size_t i = 0; i < recorder.reports.size(); ++i) {
    CycleImages images = recorder.images[i];
    if (!encoded) images.encoded.clear();
    report.OnCycle(recorder.reports[i], images);
  }
  report.Finish();
  EXPECT_FALSE(report.failure()) << *report.failure();
}

std::map<std::string, std::string> filesUnder(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = apptest::readBytes(entry.path());
    }
  }
  return files;
}

}  // namespace

// The writer thread writes exactly what writing in the cycle would, and
// leaves no temporary file behind; the masks the cycle encoded are written
// as they are, the same bytes as encoding them again and as the working
// folder's files; every file the page names is there and decodes, the
// thumbnails are 256 x 192 and the object is highlighted.
TEST(RunReportTest, WriterThreadWritesWhatTheCycleWouldAndEveryNamedFile) {
  const fs::path dir = freshTestDir("report_test_tmp");
  CycleRecorder recorder;
  runSession(dir / "work", recorder);
  ASSERT_EQ(recorder.reports.size(), kRun.size());
  ASSERT_FALSE(recorder.images.back().encoded.empty()) << "the cycle hands over no bytes";
  replay(recorder, dir / "thread", false);
  replay(recorder, dir / "inline", true);
  replay(recorder, dir / "encoded-again", true, false);
  const auto threaded = filesUnder(dir / "thread");
  const auto inlined = filesUnder(dir / "inline");
  ASSERT_FALSE(threaded.empty());
  EXPECT_TRUE(threaded == inlined) << "the two reports differ";
  EXPECT_TRUE(threaded == filesUnder(dir / "encoded-again"))
      << "the cycle's bytes differ from the images encoded again";
  const std::string last = cycleFolder(static_cast<int>(kRun.size())) + "/";
  for (const char* mask : {"fgmask.png", "fgImgPost.png"}) {
    ASSERT_TRUE(threaded.count(last + mask)) << last + mask;
    EXPECT_TRUE(threaded.at(last + mask) == apptest::readBytes(dir / "work" / mask)) << mask;
  }
  // 8 photographs: the init one has its thumbnail only, the others five
  // files (thumbnail, aligned photograph, background, both masks).
  EXPECT_EQ(threaded.size(), 1u + 1u + 7u * 5u);
  for (const auto& [name, bytes] : threaded) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }

  const std::string html = threaded.at("index.html");
  EXPECT_EQ(countOf(html, "<figure class=\"thumb"), 8);
  EXPECT_EQ(countOf(html, "<figure class=\"thumb obj\""), 1);
  // The object's box: on its thumbnail, its mosaic and its two aligned
  // images; inside the mosaic's top-left quadrant.
  EXPECT_EQ(countOf(html, "class=\"bbox\""), 4);
  EXPECT_EQ(recorder.reports[6].photo, "object.jpg");
  ASSERT_FALSE(recorder.reports[6].box.empty());
  EXPECT_NE(html.find("<th>box</th><td>" + std::to_string(recorder.reports[6].box.x) + ", "),
            std::string::npos);
  EXPECT_NE(html.find("<dt>Objects</dt><dd>1 "), std::string::npos);
  EXPECT_NE(html.find("<dt>Model saves</dt><dd>6"), std::string::npos);
  EXPECT_NE(html.find("<dt>Model restores</dt><dd>1"), std::string::npos);
  EXPECT_NE(html.find("<code>" + escapeHtml(kHostileName) + "</code>"), std::string::npos);
  EXPECT_EQ(html.find("http-equiv=\"refresh\""), std::string::npos) << "the final page is still";
  std::set<std::string> named;
  for (const char* attribute : {"href", "src"}) {
    for (const std::string& value : attributeValues(html, attribute)) {
      if (value.rfind("cycles/", 0) == 0) named.insert(value);
    }
  }
  EXPECT_EQ(named.size(), threaded.size() - 1) << "every image is shown";
  for (const std::string& name : named) {
    ASSERT_TRUE(threaded.count(name)) << name;
    const std::string& bytes = threaded.at(name);
    const cv::Mat image = cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()),
                                       cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty()) << name;
    if (name.find("thumb.jpg") != std::string::npos) {
      EXPECT_EQ(image.size(), cv::Size(kThumbnailWidth, kThumbnailHeight)) << name;
    } else {
      EXPECT_EQ(image.size(), cv::Size(800, 600)) << name;
    }
  }
}

// A report whose folder cannot be written any more says so and goes on: the
// session's cycle does not depend on its page.
TEST(RunReportTest, WriteFailureIsReportedAndTheRunGoesOn) {
  const fs::path dir = freshTestDir("report_test_tmp");
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "report");
  // A file where the cycles' folder belongs: no permission trick, so the
  // test holds for root too.
  { std::ofstream(dir / "report" / "cycles") << "in the way\n"; }
  apptest::ScriptedDisplay display;
  apptest::ScriptedConsole console;
  FileListSource source({"scene0.jpg", "scene1.jpg", "scene0.jpg"});
  SessionOptions options;
  options.work_dir = (dir / "work").string();
  options.ransac_seed = 3u;
  options.wait_after_result = false;
  Session session(display, console, source, options);
  ReportOptions report_options;
  report_options.dir = (dir / "report").string();
  RunReport report(report_options);
  session.SetObserver(&report);
  ASSERT_TRUE(session.ProcessCycle().ok);
  ASSERT_TRUE(session.ProcessCycle().ok);
  report.Finish();
  ASSERT_TRUE(report.failure());
  EXPECT_NE(report.failure()->find("cycles"), std::string::npos) << *report.failure();
  // The page itself could be written and says what is missing.
  const std::string html = apptest::readBytes(dir / "report" / "index.html");
  EXPECT_EQ(countOf(html, "<span class=\"missing\">no image</span>"), 3);
  EXPECT_TRUE(fs::exists(dir / "work" / "ref.xml"));
}

TEST(RunReportTest, PrepareReportDirProvesTheFolderWritable) {
  const fs::path dir = freshTestDir("report_test_tmp");
  { std::ofstream(dir / "file") << "x\n"; }
  struct Case {
    const char* label;
    fs::path path;
    bool ok;
  };
  const Case cases[] = {
      {"existing folder", dir, true},
      {"new nested folders", dir / "a" / "b" / "c", true},
      {"a file", dir / "file", false},
      {"below a file", dir / "file" / "sub", false},
      {"empty", fs::path(), false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> why = prepareReportDir(c.path.string());
    EXPECT_EQ(!why, c.ok) << c.label << ": " << why.value_or("");
    if (c.ok) {
      EXPECT_TRUE(fs::is_directory(c.path)) << c.label;
      EXPECT_TRUE(fs::is_empty(c.path) || c.path == dir) << c.label << ": the probe is removed";
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2)
      << "only 'file' and 'a' remain";
}

// The report's JPEGs: what the decoder gives back is the image, within
// what quality 90 loses, in colour and in grey.
TEST(ReportImages, JpegEncodingDecodesBackToTheImage) {
  const cv::Mat photo = cv::imread(apptest::fixture("scene0.jpg").string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  cv::Mat grey;
  cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
  for (const cv::Mat& image : {photo, grey}) {
    std::vector<unsigned char> bytes;
    std::string error;
    ASSERT_TRUE(encodeJpeg(image, 90, bytes, error)) << error;
    const cv::Mat back = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.size(), image.size());
    ASSERT_EQ(back.type(), image.type());
    EXPECT_GT(cv::PSNR(back, image), 35.0) << image.channels() << " channels";
  }
  std::vector<unsigned char> bytes;
  std::string error;
  EXPECT_FALSE(encodeJpeg(cv::Mat(4, 4, CV_16UC3), 90, bytes, error));
  EXPECT_FALSE(encodeJpeg(photo, 0, bytes, error));
  EXPECT_FALSE(encodeJpeg(cv::Mat(), 90, bytes, error));
}
