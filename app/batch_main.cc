// scenewatch-batch: the scene watcher without a window. See app/batch.h.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/batch.h"
#include "app/process_memory.h"

// Finds out which standard streams are terminals, which decides whether and how runBatch draws
// progress, and exits with its status.
int main(int argc, char** argv) {
  tuneProcessMemory();
  std::ios::sync_with_stdio(true);
  const bool err_is_terminal = isatty(STDERR_FILENO) == 1;
  const bool out_is_terminal = isatty(STDOUT_FILENO) == 1;
  // Filled in member order: the two bools would still compile if swapped.
  BatchStreams streams{std::cout, std::cerr, err_is_terminal, out_is_terminal};
  return runBatch(std::vector<std::string>(argv, argv + argc), streams);
}
