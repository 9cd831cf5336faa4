// Counting by blob: the changed pixels of the processed mask form blobs
// (8-connected). A blob that lies mostly outside the counting region is
// something passing by outside it (a car on the road beyond the rectangle)
// whose edge or shadow reaches in; a blob of a few pixels is a speck (an
// edge a shaking camera moved, sensor noise), not an object. The rule of a
// region (CountRegion::blob_inside, CountRegion::min_blob) counts only the
// blobs with at least the share F of their pixels inside the region and at
// least N pixels; the others reaching in are shown apart on the processed
// mask.
#ifndef SCENEWATCH_APP_BLOB_RULE_H_
#define SCENEWATCH_APP_BLOB_RULE_H_

#include <opencv2/core.hpp>

#include "app/work_frame.h"

// The value the processed mask shows on the pixels of a blob that reaches
// into the region but is not counted (counted pixels are 255).
constexpr unsigned char kUncountedBlob = 128;

// The pixels (255, CV_8UC1, the mask's size) of the blobs of `processed`
// (CV_8UC1, non-zero where changed) that have at least one pixel in `region`
// but less than the share region.blob_inside of their pixels in it, or fewer
// than region.min_blob pixels in all; the region is its rectangle clipped to
// the mask and, when given, its mask. Empty when there are none, when the
// rule is off (a share of 0 or less and a least size of 1 or less) and when
// the mask is not of the region's frame and type.
cv::Mat uncountedBlobs(const cv::Mat& processed, const CountRegion& region);

#endif  // SCENEWATCH_APP_BLOB_RULE_H_
