// Copies of a cycle's images that outlive the cycle, for the tests and
// benchmarks whose observers keep them (no test framework here, so that
// the benchmarks can include it too).
#ifndef SCENEWATCH_TESTS_CYCLE_COPY_H_
#define SCENEWATCH_TESTS_CYCLE_COPY_H_

#include <vector>

#include "app/session.h"

namespace cyclecopy {

// The images with pixels of their own: the session reuses its buffers from
// one cycle to the next, so a view kept past OnCycle would show the next
// cycle's pixels. The encoded files' bytes are shared and never change, so
// they are kept as they are.
inline CycleImages ownCopy(const CycleImages& images) {
  CycleImages copy;
  copy.photo = images.photo.clone();
  copy.warp = images.warp.clone();
  copy.fgmask = images.fgmask.clone();
  copy.fgImgPost = images.fgImgPost.clone();
  copy.bgImg = images.bgImg.clone();
  copy.dispImg = images.dispImg.clone();
  copy.encoded = images.encoded;
  return copy;
}

// Every cycle of a session: its report and its own copies of the images.
class CycleRecorder : public CycleObserver {
 public:
  void OnCycle(const CycleReport& report, const CycleImages& images) override {
    reports.push_back(report);
    this->images.push_back(ownCopy(images));
  }
  std::vector<CycleReport> reports;
  std::vector<CycleImages> images;
};

}  // namespace cyclecopy

#endif  // SCENEWATCH_TESTS_CYCLE_COPY_H_
