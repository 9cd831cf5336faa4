// The hooks' command lines, placeholders and runner: real child processes,
// every wait bounded by a deadline.
#include "app/hooks.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_dir.h"

namespace {

using Kind = HookOutcome::Kind;

// One row of the splitting table. An empty `words` means the line must be refused, so the table
// cannot express a line that splits into no words; the empty line and the blank one stand in it as
// refusals.
struct SplitCase {
  const char* line;
  std::vector<std::string> words;  // empty: refused
};

// GoogleTest finds this overload through the argument's namespace and prints the command line when
// a case fails, not the raw bytes of the struct. It must stay in the same namespace as SplitCase.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// The sign of a refusal is the pair of false and a reason: a refusal without an error text fails
// too, because the user would have nothing to go by.
TEST_P(SplitTest, SplitsAsAShellWouldOrRefuses) {
  const SplitCase& c = GetParam();
  std::vector<std::string> words;
  std::string error;
  const bool ok = splitCommandWords(c.line, words, error);
  if (c.words.empty()) {
    EXPECT_FALSE(ok) << "line: " << c.line;
    EXPECT_FALSE(error.empty());
  } else {
    ASSERT_TRUE(ok) << "line: " << c.line << ": " << error;
    EXPECT_EQ(words, c.words) << "line: " << c.line;
  }
}

// Inside double quotes a backslash is dropped only before a character it can escape, so \$5 gives
// $5 while \a keeps its backslash. Quotes that touch a word add to it (x'' is x), while quotes
// standing alone make an empty word, so `x'' "" ''` has three words. A backslash before a line
// break joins the two lines.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitTest,
    ::testing::Values(
        SplitCase{"notify-send  found\t%f", {"notify-send", "found", "%f"}},
        SplitCase{"mail -s 'Object at the shelf' ops", {"mail", "-s", "Object at the shelf", "ops"}},
        SplitCase{R"(say "it's \"here\" \$5 \\ \a")", {"say", R"(it's "here" $5 \ \a)"}},
        SplitCase{R"(a\ b c\'d)", {"a b", "c'd"}},
        SplitCase{"x'' \"\" ''", {"x", "", ""}},
        SplitCase{"x\"y\"'z'w", {"xyzw"}},
        SplitCase{"one\\\ntwo", {"onetwo"}},
        SplitCase{"\"two\nlines\"", {"two\nlines"}},
        SplitCase{"'a|b;c>d $HOME `x` #'", {"a|b;c>d $HOME `x` #"}},
        SplitCase{"a#b 100%", {"a#b", "100%"}},
        // Refused: what only a shell could do, and broken quoting.
        SplitCase{"'open", {}}, SplitCase{"\"open", {}}, SplitCase{"end\\", {}},
        SplitCase{"", {}}, SplitCase{" \t\n", {}}, SplitCase{"a | b", {}},
        SplitCase{"a > log", {}}, SplitCase{"a; b", {}}, SplitCase{"a & ", {}},
        SplitCase{"echo $HOME", {}}, SplitCase{"echo \"$HOME\"", {}},
        SplitCase{"echo `id`", {}}, SplitCase{"echo (x)", {}}, SplitCase{"echo #x", {}}));

TEST(PlaceholderTest, KnownOnesExpandInsideWordsAndUnknownOnesAreRefused) {
  HookValues v;
  v.photo = "/srv/cam/a b.jpg";
  v.position = 7;
  v.area = 1234;
  v.x = 10;
  v.y = 20;
  v.width = 30;
  v.height = 40;
  v.time = "2026-12-24T10:15:00Z";
  v.results = "/srv/runs/07-a b";
  // Expansion is one pass from left to right. In "%xx%y+%w+%h" the second x is plain text, which
  // gives 10x20+30+40, and "%%f" ends as "%f" because the percent sign it produces is not looked
  // at again.
  const std::pair<const char*, const char*> cases[] = {
      {"%f", "/srv/cam/a b.jpg"},     {"n=%n,a=%a", "n=7,a=1234"},
      {"%xx%y+%w+%h", "10x20+30+40"}, {"at %t", "at 2026-12-24T10:15:00Z"},
      {"[%r]", "[/srv/runs/07-a b]"}, {"100%%", "100%"},
      {"%%f", "%f"},                  {"plain", "plain"},
  };
  for (const auto& [word, expected] : cases) {
    EXPECT_EQ(checkPlaceholders(word), std::nullopt) << word;
    EXPECT_EQ(expandPlaceholders(word, v), expected) << word;
  }
  // Placeholder names are case-sensitive, so %F is not %f. "%%%" is an escaped percent sign
  // followed by one with nothing after it, the same error as in "x%".
  for (const char* bad : {"%q", "x%", "%F", "%%%", "%1"}) {
    EXPECT_NE(checkPlaceholders(bad), std::nullopt) << bad;
  }
}

// Parse() fixes the words before any value is known and Expand() fills them in afterwards, so
// quotes, spaces and semicolons in a file name are plain characters and cannot start a new
// argument.
TEST(HookCommandTest, ValuesStayOneArgumentWhateverTheyHold) {
  std::string error;
  const auto command = HookCommand::Parse("echo 'photo: %f' %n", "/usr/bin:/bin", error);
  ASSERT_TRUE(command) << error;
  HookValues v;
  v.photo = "x'; rm -rf \"$HOME\" #.jpg";
  v.position = 3;
  const std::vector<std::string> argv = command->Expand(v);
  ASSERT_EQ(argv.size(), 3u);
  // Parse() has turned the bare name into a path. Only its last part is compared, as echo may be
  // found in either of the two folders.
  EXPECT_EQ(argv[0].substr(argv[0].rfind('/')), "/echo");
  EXPECT_EQ(argv[1], "photo: x'; rm -rf \"$HOME\" #.jpg");
  EXPECT_EQ(argv[2], "3");
}

TEST(HookCommandTest, RefusesUnknownPlaceholdersAndMissingPrograms) {
  // Each reason is a piece of the expected message. A placeholder as the program is refused
  // because the program is looked up while parsing, when there is no value to put there.
  const std::pair<const char*, const char*> cases[] = {
      {"echo %q", "unknown placeholder %q"},
      {"no-such-program-scenewatch %f", "not found on PATH"},
      {"/no/such/program", "not found or not executable"},
      {"%f", "cannot hold a placeholder"},
      {"echo 'open", "not closed"},
  };
  for (const auto& [line, reason] : cases) {
    std::string error;
    EXPECT_FALSE(HookCommand::Parse(line, "/usr/bin:/bin", error)) << line;
    EXPECT_NE(error.find(reason), std::string::npos) << line << ": " << error;
  }
}

TEST(FindProgramTest, SearchesThePathListAsExecvpDoes) {
  const std::filesystem::path dir = freshTestDir("watch");
  const std::string tool = (dir / "tool").string();
  const std::string plain = (dir / "plain").string();
  // The two files differ in their permission bits, set below: both exist, but only `tool` may be
  // executed. Neither is ever run.
  std::ofstream(tool) << "#!/bin/sh\n";
  std::ofstream(plain) << "text\n";
  ::chmod(tool.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  // A folder normally carries execute bits as well, so a check of the permission alone would
  // accept it; the search has to ask for a regular file too.
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(findProgram("tool", "/nonexistent:" + dir.string()), tool);
  EXPECT_EQ(findProgram("plain", dir.string()), std::nullopt);  // not executable
  EXPECT_EQ(findProgram("sub", dir.string()), std::nullopt);    // a folder
  EXPECT_EQ(findProgram(tool, ""), tool);                       // a path is not searched
  EXPECT_EQ(findProgram("tool", "/nonexistent"), std::nullopt);
  EXPECT_EQ(findProgram("", dir.string()), std::nullopt);
}

// ---------------------------------------------------------------------------
// The runner.

// Waits for `count` outcomes, at most `seconds`.
std::vector<HookOutcome> waitForOutcomes(HookRunner& runner, std::size_t count, double seconds) {
  std::vector<HookOutcome> all;
  // The deadline is set once, and each poll() gets only the time left until then, so outcomes that
  // trickle in do not extend the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (all.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    // What has come so far is still returned. Callers therefore check the size before they index
    // into the result.
    if (left <= 0) {
      ADD_FAILURE() << "only " << all.size() << " of " << count << " hook outcomes came within "
                    << seconds << " s";
      break;
    }
    pollfd p{runner.notifyFd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) > 0) {
      // One wake-up can bring several outcomes, so the result may hold more than `count`. A poll()
      // that times out or is interrupted just leads back to the check of the time left.
      for (HookOutcome& o : runner.TakeOutcomes()) all.push_back(std::move(o));
    }
  }
  return all;
}

// sh -c gives the first argument after the script to $0. "hook" fills that place, so whatever a
// test appends to argv arrives in the script as $1, $2 and so on.
HookJob shellJob(const std::string& script, const std::string& photo = "p.jpg") {
  HookJob job;
  job.event = "detect";
  job.photo = photo;
  job.position = 1;
  job.argv = {"/bin/sh", "-c", script, "hook"};
  return job;
}

// A file that cannot be opened reads as empty text, so callers that need the file check for that.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HookRunnerTest, HookGetsItsInputEnvironmentAndArguments) {
  const std::filesystem::path dir = freshTestDir("watch");
  const std::string out = (dir / "seen.txt").string();
  HookJob job = shellJob("cat > \"$1\"; echo; echo \"arg=$2\"; env | grep '^SCENEWATCH_' | sort",
                         "x.jpg");
  // The braces send the output of the whole script to $1 in append mode. That matters because cat
  // truncates and writes the same file through a descriptor of its own: without appending, the
  // later lines would start at offset 0 and overwrite the input just recorded. The bare echo ends
  // the input's line, which has no line break.
  job.argv = {"/bin/sh", "-c", "{ " + job.argv[2] + "; } >> \"$1\"", "hook", out, "a b"};
  job.environment = {"SCENEWATCH_PHOTO=x.jpg", "SCENEWATCH_AREA=321", "SCENEWATCH_EVENT=detect"};
  job.input = "{\"photo\":\"x.jpg\"}";
  ::setenv("SCENEWATCH_EVENT", "stale", 1);  // replaced, not doubled
  HookRunner runner(HookLimits{});
  runner.Submit(job);
  const std::vector<HookOutcome> outcomes = waitForOutcomes(runner, 1, 20);
  ::unsetenv("SCENEWATCH_EVENT");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, Kind::kExited) << outcomes[0].error;
  EXPECT_EQ(outcomes[0].exit_status, 0);
  EXPECT_FALSE(outcomes[0].timed_out);
  // The variables come sorted, so a stale SCENEWATCH_EVENT handed on beside the new one would show
  // up as an extra line here.
  EXPECT_EQ(readAll(out),
            "{\"photo\":\"x.jpg\"}\narg=a b\nSCENEWATCH_AREA=321\nSCENEWATCH_EVENT=detect\n"
            "SCENEWATCH_PHOTO=x.jpg\n");
}

TEST(HookRunnerTest, ReportsExitStatusSignalsAndSpawnFailures) {
  HookRunner runner(HookLimits{4, 16, 20, 5});
  runner.Submit(shellJob("exit 3", "three"));
  runner.Submit(shellJob("kill -USR1 $$", "usr1"));
  HookJob missing = shellJob("");
  missing.photo = "missing";
  // No such program exists, so this must come back as "not started" with a reason, not as the exit
  // status of some shell.
  missing.argv = {"/nonexistent/hook"};
  runner.Submit(missing);
  // A hook that never reads a large input and is gone before it is written:
  // the write fails, the tool does not die of SIGPIPE.
  HookJob deaf = shellJob("exit 0", "deaf");
  // 1 << 20 is 1048576 bytes, far more than a pipe holds by default on Linux, so the input cannot
  // simply disappear into the pipe's buffer.
  deaf.input.assign(1 << 20, 'x');
  runner.Submit(deaf);
  std::vector<HookOutcome> outcomes = waitForOutcomes(runner, 4, 20);
  ASSERT_EQ(outcomes.size(), 4u);
  // Hooks that run side by side end in no fixed order, so the outcomes are looked up by
  // photograph.
  std::map<std::string, HookOutcome> byPhoto;
  for (const HookOutcome& o : outcomes) byPhoto[o.photo] = o;
  EXPECT_EQ(byPhoto["three"].kind, Kind::kExited);
  EXPECT_EQ(byPhoto["three"].exit_status, 3);
  EXPECT_EQ(byPhoto["usr1"].kind, Kind::kSignalled);
  EXPECT_EQ(byPhoto["usr1"].signal, SIGUSR1);
  EXPECT_EQ(byPhoto["missing"].kind, Kind::kNotStarted);
  EXPECT_FALSE(byPhoto["missing"].error.empty());
  EXPECT_EQ(byPhoto["deaf"].kind, Kind::kExited);
  EXPECT_EQ(byPhoto["deaf"].exit_status, 0);
}

// True when `pid` is a process that has not ended (zombies have).
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the search is for the last one. The state letter follows after one space: in "42 (sh) S 1" the
  // parenthesis is at 6 and the S at 8.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

struct TimeoutCase {
  const char* name;
  const char* script;
  int signal;   // what ended it
  bool killed;  // needed SIGKILL
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class HookTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(HookTimeoutTest, EndsHooksThatOutliveTheirTimeOut) {
  const TimeoutCase& c = GetParam();
  const std::filesystem::path dir = freshTestDir("watch", c.name);
  const std::string pidFile = (dir / "child.pid").string();
  // The script's own child records its pid: the whole group must end.
  HookJob job = shellJob(std::string(c.script) + " & echo $! > \"$1\"; wait");
  job.argv.push_back(pidFile);
  // Both times are 0.3 s, far below the 30 s the scripts sleep, so an outcome can only come from
  // the runner ending the hook.
  HookRunner runner(HookLimits{1, 4, 0.3, 0.3});
  runner.Submit(job);
  const std::vector<HookOutcome> outcomes = waitForOutcomes(runner, 1, 20);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].timed_out);
  EXPECT_EQ(outcomes[0].killed, c.killed);
  EXPECT_EQ(outcomes[0].kind, Kind::kSignalled);
  EXPECT_EQ(outcomes[0].signal, c.signal);
  const std::string text = readAll(pidFile);
  ASSERT_FALSE(text.empty());
  const pid_t child = std::stoi(text);
  // The group's other member is gone too: no process, or a zombie waiting
  // for whoever inherited it to reap it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (isRunning(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(isRunning(child)) << "the hook's child " << child << " still runs";
}

// An ignored signal stays ignored in child processes, so in the second case neither the shell nor
// its sleep reacts to SIGTERM and only SIGKILL ends them.
INSTANTIATE_TEST_SUITE_P(
    Hooks, HookTimeoutTest,
    ::testing::Values(TimeoutCase{"sleeper", "sleep 30", SIGTERM, false},
                      TimeoutCase{"deaf", "trap '' TERM; sleep 30", SIGKILL, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HookRunnerTest, RunsAtMostJobsAtOnceAndDropsWhatOverflowsTheQueue) {
  // One hook at a time and room for two waiting.
  HookRunner runner(HookLimits{1, 2, 20, 5});
  runner.Submit(shellJob("sleep 0.5", "first"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The first hook must have left the queue before the others are submitted; otherwise it would
  // still take one of the two places and "third" would be dropped.
  while (runner.running() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(runner.running(), 1) << "the first hook did not start within 10 s";
  EXPECT_TRUE(runner.Submit(shellJob("exit 0", "second")));
  EXPECT_TRUE(runner.Submit(shellJob("exit 0", "third")));
  EXPECT_FALSE(runner.Submit(shellJob("exit 0", "fourth")));
  // The highest value seen while polling every 2 ms. The first hook sleeps for 0.5 s, long enough
  // for the loop to catch it running.
  int most = 0;
  std::vector<HookOutcome> all;
  while (all.size() < 4 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
    most = std::max(most, runner.running());
    for (HookOutcome& o : runner.TakeOutcomes()) all.push_back(std::move(o));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(most, 1);
  // The dropped one is known at once; the others end in the order queued.
  EXPECT_EQ(all[0].photo, "fourth");
  EXPECT_EQ(all[0].kind, Kind::kDropped);
  EXPECT_EQ(all[1].photo, "first");
  EXPECT_EQ(all[2].photo, "second");
  EXPECT_EQ(all[3].photo, "third");
}

TEST(HookRunnerTest, FinishWaitsForRunningHooksAndDropsQueuedOnes) {
  const std::filesystem::path dir = freshTestDir("watch");
  const std::string done = (dir / "done").string();
  HookRunner runner(HookLimits{1, 4, 20, 5});
  HookJob slow = shellJob("sleep 0.3; touch \"$1\"", "slow");
  slow.argv.push_back(done);
  runner.Submit(slow);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runner.running() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(runner.running(), 1);
  runner.Submit(shellJob("exit 0", "queued"));
  runner.Finish();
  EXPECT_TRUE(std::filesystem::exists(done)) << "finish() returned before the hook ended";
  EXPECT_EQ(runner.running(), 0);
  // A job refused after Finish() still leaves a "dropped" outcome, which is why three are expected
  // below.
  EXPECT_FALSE(runner.Submit(shellJob("exit 0", "late")));
  std::map<std::string, HookOutcome> byPhoto;
  for (const HookOutcome& o : runner.TakeOutcomes()) byPhoto[o.photo] = o;
  ASSERT_EQ(byPhoto.size(), 3u);
  EXPECT_EQ(byPhoto["slow"].kind, Kind::kExited);
  EXPECT_EQ(byPhoto["queued"].kind, Kind::kDropped);
  EXPECT_EQ(byPhoto["late"].kind, Kind::kDropped);
}

}  // namespace
