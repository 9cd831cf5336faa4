// The PNG files of the result images, encoded here instead of by libpng and
// zlib: the same bytes in a fifth of the time.
//
// The result images are written with one setting: the Sub filter on every
// row, zlib's level 1 with its run-length strategy (a 32 KB window, memory
// level 8), IDAT chunks of 8192 bytes and no chunk but IHDR, IDAT and IEND.
// With it, zlib only ever looks one byte back: a byte that repeats the one
// before it three or more times is one match of distance 1, anything else a
// literal, and a block ends every 16383 symbols. The encoder below makes
// exactly those symbols and blocks, builds each block's Huffman trees with
// zlib's own rules (the same heap order, tie-breaks and length limits) and
// chooses between stored, fixed and dynamic blocks as zlib does, so the
// stream is that of zlib 1.2's deflate, framed as libpng 1.6 frames it. Only
// the work that zlib must do for every strategy (hash chains, a window
// moved through memory, a 16-bit bit buffer) is left out.
#ifndef SCENEWATCH_APP_PNG_RLE_H_
#define SCENEWATCH_APP_PNG_RLE_H_

#include <vector>

#include <opencv2/core.hpp>

// Encodes an 8-bit image of 1 channel or 3 (blue, green, red) as the PNG
// file that libpng writes for it with the settings above. False, with `out`
// left empty, for an image this encoder does not take and libpng must:
// another depth or channel count, a side of more than 1000000 pixels (which
// libpng refuses by default), or rows that filtered take 16384 bytes or less
// (libpng then asks zlib for a smaller window).
bool encodeRunLengthPng(const cv::Mat& image, std::vector<unsigned char>& out);

#endif  // SCENEWATCH_APP_PNG_RLE_H_
