// ModelStore: the model file "ref.xml", saved and restored quickly.
//
// cv::FileStorage spends seconds on a model of 16.8 million floats, in its
// parser more than on the disk, and its XML parser crashes or hangs on some
// damaged files. The store writes the document cv::FileStorage itself writes
// with its BASE64 flag (same elements, same base64 stream of a 24-byte type
// header and the raw little-endian elements, lines of 64 characters),
// encoding the streams on all threads. It reads every file with its own
// strict reader (model_document.h), which also takes the plain-text form
// and other line layouts, and never hands the bytes to cv::FileStorage. The
// reader streams: the file is read in slices, the matrices' data decoded
// from it into the model's storage, so a restore never holds the document.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "BgSub/model_store.h"
#include "BgSub/mapped_pages.h"
#include "BgSub/model_document.h"
#include "BgSub/model_format.h"
#include "BgSub/model_stream.h"
#include "BgSub/packed_model.h"

namespace {

using namespace bgsub_internal;
// Far above the largest model a camera produces; refuses to read a huge
// unrelated file into memory.
constexpr int64_t kMaxFileBytes = int64_t{4} << 30;
// Fresh temporary names tried before a save gives up. A name is taken only
// when a file of that name is left over from a process of the same id that
// the cleaning could not remove; a hundred such files in a row mean the
// folder is not usable rather than unlucky.
constexpr int kMaxTemporaryNameAttempts = 100;
// The document is written in slices of this size, each handed to the disk
// as soon as it is in the page cache; two of them are in memory.
constexpr size_t kSliceBytes = size_t{1} << 20;
// A file not kept is read in slices of this size.
constexpr size_t kReadSliceBytes = size_t{4} << 20;
// Written slices are handed to the disk in ranges of at least this size.
constexpr off_t kHintBytes = off_t{8} << 20;

std::string errnoText(int error) { return std::strerror(error); }

// ---------------------------------------------------------------------------
// Files.

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec;
  }
};

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.mtimeSec = st.st_mtim.tv_sec;
  id.mtimeNsec = st.st_mtim.tv_nsec;
  return id;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives up the descriptor without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result (close can report a late write error).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

// Packs the model's kept copy on a thread of its own from construction to
// destruction (on this thread when no thread can be had); the copy is
// cleared when packing fails. The model must not change meanwhile.
class KeptCopyPacker {
 public:
  KeptCopyPacker(PackedModel& kept, const BackgroundSubtractorMOG2& model) : kept_(kept) {
    try {
      thread_ = std::thread([this, &model] { pack(model); });
    } catch (const std::system_error&) {
      pack(model);
    }
  }
  ~KeptCopyPacker() {
    if (thread_.joinable()) thread_.join();
    if (failed_) kept_.clear();
  }
  KeptCopyPacker(const KeptCopyPacker&) = delete;
  KeptCopyPacker& operator=(const KeptCopyPacker&) = delete;

 private:
  void pack(const BackgroundSubtractorMOG2& model) {
    try {
      kept_.pack(model);
    } catch (const std::exception&) {
      failed_ = true;
    }
  }

  PackedModel& kept_;
  bool failed_ = false;
  std::thread thread_;  // last: starts once everything above is set up
};

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, std::min<size_t>(size, size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the slices of a document to a file on a thread of its own, each
// handed to the disk (sync_file_range) as soon as it is in the page cache,
// while the caller makes the next slice. One slice at a time: submit waits
// until the slice before has been written, which is when the document
// writer may reuse that slice's buffer.
class SliceFileWriter {
 public:
  explicit SliceFileWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
  SliceFileWriter(const SliceFileWriter&) = delete;
  SliceFileWriter& operator=(const SliceFileWriter&) = delete;
  ~SliceFileWriter() { finish(); }

  // False once a write has failed.
  bool submit(const char* data, size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !pending_; });
    if (failed_) return false;
    data_ = data;
    size_ = size;
    pending_ = true;
    work_.notify_one();
    return true;
  }

  // Waits for the last slice and ends the thread; false (errno set) when a
  // write failed.
  bool finish() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return !pending_; });
      stop_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    if (failed_) errno = error_;
    return !failed_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return pending_ || stop_; });
      if (!pending_) return;
      const char* data = data_;
      const size_t size = size_;
      lock.unlock();
      const bool ok = writeAll(fd_, data, size);
      const int error = errno;
      offset_ += static_cast<off_t>(size);
      // Only a hint, in ranges of a few slices; the flush at the end is
      // what guarantees durability.
      if (ok && offset_ - synced_ >= kHintBytes) {
        (void)::sync_file_range(fd_, synced_, offset_ - synced_, SYNC_FILE_RANGE_WRITE);
        synced_ = offset_;
      }
      lock.lock();
      if (!ok) {
        failed_ = true;
        error_ = error;
      }
      pending_ = false;
      idle_.notify_all();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable work_, idle_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  off_t offset_ = 0, synced_ = 0;
  bool pending_ = false, stop_ = false, failed_ = false;
  int error_ = 0;
  std::thread thread_;  // last: starts once everything above is set up
};

// Drops the last reference to the model files that saves replaced, each on
// a thread of its own, while the caller goes on. When the rename of a save
// unlinks the old file, the file system frees its storage (its cached pages,
// its blocks, with the discard of the blocks where the mount asks for it)
// before the call returns: about 60 ms for a 97 MB model on an ext4 disk
// mounted with discard, mostly waiting for the disk. Held open across the
// rename, the old file is freed when it is closed instead, after the save.
// The file is already unlinked, so nothing of it is left if the process
// dies first; a save, and the store's end, wait for the previous close.
class ReplacedFileCloser {
 public:
  ReplacedFileCloser() = default;
  ReplacedFileCloser(const ReplacedFileCloser&) = delete;
  ReplacedFileCloser& operator=(const ReplacedFileCloser&) = delete;
  ~ReplacedFileCloser() { wait(); }

  void close(FileDescriptor& file) {
    wait();
    const int fd = file.release();
    if (fd < 0) return;
    try {
      thread_ = std::thread([fd] { FileDescriptor closing(fd); });
    } catch (const std::system_error&) {
      FileDescriptor closing(fd);  // no thread: closed here
    }
  }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files being written by this process, by device and inode. A
// temporary named with this process's id but not listed here was left by an
// earlier process that had the same id (in a container the tool may run as
// the same pid every time), and may go.
// A multiset: once a listed temporary has been renamed over the model file
// and replaced in turn, its inode may be reused by the next temporary before
// the first save has unlisted it.
struct InFlight {
  std::mutex mutex;
  std::multiset<std::pair<dev_t, ino_t>> files;
};

InFlight& inFlight() {
  static InFlight registry;
  return registry;
}

// Lists a temporary as being written while it lives.
class InFlightEntry {
 public:
  InFlightEntry() = default;
  InFlightEntry(const InFlightEntry&) = delete;
  InFlightEntry& operator=(const InFlightEntry&) = delete;
  ~InFlightEntry() {
    if (!listed_) return;
    std::lock_guard<std::mutex> lock(inFlight().mutex);
    const auto entry = inFlight().files.find(key_);
    if (entry != inFlight().files.end()) inFlight().files.erase(entry);
  }
  // Called with inFlight().mutex held.
  void list(const struct stat& st) {
    key_ = {st.st_dev, st.st_ino};
    inFlight().files.insert(key_);
    listed_ = true;
  }

 private:
  std::pair<dev_t, ino_t> key_{};
  bool listed_ = false;
};

// The writer's process id in a temporary's name "<base>.tmp-<pid>-<n>", or
// -1 when the name is not one of ours.
pid_t writerOf(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  name.remove_prefix(prefix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return -1;
  const auto allDigits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!allDigits(name.substr(0, dash)) || !allDigits(name.substr(dash + 1))) return -1;
  int pid = 0;
  const auto result = std::from_chars(name.data(), name.data() + dash, pid);
  if (result.ec != std::errc() || result.ptr != name.data() + dash || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

// Removes the temporaries of `path` that a killed save left behind: those
// whose writing process no longer exists, never one that another live
// process (or this one) is writing. A process id reused since is taken for
// the writer, so such a file waits for a later save. Best effort: what
// cannot be removed stays.
void removeAbandonedTemporaries(const std::string& path) {
  const std::string prefix = baseNameOf(path) + ".tmp-";
  DIR* const dir = ::opendir(directoryOf(path).c_str());
  if (!dir) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const int dirFd = ::dirfd(dir);
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t writer = writerOf(name, prefix);
    if (writer < 0) continue;
    std::unique_lock<std::mutex> lock(inFlight().mutex, std::defer_lock);
    if (writer == self) {
      lock.lock();
    } else if (::kill(writer, 0) == 0 || errno != ESRCH) {
      continue;  // alive, or not ours to judge (EPERM)
    }
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (writer == self && inFlight().files.count({st.st_dev, st.st_ino}) != 0) continue;
    (void)::unlinkat(dirFd, name.c_str(), 0);
  }
}

ModelIoStatus failure(std::string message) {
  ModelIoStatus s;
  s.message = std::move(message);
  // One line: messages of the dependency may carry a newline.
  for (char& c : s.message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!s.message.empty() && s.message.back() == ' ') s.message.pop_back();
  return s;
}

ModelIoStatus success() {
  ModelIoStatus s;
  s.ok = true;
  return s;
}

}  // namespace

struct ModelStore::Cache {
  // The file the last save replaced, being closed. First, so that it is
  // destroyed last: the store's end gives the packed copy back while the
  // disk still frees the old file, and then waits for that.
  ReplacedFileCloser replaced;
  bool valid = false;  // the file on disk is still `identity`, holding `kept`
  FileIdentity identity;
  PackedModel kept;           // the last model saved or restored; empty: none
  unsigned long long saves = 0;
};

ModelStore::ModelStore(std::string path) : path_(std::move(path)), cache_(new Cache) {}

ModelStore::~ModelStore() = default;

ModelIoStatus ModelStore::save(const BackgroundSubtractorMOG2& model) {
  try {
    return saveFile(model);
  } catch (const std::exception& e) {
    // Out of memory, mostly: the old file is untouched, and nothing unsaved
    // may be taken for the model saved.
    cache_->valid = false;
    cache_->kept.clear();
    return failure("cannot save " + path_ + ": " + e.what());
  }
}

ModelIoStatus ModelStore::saveFile(const BackgroundSubtractorMOG2& model) {
  const std::string problem = bgsub_internal::checkModel(model, /*checkModes=*/false);
  if (!problem.empty()) return failure("cannot save " + path_ + ": " + problem);

  // From here on the file may change, and the packed copy is rebuilt in
  // the buffers of the old one: nothing is kept until the new file is in
  // place. (Keeping the old copy beside the new one would take the memory
  // of a second model while the file is written.)
  cache_->valid = false;
  cache_->kept.clear();

  // Killed saves cannot remove their temporaries; the next save does, before
  // it needs the room for its own.
  removeAbandonedTemporaries(path_);

  // A fresh name in the same directory, so the rename stays on one file
  // system and replaces the old file in one step.
  std::string temp;
  FileDescriptor fd;
  InFlightEntry listed;
  {
    // Created and listed in one step, so no other store of this process
    // takes it for a leftover in between.
    std::lock_guard<std::mutex> lock(inFlight().mutex);
    for (int attempt = 0; attempt < kMaxTemporaryNameAttempts && fd.get() < 0; ++attempt) {
      temp = path_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++cache_->saves);
      fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() < 0) {
      return failure("cannot save " + path_ + ": cannot create " + temp + ": " + errnoText(errno));
    }
    struct stat created;
    if (::fstat(fd.get(), &created) == 0) listed.list(created);
  }
  auto abandon = [&](const char* what) {
    const int error = errno;
    ::unlink(temp.c_str());
    cache_->kept.clear();
    return failure("cannot save " + path_ + ": " + what + " " + temp + ": " + errnoText(error) +
                   " (" + path_ + " unchanged)");
  };
  // Written in slices, each handed to the disk as soon as it is in the page
  // cache, so that the flush below waits for the last slice only instead of
  // the whole file, and only two slices of the document are ever in memory:
  // one being written on the writer's thread, the next being made. The
  // slices' buffers are given back once the document is written, before the
  // packed copy takes its memory.
  bool written = false;
  try {
    bgsub_internal::SliceBuffers buffers;
    SliceFileWriter writer(fd.get());
    written = bgsub_internal::streamModelDocument(
        model, kSliceBytes, buffers,
        [&writer](const char* data, size_t size) { return writer.submit(data, size); });
    written = writer.finish() && written;
  } catch (const cv::Exception& e) {
    errno = EINVAL;
    return abandon(("cannot format the model (" + e.err + "): cannot write").c_str());
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return abandon("cannot start the writer for");
  }
  if (!written) return abandon("cannot write");
  // The copy kept for the restore after a detection, packed on a thread of
  // its own while this one waits for the disk to take the last slices: the
  // processors are idle during the flush, and the save ends when both are
  // done instead of one after the other. Without memory for it the save
  // still goes on; only the restore then reads the file.
  bool synced = false;
  int syncError = 0;
  {
    KeptCopyPacker packer(cache_->kept, model);
    // Durable before it becomes visible: after a crash the name holds
    // either the old or the new complete model, never a partial one.
    synced = ::fdatasync(fd.get()) == 0;
    syncError = errno;
  }
  if (!synced) {
    errno = syncError;
    return abandon("cannot flush");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return abandon("cannot stat");
  if (fd.close() != 0) return abandon("cannot close");
  // The file the rename replaces, held so that its storage is freed after
  // the save (see ReplacedFileCloser). A path descriptor: the name itself
  // (a link is not followed), opened without reading, whatever it is.
  FileDescriptor replaced(::open(path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    cache_->kept.clear();
    return failure("cannot save " + path_ + ": cannot rename " + temp + ": " +
                   errnoText(error) + " (" + path_ + " unchanged)");
  }
  // The file now holds this model, and so does the packed copy: the restore
  // that follows a detection needs no reading.
  cache_->identity = identityOf(st);
  cache_->valid = !cache_->kept.empty();

  // Make the rename itself durable.
  FileDescriptor dir(::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    return failure("saved " + path_ + " but cannot flush its directory: " + errnoText(errno));
  }
  cache_->replaced.close(replaced);
  return success();
}

ModelIoStatus ModelStore::restore(BackgroundSubtractorMOG2& model) {
  try {
    return restoreFile(model);
  } catch (const std::exception& e) {
    cache_->valid = false;
    return failure("cannot restore " + path_ + ": " + e.what());
  }
}

ModelIoStatus ModelStore::restoreFile(BackgroundSubtractorMOG2& model) {
  FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failure("cannot open " + path_ + ": " + errnoText(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failure("cannot stat " + path_ + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return failure("cannot read " + path_ + ": not a regular file");
  const FileIdentity identity = identityOf(st);
  if (cache_->valid && cache_->identity == identity && cache_->kept.unpack(model)) {
    return success();
  }

  // The file is not the one kept: read it, in slices, straight into a model
  // of its own. Its size is only a hint (it may be growing); reading goes on
  // to the end of the file.
  if (st.st_size > kMaxFileBytes) {
    return failure(path_ + " is damaged: it is " + std::to_string(st.st_size) +
                   " bytes, larger than any model file");
  }
  cache_->valid = false;
  const int file = fd.get();
  const bgsub_internal::DocumentSource source = [file](uint64_t offset, char* out, size_t size) {
    return static_cast<int64_t>(::pread(file, out, size, static_cast<off_t>(offset)));
  };
  bgsub_internal::StreamedReadLimits limits;
  limits.sliceBytes = kReadSliceBytes;
  limits.maxBytes = uint64_t(kMaxFileBytes);
  // Read beside the kept model, not into it: a damaged file must not take
  // the last good model with it (see restoreKept).
  // Its storage is a mapping of its own, as the model's storage is made,
  // unmapped as soon as it goes.
  BackgroundSubtractorMOG2 loaded;
  loaded.bgmodel.allocator = mappedPageAllocator();
  loaded.bgmodelUsedModes.allocator = mappedPageAllocator();
  bgsub_internal::StreamedReadOutcome outcome;
  std::string problem = bgsub_internal::readModelDocumentStreamed(source, loaded, outcome, limits);
  if (outcome == bgsub_internal::StreamedReadOutcome::kWholeNeeded) {
    loaded = BackgroundSubtractorMOG2();
    loaded.bgmodel.allocator = mappedPageAllocator();
    loaded.bgmodelUsedModes.allocator = mappedPageAllocator();
    const ModelIoStatus whole = readWholeDocument(file, loaded, problem);
    if (!whole) return whole;
  } else if (outcome == bgsub_internal::StreamedReadOutcome::kSourceError) {
    return failure("cannot read " + path_ + ": " + problem);
  }
  if (problem.empty()) {
    // Written to in place while it was read: what was read may mix two
    // versions.
    struct stat after;
    if (::fstat(file, &after) != 0 || !(identityOf(after) == identity)) {
      return failure("cannot read " + path_ + ": it changed while it was read");
    }
    problem = bgsub_internal::checkModel(loaded, /*checkModes=*/true);
  }
  if (!problem.empty()) return failure(path_ + " is damaged: " + problem);
  // The model read takes the place of the live one: the live model's
  // storage is given back rather than written over, so a restore holds two
  // models at most, and one when there was none (a load at the start).
  model = loaded;
  loaded = BackgroundSubtractorMOG2();
  try {
    cache_->kept.pack(model);
  } catch (const std::exception&) {
    cache_->kept.clear();
  }
  cache_->identity = identity;
  cache_->valid = !cache_->kept.empty();
  return success();
}

// The reader of whole documents, for the rare layout the streamed one leaves
// to it: the file in one buffer, given back when the read ends.
ModelIoStatus ModelStore::readWholeDocument(int fd, BackgroundSubtractorMOG2& loaded,
                                           std::string& problem) {
  std::vector<char> buffer(size_t{1} << 20);
  size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      if (buffer.size() > size_t(kMaxFileBytes)) {
        return failure(path_ + " is damaged: larger than any model file");
      }
      buffer.resize(buffer.size() * 2);
    }
    const ssize_t n = ::pread(fd, buffer.data() + used, buffer.size() - used, off_t(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot read " + path_ + ": " + errnoText(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used == 0) return failure(path_ + " is damaged: the file is empty");
  problem = bgsub_internal::readModelDocument(buffer.data(), used, loaded);
  return success();
}

bool ModelStore::restoreKept(BackgroundSubtractorMOG2& model) {
  try {
    return cache_->kept.unpack(model);
  } catch (const std::exception&) {
    return false;  // out of memory: unpack left `model` as it was
  }
}
