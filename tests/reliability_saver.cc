// Helper of the save-fault tests: builds a model from a seed and saves it
// with ModelStore, so that a test can kill the process at a chosen moment of
// the save or limit the size of the files it may write.
//
// Usage: reliability_saver PATH SEED WIDTH HEIGHT [FILE_SIZE_LIMIT_BYTES]
// Prints "saving" just before the save starts, then "saved" or the failure.
// Exit status: 0 saved, 3 the save reported a failure, 2 usage.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>

#include "reliability_model_check.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: reliability_saver PATH SEED WIDTH HEIGHT [FILE_SIZE_LIMIT]\n");
    return 2;
  }
  const std::string path = argv[1];
  const auto seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const cv::Size size(std::atoi(argv[3]), std::atoi(argv[4]));
  BackgroundSubtractorMOG2 model;
  reliability::makeLiveModel(size, CV_8UC3, 7, seed, model);
  if (argc == 6) {
    // A full disk seen through the file-size limit: writes past it fail with
    // EFBIG instead of raising SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = std::strtoull(argv[5], nullptr, 10);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      std::perror("setrlimit");
      return 2;
    }
  }
  ModelStore store(path);
  std::printf("saving\n");
  std::fflush(stdout);
  const ModelIoStatus status = store.save(model);
  if (!status) {
    std::printf("failed: %s\n", status.message.c_str());
    return 3;
  }
  std::printf("saved\n");
  return 0;
}
