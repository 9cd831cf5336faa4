/*
 * Feeds a watched run with photographs and turns its cycle results into hook jobs. NextImage()
 * hands out the command line's photographs first and then the folder's, and keeps each in pending_
 * until CommitCycle() journals it as done or Refused() as failed. taken_ holds the folder's keys
 * in between, so a name queued again is not processed twice. The signal handler reaches the
 * waiting loop through a pipe, whose read end StopSignals::fd() gives. OnCycle() carries an event
 * from one cycle to the next and picks the hook from it.
 */
#include "app/watch_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "app/batch.h"
#include "app/photo_file.h"

// ---------------------------------------------------------------------------
// Signals.

namespace {

// Holds the signal's number, 0 while none came; this type may be written in a handler and read
// outside it.
volatile sig_atomic_t g_stopSignal = 0;
int g_stopPipe[2] = {-1, -1};
struct sigaction g_previousInt, g_previousTerm;

// For the first signal it does no more than set the flag and write one byte; errno is put back
// because the interrupted code may be about to read it.
void onStopSignal(int sig) {
  if (g_stopSignal != 0) {
    // The second one: at once. The hooks are in process groups of their
    // own and would outlive the tool otherwise.
    HookRunner::KillAllFromSignal();
    // _exit runs no destructors or exit handlers, which could hang on a lock the interrupted code
    // holds. SIGINT, 2, gives status 130.
    _exit(128 + sig);
  }
  g_stopSignal = sig;
  const int saved = errno;
  const char byte = 1;
  // Nothing in this file reads the byte back, so the read end stays readable and later checks see
  // the stop too.
  [[maybe_unused]] const ssize_t n = ::write(g_stopPipe[1], &byte, 1);
  errno = saved;
}

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace

StopSignals::StopSignals() {
  g_stopSignal = 0;
  // The pipe comes before the handlers, which write to it. Its non-blocking ends keep the
  // handler's write from waiting.
  if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("no pipe for the signals: ") + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls of the cycle (file writes) go on; the waits for
  // photographs are woken by the pipe.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_previousInt);
  ::sigaction(SIGTERM, &action, &g_previousTerm);
}

// The old handlers go back before the pipe is closed, or a signal in between would write to a
// closed descriptor.
StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &g_previousInt, nullptr);
  ::sigaction(SIGTERM, &g_previousTerm, nullptr);
  ::close(g_stopPipe[0]);
  ::close(g_stopPipe[1]);
  g_stopPipe[0] = g_stopPipe[1] = -1;
}

int StopSignals::fd() const { return g_stopPipe[0]; }
bool StopSignals::requested() const { return g_stopSignal != 0; }
int StopSignals::signal() const { return g_stopSignal; }

// ---------------------------------------------------------------------------
// The photographs.

WatchSource::WatchSource(std::vector<std::string> photos, const std::string& dir,
                         FolderWatcher& watcher, Journal& journal, Console& console,
                         WatchReporter reporter, int stop_fd, int hook_fd, int first_position)
    : photos_(std::move(photos)), dir_(dir), watcher_(watcher), journal_(journal),
      console_(console), reporter_(std::move(reporter)), stop_fd_(stop_fd), hook_fd_(hook_fd),
      next_position_(first_position) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

// A photograph of the command line has no key: it is counted and reported but not journaled.
void WatchSource::Fail(const std::string& path, int position, const std::optional<FileKey>& key,
                       const std::string& error) {
  ++failures_;
  if (reporter_.failed) reporter_.failed(path, position, error);
  if (key) {
    taken_.erase(*key);
    std::string journal_error;
    // Left where it is and not tried again: a file written anew under the
    // same name is another photograph and will be.
    if (!journal_.Record(*key, false, journal_error) && reporter_.notice) {
      reporter_.notice(journal_error);
    }
  }
}

std::optional<SourceImage> WatchSource::NextImage(std::string& error) {
  for (;;) {
    std::string path;
    std::optional<FileKey> key;
    if (next_photo_ < photos_.size()) {
      path = photos_[next_photo_++];
    } else {
      // Checked before a name leaves the queue, so after a stop the waiting names stay unprocessed
      // and unjournaled for a later run.
      if (readable(stop_fd_)) {
        stopped_ = true;
        error = "stopped";
        return std::nullopt;
      }
      const std::optional<std::string> name = watcher_.Next();
      if (!name) {
        int ready = -1;
        // The stop descriptor goes first because Wait() reports the first ready one; the next
        // round then finds it readable and returns.
        std::vector<int> fds = {stop_fd_};
        if (hook_fd_ >= 0) fds.push_back(hook_fd_);
        const FolderWatcher::Wake wake = watcher_.Wait(fds, ready, fatal_);
        if (wake == FolderWatcher::Wake::kGone) {
          error = fatal_;
          return std::nullopt;
        }
        if (wake == FolderWatcher::Wake::kFd && ready == hook_fd_ && reporter_.hooks_ready) {
          reporter_.hooks_ready();
        }
        continue;
      }
      // The key is taken before the file is read: if the file is rewritten afterwards, its new
      // size or time makes another key and it can be taken again.
      key = currentFileKey(dir_, *name);
      // Gone again, or not a file: nothing to take.
      if (!key) continue;
      if (journal_.contains(*key) || taken_.count(*key)) continue;
      path = dir_ + "/" + *name;
      if (name->find('\n') != std::string::npos) {
        if (reporter_.notice) {
          reporter_.notice("a photograph whose name holds a newline is left alone");
        }
        continue;
      }
      taken_.insert(*key);
    }
    // An unreadable photograph uses up its number too: starting at 5, a bad first file is 5 and
    // the next one 6.
    const int position = next_position_++;
    std::string reason;
    SourceImage photo = readPhoto(path, reason);
    if (photo.image.empty()) {
      Fail(path, position, key, "cannot read photograph '" + path + "': " + reason);
      continue;
    }
    console_.Write("'" + path + "' loaded successfully.\n");
    pending_[path] = Taken{key, position};
    positions_[path] = position;
    return photo;
  }
}

// Only looks ahead: neither next_photo_ nor the watcher's queue moves, so NextImage() still finds
// the same entry.
std::optional<std::string> WatchSource::ReadyFile() {
  if (next_photo_ < photos_.size()) return photos_[next_photo_];
  if (readable(stop_fd_)) return std::nullopt;
  const std::optional<std::string> name = watcher_.Peek();
  if (!name || name->find('\n') != std::string::npos) return std::nullopt;
  return dir_ + "/" + *name;
}

// Position and key are copied out before the erase, which invalidates the iterator. A photograph
// that is not pending falls back to its last known position and, without a key, is not journaled.
bool WatchSource::Refused(const SourceImage& photo, const std::string& reason) {
  const auto taken = pending_.find(photo.name);
  const int position = taken == pending_.end() ? PositionOf(photo.name) : taken->second.position;
  const std::optional<FileKey> key =
      taken == pending_.end() ? std::nullopt : taken->second.key;
  if (taken != pending_.end()) pending_.erase(taken);
  Fail(photo.name, position, key, reason);
  return true;
}

// A failed record does not end the loop, so the remaining photographs still get their turn; error
// then holds the last failure.
bool WatchSource::CommitCycle(std::string& error) {
  bool ok = true;
  for (const auto& [path, taken] : pending_) {
    if (!taken.key) continue;
    taken_.erase(*taken.key);
    if (!journal_.Record(*taken.key, true, error)) ok = false;
  }
  pending_.clear();
  return ok;
}

int WatchSource::PositionOf(const std::string& path) const {
  const auto found = positions_.find(path);
  return found == positions_.end() ? 0 : found->second;
}

// ---------------------------------------------------------------------------
// Hooks.

HookDispatcher::HookDispatcher(HookSettings settings, HookRunner& runner,
                               std::function<int(const CycleReport&)> position,
                               std::function<std::string(const CycleReport&)> results_folder,
                               std::function<void(const HookOutcome&)> suppressed)
    : settings_(std::move(settings)), runner_(runner), position_(std::move(position)),
      results_folder_(std::move(results_folder)), suppressed_(std::move(suppressed)) {}

// An event lasts from the first processed cycle with an object to the first without one. With both
// hooks set, a cooldown of 60 s and cycles 10 s apart, object, object, none, none gives detect,
// suppressed, clear and nothing.
void HookDispatcher::OnCycle(const CycleReport& report, const CycleImages&) {
  if (report.role != CycleRole::kProcessed) return;
  const HookCommand* command = nullptr;
  const char* event = nullptr;
  if (report.object) {
    // Set even without an on-detect hook or within the cooldown, so the on-clear hook still learns
    // of the event's end.
    in_event_ = true;
    if (!settings_.on_detect) return;
    const auto now = std::chrono::steady_clock::now();
    const auto cooldown = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(settings_.cooldown_s));
    // A suppressed detection does not move last_detect_: with a cooldown of 10 s, detections at 0,
    // 6 and 12 s run, are suppressed and run.
    if (last_detect_ && now - *last_detect_ < cooldown) {
      HookOutcome outcome;
      outcome.event = "detect";
      outcome.photo = report.photo;
      outcome.position = position_(report);
      outcome.program = settings_.on_detect->program();
      outcome.kind = HookOutcome::Kind::kSuppressed;
      std::ostringstream why;
      why << "within the cooldown of " << settings_.cooldown_s << " s";
      outcome.error = why.str();
      if (suppressed_) suppressed_(outcome);
      return;
    }
    last_detect_ = now;
    command = &*settings_.on_detect;
    event = "detect";
  } else {
    if (!in_event_) return;
    in_event_ = false;
    if (!settings_.on_clear) return;
    command = &*settings_.on_clear;
    event = "clear";
  }

  const int position = position_(report);
  HookValues values;
  values.photo = report.photo;
  values.position = position;
  values.area = report.area;
  values.x = report.box.x;
  values.y = report.box.y;
  values.width = report.box.width;
  values.height = report.box.height;
  values.time = isoTimeUtc(std::chrono::system_clock::now());
  values.results = results_folder_ ? results_folder_(report) : std::string();

  HookJob job;
  job.event = event;
  job.photo = report.photo;
  job.position = position;
  job.argv = command->Expand(values);
  job.environment = {"SCENEWATCH_PHOTO=" + report.photo,
                     "SCENEWATCH_AREA=" + std::to_string(report.area),
                     std::string("SCENEWATCH_EVENT=") + event};
  job.input = cycleReportJson(report, position).dump() + "\n";
  runner_.Submit(std::move(job));
}

// Exit status, signal and duration are null where the kind of outcome has none, so those keys are
// present in every record; error is left out when empty.
nlohmann::ordered_json hookOutcomeJson(const HookOutcome& o) {
  using nlohmann::ordered_json;
  const bool ran = o.kind == HookOutcome::Kind::kExited || o.kind == HookOutcome::Kind::kSignalled;
  ordered_json j;
  j["kind"] = "hook";
  j["event"] = o.event;
  j["photo"] = o.photo;
  j["index"] = o.position;
  j["program"] = o.program;
  j["outcome"] = hookOutcomeKindName(o.kind);
  j["exit_status"] =
      o.kind == HookOutcome::Kind::kExited ? ordered_json(o.exit_status) : ordered_json(nullptr);
  j["signal"] =
      o.kind == HookOutcome::Kind::kSignalled ? ordered_json(o.signal) : ordered_json(nullptr);
  j["timed_out"] = o.timed_out;
  j["killed"] = o.killed;
  j["duration_ms"] = ran ? ordered_json(o.duration_ms) : ordered_json(nullptr);
  if (!o.error.empty()) j["error"] = o.error;
  return j;
}

std::string hookOutcomeLine(const HookOutcome& o) {
  std::ostringstream line;
  line << "hook on-" << o.event << " for '" << o.photo << "' (photograph " << o.position << "): ";
  line << std::fixed << std::setprecision(0);
  switch (o.kind) {
    case HookOutcome::Kind::kExited:
      line << "exited with status " << o.exit_status;
      break;
    case HookOutcome::Kind::kSignalled:
      line << "ended by signal " << o.signal;
      // sigabbrev_np gives the name without its prefix, TERM for 15, and null for a number it does
      // not know.
      if (const char* name = sigabbrev_np(o.signal)) line << " (SIG" << name << ")";
      break;
    case HookOutcome::Kind::kNotStarted:
      line << "not started: " << o.error;
      return line.str();
    case HookOutcome::Kind::kDropped:
      line << "dropped: " << o.error;
      return line.str();
    case HookOutcome::Kind::kSuppressed:
      line << "suppressed, " << o.error;
      return line.str();
  }
  if (o.timed_out) line << (o.killed ? " after its time-out, killed" : " after its time-out");
  line << ", " << o.duration_ms << " ms";
  return line.str();
}
