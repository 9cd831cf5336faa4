// Tests of the command line shared by the front ends (app/options.h): the
// values each option stores, the one-line errors of bad values, what each
// tool takes and lists in --help, and the interactive tool's own exits
// (help, version, usage error, no display) as a shell sees them.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/options.h"
#include "file_util.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

// Puts the tool's own name in front of the arguments, because `parseCommandLine` and
// `readCommandLine` take a list laid out like argv. Without it the first real argument would sit
// in the program's place. `args` is taken by value, so the vector kept in the test case stays as
// it was and can be used again for a second parse.
std::vector<std::string> WithProgram(Tool tool, std::vector<std::string> args) {
  args.insert(args.begin(), toolName(tool));
  return args;
}

// ---------------------------------------------------------------------------
// Good command lines: what lands in the options.

struct GoodCase {
  // Doubles as the test's name suffix through the lambda at the end of the suite, so it must be
  // unique within the suite and hold only letters, digits and underscores.
  const char* label;
  Tool tool;
  // The words after the program name, already split as a shell would split them; `WithProgram`
  // adds the name.
  std::vector<std::string> args;
  // Expected fields; the others must keep their defaults.
  std::vector<std::string> photos;
  bool load = false;
  bool json = false;
  // 0 stands for "no --threads given". It cannot be confused with a given count, since the command
  // line accepts only 1 to 1024.
  int threads = 0;
  // Optional because 0 is a valid seed: `--seed=0` must store 0, while a command line without the
  // option must leave no value at all.
  std::optional<std::uint32_t> seed;
  std::string work_dir = ".";
  std::string keep_results;
  // The options as they are echoed back, one string each in a single form: `--seed=0` is expected
  // as `--seed 0`, and a value with a space comes back in single quotes. Photographs and other
  // plain words never appear here.
  std::vector<std::string> given;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// `GoodCase`. With it a failure shows the label rather than a dump of the struct's bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.label; }

class GoodCommandLine : public ::testing::TestWithParam<GoodCase> {};

// Parses one good command line and compares every field listed in `GoodCase`, including those the
// case leaves at their defaults, so an option that also changed another listed field would be
// noticed.
TEST_P(GoodCommandLine, StoresEveryValue) {
  const GoodCase& c = GetParam();
  Options options;
  const CommandLine parsed = parseCommandLine(c.tool, WithProgram(c.tool, c.args), options);
  // An assertion rather than an expectation: if the parse did not end in a run, the comparisons
  // below would only add noise to the real error.
  ASSERT_EQ(parsed.action, CommandLineAction::kRun) << parsed.error;
  EXPECT_EQ(options.photos, c.photos);
  EXPECT_EQ(options.load, c.load);
  EXPECT_EQ(options.json, c.json);
  EXPECT_EQ(options.threads, c.threads);
  // An absent expected seed equals only an absent stored one, so a seed stored without being asked
  // for fails here even if it is 0.
  EXPECT_EQ(options.session.ransac_seed, c.seed);
  EXPECT_EQ(options.session.work_dir, c.work_dir);
  EXPECT_EQ(options.keep_results, c.keep_results);
  EXPECT_EQ(options.given, c.given);
  std::string error;
  // The parser and `Check` have to agree: whatever the parser accepts for a tool must also pass
  // `Check` for that same tool.
  EXPECT_TRUE(options.Check(c.tool, &error)) << error;
}

// A folder that exists is needed because `--workdir` refuses a missing one. The cases below expect
// the path back without quotes, so they presume a temporary path that needs none, for example one
// without spaces.
const std::string kTmp = fs::temp_directory_path().string();

// The limits are taken at their last good value: 4294967295 is the largest 32-bit seed and 1024
// the most threads. For `--seed 1 --threads 2 --seed=2` the stored seed is 2 and the echo is
// `--threads 2`, `--seed 2`: the first seed's entry is dropped and the new one goes to the end. A
// repeated flag, in contrast, is echoed twice. Batch cases with a single photograph carry
// `--load`, since without it two are required.
INSTANTIATE_TEST_SUITE_P(
    Options, GoodCommandLine,
    ::testing::Values(
        GoodCase{"batch_photos_only", Tool::kBatch, {"a.jpg", "b.jpg"}, {"a.jpg", "b.jpg"},
                 false, false, 0, std::nullopt, ".", "", {}},
        GoodCase{"batch_every_option",
                 Tool::kBatch,
                 {"--load", "--json", "--threads", "3", "--seed", "4294967295", "--workdir",
                  kTmp, "--keep-results", "kept", "a.jpg"},
                 {"a.jpg"},
                 /*load=*/true,
                 /*json=*/true,
                 /*threads=*/3,
                 /*seed=*/4294967295u,
                 /*work_dir=*/kTmp,
                 /*keep_results=*/"kept",
                 {"--load", "--json", "--threads 3", "--seed 4294967295", "--workdir " + kTmp,
                  "--keep-results kept"}},
        GoodCase{"batch_equals_form_and_mixed_order",
                 Tool::kBatch,
                 {"a.jpg", "--seed=0", "b.jpg", "--threads=1024"},
                 {"a.jpg", "b.jpg"},
                 false,
                 false,
                 1024,
                 0u,
                 ".",
                 "",
                 {"--seed 0", "--threads 1024"}},
        GoodCase{"batch_double_dash_ends_options", Tool::kBatch, {"--", "--json", "-"},
                 {"--json", "-"}, false, false, 0, std::nullopt, ".", "", {}},
        GoodCase{"batch_last_value_is_in_force",
                 Tool::kBatch,
                 {"--seed", "1", "--threads", "2", "--seed=2", "a", "b"},
                 {"a", "b"},
                 false,
                 false,
                 2,
                 2u,
                 ".",
                 "",
                 {"--threads 2", "--seed 2"}},
        GoodCase{"batch_flag_repeated", Tool::kBatch, {"--load", "--load", "a.jpg"}, {"a.jpg"},
                 true, false, 0, std::nullopt, ".", "", {"--load", "--load"}},
        GoodCase{"batch_value_with_a_space_shown_quoted",
                 Tool::kBatch,
                 {"--keep-results", "my results", "a.jpg", "b.jpg"},
                 {"a.jpg", "b.jpg"},
                 false,
                 false,
                 0,
                 std::nullopt,
                 ".",
                 "my results",
                 {"--keep-results 'my results'"}},
        GoodCase{"interactive_nothing", Tool::kInteractive, {}, {}, false, false, 0,
                 std::nullopt, ".", "", {}},
        GoodCase{"interactive_words_are_collected_and_ignored",
                 Tool::kInteractive,
                 {"scene1", "-", "x.jpg"},
                 {"scene1", "-", "x.jpg"},
                 false,
                 false,
                 0,
                 std::nullopt,
                 ".",
                 "",
                 {}},
        GoodCase{"interactive_shared_options",
                 Tool::kInteractive,
                 {"--seed", "7", "word", "--threads", "2", "--load", "--workdir", kTmp},
                 {"word"},
                 true,
                 false,
                 2,
                 7u,
                 kTmp,
                 "",
                 {"--seed 7", "--threads 2", "--load", "--workdir " + kTmp}}),
    [](const ::testing::TestParamInfo<GoodCase>& info) { return info.param.label; });

// The camera options: what each form of value stores.
struct FrameCase {
  const char* label;
  std::vector<std::string> args;
  // Holds one of two forms: `1024x768` fills width and height and leaves `longer_side` 0, while
  // `1000` fills only `longer_side` and leaves the other two 0.
  WorkSize work_size;
  // No value means `--rect` was not given. `--rect all` is different: it stores a
  // default-constructed `RectSpec`, so the two can be told apart later.
  std::optional<RectSpec> rect;
  // The number is kept as typed with a flag for its unit: `0.5%` is {0.5, true}, not 0.005, and
  // `250` is {250, false}.
  MinArea min_area;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.label; }

class FrameCommandLine : public ::testing::TestWithParam<FrameCase> {};

// Runs each case through both tools, since these options are shared and must store the same values
// in each.
TEST_P(FrameCommandLine, StoresTheFrameOptions) {
  const FrameCase& c = GetParam();
  for (const Tool tool : {Tool::kBatch, Tool::kInteractive}) {
    // Created anew for each tool; otherwise values left by the first parse could hide an option
    // that the second tool fails to store.
    Options options;
    std::vector<std::string> args = c.args;
    // Two names satisfy the batch tool, which refuses fewer than two photographs without `--load`.
    // The interactive tool merely collects them as words.
    args.push_back("a.jpg");
    args.push_back("b.jpg");
    const CommandLine parsed = parseCommandLine(tool, WithProgram(tool, args), options);
    ASSERT_EQ(parsed.action, CommandLineAction::kRun) << parsed.error;
    const FrameOptions& f = options.session.frame;
    EXPECT_EQ(f.work_size.width, c.work_size.width);
    EXPECT_EQ(f.work_size.height, c.work_size.height);
    EXPECT_EQ(f.work_size.longer_side, c.work_size.longer_side);
    // Must stop the test on a mismatch, because the lines below dereference `f.rect` after
    // checking only `c.rect`.
    ASSERT_EQ(f.rect.has_value(), c.rect.has_value());
    if (c.rect) {
      EXPECT_EQ(f.rect->unit, c.rect->unit);
      // Exact comparison of fractions works here because the fractional values used, 12.5 and 0.5,
      // have exact binary forms, so parsed text and literal give the same number.
      EXPECT_EQ(f.rect->x, c.rect->x);
      EXPECT_EQ(f.rect->y, c.rect->y);
      EXPECT_EQ(f.rect->width, c.rect->width);
      EXPECT_EQ(f.rect->height, c.rect->height);
    }
    EXPECT_EQ(f.min_area.value, c.min_area.value);
    EXPECT_EQ(f.min_area.percent, c.min_area.percent);
  }
}

constexpr auto kPx = RectSpec::Unit::kPixels;
constexpr auto kPct = RectSpec::Unit::kPercent;

// The last case places the rectangle flush with the frame's far corner: 700 + 100 = 800 and 500 +
// 100 = 600, the largest extent that still lies wholly inside 800x600. The percent case also
// covers a number without a leading digit, `.5%`, which must read as 0.5.
INSTANTIATE_TEST_SUITE_P(
    Options, FrameCommandLine,
    ::testing::Values(
        FrameCase{"defaults", {}, {}, std::nullopt, {}},
        FrameCase{"work_size_longer_side", {"--work-size", "1000"}, {0, 0, 1000}, std::nullopt,
                  {}},
        FrameCase{"work_size_exact", {"--work-size=1024x768"}, {1024, 768, 0}, std::nullopt, {}},
        FrameCase{"work_size_capital_x", {"--work-size", "640X480"}, {640, 480, 0},
                  std::nullopt, {}},
        FrameCase{"rect_pixels", {"--rect", "0,10,640,440"}, {}, RectSpec{kPx, 0, 10, 640, 440},
                  {}},
        FrameCase{"rect_percent", {"--rect", "10%,12.5%,80%,.5%"}, {},
                  RectSpec{kPct, 10, 12.5, 80, 0.5}, {}},
        FrameCase{"rect_all", {"--rect", "all"}, {}, RectSpec{}, {}},
        FrameCase{"min_area_pixels", {"--min-area", "250"}, {}, std::nullopt, {250, false}},
        FrameCase{"min_area_percent", {"--min-area", "0.5%"}, {}, std::nullopt, {0.5, true}},
        FrameCase{"exact_size_and_rect_fitting_it",
                  {"--work-size", "800x600", "--rect", "700,500,100,100"},
                  {800, 600, 0},
                  RectSpec{kPx, 700, 500, 100, 100},
                  {}}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Bad command lines: one line naming the option and what it expects.

struct BadCase {
  const char* label;
  Tool tool;
  std::vector<std::string> args;
  // Matched as a substring. Long texts pin the wording of a message, while a short one such as
  // `--threads` only requires that the option be named.
  const char* message;  // part of the error
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

class BadCommandLine : public ::testing::TestWithParam<BadCase> {};

// Checks the same bad command line at two levels: the bare error from `parseCommandLine`, then the
// text and exit status that `readCommandLine` makes of it.
TEST_P(BadCommandLine, IsOneLineNamingTheProblem) {
  const BadCase& c = GetParam();
  Options options;
  const CommandLine parsed = parseCommandLine(c.tool, WithProgram(c.tool, c.args), options);
  ASSERT_EQ(parsed.action, CommandLineAction::kUsageError);
  EXPECT_NE(parsed.error.find(c.message), std::string::npos) << parsed.error;
  // The message quotes what the user typed, so a line break inside a value could split it in two.
  // Control characters must therefore come out escaped: a newline becomes the four characters
  // `\x0A`.
  EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  EXPECT_EQ(parsed.error.find('\r'), std::string::npos) << parsed.error;

  // The front end's form: the tool's name first, one line, status 2,
  // nothing on standard output.
  Options again;
  std::ostringstream out, err;
  // Gets its own `Options`, so nothing stored by the parse above takes part, and string streams in
  // place of the process's output, so both can be compared.
  EXPECT_EQ(readCommandLine(c.tool, WithProgram(c.tool, c.args), again, out, err), kExitUsage);
  EXPECT_EQ(out.str(), "");
  // Compared in full, which also fixes who adds what: the parser's error holds neither the tool's
  // name nor the final newline, and `readCommandLine` adds both.
  EXPECT_EQ(err.str(), std::string(toolName(c.tool)) + ": " + parsed.error + "\n");
}

// Batch cases mostly end in `a` and `b` so that a lack of photographs is not the error reported.
// Several values lie one step past a limit: 1025 threads, or seed 4294967296, which is 2^32. In
// `65536x65536` each side is allowed and only the product, about 4295 megapixels, is refused. A
// rectangle starting at x = 800 misses an 800 wide frame, whose columns run from 0 to 799. `--seed
// x --seed=1` fails although the later value would be in force, so every occurrence is checked.
INSTANTIATE_TEST_SUITE_P(
    Options, BadCommandLine,
    ::testing::Values(
        BadCase{"threads_word", Tool::kBatch, {"--threads", "abc", "a", "b"},
                "--threads: expected the number of threads, a whole number from 1 to 1024, "
                "not 'abc'"},
        BadCase{"threads_word_interactive", Tool::kInteractive, {"--threads", "abc"},
                "expected the number of threads"},
        BadCase{"threads_zero", Tool::kBatch, {"--threads", "0", "a", "b"}, "--threads"},
        BadCase{"threads_too_many", Tool::kBatch, {"--threads", "1025", "a", "b"}, "--threads"},
        BadCase{"threads_negative", Tool::kBatch, {"--threads=-2", "a", "b"}, "'-2'"},
        BadCase{"threads_fraction", Tool::kBatch, {"--threads", "1.5", "a", "b"}, "'1.5'"},
        BadCase{"threads_padded", Tool::kBatch, {"--threads", " 4", "a", "b"}, "--threads"},
        BadCase{"seed_too_large", Tool::kBatch, {"--seed", "4294967296", "a", "b"}, "--seed"},
        BadCase{"seed_hexadecimal", Tool::kInteractive, {"--seed", "0x10"}, "--seed"},
        BadCase{"seed_missing_value", Tool::kBatch, {"a", "b", "--seed"},
                "--seed needs a value (N)"},
        BadCase{"first_of_two_values_bad", Tool::kBatch, {"--seed", "x", "--seed=1", "a", "b"},
                "--seed: expected a whole number"},
        BadCase{"flag_with_value", Tool::kBatch, {"--json=yes", "a", "b"},
                "--json takes no value"},
        BadCase{"unknown_option_shows_usage", Tool::kBatch, {"--frobnicate", "a", "b"},
                "unknown option '--frobnicate'; usage: scenewatch-batch [OPTION]... PHOTO..."},
        BadCase{"unknown_option_interactive", Tool::kInteractive, {"word", "--frobnicate=1"},
                "unknown option '--frobnicate'; usage: scenewatch [OPTION]..."},
        BadCase{"short_option_unknown", Tool::kBatch, {"-x", "a", "b"}, "unknown option '-x'"},
        BadCase{"abbreviation_is_not_an_option", Tool::kBatch, {"--thr", "4", "a", "b"},
                "unknown option '--thr'"},
        BadCase{"control_characters_escaped", Tool::kBatch, {"--seed", "1\n2\x1b[", "a", "b"},
                "'1\\x0A2\\x1B['"},
        BadCase{"workdir_missing", Tool::kInteractive,
                {"--workdir", "/nonexistent/scenewatch"}, "'/nonexistent/scenewatch'"},
        BadCase{"batch_only_option_in_the_window", Tool::kInteractive, {"--json"},
                "--json is an option of scenewatch-batch only"},
        BadCase{"keep_results_in_the_window", Tool::kInteractive, {"--keep-results", "k"},
                "--keep-results is an option of scenewatch-batch only"},
        BadCase{"keep_results_empty", Tool::kBatch, {"--keep-results=", "a", "b"},
                "--keep-results: expected a folder"},
        BadCase{"report_in_the_window", Tool::kInteractive, {"--report", "r"},
                "--report is an option of scenewatch-batch only"},
        BadCase{"report_empty", Tool::kBatch, {"--report=", "a", "b"},
                "--report: expected a folder"},
        BadCase{"report_below_a_file", Tool::kBatch, {"--report", "/dev/null/report", "a", "b"},
                "--report: cannot create '/dev/null/report'"},
        BadCase{"work_size_zero", Tool::kBatch, {"--work-size", "0", "a", "b"},
                "--work-size: expected WxH or N in whole pixels from 1 to 65536, not '0'"},
        BadCase{"work_size_negative", Tool::kBatch, {"--work-size", "-800x600", "a", "b"},
                "--work-size: expected"},
        BadCase{"work_size_half", Tool::kBatch, {"--work-size", "800x", "a", "b"},
                "--work-size: expected"},
        BadCase{"work_size_three", Tool::kInteractive, {"--work-size", "8x6x2"},
                "--work-size: expected"},
        BadCase{"work_size_fraction", Tool::kBatch, {"--work-size", "1000.5", "a", "b"},
                "--work-size: expected"},
        BadCase{"work_size_too_many_pixels", Tool::kBatch, {"--work-size", "65536x65536", "a",
                "b"}, "megapixels"},
        BadCase{"rect_three_values", Tool::kBatch, {"--rect", "1,2,3", "a", "b"},
                "--rect: expected X,Y,W,H in whole pixels, X%,Y%,W%,H% or all, not '1,2,3'"},
        BadCase{"rect_mixed_units", Tool::kBatch, {"--rect", "10%,10%,80,80%", "a", "b"},
                "--rect: either every value in pixels or every value in percent"},
        BadCase{"rect_negative", Tool::kBatch, {"--rect", "-1,0,10,10", "a", "b"}, "--rect"},
        BadCase{"rect_empty_width", Tool::kBatch, {"--rect", "0,0,0,10", "a", "b"},
                "--rect: 0,0,0,10 is not X,Y,W,H"},
        BadCase{"rect_percent_over_100", Tool::kBatch, {"--rect", "0%,0%,120%,10%", "a", "b"},
                "--rect"},
        BadCase{"rect_word", Tool::kInteractive, {"--rect", "everything"}, "--rect"},
        BadCase{"rect_outside_the_exact_working_size", Tool::kBatch,
                {"--work-size", "800x600", "--rect", "800,0,10,10", "a", "b"},
                "--rect: 800,0,10,10 leaves nothing of the 800 x 600 frame"},
        BadCase{"mask_missing", Tool::kBatch, {"--mask", "/nonexistent/mask.png", "a", "b"},
                "--mask: cannot read '/nonexistent/mask.png': no such file"},
        BadCase{"min_area_zero", Tool::kBatch, {"--min-area", "0", "a", "b"},
                "--min-area: 0 is below 1 pixel"},
        BadCase{"min_area_fraction_of_pixels", Tool::kBatch, {"--min-area", "0.5", "a", "b"},
                "--min-area: expected"},
        BadCase{"min_area_percent_zero", Tool::kBatch, {"--min-area", "0%", "a", "b"},
                "--min-area"},
        BadCase{"min_area_word", Tool::kBatch, {"--min-area", "many", "a", "b"},
                "--min-area: expected"},
        BadCase{"no_photograph", Tool::kBatch, {"--seed", "1"}, "PHOTO is required"},
        BadCase{"one_photograph_without_load", Tool::kBatch, {"a"},
                "at least two photographs"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.label; });

// The first of --help, --version and an error ends the parse where it stands.
TEST(CommandLineOrder, HelpAndVersionEndTheParseWhereTheyStand) {
  struct Case {
    std::vector<std::string> args;
    CommandLineAction action;
  };
  // Order decides the outcome: `abc` after `--version` is never judged, while the same bad value
  // before it is an error. After `--` the word `--help` is a photograph's name, so that line has
  // three photographs and runs.
  const Case cases[] = {
      {{"--help", "--frobnicate"}, CommandLineAction::kHelp},
      {{"-h"}, CommandLineAction::kHelp},
      {{"--frobnicate", "--help"}, CommandLineAction::kUsageError},
      {{"--version", "--threads", "abc"}, CommandLineAction::kVersion},
      {{"--threads", "abc", "--version"}, CommandLineAction::kUsageError},
      {{"--", "--help", "a", "b"}, CommandLineAction::kRun},
  };
  for (const Case& c : cases) {
    // A fresh object for each case keeps the values of one command line from reaching the next.
    Options options;
    const CommandLine parsed =
        parseCommandLine(Tool::kBatch, WithProgram(Tool::kBatch, c.args), options);
    EXPECT_EQ(parsed.action, c.action) << ::testing::PrintToString(c.args) << parsed.error;
  }
}

// ---------------------------------------------------------------------------
// --help and the line of options in force.

TEST(UsageText, ListsTheOptionsOfEachToolOnly) {
  const std::string batch = usageText(Tool::kBatch);
  const std::string window = usageText(Tool::kInteractive);
  // `rfind` with position 0 can match only at the very start, so this tests for a prefix without
  // searching the rest of the text.
  EXPECT_EQ(batch.rfind("Usage: scenewatch-batch [OPTION]... PHOTO...\n", 0), 0u) << batch;
  EXPECT_EQ(window.rfind("Usage: scenewatch [OPTION]...\n", 0), 0u) << window;
  // The placeholder is part of the searched text, so `--seed N` fails if the help lists the option
  // without showing that it takes a value.
  for (const char* shared : {"--help", "--version", "--load", "--workdir DIR", "--seed N",
                             "--threads N"}) {
    EXPECT_NE(batch.find(shared), std::string::npos) << shared;
    EXPECT_NE(window.find(shared), std::string::npos) << shared;
  }
  // Looked for in both texts: present in the batch tool's help and absent from the interactive
  // one, whose parser refuses these options.
  for (const char* batch_only : {"--json", "--keep-results DIR", "--report DIR"}) {
    EXPECT_NE(batch.find(batch_only), std::string::npos) << batch_only;
    EXPECT_EQ(window.find(batch_only), std::string::npos) << batch_only;
  }
  // Every line fits a terminal of 80 columns.
  for (const std::string* text : {&batch, &window}) {
    // `getline` drops the newline, so the limit of 79 applies to the visible text and leaves the
    // last column free. The length is counted in bytes, so a character outside ASCII would count
    // more than once.
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  }
}

TEST(OptionsInForce, OneLineOnlyWhenAnOptionIsGiven) {
  Options none;
  // The program name is written out here instead of going through `WithProgram`; `just` and
  // `words` are plain words, which must not count as options in force.
  ASSERT_EQ(parseCommandLine(Tool::kInteractive, {"scenewatch", "just", "words"}, none).action,
            CommandLineAction::kRun);
  EXPECT_EQ(optionsInForceLine(none), "");
  Options some;
  ASSERT_EQ(parseCommandLine(Tool::kInteractive, {"scenewatch", "--threads=2", "--seed", "9"},
                             some)
                .action,
            CommandLineAction::kRun);
  // Both spellings come out the same way, `--threads=2` as `--threads 2`, in the order given on
  // the command line. The newline belongs to the returned text, whereas with no options the result
  // is wholly empty, so a caller can print it unconditionally.
  EXPECT_EQ(optionsInForceLine(some), "Options in force: --threads 2 --seed 9\n");
}

// ---------------------------------------------------------------------------
// The interactive executable, without a display, as a shell sees it. Each
// run is bounded by timeout(1): a window that opened would wait for a key.

struct ToolRun {
  // Stays -1 unless the command ended normally. No case expects -1, so such a run always fails its
  // status check.
  int status = -1;
  std::string out;
  std::string err;
};


// Runs the built tool through the shell with its output sent to files in `dir`, then returns its
// exit status and both texts. `args` is pasted in unquoted so that the shell splits it into words,
// and it must therefore hold no characters special to the shell.
ToolRun RunWindowlessTool(const fs::path& dir, const std::string& args) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  // The `cd` makes `dir` the tool's default working folder, `.`, so anything it wrote there would
  // be found by the test. Removing both display variables gives the same result on a desktop as on
  // a server. Paths stand in single quotes and so must not contain one themselves. A run that hits
  // the limit ends with status 124 from `timeout`, which no case expects.
  const std::string command = "cd '" + dir.string() +
                              "' && env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 '" +
                              SCENEWATCH_BINARY_DIR + "/scenewatch' " + args + " >'" +
                              out.string() + "' 2>'" + err.string() + "' </dev/null";
  // Returns only when the command has ended, so the output files are complete when they are read
  // below. The result is a wait status, not an exit code, and needs the macros on the next line.
  const int raw = std::system(command.c_str());
  ToolRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = fileutil::readFile(out);
  run.err = fileutil::readFile(err);
  return run;
}

struct WindowlessCase {
  const char* label;
  // One string in shell form, unlike the vectors of the other cases, because it goes through a
  // real shell; an empty string runs the tool without arguments.
  const char* args;
  int status;
  // An empty string is a prefix of everything, so cases that leave it empty set no condition on
  // standard output.
  const char* out;  // standard output starts with this
  const char* err;  // standard error is exactly this ("*": starts with the rest)
};
void PrintTo(const WindowlessCase& c, std::ostream* os) { *os << c.label; }

class WindowlessTool : public ::testing::TestWithParam<WindowlessCase> {};

// Covers what the in-process tests cannot: the real exit status, the split between standard output
// and standard error, and that the program ends by itself when no display is set.
TEST_P(WindowlessTool, ExitsWithoutOpeningAWindow) {
  const WindowlessCase& c = GetParam();
  // The check for `ref.xml` at the end means something only if the folder does not already hold
  // one when the tool starts.
  const fs::path dir = freshTestDir("app_options_test_dirs");
  const ToolRun run = RunWindowlessTool(dir, c.args);
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
  const std::string err = c.err;
  // The star is a marker of the test table and not part of the output, so it is cut off before the
  // comparison.
  if (!err.empty() && err[0] == '*') {
    EXPECT_EQ(run.err.rfind(err.substr(1), 0), 0u) << run.err;
    // The first newline must also be the last character, which means exactly one complete line.
    // Empty output would slip through, since `npos` equals 0 - 1 in unsigned arithmetic, but the
    // prefix check above already fails for it.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
  } else {
    EXPECT_EQ(run.err, err);
  }
  // Nothing of a session was written.
  EXPECT_FALSE(fs::exists(dir / "ref.xml"));
}

// Status 1 stands for the missing display and 2 for a usage error. The bad options give 2 although
// no display is set either, so the command line must be judged before the display is looked for;
// help and version likewise succeed without one. `SCENEWATCH_VERSION` has to be a string literal,
// as it is joined to its neighbours at compile time.
INSTANTIATE_TEST_SUITE_P(
    Executable, WindowlessTool,
    ::testing::Values(
        WindowlessCase{"help", "--help", 0, "Usage: scenewatch [OPTION]...\n", ""},
        WindowlessCase{"help_after_words", "some words -h", 0, "Usage: scenewatch", ""},
        WindowlessCase{"version", "--version", 0, "scenewatch " SCENEWATCH_VERSION "\n", ""},
        WindowlessCase{"no_display", "", 1, "",
                       "scenewatch: needs a graphical display (neither DISPLAY nor "
                       "WAYLAND_DISPLAY is set); scenewatch-batch processes photographs "
                       "without one\n"},
        WindowlessCase{"words_are_ignored", "scene1 object", 1, "",
                       "*scenewatch: needs a graphical display"},
        WindowlessCase{"unknown_option", "--frobnicate", 2, "",
                       "*scenewatch: unknown option '--frobnicate'; usage: scenewatch"},
        WindowlessCase{"threads_word", "--threads abc", 2, "",
                       "*scenewatch: --threads: expected the number of threads"}),
    [](const ::testing::TestParamInfo<WindowlessCase>& info) { return info.param.label; });

}  // namespace
