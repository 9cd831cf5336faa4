// Files written through ReplacedFiles: whatever stood at the name, the
// outcome is the one a truncating write gives (the same bytes, mode, links,
// failures and messages); an earlier regular file is not truncated but held
// whole until it is closed, and nothing stays open afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/replaced_files.h"
#include "app_test_util.h"
#include "file_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kOld = "the earlier file, longer than the new one";
const std::string kNew = "the new file";

// A truncating write, as files were always written.
bool writeTruncating(const fs::path& path, const std::string& bytes, std::string& error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file) file.close();
  if (!file) error = std::strerror(errno);
  return static_cast<bool>(file);
}

using fileutil::writeFile;

// What stands at the name "f" before the write.
struct Case {
  const char* what;
  std::function<void(const fs::path& dir)> make;
};

// An earlier file "f" of the given permissions.
std::function<void(const fs::path& dir)> fileOfMode(fs::perms perms) {
  return [perms](const fs::path& dir) {
    writeFile(dir / "f", kOld);
    fs::permissions(dir / "f", perms);
  };
}

using fs::perms;
const Case kCases[] = {
    {"nothing", [](const fs::path&) {}},
    {"a regular file", [](const fs::path& dir) { writeFile(dir / "f", kOld); }},
    {"a file of mode 0600", fileOfMode(perms::owner_read | perms::owner_write)},
    {"a file anyone may write (more than the creation mask lets a new file have)",
     fileOfMode(perms::owner_read | perms::owner_write | perms::group_read |
                perms::group_write | perms::others_read | perms::others_write)},
    {"a read-only file", fileOfMode(perms::owner_read | perms::group_read)},
    {"a link to a file",
     [](const fs::path& dir) {
       writeFile(dir / "target", kOld);
       fs::create_symlink("target", dir / "f");
     }},
    {"a file of two names",
     [](const fs::path& dir) {
       writeFile(dir / "f", kOld);
       fs::create_hard_link(dir / "f", dir / "other");
     }},
    {"a folder", [](const fs::path& dir) { fs::create_directories(dir / "f" / "inside"); }},
    // Where the file system or the user cannot make these, the file stays
    // plain and the case compares two plain writes.
    {"a file with an extended attribute",
     [](const fs::path& dir) {
       writeFile(dir / "f", kOld);
       (void)::setxattr((dir / "f").c_str(), "user.note", "kept", 4, 0);
     }},
    {"a file of another owner and group",
     [](const fs::path& dir) {
       writeFile(dir / "f", kOld);
       (void)::chown((dir / "f").c_str(), 65534, 65534);
     }},
};

// Everything in `dir` that a write to "f" may have changed, as text.
std::string describe(const fs::path& dir) {
  std::string text;
  for (const char* name : {"f", "target", "other"}) {
    const fs::path path = dir / name;
    std::error_code ec;
    const fs::file_status link = fs::symlink_status(path, ec);
    if (!fs::exists(link)) continue;
    text += std::string(name) + ":";
    if (fs::is_symlink(link)) text += " link to " + fs::read_symlink(path).string();
    if (fs::is_directory(path)) text += " folder";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      text += " mode " + std::to_string(st.st_mode & 07777) + " owner " +
              std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    }
    char value[16] = {};
    const ssize_t note = ::getxattr(path.c_str(), "user.note", value, sizeof value - 1);
    if (note >= 0) text += " note '" + std::string(value, static_cast<std::size_t>(note)) + "'";
    if (fs::is_regular_file(path)) text += " '" + apptest::readBytes(path) + "'";
    text += "\n";
  }
  return text;
}

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(ReplacedFiles, GivesWhatATruncatingWriteGivesWhateverStoodThere) {
  const fs::path root = apptest::makeTestDir();
  for (const Case& c : kCases) {
    const fs::path plain = root / (std::string(c.what) + " plain");
    const fs::path replaced = root / (std::string(c.what) + " replaced");
    for (const fs::path& dir : {plain, replaced}) {
      fs::create_directories(dir);
      c.make(dir);
    }
    std::string plainError, replacedError;
    const bool plainOk = writeTruncating(plain / "f", kNew, plainError);
    bool replacedOk = false;
    {
      ReplacedFiles files;
      replacedOk = files.Write((replaced / "f").string(), kNew.data(), kNew.size(), replacedError);
      files.CloseHeld();
    }
    EXPECT_EQ(replacedOk, plainOk) << c.what;
    EXPECT_EQ(replacedError, plainError) << c.what;
    EXPECT_EQ(describe(replaced), describe(plain)) << c.what;
  }
}

TEST(ReplacedFiles, TheEarlierFileIsHeldWholeUntilItIsClosed) {
  const fs::path dir = apptest::makeTestDir();
  const fs::path path = dir / "warp.png";
  writeFile(path, kOld);
  const int before = openDescriptors();
  struct stat oldStat;
  ASSERT_EQ(::stat(path.c_str(), &oldStat), 0);
  // A reader that opened the earlier file before the write.
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    ReplacedFiles files;
    std::string error;
    ASSERT_TRUE(files.Write(path.string(), kNew.data(), kNew.size(), error)) << error;
    EXPECT_EQ(apptest::readBytes(path), kNew);
    struct stat newStat;
    ASSERT_EQ(::stat(path.c_str(), &newStat), 0);
    EXPECT_NE(newStat.st_ino, oldStat.st_ino) << "written in place, not replaced";
    // Not truncated: the reader still reads the earlier bytes whole.
    std::string earlier(kOld.size() + 1, '\0');
    const ssize_t n = ::pread(reader, earlier.data(), earlier.size(), 0);
    ASSERT_GE(n, 0);
    earlier.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(earlier, kOld);
    // Written again before the first closing: both earlier files are held.
    ASSERT_TRUE(files.Write(path.string(), kOld.data(), kOld.size(), error)) << error;
    EXPECT_EQ(apptest::readBytes(path), kOld);
    EXPECT_EQ(openDescriptors(), before + 1 + 2);  // the reader and the two held
    files.CloseHeld();
  }
  ::close(reader);
  EXPECT_EQ(openDescriptors(), before);
  // Nothing but the file itself is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"warp.png"});
}

}  // namespace
