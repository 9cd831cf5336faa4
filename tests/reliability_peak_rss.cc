// Runs a command and writes its peak resident memory in kB to a file.
//
// Usage: reliability_peak_rss OUTFILE PROGRAM [ARGS...]
// Exits with the program's status, or 128 + the signal that ended it.
//
// A test cannot take the figure from its own wait4(): the kernel carries the
// peak of the memory a child had before exec over to the new program, and a
// child spawned from a test that holds a few hundred megabytes starts with
// the test's figure. This helper is small, so what it passes on is noise.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: reliability_peak_rss OUTFILE PROGRAM [ARGS...]\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  if (pid < 0) {
    std::perror("fork");
    return 2;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    return 2;
  }
  if (FILE* out = std::fopen(argv[1], "w")) {
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    std::fclose(out);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
