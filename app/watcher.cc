/*
 * Finds photographs that arrive in a folder and remembers across runs which ones were dealt with.
 * FolderWatcher collects names in one queue, from inotify or by comparing successive looks at the
 * folder: Start() begins the watch, Wait() blocks until a name is queued or something else needs
 * attention, and Next() takes a name out. Journal keeps a locked, append-only text file of names,
 * sizes and modification times, so a rewritten file counts as a new photograph. The watcher knows
 * nothing of the journal, so its caller has to compare keys. Open() must succeed before Record(),
 * and Start() before Wait().
 */
#include "app/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names of a folder that the watcher may take, in name order.
bool listWatched(const std::string& dir, const std::vector<std::string>& patterns,
                 std::vector<std::string>& names, std::string& error) {
  names.clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    error = "cannot read the folder '" + dir + "': " + std::strerror(errno);
    return false;
  }
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (isWatchedName(name, patterns)) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

bool isIgnoredName(const std::string& name) {
  return name.empty() || name[0] == '.' || endsWith(name, ".tmp") || endsWith(name, ".part") ||
         endsWith(name, "~");
}

const std::vector<std::string>& defaultPhotoPatterns() {
  static const std::vector<std::string> patterns = {"*.png", "*.jpg", "*.jpeg", "*.jpe",
                                                    "*.bmp", "*.dib"};
  return patterns;
}

// The ignored names win over the patterns: even with the pattern *, photo.jpg.part is not taken.
// An empty list means the default patterns, and case does not matter, so IMG.JPG matches *.jpg.
bool isWatchedName(const std::string& name, const std::vector<std::string>& patterns) {
  if (isIgnoredName(name) || name.find('/') != std::string::npos) return false;
  const std::vector<std::string>& use = patterns.empty() ? defaultPhotoPatterns() : patterns;
  return std::any_of(use.begin(), use.end(), [&](const std::string& pattern) {
    return ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
  });
}

std::optional<std::string> remoteFileSystemName(std::int64_t magic) {
  // Magic numbers of <linux/magic.h> and of the file systems' own sources.
  struct Known {
    std::int64_t magic;
    const char* name;
  };
  static const Known known[] = {
      {0x6969, "nfs"},           {0x517B, "smb"},        {0xFF534D42, "cifs"},
      {0xFE534D42, "smb2"},      {0x65735546, "fuse"},   {0x73757245, "coda"},
      {0x5346414F, "afs"},       {0x6B414653, "kafs"},   {0x01021997, "9p"},
      {0x00C36400, "ceph"},      {0x47504653, "gpfs"},   {0x0BD00BD0, "lustre"},
      {0x013111A8, "ibrix"},     {0x7461636F, "ocfs2"},  {0x564C, "ncp"},
      {0x1161970, "gfs2"},       {0x65735543, "fusectl"},
  };
  for (const Known& k : known) {
    if (k.magic == magic) return std::string(k.name);
  }
  return std::nullopt;
}

// A failing statfs gives no reason to poll; Start() then tries inotify, whose own failure leads to
// polling.
std::optional<std::string> pollingReason(const std::string& dir) {
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) return std::nullopt;
  // The type field can be a signed 32-bit number, where 0xFF534D42 is negative; going through the
  // unsigned type makes it match the table.
  const std::int64_t magic = static_cast<std::int64_t>(static_cast<std::uint32_t>(info.f_type));
  if (auto name = remoteFileSystemName(magic)) {
    return "'" + dir + "' is on a network or FUSE file system (" + *name +
           "), where inotify misses changes made elsewhere";
  }
  return std::nullopt;
}

// stat follows symbolic links, so a link to a regular file gets the target's size and time under
// the link's name.
std::optional<FileKey> currentFileKey(const std::string& dir, const std::string& name) {
  struct stat info {};
  if (::stat((dir + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  FileKey key;
  key.name = name;
  key.size = info.st_size;
  // Widened before the multiplication: 5 s and 20 ns become 5000000020, which 32 bits cannot hold.
  key.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return key;
}

// ---------------------------------------------------------------------------
// The journal: "done<TAB>size<TAB>mtime_ns<TAB>name" or "failed<TAB>...", one
// line per photograph; the name comes last, so it may hold tabs.

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens, locks, reads and repairs, in that order: reading or truncating before the lock could meet
// a record another watcher is writing.
bool Journal::Open(const std::string& path, std::string& error) {
  path_ = path;
  // Asked before the open, which creates the file.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = "cannot open the journal '" + path + "': " + std::strerror(errno);
    return false;
  }
  // One watcher per working folder: two would process the same photographs
  // into one model.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK
                ? "another watcher is using the journal '" + path + "' (one working folder per scene)"
                : "cannot lock the journal '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (!existed) {
    // The new file's name is made durable with its folder.
    const std::string dir = path.find('/') == std::string::npos
                                ? std::string(".")
                                : path.substr(0, path.rfind('/') + (path.rfind('/') == 0));
    // For run/journal the folder is run; for /journal the slash is at 0 and the added 1 keeps it.
    // A folder that cannot be opened is passed over, and the journal is used all the same.
    const int dirFd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
  }
  std::string text;
  char buffer[65536];
  ssize_t n;
  off_t offset = 0;
  while ((n = ::pread(fd_, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  if (n < 0) {
    error = "cannot read the journal '" + path + "': " + std::strerror(errno);
    return false;
  }
  // start moves past each whole line, so after the loop it is the length of the good part: if the
  // last newline of 100 bytes is at offset 79, start is 80 and the file is cut to that.
  std::size_t start = 0;
  int lineNumber = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // A line without its newline was being written when the tool stopped.
    if (end == std::string::npos) break;
    ++lineNumber;
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::istringstream fields(line);
    std::string status, size, mtime;
    FileKey key;
    // The last getline does not stop at tabs, so the name keeps those it holds.
    const bool parsed = std::getline(fields, status, '\t') && std::getline(fields, size, '\t') &&
                        std::getline(fields, mtime, '\t') && std::getline(fields, key.name) &&
                        (status == "done" || status == "failed") && !key.name.empty();
    try {
      if (!parsed) throw std::invalid_argument(line);
      std::size_t used = 0;
      key.size = std::stoll(size, &used);
      // stoll stops at the first character that is no digit: 12x yields 12 with used at 2, not 3.
      if (used != size.size()) throw std::invalid_argument(size);
      key.mtime_ns = std::stoll(mtime, &used);
      if (used != mtime.size()) throw std::invalid_argument(mtime);
    } catch (const std::exception&) {
      error = "the journal '" + path + "' is damaged at line " + std::to_string(lineNumber) +
              " (move it away to start over)";
      return false;
    }
    keys_.insert(key);
    // Counts lines, not distinct keys: a key recorded twice is once in keys_ but adds two here.
    ++count_;
    if (status == "done") ++completed_;
  }
  if (start < text.size()) {
    // Cut the torn line off, so the next record starts a line of its own.
    if (::ftruncate(fd_, static_cast<off_t>(start)) != 0) {
      error = "cannot repair the journal '" + path + "': " + std::strerror(errno);
      return false;
    }
    ::fsync(fd_);
  }
  return true;
}

// True means the record was flushed to disk. Keys and counts change after the flush, so a failed
// record leaves them as they were.
bool Journal::Record(const FileKey& key, bool completed, std::string& error) {
  if (key.name.find('\n') != std::string::npos) {
    error = "a name with a newline cannot be recorded in the journal";
    return false;
  }
  const std::string line = std::string(completed ? "done" : "failed") + '\t' +
                           std::to_string(key.size) + '\t' + std::to_string(key.mtime_ns) + '\t' +
                           key.name + '\n';
  // One write of a whole line to a file opened for appending: a crash
  // leaves at most this line cut off, which Open() drops.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write the journal '" + path_ + "': " + std::strerror(errno);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd_) != 0) {
    error = "cannot flush the journal '" + path_ + "': " + std::strerror(errno);
    return false;
  }
  keys_.insert(key);
  ++count_;
  if (completed) ++completed_;
  return true;
}

// ---------------------------------------------------------------------------
// The watcher.

struct FolderWatcher::Impl {
  WatchOptions options;
  int inotifyFd = -1;
  bool polling = false;
  double interval_s = 0;
  // Oldest first. push() and Next() change it together with readySet, which must hold the same
  // names.
  std::deque<std::string> ready;
  std::set<std::string> readySet;  // names in `ready`

  // Polling: what the last look saw of each name not yet handed out.
  struct Seen {
    std::int64_t size;
    std::int64_t mtime_ns;
  };
  std::map<std::string, Seen> seen;
  std::set<FileKey> handedOut;  // so an unchanged file is not handed out again
  int looks = 0;
  Clock::time_point nextLook;

  ~Impl() {
    if (inotifyFd >= 0) ::close(inotifyFd);
  }

  // A file written three times while it waits is queued once; after Next() its name can be queued
  // again.
  void push(const std::string& name) {
    if (readySet.insert(name).second) ready.push_back(name);
  }

  // Reads the inotify events waiting; false when the folder is gone.
  bool readEvents(std::string& error) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;  // EAGAIN: all read
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: len counts the name with its padding. The step is made before
        // the tests, as some of them leave by continue.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
          error = "the watched folder '" + options.dir + "' was removed, moved or unmounted";
          return false;
        }
        if (event->mask & IN_Q_OVERFLOW) {
          // Events were lost: look at the whole folder again; the journal
          // sorts out what was taken already.
          std::vector<std::string> names;
          std::string ignored;
          if (listWatched(options.dir, options.patterns, names, ignored)) {
            for (const std::string& name : names) push(name);
          }
          continue;
        }
        if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
        const std::string name = event->name;
        if (isWatchedName(name, options.patterns)) push(name);
      }
    }
  }

  // One look at the folder: names whose size and time did not change since
  // the last look become ready.
  void look() {
    std::vector<std::string> names;
    std::string ignored;
    if (!listWatched(options.dir, options.patterns, names, ignored)) return;
    std::map<std::string, Seen> now;
    std::vector<FileKey> stable;
    for (const std::string& name : names) {
      const std::optional<FileKey> key = currentFileKey(options.dir, name);
      // The key holds size and time, so a file changed since it was handed out passes this test
      // and has to settle again.
      if (!key || handedOut.count(*key)) continue;
      now[name] = Seen{key->size, key->mtime_ns};
      const auto before = seen.find(name);
      // Sizes 100, 200 and 200 in three looks, with the time unchanged between the last two, make
      // the file ready at the third; one still growing waits on.
      if (before != seen.end() && before->second.size == key->size &&
          before->second.mtime_ns == key->mtime_ns) {
        stable.push_back(*key);
      }
    }
    seen = std::move(now);
    // What was there from the start comes in name order, what arrived later
    // in the order of its modification times.
    ++looks;
    // Look 1 has nothing to compare with, and look 2 finds what was there at the start, already in
    // name order from the listing.
    if (looks > 2) {
      std::sort(stable.begin(), stable.end(), [](const FileKey& a, const FileKey& b) {
        return std::tie(a.mtime_ns, a.name) < std::tie(b.mtime_ns, b.name);
      });
    }
    for (const FileKey& key : stable) {
      handedOut.insert(key);
      seen.erase(key.name);
      push(key.name);
    }
  }
};

FolderWatcher::FolderWatcher() : impl_(std::make_unique<Impl>()) {}
FolderWatcher::~FolderWatcher() = default;

// Polls if told to, or if the file system or a failing inotify makes it necessary; notice is set
// in the latter two cases but not for polling that was asked for.
bool FolderWatcher::Start(const WatchOptions& options, std::string& notice, std::string& error) {
  Impl& m = *impl_;
  m.options = options;
  struct stat info {};
  if (::stat(options.dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "'" + options.dir + "' is not a folder";
    return false;
  }
  if (options.poll_s) {
    m.polling = true;
    m.interval_s = *options.poll_s;
  } else if (auto reason = pollingReason(options.dir)) {
    m.polling = true;
    m.interval_s = options.fallback_poll_s;
    std::ostringstream line;
    line << *reason << ": polling every " << m.interval_s << " s";
    notice = line.str();
  } else {
    m.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Closing after writing and renaming into the folder are the arrivals watched for; creation is
    // not, since a file just created has yet to be written.
    const int wd = m.inotifyFd < 0 ? -1
                                   : ::inotify_add_watch(m.inotifyFd, options.dir.c_str(),
                                                         IN_CLOSE_WRITE | IN_MOVED_TO |
                                                             IN_DELETE_SELF | IN_MOVE_SELF |
                                                             IN_ONLYDIR);
    if (wd < 0) {
      const std::string why = std::strerror(errno);
      if (m.inotifyFd >= 0) ::close(m.inotifyFd);
      m.inotifyFd = -1;
      m.polling = true;
      m.interval_s = options.fallback_poll_s;
      std::ostringstream line;
      line << "inotify cannot watch '" << options.dir << "' (" << why << "): polling every "
           << m.interval_s << " s";
      notice = line.str();
    }
  }
  if (m.polling) {
    // The first look only notes sizes and times; the second one, an
    // interval later, takes what did not change.
    m.look();
    m.nextLook = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(m.interval_s));
    return true;
  }
  // Listed after the watch is in place, so a file arriving in between is not missed; if both see
  // it, push() keeps one entry while it waits.
  std::vector<std::string> names;
  if (!listWatched(options.dir, options.patterns, names, error)) return false;
  for (const std::string& name : names) m.push(name);
  return true;
}

bool FolderWatcher::polling() const { return impl_->polling; }
double FolderWatcher::pollInterval() const { return impl_->interval_s; }

// Queued names are reported before any descriptor is looked at, so a caller with a busy folder has
// to check its descriptors itself, as WatchSource does for the stop.
FolderWatcher::Wake FolderWatcher::Wait(const std::vector<int>& extra_fds, int& ready_fd,
                                        std::string& error) {
  Impl& m = *impl_;
  for (;;) {
    if (!m.ready.empty()) return Wake::kFile;
    std::vector<pollfd> fds;
    for (int fd : extra_fds) fds.push_back({fd, POLLIN, 0});
    // Last, so indexes below extra_fds.size() belong to the caller and back() is inotify's.
    if (m.inotifyFd >= 0) fds.push_back({m.inotifyFd, POLLIN, 0});
    int timeoutMs = -1;
    if (m.polling) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(m.nextLook - Clock::now()).count();
      // A time already past counts as 0, as a negative time-out would wait for ever. Fractions are
      // cut off: 2.7 ms waits 2, and the loop comes round until the look is due.
      timeoutMs = static_cast<int>(std::max<long long>(0, left));
    }
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    // An interrupted wait is no failure: n is then negative, the descriptor tests are skipped and
    // the loop waits again.
    if (n < 0 && errno != EINTR) {
      error = std::string("waiting for photographs failed: ") + std::strerror(errno);
      return Wake::kGone;
    }
    for (std::size_t i = 0; n > 0 && i < extra_fds.size(); ++i) {
      // Hang-up and error count as ready; otherwise poll would return at once again and again with
      // the caller never told.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ready_fd = extra_fds[i];
        return Wake::kFd;
      }
    }
    if (m.inotifyFd >= 0 && n > 0 && (fds.back().revents & POLLIN)) {
      if (!m.readEvents(error)) return Wake::kGone;
    }
    if (m.polling && Clock::now() >= m.nextLook) {
      struct stat info {};
      // look() passes over a folder it cannot list, so its disappearance has to be noticed here.
      if (::stat(m.options.dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "the watched folder '" + m.options.dir + "' is gone";
        return Wake::kGone;
      }
      m.look();
      m.nextLook = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(m.interval_s));
    }
  }
}

std::optional<std::string> FolderWatcher::Peek() const {
  const Impl& m = *impl_;
  if (m.ready.empty()) return std::nullopt;
  return m.ready.front();
}

std::optional<std::string> FolderWatcher::Next() {
  Impl& m = *impl_;
  if (m.ready.empty()) return std::nullopt;
  std::string name = m.ready.front();
  m.ready.pop_front();
  // Without this a later write to the same file would never be queued again.
  m.readySet.erase(name);
  return name;
}
