// The image file prompt: asks for a photograph's base name at the console
// and loads it as colour, trying ".png", ".jpg" and ".bmp" in that order.
#ifndef SCENEWATCH_APP_PROMPT_H_
#define SCENEWATCH_APP_PROMPT_H_

#include <cstddef>
#include <optional>
#include <string>

#include "app/session.h"

// Characters of one answer taken per prompt (a buffer of 20 with its
// terminator); the last of them is always dropped, so a base name has at
// most 18 characters.
constexpr std::size_t kPromptLineChars = 19;

// Turns one line as read (at most kPromptLineChars characters) into a base
// name: the text ends at an embedded NUL byte, the last character is
// dropped whatever it is (the newline of a short line, the 19th character of
// a long one), then every byte that is punctuation or white space in the C
// locale is removed. Bytes outside 7-bit ASCII are neither and are kept.
std::string editImageName(const std::string& line);

// Prompts with "Enter file name: " until a file of the base name loads from
// `dir`, and returns it as an 8-bit, 3-channel image named by its file name
// (e.g. "scene1.png"). Returns nothing when the console's input ends.
std::optional<SourceImage> promptImage(Console& console, const std::string& dir = ".");

// The interactive tool's photograph source: promptImage over a console.
class PromptImageSource : public ImageSource {
 public:
  explicit PromptImageSource(Console& console, std::string dir = ".");
  std::optional<SourceImage> NextImage(std::string& error) override;
  // Says why on the console and asks again, like a file that cannot be
  // loaded.
  bool Refused(const SourceImage& photo, const std::string& reason) override;

 private:
  Console& console_;
  std::string dir_;
};

// Loads `path` as readPhotoFile does (app/photo_file.h); empty, and nothing
// said, when it is missing or refused or cannot be decoded.
cv::Mat loadColourImage(const std::string& path);

#endif  // SCENEWATCH_APP_PROMPT_H_
