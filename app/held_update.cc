/*
 * Undoes a background model's update for chosen pixels by copying their raw mixture records and
 * mode counts from a model kept from before the update. The chosen pixels are the changed ones
 * widened by a margin, and runs_ remembers between calls how often in a row each was chosen. The
 * copy works on plain float offsets, so the layout of both models is checked first.
 */
#include "app/held_update.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace {

constexpr std::size_t kFloatsPerMode = sizeof(GmmMode) / sizeof(float);

// True when `m` has storage of the layout its fields describe for frames of
// `size`.
bool storageOf(const BackgroundSubtractorMOG2& m, cv::Size size) {
  return m.frameSize == size && m.nmixtures > 0 && m.bgmodel.type() == CV_32FC1 &&
         m.bgmodel.isContinuous() &&
         m.bgmodel.total() == static_cast<std::size_t>(size.area()) * m.nmixtures * kFloatsPerMode &&
         m.bgmodelUsedModes.type() == CV_8UC1 && m.bgmodelUsedModes.size() == size &&
         m.bgmodelUsedModes.isContinuous();
}

}  // namespace

std::int64_t HeldUpdate::TakeBack(BackgroundSubtractorMOG2& model,
                                  const BackgroundSubtractorMOG2& before, const cv::Mat& changed,
                                  int relearn_after, int margin) {
  const cv::Size size = changed.size();
  if (changed.type() != CV_8UC1 || size.area() == 0 || !storageOf(model, size) ||
      !storageOf(before, size) || model.nmixtures != before.nmixtures ||
      model.frameType != before.frameType) {
    return 0;
  }
  cv::Mat held = changed != 0;
  if (margin > 0) {
    // A margin of 4 gives a 9 x 9 square.
    const cv::Mat square =
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * margin + 1, 2 * margin + 1));
    cv::dilate(held, held, square);
  }
  // A new frame size starts all runs at zero, since the old counts belong to other pixels.
  if (runs_.size() != size || runs_.type() != CV_16UC1) runs_ = cv::Mat::zeros(size, CV_16UC1);

  // Floats per pixel. In a frame 640 wide, pixel (3, 2) has index 2 * 640 + 3 = 1283, and its
  // modes start at 1283 * record.
  const std::size_t record = static_cast<std::size_t>(model.nmixtures) * kFloatsPerMode;
  float* to = model.bgmodel.ptr<float>();
  const float* from = before.bgmodel.ptr<float>();
  unsigned char* counts = model.bgmodelUsedModes.ptr<unsigned char>();
  const unsigned char* counts_before = before.bgmodelUsedModes.ptr<unsigned char>();
  std::int64_t taken = 0;
  for (int y = 0; y < size.height; ++y) {
    const unsigned char* h = held.ptr<unsigned char>(y);
    std::uint16_t* run = runs_.ptr<std::uint16_t>(y);
    for (int x = 0; x < size.width; ++x) {
      if (!h[x]) {
        run[x] = 0;
        continue;
      }
      // Stops at the maximum; wrapping to 0 would make a lasting change look new. With
      // relearn_after 3 the update is taken back at runs 1 and 2 and kept from 3 on.
      if (run[x] < std::numeric_limits<std::uint16_t>::max()) ++run[x];
      const std::size_t pixel = static_cast<std::size_t>(y) * size.width + x;
      // A pixel changed in this many photographs in a row is a lasting
      // change: it learns like the rest of the scene.
      if (relearn_after > 0 && run[x] >= relearn_after) continue;
      std::memcpy(to + pixel * record, from + pixel * record, record * sizeof(float));
      counts[pixel] = counts_before[pixel];
      ++taken;
    }
  }
  return taken;
}
