// The folder watcher on a real scratch folder (inotify and polling), the
// names it takes, the file systems it polls and its journal. Every wait has a
// deadline: a timer descriptor handed to the watcher among its wake-ups.
#include "app/watcher.h"

#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "file_util.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

// A one-shot timer as a descriptor: the watcher's Wait() returns kFd when it
// fires.
class Deadline {
 public:
  explicit Deadline(double seconds) : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    itimerspec timeout{};
    timeout.it_value.tv_sec = static_cast<time_t>(seconds);
    timeout.it_value.tv_nsec = static_cast<long>((seconds - static_cast<double>(timeout.it_value.tv_sec)) * 1e9);
    if (timeout.it_value.tv_sec == 0 && timeout.it_value.tv_nsec == 0) timeout.it_value.tv_nsec = 1;
    ::timerfd_settime(fd_, 0, &timeout, nullptr);
  }
  ~Deadline() { ::close(fd_); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The next name the watcher hands out within `seconds`, or "" when the
// deadline came first.
std::string nextWithin(FolderWatcher& watcher, double seconds) {
  if (auto name = watcher.Next()) return *name;
  Deadline deadline(seconds);
  int ready = -1;
  std::string error;
  const FolderWatcher::Wake wake = watcher.Wait({deadline.fd()}, ready, error);
  EXPECT_NE(wake, FolderWatcher::Wake::kGone) << error;
  if (wake != FolderWatcher::Wake::kFile) return "";
  return watcher.Next().value_or("");
}

using fileutil::writeFile;

TEST(WatchedNameTest, TakesPhotographsAndIgnoresFilesBeingWritten) {
  const std::vector<std::string> none;
  const std::vector<std::string> cams = {"cam-*.jpg"};
  struct Case {
    const char* name;
    const std::vector<std::string>& patterns;
    bool watched;
  };
  const Case cases[] = {
      {"shelf-0800.jpg", none, true},  {"IMG_0001.JPG", none, true},
      {"scan.jpeg", none, true},       {"x.png", none, true},
      {"x.PNG", none, true},           {"old.bmp", none, true},
      {"notes.txt", none, false},      {"jpg", none, false},
      {".hidden.jpg", none, false},    {"a.jpg.tmp", none, false},
      {"a.jpg.part", none, false},     {"a.jpg~", none, false},
      {"cam-1.jpg", cams, true},       {"CAM-2.JPG", cams, true},
      {"x.jpg", cams, false},          {".cam-1.jpg", cams, false},
      {"cam-1.jpg.part", cams, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWatchedName(c.name, c.patterns), c.watched) << c.name;
  }
}

TEST(FileSystemTest, NetworkAndFuseFileSystemsArePolled) {
  const std::pair<std::int64_t, const char*> remote[] = {
      {0x6969, "nfs"}, {0xFF534D42, "cifs"}, {0xFE534D42, "smb2"},
      {0x65735546, "fuse"}, {0x01021997, "9p"}, {0x00C36400, "ceph"}};
  for (const auto& [magic, name] : remote) {
    EXPECT_EQ(remoteFileSystemName(magic), std::optional<std::string>(name)) << std::hex << magic;
  }
  // ext4, tmpfs, xfs, btrfs, overlayfs deliver their events.
  for (std::int64_t magic : {0xEF53LL, 0x01021994LL, 0x58465342LL, 0x9123683ELL, 0x794C7630LL}) {
    EXPECT_EQ(remoteFileSystemName(magic), std::nullopt) << std::hex << magic;
  }
}

TEST(JournalTest, RecordsSurviveAReopenAndATornLastLineIsDropped) {
  const fs::path dir = freshTestDir("watch");
  const std::string path = (dir / Journal::kFileName).string();
  const FileKey a{"a.jpg", 100, 1000}, b{"b\tc.jpg", 200, 2000}, bad{"bad.jpg", 7, 70};
  {
    Journal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, error)) << error;
    EXPECT_EQ(journal.size(), 0u);
    ASSERT_TRUE(journal.Record(a, true, error)) << error;
    ASSERT_TRUE(journal.Record(b, true, error)) << error;
    ASSERT_TRUE(journal.Record(bad, false, error)) << error;
    EXPECT_FALSE(journal.Record(FileKey{"new\nline.jpg", 1, 1}, true, error));
  }
  // A crash in the middle of the next line.
  std::ofstream(path, std::ios::app) << "done\t300\t30";
  Journal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(path, error)) << error;
  EXPECT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal.completed(), 2u);
  EXPECT_TRUE(journal.contains(a));
  EXPECT_TRUE(journal.contains(b));
  EXPECT_TRUE(journal.contains(bad));
  // The same name written again is another photograph.
  EXPECT_FALSE(journal.contains(FileKey{"a.jpg", 100, 1001}));
  ASSERT_TRUE(journal.Record(FileKey{"c.jpg", 1, 2}, true, error)) << error;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "done\t100\t1000\ta.jpg\ndone\t200\t2000\tb\tc.jpg\nfailed\t7\t70\tbad.jpg\n"
            "done\t1\t2\tc.jpg\n");
}

TEST(JournalTest, OneWatcherPerWorkingFolder) {
  const fs::path dir = freshTestDir("watch");
  const std::string path = (dir / Journal::kFileName).string();
  std::string error;
  {
    Journal first;
    ASSERT_TRUE(first.Open(path, error)) << error;
    Journal second;
    EXPECT_FALSE(second.Open(path, error));
    EXPECT_NE(error.find("another watcher"), std::string::npos) << error;
  }
  // Free again once the first is closed.
  Journal again;
  EXPECT_TRUE(again.Open(path, error)) << error;
}

TEST(JournalTest, ADamagedLineIsAnErrorNotASilentRestart) {
  const fs::path dir = freshTestDir("watch");
  const std::string path = (dir / Journal::kFileName).string();
  for (const char* text : {"done\t1\t2\ta.jpg\nsaved\t1\t2\tb.jpg\n", "done\tx\t2\ta.jpg\n",
                           "done\t1\t2\n", "done\t1\t2\t\n"}) {
    std::ofstream(path, std::ios::trunc) << text;
    Journal journal;
    std::string error;
    EXPECT_FALSE(journal.Open(path, error)) << text;
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
  }
}

TEST(FolderWatcherTest, InotifyTakesClosedAndRenamedFilesNeverOnesBeingWritten) {
  const fs::path dir = freshTestDir("watch");
  writeFile(dir / "b.jpg", "b");
  writeFile(dir / "a.jpg", "a");
  writeFile(dir / ".a.jpg", "hidden");
  writeFile(dir / "notes.txt", "text");
  FolderWatcher watcher;
  std::string notice, error;
  WatchOptions options;
  options.dir = dir.string();
  ASSERT_TRUE(watcher.Start(options, notice, error)) << error;
  if (watcher.polling()) GTEST_SKIP() << "no inotify here: " << notice;
  EXPECT_TRUE(notice.empty()) << notice;
  // What was there comes first, in name order.
  EXPECT_EQ(nextWithin(watcher, 5), "a.jpg");
  EXPECT_EQ(nextWithin(watcher, 5), "b.jpg");

  // A photograph written in pieces is not taken while it is open.
  {
    const int fd = ::open((dir / "slow.jpg").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int piece = 0; piece < 3; ++piece) {
      ASSERT_EQ(::write(fd, "piece", 5), 5);
      EXPECT_EQ(nextWithin(watcher, 0.1), "") << "taken while being written";
    }
    ::close(fd);
  }
  EXPECT_EQ(nextWithin(watcher, 5), "slow.jpg");

  // Renamed in from a temporary name: taken once, under its final name.
  writeFile(dir / "moved.jpg.part", "moved");
  fs::rename(dir / "moved.jpg.part", dir / "moved.jpg");
  // Created outside and moved in.
  const fs::path outside = freshTestDir("watch", "outside");
  writeFile(outside / "from-elsewhere.png", "png");
  fs::rename(outside / "from-elsewhere.png", dir / "from-elsewhere.png");
  writeFile(dir / ".dot.jpg", "hidden");
  writeFile(dir / "edit.jpg~", "backup");
  EXPECT_EQ(nextWithin(watcher, 5), "moved.jpg");
  EXPECT_EQ(nextWithin(watcher, 5), "from-elsewhere.png");
  EXPECT_EQ(nextWithin(watcher, 0.2), "") << "an ignored name was taken";
}

// The session reads the next photograph ahead when its arrival is queued
// already: a look at the queue must take nothing from it.
TEST(FolderWatcherTest, PeekShowsTheNextNameWithoutTakingIt) {
  const fs::path dir = freshTestDir("watch");
  writeFile(dir / "b.jpg", "b");
  writeFile(dir / "a.jpg", "a");
  FolderWatcher watcher;
  std::string notice, error;
  WatchOptions options;
  options.dir = dir.string();
  ASSERT_TRUE(watcher.Start(options, notice, error)) << error;
  if (watcher.polling()) GTEST_SKIP() << "no inotify here: " << notice;
  // The listing of the start is queued at once.
  EXPECT_EQ(watcher.Peek(), std::optional<std::string>("a.jpg"));
  EXPECT_EQ(watcher.Peek(), std::optional<std::string>("a.jpg"));
  EXPECT_EQ(watcher.Next(), std::optional<std::string>("a.jpg"));
  EXPECT_EQ(watcher.Peek(), std::optional<std::string>("b.jpg"));
  EXPECT_EQ(watcher.Next(), std::optional<std::string>("b.jpg"));
  EXPECT_EQ(watcher.Peek(), std::nullopt);
  // A new arrival is seen by a look only once a wait has read its event.
  writeFile(dir / "c.jpg", "c");
  EXPECT_EQ(nextWithin(watcher, 5), "c.jpg");
  EXPECT_EQ(watcher.Peek(), std::nullopt);
}

TEST(FolderWatcherTest, AFolderThatGoesAwayEndsTheWait) {
  const fs::path dir = freshTestDir("watch") / "scene";
  fs::create_directories(dir);
  FolderWatcher watcher;
  std::string notice, error;
  WatchOptions options;
  options.dir = dir.string();
  ASSERT_TRUE(watcher.Start(options, notice, error)) << error;
  fs::remove_all(dir);
  Deadline deadline(5);
  int ready = -1;
  EXPECT_EQ(watcher.Wait({deadline.fd()}, ready, error), FolderWatcher::Wake::kGone);
  EXPECT_NE(error.find("removed"), std::string::npos) << error;
}

TEST(FolderWatcherTest, PollingTakesAFileOnceItIsTheSameOnTwoLooks) {
  const fs::path dir = freshTestDir("watch");
  writeFile(dir / "there.jpg", "x");
  FolderWatcher watcher;
  std::string notice, error;
  WatchOptions options;
  options.dir = dir.string();
  options.poll_s = 0.2;
  ASSERT_TRUE(watcher.Start(options, notice, error)) << error;
  ASSERT_TRUE(watcher.polling());
  EXPECT_TRUE(notice.empty());  // asked for, so no notice
  // Seen once at the start: not yet taken.
  EXPECT_EQ(watcher.Next(), std::nullopt);
  EXPECT_EQ(nextWithin(watcher, 5), "there.jpg");

  // Growing between every two looks: never taken. Each wait is shorter than
  // the interval, so it holds at most one look, and the file grows between
  // the waits.
  {
    std::ofstream grow(dir / "growing.jpg", std::ios::binary);
    for (int piece = 0; piece < 6; ++piece) {
      grow << "piece" << std::flush;
      EXPECT_EQ(nextWithin(watcher, 0.15), "") << "taken while it grew";
    }
  }
  EXPECT_EQ(nextWithin(watcher, 5), "growing.jpg");
  EXPECT_EQ(nextWithin(watcher, 0.5), "") << "an unchanged file was taken twice";
}

}  // namespace
