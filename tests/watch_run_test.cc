// The batch front end's watch mode, end to end: the real executable on a
// real scratch folder, photographs arriving as cameras and copy tools make
// them arrive, hooks that record, fail and hang, signals, restarts, polling.
// Every wait has a deadline that fails the test with a message.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_store.h"
#include "app/batch.h"
#include "app/image_codec.h"
#include "app/options.h"
#include "app/photo_file.h"
#include "file_util.h"
#include "sample_scene.h"
#include "test_dir.h"

// Declared outside the unnamed namespace so that it names the C library's own variable. Watcher
// copies it to build the child's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The samples are only read from here; each test copies them into a scratch folder of its own
// before a watcher sees them.
const fs::path kSceneDir = fs::path(SCENEWATCH_SAMPLES) / "scene";
const std::string kTool = std::string(SCENEWATCH_BINARY_DIR) + "/scenewatch-batch";

using fileutil::readFile;
using fileutil::writeFile;

// The expectations below rely on the form of these names: number 7 is shore07.jpg.
std::string scenePhoto(int number) { return samplescene::photoName(number); }

// A photograph arrives as copy tools deliver it: written under a temporary
// name, then renamed into the folder.
void arrive(const fs::path& dir, int number) {
  const std::string name = scenePhoto(number);
  // The temporary file lies in the watched folder itself, so the rename stays within one file
  // system and the finished photograph appears in a single step. Until then the .part ending keeps
  // the watcher from taking it.
  writeFile(dir / (name + ".part"), readFile(kSceneDir / name));
  fs::rename(dir / (name + ".part"), dir / name);
}

// The watcher as a child process: standard output read as it comes,
// standard error into a file.
class Watcher {
 public:
  // Starts the tool at once. When the start fails, pid() is -1 and the waits run into their
  // deadline or the end of the output.
  Watcher(const std::vector<std::string>& args, const fs::path& errFile,
          const std::vector<std::string>& extraEnv = {})
      : errFile_(errFile) {
    int fds[2];
    // Both ends are close-on-exec; the child gets its standard output as a duplicate without that
    // flag. The parent closes its own write end after the spawn, or waitFor() would never see the
    // end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    // posix_spawn() wants arrays of char pointers ended by a null pointer. They point into the
    // strings of `argv`, which must neither change nor go away before the call; the same holds for
    // `env` below.
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Appended without a search for the same name among the inherited entries, so pass only names
    // that the test's own environment does not set.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, kTool.c_str(), &actions, nullptr, cargs.data(), cenv.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (errFd >= 0) ::close(errFd);
    outFd_ = fds[0];
  }
  ~Watcher() {
    // A test that ends early through a failed assertion still has its child running. It is killed
    // and then reaped, so that neither a process nor a zombie outlives the test. After a
    // successful waitExit() pid_ is -1 and this step is skipped.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  // Read afresh at each call, so it also shows what the child has written so far while it is still
  // running.
  std::string err() const { return readFile(errFile_); }

  // The JSON lines of standard output so far.
  std::vector<json> records() const {
    std::vector<json> all;
    std::istringstream lines(out_);
    for (std::string line; std::getline(lines, line);) {
      // Parsing without exceptions matters while the child is writing: a last line that has
      // arrived only in part becomes a discarded value, which holds no keys, and recordOf() passes
      // over it until the rest has come.
      if (!line.empty() && line[0] == '{') all.push_back(json::parse(line, nullptr, false));
    }
    return all;
  }

  // Reads standard output until `done` holds, at most `seconds`.
  bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    // The condition is tested before anything is read, so output collected by an earlier wait
    // counts at once.
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{outFd_, POLLIN, 0};
      // Nothing came in time, or a signal interrupted the call; the check of the time left decides
      // whether to go on.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
      // The end of the output: nothing more can arrive, so the answer is final and the remaining
      // time is not waited out.
      if (n <= 0) return done();
      out_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for a record of the photograph named `name` (its file name).
  bool waitForRecordOf(const std::string& name, double seconds) {
    return waitFor([&] { return recordOf(name).has_value(); }, seconds);
  }
  std::optional<json> recordOf(const std::string& name) const {
    // Hook reports name a photograph too, but carry a "kind". Without that check, the report of a
    // hook could pass for the record of its photograph.
    for (const json& r : records()) {
      if (!r.contains("kind") && r.contains("photo") &&
          fs::path(r["photo"].get<std::string>()).filename() == name) {
        return r;
      }
    }
    return std::nullopt;
  }

  // For use before waitExit() has reaped the child and set pid_ to -1.
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status (128 + signal for a signal), or -1 when it did not end
  // within `seconds`.
  int waitExit(double seconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its number may be given to another process, so the destructor
        // must not signal it any more.
        pid_ = -1;
        waitFor([] { return false; }, 0.2);  // the rest of the output
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > deadline) return -1;
      // The pause between two looks also reads the output. A child that is writing its last lines
      // would otherwise block on a full pipe and never end.
      waitFor([] { return false; }, 0.02);
    }
  }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  fs::path errFile_;
  std::string out_;
};

// The folders of one watcher: the watched one and the working one.
struct Scene {
  fs::path root, cam, work;
  explicit Scene(const std::string& suffix = "") {
    // Scenes that live at the same time, or belong to different cases of one test, pass different
    // suffixes so that they do not share a folder.
    root = freshTestDir("watch_run", suffix);
    cam = root / "cam";
    work = root / "work";
    fs::create_directories(cam);
    fs::create_directories(work);
  }
  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(work / "watch.journal"));
    for (std::string line; std::getline(in, line);) {
      // status and name, without size and time
      const std::size_t tab1 = line.find('\t');
      // The third tab ends the time. In "done\t100\t1000\ta.jpg" the tabs are at 4, 8 and 13,
      // which gives "done a.jpg". The rest of the line is kept whole, so a tab in a name survives.
      const std::size_t tab3 = line.find('\t', line.find('\t', tab1 + 1) + 1);
      lines.push_back(line.substr(0, tab1) + " " + line.substr(tab3 + 1));
    }
    return lines;
  }
};

// Loads the model a watcher left behind, the way a later run would. Empty when ref.xml could be
// restored, otherwise the reason.
std::string modelRestoreError(const fs::path& work) {
  BackgroundSubtractorMOG2 model;
  ModelStore store((work / "ref.xml").string());
  const ModelIoStatus status = store.restore(model);
  return status ? std::string() : status.message;
}

// The hook that records what it was given: its arguments, the SCENEWATCH_
// environment and its standard input, in files named after its third
// argument (the place in the run) and its first (a tag).
fs::path writeRecorder(const fs::path& dir) {
  const fs::path script = dir / "record-hook";
  // A call with "detect" as first and 9 as third argument writes 9-detect.args, .env and .json.
  // printf puts each argument on a line of its own, so an argument split at a space would show up
  // as two lines. RECORD_DIR reaches the script through the watcher's environment.
  writeFile(script,
            "#!/bin/sh\n"
            "out=\"$RECORD_DIR/$3-$1\"\n"
            "printf '%s\\n' \"$@\" > \"$out.args\"\n"
            "env | grep '^SCENEWATCH_' | sort > \"$out.env\"\n"
            "cat > \"$out.json\"\n");
  // The owner's execute bit is needed: a hook program that is not executable is refused when the
  // command line is parsed.
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return script;
}

// A line break at the end adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

constexpr double kRecordWait = 60;  // a cycle or two on a loaded 2-core machine

// ---------------------------------------------------------------------------

TEST(WatchRun, TakesEveryArrivalOnceAndGoesOnAfterBadPhotographs) {
  Scene scene;
  const fs::path records = scene.root / "hook-records";
  fs::create_directories(records);
  const fs::path recorder = writeRecorder(scene.root);
  // In place before the watcher starts, so these two come from its first listing of the folder and
  // not from events.
  for (int n : {1, 2}) fs::copy_file(kSceneDir / scenePhoto(n), scene.cam / scenePhoto(n));
  const fs::path kept = scene.root / "kept";
  Watcher watcher({"--json", "--seed", "1", "--threads", "2", "--workdir", scene.work.string(),
                   "--keep-results", kept.string(), "--watch", scene.cam.string(), "--on-detect",
                   recorder.string() + " detect %f %n %a %x %y %w %h %t '[%r]' 100%%",
                   "--on-clear", recorder.string() + " clear %f %n %a"},
                  scene.root / "stderr.txt", {"RECORD_DIR=" + records.string()});
  ASSERT_GT(watcher.pid(), 0);
  // Once both are done the watcher is idle, and would take the next file at once if it did not
  // wait for it to be closed.
  ASSERT_TRUE(watcher.waitForRecordOf("shore02.jpg", kRecordWait)) << watcher.err();

  // Written slowly in pieces under its own name: read only once closed, so
  // it is processed, not refused as a cut-off JPEG.
  {
    const std::string bytes = readFile(kSceneDir / scenePhoto(3));
    std::ofstream slow(scene.cam / scenePhoto(3), std::ios::binary);
    // At most five pieces, the last one shorter: 1000 bytes would go as four of 201 and one of
    // 196. With the pauses the file stays open for about 0.75 s, and leaving the block closes it.
    const std::size_t piece = bytes.size() / 5 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      slow.write(bytes.data() + at, static_cast<std::streamsize>(std::min(piece, bytes.size() - at)));
      slow.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  ASSERT_TRUE(watcher.waitForRecordOf("shore03.jpg", kRecordWait)) << watcher.err();
  // Renamed in; a hidden file; a damaged one; one of another size.
  arrive(scene.cam, 4);
  // The content is a good photograph, so if the hidden name were taken, an extra record would
  // upset the order and the indices below.
  writeFile(scene.cam / ".hidden.jpg", readFile(kSceneDir / scenePhoto(5)));
  const std::string five = readFile(kSceneDir / scenePhoto(5));
  writeFile(scene.cam / "damaged.jpg", five.substr(0, five.size() / 2));
  // Waiting here fixes the order: the small photograph is not moved in before the damaged one has
  // its record.
  ASSERT_TRUE(watcher.waitForRecordOf("damaged.jpg", kRecordWait)) << watcher.err();
  {
    // Half the size, written elsewhere and moved in.
    std::string why;
    const cv::Mat photo = readPhotoFile((kSceneDir / scenePhoto(5)).string(), why);
    ASSERT_FALSE(photo.empty()) << why;
    cv::Mat small;
    cv::resize(photo, small, {photo.cols / 2, photo.rows / 2}, 0, 0, cv::INTER_AREA);
    ASSERT_TRUE(writePngFile((scene.root / "small.png").string(), small, why)) << why;
    fs::rename(scene.root / "small.png", scene.cam / "small.png");
  }
  ASSERT_TRUE(watcher.waitForRecordOf("small.png", kRecordWait)) << watcher.err();
  // These six arrive without a wait in between, so they may queue up while a cycle runs and still
  // have to be taken in order.
  for (int n = 5; n <= 10; ++n) arrive(scene.cam, n);
  ASSERT_TRUE(watcher.waitForRecordOf("shore10.jpg", kRecordWait)) << watcher.err();
  // The on-clear hook of shore09 has had its time.
  ASSERT_TRUE(watcher.waitFor(
      [&] {
        // Three reports are due: on-detect for shore07 and shore08, on-clear for shore09. The
        // watcher is stopped only when they are all in the output.
        int hooks = 0;
        for (const json& r : watcher.records()) hooks += r.value("kind", "") == "hook";
        return hooks == 3;
      },
      30))
      << watcher.out();
  watcher.signal(SIGTERM);
  // Photographs failed on the way: the status says so.
  EXPECT_EQ(watcher.waitExit(30), 1) << watcher.err();

  // Each photograph once, in arrival order, the bad ones with their error.
  std::vector<std::string> order;
  std::map<std::string, json> byName;
  // The index counts failed photographs as well. Four good and two bad ones come before shore05,
  // so shore05 is 7, shore07 is 9 and shore09 is 11, the numbers the hooks' files carry below.
  int expectedIndex = 1;
  for (const json& r : watcher.records()) {
    if (r.contains("kind")) continue;
    const std::string name = fs::path(r["photo"].get<std::string>()).filename();
    order.push_back(name);
    byName[name] = r;
    EXPECT_EQ(r["index"], expectedIndex++) << r.dump();
  }
  const std::vector<std::string> expectedOrder = {
      "shore01.jpg", "shore02.jpg", "shore03.jpg", "shore04.jpg", "damaged.jpg", "small.png",
      "shore05.jpg", "shore06.jpg", "shore07.jpg", "shore08.jpg", "shore09.jpg", "shore10.jpg"};
  EXPECT_EQ(order, expectedOrder);
  for (const char* bad : {"damaged.jpg", "small.png"}) {
    // A null object says that no decision was made, which is different from false, "nothing
    // there".
    EXPECT_TRUE(byName[bad]["object"].is_null()) << bad;
    EXPECT_TRUE(byName[bad]["error"].is_string()) << bad;
  }
  EXPECT_NE(byName["small.png"]["error"].get<std::string>().find("not the background model's"),
            std::string::npos);
  for (int n = 2; n <= 10; ++n) {
    // Only 7 and 8 show an object. The hooks follow from this: one on-detect for each of them, and
    // on-clear for 9, the first without it. Photograph 10 changes nothing and runs no hook.
    EXPECT_EQ(byName[scenePhoto(n)]["object"], n == 7 || n == 8) << scenePhoto(n);
  }
  EXPECT_EQ(scene.journal(),
            (std::vector<std::string>{"done shore01.jpg", "done shore02.jpg", "done shore03.jpg",
                                      "done shore04.jpg", "failed damaged.jpg", "failed small.png",
                                      "done shore05.jpg", "done shore06.jpg", "done shore07.jpg",
                                      "done shore08.jpg", "done shore09.jpg", "done shore10.jpg"}));
  EXPECT_TRUE(fs::exists(scene.cam / "damaged.jpg")) << "a bad photograph is left where it is";

  // The hooks: on-detect after 07 and 08, on-clear after 09, each reported.
  std::set<std::string> calls;
  for (const auto& entry : fs::directory_iterator(records)) {
    if (entry.path().extension() == ".args") calls.insert(entry.path().stem().string());
  }
  // A set of the exact calls, so a hook that ran for any other photograph fails the test as well
  // as one that did not run.
  EXPECT_EQ(calls, (std::set<std::string>{"9-detect", "10-detect", "11-clear"}));
  const std::regex isoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (const auto& [stem, photo, position] :
       {std::tuple<const char*, int, int>{"9-detect", 7, 9}, {"10-detect", 8, 10}}) {
    SCOPED_TRACE(stem);
    const json& record = byName[scenePhoto(photo)];
    const std::string path = (scene.cam / scenePhoto(photo)).string();
    const std::vector<std::string> args = lines(readFile(records / (std::string(stem) + ".args")));
    // The tag, the eight bare placeholders from %f to %t, the bracketed results folder and the
    // escaped percent sign: 1 + 8 + 1 + 1. Checked first, as the lines below index up to 10.
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[0], "detect");
    EXPECT_EQ(args[1], path);
    EXPECT_EQ(args[2], std::to_string(position));
    EXPECT_EQ(args[3], std::to_string(record["area"].get<int>()));
    const int x = std::stoi(args[4]), y = std::stoi(args[5]);
    const int w = std::stoi(args[6]), h = std::stoi(args[7]);
    // The box of the counted pixels lies in the counting rectangle and holds
    // them all.
    EXPECT_GE(x, 80);
    EXPECT_GE(y, 80);
    EXPECT_LE(x + w, 720);
    EXPECT_LE(y + h, 520);
    EXPECT_GE(w * h, record["area"].get<int>());
    EXPECT_TRUE(std::regex_match(args[8], isoTime)) << args[8];
    // Six digits: the length of a watched run is not known.
    char folder[32];
    // For position 9 and photograph 7 this is "000009-shore07".
    std::snprintf(folder, sizeof folder, "%06d-shore%02d", position, photo);
    EXPECT_EQ(args[9], "[" + (kept / folder).string() + "]");
    EXPECT_TRUE(fs::exists(kept / folder / "mosaic.png")) << folder;
    EXPECT_EQ(args[10], "100%");
    // Compared as a whole, so any further variable starting with SCENEWATCH_ would fail the test.
    // The order is that of sort.
    EXPECT_EQ(readFile(records / (std::string(stem) + ".env")),
              "SCENEWATCH_AREA=" + args[3] + "\nSCENEWATCH_EVENT=detect\nSCENEWATCH_PHOTO=" + path +
                  "\n");
    // The hook's standard input has to be one complete JSON document, or the parser throws and the
    // test fails.
    const json input = json::parse(readFile(records / (std::string(stem) + ".json")));
    EXPECT_EQ(input["photo"], path);
    EXPECT_EQ(input["object"], true);
    EXPECT_EQ(input["index"], position);
  }
  // The on-clear command line asks for fewer placeholders, so exactly four arguments arrive, with
  // the area of the photograph that no longer shows the object.
  EXPECT_EQ(lines(readFile(records / "11-clear.args")),
            (std::vector<std::string>{"clear", (scene.cam / scenePhoto(9)).string(), "11",
                                      std::to_string(byName[scenePhoto(9)]["area"].get<int>())}));
  EXPECT_NE(readFile(records / "11-clear.env").find("SCENEWATCH_EVENT=clear"), std::string::npos);
  for (const json& r : watcher.records()) {
    if (r.value("kind", "") != "hook") continue;
    EXPECT_EQ(r["outcome"], "exited") << r.dump();
    EXPECT_EQ(r["exit_status"], 0) << r.dump();
    EXPECT_EQ(r["timed_out"], false) << r.dump();
  }
  EXPECT_EQ(modelRestoreError(scene.work), "");
}

TEST(WatchRun, HooksThatFailOrHangAreReportedAndNeverHoldUpPhotographs) {
  Scene scene;
  for (int n = 1; n <= 8; ++n) fs::copy_file(kSceneDir / scenePhoto(n), scene.cam / scenePhoto(n));
  // On-detect fails at once with status 3, and on-clear sleeps far beyond its 10 s time-out. A
  // cooldown of an hour covers the whole run, so the second detection, shore08, must not start a
  // hook.
  Watcher watcher({"--json", "--seed", "1", "--threads", "2", "--workdir", scene.work.string(),
                   "--watch", scene.cam.string(), "--on-detect", "sh -c 'exit 3'", "--on-clear",
                   "sleep 60", "--hook-timeout", "10", "--cooldown", "3600"},
                  scene.root / "stderr.txt");
  ASSERT_TRUE(watcher.waitForRecordOf("shore08.jpg", kRecordWait)) << watcher.err();
  // Shore09 is the first photograph without the object and starts the hanging hook. Shore10 is
  // sent only after its record, so it is certain to arrive after the one that started that hook.
  arrive(scene.cam, 9);
  ASSERT_TRUE(watcher.waitForRecordOf("shore09.jpg", kRecordWait)) << watcher.err();
  arrive(scene.cam, 10);
  ASSERT_TRUE(watcher.waitForRecordOf("shore10.jpg", kRecordWait)) << watcher.err();
  // The hanging on-clear hook of shore09 still runs: the stop waits for it
  // up to its time-out, and the run still ends with status 0.
  watcher.signal(SIGTERM);
  // In contrast to a failed photograph, which makes the status 1, failed and hung hooks leave it
  // at 0.
  EXPECT_EQ(watcher.waitExit(60), 0) << watcher.err();

  std::vector<json> hooks;
  // Places in the output, counted over all records. Should the clear report be missing, clearAt
  // stays -1 and the comparison at the end fails.
  int tenthAt = -1, clearAt = -1, i = 0;
  for (const json& r : watcher.records()) {
    if (r.value("kind", "") == "hook") {
      hooks.push_back(r);
      if (r["event"] == "clear") clearAt = i;
    } else if (fs::path(r["photo"].get<std::string>()).filename() == "shore10.jpg") {
      tenthAt = i;
    }
    ++i;
  }
  // The suppressed hook is reported too, so two runs and one suppression make three.
  ASSERT_EQ(hooks.size(), 3u) << watcher.out();
  // By photograph: outcomes come as the hooks end, not in the order run.
  std::map<std::string, json> byPhoto;
  for (const json& h : hooks) {
    byPhoto[fs::path(h["photo"].get<std::string>()).filename().string() + " " +
            h["event"].get<std::string>()] = h;
  }
  const json& failed = byPhoto["shore07.jpg detect"];
  EXPECT_EQ(failed["outcome"], "exited") << failed.dump();
  EXPECT_EQ(failed["exit_status"], 3) << failed.dump();
  EXPECT_EQ(byPhoto["shore08.jpg detect"]["outcome"], "suppressed");
  const json& hung = byPhoto["shore09.jpg clear"];
  EXPECT_EQ(hung["outcome"], "signalled") << hung.dump();
  // sleep does not catch SIGTERM, so the first signal ends it and SIGKILL is not needed: timed
  // out, but not killed.
  EXPECT_EQ(hung["signal"], SIGTERM) << hung.dump();
  EXPECT_EQ(hung["timed_out"], true) << hung.dump();
  EXPECT_EQ(hung["killed"], false) << hung.dump();
  EXPECT_GE(hung["duration_ms"].get<double>(), 10000.0) << hung.dump();
  // The photograph after the hanging hook's was processed while it hung.
  EXPECT_LT(tenthAt, clearAt);
}

struct StopCase {
  const char* name;
  int signals;  // sent while a cycle runs, a moment apart
  int status;   // exit status
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class WatchStop : public ::testing::TestWithParam<StopCase> {};

// Stops a watcher in the middle of its third photograph, then starts a second one on the same
// folders. The journal left by the first decides what the second has to do, so the expectations
// are computed from it.
TEST_P(WatchStop, SignalDuringACycleThenARestartGoesOnFromTheJournal) {
  const StopCase& c = GetParam();
  Scene scene(c.name);
  for (int n = 1; n <= 3; ++n) fs::copy_file(kSceneDir / scenePhoto(n), scene.cam / scenePhoto(n));
  {
    Watcher watcher({"--seed", "1", "--threads", "2", "--workdir", scene.work.string(), "--watch",
                     scene.cam.string()},
                    scene.root / "stderr-1.txt");
    // This message appears when the third photograph has been read, so a signal sent on seeing it
    // falls into that cycle. It belongs to the plain text output, which is why this run has no
    // --json.
    const std::string loaded = "'" + (scene.cam / scenePhoto(3)).string() + "' loaded successfully.";
    ASSERT_TRUE(watcher.waitFor([&] { return watcher.out().find(loaded) != std::string::npos; },
                                kRecordWait))
        << watcher.out() << watcher.err();
    for (int i = 0; i < c.signals; ++i) {
      // Apart, or the kernel merges them into one.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      watcher.signal(SIGTERM);
    }
    EXPECT_EQ(watcher.waitExit(30), c.status) << watcher.err();
    if (c.signals == 1) {
      // The cycle under way was finished, model and journal line included.
      const std::string after = watcher.out().substr(watcher.out().find(loaded));
      EXPECT_NE(after.find("Saving data...done."), std::string::npos) << after;
      EXPECT_EQ(scene.journal().size(), 3u);
    }
  }
  EXPECT_EQ(modelRestoreError(scene.work), "") << "ref.xml is not a complete model";
  // Whether the second signal came before the end of the third cycle or not,
  // the journal holds the first photographs in order.
  const std::vector<std::string> journal = scene.journal();
  const std::vector<std::string> all = {"done shore01.jpg", "done shore02.jpg", "done shore03.jpg"};
  // The first two cycles had ended before the third photograph was loaded, so even the abrupt stop
  // must leave their lines.
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal, std::vector<std::string>(all.begin(), all.begin() + journal.size()));

  // The restart takes what was not done, and only that.
  arrive(scene.cam, 4);
  Watcher again({"--json", "--seed", "1", "--threads", "2", "--workdir", scene.work.string(),
                 "--watch", scene.cam.string()},
                scene.root / "stderr-2.txt");
  ASSERT_TRUE(again.waitForRecordOf("shore04.jpg", kRecordWait)) << again.err();
  again.signal(SIGTERM);
  EXPECT_EQ(again.waitExit(30), 0) << again.err();
  std::vector<std::string> names;
  std::vector<int> indices;
  for (const json& r : again.records()) {
    names.push_back(fs::path(r["photo"].get<std::string>()).filename());
    indices.push_back(r["index"]);
    EXPECT_EQ(r["role"], "processed") << "the restart began a new model: " << r.dump();
  }
  std::vector<std::string> expectedNames;
  std::vector<int> expectedIndices;
  // With two lines in the journal the restart has to take photographs 3 and 4 with those indices;
  // with three lines only number 4. The numbering goes on across the restart.
  for (int n = static_cast<int>(journal.size()) + 1; n <= 4; ++n) {
    expectedNames.push_back(scenePhoto(n));
    expectedIndices.push_back(n);
  }
  EXPECT_EQ(names, expectedNames);
  EXPECT_EQ(indices, expectedIndices);
  EXPECT_NE(again.err().find("going on after the"), std::string::npos) << again.err();
  EXPECT_EQ(scene.journal().size(), 4u);
}

// 128 + SIGTERM is 143. waitExit() gives that number both for a child the signal ended and for one
// that exits with 143, so the test accepts either way of stopping.
INSTANTIATE_TEST_SUITE_P(
    Signals, WatchStop,
    ::testing::Values(StopCase{"one_signal_finishes_the_cycle", 1, 0},
                      StopCase{"second_signal_ends_at_once", 2, 128 + SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WatchRun, PollingGivesTheSameDecisionsAsInotify) {
  Scene inotifyScene("inotify"), pollScene("poll");
  for (const Scene* s : {&inotifyScene, &pollScene}) {
    for (int n = 1; n <= 5; ++n) fs::copy_file(kSceneDir / scenePhoto(n), s->cam / scenePhoto(n));
  }
  Watcher byEvents({"--json", "--seed", "1", "--threads", "2", "--workdir",
                    inotifyScene.work.string(), "--watch", inotifyScene.cam.string()},
                   inotifyScene.root / "stderr.txt");
  // --poll asks for looks at intervals even though this folder could deliver events; apart from it
  // and the folders, the two command lines are the same.
  Watcher byLooks({"--json", "--seed", "1", "--threads", "2", "--workdir", pollScene.work.string(),
                   "--watch", pollScene.cam.string(), "--poll", "0.2"},
                  pollScene.root / "stderr.txt");
  for (int n = 6; n <= 10; ++n) {
    // One after the other, as a camera takes them.
    for (Watcher* w : {&byEvents, &byLooks}) {
      // Both watchers must have finished the previous photograph before the next one arrives.
      // Otherwise one look of the polling watcher could find two new files, and their order would
      // no longer be that of arrival.
      ASSERT_TRUE(w->waitForRecordOf(scenePhoto(n - 1), kRecordWait)) << w->err();
    }
    arrive(inotifyScene.cam, n);
    arrive(pollScene.cam, n);
  }
  std::vector<std::string> decisions[2];
  int k = 0;
  for (Watcher* w : {&byEvents, &byLooks}) {
    ASSERT_TRUE(w->waitForRecordOf(scenePhoto(10), kRecordWait)) << w->err();
    w->signal(SIGTERM);
    EXPECT_EQ(w->waitExit(30), 0) << w->err();
    for (const json& r : w->records()) {
      // One line per photograph with name, index, decision and area, so the comparison below
      // covers the order and the measured pixels as well as yes or no.
      decisions[k].push_back(fs::path(r["photo"].get<std::string>()).filename().string() + " " +
                             r["index"].dump() + " " + r["object"].dump() + " " +
                             r["area"].dump());
    }
    ++k;
  }
  // Without the count, two equally short or empty lists would pass as the same decisions.
  EXPECT_EQ(decisions[0].size(), 10u);
  EXPECT_EQ(decisions[0], decisions[1]);
  EXPECT_EQ(byEvents.err(), "");
  EXPECT_EQ(byLooks.err(), "");
}

// The options of the working frame apply to the watched photographs as to
// those of the command line, and a frame they do not fit is a usage error.
TEST(WatchRun, WorkingFrameOptionsApply) {
  {
    Scene scene("work_size");
    for (int n = 1; n <= 3; ++n) fs::copy_file(kSceneDir / scenePhoto(n), scene.cam / scenePhoto(n));
    Watcher watcher({"--json", "--seed", "1", "--work-size", "400x300", "--workdir",
                     scene.work.string(), "--watch", scene.cam.string()},
                    scene.root / "stderr.txt");
    ASSERT_TRUE(watcher.waitForRecordOf(scenePhoto(3), kRecordWait)) << watcher.err();
    watcher.signal(SIGTERM);
    EXPECT_EQ(watcher.waitExit(30), 0) << watcher.err();
    for (const json& r : watcher.records()) {
      // Records with another role are left out of the check.
      if (r["role"] == "processed") {
        EXPECT_EQ(r["work_size"], json({400, 300})) << r.dump();
      }
    }
  }
  {
    Scene scene("rect_outside");
    for (int n = 1; n <= 3; ++n) fs::copy_file(kSceneDir / scenePhoto(n), scene.cam / scenePhoto(n));
    Watcher watcher({"--json", "--rect", "5000,5000,10,10", "--workdir", scene.work.string(),
                     "--watch", scene.cam.string()},
                    scene.root / "stderr.txt");
    // No signal is sent: the watcher has to end by itself once it finds that the rectangle does
    // not fit. The long deadline leaves it time to start and read a photograph first.
    EXPECT_EQ(watcher.waitExit(kRecordWait), kExitUsage) << watcher.err();
    EXPECT_NE(watcher.err().find("--rect"), std::string::npos) << watcher.err();
    // The refused run leaves no trace, so a corrected command line starts from the beginning with
    // all three photographs.
    EXPECT_TRUE(scene.journal().empty());
    EXPECT_FALSE(fs::exists(scene.work / "ref.xml"));
  }
}

// CPU time and wake-ups of the process's threads so far.
struct Usage {
  double cpu_s = 0;
  long switches = 0;
};
Usage usageOf(pid_t pid) {
  Usage usage;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // Each folder here is one thread, so the work of helper threads counts too. With the error code,
  // a process that is gone gives an empty loop and zeros, not an exception.
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::istringstream stat(readFile(task.path() / "stat"));
    std::string text = stat.str();
    // Skips the process number and the name in parentheses, which may hold spaces, so that the
    // remaining fields can be split at white space.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 12) {
      // Field 0 is now the state, the third field of the stat line, so 11 and 12 are the
      // fourteenth and fifteenth: user and system time in clock ticks. At 100 ticks a second, 150
      // and 50 ticks make 2 s.
      usage.cpu_s += (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::istringstream status(readFile(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      // Counts the switches a thread made by waiting and those forced on it: a sleeping thread
      // adds to the first when it wakes and waits again, a spinning one mostly to the second.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        usage.switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return usage;
}

TEST(WatchRun, IdleCostsNothing) {
  Scene eventsScene("inotify"), looksScene("poll");
  // The hook never runs, since no photograph arrives. It is there so that whatever the watcher
  // sets up for hooks is part of the idle cost.
  Watcher byEvents({"--workdir", eventsScene.work.string(), "--watch", eventsScene.cam.string(),
                    "--on-detect", "true"},
                   eventsScene.root / "stderr.txt");
  Watcher byLooks({"--workdir", looksScene.work.string(), "--watch", looksScene.cam.string(),
                   "--poll", "2", "--on-detect", "true"},
                  looksScene.root / "stderr.txt");
  // Past start-up; then ten idle seconds.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Only the difference between two readings counts, so the work of starting up is left out.
  const Usage events0 = usageOf(byEvents.pid()), looks0 = usageOf(byLooks.pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const Usage events1 = usageOf(byEvents.pid()), looks1 = usageOf(byLooks.pid());
  // The CPU time is only printed, for whoever reads the log; the limits below are on the wake-ups.
  std::printf("10 idle seconds: inotify %.3f s CPU, %ld wake-ups; poll every 2 s %.3f s CPU, "
              "%ld wake-ups\n",
              events1.cpu_s - events0.cpu_s, events1.switches - events0.switches,
              looks1.cpu_s - looks0.cpu_s, looks1.switches - looks0.switches);
  // Waiting for events wakes nothing; polling wakes once per look (5) and
  // never spins.
  EXPECT_LE(events1.switches - events0.switches, 5);
  // Five looks in ten seconds leave room for a few switches each, while a loop without a pause
  // would exceed 20 at once.
  EXPECT_LE(looks1.switches - looks0.switches, 20);
  for (Watcher* w : {&byEvents, &byLooks}) {
    // SIGINT, as from Ctrl-C, has to end an idle watcher as cleanly as SIGTERM does in the other
    // tests.
    w->signal(SIGINT);
    EXPECT_EQ(w->waitExit(30), 0) << w->err();
  }
}

// ---------------------------------------------------------------------------
// Usage errors: one line, status 2, before anything is written.

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "CAM" is the watched folder
  const char* message;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class WatchUsage : public ::testing::TestWithParam<UsageCase> {};

// Calls runBatch() in the test process with string streams, so the message can be read directly.
// Should a case be accepted by mistake, the call would start watching instead of returning.
TEST_P(WatchUsage, IsOneLineAndStatus2BeforeAnyWork) {
  const UsageCase& c = GetParam();
  Scene scene(c.name);
  std::vector<std::string> args = {"scenewatch-batch", "--workdir", scene.work.string()};
  // The scratch folder does not exist yet when the table is built, so "CAM" stands for it there
  // and is replaced here.
  for (const std::string& a : c.args) args.push_back(a == "CAM" ? scene.cam.string() : a);
  std::ostringstream out, err;
  const int status = runBatch(args, BatchStreams{out, err, false, false});
  const std::string message = err.str();
  EXPECT_EQ(status, kExitUsage) << message;
  EXPECT_NE(message.find(c.message), std::string::npos) << message;
  // Exactly one line break: the message is a single complete line, without a usage text after it.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_TRUE(fs::is_empty(scene.work)) << "something was written";
}

// Each row has one thing wrong. Those about a value or a hook name an existing folder through CAM,
// and those without --watch give two photographs, so that no other error can be reported first.
INSTANTIATE_TEST_SUITE_P(
    Options, WatchUsage,
    ::testing::Values(
        UsageCase{"no_folder", {"--watch", "/nonexistent/cam"}, "is not an existing folder"},
        UsageCase{"pattern_without_watch", {"--pattern", "*.jpg", "a.jpg", "b.jpg"},
                  "--pattern is an option of --watch"},
        UsageCase{"hook_without_watch", {"--on-detect", "true", "a.jpg", "b.jpg"},
                  "--on-detect is an option of --watch"},
        UsageCase{"poll_zero", {"--watch", "CAM", "--poll", "0"}, "above 0"},
        UsageCase{"poll_word", {"--watch", "CAM", "--poll", "often"}, "number of seconds"},
        UsageCase{"unknown_placeholder", {"--watch", "CAM", "--on-detect", "echo %q"},
                  "unknown placeholder %q"},
        UsageCase{"program_not_found", {"--watch", "CAM", "--on-clear", "no-such-hook-xyz %f"},
                  "not found on PATH"},
        UsageCase{"open_quote", {"--watch", "CAM", "--on-detect", "echo 'open"}, "not closed"},
        UsageCase{"shell_pipe", {"--watch", "CAM", "--on-detect", "echo %f | mail ops"},
                  "shell operator"},
        UsageCase{"no_hook_jobs", {"--watch", "CAM", "--hook-jobs", "0"}, "from 1 to 64"},
        UsageCase{"negative_timeout", {"--watch", "CAM", "--hook-timeout", "-1"}, "seconds"},
        UsageCase{"cooldown_word", {"--watch", "CAM", "--cooldown", "soon"}, "seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WatchOptions, EveryOptionReachesTheOptions) {
  // A folder that is sure to exist, because --watch refuses one that does not.
  const std::string dir = fs::temp_directory_path().string();
  Options options;
  // Covers both spellings, "--pattern x" and "--pattern=x"; repeated patterns add up in the order
  // given and do not replace each other.
  const CommandLine parsed = parseCommandLine(
      Tool::kBatch,
      {"scenewatch-batch", "--watch", dir, "--pattern", "*.jpg", "--pattern=cam-*", "--poll",
       "0.5", "--on-detect", "echo %f", "--on-clear", "", "--cooldown", "600", "--hook-jobs",
       "4", "--hook-timeout", "2.5"},
      options);
  ASSERT_EQ(parsed.action, CommandLineAction::kRun) << parsed.error;
  EXPECT_EQ(options.watch_dir, dir);
  EXPECT_TRUE(options.photos.empty());  // optional with --watch
  EXPECT_EQ(options.patterns, (std::vector<std::string>{"*.jpg", "cam-*"}));
  EXPECT_EQ(options.poll_s, std::optional<double>(0.5));
  EXPECT_EQ(options.on_detect, "echo %f");
  EXPECT_EQ(options.on_clear, "");  // an empty hook is none
  EXPECT_EQ(options.cooldown_s, 600);
  EXPECT_EQ(options.hook_jobs, 4);
  EXPECT_EQ(options.hook_timeout_s, 2.5);

  // The interactive tool shares the parser, so it has to refuse the option by name and say which
  // tool has it.
  Options window;
  const CommandLine refused = parseCommandLine(Tool::kInteractive, {"scenewatch", "--watch", dir},
                                               window);
  EXPECT_EQ(refused.action, CommandLineAction::kUsageError);
  EXPECT_NE(refused.error.find("--watch is an option of scenewatch-batch only"), std::string::npos)
      << refused.error;
}

}  // namespace
