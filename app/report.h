// The run report: one HTML page with its images in a folder of its own,
// rewritten after every photograph, to be looked at in a browser.
//
//   DIR/index.html             the page: summary, area timeline, stage times,
//                              thumbnails, events, one detail view per cycle
//   DIR/cycles/NNNN/           the images of the photograph at 1-based
//                              position NNNN: thumb.jpg (256 x 192 at most,
//                              of the mosaic), warp.jpg, bgImg.jpg,
//                              fgmask.png, fgImgPost.png; the page lays the
//                              full-size mosaic out of these four
//
// The page needs nothing but these files: no script at all, the styles in
// the page, the two charts inline SVG written here. Every name from outside
// (photograph names, folders, failure reasons) is HTML-escaped, and every
// file name in the page is one made here, so no outside name can become
// markup or a link. Every file is written under a temporary name and
// renamed into place, so a browser never loads half a page or half an image;
// a cycle's images are in place before the first page that shows them.
//
// The writing happens on a thread of its own, off the processing cycle: the
// observer call copies the cycle's images and returns. At most
// kMaxPendingCycles cycles wait to be written; a further cycle waits for
// room, which bounds the memory when the disk is slow.
//
// Photographs (aligned photograph, background) are kept as JPEG and the
// masks as PNG: the report is for looking at, and JPEG costs a fraction of
// PNG to store for photographs. The masks are the very bytes the cycle wrote
// to the working folder (CycleImages::encoded), so nothing is encoded twice.
// The exact result images are what --keep-results keeps.
#ifndef SCENEWATCH_APP_REPORT_H_
#define SCENEWATCH_APP_REPORT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "app/session.h"

// Cycles waiting for the writer thread before OnCycle blocks.
constexpr int kMaxPendingCycles = 4;
// Seconds between reloads of a live page (a run that watches a folder).
constexpr int kLiveRefreshSeconds = 10;
// Largest thumbnail, in pixels; the mosaic's 4:3 fills it.
constexpr int kThumbnailWidth = 256;
constexpr int kThumbnailHeight = 192;

struct ReportOptions {
  // Folder of index.html and of its images; created when missing.
  std::string dir;
  // Changed pixels from which a cycle counts as an object: the threshold
  // line of the timeline until a cycle reports the one it was decided with.
  unsigned min_area = 100;
  // Shown in the page's header, escaped.
  std::string work_dir = ".";
  // The page reloads itself every kLiveRefreshSeconds until the run ends
  // (set when watching a folder, where the run has no planned end).
  bool live = false;
  // The 1-based place in the run of a cycle's photograph, shown in the page
  // and naming its folder. Empty: the order of the observer calls (a
  // watched folder numbers its photographs across restarts instead).
  std::function<int(const CycleReport&)> position;
  // Write on the calling thread instead of the writer thread (tests compare
  // the two).
  bool synchronous = false;
  // Wall clock of the page's times; tests fix it.
  std::function<std::chrono::system_clock::time_point()> clock =
      [] { return std::chrono::system_clock::now(); };

  bool Check(std::string* error = nullptr) const;
};

// Makes sure `dir` can hold a report before any photograph is read: creates
// it when missing, then creates and removes a file in it. Returns why not.
std::optional<std::string> prepareReportDir(const std::string& dir);

// ---------------------------------------------------------------------------
// What the page is made of (pure data, no images).

// One photograph of the run as the page shows it.
struct ReportCycle {
  int position = 0;      // 1-based place in the run
  std::string photo;     // name as given, shown escaped
  enum class Kind { kInit, kProcessed, kFailed } kind = Kind::kProcessed;
  std::string failure;   // kFailed: why it was not processed
  unsigned area = 0;
  bool object = false;
  unsigned min_area = 0;  // the threshold it was decided with; 0: the page's
  bool aligned = false;   // a homography was found
  std::optional<int> matched;
  int features_new = 0;
  int features_ref = 0;
  ModelOutcome model = ModelOutcome::kNone;
  std::string model_message;
  StageTimes ms;
  // Bounding box of the counted changed pixels in the aligned image's
  // pixels, and that image's size, to place the box on the mosaic. Drawn
  // for a photograph with an object; listed for any.
  std::optional<cv::Rect> bbox;
  cv::Size frame;
  bool has_images = false;  // thumb.jpg and the rest were written
};

// A run of processed photographs in a row with an object. Failed
// photographs in between neither end nor extend it.
struct ReportEvent {
  int first = 0;  // positions of the first and last photograph
  int last = 0;
  int photographs = 0;
  unsigned peak_area = 0;
  int peak_position = 0;
  bool open = false;  // the run's last processed photograph had an object
};
std::vector<ReportEvent> findEvents(const std::vector<ReportCycle>& cycles);

struct ReportSummary {
  int photographs = 0;  // every photograph taken, failed ones included
  int processed = 0;
  int objects = 0;
  int events = 0;
  int alignment_failures = 0;
  int saves = 0;
  int restores = 0;
  int save_failures = 0;
  int restore_failures = 0;
  int failed_photographs = 0;
  double cycle_ms_total = 0;  // sum of the cycles' totals
};
ReportSummary summarise(const std::vector<ReportCycle>& cycles);

struct ReportPage {
  std::vector<ReportCycle> cycles;
  unsigned min_area = 100;
  std::string work_dir;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point updated;
  bool live = false;  // the run goes on: the page reloads itself
};

// The whole page. Deterministic: the same page data gives the same bytes.
std::string renderReportPage(const ReportPage& page);

// Renders the page of a run again after each photograph. What a
// photograph's thumbnail and detail view show depends on it alone (and the
// detail's links on its neighbours), so those parts are kept from one
// rendering to the next; the summary, the charts and the events, which
// depend on every photograph, are made again. The same bytes as
// renderReportPage, as long as `page.cycles` only grows at its end from one
// call to the next (a shorter page starts over).
class ReportRenderer {
 public:
  std::string Render(const ReportPage& page);

 private:
  struct Kept {
    std::string title;   // of the photograph's marks, escaped
    std::string thumb;
    std::string detail;  // made with these neighbours' positions
    int previous = 0, next = 0;
  };
  std::vector<Kept> kept_;
  std::vector<std::string> titles_;
  std::size_t last_size_ = 0;
};
// The two charts, as the page embeds them.
std::string renderAreaTimeline(const std::vector<ReportCycle>& cycles, unsigned min_area);
std::string renderStageChart(const std::vector<ReportCycle>& cycles);

// `value` with `decimals` digits after the point: the text of
// printf("%.*f"), made without printf for the numbers a page is full of.
std::string formatFixed(double value, int decimals);

// `text` as HTML text or attribute value: & < > " ' escaped, control
// characters shown as \xNN and bytes that are not UTF-8 as U+FFFD, so a name
// never becomes markup and the page stays valid UTF-8.
std::string escapeHtml(std::string_view text);

// "cycles/0003": the folder of the photograph at `position`, relative to
// the report's folder.
std::string cycleFolder(int position);

// ---------------------------------------------------------------------------
// The observer.

class RunReport : public CycleObserver {
 public:
  // Throws std::invalid_argument when `options` fail their Check().
  explicit RunReport(ReportOptions options);
  // Finishes (see Finish()).
  ~RunReport() override;
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // Copies what the page needs of the cycle and hands it to the writer.
  void OnCycle(const CycleReport& report, const CycleImages& images) override;
  // A photograph the run could not process (unreadable, refused), shown in
  // the page with its reason; `position` 0 takes the next in order.
  void NoteFailure(const std::string& photo, const std::string& reason, int position = 0);

  // Waits until everything handed over is written, writes the final page
  // (no reload) and stops the writer. Further calls do nothing.
  void Finish();
  // Waits until everything handed over so far is written.
  void Flush();
  // The first write that failed, or nothing. The report goes on after a
  // failure (the run matters more than its page) and retries every file.
  std::optional<std::string> failure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // SCENEWATCH_APP_REPORT_H_
