// ModelStore: the model file "ref.xml", saved and restored quickly.
//
// cv::FileStorage spends seconds on a model of 16.8 million floats, in its
// parser more than on the disk, and its XML parser crashes or hangs on some
// damaged files. The store writes the document cv::FileStorage itself writes
// with its BASE64 flag (same elements, same base64 stream of a 24-byte type
// header and the raw little-endian elements, lines of 64 characters),
// encoding the streams on all threads. It reads every file with its own
// strict reader (model_document.h), which also takes the plain-text form
// and other line layouts, and never hands the bytes to cv::FileStorage.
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
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BgSub/model_store.h"
#include "BgSub/model_document.h"
#include "BgSub/model_format.h"

namespace {

using namespace bgsub_internal;
constexpr std::string_view kProlog = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
constexpr std::string_view kEpilog = "</opencv_storage>\n";
constexpr std::string_view kIndent = kBase64Indent;
// Far above the largest model a camera produces; refuses to read a huge
// unrelated file into memory.
constexpr int64_t kMaxFileBytes = int64_t{4} << 30;
// Fresh temporary names tried before a save gives up. A name is taken only
// when a file of that name is left over from a process of the same id that
// the cleaning could not remove; a hundred such files in a row mean the
// folder is not usable rather than unlucky.
constexpr int kMaxTemporaryNameAttempts = 100;

std::string errnoText(int error) { return std::strerror(error); }

// Encodes up to 48 bytes as base64 with '=' padding; returns the characters
// written.
size_t encodeChunk(const unsigned char* src, size_t n, char* out) {
  char* const start = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 63];
    out[2] = kBase64Alphabet[(v >> 6) & 63];
    out[3] = kBase64Alphabet[v & 63];
    out += 4;
  }
  if (i < n) {
    const uint32_t b0 = src[i];
    const uint32_t b1 = i + 1 < n ? src[i + 1] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8);
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 63];
    out[2] = i + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return static_cast<size_t>(out - start);
}

// Line i of the stream holds stream bytes [48 i, 48 i + 48); the header is
// 24 bytes, a multiple of 3, so from line 1 on a line is plain data.
void encodeSection(int type, const unsigned char* data, const Base64Layout& layout, char* out) {
  const std::array<unsigned char, kBase64HeaderBytes> header = base64TypeHeader(type);
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(layout.lines)),
      [&](const cv::Range& r) {
        for (size_t line = size_t(r.start); line < size_t(r.end); ++line) {
          char* o = out + line * kBase64LineStride;
          std::memcpy(o, kIndent.data(), kIndent.size());
          o += kIndent.size();
          const size_t first = line * kBase64LineBytes;
          const size_t count = std::min(kBase64LineBytes, layout.stream_bytes - first);
          if (line == 0) {
            unsigned char buffer[kBase64LineBytes];
            std::memcpy(buffer, header.data(), kBase64HeaderBytes);
            if (count > kBase64HeaderBytes) {
              std::memcpy(buffer + kBase64HeaderBytes, data, count - kBase64HeaderBytes);
            }
            o += encodeChunk(buffer, count, o);
          } else {
            o += encodeChunk(data + (first - kBase64HeaderBytes), count, o);
          }
          *o = '\n';
        }
      },
      std::max(1.0, layout.lines / kBase64LinesPerStripe));
}

// ---------------------------------------------------------------------------
// Writing.

// The elements cv::FileStorage writes for the scalars `write` puts, without
// the document's first and last lines: the dependency formats its own
// numbers, so the document stays byte-identical to one it writes.
template <typename Write>
std::string storageElements(Write write) {
  cv::FileStorage storage(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  write(storage);
  std::string text = storage.releaseAndGetString();
  if (text.size() < kProlog.size() + kEpilog.size() ||
      text.compare(0, kProlog.size(), kProlog) != 0 ||
      text.compare(text.size() - kEpilog.size(), kEpilog.size(), kEpilog) != 0) {
    throw cv::Exception(cv::Error::StsError, "unexpected FileStorage layout", "",
                        "model_store", __LINE__);
  }
  return text.substr(kProlog.size(), text.size() - kProlog.size() - kEpilog.size());
}

std::string matrixOpening(const char* key, const cv::Mat& m) {
  return std::string("<") + key + " type_id=\"opencv-matrix\">\n  <rows>" +
         std::to_string(m.rows) + "</rows>\n  <cols>" + std::to_string(m.cols) +
         "</cols>\n  <dt>" + kDepthCodes[m.depth()] + "</dt>\n  <data type_id=\"binary\">\n";
}

std::string matrixClosing(const char* key) {
  return std::string(kIndent) + "</data></" + key + ">\n";
}

// The document in pieces: each piece is text (the scalar elements before a
// matrix and the matrix's opening lines) followed, for a matrix, by its base64
// section and its closing line.
struct DocumentPiece {
  std::string text;
  const cv::Mat* matrix = nullptr;
  Base64Layout layout;
  std::string closing;
};

std::vector<DocumentPiece> describe(const BackgroundSubtractorMOG2& model) {
  std::vector<DocumentPiece> pieces;
  std::vector<const ModelKey*> scalars;  // keys since the last matrix
  auto scalarText = [&]() {
    std::string text;
    if (!scalars.empty()) {
      text = storageElements([&](cv::FileStorage& s) {
        for (const ModelKey* key : scalars) writeModelKey(s, *key, model);
      });
    }
    scalars.clear();
    return text;
  };
  for (const ModelKey& key : kModelKeys) {
    if (key.type != ModelKeyType::kMatrix) {
      scalars.push_back(&key);
      continue;
    }
    const cv::Mat& matrix = model.*key.matrix_field;
    DocumentPiece piece;
    piece.text = scalarText() + matrixOpening(key.name, matrix);
    piece.matrix = &matrix;
    piece.layout = base64Layout(matrix.total() * matrix.elemSize());
    piece.closing = matrixClosing(key.name);
    pieces.push_back(std::move(piece));
  }
  DocumentPiece last;
  last.text = scalarText();
  pieces.push_back(std::move(last));
  return pieces;
}

void serialize(const BackgroundSubtractorMOG2& model, std::vector<char>& buffer) {
  const std::vector<DocumentPiece> pieces = describe(model);
  size_t size = kProlog.size() + kEpilog.size();
  for (const DocumentPiece& piece : pieces) {
    size += piece.text.size() + piece.closing.size() + (piece.matrix ? piece.layout.section_bytes : 0);
  }
  buffer.resize(size);
  char* o = buffer.data();
  auto put = [&o](std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    o += s.size();
  };
  put(kProlog);
  for (const DocumentPiece& piece : pieces) {
    put(piece.text);
    if (!piece.matrix) continue;
    encodeSection(piece.matrix->type(), piece.matrix->ptr<unsigned char>(), piece.layout, o);
    o += piece.layout.section_bytes;
    put(piece.closing);
  }
  put(kEpilog);
}

// Copies `from` into `to` on all threads; `to` must have from's shape and
// type already.
void parallelCopy(const cv::Mat& from, cv::Mat& to) {
  const size_t bytes = from.total() * from.elemSize();
  constexpr size_t kChunk = size_t{1} << 20;
  const unsigned char* src = from.ptr<unsigned char>();
  unsigned char* dst = to.ptr<unsigned char>();
  cv::parallel_for_(cv::Range(0, static_cast<int>((bytes + kChunk - 1) / kChunk)),
                    [&](const cv::Range& r) {
                      const size_t begin = size_t(r.start) * kChunk;
                      const size_t end = std::min(bytes, size_t(r.end) * kChunk);
                      std::memcpy(dst + begin, src + begin, end - begin);
                    });
}

// Copies every field, the matrices deeply; reuses `to`'s buffers when they
// have the shape already, so that a restore allocates nothing.
void copyModel(const BackgroundSubtractorMOG2& from, BackgroundSubtractorMOG2& to) {
  cv::Mat bgmodel = to.bgmodel, used = to.bgmodelUsedModes;
  // A buffer shared with the source, or a view, is not written through.
  if (bgmodel.data == from.bgmodel.data || !bgmodel.isContinuous()) bgmodel.release();
  if (used.data == from.bgmodelUsedModes.data || !used.isContinuous()) used.release();
  // Allocate both first: once the copying starts nothing can fail, so `to`
  // never ends up with one matrix new and the other old.
  const cv::Mat* sources[2] = {&from.bgmodel, &from.bgmodelUsedModes};
  cv::Mat* targets[2] = {&bgmodel, &used};
  for (int i = 0; i < 2; ++i) {
    if (sources[i]->empty()) {
      targets[i]->release();
    } else {
      targets[i]->create(sources[i]->rows, sources[i]->cols, sources[i]->type());
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (sources[i]->empty()) continue;
    if (sources[i]->isContinuous()) {
      parallelCopy(*sources[i], *targets[i]);
    } else {
      sources[i]->copyTo(*targets[i]);
    }
  }
  to = from;
  to.bgmodel = bgmodel;
  to.bgmodelUsedModes = used;
}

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
  // Closes now and reports the result (close can report a late write error).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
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
  bool valid = false;  // the file on disk is still `identity`, holding `model`
  bool kept = false;   // `model` is the last model saved or restored
  FileIdentity identity;
  BackgroundSubtractorMOG2 model;
  std::vector<char> buffer;        // file image, kept to spare page faults
  unsigned long long saves = 0;
};

ModelStore::ModelStore(std::string path) : path_(std::move(path)), cache_(new Cache) {}

ModelStore::~ModelStore() = default;

ModelIoStatus ModelStore::save(const BackgroundSubtractorMOG2& model) {
  try {
    return saveFile(model);
  } catch (const std::exception& e) {
    // Out of memory, mostly: the old file is untouched.
    cache_->valid = false;
    return failure("cannot save " + path_ + ": " + e.what());
  }
}

ModelIoStatus ModelStore::saveFile(const BackgroundSubtractorMOG2& model) {
  const std::string problem = bgsub_internal::checkModel(model, /*checkModes=*/false);
  if (!problem.empty()) return failure("cannot save " + path_ + ": " + problem);

  try {
    serialize(model, cache_->buffer);
  } catch (const cv::Exception& e) {
    return failure("cannot save " + path_ + ": " + e.err);
  }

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
    return failure("cannot save " + path_ + ": " + what + " " + temp + ": " + errnoText(error) +
                   " (" + path_ + " unchanged)");
  };
  // Written in slices, each handed to the disk as soon as it is in the page
  // cache, so that the flush below waits for the last slice only instead of
  // the whole file.
  constexpr size_t kSliceBytes = size_t{8} << 20;
  const char* data = cache_->buffer.data();
  const size_t size = cache_->buffer.size();
  for (size_t offset = 0; offset < size; offset += kSliceBytes) {
    const size_t length = std::min(kSliceBytes, size - offset);
    if (!writeAll(fd.get(), data + offset, length)) return abandon("cannot write");
    // Only a hint; the flush below is what guarantees durability.
    (void)::sync_file_range(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }
  // Durable before it becomes visible: after a crash the name holds either
  // the old or the new complete model, never a partial one.
  if (::fdatasync(fd.get()) != 0) return abandon("cannot flush");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return abandon("cannot stat");
  if (fd.close() != 0) return abandon("cannot close");
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return failure("cannot save " + path_ + ": cannot rename " + temp + ": " +
                   errnoText(error) + " (" + path_ + " unchanged)");
  }
  // The file now holds this model: keep it, so the restore that follows a
  // detection needs no parsing.
  cache_->valid = false;
  cache_->kept = false;
  copyModel(model, cache_->model);
  cache_->identity = identityOf(st);
  cache_->valid = true;
  cache_->kept = true;

  // Make the rename itself durable.
  FileDescriptor dir(::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    return failure("saved " + path_ + " but cannot flush its directory: " + errnoText(errno));
  }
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
  if (cache_->valid && cache_->identity == identity) {
    copyModel(cache_->model, model);
    return success();
  }

  // The file is not the one kept: read it whole. Its size is only a hint
  // (it may be growing); reading goes on to the end of the file.
  if (st.st_size > kMaxFileBytes) {
    return failure(path_ + " is damaged: it is " + std::to_string(st.st_size) +
                   " bytes, larger than any model file");
  }
  std::vector<char>& buffer = cache_->buffer;
  cache_->valid = false;
  size_t used = 0;
  buffer.resize(static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    if (used == buffer.size()) {
      if (buffer.size() > size_t(kMaxFileBytes)) {
        return failure(path_ + " is damaged: larger than any model file");
      }
      buffer.resize(buffer.size() * 2);
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot read " + path_ + ": " + errnoText(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used == 0) return failure(path_ + " is damaged: the file is empty");

  // Read beside the kept model, not into it: a damaged file must not take
  // the last good model with it (see restoreKept).
  BackgroundSubtractorMOG2 loaded;
  std::string problem = bgsub_internal::readModelDocument(buffer.data(), used, loaded);
  if (problem.empty()) problem = bgsub_internal::checkModel(loaded, /*checkModes=*/true);
  if (!problem.empty()) return failure(path_ + " is damaged: " + problem);
  copyModel(loaded, model);
  cache_->model = loaded;
  cache_->identity = identity;
  cache_->valid = true;
  cache_->kept = true;
  return success();
}

bool ModelStore::restoreKept(BackgroundSubtractorMOG2& model) {
  if (!cache_->kept) return false;
  try {
    copyModel(cache_->model, model);
  } catch (const std::exception&) {
    return false;  // out of memory: copyModel left `model` as it was
  }
  return true;
}
