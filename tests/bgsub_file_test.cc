// Tests of the model file: writeModel / readModel through cv::FileStorage,
// and ModelStore's own writer and reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_store.h"
#include "fixture_model.h"
#include "model_compare.h"
#include "file_util.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

const char* const kKeys[18] = {
    "size_height",     "size_width",       "frame_type",      "bgmodel",
    "bgmodelUsedModes", "nframes",         "history",         "nmixtures",
    "varThreshold",    "backgroundRatio",  "varThresholdGen", "fVarInit",
    "fVarMin",         "fVarMax",          "fCT",             "bShadowDetection",
    "nShadowDetection", "fTau"};

void expectSameModel(const BackgroundSubtractorMOG2& a, const BackgroundSubtractorMOG2& b,
                     const std::string& label = "") {
  EXPECT_EQ(modelDifference(a, b), "") << label;
}

// A model that has learnt a real photograph for a few frames, with odd
// parameters so that every field carries a value of its own.
BackgroundSubtractorMOG2 learntModel(cv::Size size = cv::Size(), int frames = 6) {
  return learntFixtureModel({7, 3, 4, 3, 2, 2, 2, 0.6, cv::INTER_LINEAR}, size, frames);
}

// A folder of its own per test, so that files never collide.
class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = freshTestDir("bgsub-test-files");
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

using fileutil::readFile;
using fileutil::writeFile;

std::string writeWithStorage(const BackgroundSubtractorMOG2& m, int flags) {
  cv::FileStorage storage(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | flags);
  writeModel(m, storage);
  return storage.releaseAndGetString();
}

std::vector<std::string> topLevelKeys(const std::string& path) {
  cv::FileStorage storage(path, cv::FileStorage::READ);
  std::vector<std::string> keys;
  for (const auto& node : storage.root()) keys.push_back(node.name());
  return keys;
}

// ---------------------------------------------------------------------------
// writeModel / readModel.

TEST_F(ModelFileTest, WriteReadRoundTripThroughFileStorage) {
  const BackgroundSubtractorMOG2 model = learntModel();
  for (int flags : {0, int(cv::FileStorage::BASE64)}) {
    const std::string path = file(flags ? "base64.xml" : "text.xml");
    {
      cv::FileStorage out(path, cv::FileStorage::WRITE | flags);
      writeModel(model, out);
    }
    EXPECT_EQ(topLevelKeys(path), std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
    BackgroundSubtractorMOG2 back;
    const cv::FileStorage in(path, cv::FileStorage::READ);
    const ModelIoStatus status = readModel(in, back);
    ASSERT_TRUE(status) << status.message;
    expectSameModel(model, back, path);
  }
}

TEST_F(ModelFileTest, WriteModelWritesNothingToAClosedStorage) {
  cv::FileStorage closed;
  writeModel(learntModel(), closed);  // must neither throw nor write
  EXPECT_FALSE(closed.isOpened());
  BackgroundSubtractorMOG2 model = learntModel();
  const BackgroundSubtractorMOG2 before = deepCopy(model);
  const ModelIoStatus status = readModel(closed, model);
  EXPECT_FALSE(status);
  EXPECT_FALSE(status.message.empty());
  expectSameModel(model, before);
}

// Edits one element of a plain-text model file.
std::string replaceElement(const std::string& text, const std::string& key,
                           const std::string& replacement) {
  const std::regex element("<" + key + ">[^<]*</" + key + ">\n");
  return std::regex_replace(text, element, replacement, std::regex_constants::format_first_only);
}

std::string setScalar(const std::string& text, const std::string& key, const std::string& v) {
  return replaceElement(text, key, "<" + key + ">" + v + "</" + key + ">\n");
}

struct ConversionCase {
  const char* label;
  const char* key;
  const char* value;  // nullptr: the key is removed
  std::function<void(BackgroundSubtractorMOG2&)> expect;
};

TEST_F(ModelFileTest, ScalarConversions) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(16, 10), 3);
  const std::string text = writeWithStorage(model, 0);
  const ConversionCase cases[] = {
      {"fTau missing", "fTau", nullptr, [](auto& m) { EXPECT_EQ(m.fTau, 0.f); }},
      {"nShadowDetection 300", "nShadowDetection", "300",
       [](auto& m) { EXPECT_EQ(m.nShadowDetection, 255); }},
      {"nShadowDetection -5", "nShadowDetection", "-5",
       [](auto& m) { EXPECT_EQ(m.nShadowDetection, 0); }},
      {"nShadowDetection 99.5", "nShadowDetection", "99.5",
       [](auto& m) { EXPECT_EQ(m.nShadowDetection, 100); }},
      {"bShadowDetection 2", "bShadowDetection", "2",
       [](auto& m) { EXPECT_TRUE(m.bShadowDetection); }},
      {"bShadowDetection 0", "bShadowDetection", "0",
       [](auto& m) { EXPECT_FALSE(m.bShadowDetection); }},
      {"bShadowDetection 0.4", "bShadowDetection", "0.4",
       [](auto& m) { EXPECT_FALSE(m.bShadowDetection); }},
      {"bShadowDetection missing", "bShadowDetection", nullptr,
       [](auto& m) { EXPECT_FALSE(m.bShadowDetection); }},
      {"bShadowDetection a string", "bShadowDetection", "yes",
       [](auto& m) { EXPECT_TRUE(m.bShadowDetection); }},
      {"history 7.6", "history", "7.6", [](auto& m) { EXPECT_EQ(m.history, 8); }},
      {"history 8.5 to even", "history", "8.5", [](auto& m) { EXPECT_EQ(m.history, 8); }},
      {"history a string", "history", "many",
       [](auto& m) { EXPECT_EQ(m.history, 2147483647); }},
      {"nframes missing", "nframes", nullptr, [](auto& m) { EXPECT_EQ(m.nframes, 0); }},
      {"varThreshold an integer", "varThreshold", "12",
       [](auto& m) { EXPECT_EQ(m.varThreshold, 12.f); }},
      {"varThreshold a string", "varThreshold", "big",
       [](auto& m) { EXPECT_EQ(m.varThreshold, 1e30f); }},
      {"fCT missing", "fCT", nullptr, [](auto& m) { EXPECT_EQ(m.fCT, 0.f); }},
  };
  for (const ConversionCase& c : cases) {
    const std::string edited =
        c.value ? setScalar(text, c.key, c.value) : replaceElement(text, c.key, "");
    ASSERT_NE(edited, text) << c.label;
    const std::string path = file("conversion.xml");
    writeFile(path, edited);
    BackgroundSubtractorMOG2 back;
    {
      const cv::FileStorage in(path, cv::FileStorage::READ);
      const ModelIoStatus status = readModel(in, back);
      ASSERT_TRUE(status) << c.label << ": " << status.message;
      c.expect(back);
      EXPECT_TRUE(sameBytes(back.bgmodel, model.bgmodel)) << c.label;
    }
    // ModelStore's reader takes an edited file through the same conversions.
    BackgroundSubtractorMOG2 stored;
    ModelStore store(path);
    const ModelIoStatus status = store.restore(stored);
    ASSERT_TRUE(status) << c.label << ": " << status.message;
    expectSameModel(stored, back, c.label);
  }
}

// ---------------------------------------------------------------------------
// ModelStore: its file is the dependency's own BASE64 document.

TEST_F(ModelFileTest, SavedFileIsTheDependencysBase64DocumentByteForByte) {
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(16, 10), cv::Size(160, 100),
                              cv::Size(800, 600)}) {
    const BackgroundSubtractorMOG2 model = learntModel(size, 4);
    const std::string path = file("ref.xml");
    ModelStore store(path);
    const ModelIoStatus status = store.save(model);
    ASSERT_TRUE(status) << status.message;
    const std::string saved = readFile(path);
    EXPECT_TRUE(saved == writeWithStorage(model, cv::FileStorage::BASE64))
        << "differs at size " << size;
    EXPECT_EQ(topLevelKeys(path), std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
    // The dependency reads it back exactly (its reader takes seconds on the
    // full size, whose bytes were just compared).
    if (size.width > 200) continue;
    BackgroundSubtractorMOG2 back;
    const cv::FileStorage in(path, cv::FileStorage::READ);
    ASSERT_TRUE(readModel(in, back));
    expectSameModel(model, back, "size " + std::to_string(size.width));
  }
}

TEST_F(ModelFileTest, RestoreReadsOwnFilesAndPlainText) {
  const BackgroundSubtractorMOG2 model = learntModel();
  const std::string path = file("ref.xml");

  // Written by another store: read from disk, not from a kept copy.
  {
    ModelStore writer(path);
    ASSERT_TRUE(writer.save(model));
  }
  ModelStore store(path);
  BackgroundSubtractorMOG2 back;
  ModelIoStatus status = store.restore(back);
  ASSERT_TRUE(status) << status.message;
  expectSameModel(model, back, "own file");

  // Plain text, as cv::FileStorage writes it without flags.
  {
    cv::FileStorage out(path, cv::FileStorage::WRITE);
    writeModel(model, out);
  }
  BackgroundSubtractorMOG2 fromText;
  status = store.restore(fromText);
  ASSERT_TRUE(status) << status.message;
  expectSameModel(model, fromText, "plain text");
}

// The restore after a detection: the live model has moved on, the file is
// the one just saved.
TEST_F(ModelFileTest, RestoreUndoesUpdatesSinceTheSave) {
  BackgroundSubtractorMOG2 live = learntModel();
  const std::string path = file("ref.xml");
  ModelStore store(path);
  ASSERT_TRUE(store.save(live));
  const BackgroundSubtractorMOG2 saved = deepCopy(live);
  cv::Mat mask;
  live.update(cv::Mat(live.frameSize, CV_8UC3, cv::Scalar(0, 0, 255)), mask, -1);
  ASSERT_FALSE(sameBytes(live.bgmodel, saved.bgmodel));
  for (int i = 0; i < 2; ++i) {  // twice: the kept copy must stay intact
    ModelIoStatus status = store.restore(live);
    ASSERT_TRUE(status) << status.message;
    expectSameModel(live, saved, "restore " + std::to_string(i));
    live.update(cv::Mat(live.frameSize, CV_8UC3, cv::Scalar(255, 0, 0)), mask, -1);
  }
}

// A kept copy is used only while the file is the one this store wrote.
TEST_F(ModelFileTest, FileReplacedBehindTheStoreIsReadFromDisk) {
  const std::string path = file("ref.xml");
  const BackgroundSubtractorMOG2 first = learntModel(cv::Size(), 3);
  BackgroundSubtractorMOG2 second = learntModel(cv::Size(), 5);
  second.fTau = 0.61f;
  ModelStore store(path);
  ASSERT_TRUE(store.save(first));
  {
    ModelStore other(path);  // same size of file, new inode
    ASSERT_TRUE(other.save(second));
  }
  BackgroundSubtractorMOG2 back;
  ASSERT_TRUE(store.restore(back));
  expectSameModel(back, second, "replaced by another store");

  // Rewritten in place with the same size: the modification time differs.
  std::string text = readFile(path);
  const size_t at = text.find("<fTau>");
  ASSERT_NE(at, std::string::npos);
  std::string rewritten = text;
  struct stat saved {};
  ASSERT_EQ(::stat(path.c_str(), &saved), 0);
  {
    BackgroundSubtractorMOG2 third = deepCopy(second);
    third.fTau = 0.62f;
    rewritten = writeWithStorage(third, cv::FileStorage::BASE64);
    ASSERT_EQ(rewritten.size(), text.size());
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
  }
  // A file system with coarse timestamps can give a quick rewrite the save's
  // own modification time; the rewrite's is set to two seconds later, as a
  // rewrite would have it there, so only the time tells the files apart.
  timespec times[2] = {saved.st_atim, saved.st_mtim};
  times[1].tv_sec += 2;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat rewrittenStat {};
  ASSERT_EQ(::stat(path.c_str(), &rewrittenStat), 0);
  ASSERT_EQ(rewrittenStat.st_ino, saved.st_ino) << "rewritten in place";
  ASSERT_EQ(rewrittenStat.st_size, saved.st_size);
  ASSERT_TRUE(store.restore(back));
  EXPECT_EQ(back.fTau, 0.62f);
}

// The model last saved or restored outlives a file that turns out damaged.
TEST_F(ModelFileTest, KeptModelSurvivesADamagedFile) {
  const std::string path = file("ref.xml");
  ModelStore store(path);
  BackgroundSubtractorMOG2 live = learntModel(cv::Size(), 3);
  const BackgroundSubtractorMOG2 before = deepCopy(live);
  EXPECT_FALSE(store.restoreKept(live));  // nothing saved or restored yet
  expectSameModel(live, before, "nothing kept");

  // Kept by a restore that read the file (written by another store).
  const BackgroundSubtractorMOG2 written = learntModel(cv::Size(), 5);
  ASSERT_TRUE(ModelStore(path).save(written));
  ASSERT_TRUE(store.restore(live));
  const std::string text = readFile(path);
  // One cut short, one whole document whose matrices do not fit its mixture
  // count (found only after the values were read).
  std::string inconsistent = text;
  const size_t from = inconsistent.find("<nmixtures>") + std::strlen("<nmixtures>");
  const size_t to = inconsistent.find("</nmixtures>");
  ASSERT_LT(from, to);
  inconsistent.replace(from, to - from, std::to_string(written.nmixtures - 1));
  for (const std::string& damage : {text.substr(0, text.size() / 2), inconsistent}) {
    writeFile(path, damage);
    BackgroundSubtractorMOG2 other = deepCopy(before);
    EXPECT_FALSE(store.restore(other));
    expectSameModel(other, before, "failed restore");
    ASSERT_TRUE(store.restoreKept(other));
    expectSameModel(other, written, "kept after a read");
  }

  // Kept by a save.
  ASSERT_TRUE(store.save(before));
  writeFile(path, "not a model");
  EXPECT_FALSE(store.restore(live));
  ASSERT_TRUE(store.restoreKept(live));
  expectSameModel(live, before, "kept after a save");
}

TEST_F(ModelFileTest, SaveReplacesAtomicallyAndLeavesNoTemporaries) {
  const std::string path = file("ref.xml");
  ModelStore store(path);
  ASSERT_TRUE(store.save(learntModel(cv::Size(), 2)));
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(), 4);
  ASSERT_TRUE(store.save(model));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"ref.xml"});
  BackgroundSubtractorMOG2 back;
  ModelStore reader(path);
  ASSERT_TRUE(reader.restore(back));
  expectSameModel(model, back);
}

// The descriptors of this process that name an entry of `dir` removed since
// it was opened.
std::vector<std::string> deletedEntriesHeldOpen(const fs::path& dir) {
  std::vector<std::string> held;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    const std::string suffix = " (deleted)";
    if (!ec && target.rfind(dir.string() + "/", 0) == 0 && target.size() > suffix.size() &&
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
      held.push_back(target);
    }
  }
  return held;
}

// Whatever the name held before, a save replaces the name itself (a link,
// not what it points to), never waits on what it finds there, and lets go
// of the replaced entry: it is held only until its storage is freed after
// the save, and never beyond the store's end.
TEST_F(ModelFileTest, SaveReplacesAnyEntryAndLetsGoOfTheOldOne) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& aside)> make;
  };
  const std::vector<Case> cases = {
      {"an older model", [](const std::string& path, const std::string&) {
         ASSERT_TRUE(ModelStore(path).save(learntModel(cv::Size(), 2)));
       }},
      {"a named pipe", [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
       }},
      {"a link to a file", [](const std::string& path, const std::string& aside) {
         writeFile(aside, "not a model\n");
         ASSERT_EQ(::symlink(aside.c_str(), path.c_str()), 0) << std::strerror(errno);
       }},
      {"a dangling link", [](const std::string& path, const std::string& aside) {
         ASSERT_EQ(::symlink((aside + ".missing").c_str(), path.c_str()), 0)
             << std::strerror(errno);
       }},
  };
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(), 4);
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const fs::path folder = dir_ / ("case" + std::to_string(n));
    fs::create_directories(folder);
    const std::string path = (folder / "ref.xml").string();
    const std::string aside = (dir_ / ("aside" + std::to_string(n))).string();
    c.make(path, aside);
    if (::testing::Test::HasFatalFailure()) return;
    {
      ModelStore store(path);
      // On a thread of its own, so that a save stuck on the old entry fails
      // the test instead of hanging it.
      auto done = std::make_shared<std::promise<bool>>();
      std::future<bool> saved = done->get_future();
      std::thread([&store, &model, done] { done->set_value(static_cast<bool>(store.save(model))); })
          .detach();
      if (saved.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The thread still uses the store: no way on but out.
        ADD_FAILURE() << c.name << ": the save did not end within 60 s";
        std::fflush(nullptr);
        std::_Exit(1);
      }
      EXPECT_TRUE(saved.get()) << c.name;
      // A second save replaces the first one's file the same way.
      EXPECT_TRUE(store.save(model)) << c.name;
    }
    EXPECT_EQ(deletedEntriesHeldOpen(folder), std::vector<std::string>{}) << c.name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    BackgroundSubtractorMOG2 back;
    ASSERT_TRUE(ModelStore(path).restore(back)) << c.name;
    expectSameModel(model, back, c.name);
    if (fs::exists(aside)) {
      EXPECT_EQ(readFile(aside), "not a model\n") << c.name;
    }
  }
}

TEST_F(ModelFileTest, FailedSavesAreReportedAndKeepTheOldFile) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(16, 10), 2);

  // No such directory.
  ModelStore nowhere(file("missing/ref.xml"));
  ModelIoStatus status = nowhere.save(model);
  EXPECT_FALSE(status);
  EXPECT_NE(status.message.find("No such file or directory"), std::string::npos)
      << status.message;

  // The name is taken by a directory: the rename fails, nothing is left.
  fs::create_directories(file("ref.xml"));
  ModelStore blocked(file("ref.xml"));
  status = blocked.save(model);
  EXPECT_FALSE(status);
  EXPECT_NE(status.message.find("cannot save"), std::string::npos) << status.message;
  EXPECT_EQ(status.message.find('\n'), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A model that was never sized is not written over a good file.
  const std::string good = file("good.xml");
  ModelStore store(good);
  ASSERT_TRUE(store.save(model));
  const std::string before = readFile(good);
  status = store.save(BackgroundSubtractorMOG2());
  EXPECT_FALSE(status);
  EXPECT_NE(status.message.find("holds no pixels"), std::string::npos) << status.message;
  EXPECT_EQ(readFile(good), before);
}

// A child process that lives until the object is destroyed.
class LiveChild {
 public:
  LiveChild() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  ~LiveChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The id of a process that has ended (and been reaped).
pid_t endedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A save removes what killed saves of its file left, and nothing that a
// live process may still be writing or that is not such a temporary.
TEST_F(ModelFileTest, SaveRemovesTemporariesOfKilledSavesOnly) {
  const LiveChild live;
  ASSERT_GT(live.pid(), 0);
  const std::string dead = std::to_string(endedProcess());
  const std::string alive = std::to_string(live.pid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> gone = {
      "ref.xml.tmp-" + dead + "-1", "ref.xml.tmp-" + dead + "-77",
      // An earlier process that had this process's id (a container runs the
      // tool as the same pid every time).
      "ref.xml.tmp-" + self + "-900"};
  const std::vector<std::string> kept = {
      "ref.xml.tmp-" + alive + "-1",         // a save in progress elsewhere
      "other.xml.tmp-" + dead + "-1",        // another model file's
      "ref.xml.tmp-" + dead,                 // not a temporary's name
      "ref.xml.tmp-" + dead + "-1.bak",      // nor this
      "ref.xml.tmp--1", "ref.xml.tmp-x-1", "target"};
  for (const auto* names : {&gone, &kept}) {
    for (const std::string& name : *names) writeFile(file(name), "leftover");
  }
  fs::create_directory(file("ref.xml.tmp-" + dead + "-5"));
  fs::create_symlink("target", file("ref.xml.tmp-" + dead + "-6"));

  ModelStore store(file("ref.xml"));
  const ModelIoStatus status = store.save(learntModel(cv::Size(16, 10), 2));
  ASSERT_TRUE(status) << status.message;
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"ref.xml", "ref.xml.tmp-" + dead + "-5", "ref.xml.tmp-" + dead + "-6"});
  EXPECT_EQ(namesIn(dir_), expected);
  EXPECT_EQ(readFile(file("target")), "leftover");
}

// Two stores of this process saving the same file at once: neither takes
// the other's temporary for a leftover.
TEST_F(ModelFileTest, ConcurrentSavesInOneProcessKeepEachOthersTemporaries) {
  const BackgroundSubtractorMOG2 models[2] = {learntModel(cv::Size(40, 30), 2),
                                              learntModel(cv::Size(40, 30), 3)};
  const std::string path = file("ref.xml");
  std::vector<std::string> failures[2];
  auto saver = [&](int which) {
    ModelStore store(path);
    for (int i = 0; i < 24; ++i) {
      const ModelIoStatus status = store.save(models[which]);
      if (!status) failures[which].push_back(status.message);
    }
  };
  std::thread first(saver, 0), second(saver, 1);
  first.join();
  second.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"ref.xml"});
  BackgroundSubtractorMOG2 back;
  ModelStore reader(path);
  ASSERT_TRUE(reader.restore(back));
  EXPECT_TRUE(sameBytes(back.bgmodel, models[0].bgmodel) ||
              sameBytes(back.bgmodel, models[1].bgmodel));
}

// ---------------------------------------------------------------------------
// Damaged files leave the live model untouched.

struct Damage {
  const char* label;
  std::function<std::string(const std::string& base64, const std::string& text)> make;
  const char* expectedInMessage;
  // False where cv::FileStorage itself lets the damage through.
  bool generalReaderRefuses = true;
};

TEST_F(ModelFileTest, DamagedFilesLeaveTheLiveModelUntouched) {
  const BackgroundSubtractorMOG2 source = learntModel(cv::Size(16, 10), 4);
  const std::string base64 = writeWithStorage(source, cv::FileStorage::BASE64);
  const std::string text = writeWithStorage(source, 0);
  auto edit = [](const std::string& key, const std::string& value) {
    return [key, value](const std::string&, const std::string& t) {
      return setScalar(t, key, value);
    };
  };
  auto matrixEdit = [](const std::string& from, const std::string& to) {
    return [from, to](const std::string&, const std::string& t) {
      std::string s = t;
      const size_t at = s.find(from);
      if (at != std::string::npos) s.replace(at, from.size(), to);
      return s;
    };
  };
  // bgmodel's text data: the values after "<data>" up to "</data>".
  auto bgmodelData = [](const std::string& t, const std::string& replacement) {
    const size_t open = t.find("<data>", t.find("<bgmodel"));
    const size_t close = t.find("</data>", open);
    std::string s = t;
    s.replace(open + 6, close - open - 6, replacement);
    return s;
  };
  const std::vector<Damage> damages = {
      {"empty file", [](auto&, auto&) { return std::string(); }, "empty"},
      {"not XML", [](auto&, auto&) { return std::string("this is not a model\n"); },
       "damaged"},
      {"binary garbage",
       [](auto&, auto&) {
         std::string s(4096, '\0');
         for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 131 + 7) % 256);
         return s;
       },
       "damaged"},
      {"other XML", [](auto&, auto&) { return std::string("<?xml version=\"1.0\"?>\n<a>1</a>\n"); },
       "damaged"},
      {"base64 truncated in bgmodel",
       [](auto& b, auto&) { return b.substr(0, b.find("bgmodelUsedModes") - 300); },
       "damaged"},
      {"base64 truncated at the end", [](auto& b, auto&) { return b.substr(0, b.size() - 30); },
       "damaged"},
      {"base64 truncated after the header",
       [](auto& b, auto&) { return b.substr(0, b.find("<data") + 40); }, "damaged"},
      {"text truncated", [](auto&, auto& t) { return t.substr(0, t.size() / 2); }, "damaged"},
      {"base64 character broken",
       [](auto& b, auto&) {
         std::string s = b;
         s[s.find("binary\">") + 200] = '*';
         return s;
       },
       "bgmodel is not valid base64", false},
      {"bgmodel too short",
       [&](auto&, auto& t) { return bgmodelData(t, "1 2 3 4 5 6 7 8 9 10"); },
       "bgmodel has 10 values, expected 5600"},
      {"bgmodel declared shorter",
       matrixEdit("<cols>5600</cols>", "<cols>5595</cols>"), "bgmodel"},
      {"bgmodel of bytes", matrixEdit("<dt>f</dt>", "<dt>u</dt>"), "bgmodel"},
      {"bgmodelUsedModes of floats",
       [](auto&, auto& t) {
         std::string s = t;
         const size_t at = s.find("<dt>u</dt>");
         s.replace(at, 10, "<dt>f</dt>");
         return s;
       },
       "bgmodelUsedModes"},
      {"bgmodelUsedModes wrong shape",
       [](auto&, auto& t) {
         std::string s = t;
         const size_t m = s.find("<bgmodelUsedModes");
         const size_t rows = s.find("<rows>10</rows>", m);
         s.replace(rows, 15, "<rows>5</rows>");
         const size_t cols = s.find("<cols>16</cols>", m);
         s.replace(cols, 15, "<cols>32</cols>");
         return s;
       },
       "bgmodelUsedModes is 5 x 32, expected 10 x 16"},
      {"bgmodel missing",
       [](auto&, auto& t) {
         std::string s = t;
         const size_t open = s.find("<bgmodel type_id");
         const size_t close = s.find("</bgmodel>") + 11;
         s.erase(open, close - open);
         return s;
       },
       "bgmodel is missing"},
      {"bgmodel a number",
       [](auto&, auto& t) {
         std::string s = t;
         const size_t open = s.find("<bgmodel type_id");
         const size_t close = s.find("</bgmodel>") + 11;
         s.replace(open, close - open, "<bgmodel>5</bgmodel>\n");
         return s;
       },
       "bgmodel is not a matrix"},
      {"size_width missing", [](auto&, auto& t) { return replaceElement(t, "size_width", ""); },
       "frame size 0 x 10"},
      {"size_height wrong", edit("size_height", "11"), "bgmodel is 1 x 5600, expected 1 x 6160"},
      {"nmixtures 0", edit("nmixtures", "0"), "nmixtures is 0, expected 1 to 255"},
      {"nmixtures 256", edit("nmixtures", "256"), "nmixtures is 256"},
      {"nmixtures 3", edit("nmixtures", "3"), "bgmodel is 1 x 5600, expected 1 x 2400"},
      {"four channels", edit("frame_type", "24"), "has 4 channels, expected 1 to 3"},
      {"history 0", edit("history", "0"), "history is 0, expected at least 1"},
      {"history missing", [](auto&, auto& t) { return replaceElement(t, "history", ""); },
       "history is 0"},
      {"nframes negative", edit("nframes", "-1"), "nframes is -1"},
      {"parameter NaN", edit("varThreshold", ".Nan"), "varThreshold is not a finite number"},
      {"mode count above nmixtures",
       [](auto&, auto& t) {
         std::string s = t;
         const size_t m = s.find("<bgmodelUsedModes");
         const size_t data = s.find("<data>", m) + 6;
         const size_t first = s.find_first_of("0123456789", data);
         s[first] = '9';
         return s;
       },
       "a pixel uses 9 modes, expected at most 7"},
      {"mode weight NaN",
       [&](auto&, auto& t) {
         // Pixel 0 always holds at least one mode; its weight is the first
         // value of bgmodel.
         const size_t open = t.find("<data>", t.find("<bgmodel"));
         const size_t first = t.find_first_not_of(" \n", open + 6);
         const size_t end = t.find_first_of(" \n", first);
         std::string s = t;
         s.replace(first, end - first, ".Nan");
         return s;
       },
       "not finite"},
  };

  for (const Damage& d : damages) {
    const std::string path = file("ref.xml");
    const std::string contents = d.make(base64, text);
    writeFile(path, contents);
    BackgroundSubtractorMOG2 live = learntModel(cv::Size(20, 12), 3);
    const BackgroundSubtractorMOG2 before = deepCopy(live);

    ModelStore store(path);
    const ModelIoStatus status = store.restore(live);
    EXPECT_FALSE(status) << d.label;
    EXPECT_EQ(status.message.rfind(path, 0), 0u) << d.label << ": " << status.message;
    EXPECT_NE(status.message.find(d.expectedInMessage), std::string::npos)
        << d.label << ": " << status.message;
    EXPECT_EQ(status.message.find('\n'), std::string::npos) << d.label;
    expectSameModel(live, before, d.label);

    // The same file through cv::FileStorage and readModel, where the
    // dependency can parse it at all.
    if (!d.generalReaderRefuses) continue;
    try {
      const cv::FileStorage storage(contents, cv::FileStorage::READ | cv::FileStorage::MEMORY);
      const ModelIoStatus direct = readModel(storage, live);
      EXPECT_FALSE(direct) << d.label;
      expectSameModel(live, before, d.label);
    } catch (const cv::Exception&) {
      // Not a storage document: only the store can say so politely.
    }
  }
}

TEST_F(ModelFileTest, MissingFileIsAFailureNotAReset) {
  BackgroundSubtractorMOG2 live = learntModel(cv::Size(16, 10), 2);
  const BackgroundSubtractorMOG2 before = deepCopy(live);
  const std::string path = file("ref.xml");
  ModelStore store(path);
  const ModelIoStatus status = store.restore(live);
  EXPECT_FALSE(status);
  EXPECT_EQ(status.message, "cannot open " + path + ": No such file or directory");
  expectSameModel(live, before);

  // A directory where the file should be.
  fs::create_directories(path);
  const ModelIoStatus dirStatus = store.restore(live);
  EXPECT_FALSE(dirStatus);
  EXPECT_NE(dirStatus.message.find(path), std::string::npos) << dirStatus.message;
  expectSameModel(live, before);
}

// Every truncation point of a small file: never a success, never a crash,
// never a change to the live model.
TEST_F(ModelFileTest, EveryTruncationIsRefused) {
  const BackgroundSubtractorMOG2 source = learntModel(cv::Size(4, 3), 3);
  ModelStore writer(file("full.xml"));
  ASSERT_TRUE(writer.save(source));
  const std::string own = readFile(file("full.xml"));
  const std::string text = writeWithStorage(source, 0);
  BackgroundSubtractorMOG2 live = learntModel(cv::Size(5, 5), 2);
  const BackgroundSubtractorMOG2 before = deepCopy(live);
  const std::string path = file("ref.xml");
  ModelStore store(path);
  for (const std::string* full : {&own, &text}) {
    const char* label = full == &own ? "own layout" : "plain text";
    // Up to the end of the last key a cut always loses something; after it
    // only closing tags go missing, which the general parser may forgive.
    const size_t complete = full->rfind("</fTau>");
    ASSERT_NE(complete, std::string::npos);
    for (size_t length = 0; length < full->size(); ++length) {
      writeFile(path, full->substr(0, length));
      BackgroundSubtractorMOG2 target = deepCopy(live);
      const ModelIoStatus status = store.restore(target);
      if (length <= complete) {
        ASSERT_FALSE(status) << label << ": accepted a file cut at " << length << " of "
                             << full->size();
        expectSameModel(target, before, label);
      } else if (status) {
        expectSameModel(target, source, label);
      }
    }
  }
}

}  // namespace
