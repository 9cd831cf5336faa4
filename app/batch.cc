#include "app/batch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "app/detect.h"
#include "app/image_codec.h"
#include "app/options.h"
#include "app/photo_file.h"
#include "app/report.h"
#include "app/stopwatch.h"
#include "app/watch_mode.h"
#include "app/work_folder.h"

namespace fs = std::filesystem;

namespace {

const char* const kProgramName = toolName(Tool::kBatch);

// ---------------------------------------------------------------------------
// The session's outside world, without a window or a person.

class NoDisplay : public Display {
 public:
  void Show(const cv::Mat&) override {}
  int WaitKey(int) override { return -1; }
};

// Writes the dialogue to the output stream, or drops it when the output is
// the JSON records. There is never anything to read: the batch source does
// not prompt.
class BatchConsole : public Console {
 public:
  BatchConsole(std::ostream& out, bool quiet) : out_(out), quiet_(quiet) {}
  std::optional<std::string> ReadLine(std::size_t) override { return std::nullopt; }
  void Write(const std::string& text) override {
    if (!quiet_) out_ << text << std::flush;
  }

 private:
  std::ostream& out_;
  bool quiet_;
};

// "photograph i of n: NAME, elapsed 12.3 s, about 45 s left" on the error
// stream. Redrawn in place when the output goes elsewhere; printed as whole
// lines when the output shares the terminal, so the two never overwrite
// each other.
class Progress {
 public:
  Progress(std::ostream& err, bool enabled, bool whole_lines, int count)
      : err_(err), enabled_(enabled), whole_lines_(whole_lines), count_(count) {}
  ~Progress() { Finish(); }

  void Begin(int position, const std::string& name) {
    if (!enabled_) return;
    const double elapsed_s = run_.ElapsedS();
    std::ostringstream line;
    line << "photograph " << position << " of " << count_ << ": " << name << ", elapsed "
         << std::fixed << std::setprecision(1) << elapsed_s << " s";
    const int done = position - 1;
    if (done > 0) {
      const double left_s = elapsed_s / done * (count_ - done);
      line << ", about " << std::setprecision(0) << std::ceil(left_s) << " s left";
    }
    if (whole_lines_) {
      err_ << line.str() << '\n' << std::flush;
    } else {
      err_ << "\r\033[K" << line.str() << std::flush;
      drawn_ = true;
    }
  }

  // Ends the redrawn line, so that what follows starts on a line of its own.
  void Finish() {
    if (drawn_) err_ << '\n' << std::flush;
    drawn_ = false;
  }

 private:
  std::ostream& err_;
  bool enabled_;
  bool whole_lines_;
  int count_;
  const Stopwatch run_;
  bool drawn_ = false;
};

// Hands out the photographs of the command line in order, printing the
// prompt's "loaded successfully" line for each, as the interactive tool does.
class PathSource : public ImageSource {
 public:
  PathSource(const std::vector<std::string>& paths, Console& console, Progress& progress)
      : paths_(paths), console_(console), progress_(progress) {}

  std::optional<SourceImage> NextImage(std::string& error) override {
    if (next_ >= paths_.size()) {
      error = "no photograph left";
      return std::nullopt;
    }
    const std::string& path = paths_[next_++];
    progress_.Begin(static_cast<int>(next_), path);
    std::string reason;
    SourceImage photo = readPhoto(path, reason);
    if (photo.image.empty()) {
      error = "cannot read photograph '" + path + "': " + reason;
      failed_ = Failure{path, static_cast<int>(next_), error};
      return std::nullopt;
    }
    console_.Write("'" + path + "' loaded successfully.\n");
    return photo;
  }

  // The list is known from the start: the next path can always be read
  // ahead.
  std::optional<std::string> ReadyFile() override {
    if (next_ >= paths_.size()) return std::nullopt;
    return paths_[next_];
  }
  bool Finished() const override { return next_ >= paths_.size(); }

  bool Refused(const SourceImage& photo, const std::string& reason) override {
    failed_ = Failure{photo.name, static_cast<int>(next_), reason};
    return false;
  }

  // The photograph that ended the run, with its 1-based place and why.
  struct Failure {
    std::string photo;
    int position = 0;
    std::string reason;
  };
  const std::optional<Failure>& failed() const { return failed_; }

 private:
  const std::vector<std::string>& paths_;
  Console& console_;
  Progress& progress_;
  std::size_t next_ = 0;
  std::optional<Failure> failed_;
};

// Receives every cycle report: writes the JSON record, keeps the result
// images, and notes a model file failure that must stop the run.
class BatchObserver : public CycleObserver {
 public:
  BatchObserver(const Options& options, std::ostream& out, std::ostream& err)
      : options_(options), out_(out), err_(err) {}

  // The place in the run of a report's photograph, when it is not the
  // session's count (the watch mode counts the photographs it could not
  // process too).
  void SetPosition(std::function<int(const CycleReport&)> position) {
    position_ = std::move(position);
  }
  // The run's length is not known: kept-results folders get six digits.
  void SetOpenEnded() { open_ended_ = true; }

  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    const int position = position_ ? position_(report) : report.index + 1;
    if (options_.json) out_ << cycleReportJson(report, position).dump() << '\n' << std::flush;
    if (report.role != CycleRole::kProcessed) return;
    // The console lines that say so are not printed with --json.
    if (options_.json && !report.results_error.empty()) {
      err_ << kProgramName << ": " << report.results_error << '\n' << std::flush;
    }
    if (report.model == ModelOutcome::kSaveFailed || report.model == ModelOutcome::kRestoreFailed) {
      failure_ = std::string(report.model == ModelOutcome::kSaveFailed
                                 ? "the model could not be saved"
                                 : "the model could not be restored") +
                 " after '" + report.photo + "'" +
                 (report.model_message.empty() ? "" : ": " + report.model_message);
    }
    if (!options_.keep_results.empty() && !failure_) KeepResults(report, images, position);
  }

  // Set when the run must stop after the current cycle.
  const std::optional<std::string>& failure() const { return failure_; }
  // The watch mode goes on after a failure it has reported.
  void ClearFailure() { failure_.reset(); }

  // The folder that keeps the results of a processed report's photograph.
  fs::path KeptFolder(const CycleReport& report) const {
    const int position = position_ ? position_(report) : report.index + 1;
    return fs::path(options_.keep_results) /
           keptResultsFolderName(report.photo, position,
                                 open_ended_ ? kOpenEndedCount
                                             : static_cast<int>(options_.photos.size()));
  }

 private:
  static constexpr int kOpenEndedCount = 999999;

  void KeepResults(const CycleReport& report, const CycleImages& images, int) {
    const fs::path folder = KeptFolder(report);
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::vector<ResultImage> files = cycleResultImages(images);
    files.emplace_back("mosaic.png", images.dispImg);
    for (const auto& [name, image] : files) {
      const fs::path path = folder / name;
      // The bytes the cycle wrote to the working folder, where it has them:
      // the same file without a second encoding.
      EncodedImage bytes;
      for (const auto& [encodedName, encoded] : images.encoded) {
        if (encodedName == name) bytes = encoded;
      }
      std::string why;
      const bool written =
          !ec && (bytes ? writeFileBytes(path.string(), *bytes, why)
                        : !image.empty() && writePngFile(path.string(), image, why));
      if (!written) {
        failure_ = "cannot keep the results of '" + report.photo + "': cannot write '" +
                   path.string() + "'";
        return;
      }
    }
  }

  const Options& options_;
  std::ostream& out_;
  std::ostream& err_;
  std::optional<std::string> failure_;
  std::function<int(const CycleReport&)> position_;
  bool open_ended_ = false;
};

std::string modelPath(const Options& options) {
  return joinPath(options.session.work_dir, kModelFileName);
}

std::string journalPath(const Options& options) {
  return (fs::path(options.session.work_dir) / Journal::kFileName).string();
}

// The watch mode: the session, console and observer of a run over the
// command line, with the photographs of the watched folder through the
// journal, the hooks after each cycle, and SIGINT or SIGTERM as its end.
// Returns 1 when any photograph, model save, journal line or kept result
// failed on the way, 0 otherwise; hooks that fail are reported only.
int runWatchMode(const Options& options, BatchStreams& streams) {
  std::ostream& out = streams.out;
  std::ostream& err = streams.err;
  StopSignals signals;
  bool anyFailure = false;

  Journal journal;
  std::string error;
  if (!journal.Open(journalPath(options), error)) {
    err << kProgramName << ": " << error << '\n';
    return kExitFailure;
  }
  FolderWatcher watcher;
  WatchOptions watchOptions;
  watchOptions.dir = options.watch_dir;
  watchOptions.patterns = options.patterns;
  watchOptions.poll_s = options.poll_s;
  std::string notice;
  if (!watcher.Start(watchOptions, notice, error)) {
    err << kProgramName << ": " << error << '\n';
    return kExitFailure;
  }
  if (!notice.empty()) err << kProgramName << ": " << notice << '\n' << std::flush;

  std::unique_ptr<HookRunner> hooks;
  HookSettings hookSettings;
  const char* path = std::getenv("PATH");
  for (const auto& [line, command] :
       {std::pair<const std::string&, std::optional<HookCommand>&>{options.on_detect,
                                                                   hookSettings.on_detect},
        std::pair<const std::string&, std::optional<HookCommand>&>{options.on_clear,
                                                                   hookSettings.on_clear}}) {
    // Checked with the options already; the program is looked up again.
    if (!line.empty()) command = HookCommand::Parse(line, path ? path : "/usr/bin:/bin", error);
    if (!line.empty() && !command) {
      err << kProgramName << ": " << error << '\n';
      return kExitUsage;
    }
  }
  if (hookSettings.on_detect || hookSettings.on_clear) {
    HookLimits limits;
    limits.jobs = options.hook_jobs;
    limits.timeout_s = options.hook_timeout_s;
    hooks = std::make_unique<HookRunner>(limits);
  }
  hookSettings.cooldown_s = options.cooldown_s;
  hookSettings.keep_results = options.keep_results;
  auto printHook = [&](const HookOutcome& outcome) {
    if (options.json) {
      out << hookOutcomeJson(outcome).dump() << '\n' << std::flush;
    } else {
      err << kProgramName << ": " << hookOutcomeLine(outcome) << '\n' << std::flush;
    }
  };
  auto printHooks = [&] {
    if (!hooks) return;
    for (const HookOutcome& outcome : hooks->TakeOutcomes()) printHook(outcome);
  };

  SessionOptions sessionOptions = options.session;
  sessionOptions.wait_after_result = false;
  NoDisplay display;
  BatchConsole console(out, options.json);
  WatchReporter reporter;
  std::unique_ptr<RunReport> report;  // made once the photographs' places are known
  reporter.failed = [&](const std::string& photo, int position, const std::string& why) {
    anyFailure = true;
    if (report) report->NoteFailure(photo, why, position);
    if (options.json) out << photoErrorJson(photo, position, why).dump() << '\n' << std::flush;
    err << kProgramName << ": " << why << '\n' << std::flush;
  };
  reporter.notice = [&](const std::string& line) {
    err << kProgramName << ": " << line << '\n' << std::flush;
  };
  reporter.hooks_ready = printHooks;
  WatchSource source(options.photos, options.watch_dir, watcher, journal, console, reporter,
                     signals.fd(), hooks ? hooks->notifyFd() : -1,
                     static_cast<int>(journal.size()) + 1);
  auto position = [&source](const CycleReport& report) { return source.PositionOf(report.photo); };
  BatchObserver observer(options, out, err);
  observer.SetPosition(position);
  observer.SetOpenEnded();
  CycleObservers observers;
  observers.Add(&observer);
  if (!options.report.empty()) {
    ReportOptions reportOptions;
    reportOptions.dir = options.report;
    reportOptions.work_dir = options.session.work_dir;
    reportOptions.min_area = kMinObjectArea;
    // Numbered as the records and hooks number them, across restarts; the
    // page of a run without a planned end reloads itself.
    reportOptions.position = position;
    reportOptions.live = true;
    report = std::make_unique<RunReport>(reportOptions);
    observers.Add(report.get());
  }
  std::optional<HookDispatcher> dispatcher;
  if (hooks) {
    dispatcher.emplace(
        hookSettings, *hooks, position,
        [&](const CycleReport& report) {
          return options.keep_results.empty() ? std::string() : observer.KeptFolder(report).string();
        },
        printHook);
    observers.Add(&*dispatcher);
  }
  Session session(display, console, source, sessionOptions);
  session.SetObserver(&observers);

  // A restart goes on with the model the last run saved, as --load would.
  bool load = options.load;
  if (!load && journal.completed() > 0) {
    std::error_code ec;
    if (fs::exists(modelPath(options), ec)) {
      err << kProgramName << ": going on after the " << journal.size()
          << " photographs of the journal '" << journalPath(options) << "' with the model of '"
          << modelPath(options) << "'\n";
      load = true;
    } else {
      err << kProgramName << ": the journal '" << journalPath(options) << "' holds "
          << journal.size() << " photographs but there is no model '" << modelPath(options)
          << "': the next photograph starts a new one\n";
    }
  }
  if (load) {
    const ModelIoStatus status = session.LoadCommand();
    if (!status) {
      err << kProgramName << ": cannot restore the model from '" << modelPath(options)
          << "': " << status.message << '\n';
      return kExitFailure;
    }
  }

  int status = kExitSuccess;
  while (!signals.requested()) {
    const CycleResult result = session.ProcessCycle();
    if (!result.ok && result.bad_options) {
      // The first photograph's frame does not fit the options: a usage
      // error, as in a run over the command line; nothing was written.
      err << kProgramName << ": " << result.error << '\n' << std::flush;
      status = kExitUsage;
      break;
    }
    if (!result.ok) {
      if (source.stopped()) break;
      err << kProgramName << ": " << result.error << '\n' << std::flush;
      if (!source.fatal().empty()) {
        status = kExitFailure;
        break;
      }
      anyFailure = true;
      continue;
    }
    if (!source.CommitCycle(error)) {
      anyFailure = true;
      err << kProgramName << ": " << error << '\n' << std::flush;
    }
    if (observer.failure()) {
      anyFailure = true;
      err << kProgramName << ": " << *observer.failure() << '\n' << std::flush;
      observer.ClearFailure();
    }
    printHooks();
  }
  if (hooks) {
    hooks->Finish();
    printHooks();
  }
  if (report) {
    report->Finish();
    if (const std::optional<std::string> why = report->failure()) {
      err << kProgramName << ": the report in '" << options.report << "' is incomplete: " << *why
          << '\n';
      anyFailure = true;
    }
  }
  return status != kExitSuccess ? status : anyFailure ? kExitFailure : kExitSuccess;
}

int runUnguarded(const std::vector<std::string>& args, BatchStreams& streams) {
  Options options;
  if (auto status = readCommandLine(Tool::kBatch, args, options, streams.out, streams.err)) {
    return *status;
  }

  // A photograph that is missing altogether is reported before anything is
  // processed, so that a typing error does not cost a long run. Photographs
  // that exist but cannot be decoded are found when their turn comes.
  for (std::size_t i = 0; i < options.photos.size(); ++i) {
    const std::string& photo = options.photos[i];
    if (auto problem = checkPhotoFile(photo)) {
      if (options.json) {
        streams.out << photoErrorJson(photo, static_cast<int>(i + 1),
                                      "cannot read photograph '" + photo + "': " + *problem)
                           .dump()
                    << '\n';
      }
      streams.err << kProgramName << ": cannot read photograph '" << photo << "': " << *problem
                  << '\n';
      return kExitFailure;
    }
  }
  // A folder where the model cannot be saved would otherwise be found only
  // at the end of the first whole cycle.
  if (auto problem = checkFolderWritable(options.session.work_dir, kModelFileName)) {
    streams.err << kProgramName << ": cannot write the model in the working folder '"
                << options.session.work_dir << "': " << *problem << '\n';
    return kExitFailure;
  }
  if (!options.keep_results.empty()) {
    // Runs are never mixed: the folders of two runs would interleave, and
    // those of the same name would be overwritten.
    // A watcher that goes on after a restart continues its own run.
    std::error_code journal_ec;
    const bool resuming = !options.watch_dir.empty() &&
                          fs::file_size(journalPath(options), journal_ec) > 0 && !journal_ec;
    if (auto earlier = resuming ? std::nullopt : earlierKeptResults(options.keep_results)) {
      streams.err << kProgramName << ": the results folder '" << options.keep_results
                  << "' already holds an earlier run's results ('" << *earlier
                  << "'); give a new or empty folder\n";
      return kExitUsage;
    }
    std::error_code ec;
    fs::create_directories(options.keep_results, ec);
    if (ec || !fs::is_directory(options.keep_results)) {
      streams.err << kProgramName << ": cannot create the results folder '"
                  << options.keep_results << "'" << (ec ? ": " + ec.message() : "") << '\n';
      return kExitFailure;
    }
  }

  cv::setNumThreads(options.threads > 0 ? options.threads : cv::getNumberOfCPUs());
  if (!options.watch_dir.empty()) return runWatchMode(options, streams);

  SessionOptions session_options = options.session;
  session_options.wait_after_result = false;

  NoDisplay display;
  BatchConsole console(streams.out, options.json);
  Progress progress(streams.err, streams.progress, streams.out_is_terminal,
                    static_cast<int>(options.photos.size()));
  PathSource source(options.photos, console, progress);
  BatchObserver observer(options, streams.out, streams.err);
  std::unique_ptr<RunReport> report;
  if (!options.report.empty()) {
    ReportOptions report_options;
    report_options.dir = options.report;
    report_options.work_dir = options.session.work_dir;
    report_options.min_area = kMinObjectArea;
    report = std::make_unique<RunReport>(report_options);
  }
  CycleObservers observers;
  observers.Add(&observer);
  if (report) observers.Add(report.get());
  Session session(display, console, source, session_options);
  session.SetObserver(&observers);
  // The report's page is complete when the run ends, however it ends; a page
  // that could not be written fails a run that otherwise succeeded.
  auto finish = [&](int status) {
    if (!report) return status;
    if (source.failed()) report->NoteFailure(source.failed()->photo, source.failed()->reason);
    report->Finish();
    if (const std::optional<std::string> why = report->failure()) {
      streams.err << kProgramName << ": the report in '" << options.report
                  << "' is incomplete: " << *why << '\n';
      if (status == kExitSuccess) status = kExitFailure;
    }
    return status;
  };

  if (options.load) {
    const ModelIoStatus status = session.LoadCommand();
    if (!status) {
      progress.Finish();
      const std::string model_path = modelPath(options);
      streams.err << kProgramName << ": cannot restore the model from '" << model_path
                  << "': " << status.message << '\n';
      return finish(kExitFailure);
    }
  }
  // Without --load the first cycle takes two photographs.
  const std::size_t cycles = options.load ? options.photos.size() : options.photos.size() - 1;
  for (std::size_t i = 0; i < cycles; ++i) {
    const CycleResult result = session.ProcessCycle();
    if (!result.ok && result.bad_options) {
      // Found at the first photograph, whose frame the options did not
      // fit: a usage error, and nothing of the cycle was written.
      progress.Finish();
      streams.err << kProgramName << ": " << result.error << '\n';
      return kExitUsage;
    }
    if (!result.ok) {
      progress.Finish();
      // With --json a photograph that could not be looked at has a record
      // of its own, so that it differs from one where nothing was found.
      if (options.json && source.failed()) {
        streams.out << photoErrorJson(source.failed()->photo, source.failed()->position,
                                      source.failed()->reason)
                           .dump()
                    << '\n'
                    << std::flush;
      }
      streams.err << kProgramName << ": " << result.error << '\n';
      return finish(kExitFailure);
    }
    if (observer.failure()) {
      progress.Finish();
      streams.err << kProgramName << ": " << *observer.failure() << '\n';
      return finish(kExitFailure);
    }
  }
  progress.Finish();
  return finish(kExitSuccess);
}

}  // namespace

nlohmann::ordered_json cycleReportJson(const CycleReport& report, int position) {
  using nlohmann::ordered_json;
  const bool processed = report.role == CycleRole::kProcessed;
  ordered_json j;
  j["photo"] = report.photo;
  j["index"] = position;
  j["role"] = cycleRoleName(report.role);
  j["features_new"] = processed ? ordered_json(report.features_new) : ordered_json(nullptr);
  j["features_ref"] = processed ? ordered_json(report.features_ref) : ordered_json(nullptr);
  j["matched"] = processed && report.matched ? ordered_json(*report.matched) : ordered_json(nullptr);
  if (processed && report.homography) {
    ordered_json rows = ordered_json::array();
    for (int r = 0; r < 3; ++r) {
      rows.push_back({(*report.homography)(r, 0), (*report.homography)(r, 1),
                      (*report.homography)(r, 2)});
    }
    j["homography"] = rows;
  } else {
    j["homography"] = nullptr;
  }
  j["area"] = processed ? ordered_json(report.area) : ordered_json(nullptr);
  auto box = [processed](const cv::Rect& r) {
    return processed && !r.empty() ? ordered_json({r.x, r.y, r.width, r.height})
                                   : ordered_json(nullptr);
  };
  j["work_size"] = report.work_size.empty()
                       ? ordered_json(nullptr)
                       : ordered_json({report.work_size.width, report.work_size.height});
  j["bbox"] = box(report.box);
  j["bbox_photo"] = box(report.box_photo);
  j["object"] = processed ? ordered_json(report.object) : ordered_json(nullptr);
  j["model"] = processed ? ordered_json(modelOutcomeName(report.model)) : ordered_json(nullptr);
  if (processed && !report.model_message.empty()) j["model_error"] = report.model_message;
  if (processed && !report.results_error.empty()) j["results_error"] = report.results_error;
  const StageTimes& t = report.ms;
  j["ms"] = {{"load", t.load},       {"extract_new", t.extract_new},
             {"extract_ref", t.extract_ref}, {"match", t.match},
             {"ransac", t.ransac},   {"warp", t.warp},
             {"update", t.update},   {"post", t.post},
             {"model_io", t.model_io}, {"results", t.results},
             {"total", t.total}};
  return j;
}

nlohmann::ordered_json photoErrorJson(const std::string& photo, int position,
                                      const std::string& error) {
  using nlohmann::ordered_json;
  ordered_json j;
  j["photo"] = photo;
  j["index"] = position;
  j["role"] = nullptr;
  for (const char* field : {"features_new", "features_ref", "matched", "homography", "area",
                            "work_size", "bbox", "bbox_photo", "object", "model"}) {
    j[field] = nullptr;
  }
  j["error"] = error;
  return j;
}

std::string keptResultsFolderName(const std::string& photo, int position, int count) {
  // At least two digits, so that names sort in run order up to 99
  // photographs whatever the run's length.
  const int width = std::max(2, static_cast<int>(std::to_string(std::max(count, 1)).size()));
  std::ostringstream name;
  name << std::setw(width) << std::setfill('0') << position << '-'
       << fs::path(photo).stem().string();
  return name.str();
}

int runBatch(const std::vector<std::string>& args, BatchStreams streams) {
  try {
    return runUnguarded(args, streams);
  } catch (const std::exception& e) {
    streams.err << kProgramName << ": " << e.what() << '\n';
  } catch (...) {
    streams.err << kProgramName << ": unexpected failure\n";
  }
  return kExitFailure;
}
