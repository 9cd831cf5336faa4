// The batch front end: runs the session over a list of photographs without a
// window and without a person at the console.
//
//   scenewatch-batch [options] PHOTO...
//
// Each photograph is processed as the interactive tool processes it after one
// Space: the same reference rules, the same model saving and restoring, the
// same result files and the same console lines, only without the prompts.
// Without --load the first photograph initialises the model and becomes the
// reference (the interactive first cycle); with --load the model is first
// restored from "ref.xml" (the l command) and every photograph is processed.
//
// Exit status: 0 when every photograph was processed, 2 for a usage error,
// 1 when a photograph cannot be read (a cut-off JPEG included) or differs in
// size from the model it would update, the model cannot be restored or
// saved, or another failure stops the run. Such a photograph stops the run
// before anything of its cycle is written, so "ref.xml" keeps the model of
// the last cycle that completed.
#ifndef SCENEWATCH_APP_BATCH_H_
#define SCENEWATCH_APP_BATCH_H_

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/session.h"

// Where the batch front end writes, and what it may assume about it.
struct BatchStreams {
  std::ostream& out;  // console lines, or the JSON lines with --json
  std::ostream& err;  // error messages and the progress line
  // Show a progress line on `err` (the real front end sets this when
  // standard error is a terminal).
  bool progress = false;
  // `out` is the same terminal as `err`: the progress line is then printed
  // as whole lines instead of being redrawn in place.
  bool out_is_terminal = false;
};

// Runs the batch front end on a command line (args[0] is the program name)
// and returns its exit status (app/exit_status.h). Never throws.
int runBatch(const std::vector<std::string>& args, BatchStreams streams);

// The JSON record of one cycle report. `position` is the 1-based place of
// the photograph on the command line. Fields that mean nothing for the
// initialising photograph (features, matches, homography, area, object,
// model) are null in its record.
nlohmann::ordered_json cycleReportJson(const CycleReport& report, int position);

// The JSON record of a photograph that could not be processed (unreadable,
// damaged, of another size than the model): the fields of a cycle record,
// null, and "error" with the reason. `position` as above.
nlohmann::ordered_json photoErrorJson(const std::string& photo, int position,
                                      const std::string& error);

// The name of the folder that --keep-results gives the photograph at
// `position` (1-based) of `count`: the position, zero-padded to the width of
// `count` and to at least two digits, a dash and the file name without its
// extension ("03-shore03", "07-x" of 9).
std::string keptResultsFolderName(const std::string& photo, int position, int count);

#endif  // SCENEWATCH_APP_BATCH_H_
