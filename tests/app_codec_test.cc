// The photograph codecs against OpenCV's image-file module, which the tools
// used before: every kind of file decodes to the same pixels as
// cv::imdecode(IMREAD_COLOR), every PNG encodes to the same bytes as
// cv::imencode(".png"), the JPEG decoder's reduced scales give what OpenCV's
// reduced modes give, and damaged files fail cleanly.
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include "app/image_codec.h"
#include "app/photo_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes readBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Pixels and size equal (both 8-bit, 3 channels).
::testing::AssertionResult samePixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) {
    return ::testing::AssertionFailure() << a.cols << "x" << a.rows << " type " << a.type()
                                         << " vs " << b.cols << "x" << b.rows << " type "
                                         << b.type();
  }
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  const int differing = cv::countNonZero(diff.reshape(1));
  if (differing != 0) return ::testing::AssertionFailure() << differing << " samples differ";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult decodesLikeOpenCv(const Bytes& bytes, const std::string& what) {
  std::string error;
  const DecodedImage ours = decodeColourImage(bytes.data(), bytes.size(), error);
  const cv::Mat theirs = cv::imdecode(bytes, cv::IMREAD_COLOR);
  if (theirs.empty()) return ::testing::AssertionFailure() << what << ": OpenCV cannot decode it";
  if (ours.image.empty()) return ::testing::AssertionFailure() << what << ": " << error;
  if (ours.full_size != theirs.size()) {
    return ::testing::AssertionFailure() << what << ": full size " << ours.full_size;
  }
  ::testing::AssertionResult same = samePixels(ours.image, theirs);
  if (!same) return ::testing::AssertionFailure() << what << ": " << same.message();
  return ::testing::AssertionSuccess();
}

const fs::path kTestData = SCENEWATCH_TEST_DATA;

// One file of each kind the decoders handle, made by
// tests/data/codec/make_fixtures.sh, plus the project's own photographs.
TEST(Codec, DecodesEveryKindOfFixtureLikeOpenCv) {
  const char* files[] = {
      "codec/cmyk.jpg",        "codec/grey.jpg",       "codec/progressive.jpg",
      "codec/yuv444.jpg",      "codec/palette-trns.png", "codec/grey1.png",
      "codec/grey-alpha.png",  "codec/rgb16.png",      "codec/rgba16.png",
      "codec/interlaced.png",  "codec/rgb24.bmp",      "codec/palette8.bmp",
      "codec/palette4.bmp",    "codec/mono1.bmp",      "codec/argb32.bmp",
      "app/scene0.jpg",
      "app/object.jpg",        "reliability/path-640x400.jpg",
  };
  for (const char* name : files) {
    const Bytes bytes = readBytes(kTestData / name);
    ASSERT_FALSE(bytes.empty()) << name;
    EXPECT_TRUE(decodesLikeOpenCv(bytes, name));
  }
}

TEST(Codec, DecodesTheSampleSceneLikeOpenCv) {
  const fs::path scene = fs::path(SCENEWATCH_TEST_DATA) / ".." / ".." / "samples" / "scene";
  int count = 0;
  for (const auto& entry : fs::directory_iterator(scene)) {
    if (entry.path().extension() != ".jpg") continue;
    EXPECT_TRUE(decodesLikeOpenCv(readBytes(entry.path()), entry.path().filename().string()));
    ++count;
  }
  EXPECT_EQ(count, 10);
}

// The shared real photographs: camera JPEGs, grey and colour PNGs, BMP masks.
TEST(Codec, DecodesTheSharedPhotographsLikeOpenCv) {
  SKIP_WITHOUT_SHARED_DATA();
  const fs::path root = testsupport::sharedData();
  const char* files[] = {
      "large-photos/mate-Wood-2560x1920.jpg",
      "large-photos/plasma-Path-2560x1600.jpg",
      "homography/oxford-graf/img1.png",
      "homography/oxford-boat/img1.png",
      "sequences/cdnet-baseline-highway/ROI.bmp",
      "sequences/sbi-HallAndMonitor/ROI.bmp",
  };
  for (const char* name : files) {
    const Bytes bytes = readBytes(root / name);
    ASSERT_FALSE(bytes.empty()) << name;
    EXPECT_TRUE(decodesLikeOpenCv(bytes, name));
  }
}

// BMP layouts the fixtures lack, made from them: 16 bits per pixel with the
// bit-field masks after a 40-byte header (5-6-5 and 5-5-5) and without masks
// (5-5-5), and rows stored top-down.
TEST(Codec, DecodesCraftedBmpLayoutsLikeOpenCv) {
  auto put32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (8 * k));
  };
  auto get32 = [](const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
           (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
  };
  // A 40-byte header (taken from the V5 header's first 40 bytes), optional
  // masks, then the pixels of `v5`.
  auto shortHeader = [&](const Bytes& v5, std::uint32_t compression,
                         std::vector<std::uint32_t> masks) {
    Bytes b(v5.begin(), v5.begin() + 54);
    put32(b, 14, 40);
    put32(b, 30, compression);
    for (std::uint32_t m : masks) {
      b.resize(b.size() + 4);
      put32(b, b.size() - 4, m);
    }
    put32(b, 10, static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), v5.begin() + get32(v5, 10), v5.end());
    put32(b, 2, static_cast<std::uint32_t>(b.size()));
    return b;
  };
  const Bytes v565 = readBytes(kTestData / "codec/rgb565.bmp");
  const Bytes v555 = readBytes(kTestData / "codec/rgb555.bmp");
  const Bytes rgb24 = readBytes(kTestData / "codec/rgb24.bmp");
  ASSERT_FALSE(v565.empty() || v555.empty() || rgb24.empty());
  EXPECT_TRUE(decodesLikeOpenCv(shortHeader(v565, 3, {0xF800, 0x07E0, 0x001F}), "565 fields"));
  EXPECT_TRUE(decodesLikeOpenCv(shortHeader(v555, 3, {0x7C00, 0x03E0, 0x001F}), "555 fields"));
  EXPECT_TRUE(decodesLikeOpenCv(shortHeader(v555, 0, {}), "555 plain"));
  // Top-down: negative height, rows reversed.
  Bytes topDown = rgb24;
  const int width = static_cast<int>(get32(rgb24, 18)), height = static_cast<int>(get32(rgb24, 22));
  const std::size_t pitch = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  const std::size_t offset = get32(rgb24, 10);
  for (int y = 0; y < height; ++y) {
    std::memcpy(&topDown[offset + pitch * y], &rgb24[offset + pitch * (height - 1 - y)], pitch);
  }
  put32(topDown, 22, static_cast<std::uint32_t>(-height));
  EXPECT_TRUE(decodesLikeOpenCv(topDown, "top-down"));
  // Masks other than 5-6-5 and 5-5-5 are refused by both.
  const Bytes odd = shortHeader(v565, 3, {0xF000, 0x0F00, 0x00F0});
  std::string error;
  EXPECT_TRUE(cv::imdecode(odd, cv::IMREAD_COLOR).empty());
  EXPECT_TRUE(decodeColourImage(odd.data(), odd.size(), error).image.empty());
  // ImageMagick's own 16-bit files keep the masks inside a V5 header, where
  // OpenCV's reader does not look: both refuse them alike.
  for (const Bytes* v5 : {&v565, &v555}) {
    EXPECT_TRUE(cv::imdecode(*v5, cv::IMREAD_COLOR).empty());
    EXPECT_TRUE(decodeColourImage(v5->data(), v5->size(), error).image.empty());
  }
}

// A run-length BMP (`bpp` 8 or 4) of `width` x `height` with a 16-entry
// palette of distinct colours and the pixel stream `rle`.
Bytes rleBmp(int bpp, int width, int height, const Bytes& rle) {
  Bytes b(54 + 16 * 4, 0);
  auto put32 = [&b](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (8 * k));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(10, 54 + 16 * 4);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  put32(26, 1u | (static_cast<std::uint32_t>(bpp) << 16));
  put32(30, bpp == 8 ? 1 : 2);
  put32(46, 16);
  for (int i = 0; i < 16; ++i) {
    b[54 + 4 * i] = static_cast<unsigned char>(16 * i + 5);
    b[55 + 4 * i] = static_cast<unsigned char>(200 - 11 * i);
    b[56 + 4 * i] = static_cast<unsigned char>(i * i);
  }
  for (unsigned char v : rle) b.push_back(v);  // (insert: a false -Warray-bounds in GCC 12)
  put32(2, static_cast<std::uint32_t>(b.size()));
  return b;
}

TEST(Codec, DecodesRunLengthBmpLikeOpenCv) {
  EXPECT_TRUE(decodesLikeOpenCv(readBytes(kTestData / "codec/rle8.bmp"), "codec/rle8.bmp"));
  struct Case {
    const char* what;
    int bpp;
    Bytes rle;  // for a 7 x 4 image
    bool decodes;
  };
  const Case cases[] = {
      {"rows by runs and ends of line", 8,
       {3, 1, 4, 2, 0, 0, 7, 3, 0, 0, 2, 4, 0, 3, 5, 6, 7, 0, 2, 8, 0, 0, 7, 9, 0, 1}, true},
      {"a run that ends a row, then an end of line", 8, {7, 1, 0, 0, 7, 2, 0, 1}, true},
      {"end of bitmap early", 8, {2, 5, 0, 1}, true},
      {"delta", 8, {1, 5, 0, 2, 3, 1, 2, 6, 0, 1}, true},
      {"absolute of odd length", 8, {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 0, 1}, true},
      {"run past the row", 8, {8, 1, 0, 1}, false},
      {"absolute past the row", 8, {0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1}, false},
      {"data ends before the end", 8, {7, 1, 7, 2}, false},
      {"4-bit runs and ends of line", 4,
       {3, 0x12, 0, 0, 7, 0x34, 0, 0, 2, 0x56, 0, 0, 7, 0x78, 0, 1}, true},
      {"4-bit absolute of odd length", 4,
       {0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 7, 0x9A, 0, 0, 7, 0xBC, 0, 0, 7, 0xDE, 0, 1}, true},
      {"4-bit delta", 4, {1, 0x55, 0, 2, 3, 0, 2, 0x66, 0, 0, 7, 0x11, 0, 0, 7, 0x22, 0, 0, 7, 0x33, 0, 1},
       true},
      {"4-bit run past the row", 4, {8, 0x12, 0, 1}, false},
      // The 4-bit end of bitmap ends only the row, so the data runs out.
      {"4-bit end of bitmap early", 4, {2, 0x12, 0, 1}, false},
      {"4-bit end of bitmap in the last row", 4,
       {7, 0x12, 0, 0, 7, 0x34, 0, 0, 7, 0x56, 0, 0, 3, 0x78, 0, 1}, true},
      {"delta past the end", 8, {1, 5, 0, 2, 3, 9, 0, 1}, true},
  };
  for (const Case& c : cases) {
    const Bytes file = rleBmp(c.bpp, 7, 4, c.rle);
    if (c.decodes) {
      EXPECT_TRUE(decodesLikeOpenCv(file, c.what));
    } else {
      std::string error;
      EXPECT_TRUE(cv::imdecode(file, cv::IMREAD_COLOR).empty()) << c.what << ": OpenCV decodes it";
      EXPECT_TRUE(decodeColourImage(file.data(), file.size(), error).image.empty()) << c.what;
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }
}

// An EXIF (TIFF) block, in Intel or Motorola byte order, whose first
// directory holds the image width and then the orientation.
Bytes exifBlock(int orientation, bool intel) {
  Bytes tiff;
  auto u16 = [&](unsigned v) {
    if (intel) {
      tiff.push_back(v & 0xFF), tiff.push_back(v >> 8);
    } else {
      tiff.push_back(v >> 8), tiff.push_back(v & 0xFF);
    }
  };
  auto u32 = [&](std::uint32_t v) {
    if (intel) {
      u16(v & 0xFFFF), u16(v >> 16);
    } else {
      u16(v >> 16), u16(v & 0xFFFF);
    }
  };
  tiff.push_back(intel ? 'I' : 'M');
  tiff.push_back(intel ? 'I' : 'M');
  u16(0x2A);
  u32(8);
  u16(2);                                      // two entries
  u16(0x0100), u16(3), u32(1), u16(61), u16(0);  // image width, not read
  u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);
  u32(0);
  return tiff;
}

// A JPEG with an EXIF segment right after SOI.
Bytes withExifOrientation(const Bytes& jpeg, int orientation, bool intel) {
  const Bytes tiff = exifBlock(orientation, intel);
  Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const std::size_t length = app1.size() - 2;
  app1[2] = static_cast<unsigned char>(length >> 8);
  app1[3] = static_cast<unsigned char>(length & 0xFF);
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// A PNG with an eXIf chunk before IEND.
Bytes pngWithExif(const Bytes& png, int orientation) {
  const Bytes tiff = exifBlock(orientation, true);
  Bytes chunk = {0, 0, 0, 0, 'e', 'X', 'I', 'f'};
  chunk[3] = static_cast<unsigned char>(tiff.size());
  chunk.insert(chunk.end(), tiff.begin(), tiff.end());
  const uLong crc = crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  for (int k = 3; k >= 0; --k) chunk.push_back(static_cast<unsigned char>(crc >> (8 * k)));
  Bytes out(png.begin(), png.end() - 12);  // up to IEND
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.end() - 12, png.end());
  return out;
}

TEST(Codec, AppliesTheExifOrientationLikeOpenCv) {
  const Bytes jpeg = readBytes(kTestData / "codec/yuv444.jpg");
  const Bytes png = readBytes(kTestData / "codec/interlaced.png");
  ASSERT_FALSE(jpeg.empty());
  ASSERT_FALSE(png.empty());
  for (int orientation = 0; orientation <= 9; ++orientation) {
    for (bool intel : {true, false}) {
      const std::string what = "JPEG orientation " + std::to_string(orientation) +
                               (intel ? " II" : " MM");
      EXPECT_TRUE(decodesLikeOpenCv(withExifOrientation(jpeg, orientation, intel), what));
    }
    EXPECT_TRUE(decodesLikeOpenCv(pngWithExif(png, orientation),
                                  "PNG orientation " + std::to_string(orientation)));
  }
  // A transposing orientation swaps the sides, so the rotation is really
  // made (not merely matched by both decoders ignoring it).
  std::string error;
  const Bytes turned = withExifOrientation(jpeg, 6, true);
  const DecodedImage image = decodeColourImage(turned.data(), turned.size(), error);
  EXPECT_EQ(image.image.size(), cv::Size(47, 61));
}

// The images the tools write, and a few that stress the encoder.
TEST(Codec, EncodesPngWithTheBytesOfOpenCv) {
  cv::Mat photo = cv::imread((kTestData / "app/scene0.jpg").string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  cv::Mat grey, mask, noise(37, 53, CV_8UC3), bgra;
  cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
  cv::threshold(grey, mask, 120, 255, cv::THRESH_BINARY);
  cv::randu(noise, 0, 256);
  cv::cvtColor(photo, bgra, cv::COLOR_BGR2BGRA);
  const cv::Mat roi = photo(cv::Rect(13, 7, 301, 203));  // not continuous
  const std::pair<const char*, cv::Mat> images[] = {
      {"photo", photo},   {"grey", grey},  {"mask", mask},
      {"noise", noise},   {"bgra", bgra},  {"roi", roi},
      {"one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3))},
      {"black", cv::Mat::zeros(600, 800, CV_8UC1)},
  };
  for (const auto& [name, image] : images) {
    Bytes ours, theirs;
    std::string error;
    ASSERT_TRUE(encodePng(image, ours, error)) << name << ": " << error;
    ASSERT_TRUE(cv::imencode(".png", image, theirs)) << name;
    EXPECT_EQ(ours.size(), theirs.size()) << name;
    EXPECT_TRUE(ours == theirs) << name << ": the bytes differ";
  }
  Bytes out;
  std::string error;
  EXPECT_FALSE(encodePng(cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5)), out, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(encodePng(cv::Mat(), out, error));
}

// The decoder's reduced scales are OpenCV's reduced modes, and the scale
// chosen is the smallest that still covers the minimum.
TEST(Codec, ScaledJpegDecodingTakesTheSmallestScaleThatCoversTheMinimum) {
  const Bytes jpeg = readBytes(kTestData / "app/scene0.jpg");  // 800 x 600
  ASSERT_FALSE(jpeg.empty());
  struct Case {
    cv::Size minimum;
    int denom;
  };
  const Case cases[] = {
      {{0, 0}, 1},     {{800, 600}, 1},  {{401, 300}, 1}, {{400, 300}, 2}, {{400, 301}, 1},
      {{200, 150}, 4}, {{201, 10}, 2},   {{100, 75}, 8},  {{1, 1}, 8},     {{1000, 700}, 1},
  };
  const int reduced[] = {0, 0, cv::IMREAD_REDUCED_COLOR_2, 0, cv::IMREAD_REDUCED_COLOR_4,
                         0, 0, 0, cv::IMREAD_REDUCED_COLOR_8};
  for (const Case& c : cases) {
    std::string error;
    const DecodedImage image = decodeColourImage(
        jpeg.data(), jpeg.size(), error, [&](cv::Size photo) {
          EXPECT_EQ(photo, cv::Size(800, 600));
          return c.minimum;
        });
    ASSERT_FALSE(image.image.empty()) << error;
    EXPECT_EQ(image.scale_denom, c.denom) << c.minimum;
    EXPECT_EQ(image.full_size, cv::Size(800, 600));
    const cv::Mat expected =
        c.denom == 1 ? cv::imdecode(jpeg, cv::IMREAD_COLOR) : cv::imdecode(jpeg, reduced[c.denom]);
    EXPECT_TRUE(samePixels(image.image, expected)) << c.minimum;
  }
  // An odd size rounds up, as the decoder does: 61 x 47 at 1/8 is 8 x 6.
  const Bytes small = readBytes(kTestData / "codec/yuv444.jpg");
  std::string error;
  const DecodedImage eighth = decodeColourImage(small.data(), small.size(), error,
                                                [](cv::Size) { return cv::Size(8, 6); });
  EXPECT_EQ(eighth.scale_denom, 8);
  EXPECT_EQ(eighth.image.size(), cv::Size(8, 6));
  // The minimum is in upright pixels: a photograph turned by its EXIF block
  // compares the minimum's width with its height.
  const Bytes turned = withExifOrientation(jpeg, 6, true);  // 600 x 800 upright
  const DecodedImage upright = decodeColourImage(turned.data(), turned.size(), error,
                                                 [](cv::Size) { return cv::Size(300, 400); });
  EXPECT_EQ(upright.full_size, cv::Size(600, 800));
  EXPECT_EQ(upright.scale_denom, 2);
  EXPECT_EQ(upright.image.size(), cv::Size(300, 400));
}

TEST(Codec, ReadPhotoFileAtLeastKeepsTheGuardsAndReportsThePhotographSize) {
  const fs::path path = kTestData / "app/scene0.jpg";
  std::string reason;
  const LoadedPhoto quarter =
      readPhotoFileAtLeast(path.string(), reason, [](cv::Size) { return cv::Size(200, 150); });
  ASSERT_FALSE(quarter.image.empty()) << reason;
  EXPECT_EQ(quarter.photo_size, cv::Size(800, 600));
  EXPECT_EQ(quarter.scale_denom, 4);
  EXPECT_EQ(quarter.image.size(), cv::Size(200, 150));
  // Cut off: refused before decoding, whatever the scale.
  const fs::path dir = fs::temp_directory_path() / ("codec-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Bytes bytes = readBytes(path);
  bytes.resize(bytes.size() / 2);
  const fs::path cut = dir / "cut.jpg";
  std::ofstream(cut, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const LoadedPhoto refused =
      readPhotoFileAtLeast(cut.string(), reason, [](cv::Size) { return cv::Size(100, 75); });
  EXPECT_TRUE(refused.image.empty());
  EXPECT_EQ(reason, "the JPEG file is truncated or damaged");
  fs::remove_all(dir);
}

// Every prefix and many damaged copies of each kind of file: a clean
// failure or an image, never a crash or a read outside the bytes (the
// sanitizer build runs this too); for PNG and BMP the same outcome and
// pixels as OpenCV's.
TEST(Codec, DamagedFilesFailCleanly) {
  const char* files[] = {"codec/progressive.jpg", "codec/interlaced.png", "codec/palette4.bmp",
                         "codec/rgb565.bmp",      "codec/grey1.png",      "codec/cmyk.jpg",
                         "codec/rle8.bmp"};
  cv::RNG rng(7);
  for (const char* name : files) {
    const Bytes whole = readBytes(kTestData / name);
    ASSERT_FALSE(whole.empty()) << name;
    const bool jpeg = whole[0] == 0xFF;
    int decodedPrefixes = 0;
    for (std::size_t n = 0; n < whole.size(); n += 1 + whole.size() / 300) {
      std::string error;
      const Bytes prefix(whole.begin(), whole.begin() + n);
      const DecodedImage image = decodeColourImage(prefix.data(), prefix.size(), error);
      if (image.image.empty()) {
        EXPECT_FALSE(error.empty()) << name << " cut at " << n;
      } else {
        ++decodedPrefixes;
      }
      // PNG and BMP: what OpenCV made of the same bytes (a JPEG's decoders
      // fill a missing end each in its own way; the loader refuses such
      // files before decoding).
      if (!jpeg && !prefix.empty()) {
        const cv::Mat theirs = cv::imdecode(prefix, cv::IMREAD_COLOR);
        EXPECT_EQ(image.image.empty(), theirs.empty()) << name << " cut at " << n;
        if (!theirs.empty() && !image.image.empty()) {
          EXPECT_TRUE(samePixels(image.image, theirs)) << name << " cut at " << n;
        }
      }
    }
    // Uncompressed pixels and PNG need every byte; a run-length BMP is whole
    // once its last row is, and its end-of-bitmap mark may be missing.
    if (!jpeg && std::string(name) != "codec/rle8.bmp") {
      EXPECT_EQ(decodedPrefixes, 0) << name;
    }
    for (int trial = 0; trial < 200; ++trial) {
      Bytes damaged = whole;
      for (int k = 0; k < 4; ++k) {
        damaged[rng.uniform(0, static_cast<int>(damaged.size()))] =
            static_cast<unsigned char>(rng.uniform(0, 256));
      }
      std::string error;
      const DecodedImage image = decodeColourImage(damaged.data(), damaged.size(), error);
      if (image.image.empty()) {
        EXPECT_FALSE(error.empty()) << name;
      }
      if (!jpeg) {
        cv::Mat theirs;
        try {
          theirs = cv::imdecode(damaged, cv::IMREAD_COLOR);
        } catch (const cv::Exception&) {
          // A size beyond OpenCV's limits: refused, as by these decoders.
        }
        EXPECT_EQ(image.image.empty(), theirs.empty()) << name << " damaged, trial " << trial;
        if (!theirs.empty() && !image.image.empty()) {
          EXPECT_TRUE(samePixels(image.image, theirs)) << name << " damaged, trial " << trial;
        }
      }
    }
  }
}

}  // namespace
