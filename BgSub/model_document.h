// Internal to BgSub/: the model file's XML document, read without
// cv::FileStorage, for ModelStore's restore.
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

}  // namespace bgsub_internal

#endif  // SCENEWATCH_BGSUB_MODEL_DOCUMENT_H_
