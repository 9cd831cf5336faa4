// Writing files over earlier ones without waiting for the earlier ones'
// storage to be freed.
//
// Truncating a file frees its blocks inside the open() call; on a disk
// mounted with discard the file system discards them before the call
// returns, which costs a request to the disk (about 5 ms for a result image
// of 850 KB, up to 90 ms behind the model file's writes). A result image
// written over last cycle's therefore waited for the disk once per file.
// Written through ReplacedFiles, the earlier file is held open, its name
// removed and a new file of the same mode made under it; the earlier file
// is freed when the held descriptors are closed, on a thread of their own,
// while the cycle goes on. Its content is gone as soon as its name is, as
// with a truncation: a reader meets the old file whole, no file, or the new
// one being written, never a mix of the two.
#ifndef SCENEWATCH_APP_REPLACED_FILES_H_
#define SCENEWATCH_APP_REPLACED_FILES_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Writes `size` bytes to `path` as an ofstream writes them: the file
// truncated in place, or created. False, with the system's message in
// `error`, when it could not be written.
bool writeFileTruncating(const std::string& path, const char* data, std::size_t size,
                         std::string& error);

class ReplacedFiles {
 public:
  ReplacedFiles() = default;
  ReplacedFiles(const ReplacedFiles&) = delete;
  ReplacedFiles& operator=(const ReplacedFiles&) = delete;
  // Closes what is still held and waits for the closing.
  ~ReplacedFiles();

  // Writes `size` bytes to `path`, in place of the regular file of that
  // name, whose descriptor is held until CloseHeld(). A path that is no
  // single-linked regular file of this process's owner and group, without
  // extended attributes, that it may write (none yet, a link, a folder, a
  // file of several names, of another owner or group, with an access list,
  // or one it may not write) is written as an ofstream writes it,
  // truncated, with the same outcome as ever. False,
  // with the system's message in `error`, when the file could not be
  // written. May be called from several threads at once.
  bool Write(const std::string& path, const char* data, std::size_t size, std::string& error);

  // Closes the files held so far on a thread of its own (on this one when no
  // thread can be had), after the closing started by the last call ended.
  void CloseHeld();

 private:
  // An open descriptor, closed with its owner.
  class Descriptor {
   public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor();
    int get() const { return fd_; }
    // Closes now; the result of close() (which may report a late write
    // error), 0 when there was nothing to close.
    int Close();

   private:
    int fd_;
  };

  void Wait();

  std::mutex mutex_;
  std::vector<Descriptor> held_;  // the files replaced, still open
  std::thread closing_;
};

#endif  // SCENEWATCH_APP_REPLACED_FILES_H_
