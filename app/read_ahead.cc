/*
 * Stamps a photograph file, decodes it early, and later accepts that result only if a fresh stamp
 * of the same path equals the stored one.
 */
#include "app/read_ahead.h"

#include <sys/stat.h>

#include "app/image_codec.h"

bool FileStamp::operator==(const FileStamp& other) const {
  // The status change time catches a same-size rewrite in place whose modification time was set
  // back.
  return device == other.device && inode == other.inode && size == other.size &&
         mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
}

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
  stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

std::optional<PhotoReadAhead> readPhotoAhead(const std::string& path, const WorkSize& work) {
  // Looked at before the read: a file changed during the read has another
  // stamp at its turn, and is read again then.
  const std::optional<FileStamp> stamp = fileStamp(path);
  if (!stamp) return std::nullopt;
  PhotoReadAhead ahead;
  ahead.path = path;
  ahead.stamp = *stamp;
  std::string reason;
  // Must exist before the read starts, since spoke() is asked about that read afterwards.
  const QuietDecoding quiet;
  ahead.image = readPhotoForWork(path, work, ahead.photo_size, reason);
  if (ahead.image.empty() || quiet.spoke()) return std::nullopt;
  return ahead;
}

bool canTakeOver(const PhotoReadAhead& ahead, const std::string& path) {
  if (ahead.path != path) return false;
  const std::optional<FileStamp> now = fileStamp(path);
  // A file gone since then has no stamp; the test of `now` must precede its dereference.
  return now && *now == ahead.stamp;
}
