// Counting by blob: the changed pixels of the processed mask form blobs
// (8-connected), and a blob that lies mostly outside the counting region is
// something passing by outside it (a car on the road beyond the rectangle)
// whose edge or shadow reaches in. With a least share F, only blobs with at
// least F of their pixels inside the region are counted; the others reaching
// in are shown apart on the processed mask.
#ifndef SCENEWATCH_APP_BLOB_RULE_H_
#define SCENEWATCH_APP_BLOB_RULE_H_

#include <opencv2/core.hpp>

#include "app/work_frame.h"

// The value the processed mask shows on the pixels of a blob that reaches
// into the region but is not counted (counted pixels are 255).
constexpr unsigned char kUncountedBlob = 128;

// The pixels (255, CV_8UC1, the mask's size) of the blobs of `processed`
// (CV_8UC1, non-zero where changed) that have at least one pixel in `region`
// but less than the share `min_inside` of their pixels in it; the region is
// its rectangle clipped to the mask and, when given, its mask. Empty when
// there are none, when `min_inside` <= 0 (every blob counts) and when the
// mask is not of the region's frame and type.
cv::Mat uncountedBlobs(const cv::Mat& processed, const CountRegion& region, double min_inside);

#endif  // SCENEWATCH_APP_BLOB_RULE_H_
