/*
 * Builds paths and probes folders on disk, keeping no state between calls. The folder checks
 * answer with an optional: an empty one means nothing stands in the way, a filled one holds the
 * system's reason or the folder found.
 */
#include "app/work_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return (fs::path(dir) / name).string();
}

std::optional<std::string> checkFolderWritable(const std::string& dir,
                                               const std::string& model_file_name) {
  // O_EXCL refuses a name that already exists, so the close and unlink below only touch a file
  // this call created.
  const fs::path probe =
      fs::path(dir) / (model_file_name + ".tmp-" + std::to_string(::getpid()) + "-0");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A probe left by an earlier run of this process id is no failure.
    if (errno == EEXIST) return std::nullopt;
    return std::string(std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

bool looksLikeKeptResultsFolder(const std::string& name) {
  const std::size_t dash = name.find('-');
  // `dash` equals the number of characters before it: "7-x" stops here with 1, while "ab-x" passes
  // with 2 and fails the digit test.
  if (dash == std::string::npos || dash < 2 || dash + 1 == name.size()) return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> earlierKeptResults(const std::string& dir) {
  std::error_code ec;
  std::optional<std::string> first;
  // A missing folder sets `ec` at once and yields nothing; an error midway ends the loop and keeps
  // the smallest name found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (!looksLikeKeptResultsFolder(name) || !it->is_directory(type_ec)) continue;
    // The smallest name, so the message is the same on every file system.
    if (!first || name < *first) first = name;
  }
  return first;
}
