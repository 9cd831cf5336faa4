#include "app/blob_rule.h"

#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

cv::Mat uncountedBlobs(const cv::Mat& processed, const CountRegion& region) {
  const double min_inside = region.blob_inside;
  const bool by_share = min_inside > 0;
  const bool by_size = region.min_blob > 1;
  if (!(by_share || by_size) || processed.empty() || processed.type() != CV_8UC1) return cv::Mat();
  const cv::Rect inside = region.rect & cv::Rect(cv::Point(0, 0), processed.size());
  const bool masked = !region.mask.empty();
  if (inside.empty() || (masked && region.mask.size() != processed.size())) return cv::Mat();

  // Every labelling algorithm finds the same blobs; Grana's (BBDT) took a
  // third of the time of the library's default on 800 x 600 masks here
  // (bench/blob_rule_bench.cc).
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(processed, labels, stats, centroids, 8,
                                                     CV_32S, cv::CCL_BBDT);
  if (count <= 1) return cv::Mat();
  // Pixels of each blob inside the region (label 0 is the unchanged ground).
  std::vector<std::int64_t> in_region(count, 0);
  for (int y = inside.y; y < inside.y + inside.height; ++y) {
    const int* label = labels.ptr<int>(y);
    const unsigned char* watched = masked ? region.mask.ptr<unsigned char>(y) : nullptr;
    for (int x = inside.x; x < inside.x + inside.width; ++x) {
      if (label[x] != 0 && (!watched || watched[x] != 0)) ++in_region[label[x]];
    }
  }
  // A blob is dropped when inside < min_inside x area (compared in doubles,
  // so that a share of exactly F counts) or when area < min_blob.
  std::vector<unsigned char> dropped(count, 0);
  bool any = false;
  for (int i = 1; i < count; ++i) {
    const double area = stats.at<int>(i, cv::CC_STAT_AREA);
    const bool outside = by_share && static_cast<double>(in_region[i]) < min_inside * area;
    const bool speck = by_size && area < region.min_blob;
    if (in_region[i] > 0 && (outside || speck)) {
      dropped[i] = 1;
      any = true;
    }
  }
  if (!any) return cv::Mat();
  cv::Mat out = cv::Mat::zeros(processed.size(), CV_8UC1);
  for (int y = 0; y < labels.rows; ++y) {
    const int* label = labels.ptr<int>(y);
    unsigned char* row = out.ptr<unsigned char>(y);
    for (int x = 0; x < labels.cols; ++x) {
      if (dropped[label[x]]) row[x] = 255;
    }
  }
  return out;
}
