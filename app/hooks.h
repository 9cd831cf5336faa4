// Detection hooks: commands the watcher runs after a photograph with an
// object ("detect") and at the end of an event ("clear").
//
// A hook command is written as one line, as for a shell, but no shell ever
// runs it: the line is split into words with the quoting rules of a POSIX
// shell (single quotes, double quotes, backslashes) and the words are passed
// to the program as they are. Placeholders inside the words are replaced by
// the values of the photograph after splitting, so a file name with spaces
// or quotes stays one argument and can never become a command.
//
// Hooks never hold up the photographs: a runner starts them in the
// background, at most `jobs` at once, keeps the rest in a bounded queue, and
// ends those that run too long (SIGTERM, then SIGKILL to the hook's process
// group). Every hook's outcome comes back as a HookOutcome, collected on the
// runner's thread and taken by the caller's thread, so that all output of
// the tool is written by one thread.
#ifndef SCENEWATCH_APP_HOOKS_H_
#define SCENEWATCH_APP_HOOKS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Splits `line` into words as a POSIX shell does, without any expansion:
// blanks (space, tab, newline) separate words; a backslash keeps the next
// character; single quotes keep everything up to the next single quote;
// inside double quotes a backslash keeps only $ ` " \ and a newline. Words
// made only of quotes ('' or "") are empty words. Unquoted shell operators
// (| & ; < > ( ) $ ` and a word starting with #) are refused, since no shell
// is started that could give them their meaning: quote them to pass them.
// Returns false with the reason in `error` for those, for an unterminated
// quote, a trailing backslash, and a line without any word.
bool splitCommandWords(const std::string& line, std::vector<std::string>& words,
                       std::string& error);

// The values a hook's placeholders take for one photograph.
struct HookValues {
  std::string photo;    // %f path of the photograph
  int position = 0;     // %n its 1-based place in the run
  unsigned area = 0;    // %a changed pixels counted
  int x = 0, y = 0;     // %x %y top-left corner of the counted pixels' box
  int width = 0;        // %w
  int height = 0;       // %h
  std::string time;     // %t time of the decision, ISO 8601 in UTC
  std::string results;  // %r kept-results folder, empty when none
};

// Checks the placeholders of one word: '%' followed by one of f n a x y w h t
// r %. Returns the reason for the first unknown one (or a '%' ending the
// word), nothing when all are known.
std::optional<std::string> checkPlaceholders(const std::string& word);

// Replaces the placeholders of `word` (checked first) by `values`.
std::string expandPlaceholders(const std::string& word, const HookValues& values);

// The program that `name` runs: a name with a '/' is taken as a path, any
// other is looked up in the folders of `path_list` (colon-separated, an
// empty entry meaning the current folder) as execvp would. Returns the path
// of an executable regular file, or nothing.
std::optional<std::string> findProgram(const std::string& name, const std::string& path_list);

// "2026-12-24T10:15:00Z": `when` in UTC, whole seconds.
std::string isoTimeUtc(std::chrono::system_clock::time_point when);

// One hook command as given on the command line, checked once at start.
class HookCommand {
 public:
  // Splits and checks `line`; the program (first word, which may not hold a
  // placeholder) is looked up in `path_list`. Nothing, with the reason in
  // `error`, when the line cannot be used.
  static std::optional<HookCommand> Parse(const std::string& line, const std::string& path_list,
                                          std::string& error);

  // The argument vector for one photograph: the resolved program, then the
  // words with their placeholders replaced.
  std::vector<std::string> Expand(const HookValues& values) const;

  const std::string& text() const { return text_; }
  const std::string& program() const { return program_; }

 private:
  std::string text_;
  std::string program_;
  std::vector<std::string> words_;
};

// One hook to run.
struct HookJob {
  std::string event;                     // "detect" or "clear"
  std::string photo;                     // the photograph it is about
  int position = 0;                      // its place in the run
  std::vector<std::string> argv;         // argv[0] is the program's path, as run
  std::vector<std::string> environment;  // NAME=value entries added to the tool's own
  std::string input;                     // written to the hook's standard input
};

// What became of one hook.
struct HookOutcome {
  enum class Kind {
    kExited,      // ran and exited with `exit_status`
    kSignalled,   // ran and was ended by `signal`
    kNotStarted,  // could not be started (`error` says why)
    kDropped,     // not run: the queue was full, or the watcher was stopping
    kSuppressed,  // not run: within the cooldown after the last one (decided by
                  // the caller, never by the runner)
  };
  std::string event;
  std::string photo;
  int position = 0;
  std::string program;
  Kind kind = Kind::kNotStarted;
  int exit_status = 0;
  int signal = 0;
  bool timed_out = false;  // still running at its time-out: terminated
  bool killed = false;     // it outlived the grace after SIGTERM: SIGKILL
  double duration_ms = 0;
  std::string error;
};
// "exited", "signalled", "not_started", "dropped", "suppressed".
const char* hookOutcomeKindName(HookOutcome::Kind kind);

struct HookLimits {
  int jobs = 2;                 // hooks running at once, >= 1
  std::size_t queue = 16;       // hooks waiting for a slot, >= 1
  double timeout_s = 30;        // SIGTERM after this long, > 0
  double kill_after_s = 5;      // then SIGKILL after this long, > 0
};

// Starts and supervises hooks on a thread of its own.
class HookRunner {
 public:
  explicit HookRunner(HookLimits limits);
  // Ends whatever still runs (SIGKILL) and waits for it.
  ~HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  // Starts `job` when a slot is free, or queues it. When the queue is full
  // the job is dropped at once (its outcome, of kind kDropped, is among the
  // next ones taken) and false is returned.
  bool Submit(HookJob job);

  // A descriptor that becomes readable when outcomes are waiting, for the
  // caller's poll(); TakeOutcomes() clears it.
  int notifyFd() const;
  std::vector<HookOutcome> TakeOutcomes();

  // The orderly end: queued hooks are dropped, running ones are waited for
  // up to their time-out (and ended as usual after it). Returns when none
  // runs any more. No job can be submitted afterwards.
  void Finish();

  // Hooks started and not yet reaped.
  int running() const;

  // SIGKILL to the process group of every hook of every runner, for a
  // signal handler that ends the tool at once. Async-signal-safe.
  static void KillAllFromSignal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // SCENEWATCH_APP_HOOKS_H_
