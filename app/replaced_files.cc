#include "app/replaced_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

bool writeFileTruncating(const std::string& path, const char* data, std::size_t size,
                         std::string& error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(data, static_cast<std::streamsize>(size));
  if (file) file.close();
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ReplacedFiles::Descriptor::~Descriptor() { Close(); }

int ReplacedFiles::Descriptor::Close() {
  const int fd = fd_;
  fd_ = -1;
  return fd >= 0 ? ::close(fd) : 0;
}

ReplacedFiles::~ReplacedFiles() {
  CloseHeld();
  Wait();
}

bool ReplacedFiles::Write(const std::string& path, const char* data, std::size_t size,
                          std::string& error) {
  // Opened for writing, so that a file this process may not write fails as
  // the truncating write would, and it is the very file whose name goes.
  Descriptor old(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  // Only a file that a new one can stand in for exactly is replaced: one of
  // this process's owner and group (a new file could not be given another
  // owner by an ordinary user) and without extended attributes (access
  // lists, capabilities, security labels, which a new file would not
  // carry). Anything else is truncated, which keeps all of that.
  if (old.get() < 0 || ::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1 || st.st_uid != ::geteuid() || st.st_gid != ::getegid() ||
      ::flistxattr(old.get(), nullptr, 0) != 0 || ::unlink(path.c_str()) != 0) {
    return writeFileTruncating(path, data, size, error);
  }
  const mode_t mode = st.st_mode & 07777;
  Descriptor fresh(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  bool written = fresh.get() >= 0;
  if (written) {
    // The earlier file's mode and group, as a truncation keeps them: the
    // creation mask may have taken bits away, and a folder that passes its
    // group on may have given another group (the process's own group, the
    // earlier file's, is always one it may set).
    (void)::fchmod(fresh.get(), mode);
    struct stat made;
    if (::fstat(fresh.get(), &made) == 0 && made.st_gid != st.st_gid) {
      (void)::fchown(fresh.get(), static_cast<uid_t>(-1), st.st_gid);
    }
    written = writeAll(fresh.get(), data, size);
    if (fresh.Close() != 0) written = false;
  }
  const int writeError = errno;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(std::move(old));
  }
  if (!written) {
    error = std::strerror(writeError);
    return false;
  }
  return true;
}

void ReplacedFiles::CloseHeld() {
  std::vector<Descriptor> files;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files.swap(held_);
  }
  Wait();
  if (files.empty()) return;
  try {
    closing_ = std::thread([files = std::move(files)]() mutable { files.clear(); });
  } catch (const std::system_error&) {
    // No thread: the vector moved into the failed thread's callable is
    // destroyed with it, here, closing the files on this thread.
  }
}

void ReplacedFiles::Wait() {
  if (closing_.joinable()) closing_.join();
}
