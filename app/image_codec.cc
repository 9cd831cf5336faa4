#include "app/image_codec.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "app/png_rle.h"

// libpng and libjpeg report errors by a longjmp back to the caller's setjmp.
// The functions that call setjmp below keep every object with a destructor
// either outside them or declared before the setjmp and only touched through
// memory afterwards, so a jump skips no destructor.

namespace {

// The state of this thread's QuietDecoding: none alive, alive and nothing
// said, alive and a message held back.
enum class Quiet { kOff, kOn, kSpoke };
thread_local Quiet quiet = Quiet::kOff;

// libjpeg's message printer while decoding is quiet (warnings only: its
// errors end the decoding through jpegErrorExit, which prints nothing).
void jpegQuietMessage(j_common_ptr) { quiet = Quiet::kSpoke; }

// libpng's warning and error handlers while decoding is quiet; an error
// leaves the decoding as libpng's own handler does after printing.
void pngQuietWarning(png_structp, png_const_charp) { quiet = Quiet::kSpoke; }
[[noreturn]] void pngQuietError(png_structp png, png_const_charp) {
  quiet = Quiet::kSpoke;
  png_longjmp(png, 1);
}

// OpenCV's limits on the size a header may announce: a larger image is not
// decoded at all.
bool sizeAccepted(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= (1 << 20) && height <= (1 << 20) &&
         width * height <= (std::int64_t{1} << 30);
}

// ---------------------------------------------------------------------------
// EXIF orientation, read the way OpenCV 4.6 reads it: from the TIFF header
// on, the first image directory's entries in file order until one cannot be
// read; the first orientation entry found counts. Entries OpenCV decodes
// (the text fields before the orientation, notably) end the walk when their
// data lies outside the block, so the same files keep their orientation.

class ExifOrientation {
 public:
  // `data` starts at the TIFF header ("II" or "MM").
  static int Read(const unsigned char* data, std::size_t size) {
    ExifOrientation reader(data, size);
    try {
      return reader.Parse();
    } catch (const Truncated&) {
      return reader.orientation_;
    }
  }

 private:
  struct Truncated {};
  ExifOrientation(const unsigned char* d, std::size_t n) : d_(d), n_(n) {}

  std::uint16_t U16(std::size_t at) const {
    if (at + 1 >= n_) throw Truncated();
    return intel_ ? static_cast<std::uint16_t>(d_[at] | (d_[at + 1] << 8))
                  : static_cast<std::uint16_t>((d_[at] << 8) | d_[at + 1]);
  }
  std::uint32_t U32(std::size_t at) const {
    if (at + 3 >= n_) throw Truncated();
    const std::uint32_t b0 = d_[at], b1 = d_[at + 1], b2 = d_[at + 2], b3 = d_[at + 3];
    return intel_ ? (b0 | (b1 << 8) | (b2 << 16) | (b3 << 24))
                  : ((b0 << 24) | (b1 << 16) | (b2 << 8) | b3);
  }
  // A text entry's data must lie inside the block (offset and size in 32
  // bits, as stored).
  void CheckText(std::size_t entry) const {
    const std::uint32_t count = U32(entry + 4);
    std::uint32_t at = 8;
    if (count > 4) at = U32(entry + 8);
    if (at > n_ || static_cast<std::uint32_t>(at + count) > n_) throw Truncated();
  }
  // Rational entries: numerator and denominator where the entry points.
  void CheckRationals(std::size_t entry, int count) const {
    const std::uint32_t at = U32(entry + 8);
    for (int i = 0; i < count; ++i) {
      U32(std::size_t{at} + 8 * i);
      U32(std::size_t{at} + 8 * i + 4);
    }
  }

  int Parse() {
    if (n_ < 1) return 0;
    if (n_ > 1 && d_[0] != d_[1]) return 0;
    if (d_[0] == 'I') {
      intel_ = true;
    } else if (d_[0] == 'M') {
      intel_ = false;
    } else {
      return 0;
    }
    if (U16(2) != 0x002A) return 0;
    std::size_t offset = U32(4);
    const std::size_t entries = U16(offset);
    offset += 2;
    for (std::size_t e = 0; e < entries; ++e, offset += 12) {
      const std::uint16_t tag = U16(offset);
      switch (tag) {
        case 0x010E: case 0x010F: case 0x0110: case 0x0131: case 0x0132: case 0x8298:
          CheckText(offset);
          break;
        case 0x0112:
          if (!found_) {
            orientation_ = U16(offset + 8);
            found_ = true;
          }
          break;
        case 0x011A: case 0x011B:
          CheckRationals(offset, 1);
          break;
        case 0x0128: case 0x0213:
          U16(offset + 8);
          break;
        case 0x013E:
          CheckRationals(offset, 2);
          break;
        case 0x013F: case 0x0214:
          CheckRationals(offset, 6);
          break;
        case 0x0211:
          CheckRationals(offset, 3);
          break;
        case 0x8769:
          U32(offset + 8);
          break;
        default:
          break;
      }
    }
    return orientation_;
  }

  const unsigned char* d_;
  std::size_t n_;
  bool intel_ = true;
  bool found_ = false;
  int orientation_ = 0;
};

// Turns `image` upright by the EXIF orientation code (1 to 8; anything else
// leaves it as it is).
void applyOrientation(int orientation, cv::Mat& image) {
  switch (orientation) {
    case 2: cv::flip(image, image, 1); break;
    case 3: cv::flip(image, image, -1); break;
    case 4: cv::flip(image, image, 0); break;
    case 5: cv::transpose(image, image); break;
    case 6: cv::transpose(image, image); cv::flip(image, image, 1); break;
    case 7: cv::transpose(image, image); cv::flip(image, image, -1); break;
    case 8: cv::transpose(image, image); cv::flip(image, image, 0); break;
    default: break;
  }
}

bool transposes(int orientation) { return orientation >= 5 && orientation <= 8; }

// ---------------------------------------------------------------------------
// JPEG (libjpeg-turbo).

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
  JpegErrorManager* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

struct JpegDecompressor {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  bool created = false;
  ~JpegDecompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Reads the header and the first APP1 segment's orientation (OpenCV reads
// the first APP1 segment as EXIF, skipping its six-byte signature).
// `jpeg` must have its error manager set; false on a damaged header.
bool jpegReadHeader(JpegDecompressor& jpeg, const unsigned char* data, std::size_t size,
                    int& orientation) {
  jpeg_decompress_struct& cinfo = jpeg.cinfo;
  if (setjmp(jpeg.err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  jpeg.created = true;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  orientation = 0;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    constexpr unsigned kTiffHeaderOffset = 6;  // "Exif\0\0"
    if (m->data_length > kTiffHeaderOffset) {
      orientation = ExifOrientation::Read(m->data + kTiffHeaderOffset,
                                          m->data_length - kTiffHeaderOffset);
    }
    break;
  }
  return true;
}

// Decodes the scanlines into `image` (allocated here, `width` x `height`
// as the decoder announced after the scale was set).
bool jpegReadPixels(JpegDecompressor& jpeg, cv::Mat& image) {
  jpeg_decompress_struct& cinfo = jpeg.cinfo;
  if (setjmp(jpeg.err.jump)) return false;
  const bool cmyk = cinfo.num_components == 4;
  if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
    cinfo.out_color_components = 4;
  } else {
    cinfo.out_color_space = JCS_EXT_BGR;
    cinfo.out_color_components = 3;
  }
  jpeg_start_decompress(&cinfo);
  image.create(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width),
               CV_8UC3);
  if (!cmyk) {
    for (int y = 0; y < image.rows; ++y) {
      JSAMPROW row = image.ptr<uchar>(y);
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
  } else {
    JSAMPARRAY buffer = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                    JPOOL_IMAGE, image.cols * 4, 1);
    for (int y = 0; y < image.rows; ++y) {
      jpeg_read_scanlines(&cinfo, buffer, 1);
      // Inverted CMYK as Adobe writes it, converted as OpenCV does.
      const uchar* cmykRow = buffer[0];
      uchar* bgr = image.ptr<uchar>(y);
      for (int x = 0; x < image.cols; ++x, cmykRow += 4, bgr += 3) {
        const int c = cmykRow[0], m = cmykRow[1], ye = cmykRow[2], k = cmykRow[3];
        bgr[2] = static_cast<uchar>(k - ((255 - c) * k >> 8));
        bgr[1] = static_cast<uchar>(k - ((255 - m) * k >> 8));
        bgr[0] = static_cast<uchar>(k - ((255 - ye) * k >> 8));
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

DecodedImage decodeJpeg(const unsigned char* data, std::size_t size, const MinimumSize& minimumOf,
                        std::string& error) {
  DecodedImage result;
  JpegDecompressor jpeg;
  jpeg.cinfo.err = jpeg_std_error(&jpeg.err.pub);
  jpeg.err.pub.error_exit = jpegErrorExit;
  if (quiet != Quiet::kOff) jpeg.err.pub.output_message = jpegQuietMessage;
  int orientation = 0;
  if (!jpegReadHeader(jpeg, data, size, orientation)) {
    error = "the JPEG header is damaged";
    return result;
  }
  const int width = static_cast<int>(jpeg.cinfo.image_width);
  const int height = static_cast<int>(jpeg.cinfo.image_height);
  if (!sizeAccepted(width, height)) {
    error = "the JPEG header announces too large an image";
    return result;
  }
  result.full_size = transposes(orientation) ? cv::Size(height, width) : cv::Size(width, height);
  // The smallest scale whose sides, rounded up as the decoder rounds them,
  // still reach the minimum (in the file's own orientation).
  const cv::Size minimum = minimumOf ? minimumOf(result.full_size) : cv::Size();
  if (minimum.width > 0 && minimum.height > 0) {
    const cv::Size need = transposes(orientation) ? cv::Size(minimum.height, minimum.width)
                                                  : minimum;
    for (int denom : {8, 4, 2}) {
      if ((width + denom - 1) / denom >= need.width &&
          (height + denom - 1) / denom >= need.height) {
        result.scale_denom = denom;
        break;
      }
    }
  }
  jpeg.cinfo.scale_num = 1;
  jpeg.cinfo.scale_denom = static_cast<unsigned>(result.scale_denom);
  cv::Mat image;
  if (!jpegReadPixels(jpeg, image)) {
    error = "the JPEG data is damaged";
    return result;
  }
  applyOrientation(orientation, image);
  result.image = image;
  return result;
}

// ---------------------------------------------------------------------------
// PNG (libpng).

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, end ? &end : nullptr); }
};

struct PngInput {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
};

void pngReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
  PngInput* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (length > in->size - in->at) png_error(png, "PNG input buffer is incomplete");
  std::memcpy(out, in->data + in->at, length);
  in->at += length;
}

// Header and pixels in one pass, with the transformations OpenCV asks of
// libpng for a colour image. `rows` must hold `height` pointers once the
// header is read, so it is filled through the callback-free two-step below.
bool pngReadHeader(PngReader& r, PngInput& in, png_uint_32& width, png_uint_32& height,
                   int& depth, int& colour) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &in, pngReadFromMemory);
  png_read_info(r.png, r.info);
  png_get_IHDR(r.png, r.info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
  return depth <= 8 || depth == 16;
}

bool pngReadPixels(PngReader& r, int depth, int colour, std::vector<png_bytep>& rows,
                   int& orientation) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  if (depth == 16) {
    png_set_strip_16(r.png);
  } else {
    png_set_swap(r.png);  // no effect on 8-bit samples; OpenCV asks it all the same
  }
  png_set_strip_alpha(r.png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
  if (colour & PNG_COLOR_MASK_COLOR) {
    png_set_bgr(r.png);
  } else {
    png_set_gray_to_rgb(r.png);
  }
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  png_read_image(r.png, rows.data());
  png_read_end(r.png, r.end);
  orientation = 0;
#ifdef PNG_eXIf_SUPPORTED
  png_uint_32 exifSize = 0;
  png_bytep exif = nullptr;
  if (png_get_valid(r.png, r.info, PNG_INFO_eXIf)) {
    png_get_eXIf_1(r.png, r.info, &exifSize, &exif);
  } else if (png_get_valid(r.png, r.end, PNG_INFO_eXIf)) {
    png_get_eXIf_1(r.png, r.end, &exifSize, &exif);
  }
  if (exif && exifSize > 0) orientation = ExifOrientation::Read(exif, exifSize);
#endif
  return true;
}

DecodedImage decodePng(const unsigned char* data, std::size_t size, std::string& error) {
  DecodedImage result;
  PngReader r;
  r.png = quiet != Quiet::kOff ? png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                                        pngQuietError, pngQuietWarning)
                               : png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                                        nullptr, nullptr);
  if (r.png) r.info = png_create_info_struct(r.png);
  if (r.png) r.end = png_create_info_struct(r.png);
  if (!r.png || !r.info || !r.end) {
    error = "out of memory";
    return result;
  }
  PngInput in{data, size, 0};
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  if (!pngReadHeader(r, in, width, height, depth, colour) || !sizeAccepted(width, height)) {
    error = "the PNG header is damaged";
    return result;
  }
  cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
  std::vector<png_bytep> rows(height);
  for (int y = 0; y < image.rows; ++y) rows[y] = image.ptr<uchar>(y);
  int orientation = 0;
  if (!pngReadPixels(r, depth, colour, rows, orientation)) {
    error = "the PNG data is damaged";
    return result;
  }
  applyOrientation(orientation, image);
  result.full_size = image.size();
  result.image = image;
  return result;
}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void pngWriteToMemory(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void pngFlushNothing(png_structp) {}

bool pngWrite(PngWriter& w, const cv::Mat& image, std::vector<png_bytep>& rows,
              std::vector<unsigned char>& out) {
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, &out, pngWriteToMemory, pngFlushNothing);
  // OpenCV's defaults when no compression level is asked for: tuned for
  // speed.
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(w.png, Z_BEST_SPEED);
  png_set_compression_strategy(w.png, Z_RLE);
  const int channels = image.channels();
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(image.cols),
               static_cast<png_uint_32>(image.rows), 8,
               channels == 1   ? PNG_COLOR_TYPE_GRAY
               : channels == 3 ? PNG_COLOR_TYPE_RGB
                               : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  png_set_bgr(w.png);
  png_write_image(w.png, rows.data());
  png_write_end(w.png, w.info);
  return true;
}

// ---------------------------------------------------------------------------
// BMP, read as OpenCV's own reader reads it: uncompressed 1, 4, 8, 24 and 32
// bits per pixel, 16 bits (5-5-5 and 5-6-5) and 32-bit bit fields, 8- and
// 4-bit run-length; palettes of up to 256 entries; bottom-up and top-down
// rows. Any read past the end of the file fails the decoding.

struct BmpCursor {
  const unsigned char* d;
  std::size_t n;
  std::size_t at = 0;
  bool ok = true;
  std::uint32_t U32() {
    if (!ok || n - at < 4 || at > n) return ok = false, 0;
    const std::uint32_t v = d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) |
                            (std::uint32_t{d[at + 3]} << 24);
    at += 4;
    return v;
  }
  std::uint16_t U16() {
    if (!ok || at > n || n - at < 2) return ok = false, 0;
    const std::uint16_t v = static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
    at += 2;
    return v;
  }
  const unsigned char* Bytes(std::size_t count) {
    if (!ok || at > n || n - at < count) return ok = false, nullptr;
    const unsigned char* p = d + at;
    at += count;
    return p;
  }
};

// Run-length pixels (8 bits: RLE8, 4 bits: RLE4), decoded as OpenCV's reader
// decodes them: runs may not pass the end of a row; an end of line fills the
// rest of the row with palette entry 0, an end of bitmap the rest of the
// image (RLE8) or of the row (RLE4), and a delta fills the pixels it skips
// the same way (RLE4: only the columns skipped). False on a run past a row,
// or when the data ends first.
class RleFill {
 public:
  RleFill(cv::Mat& image, bool bottomUp) : image_(image), bottomUp_(bottomUp) {}
  bool done() const { return y_ >= image_.rows; }
  int x() const { return x_; }
  int width() const { return image_.cols; }
  int rowsLeft() const { return image_.rows - y_; }
  void put(const unsigned char* bgr) {
    std::memcpy(row() + 3 * x_, bgr, 3);
    ++x_;
  }
  // Fills `count` pixels from the current one with `bgr`, going on at the
  // start of the next row at each row's end (and moving to the next row
  // when the current one is full even if `count` is 0).
  void fill(long long count, const unsigned char* bgr) {
    do {
      const long long here = std::min<long long>(count, image_.cols - x_);
      for (long long i = 0; i < here; ++i) put(bgr);
      count -= here;
      if (x_ >= image_.cols) {
        x_ = 0;
        if (++y_ >= image_.rows) break;
      }
    } while (count > 0);
  }

 private:
  uchar* row() { return image_.ptr<uchar>(bottomUp_ ? image_.rows - 1 - y_ : y_); }
  cv::Mat& image_;
  bool bottomUp_;
  int x_ = 0;
  int y_ = 0;
};

bool decodeRle(const unsigned char* data, std::size_t size, std::size_t offset, int bpp,
               const unsigned char (*palette)[4], bool bottomUp, cv::Mat& image) {
  if (offset > size) return false;
  std::size_t at = offset;
  auto byte = [&](int& v) {
    if (at >= size) return false;
    v = data[at++];
    return true;
  };
  RleFill out(image, bottomUp);
  bool lineEnded = false;  // RLE8: the last run ended exactly at a row's end
  for (;;) {
    int count = 0, code = 0;
    if (!byte(count) || !byte(code)) return false;
    if (count != 0) {  // a run of one index (RLE8) or two alternating (RLE4)
      if (out.x() + count > out.width()) return false;
      if (bpp == 8) {
        const int rowsBefore = out.rowsLeft();
        out.fill(count, palette[code]);
        lineEnded = rowsBefore != out.rowsLeft();
        if (out.done()) break;
      } else {
        for (int i = 0; i < count; ++i) out.put(palette[i % 2 ? code & 15 : code >> 4]);
      }
    } else if (code > 2) {  // absolute: `code` indices, padded to 16 bits
      if (out.x() + code > out.width()) return false;
      const std::size_t bytes = bpp == 8 ? static_cast<std::size_t>((code + 1) & ~1)
                                         : static_cast<std::size_t>((((code + 1) >> 1) + 1) & ~1);
      if (size - at < bytes || at > size) return false;
      for (int i = 0; i < code; ++i) {
        const int index = bpp == 8 ? data[at + i]
                                   : (data[at + i / 2] >> (i % 2 ? 0 : 4)) & 15;
        out.put(palette[index]);
      }
      at += bytes;
      lineEnded = false;
    } else if (bpp == 8) {  // end of line (0), of bitmap (1), delta (2)
      long long skip = out.width() - out.x();
      long long rows = out.rowsLeft();
      if (code != 0 || !lineEnded || skip < out.width()) {
        if (code == 2) {
          int dx = 0, dy = 0;
          if (!byte(dx) || !byte(dy)) return false;
          skip = dx;
          rows = dy;
        }
        if (code != 0) skip += rows * out.width();
        if (out.done()) break;
        out.fill(skip, palette[0]);
        if (out.done()) break;
      }
      lineEnded = false;
      if (out.done()) break;
    } else {
      long long skip = out.width() - out.x();
      if (code == 2) {
        int dx = 0, dy = 0;
        if (!byte(dx) || !byte(dy)) return false;
        skip = dx;
      }
      out.fill(skip, palette[0]);
      if (out.done()) break;
    }
  }
  return true;
}

DecodedImage decodeBmp(const unsigned char* data, std::size_t size, std::string& error) {
  DecodedImage result;
  error = "the BMP file is damaged or of a kind that is not read";
  BmpCursor c{data, size};
  c.at = 10;
  const std::uint32_t offset = c.U32();
  const std::int32_t headerSize = static_cast<std::int32_t>(c.U32());
  if (!c.ok || headerSize <= 0) return result;
  std::int64_t width = 0, height = 0;
  int bpp = 0;
  std::uint32_t compression = 0;
  unsigned char palette[256][4] = {};  // blue, green, red, unused
  constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3;
  bool rgb565 = false;
  if (headerSize >= 36) {
    width = static_cast<std::int32_t>(c.U32());
    height = static_cast<std::int32_t>(c.U32());
    bpp = static_cast<int>(c.U32() >> 16);
    compression = c.U32();
    c.at += 12;
    const std::int32_t used = static_cast<std::int32_t>(c.U32());
    c.at = 14 + static_cast<std::size_t>(headerSize);
    if (!c.ok || compression > kBitFields) return result;
    const bool known = ((bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32) &&
                        compression == kRgb) ||
                       ((bpp == 16 || bpp == 32) && compression == kBitFields) ||
                       (bpp == 16 && compression == kRgb) ||
                       (bpp == 8 && compression == kRle8) || (bpp == 4 && compression == kRle4);
    if (!known || width <= 0 || height == 0) return result;
    if (bpp <= 8) {
      if (used < 0 || used > 256) return result;
      const int entries = used == 0 ? 1 << bpp : used;
      const unsigned char* p = c.Bytes(static_cast<std::size_t>(entries) * 4);
      if (!p) return result;
      std::memcpy(palette, p, static_cast<std::size_t>(entries) * 4);
    } else if (bpp == 16 && compression == kBitFields) {
      const std::uint32_t red = c.U32(), green = c.U32(), blue = c.U32();
      if (!c.ok) return result;
      if (blue == 0x1f && green == 0x3e0 && red == 0x7c00) {
        rgb565 = false;
      } else if (blue == 0x1f && green == 0x7e0 && red == 0xf800) {
        rgb565 = true;
      } else {
        return result;
      }
    }
  } else if (headerSize == 12) {
    width = c.U16();
    height = c.U16();
    bpp = static_cast<int>(c.U32() >> 16);
    if (!c.ok || width <= 0 || height == 0 ||
        !(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32)) {
      return result;
    }
    if (bpp <= 8) {
      const int entries = 1 << bpp;
      const unsigned char* p = c.Bytes(static_cast<std::size_t>(entries) * 3);
      if (!p) return result;
      for (int j = 0; j < entries; ++j) std::memcpy(palette[j], p + 3 * j, 3);
    }
  } else {
    return result;
  }
  const bool bottomUp = height > 0;
  if (height < 0) height = -height;
  if (!sizeAccepted(width, height)) return result;
  if (compression == kRle8 || compression == kRle4) {
    cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    if (!decodeRle(data, size, offset, bpp, palette, bottomUp, image)) return result;
    error.clear();
    result.image = image;
    result.full_size = image.size();
    return result;
  }
  const std::size_t pitch = ((static_cast<std::size_t>(width) * bpp + 7) / 8 + 3) & ~std::size_t{3};
  if (offset > size || static_cast<std::uint64_t>(pitch) * height > size - offset) return result;
  cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
  for (int row = 0; row < image.rows; ++row) {
    const unsigned char* src = data + offset + pitch * row;
    uchar* bgr = image.ptr<uchar>(bottomUp ? image.rows - 1 - row : row);
    for (int x = 0; x < image.cols; ++x, bgr += 3) {
      switch (bpp) {
        case 1: case 4: case 8: {
          int index;
          if (bpp == 8) {
            index = src[x];
          } else if (bpp == 4) {
            index = (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
          } else {
            index = (src[x >> 3] >> (7 - (x & 7))) & 1;
          }
          std::memcpy(bgr, palette[index], 3);
          break;
        }
        case 16: {
          const int t = src[2 * x] | (src[2 * x + 1] << 8);
          bgr[0] = static_cast<uchar>(t << 3);
          if (rgb565) {
            bgr[1] = static_cast<uchar>((t >> 3) & ~3);
            bgr[2] = static_cast<uchar>((t >> 8) & ~7);
          } else {
            bgr[1] = static_cast<uchar>((t >> 2) & ~7);
            bgr[2] = static_cast<uchar>((t >> 7) & ~7);
          }
          break;
        }
        case 24: std::memcpy(bgr, src + 3 * x, 3); break;
        default: std::memcpy(bgr, src + 4 * x, 3); break;  // 32: alpha dropped
      }
    }
  }
  error.clear();
  result.image = image;
  result.full_size = image.size();
  return result;
}

}  // namespace

DecodedImage decodeColourImage(const unsigned char* data, std::size_t size, std::string& error,
                               const MinimumSize& minimum) {
  error.clear();
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    return decodeJpeg(data, size, minimum, error);
  }
  if (size >= 8 && png_sig_cmp(data, 0, 8) == 0) return decodePng(data, size, error);
  if (size >= 2 && data[0] == 'B' && data[1] == 'M') return decodeBmp(data, size, error);
  error = "not a PNG, JPEG or BMP file";
  return DecodedImage();
}

bool encodePng(const cv::Mat& image, std::vector<unsigned char>& out, std::string& error) {
  if (encodeRunLengthPng(image, out)) return true;
  return encodePngWithLibpng(image, out, error);
}

bool encodePngWithLibpng(const cv::Mat& image, std::vector<unsigned char>& out,
                         std::string& error) {
  out.clear();
  if (image.empty() || image.depth() != CV_8U ||
      (image.channels() != 1 && image.channels() != 3 && image.channels() != 4)) {
    error = "cannot encode";
    return false;
  }
  PngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (w.png) w.info = png_create_info_struct(w.png);
  if (!w.png || !w.info) {
    error = "out of memory";
    return false;
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.rows));
  for (int y = 0; y < image.rows; ++y) rows[y] = const_cast<png_bytep>(image.ptr<uchar>(y));
  if (!pngWrite(w, image, rows, out)) {
    out.clear();
    error = "cannot encode";
    return false;
  }
  return true;
}

namespace {

struct JpegCompressor {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  unsigned char* buffer = nullptr;  // jpeg_mem_dest's, grown by the library
  unsigned long size = 0;
  bool created = false;
  ~JpegCompressor() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

bool jpegWrite(JpegCompressor& jpeg, const cv::Mat& image, int quality) {
  jpeg_compress_struct& cinfo = jpeg.cinfo;
  if (setjmp(jpeg.err.jump)) return false;
  jpeg_create_compress(&cinfo);
  jpeg.created = true;
  jpeg_mem_dest(&cinfo, &jpeg.buffer, &jpeg.size);
  cinfo.image_width = static_cast<JDIMENSION>(image.cols);
  cinfo.image_height = static_cast<JDIMENSION>(image.rows);
  const bool grey = image.channels() == 1;
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < image.rows; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(image.ptr<uchar>(y));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

bool encodeJpeg(const cv::Mat& image, int quality, std::vector<unsigned char>& out,
                std::string& error) {
  out.clear();
  if (image.empty() || image.depth() != CV_8U ||
      (image.channels() != 1 && image.channels() != 3) || quality < 1 || quality > 100) {
    error = "cannot encode";
    return false;
  }
  JpegCompressor jpeg;
  jpeg.cinfo.err = jpeg_std_error(&jpeg.err.pub);
  jpeg.err.pub.error_exit = jpegErrorExit;
  if (!jpegWrite(jpeg, image, quality)) {
    error = "cannot encode";
    return false;
  }
  out.assign(jpeg.buffer, jpeg.buffer + jpeg.size);
  return true;
}

bool writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes,
                    std::string& error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
  if (file) file.close();
  if (!file) {
    error = "cannot write '" + path + "'";
    return false;
  }
  return true;
}

bool writePngFile(const std::string& path, const cv::Mat& image, std::string& error) {
  std::vector<unsigned char> bytes;
  return encodePng(image, bytes, error) && writeFileBytes(path, bytes, error);
}

QuietDecoding::QuietDecoding() { quiet = Quiet::kOn; }
QuietDecoding::~QuietDecoding() { quiet = Quiet::kOff; }
bool QuietDecoding::spoke() const { return quiet == Quiet::kSpoke; }
