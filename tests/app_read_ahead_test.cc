// The read of a photograph file ahead of its turn: taken over only while the
// file is as it was when read, never for a failed read, and never printing a
// decoder's message early.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/image_codec.h"
#include "app/photo_file.h"
#include "app/read_ahead.h"
#include "app_test_util.h"
#include "file_util.h"
#include "sample_scene.h"

namespace {

namespace fs = std::filesystem;

using fileutil::writeFile;

std::string scenePhoto(int i) {
  return apptest::readBytes(fs::path(SCENEWATCH_TEST_DATA) / ".." / ".." / "samples" / "scene" /
                            samplescene::photoName(i));
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A whole, decodable PNG with a compressed text chunk whose keyword is
// empty: libpng reads past it with a warning on standard error.
std::string pngWithWarning() {
  std::vector<unsigned char> png;
  std::string error;
  const cv::Mat image(48, 64, CV_8UC3, cv::Scalar(30, 90, 160));
  EXPECT_TRUE(encodePng(image, png, error)) << error;
  const std::string bytes(png.begin(), png.end());
  const std::string body = std::string("zTXt") + std::string(2, '\0') + "x";
  const std::string chunk = be32(static_cast<std::uint32_t>(body.size() - 4)) + body +
                            be32(crc32(body));
  const std::size_t afterHeader = 8 + 4 + 4 + 13 + 4;  // signature, IHDR
  return bytes.substr(0, afterHeader) + chunk + bytes.substr(afterHeader);
}

TEST(ReadAhead, ATakeOverNeedsTheSamePathAndAnUnchangedFile) {
  const fs::path dir = apptest::makeTestDir();
  const std::string photo = scenePhoto(2);
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> change;  // nothing: left alone
    bool taken;
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr, true},
      {"written again, other size", [&](const fs::path& f) { writeFile(f, scenePhoto(3)); },
       false},
      {"replaced by a copy of itself (another file)",
       [&](const fs::path& f) {
         writeFile(f.string() + ".new", photo);
         fs::rename(f.string() + ".new", f);
       },
       false},
      {"another modification time",
       [](const fs::path& f) {
         const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       false},
      {"removed", [](const fs::path& f) { fs::remove(f); }, false},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / "photo.jpg";
    writeFile(file, photo);
    const std::optional<PhotoReadAhead> ahead = readPhotoAhead(file.string(), WorkSize());
    ASSERT_TRUE(ahead) << c.what;
    EXPECT_EQ(ahead->image.size(), cv::Size(800, 600)) << c.what;
    EXPECT_FALSE(canTakeOver(*ahead, (dir / "other.jpg").string())) << c.what;
    if (c.change) c.change(file);
    EXPECT_EQ(canTakeOver(*ahead, file.string()), c.taken) << c.what;
  }
}

// The read ahead is the read at the turn: same pixels, same size.
TEST(ReadAhead, GivesWhatTheReadAtTheTurnGives) {
  const fs::path dir = apptest::makeTestDir();
  writeFile(dir / "photo.jpg", scenePhoto(4));
  const std::optional<PhotoReadAhead> ahead = readPhotoAhead((dir / "photo.jpg").string(),
                                                             WorkSize());
  ASSERT_TRUE(ahead);
  std::string reason;
  const cv::Mat plain = readPhotoFile((dir / "photo.jpg").string(), reason);
  EXPECT_TRUE(apptest::sameImage(ahead->image, plain));
  EXPECT_EQ(ahead->photo_size, plain.size());
}

TEST(ReadAhead, AFailedReadIsNotKeptForTheTurn) {
  const fs::path dir = apptest::makeTestDir();
  const std::string photo = scenePhoto(2);
  writeFile(dir / "cut.jpg", photo.substr(0, photo.size() / 2));
  writeFile(dir / "text.jpg", "not a photograph");
  for (const char* name : {"cut.jpg", "text.jpg", "missing.jpg"}) {
    EXPECT_FALSE(readPhotoAhead((dir / name).string(), WorkSize())) << name;
  }
}

// The decoder's warning is printed by the read at the turn, as ever, and
// never by the read ahead, which is then not kept.
TEST(ReadAhead, ADecoderWarningIsLeftForTheTurn) {
  const fs::path dir = apptest::makeTestDir();
  const fs::path file = dir / "warning.png";
  writeFile(file, pngWithWarning());

  testing::internal::CaptureStderr();
  std::string reason;
  const cv::Mat plain = readPhotoFile(file.string(), reason);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(plain.empty()) << reason;
  ASSERT_NE(printed.find("libpng warning"), std::string::npos) << printed;

  testing::internal::CaptureStderr();
  const std::optional<PhotoReadAhead> ahead = readPhotoAhead(file.string(), WorkSize());
  const std::string printedAhead = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ahead);
  EXPECT_EQ(printedAhead, "");

  // Quiet decoding ends with its object: the next read prints again.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(readPhotoFile(file.string(), reason).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), printed);
}

}  // namespace
