// The batch front end's watch mode: the pieces between the folder watcher,
// the hooks and the session that the batch front end drives.
//
//   WatchSource   - the session's photographs: those named on the command
//                   line, then the folder's, from the journal's point on; a
//                   photograph that cannot be processed is reported and
//                   journaled as failed, and the next one is taken.
//   HookDispatcher - after each cycle: the on-detect hook (at most one per
//                   cooldown), the on-clear hook at the end of an event.
//   StopSignals   - SIGINT and SIGTERM: the first ends the run after the
//                   current cycle, the second ends the tool at once.
//
// The cycle itself is the session's, as in every front end.
#ifndef SCENEWATCH_APP_WATCH_MODE_H_
#define SCENEWATCH_APP_WATCH_MODE_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/hooks.h"
#include "app/session.h"
#include "app/watcher.h"

// ---------------------------------------------------------------------------
// Signals.

// While alive, SIGINT and SIGTERM do not end the process: the first one
// makes fd() readable and requested() true; a second one kills the hooks'
// process groups and ends the process at once with status 128 + signal (the
// model file is then the last complete one: it is only ever replaced whole).
// The previous handlers come back on destruction. One at a time.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const;
  bool requested() const;
  // The signal that asked, 0 before one came.
  int signal() const;
};

// ---------------------------------------------------------------------------
// The photographs.

// How the watch mode reports what is not a cycle.
struct WatchReporter {
  // A photograph that could not be processed: its path, place and why.
  std::function<void(const std::string& photo, int position, const std::string& error)> failed;
  // A photograph's arrival was noticed but it was skipped (gone, recorded
  // already, a name that cannot be journaled): one line, for the log.
  std::function<void(const std::string& line)> notice;
  // Outcomes of hooks, taken while waiting for photographs.
  std::function<void()> hooks_ready;
};

class WatchSource : public ImageSource {
 public:
  // `photos` are taken first, as given; then the folder's photographs that
  // `journal` does not hold. `console` gets the "loaded successfully" line
  // of each. `first_position` is the place in the run of the first
  // photograph (the journal's count + 1 when resuming). `hook_fd` (or -1) is
  // waited on beside the folder and `stop_fd`.
  WatchSource(std::vector<std::string> photos, const std::string& dir, FolderWatcher& watcher,
              Journal& journal, Console& console, WatchReporter reporter, int stop_fd,
              int hook_fd, int first_position);

  std::optional<SourceImage> NextImage(std::string& error) override;
  // The next photograph of the command line, or the folder's photograph
  // whose arrival is already queued (its writer has closed it); nothing
  // once a stop was asked for. NextImage() may still skip it (recorded in
  // the journal already): what was read ahead is then dropped.
  std::optional<std::string> ReadyFile() override;
  // Reports the photograph, journals it as failed and asks for another.
  bool Refused(const SourceImage& photo, const std::string& reason) override;

  // After a cycle that completed: journals its photographs as done. False,
  // with the reason, when the journal could not be written.
  bool CommitCycle(std::string& error);

  // The place in the run of the photograph at `path` taken last.
  int PositionOf(const std::string& path) const;

  // Why NextImage() gave nothing: a stop was asked for, or the folder is
  // gone (`fatal()` holds the reason).
  bool stopped() const { return stopped_; }
  const std::string& fatal() const { return fatal_; }
  // Photographs that could not be processed, this run.
  int failures() const { return failures_; }

 private:
  struct Taken {
    std::optional<FileKey> key;  // empty for a photograph of the command line
    int position = 0;
  };
  void Fail(const std::string& path, int position, const std::optional<FileKey>& key,
            const std::string& error);

  std::vector<std::string> photos_;
  std::size_t next_photo_ = 0;
  std::string dir_;
  FolderWatcher& watcher_;
  Journal& journal_;
  Console& console_;
  WatchReporter reporter_;
  int stop_fd_;
  int hook_fd_;
  int next_position_;
  std::map<std::string, Taken> pending_;  // taken in the current cycle, by path
  std::map<std::string, int> positions_;  // last place of each path taken
  std::set<FileKey> taken_;               // taken this run, not yet journaled or failed
  bool stopped_ = false;
  std::string fatal_;
  int failures_ = 0;
};

// ---------------------------------------------------------------------------
// Hooks.

struct HookSettings {
  std::optional<HookCommand> on_detect;
  std::optional<HookCommand> on_clear;
  double cooldown_s = 0;       // at most one on-detect per this many seconds
  std::string keep_results;    // the kept-results folder, for %r
};

class HookDispatcher : public CycleObserver {
 public:
  // `position` gives a report's place in the run; `record` its JSON record;
  // `results_folder` the kept-results folder of a report ("" when none).
  // Suppressed calls are said through `suppressed`.
  HookDispatcher(HookSettings settings, HookRunner& runner,
                 std::function<int(const CycleReport&)> position,
                 std::function<std::string(const CycleReport&)> results_folder,
                 std::function<void(const HookOutcome&)> suppressed);

  void OnCycle(const CycleReport& report, const CycleImages& images) override;

 private:
  HookSettings settings_;
  HookRunner& runner_;
  std::function<int(const CycleReport&)> position_;
  std::function<std::string(const CycleReport&)> results_folder_;
  std::function<void(const HookOutcome&)> suppressed_;
  bool in_event_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_detect_;
};

// The JSON record of a hook's outcome: kind "hook", event, photo, index,
// program, outcome (hookOutcomeKindName), exit_status, signal, timed_out, killed, duration_ms, and
// error when there is one.
nlohmann::ordered_json hookOutcomeJson(const HookOutcome& outcome);
// The same as one line for standard error.
std::string hookOutcomeLine(const HookOutcome& outcome);

#endif  // SCENEWATCH_APP_WATCH_MODE_H_
