// Internal to BgSub/: the model file's XML document, read without
// cv::FileStorage, for ModelStore's restore: whole from memory, or streamed
// from a file in slices (readModelDocumentStreamed, what the store uses).
//
// The dependency's XML parser crashes or hangs on some damaged input, so a
// file from disk is never handed to it. This reader takes exactly the subset
// of the storage format that cv::FileStorage writes for a model file:
//
//   - the declaration "<?xml ...?>" first (a UTF-8 byte-order mark before it
//     is allowed), one root element "opencv_storage", XML comments and the
//     blanks space, tab, carriage return and line feed between any tokens;
//   - elements <name>...</name> (attribute type_id only), holding nothing,
//     one value, several values separated by blanks, or further elements
//     (a map, or a sequence when they are all named "_");
//   - values: integers, reals (".Nan", ".Inf" included), strings (plain or
//     in double quotes, with the five XML entities and numeric references);
//   - matrices: a map of rows, cols, dt and data, the data as text numbers
//     or, with type_id="binary", as base64 lines (a 24-byte type header,
//     then the elements in little-endian order).
//
// Anything else (other markup, NUL or control bytes, numbers the dependency
// would read differently such as "010" or "0x10", integers outside 32 bits,
// base64 that is not whole groups per line, sizes that do not match the
// data) is refused with a one-line reason. Time and memory are linear in
// the size of the input; nothing is read past its end; no matrix is
// allocated before the data it claims has been counted.
//
// For every document it accepts, the values are exactly those readModel
// gives through cv::FileStorage: the same integer/real typing and the same
// conversions of missing and odd nodes (bgsub_internal::assignScalarFields).
#ifndef SCENEWATCH_BGSUB_MODEL_DOCUMENT_H_
#define SCENEWATCH_BGSUB_MODEL_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "BgSub/bgfg_gaussmix2.h"

namespace bgsub_internal {

// Reads the document in [data, data + size) into every field of `model`
// (its matrices' buffers are reused when they have the right shape).
// Returns "" on success, otherwise why the document is refused ("bgmodel has
// 10 values, expected 5600", "a bad number \"1.5x\" at line 12"); `model` is
// then in an unspecified but valid state. The model is not checked for
// consistency here (checkModel does that).
std::string readModelDocument(const char* data, size_t size, BackgroundSubtractorMOG2& model);

// Where the streamed reader takes the document from: reads up to `size`
// bytes at `offset` into `out` and returns how many it read (0 at the end of
// the document), or -1 with errno set.
using DocumentSource =
    std::function<std::int64_t(std::uint64_t offset, char* out, std::size_t size)>;

struct StreamedReadLimits {
  // The document is read in slices of this size, two of them in memory.
  std::size_t sliceBytes = std::size_t{4} << 20;
  // The text of a <data> element at least this long is left in the source
  // and read from there when its matrix asks for it.
  std::size_t keepOutBytes = std::size_t{4} << 10;
  // A longer document is refused.
  std::uint64_t maxBytes = std::uint64_t{4} << 30;
};

enum class StreamedReadOutcome {
  kRead,         // the model is in `model`
  kRefused,      // the document is not a model file: the problem says why
  kSourceError,  // the source could not be read (or changed meanwhile)
  kWholeNeeded,  // a layout this reader leaves to readModelDocument
};

// Reads the same documents as readModelDocument, with the same resulting
// model, without holding the document in memory: the source is read once
// from start to end in slices; the markup, the scalar values and short
// texts are kept (a model file has about a kilobyte of them, comments shrink
// to nothing), while the text of every long <data> element stays in the
// source as an offset and a length. Once the whole document has been
// parsed, each matrix decodes its data from the source straight into its
// storage, in slices. Line numbers in messages are those of the source.
//
// Two rare layouts are not streamed and give kWholeNeeded (then nothing has
// been allocated that remains): a long <data> text followed by a comment or
// an element inside the same element, and a long <data> text that no matrix
// reads (under a key the model does not have).
std::string readModelDocumentStreamed(const DocumentSource& source,
                                      BackgroundSubtractorMOG2& model,
                                      StreamedReadOutcome& outcome,
                                      const StreamedReadLimits& limits = StreamedReadLimits());

}  // namespace bgsub_internal

#endif  // SCENEWATCH_BGSUB_MODEL_DOCUMENT_H_
