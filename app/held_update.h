// The held-back update: after a photograph with an object, restoring the
// model saved last undoes its update everywhere, so a scene whose light or
// texture keeps changing is compared with an ever older background, while
// keeping the whole update would teach the model the object. The held-back
// update keeps the update on the pixels the photograph showed as background
// and takes it back on the changed pixels and a margin around them: the
// background keeps adapting and the object is never learnt.
//
// A pixel that stays changed in photograph after photograph is a lasting
// change (a parked car, a moved chair) rather than a visitor: once it has
// been held back in a given number of photographs with an object in a row,
// its updates are kept, so that it becomes background at the model's rate.
#ifndef SCENEWATCH_APP_HELD_UPDATE_H_
#define SCENEWATCH_APP_HELD_UPDATE_H_

#include <cstdint>

#include <opencv2/core.hpp>

#include "BgSub/bgfg_gaussmix2.h"

// Pixels, at any working size, of the margin around the changed pixels whose
// update is also held back: the outline of an object is changed only in part
// of a mask that was filtered (median, closing), and its soft edge and
// shadow are the object's too.
constexpr int kHeldMargin = 4;

class HeldUpdate {
 public:
  // After the update of a photograph with an object: takes back, in
  // `model`, the update of every pixel within kHeldMargin (a square) of a
  // non-zero pixel of `changed` (CV_8UC1, the processed mask), by copying
  // that pixel's records and count from `before` (the model as it was
  // before the update), except on pixels that have now been held back in
  // `relearn_after` photographs with an object in a row (0: never), whose
  // update is kept. Returns the number of pixels taken back. Leaves
  // `model` as it is and returns 0 when the two models or the mask do not
  // agree in size and layout.
  std::int64_t TakeBack(BackgroundSubtractorMOG2& model, const BackgroundSubtractorMOG2& before,
                        const cv::Mat& changed, int relearn_after,
                        int margin = kHeldMargin);

  // A photograph without an object, or a model loaded: every pixel's run of
  // photographs held back starts again.
  void Reset() { runs_ = cv::Mat(); }

  // Each pixel's count of photographs with an object in a row in which it
  // was held back (CV_16UC1, saturating); empty after Reset.
  const cv::Mat& runs() const { return runs_; }

 private:
  cv::Mat runs_;
};

#endif  // SCENEWATCH_APP_HELD_UPDATE_H_
