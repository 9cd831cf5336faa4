// Photograph files: the checks every front end makes before a photograph
// reaches a decoder, and the loader that makes them.
#ifndef SCENEWATCH_APP_PHOTO_FILE_H_
#define SCENEWATCH_APP_PHOTO_FILE_H_

#include <cstddef>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "app/image_codec.h"

// Checks that `path` names a regular file that can be opened, without
// decoding it. Returns the reason when it does not.
std::optional<std::string> checkPhotoFile(const std::string& path);

// True when `data` starts like a JPEG file (FF D8 FF), whatever its name.
bool looksLikeJpeg(const unsigned char* data, std::size_t size);

// Checks the marker structure of a JPEG file without decoding it: from SOI
// every segment is skipped by its stated length (bounded by the size), each
// scan's entropy-coded data is walked (FF 00 and the restart markers FF D0 to
// FF D7 belong to it, any other FF xx ends it), and an EOI must follow the
// scans before the end. The JPEG decoder fills a missing end with grey and
// reports success, so a file cut short would otherwise pass for a whole
// photograph. An EOI inside a segment (an EXIF thumbnail's, in APP1) is
// skipped with its segment and does not count; bytes after the EOI are
// accepted. False for anything that is not such a file.
bool jpegIsComplete(const unsigned char* data, std::size_t size);

// Loads a photograph in colour mode (grey and palette files become three
// channels), reading the file once and decoding the bytes read. Refused
// before decoding: a file that checkPhotoFile refuses, a file larger than
// 512 MiB, a file that is not PNG, JPEG or BMP by its first bytes, a JPEG
// that is cut off or damaged (see jpegIsComplete), and a header announcing
// more than 128 Mi pixels. On refusal or a failed decoding (a decoder's
// exception included) returns an empty matrix and says why in `reason`.
cv::Mat readPhotoFile(const std::string& path, std::string& reason);

// A photograph as readPhotoFileAtLeast loaded it.
struct LoadedPhoto {
  cv::Mat image;         // empty on refusal or failure
  cv::Size photo_size;   // the photograph's own size (orientation applied)
  int scale_denom = 1;   // the image is photo_size / scale_denom, rounded up
};

// Loads like readPhotoFile, with the same guards, for a caller that resizes
// the photograph to a working size next: `minimum` is given the
// photograph's own size and returns the least size the caller needs (the
// working size). A JPEG is then decoded at 1/2, 1/4 or 1/8 of its size in
// the decoder, the smallest such scale still at least that size in both
// directions; that costs a fraction of a full decoding and loses nothing
// the resize to the working size would keep. Other formats, and a minimum
// larger than half the photograph, decode at full size.
LoadedPhoto readPhotoFileAtLeast(const std::string& path, std::string& reason,
                                 const MinimumSize& minimum);

#endif  // SCENEWATCH_APP_PHOTO_FILE_H_
