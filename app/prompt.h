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

// Loads `path` in colour mode; empty when it is missing, cannot be decoded
// (a decoder's exception counts as "cannot be decoded") or is a JPEG file
// that is truncated or damaged (see jpegIsComplete).
cv::Mat loadColourImage(const std::string& path);

#endif  // SCENEWATCH_APP_PROMPT_H_
