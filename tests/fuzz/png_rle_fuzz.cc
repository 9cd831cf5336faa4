// libFuzzer target for the own PNG encoder of the result images: for any
// image the input describes, encodeRunLengthPng must write exactly the bytes
// libpng and zlib write, or decline with nothing written. A difference
// aborts, so libFuzzer keeps the input.
//
// The input is a header and a small program. The header chooses the size
// (at most kMaxPixelBytes of pixels, so that an input takes milliseconds, or
// a few times more where the flags ask for it),
// grey or colour, whether the program's bytes are the pixels themselves or
// their Sub-filtered values (which is what zlib sees: runs there are
// matches, and where they meet a block's end zlib's choices are subtle), and
// whether the image is a view into a wider one (rows not continuous). The
// program then writes the bytes in runs, noise, ramps, repeats of the last
// few bytes and raw copies of the input; it starts over when it ends before
// the image is full. Every step writes at least one byte.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/image_codec.h"
#include "app/png_rle.h"

namespace {

constexpr std::size_t kMaxPixelBytes = 300000;
// Inputs that ask for it may be large enough (past 1 MiB of filtered rows)
// that the encoder drops rows it no longer needs and moves the rest down.
constexpr std::size_t kMaxLargePixelBytes = 1500000;

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  unsigned byte() { return at_ < size_ ? data_[at_++] : 0; }
  unsigned word() { return byte() | byte() << 8; }
  std::size_t position() const { return at_; }
  void rewind(std::size_t to) { at_ = to; }
  const uint8_t* here() const { return data_ + at_; }
  std::size_t left() const { return size_ - std::min(at_, size_); }
  void skip(std::size_t n) { at_ += std::min(n, left()); }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Fills `bytes` from the program that begins at the input's position.
void runProgram(Input& in, std::vector<unsigned char>& bytes) {
  const std::size_t program = in.position();
  std::size_t n = 0;
  std::uint32_t state = 2463534242u;
  auto next = [&] {  // xorshift32: noise that does not depend on the library
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  while (n < bytes.size()) {
    if (in.empty()) {
      if (in.position() == program) break;  // no program: zeros
      in.rewind(program);
    }
    const unsigned op = in.byte();
    // Lengths up to 4096 in one byte (finer below 256), or any 16-bit one.
    std::size_t length = (op & 0x08) ? in.word() + 1 : [&] {
      const unsigned b = in.byte();
      return b < 192 ? b + 1 : 193 + (b - 192) * 61;
    }();
    length = std::min(length, bytes.size() - n);
    switch (op & 0x7) {
      case 0: {  // run of one value
        const unsigned char v = static_cast<unsigned char>(in.byte());
        std::fill_n(bytes.begin() + n, length, v);
        break;
      }
      case 1: {  // noise around a value, of a chosen amplitude
        const unsigned base = in.byte();
        const unsigned amplitude = in.byte();
        state = (state ^ (in.byte() << 8)) | 1;
        for (std::size_t i = 0; i < length; ++i) {
          const unsigned r = next() % (2 * amplitude + 1);
          bytes[n + i] = static_cast<unsigned char>(base + r - amplitude);
        }
        break;
      }
      case 2: {  // a ramp
        unsigned v = in.byte();
        const unsigned step = in.byte();
        for (std::size_t i = 0; i < length; ++i, v += step) {
          bytes[n + i] = static_cast<unsigned char>(v);
        }
        break;
      }
      case 3: {  // the last 1 to 8 bytes again and again
        const std::size_t period = 1 + (in.byte() & 7);
        for (std::size_t i = 0; i < length; ++i) {
          bytes[n + i] = n + i >= period ? bytes[n + i - period] : 0;
        }
        break;
      }
      default: {  // bytes of the input as they are, zeros past its end
        const std::size_t copied = std::min(length, in.left());
        std::copy_n(in.here(), copied, bytes.begin() + n);
        std::fill_n(bytes.begin() + n + copied, length - copied, 0);
        in.skip(copied);
        break;
      }
    }
    n += length;
  }
}

[[noreturn]] void fault(const char* what, const cv::Mat& image, std::size_t ours,
                        std::size_t theirs, std::size_t at) {
  std::fprintf(stderr,
               "png encoder fault: %s (%dx%d, %d channels%s): %zu bytes against libpng's %zu, "
               "first difference at %zu\n",
               what, image.cols, image.rows, image.channels(),
               image.isContinuous() ? "" : ", not continuous", ours, theirs, at);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const unsigned flags = in.byte();
  const int channels = flags & 1 ? 3 : 1;
  const bool filtered = flags & 2;
  const int pad = flags & 4 ? 1 + static_cast<int>(in.byte() % 7) : 0;
  const std::size_t max_bytes = flags & 8 ? kMaxLargePixelBytes : kMaxPixelBytes;
  const int cols = 1 + static_cast<int>(in.word());
  int rows = 1 + static_cast<int>(in.word());
  const std::size_t row_bytes = static_cast<std::size_t>(cols) * channels;
  rows = static_cast<int>(std::min<std::size_t>(rows, std::max<std::size_t>(
                                                          1, max_bytes / row_bytes)));

  std::vector<unsigned char> bytes(row_bytes * static_cast<std::size_t>(rows));
  runProgram(in, bytes);

  cv::Mat whole(rows, cols + pad, channels == 3 ? CV_8UC3 : CV_8UC1, cv::Scalar::all(0));
  cv::Mat image = whole(cv::Rect(pad, 0, cols, rows));
  for (int y = 0; y < rows; ++y) {
    unsigned char* p = image.ptr<unsigned char>(y);
    const unsigned char* b = bytes.data() + row_bytes * static_cast<std::size_t>(y);
    if (!filtered) {
      std::copy_n(b, row_bytes, p);
      continue;
    }
    // The bytes are the Sub filter's: each pixel byte is the same channel's
    // one to the left plus the next byte.
    for (std::size_t i = 0; i < row_bytes; ++i) {
      p[i] = static_cast<unsigned char>(b[i] + (i >= static_cast<std::size_t>(channels)
                                                    ? p[i - channels]
                                                    : 0));
    }
  }

  std::vector<unsigned char> ours, theirs;
  std::string error;
  const bool taken = encodeRunLengthPng(image, ours);
  if (!taken) {
    if (!ours.empty()) fault("declined but wrote bytes", image, ours.size(), 0, 0);
    // Sides stay far below libpng's limit: only a small image goes to libpng.
    if ((row_bytes + 1) * static_cast<std::size_t>(rows) > 16384) {
      fault("declined an image it takes", image, 0, 0, 0);
    }
    return 0;
  }
  if (!encodePngWithLibpng(image, theirs, error)) {
    fault("taken but libpng refuses it", image, ours.size(), 0, 0);
  }
  if (ours != theirs) {
    const auto diff = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
    fault("bytes differ", image, ours.size(), theirs.size(),
          static_cast<std::size_t>(diff.first - ours.begin()));
  }
  return 0;
}
