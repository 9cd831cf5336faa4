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

// Longest answer taken whole as a file name (PATH_MAX less its terminator).
// A longer line is only ever looked up by its edited base name.
constexpr std::size_t kPromptTypedNameMaxChars = 4095;

// Prompts with "Enter file name: " until a photograph loads from `dir`, and
// returns it as an 8-bit, 3-channel image named by its file name (e.g.
// "scene1.png"). Returns nothing when the console's input ends.
//
// The answer is first looked up as typed (without its newline, when it has
// at most kPromptTypedNameMaxChars characters and no NUL byte): as a base
// name with ".png", ".jpg" and ".bmp" in that order, then as a whole file
// name. Only when none of these loads is the edited base name of its first
// kPromptLineChars characters (editImageName) tried with the three
// extensions. A camera's "IMG_20261224_101500" thus loads that file, while
// every answer whose typed form names no file loads what the edited name
// always loaded; a file found only through the edited name is announced in
// one line before the usual "loaded successfully" line, so a different
// photograph than the one named never loads without a word.
// With a working size `work`, a JPEG is decoded no larger than it needs
// (readPhotoForWork, app/work_frame.h).
std::optional<SourceImage> promptImage(Console& console, const std::string& dir = ".",
                                       const WorkSize& work = WorkSize());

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
