// Plain text searches and edits the tests make on what the tools write
// (pages, model documents, transcripts). No test framework here, so that a
// benchmark can include it too.
#ifndef SCENEWATCH_TESTS_TEXT_UTIL_H_
#define SCENEWATCH_TESTS_TEXT_UTIL_H_

#include <cstddef>
#include <string>

namespace textutil {

// How often `needle` (not empty) stands in `text`, occurrences not
// overlapping.
inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// `text` with every occurrence of `from` (not empty) replaced by `to`; the
// search goes on after each replacement, so `to` may contain `from`.
inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace textutil

#endif  // SCENEWATCH_TESTS_TEXT_UTIL_H_
