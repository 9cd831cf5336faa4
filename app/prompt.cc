#include "app/prompt.h"

#include <cctype>
#include <vector>

#include "app/photo_file.h"
#include "app/work_folder.h"

namespace {

constexpr const char* kExtensions[] = {".png", ".jpg", ".bmp"};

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

namespace {

// The photograph of the first of `candidates` (file names in `dir`) that
// loads, with its name, read for the working size `work`.
std::optional<SourceImage> loadFirst(const std::vector<std::string>& candidates,
                                     const std::string& dir, const WorkSize& work) {
  for (const std::string& candidate : candidates) {
    // A missing file makes no noise: trying three extensions is the
    // normal case.
    std::string reason;
    cv::Size photo_size;
    cv::Mat image = readPhotoForWork(joinPath(dir, candidate), work, photo_size, reason);
    if (!image.empty()) return SourceImage{image, candidate, photo_size};
  }
  return std::nullopt;
}

std::vector<std::string> withExtensions(const std::string& base) {
  std::vector<std::string> names;
  for (const char* extension : kExtensions) names.push_back(base + extension);
  return names;
}

}  // namespace

std::optional<SourceImage> promptImage(Console& console, const std::string& dir,
                                       const WorkSize& work) {
  for (;;) {
    console.Write("Enter file name: ");
    // One character more than a typed name may have, for its newline: a line
    // that fills the read was cut and is not a name as typed.
    const std::optional<std::string> line = console.ReadLine(kPromptTypedNameMaxChars + 1);
    if (!line) return std::nullopt;
    std::optional<std::string> typed;
    if (!line->empty() && line->back() == '\n' && line->find('\0') == std::string::npos) {
      typed = line->substr(0, line->size() - 1);
    }
    const std::string base = editImageName(line->substr(0, kPromptLineChars));
    if (typed && !typed->empty()) {
      std::vector<std::string> names = withExtensions(*typed);
      names.push_back(*typed);
      if (std::optional<SourceImage> image = loadFirst(names, dir, work)) {
        console.Write("'" + image->name + "' loaded successfully.\n");
        return image;
      }
    }
    // An answer that is its own edited name has been tried in full above.
    if (base.empty() || (typed && *typed == base)) {
      if (!base.empty()) console.Write("Cannot load image. Make sure '" + base + "' exists.\n");
      continue;
    }
    if (std::optional<SourceImage> image = loadFirst(withExtensions(base), dir, work)) {
      if (typed && *typed != base) {
        console.Write("No file is named '" + *typed + "'; loaded '" + image->name +
                      "' instead.\n");
      }
      console.Write("'" + image->name + "' loaded successfully.\n");
      return image;
    }
    const std::string& named = typed && !typed->empty() ? *typed : base;
    console.Write("Cannot load image. Make sure '" + named + "' exists.\n");
  }
}

PromptImageSource::PromptImageSource(Console& console, std::string dir)
    : console_(console), dir_(std::move(dir)) {}

std::optional<SourceImage> PromptImageSource::NextImage(std::string& error) {
  std::optional<SourceImage> image = promptImage(console_, dir_, workSize());
  if (!image) error = "End of input: no photograph was given; quitting.";
  return image;
}

bool PromptImageSource::Refused(const SourceImage&, const std::string& reason) {
  console_.Write(reason + ".\n");
  return true;
}
