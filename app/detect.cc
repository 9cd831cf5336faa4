/*
 * Turns a foreground mask into a pixel count, a decision and a picture, and writes result images
 * to disk. In detectChange one mask, result.fgImgPost, goes through filtering, blanking of
 * uncounted blobs, counting, repainting of those blobs and the outline, so moving a step changes
 * what is counted. The overload that takes a rectangle builds a region from it and calls the
 * other. writeResultImages works apart from this: it finds repeated images, encodes the distinct
 * ones in parallel, then writes the files one after another.
 */
#include "app/detect.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "app/blob_rule.h"
#include "app/image_codec.h"
#include "app/work_folder.h"

namespace {

// Median aperture and closing of the processed mask.
constexpr int kMedianAperture = 3;
constexpr int kClosingSize = 5;
// The anchor is the centre cell of the square, 5 / 2 = 2, so the two constants have to change
// together.
constexpr int kClosingAnchor = 2;
constexpr int kClosingIterations = 2;

cv::Mat replicateToThreeChannels(const cv::Mat& mask) {
  cv::Mat planes[] = {mask, mask, mask};
  cv::Mat merged;
  cv::merge(planes, 3, merged);
  return merged;
}

}  // namespace

cv::Rect quadrantRect(Quadrant quadrant) {
  switch (quadrant) {
    case Quadrant::kTopLeft: return {0, 0, kQuadrantWidth, kQuadrantHeight};
    case Quadrant::kTopRight: return {kQuadrantWidth, 0, kQuadrantWidth, kQuadrantHeight};
    case Quadrant::kBottomLeft: return {0, kQuadrantHeight, kQuadrantWidth, kQuadrantHeight};
    case Quadrant::kBottomRight:
      return {kQuadrantWidth, kQuadrantHeight, kQuadrantWidth, kQuadrantHeight};
  }
  // Reached by a value outside the four enumerators, which a cast can produce; the rectangle is
  // then empty.
  return {};
}

void drawQuadrant(cv::Mat& dispImg, Quadrant quadrant, const cv::Mat& image, int interpolation) {
  if (image.empty()) return;
  const cv::Mat colour = image.channels() == 1 ? replicateToThreeChannels(image) : image;
  // A view on the mosaic's pixels, not a copy. The mosaic must hold the whole quadrant and have
  // the type of `colour`: with another type cv::resize would allocate new storage for `roi` and
  // leave dispImg unchanged.
  cv::Mat roi = dispImg(quadrantRect(quadrant));
  // cv::resize writes into the region in place: the view already has the
  // target size and type, so it is not reallocated.
  cv::resize(colour, roi, roi.size(), 0, 0, interpolation);
}

cv::Rect clippedCountRect(const cv::Rect& countRect, cv::Size maskSize) {
  // The intersection of both rectangles: (100, 50) with 600 x 400 on a 640 x 480 mask becomes 540
  // x 400 at the same corner. Without overlap the result is empty, which the callers test before
  // they take a view.
  return countRect & cv::Rect(cv::Point(0, 0), maskSize);
}

cv::Mat postProcessMask(const cv::Mat& fgmask) {
  cv::Mat fgImgPost;
  // The median goes first: it removes lone pixels, which the closing could otherwise join to a
  // blob nearby. It also writes to fresh storage, so the caller's raw mask stays as it was.
  cv::medianBlur(fgmask, fgImgPost, kMedianAperture);
  const cv::Mat element =
      cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kClosingSize, kClosingSize),
                                cv::Point(kClosingAnchor, kClosingAnchor));
  // Two iterations dilate twice and then erode twice. Each pass reaches 2 pixels, so facing edges
  // grow by 4 each, and a gap of up to 8 pixels between two broad blobs is filled, while one of 9
  // opens again.
  cv::morphologyEx(fgImgPost, fgImgPost, cv::MORPH_CLOSE, element,
                   cv::Point(kClosingAnchor, kClosingAnchor), kClosingIterations,
                   cv::BORDER_REPLICATE);
  return fgImgPost;
}

unsigned countChangedPixels(const cv::Mat& fgImgPost, const cv::Rect& countRect) {
  const cv::Rect rect = clippedCountRect(countRect, fgImgPost.size());
  if (rect.empty()) return 0;
  return static_cast<unsigned>(cv::countNonZero(fgImgPost(rect)));
}

cv::Rect changedPixelsBox(const cv::Mat& fgImgPost, const cv::Rect& countRect) {
  const cv::Rect rect = clippedCountRect(countRect, fgImgPost.size());
  if (rect.empty()) return cv::Rect();
  const cv::Rect box = cv::boundingRect(fgImgPost(rect));
  // boundingRect measures from the corner of the view, so the corner of the rectangle is added
  // back: a box at (3, 4) in a rectangle at (100, 50) lies at (103, 54) in the mask. An empty box
  // is returned as it is, without the shift.
  return box.empty() ? cv::Rect() : box + rect.tl();
}

void drawCountOutline(cv::Mat& fgImgPost, const cv::Rect& countRect) {
  // The opposite corner is (width, height), not (x + width, y + height): the
  // outline ends at column 640 and row 440, short of the counted region.
  cv::rectangle(fgImgPost, cv::Point(countRect.x, countRect.y),
                cv::Point(countRect.width, countRect.height), cv::Scalar(255), 1, cv::LINE_8, 0);
}

DetectionResult detectChange(const cv::Mat& newImg, const cv::Mat& fgmask, const cv::Mat& bgImg,
                             cv::Mat& dispImg, const CountRegion& region, Console& console) {
  DetectionResult result;
  drawQuadrant(dispImg, Quadrant::kBottomLeft, bgImg, cv::INTER_NEAREST);
  drawQuadrant(dispImg, Quadrant::kBottomRight, fgmask, cv::INTER_NEAREST);

  result.fgImgPost = postProcessMask(fgmask);
  // Blobs mostly outside the region, and specks, are left out of the count
  // and the box, then shown apart.
  const cv::Mat uncounted = uncountedBlobs(result.fgImgPost, region);
  // Zeroed for the moment, so that neither the count nor the box below sees these pixels.
  if (!uncounted.empty()) result.fgImgPost.setTo(0, uncounted);
  result.area = countRegionPixels(result.fgImgPost, region);
  // An area equal to the threshold is an object: with min_area 100, 99 pixels give noObject and
  // 100 do not.
  result.noObject = result.area < region.min_area;
  // Before the outline is drawn into the mask, which would count as change.
  result.box = regionPixelsBox(result.fgImgPost, region);
  // The value is non-zero, so these pixels would be counted from here on; the area and the box
  // must already be taken.
  if (!uncounted.empty()) result.fgImgPost.setTo(kUncountedBlob, uncounted);
  char line[64];
  std::snprintf(line, sizeof line, "Area: %u pixels\n", result.area);
  // Both lines go out in a single Write, the announcement before the area.
  console.Write(result.noObject ? std::string(line) : std::string("Object detected!\n") + line);

  if (region.traced) {
    drawRegionOutline(result.fgImgPost, region);
  } else {
    drawCountOutline(result.fgImgPost, region.rect);
  }
  // Comes after the outline so that the mosaic shows it too.
  drawQuadrant(dispImg, Quadrant::kTopRight, result.fgImgPost, cv::INTER_CUBIC);
  drawQuadrant(dispImg, Quadrant::kTopLeft, newImg, cv::INTER_LINEAR);
  return result;
}

DetectionResult detectChange(const cv::Mat& newImg, const cv::Mat& fgmask, const cv::Mat& bgImg,
                             cv::Mat& dispImg, const cv::Rect& countRect, Console& console) {
  CountRegion region;
  region.frame = fgmask.size();
  region.rect = countRect;
  // The number of pixels that can be counted: the clipped area, not that of the rectangle as
  // given. Fields not set here keep the defaults of CountRegion.
  region.watched = clippedCountRect(countRect, fgmask.size()).area();
  region.min_area = kMinObjectArea;
  return detectChange(newImg, fgmask, bgImg, dispImg, region, console);
}

std::vector<std::string> writeResultImages(const std::string& dir,
                                           const std::vector<ResultImage>& images,
                                           std::vector<EncodedImage>* encoded_out,
                                           ReplacedFiles* replaced) {
  const int n = static_cast<int>(images.size());
  // An image listed under several names (the aligned photograph is both
  // "warp.png" and "newImg.png") is encoded once.
  std::vector<int> source(n);
  // Gives each image the index of its first appearance; for the images A, B, A, A the sources are
  // 0, 1, 0, 0. An image is its own source exactly when source[i] == i.
  for (int i = 0; i < n; ++i) {
    source[i] = i;
    for (int j = 0; j < i; ++j) {
      const cv::Mat& a = images[i].second;
      const cv::Mat& b = images[j].second;
      // Compares where the pixels are stored and how they are laid out, not their values, so two
      // separate copies of a picture are both encoded.
      if (a.data == b.data && a.size == b.size && a.type() == b.type() && a.step == b.step) {
        source[i] = source[j];
        break;
      }
    }
  }
  std::vector<std::shared_ptr<std::vector<uchar>>> encoded(n);
  for (int i = 0; i < n; ++i) {
    // Allocated before the threads start; after that each index is written by one iteration, so no
    // lock is needed.
    if (source[i] == i) encoded[i] = std::make_shared<std::vector<uchar>>();
  }
  std::vector<std::string> encode_error(n);
  // Each PNG is encoded on its own, so the bytes do not depend on the
  // number of threads.
  cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      // A repeat keeps a null entry here and is looked up through source[i] later.
      if (source[i] != i) continue;
      try {
        std::string why;
        if (!encodePng(images[i].second, *encoded[i], why)) encode_error[i] = why;
      } catch (const std::exception& e) {
        // Caught per image, so that one failure is reported under its own names and the other
        // images are still encoded.
        encode_error[i] = e.what();
      }
    }
  });

  if (encoded_out) {
    encoded_out->assign(n, nullptr);
    for (int i = 0; i < n; ++i) {
      // Names with the same source share one buffer, not copies of it. This is done before the
      // files are written, so a full disk does not cost the caller the bytes.
      if (encode_error[source[i]].empty()) (*encoded_out)[i] = encoded[source[i]];
    }
  }
  std::vector<std::string> failures;
  for (int i = 0; i < n; ++i) {
    const std::string& name = images[i].first;
    const std::filesystem::path path = joinPath(dir, name);
    const int s = source[i];
    if (!encode_error[s].empty()) {
      failures.push_back("'" + name + "' not written: " + encode_error[s]);
      continue;
    }
    const std::vector<uchar>& bytes = *encoded[s];
    const char* data = reinterpret_cast<const char*>(bytes.data());
    std::string why;
    const bool written = replaced ? replaced->Write(path.string(), data, bytes.size(), why)
                                  : writeFileTruncating(path.string(), data, bytes.size(), why);
    if (!written) failures.push_back("'" + name + "' not written: " + why);
  }
  return failures;
}
