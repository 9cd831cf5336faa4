// The command line of the front ends: one options type, one parser and one
// usage text for the interactive tool and the batch tool.
//
// Every option is one row of the table in options.cc: its name, the word
// shown for its value, the tools that take it, its help text and the
// function that stores its value into Options. Adding an option is adding a
// field below (with its meaning, unit and default), a row to the table and,
// when a value can be wrong in a way the row cannot see on its own (a
// combination with another option, a file that must exist), a clause of
// Options::Check(). The parser, --help and the line of options in force
// follow from the table.
//
// Conventions of the parser, as in GNU tools: "--name VALUE" and
// "--name=VALUE" are the same; a flag takes no value; an option given again
// takes its last value; "--" ends the options; options and words may be
// mixed in any order. Options are matched by their whole name only.
#ifndef SCENEWATCH_APP_OPTIONS_H_
#define SCENEWATCH_APP_OPTIONS_H_

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/exit_status.h"
#include "app/session.h"

// The front ends that read a command line.
enum class Tool {
  kInteractive,  // build/scenewatch: the window, the prompt, the keys
  kBatch,        // build/scenewatch-batch: a list of photographs, no window
};

// "scenewatch" or "scenewatch-batch".
const char* toolName(Tool tool);

// Everything the command line can set, for every front end. A field's
// comment names its option; fields of `session` are documented in
// SessionOptions.
struct Options {
  // What the processing cycle uses. --workdir sets session.work_dir
  // (default "."), --seed sets session.ransac_seed (default: seeded from the
  // calendar time).
  SessionOptions session;

  // PHOTO...: the batch tool's photographs, in the order they are processed
  // (paths as given). The interactive tool collects the words that are not
  // options here too and ignores them. Default: none.
  std::vector<std::string> photos;

  // --load: restore the model from "ref.xml" in the working folder before
  // the first photograph, as the l command does; every photograph is then
  // processed. Default: off (the first photograph initialises the model).
  bool load = false;

  // --keep-results DIR (batch): folder under which each processed
  // photograph's result images and mosaic are kept, one folder per
  // photograph. Default: empty, nothing kept.
  std::string keep_results;

  // --report DIR (batch): folder of the run's report page (index.html) and
  // its images, rewritten after each photograph; created when missing, and
  // refused before any photograph when it cannot be written. Default:
  // empty, no report.
  std::string report;

  // --json (batch): one JSON object per photograph on standard output
  // instead of the console lines. Default: off.
  bool json = false;

  // --threads N: threads of the parallel stages, 1 to 1024. Default 0: as
  // many as the machine has cores.
  int threads = 0;

  // Watching a folder (batch). Defaults: no folder, no hook.

  // --watch DIR: after the photographs given, the photographs in DIR not yet
  // in the working folder's journal (name order), then each one arriving
  // in DIR, until SIGINT or SIGTERM. Empty: no folder is watched.
  std::string watch_dir;

  // --pattern GLOB, repeatable: the names taken from DIR (shell globs,
  // case-insensitive). Empty: the image types the tool reads.
  std::vector<std::string> patterns;

  // --poll SEC: look at DIR every SEC seconds (> 0) instead of through
  // inotify. Nothing: inotify, or polling every 2 s where inotify cannot
  // see the changes (network and FUSE file systems).
  std::optional<double> poll_s;

  // --on-detect CMD: run after each photograph with an object; --on-clear
  // CMD: after the first photograph without one that follows photographs
  // with one. Split into words as a shell would, never run by a shell.
  // Empty: none.
  std::string on_detect;
  std::string on_clear;

  // --cooldown SEC: at most one on-detect call per SEC seconds (>= 0).
  double cooldown_s = 0;

  // --hook-jobs N: hooks running at once, 1 to 64.
  int hook_jobs = 2;

  // --hook-timeout SEC: a hook still running after SEC seconds (> 0) gets
  // SIGTERM, then SIGKILL 5 s later.
  double hook_timeout_s = 30;

  // The options as given on the command line, one entry per option ("--seed
  // 7", "--load"), in order; the interactive tool prints them as the line of
  // options in force. Filled by the parser.
  std::vector<std::string> given;

  // True when the options can be used by `tool`; otherwise `error` (when not
  // null) says in one line which option is wrong and why.
  bool Check(Tool tool, std::string* error = nullptr) const;
};

// What the command line asks a front end to do.
enum class CommandLineAction {
  kRun,         // the options are parsed and checked
  kHelp,        // --help or -h: print usageText and exit 0
  kVersion,     // --version: print versionText and exit 0
  kUsageError,  // print the error and exit kExitUsage
};

struct CommandLine {
  CommandLineAction action = CommandLineAction::kUsageError;
  std::string error;  // kUsageError: one line, without the program name
};

// Parses `args` (args[0] is the program name) into `options`, left to right,
// then runs options.Check(tool). --help, --version and the first error
// found end the parse where they stand.
CommandLine parseCommandLine(Tool tool, const std::vector<std::string>& args, Options& options);

// The text of --help: usage line, description, options of `tool` with their
// help, and what follows (exit statuses, the JSON fields).
std::string usageText(Tool tool);

// "scenewatch-batch 0.1.0\n".
std::string versionText(Tool tool);

// The line of options in force ("Options in force: --seed 7 --load\n"), or
// empty when no option was given.
std::string optionsInForceLine(const Options& options);

// Parses as parseCommandLine does and does what the front end must do when
// the run cannot go on: the help or the version to `out`, or the one-line
// error ("<tool>: <error>") to `err`. Returns the exit status in those cases
// and nothing when the run goes on.
std::optional<int> readCommandLine(Tool tool, const std::vector<std::string>& args,
                                   Options& options, std::ostream& out, std::ostream& err);

#endif  // SCENEWATCH_APP_OPTIONS_H_
