#include "app/prompt.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace {

constexpr const char* kExtensions[] = {".png", ".jpg", ".bmp"};

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

std::string editImageName(const std::string& line) {
  // The line was read into a C string: an embedded NUL ends it.
  std::string text = line.substr(0, line.find('\0'));
  if (!text.empty()) text.pop_back();
  std::string base;
  base.reserve(text.size());
  for (char c : text) {
    // Classify the byte as unsigned: a negative char is undefined for the
    // <cctype> functions.
    const int byte = static_cast<unsigned char>(c);
    if (byte < 128 && (std::ispunct(byte) || std::isspace(byte))) continue;
    base.push_back(c);
  }
  return base;
}

bool looksLikeJpeg(const unsigned char* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool jpegIsComplete(const unsigned char* data, std::size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  std::size_t i = 2;
  bool sawScan = false;
  while (i < size) {
    if (data[i] != 0xFF) return false;  // a segment must start with a marker
    // Any number of FF fill bytes may precede a marker code.
    while (i < size && data[i] == 0xFF) ++i;
    if (i >= size) return false;
    const unsigned marker = data[i];
    ++i;
    if (marker == 0xD9) return sawScan;               // EOI of the main image
    if (marker == 0x00 || marker == 0xD8) return false;  // no marker / a second SOI
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (size - i < 2) return false;
    const std::size_t length = (std::size_t{data[i]} << 8) | data[i + 1];
    if (length < 2 || length > size - i) return false;  // cut off inside the segment
    i += length;
    if (marker != 0xDA) continue;
    // SOS: the entropy-coded data runs up to the next marker that is not
    // a stuffed zero or a restart marker.
    sawScan = true;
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

cv::Mat loadColourImage(const std::string& path) {
  // Looking first keeps the decoder's own warning about a missing file off
  // the console: trying three extensions is the normal case.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return cv::Mat();
  {
    // A JPEG (told by its first bytes, not its name) must be whole before it
    // reaches the decoder, which would fill a missing end with grey.
    std::ifstream file(path, std::ios::binary);
    if (!file) return cv::Mat();
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file),
                                           std::istreambuf_iterator<char>()};
    if (looksLikeJpeg(bytes.data(), bytes.size()) && !jpegIsComplete(bytes.data(), bytes.size())) {
      return cv::Mat();
    }
  }
  try {
    return cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    // A damaged file can make a decoder throw; it is simply not loaded.
    return cv::Mat();
  }
}

std::optional<SourceImage> promptImage(Console& console, const std::string& dir) {
  for (;;) {
    console.Write("Enter file name: ");
    const std::optional<std::string> line = console.ReadLine(kPromptLineChars);
    if (!line) return std::nullopt;
    const std::string base = editImageName(*line);
    if (base.empty()) continue;
    for (const char* extension : kExtensions) {
      const std::string candidate = base + extension;
      cv::Mat image = loadColourImage(joinPath(dir, candidate));
      if (!image.empty()) {
        console.Write("'" + candidate + "' loaded successfully.\n");
        return SourceImage{image, candidate};
      }
    }
    console.Write("Cannot load image. Make sure '" + base + "' exists.\n");
  }
}

PromptImageSource::PromptImageSource(Console& console, std::string dir)
    : console_(console), dir_(std::move(dir)) {}

std::optional<SourceImage> PromptImageSource::NextImage(std::string& error) {
  std::optional<SourceImage> image = promptImage(console_, dir_);
  if (!image) error = "End of input: no photograph was given; quitting.";
  return image;
}

bool PromptImageSource::Refused(const SourceImage&, const std::string& reason) {
  console_.Write(reason + ".\n");
  return true;
}
