/*
 * Splits a hook's command line into words without a shell, fills in placeholders and runs the
 * programs from one supervisor thread. HookCommand::Parse refuses a bad line early, so Expand has
 * only to substitute. Submit queues a job under a mutex and wakes the supervisor through an
 * eventfd; the supervisor starts, times out, kills and reaps the children. Outcomes collect in a
 * list that TakeOutcomes empties, with a second eventfd to announce them. Process groups are also
 * kept in a global lock-free table, which a signal handler can read.
 */
#include "app/hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

// POSIX leaves this declaration to the program; start() builds each hook's environment from it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Characters a shell would give a meaning that no word can carry here.
bool isShellOperator(char c) { return std::strchr("|&;<>()$`", c) != nullptr && c != '\0'; }

// The descriptor closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is left with -1, so one object owns the descriptor and it is closed once.
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over without closing it; closing becomes the caller's duty.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Adds 1 to the counter of the eventfd. Several signals before a read merge into one wake-up, so a
// reader must look at the shared state and not count wake-ups.
void signalEventFd(int fd) {
  const std::uint64_t one = 1;
  // A full counter already wakes the reader; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// One read sets the counter back to zero. The descriptors here are non-blocking, so with nothing
// pending it returns at once.
void drainEventFd(int fd) {
  std::uint64_t value;
  [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
}

// The process groups of the hooks that run, for KillAllFromSignal(): a
// fixed table of lock-free slots, since a signal handler may neither lock
// nor allocate.
constexpr int kMaxGroups = 256;
// Zero marks a free slot, and static storage starts out as zero.
std::atomic<pid_t> g_groups[kMaxGroups];

// The exchange claims a free slot in one step, so runners on several threads cannot take the same
// one. When no slot is free the group goes unrecorded.
void registerGroup(pid_t pid) {
  for (auto& slot : g_groups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) return;
  }
}

void unregisterGroup(pid_t pid) {
  for (auto& slot : g_groups) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace

// Walks the line once, gathering quoted and plain pieces into the same word until a blank ends it:
// a'b c'"d" is the single word "ab cd". What a shell would expand or act on is refused with a
// reason, not passed on as text. On failure `words` may hold the words found so far.
bool splitCommandWords(const std::string& line, std::vector<std::string>& words,
                       std::string& error) {
  words.clear();
  std::string word;
  // Kept apart from word.empty(), so that '' yields an empty word while a run of blanks yields
  // none.
  bool inWord = false;
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = line[i];
    if (isBlank(c)) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\\') {
      if (i + 1 >= n) {
        error = "the command ends with a backslash";
        return false;
      }
      ++i;
      // A backslash before a newline joins the lines, as in a shell.
      if (line[i] != '\n') {
        word += line[i];
        inWord = true;
      }
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) {
        error = "a single quote is not closed";
        return false;
      }
      // Everything between the quotes is literal, backslashes included. With quotes at 2 and 5
      // this takes the 2 characters from 3; the loop's ++i then steps past the closing quote.
      word.append(line, i + 1, end - i - 1);
      i = end;
      inWord = true;
    } else if (c == '"') {
      ++i;
      for (; i < n && line[i] != '"'; ++i) {
        // Inside double quotes a backslash escapes just these characters. Before any other it
        // stays in the word: "a\b" keeps its backslash, "a\"b" becomes a"b.
        if (line[i] == '\\' && i + 1 < n && std::strchr("$`\"\\\n", line[i + 1])) {
          ++i;
          // An escaped newline joins the lines and adds nothing.
          if (line[i] != '\n') word += line[i];
        } else if (line[i] == '$' || line[i] == '`') {
          error = std::string("'") + line[i] +
                  "' inside double quotes would be expanded by a shell and no shell runs "
                  "the hook: write \\" + line[i] + " or use single quotes";
          return false;
        } else {
          word += line[i];
        }
      }
      // The inner loop ran to the end of the line without meeting the closing quote.
      if (i >= n) {
        error = "a double quote is not closed";
        return false;
      }
      inWord = true;
    } else if (isShellOperator(c)) {
      error = std::string("'") + c +
              "' is a shell operator and no shell runs the hook: quote it to pass it as "
              "text, or run a script";
      return false;
    } else if (c == '#' && !inWord) {
      // Within a word the character is ordinary: a#b passes.
      error = "a word starting with '#' is a comment in a shell: quote it to pass it";
      return false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  if (words.empty()) {
    error = "the command is empty";
    return false;
  }
  return true;
}

// Returns the problem as text, or nothing when each percent sign starts a known placeholder.
std::optional<std::string> checkPlaceholders(const std::string& word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') continue;
    if (i + 1 >= word.size()) return "'%' at the end of '" + word + "' (write %% for a percent sign)";
    // strchr also finds the terminating zero of its string, so a zero byte in the word needs the
    // second test.
    if (!std::strchr("fnaxywhtr%", word[i + 1]) || word[i + 1] == '\0') {
      return std::string("unknown placeholder %") + word[i + 1] + " in '" + word +
             "' (known: %f %n %a %x %y %w %h %t %r %%)";
    }
    // Steps over the letter as well, so that %%q is read as a percent sign followed by a plain q,
    // not as an unknown %q.
    ++i;
  }
  return std::nullopt;
}

// Works in one pass and does not scan what it inserted: a photograph whose name contains %n keeps
// that text.
std::string expandPlaceholders(const std::string& word, const HookValues& values) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%' || i + 1 >= word.size()) {
      out += word[i];
      continue;
    }
    switch (word[++i]) {
      case 'f': out += values.photo; break;
      case 'n': out += std::to_string(values.position); break;
      case 'a': out += std::to_string(values.area); break;
      case 'x': out += std::to_string(values.x); break;
      case 'y': out += std::to_string(values.y); break;
      case 'w': out += std::to_string(values.width); break;
      case 'h': out += std::to_string(values.height); break;
      case 't': out += values.time; break;
      case 'r': out += values.results; break;
      case '%': out += '%'; break;
      default: out += '%'; out += word[i]; break;  // refused by checkPlaceholders
    }
  }
  return out;
}

std::optional<std::string> findProgram(const std::string& name, const std::string& path_list) {
  // A directory can pass the X_OK test as well, hence the check for a regular file. stat follows
  // links, so a link to a program is accepted.
  auto runnable = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and the search list is not consulted.
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return name;
    return std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path_list.find(':', start);
    std::string dir = path_list.substr(start, end == std::string::npos ? std::string::npos
                                                                       : end - start);
    // An empty entry means the current directory, as in a shell: "/bin::/usr/bin" tries /bin, then
    // ".", then /usr/bin. An empty list counts as one empty entry.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (runnable(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string isoTimeUtc(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // Fills the local tm instead of the buffer gmtime shares between threads.
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::optional<HookCommand> HookCommand::Parse(const std::string& line,
                                              const std::string& path_list,
                                              std::string& error) {
  HookCommand command;
  command.text_ = line;
  if (!splitCommandWords(line, command.words_, error)) return std::nullopt;
  for (const std::string& word : command.words_) {
    if (auto problem = checkPlaceholders(word)) {
      error = *problem;
      return std::nullopt;
    }
  }
  const std::string& first = command.words_.front();
  // With empty values this serves to turn %% into %. A word with any other placeholder is refused
  // just below, before the name is looked up.
  const std::string name = expandPlaceholders(first, HookValues());
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    if (first[i] == '%' && first[i + 1] != '%') {
      error = "the program '" + first + "' cannot hold a placeholder";
      return std::nullopt;
    }
    // Skips the second sign of %%, so that %%f counts as literal text and not as the placeholder
    // %f.
    if (first[i] == '%') ++i;
  }
  const std::optional<std::string> program = findProgram(name, path_list);
  if (!program) {
    error = name.find('/') != std::string::npos
                ? "program '" + name + "' not found or not executable"
                : "program '" + name + "' not found on PATH";
    return std::nullopt;
  }
  command.program_ = *program;
  return command;
}

// Each word gives exactly one argument, so a photograph name with spaces stays whole. The first
// argument is the path found by Parse, not the word as typed.
std::vector<std::string> HookCommand::Expand(const HookValues& values) const {
  std::vector<std::string> argv;
  argv.push_back(program_);
  for (std::size_t i = 1; i < words_.size(); ++i) {
    argv.push_back(expandPlaceholders(words_[i], values));
  }
  return argv;
}

const char* hookOutcomeKindName(HookOutcome::Kind kind) {
  switch (kind) {
    case HookOutcome::Kind::kExited: return "exited";
    case HookOutcome::Kind::kSignalled: return "signalled";
    case HookOutcome::Kind::kNotStarted: return "not_started";
    case HookOutcome::Kind::kDropped: return "dropped";
    case HookOutcome::Kind::kSuppressed: return "suppressed";
  }
  return "not_started";
}

// ---------------------------------------------------------------------------
// The runner.

struct HookRunner::Impl {
  // One running hook. SIGTERM is due at term_at and SIGKILL at kill_at, which stays at the maximum
  // until the time-out passes or the runner is being destroyed.
  struct Child {
    pid_t pid = -1;
    Fd pidfd;
    Clock::time_point start;
    Clock::time_point term_at;
    Clock::time_point kill_at;
    HookOutcome outcome;
  };

  explicit Impl(HookLimits l) : limits(l) {
    // With no job slot the supervisor would not start anything, and with no queue place Submit
    // would refuse every job, so both are at least 1.
    limits.jobs = std::max(1, limits.jobs);
    limits.queue = std::max<std::size_t>(1, limits.queue);
    wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    notify = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The supervisor takes no signal: they stay with the tool's main thread,
    // and a hook that closed its input early cannot end the tool by SIGPIPE.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so everything is blocked just around the
    // creation and then put back. The eventfds must exist by now, since the thread uses them at
    // once.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread = std::thread([this] { supervise(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // Unlike Finish, this kills the running hooks instead of waiting for their time-out. The wake-up
  // is needed because the supervisor may be asleep without a deadline; join returns once the
  // children are reaped.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finishing = true;
      killNow = true;
    }
    signalEventFd(wake.get());
    thread.join();
  }

  // Takes the mutex itself, so it must not be called with it held. The outcome is in the list
  // before the signal, so a reader that wakes up finds it.
  void addOutcome(HookOutcome outcome) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      outcomes.push_back(std::move(outcome));
    }
    signalEventFd(notify.get());
  }

  // Copies what identifies the job. The kind keeps HookOutcome's default, which the failure paths
  // of start() leave in place.
  static HookOutcome outcomeOf(const HookJob& job) {
    HookOutcome outcome;
    outcome.event = job.event;
    outcome.photo = job.photo;
    outcome.position = job.position;
    outcome.program = job.argv.empty() ? std::string() : job.argv.front();
    return outcome;
  }

  // Runs on the supervisor thread without the mutex. Each way out leaves either a new entry in
  // `children` or an outcome with an error, so a job is not lost silently.
  void start(HookJob& job) {
    Child child;
    child.outcome = outcomeOf(job);
    child.start = Clock::now();
    const auto timeout = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(limits.timeout_s));
    child.term_at = child.start + timeout;
    child.kill_at = Clock::time_point::max();

    int pipeFds[2];
    // Close-on-exec keeps both ends out of other hooks; one that inherited the write end would
    // keep this hook from seeing the end of its input. The dup2 below gives the hook a copy
    // without that flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      child.outcome.error = std::string("no pipe for its input: ") + std::strerror(errno);
      addOutcome(std::move(child.outcome));
      return;
    }
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      const bool replaced = std::any_of(job.environment.begin(), job.environment.end(),
                                        [&](const std::string& added) {
                                          // Compares the name with its equals sign, so that a
                                          // longer name is not taken for a shorter one: an added
                                          // PHOTO=a replaces the inherited PHOTO=b but leaves
                                          // PHOTO_DIR=c.
                                          return added.compare(0, name.size() + 1, name + "=") == 0;
                                        });
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), job.environment.begin(), job.environment.end());
    std::vector<char*> envp, argv;
    // These pointers lead into the strings of env and job.argv, which must not change until the
    // spawn has returned.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : job.argv) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
    // Standard output is the tool's record stream: a hook's own output goes
    // with the messages to standard error.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A signal the tool ignores would stay ignored in the program it starts, so these go back to
    // their default action.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
      sigaddset(&defaults, sig);
    }
    // The supervisor blocks all signals and a child inherits that; without an empty mask the
    // SIGTERM of the time-out would stay pending in the hook.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A group of its own: the time-out ends what the hook started too, and a
    // Ctrl-C at the terminal does not cut short the hooks the tool waits for.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The closing null counts as an element, so a size of 1 means a job without a program; EINVAL
    // sends it down the same path as a failed spawn.
    const int rc = argv.size() > 1
                       ? posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                       : EINVAL;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // Once the tool's own copy is closed, a write to a hook that has closed its input fails
    // instead of filling the pipe.
    readEnd.reset();
    if (rc != 0) {
      // posix_spawn returns the error number and does not report it through errno.
      child.outcome.error = std::strerror(rc);
      child.outcome.duration_ms = 0;
      addOutcome(std::move(child.outcome));
      return;
    }
    child.pid = pid;
    registerGroup(pid);
    // On failure the descriptor is negative, and supervise() falls back to looking at short
    // intervals.
    child.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    // The record is small next to a pipe's buffer; what a hook does not read
    // is dropped with the pipe, and a hook that has already closed its input
    // only makes the write fail.
    ::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    while (written < job.input.size()) {
      const ssize_t n = ::write(writeEnd.get(), job.input.data() + written,
                                job.input.size() - written);
      // Any error ends the writing, a full pipe included, so a hook that does not read cannot
      // stall the supervisor. A partial write goes round again for the rest.
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // Closing the last write end gives the hook its end of input.
    writeEnd.reset();
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    const timespec zero{0, 0};
    // A failed write leaves SIGPIPE pending on this thread, where it is blocked. The zero time-out
    // collects it without waiting.
    while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
    children.push_back(std::move(child));
    // Stored before supervise() clears `starting`, so that Finish finds the job in one of the two
    // counts at every moment.
    running.store(static_cast<int>(children.size()));
  }

  // Reaps `child` when it has ended; true when it has.
  bool reap(Child& child) {
    int status = 0;
    // WNOHANG returns 0 while the hook still runs, so the supervisor does not wait here.
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done != child.pid) return false;
    // Once reaped, the number can be given to another process, so its slot is cleared right away.
    unregisterGroup(child.pid);
    child.outcome.duration_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - child.start).count();
    if (WIFSIGNALED(status)) {
      child.outcome.kind = HookOutcome::Kind::kSignalled;
      child.outcome.signal = WTERMSIG(status);
    } else {
      child.outcome.kind = HookOutcome::Kind::kExited;
      child.outcome.exit_status = WEXITSTATUS(status);
    }
    addOutcome(std::move(child.outcome));
    return true;
  }

  // One pass takes jobs from the queue, starts them, sends the signals that are due, reaps what
  // has ended and then sleeps in poll until a wake-up, the end of a hook or the next deadline.
  void supervise() {
    for (;;) {
      std::vector<HookJob> toStart;
      bool kill = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        kill = killNow;
        if (finishing) {
          for (HookJob& job : queue) {
            HookOutcome outcome = outcomeOf(job);
            outcome.kind = HookOutcome::Kind::kDropped;
            outcome.error = "the watcher is stopping";
            // Added directly, since addOutcome would lock the mutex that is already held here.
            outcomes.push_back(std::move(outcome));
          }
          if (!queue.empty()) signalEventFd(notify.get());
          queue.clear();
        }
        while (!queue.empty() &&
               static_cast<int>(children.size() + toStart.size()) < limits.jobs) {
          // Takes as many as there are free slots: with 4 jobs allowed, 3 running and 2 waiting,
          // one is taken.
          toStart.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        // Between leaving the queue and joining `children` a job is visible in this count alone;
        // without it Finish could return too early.
        starting = static_cast<int>(toStart.size());
      }
      // Outside the lock, so that Submit and TakeOutcomes do not wait for a spawn.
      for (HookJob& job : toStart) start(job);
      if (!toStart.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        starting = 0;
      }

      const Clock::time_point now = Clock::now();
      for (Child& child : children) {
        // The destructor asked for an end: SIGKILL is due now, whatever the time-out says.
        if (kill && child.kill_at > now) child.kill_at = now;
        if (!child.outcome.timed_out && now >= child.term_at) {
          child.outcome.timed_out = true;
          ::kill(-child.pid, SIGTERM);
          // With a time-out of 10 s and a grace of 5 s, SIGTERM goes out at 10 s and SIGKILL at 15
          // s. The minimum keeps an earlier kill that is already set.
          child.kill_at = std::min(child.kill_at,
                                   now + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limits.kill_after_s)));
        }
        if (now >= child.kill_at && !child.outcome.killed) {
          child.outcome.killed = true;
          ::kill(-child.pid, SIGKILL);
        }
      }
      const std::size_t before = children.size();
      // The predicate has effects, as it reaps and reports. remove_if calls it exactly once for
      // each child, so no outcome is reported twice.
      children.erase(std::remove_if(children.begin(), children.end(),
                                    [this](Child& child) { return reap(child); }),
                     children.end());
      running.store(static_cast<int>(children.size()));
      // A slot came free: start what waits before sleeping again.
      if (children.size() < before) {
        std::lock_guard<std::mutex> lock(mutex);
        // The wake-up for a waiting job may already have been used, so sleeping now could leave it
        // waiting beside a free slot.
        if (!queue.empty()) continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked under the mutex, so Finish cannot miss the notice between its test and its wait.
        // The thread returns only when no child is left, which means that killed hooks are reaped
        // too.
        if (children.empty() && queue.empty()) {
          idle.notify_all();
          if (killNow) return;
        }
      }

      std::vector<pollfd> fds;
      // The wake descriptor must stay first, because the test after poll looks at fds[0].
      fds.push_back({wake.get(), POLLIN, 0});
      bool withoutPidfd = false;
      Clock::time_point next = Clock::time_point::max();
      for (const Child& child : children) {
        if (child.pidfd.get() >= 0) {
          fds.push_back({child.pidfd.get(), POLLIN, 0});
        } else {
          withoutPidfd = true;
        }
        next = std::min(next, child.outcome.timed_out ? child.kill_at : child.term_at);
      }
      int timeoutMs = -1;
      if (next != Clock::time_point::max()) {
        // The cast drops the fraction, so 1 is added: with 2.7 ms left poll waits 3 ms and not 2,
        // which would wake it before the deadline. The clamp keeps the value within an int; a
        // deadline 90 s away is met by sleeping 60 s and looking again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              next - Clock::now()).count() + 1;
        timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60 * 1000));
      }
      // Without process descriptors (an old kernel) the ends are looked for
      // a few times a second while hooks run.
      if (withoutPidfd && (timeoutMs < 0 || timeoutMs > 50)) timeoutMs = 50;
      // Only the wake counter has to be read. A process descriptor stays readable until its hook
      // is reaped in the next pass.
      if (::poll(fds.data(), fds.size(), timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
        drainEventFd(wake.get());
      }
    }
  }

  HookLimits limits;
  Fd wake;
  Fd notify;
  // Guards queue, outcomes, finishing, killNow and starting; Finish waits on `idle` with it.
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<HookJob> queue;
  std::vector<HookOutcome> outcomes;
  // Refuses new jobs and drops the waiting ones, but lets running hooks end. killNow, set by the
  // destructor, also kills those and lets the thread return.
  bool finishing = false;
  bool killNow = false;
  int starting = 0;  // taken from the queue, not yet started
  std::vector<Child> children;  // the supervisor's only
  // Atomic because running() reads it from other threads without the mutex.
  std::atomic<int> running{0};
  std::thread thread;
};

HookRunner::HookRunner(HookLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
HookRunner::~HookRunner() = default;

// False means the job was dropped, because the runner is finishing or the queue is full. The
// refusal is also recorded as an outcome, so a caller that reads just the outcomes learns of it.
bool HookRunner::Submit(HookJob job) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->finishing && impl_->queue.size() < impl_->limits.queue) {
      impl_->queue.push_back(std::move(job));
      signalEventFd(impl_->wake.get());
      return true;
    }
    HookOutcome outcome = Impl::outcomeOf(job);
    outcome.kind = HookOutcome::Kind::kDropped;
    outcome.error = impl_->finishing ? "the watcher is stopping"
                                     : "the queue of waiting hooks is full (" +
                                           std::to_string(impl_->limits.queue) + ")";
    impl_->outcomes.push_back(std::move(outcome));
  }
  signalEventFd(impl_->notify.get());
  return false;
}

int HookRunner::notifyFd() const { return impl_->notify.get(); }

std::vector<HookOutcome> HookRunner::TakeOutcomes() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Drained under the same lock as the swap: a signal for an outcome added afterwards stays
  // pending. A wake-up that finds an empty list is possible and does no harm.
  drainEventFd(impl_->notify.get());
  std::vector<HookOutcome> taken;
  taken.swap(impl_->outcomes);
  return taken;
}

// Blocks until nothing waits or runs. The flag stays set, so jobs submitted later are dropped.
void HookRunner::Finish() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->finishing = true;
  signalEventFd(impl_->wake.get());
  // The supervisor empties the queue at once, and every running hook ends by
  // its time-out and kill grace at the latest.
  impl_->idle.wait(lock, [this] {
    return impl_->queue.empty() && impl_->starting == 0 && impl_->running.load() == 0;
  });
}

int HookRunner::running() const { return impl_->running.load(); }

// Uses nothing but atomic loads and kill, which a signal handler may call. A negative number
// addresses the whole group; free slots must be skipped, since kill with 0 would hit the tool's
// own group.
void HookRunner::KillAllFromSignal() {
  for (auto& slot : g_groups) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}
