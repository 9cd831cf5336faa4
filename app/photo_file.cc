#include "app/photo_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/image_codec.h"

namespace fs = std::filesystem;

namespace {

// A photograph file larger than this is refused before it is decoded: no
// camera writes one, and decoding it could exhaust the memory.
constexpr std::uintmax_t kMaxPhotoFileBytes = std::uintmax_t{512} << 20;
// Likewise for the pixels a header announces: 128 Mi pixels is well above
// the largest camera sensors (about 100 megapixels) and keeps the colour
// image below 400 MB.
constexpr std::int64_t kMaxPhotoPixels = std::int64_t{1} << 27;

// PNG, JPEG and BMP are told apart by their first bytes, not by the name, so
// that a mislabelled file still loads and a file of another kind is refused
// with a clear message instead of reaching a decoder it was not meant for.
bool hasKnownSignature(const std::vector<unsigned char>& bytes) {
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  static const unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF};
  static const unsigned char kBmp[] = {'B', 'M'};
  auto starts_with = [&bytes](const unsigned char* sig, std::size_t n) {
    return bytes.size() >= n && std::memcmp(bytes.data(), sig, n) == 0;
  };
  return starts_with(kPng, sizeof(kPng)) || starts_with(kJpeg, sizeof(kJpeg)) ||
         starts_with(kBmp, sizeof(kBmp));
}

// Width and height as the file's header states them, read before anything is
// decoded, so that a small file claiming a huge image is refused before the
// decoder allocates memory for it. Nothing when the header cannot be read
// (the decoder then says no on its own).
std::optional<cv::Size> headerSize(const std::vector<unsigned char>& b) {
  auto be16 = [&b](std::size_t i) { return (b[i] << 8) | b[i + 1]; };
  auto be32 = [&b](std::size_t i) {
    return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) |
           (std::uint32_t{b[i + 2]} << 8) | std::uint32_t{b[i + 3]};
  };
  auto le32 = [&b](std::size_t i) {
    return static_cast<std::int32_t>(std::uint32_t{b[i]} | (std::uint32_t{b[i + 1]} << 8) |
                                     (std::uint32_t{b[i + 2]} << 16) |
                                     (std::uint32_t{b[i + 3]} << 24));
  };
  auto clamp = [](std::int64_t v) {
    return static_cast<int>(std::min<std::int64_t>(std::llabs(v), 1 << 30));
  };
  if (b.size() >= 24 && b[0] == 0x89 && b[1] == 'P') {  // PNG: IHDR comes first
    return cv::Size(clamp(be32(16)), clamp(be32(20)));
  }
  if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {  // BMP: info header
    return cv::Size(clamp(le32(18)), clamp(le32(22)));  // height < 0: top-down
  }
  if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) {  // JPEG: first frame header
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
      if (b[i] != 0xFF) return std::nullopt;
      const int marker = b[i + 1];
      if (marker == 0xFF) {  // fill byte
        ++i;
        continue;
      }
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {  // no length
        i += 2;
        continue;
      }
      const std::size_t length = be16(i + 2);
      const bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                                marker != 0xC8 && marker != 0xCC;
      if (frame_header && i + 9 <= b.size()) return cv::Size(be16(i + 7), be16(i + 5));
      if (length < 2) return std::nullopt;
      i += 2 + length;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkPhotoFile(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::string("no such file");
  if (fs::is_directory(status)) return std::string("it is a directory");
  if (!fs::is_regular_file(status)) return std::string("not a regular file");
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string(std::strerror(errno));
  return std::nullopt;
}

bool looksLikeJpeg(const unsigned char* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool jpegIsComplete(const unsigned char* data, std::size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  std::size_t i = 2;
  bool saw_scan = false;
  while (i < size) {
    if (data[i] != 0xFF) return false;  // a segment must start with a marker
    // Any number of FF fill bytes may precede a marker code.
    while (i < size && data[i] == 0xFF) ++i;
    if (i >= size) return false;
    const unsigned marker = data[i];
    ++i;
    if (marker == 0xD9) return saw_scan;               // EOI of the main image
    if (marker == 0x00 || marker == 0xD8) return false;  // no marker / a second SOI
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (size - i < 2) return false;
    const std::size_t length = (std::size_t{data[i]} << 8) | data[i + 1];
    if (length < 2 || length > size - i) return false;  // cut off inside the segment
    i += length;
    if (marker != 0xDA) continue;
    // SOS: the entropy-coded data runs up to the next marker that is not
    // a stuffed zero or a restart marker.
    saw_scan = true;
    for (;;) {
      while (i < size && data[i] != 0xFF) ++i;
      if (i >= size) return false;  // the data is cut off
      std::size_t j = i;
      while (j < size && data[j] == 0xFF) ++j;
      if (j >= size) return false;
      const unsigned code = data[j];
      if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
        i = j + 1;
        continue;
      }
      i = j - 1;  // the marker's last FF; the outer loop reads it
      break;
    }
  }
  return false;  // the end came before an EOI
}

LoadedPhoto readPhotoFileAtLeast(const std::string& path, std::string& reason,
                                 const MinimumSize& minimum) {
  LoadedPhoto photo;
  if (auto problem = checkPhotoFile(path)) {
    reason = *problem;
    return photo;
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    reason = ec.message();
    return photo;
  }
  if (size > kMaxPhotoFileBytes) {
    reason = "the file is larger than 512 MiB";
    return photo;
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  std::ifstream file(path, std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    reason = "read error";
    return photo;
  }
  if (!hasKnownSignature(bytes)) {
    reason = "not a PNG, JPEG or BMP file";
    return photo;
  }
  // A JPEG (told by its first bytes, not its name) must be whole before it
  // reaches the decoder, which would fill a missing end with grey.
  if (looksLikeJpeg(bytes.data(), bytes.size()) && !jpegIsComplete(bytes.data(), bytes.size())) {
    reason = "the JPEG file is truncated or damaged";
    return photo;
  }
  if (const std::optional<cv::Size> size = headerSize(bytes)) {
    if (static_cast<std::int64_t>(size->width) * size->height > kMaxPhotoPixels) {
      reason = "the image is " + std::to_string(size->width) + " x " +
               std::to_string(size->height) + " pixels, more than the " +
               std::to_string(kMaxPhotoPixels >> 20) + " megapixels accepted";
      return photo;
    }
  }
  std::string why;
  DecodedImage decoded;
  try {
    decoded = decodeColourImage(bytes.data(), bytes.size(), why, minimum);
  } catch (const std::exception&) {
    // Out of memory for the pixels, or an OpenCV error in the orientation.
    decoded.image.release();
  }
  if (decoded.image.empty()) {
    reason = "the image data is damaged or cannot be decoded";
    return photo;
  }
  photo.image = decoded.image;
  photo.photo_size = decoded.full_size;
  photo.scale_denom = decoded.scale_denom;
  return photo;
}

cv::Mat readPhotoFile(const std::string& path, std::string& reason) {
  return readPhotoFileAtLeast(path, reason, MinimumSize()).image;
}
