// Reading the next photograph file ahead of its turn.
//
// Most of a cycle is the model file's write, and most of that is waiting for
// the disk. When the source already knows the file of its next photograph,
// the session reads it meanwhile (and extracts its features); the source's
// read of that file at its turn then takes the result over instead of
// reading the file again.
//
// The file is read exactly as it would be at its turn, and the read is taken
// over only when it can stand for that one:
//   - it succeeded (a failure is met again at the photograph's turn and
//     reported there, in its place in the run);
//   - the decoders had nothing to say (their warnings go to standard error,
//     and must come at the photograph's turn, not early);
//   - the file is unchanged since just before it was read ahead: the same
//     device, inode, size, modification and status change times.
// Otherwise the file is simply read again at its turn.
#ifndef SCENEWATCH_APP_READ_AHEAD_H_
#define SCENEWATCH_APP_READ_AHEAD_H_

#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "app/work_frame.h"

// What tells one state of a file from another.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp& other) const;
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of the file `path` names (links followed); nothing when it
// cannot be looked at.
std::optional<FileStamp> fileStamp(const std::string& path);

// A photograph file read ahead of its turn.
struct PhotoReadAhead {
  std::string path;
  FileStamp stamp;        // the file just before it was read
  cv::Mat image;          // as readPhotoForWork gave it
  cv::Size photo_size;    // the photograph's own size
};

// Reads `path` for `work` as readPhotoForWork does, quietly (QuietDecoding).
// Nothing when the read cannot be taken over at the photograph's turn:
// the file could not be looked at or read, or a decoder spoke.
std::optional<PhotoReadAhead> readPhotoAhead(const std::string& path, const WorkSize& work);

// True when `ahead` is a read of `path` that the read at its turn can take
// over: the same path, and the file still as it was when read ahead.
bool canTakeOver(const PhotoReadAhead& ahead, const std::string& path);

#endif  // SCENEWATCH_APP_READ_AHEAD_H_
