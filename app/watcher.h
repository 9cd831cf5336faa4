// The folder watcher: which files of a watched folder are photographs to
// take, when a file is complete, and the journal of the photographs taken.
//
// A file is taken only when its writer is done with it. With inotify that is
// when it is closed after writing (IN_CLOSE_WRITE) or renamed into the
// folder (IN_MOVED_TO), never while it is being written. When polling, a
// file is taken once its size and modification time were the same on two
// looks one interval apart. Polling is used when asked for, and when the
// folder lies on a network or FUSE file system (whose changes made on other
// machines raise no inotify event) or inotify cannot be had.
//
// The journal in the working folder holds one line per photograph taken from
// the folder, appended and flushed to the disk once its cycle is complete, so
// a watcher restarted on the same folder takes up exactly the photographs it
// had not finished. A photograph is known by its name, size and modification
// time: a file written again under the same name is a new photograph.
#ifndef SCENEWATCH_APP_WATCHER_H_
#define SCENEWATCH_APP_WATCHER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// ---------------------------------------------------------------------------
// Names.

// Names the watcher never takes, whatever the patterns: hidden files (".x")
// and the names that download and editing tools give files being written
// ("x.tmp", "x.part", "x~").
bool isIgnoredName(const std::string& name);

// The patterns used when none is given: the image types the tool reads.
const std::vector<std::string>& defaultPhotoPatterns();

// True when `name` is not ignored and matches one of `patterns` (shell
// globs, fnmatch rules, case-insensitive), or one of the default patterns
// when `patterns` is empty.
bool isWatchedName(const std::string& name, const std::vector<std::string>& patterns);

// ---------------------------------------------------------------------------
// File systems.

// The name of a network or FUSE file system by its statfs() magic number
// ("nfs", "cifs", "fuse", ...), nothing for a local one.
std::optional<std::string> remoteFileSystemName(std::int64_t magic);

// Why `dir` must be polled: it is on a network or FUSE file system (named),
// or nothing.
std::optional<std::string> pollingReason(const std::string& dir);

// ---------------------------------------------------------------------------
// The journal.

// A file as the journal knows it.
struct FileKey {
  std::string name;        // name in the watched folder
  std::int64_t size = 0;   // bytes
  std::int64_t mtime_ns = 0;
  bool operator<(const FileKey& other) const {
    return std::tie(name, size, mtime_ns) < std::tie(other.name, other.size, other.mtime_ns);
  }
};

// The key of `dir`/`name` now; nothing when it is not a regular file.
std::optional<FileKey> currentFileKey(const std::string& dir, const std::string& name);

class Journal {
 public:
  // The journal's file name in the working folder.
  static constexpr const char* kFileName = "watch.journal";

  // Opens (creating it if needed) and locks the journal at `path` and reads
  // what it holds; a journal locked by another watcher is refused. A last line cut off by a crash is ignored (its photograph was not
  // complete); any other line that cannot be read is an error. False with
  // the reason in `error` when the file cannot be opened or read.
  bool Open(const std::string& path, std::string& error);

  bool contains(const FileKey& key) const { return keys_.count(key) > 0; }
  // Photographs recorded, failures included.
  std::size_t size() const { return count_; }
  // Photographs recorded whose cycle completed.
  std::size_t completed() const { return completed_; }

  // Appends the line of `key` ("done" or "failed") and flushes it to the
  // disk before returning. A name with a newline cannot be recorded.
  bool Record(const FileKey& key, bool completed, std::string& error);

 private:
  std::string path_;
  int fd_ = -1;
  std::set<FileKey> keys_;
  std::size_t count_ = 0;
  std::size_t completed_ = 0;

 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
};

// ---------------------------------------------------------------------------
// The watcher.

struct WatchOptions {
  std::string dir;                    // the watched folder
  std::vector<std::string> patterns;  // empty: defaultPhotoPatterns()
  std::optional<double> poll_s;       // poll every so many seconds instead of inotify
  double fallback_poll_s = 2;         // interval when polling is forced on the watcher
};

class FolderWatcher {
 public:
  FolderWatcher();
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Starts watching and lists the photographs already there (name order);
  // with inotify the watch is set before the listing, so nothing that
  // arrives meanwhile is missed. `notice` is set to one line when polling is
  // used without being asked for. False with the reason in `error` when the
  // folder cannot be watched at all.
  bool Start(const WatchOptions& options, std::string& notice, std::string& error);

  bool polling() const;
  // The interval of the looks when polling, in seconds.
  double pollInterval() const;

  // What Wait() saw.
  enum class Wake {
    kFile,   // Next() has a name
    kFd,     // one of the extra descriptors is readable (`ready_fd`)
    kGone,   // the folder was removed or unmounted (`error`)
  };
  // Waits, without a time-out and without spinning, until a file is ready,
  // one of `extra_fds` is readable or the folder is gone.
  Wake Wait(const std::vector<int>& extra_fds, int& ready_fd, std::string& error);

  // The next name ready to take, in arrival order, or nothing. A name comes
  // once per arrival; whether it was taken already is the journal's to say.
  std::optional<std::string> Next();
  // The name Next() would give now, left in its place; nothing when none is
  // ready. Never waits.
  std::optional<std::string> Peek() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // SCENEWATCH_APP_WATCHER_H_
