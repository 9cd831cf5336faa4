// Photograph codecs: PNG, JPEG and BMP, decoded and encoded with the
// libraries made for each format (libpng, libjpeg-turbo; BMP by hand), so
// the tools need neither OpenCV's image-file module nor the hundred-odd
// libraries it brings into the process.
//
// The results are those of OpenCV 4.6's imdecode(IMREAD_COLOR) and
// imencode(".png") with default parameters, byte for byte: the same
// libraries are called with the same settings, the same pixel conversions
// are made and the EXIF orientation of a JPEG or PNG is applied the same
// way. The tests compare both on real and on crafted files.
#ifndef SCENEWATCH_APP_IMAGE_CODEC_H_
#define SCENEWATCH_APP_IMAGE_CODEC_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// What decodeColourImage made of a file.
struct DecodedImage {
  cv::Mat image;        // 8-bit, 3 channels (blue, green, red); empty on failure
  cv::Size full_size;   // the photograph's own size, orientation applied
  int scale_denom = 1;  // 1, 2, 4 or 8: the JPEG decoder's scale used
};

// Decodes a PNG, JPEG or BMP file held in memory (told apart by its first
// bytes) into an 8-bit colour image: grey and palette images become three
// channels, alpha is dropped, 16-bit samples are cut to 8 and the EXIF
// orientation is applied.
//
// `minimum`, given the photograph's own size (orientation applied), says how
// small the decoded image may be: a JPEG is then decoded by the decoder
// itself at 1/2, 1/4 or 1/8 of its size, the smallest of those scales whose
// result is still at least that size in both directions (each side rounded
// up, as the decoder does). Without it, or when it returns an empty size,
// the image is decoded at full size; so is every other format.
//
// Damaged data gives an empty image and the reason in `error`, never a
// crash or a read outside `data`. The caller bounds the pixel count first.
using MinimumSize = std::function<cv::Size(cv::Size photo_size)>;
DecodedImage decodeColourImage(const unsigned char* data, std::size_t size, std::string& error,
                               const MinimumSize& minimum = MinimumSize());

// While an object of this class lives, the decoders on its thread write none
// of their libraries' messages to standard error (libjpeg's warnings about
// odd data, libpng's warnings and errors) and note that one came instead. A
// photograph decoded ahead of its turn must not print early: when a message
// came, its decoding is thrown away and the photograph decoded again at its
// turn, where the message is printed as it always was. One at a time per
// thread.
class QuietDecoding {
 public:
  QuietDecoding();
  ~QuietDecoding();
  QuietDecoding(const QuietDecoding&) = delete;
  QuietDecoding& operator=(const QuietDecoding&) = delete;
  // True when a decoder on this thread had a message to print meanwhile.
  bool spoke() const;
};

// Encodes an 8-bit image of 1, 3 or 4 channels as PNG, with the settings
// OpenCV's imencode(".png") uses by default (filter Sub, zlib level 1,
// run-length strategy): most images by the tools' own encoder, which writes
// libpng's bytes (app/png_rle.h), the others by libpng. False, with the
// reason in `error`, for another type or when libpng fails.
bool encodePng(const cv::Mat& image, std::vector<unsigned char>& out, std::string& error);
// The same file, always made by libpng: for the images the own encoder does
// not take, and for comparing the two.
bool encodePngWithLibpng(const cv::Mat& image, std::vector<unsigned char>& out,
                         std::string& error);

// Encodes an 8-bit image of 1 or 3 channels (blue, green, red) as a
// baseline JPEG of `quality` (1 to 100) with libjpeg-turbo's default
// settings for it (4:2:0 chroma subsampling, the standard tables scaled).
// False, with the reason in `error`, for another type or when the encoder
// fails.
bool encodeJpeg(const cv::Mat& image, int quality, std::vector<unsigned char>& out,
                std::string& error);

// Writes `bytes` to `path` (truncating it). False, with the reason, when it
// cannot be written.
bool writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes,
                    std::string& error);

// Encodes `image` as PNG and writes it to `path` (truncating it). False,
// with the reason, when it cannot be encoded or written.
bool writePngFile(const std::string& path, const cv::Mat& image, std::string& error);

#endif  // SCENEWATCH_APP_IMAGE_CODEC_H_
