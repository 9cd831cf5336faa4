// The model file's document written in slices, never whole in memory.
//
// The document is the one cv::FileStorage writes for the model with its
// BASE64 flag, byte for byte: the same elements, and for each matrix one
// base64 stream of a 24-byte type header and the raw little-endian elements
// in lines of 64 characters. A camera-sized model is 1.7 GB and its document
// 2.4 GB, so the document is produced a slice at a time into one reusable
// buffer, each slice's base64 lines encoded on all threads, and handed to a
// sink (the file being written) before the next one is made.
#ifndef SCENEWATCH_BGSUB_MODEL_STREAM_H_
#define SCENEWATCH_BGSUB_MODEL_STREAM_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "BgSub/bgfg_gaussmix2.h"

namespace bgsub_internal {

// Takes the next `size` bytes of the document; false stops the writing.
using ByteSink = std::function<bool(const char* data, std::size_t size)>;

// Two slice buffers, used in turn, kept from one save to the next.
struct SliceBuffers {
  std::vector<char> slot[2];
};

// Writes the document of `model` (whose storage checkModel accepts) to
// `sink` in slices of at most max(sliceBytes, one base64 line) bytes, made
// in `buffers` (kept for the next call, so a store that saves again
// allocates nothing). The two buffers take the slices in turn: the bytes of
// one slice stay unchanged until the sink has returned from its call for
// the next slice, so a sink may hand a slice to another thread to write
// while the next one is made. Returns false when the sink refused a slice;
// nothing more is written then. Everything lives in the arguments: calls on
// different threads with their own buffers do not interfere.
bool streamModelDocument(const BackgroundSubtractorMOG2& model, std::size_t sliceBytes,
                         SliceBuffers& buffers, const ByteSink& sink);

// The number of bytes streamModelDocument writes for `model`.
std::size_t modelDocumentSize(const BackgroundSubtractorMOG2& model);

// Encodes `lines` full lines of a base64 section: line l takes the 48 bytes
// at bytes + 48 l and is written at out + 69 l as the document has it (the
// indent, 64 characters, a newline). With the selected encoder (below);
// encodeBase64LinesPortable gives the same characters without vector code.
void encodeBase64Lines(const unsigned char* bytes, std::size_t lines, char* out);
void encodeBase64LinesPortable(const unsigned char* bytes, std::size_t lines, char* out);

// The encoders of full lines, all giving the same characters: kFastest is
// the fastest the processor has (AVX-512 VBMI, then SSSE3, then portable).
// Tests and benchmarks select one to compare them; the selection holds for
// every later document of the process, and one the processor lacks encodes
// the portable way. Returns the previous selection.
enum class Base64Encoder { kFastest, kPortable, kSsse3, kAvx512Vbmi };
bool base64EncoderSupported(Base64Encoder encoder);
Base64Encoder selectBase64Encoder(Base64Encoder encoder);
// The encoder the selection takes here: "avx512vbmi", "ssse3" or "portable".
const char* base64EncoderName();

}  // namespace bgsub_internal

#endif  // SCENEWATCH_BGSUB_MODEL_STREAM_H_
