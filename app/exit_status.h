// Exit statuses of every front end, after the usual Unix convention.
#ifndef SCENEWATCH_APP_EXIT_STATUS_H_
#define SCENEWATCH_APP_EXIT_STATUS_H_

// The run did all it was asked for.
constexpr int kExitSuccess = 0;
// The run stopped early: a photograph could not be had (end of input, a
// file that cannot be read or is of another size), the model could not be
// saved or restored, the window has no display to open on, or an
// unexpected error ended it.
constexpr int kExitFailure = 1;
// A bad command line, refused before any work.
constexpr int kExitUsage = 2;

#endif  // SCENEWATCH_APP_EXIT_STATUS_H_
