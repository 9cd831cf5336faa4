// The batch front end run inside the test process, its output captured: a
// run is a call of runBatch, so the tests see its exit status and both
// streams without a child process.
#ifndef SCENEWATCH_TESTS_BATCH_RUN_H_
#define SCENEWATCH_TESTS_BATCH_RUN_H_

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/batch.h"

namespace batchtest {

struct BatchRun {
  int status = -1;
  std::string out;
  std::string err;
};

// runBatch on `args` (without the program name, which is put in front),
// with standard output and error captured; `progress` as the front end
// sets it when standard error is a terminal.
inline BatchRun runInProcess(std::vector<std::string> args, bool progress = false) {
  args.insert(args.begin(), "scenewatch-batch");
  std::ostringstream out, err;
  BatchRun run;
  run.status = runBatch(args, BatchStreams{out, err, progress, false});
  run.out = out.str();
  run.err = err.str();
  return run;
}

}  // namespace batchtest

#endif  // SCENEWATCH_TESTS_BATCH_RUN_H_
