// The top level of a front end: runs the tool and turns an error that
// nothing below handled into one clear line and a failure status, instead
// of an abort with a dump.
#ifndef SCENEWATCH_APP_RUN_GUARDED_H_
#define SCENEWATCH_APP_RUN_GUARDED_H_

#include <cstdio>
#include <functional>
#include <string>

#include "app/exit_status.h"

// Runs `body` and returns its status. If it throws, `out` is flushed (so the
// dialogue so far is complete), one line "<program>: stopped: <reason>" goes
// to `err`, and kExitFailure is returned. The feature code's FatalError has
// already written its own "Error: ..." line, so nothing is added for it.
// Destructors of everything `body` created have run by then.
int runGuarded(const std::function<int()>& body, const std::string& program, std::FILE* out,
               std::FILE* err);

#endif  // SCENEWATCH_APP_RUN_GUARDED_H_
