#include "app/prompt.h"

#include <cctype>
#include <filesystem>

#include "app/photo_file.h"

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

cv::Mat loadColourImage(const std::string& path) {
  // The file is looked for before anything is read or decoded, so a missing
  // one makes no noise: trying three extensions is the normal case.
  std::string reason;
  return readPhotoFile(path, reason);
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
