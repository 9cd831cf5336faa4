// libFuzzer target for the model file: any bytes, written to a file and given
// to readModel (through a cv::FileStorage opened on it) and to
// ModelStore::restore, must end in a consistent, usable model or in a reported
// failure that leaves the live model as it was. A broken promise aborts, so libFuzzer keeps the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>

#include "reliability_model_check.h"

namespace {

std::string scratchPath() {
  const char* dir = std::getenv("SCENEWATCH_FUZZ_SCRATCH");
  if (!dir || !*dir) dir = "/dev/shm";
  return std::string(dir) + "/scenewatch-fuzz-" + std::to_string(getpid()) + ".xml";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One thread: the update of a restored model is then the same on every run
  // of an input, and workers of a fuzzing campaign do not oversubscribe cores.
  cv::setNumThreads(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string scratch = scratchPath();
  // SCENEWATCH_FUZZ_SCREEN_STORE=1 keeps inputs that OpenCV's own parser
  // cannot survive away from ModelStore too, so that a campaign can look past
  // those known faults.
  static const bool screenStore = std::getenv("SCENEWATCH_FUZZ_SCREEN_STORE") != nullptr;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const reliability::ModelBytesVerdict verdict =
      reliability::checkModelBytes(bytes, scratch, 1 << 16, screenStore);
  if (!verdict.fault.empty()) {
    std::fprintf(stderr, "model file fault: %s\n", verdict.fault.c_str());
    std::abort();
  }
  return 0;
}
