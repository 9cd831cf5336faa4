// The image prompt: editing of the typed line, the extension order, the
// messages, and the console's reading rules.
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "app/photo_file.h"
#include "app/prompt.h"
#include "app/stdio_console.h"
#include "app_test_util.h"

namespace {

using apptest::ScriptedConsole;

struct EditCase {
  const char* label;
  std::string line;  // as the console returns it
  std::string base;
};

TEST(EditImageName, Table) {
  const EditCase cases[] = {
      {"newline dropped", "scene1\n", "scene1"},
      {"extension typed", "scene1.png\n", "scene1png"},
      {"inner space", "scene 1\n", "scene1"},
      {"path characters", "../a/b\\c:d-e_f\n", "abcdef"},
      {"only full stops", "....\n", ""},
      {"only spaces and tab", "  \t \n", ""},
      {"empty line", "\n", ""},
      {"19 characters: the 19th dropped", "abcdefghijklmnopqrs", "abcdefghijklmnopqr"},
      {"19th character punctuation", "abcdefghijklmnopqr.", "abcdefghijklmnopqr"},
      {"no newline at all: last dropped", "ab", "a"},
      {"embedded NUL ends the line", std::string("ab\0cd\n", 6), "a"},
      {"bytes above 127 kept", "caf\xc3\xa9\n", "caf\xc3\xa9"},
      {"carriage return removed", "img\r\n", "img"},
  };
  for (const EditCase& c : cases) {
    EXPECT_EQ(editImageName(c.line), c.base) << c.label;
  }
}

class PromptImageTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = apptest::makeTestDir(); }
  void writeImage(const std::string& name, const cv::Mat& image) {
    ASSERT_TRUE(cv::imwrite((dir_ / name).string(), image)) << name;
  }
  std::filesystem::path dir_;
};

TEST_F(PromptImageTest, TriesPngThenJpgThenBmp) {
  const cv::Mat red(6, 8, CV_8UC3, cv::Scalar(0, 0, 255));
  const cv::Mat blue(6, 8, CV_8UC3, cv::Scalar(255, 0, 0));
  writeImage("a.png", red);
  writeImage("a.jpg", blue);
  writeImage("b.bmp", blue);
  ScriptedConsole console({"a", "b"});
  std::optional<SourceImage> a = promptImage(console, dir_.string());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a.png");
  EXPECT_TRUE(apptest::sameImage(a->image, red));
  std::optional<SourceImage> b = promptImage(console, dir_.string());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "b.bmp");
  EXPECT_EQ(console.transcript,
            "Enter file name: 'a.png' loaded successfully.\n"
            "Enter file name: 'b.bmp' loaded successfully.\n");
}

TEST_F(PromptImageTest, MessagesAndSilentReprompts) {
  writeImage("scene1.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(7)));
  // A damaged file counts as not loaded and the next extension is tried.
  std::FILE* damaged = std::fopen((dir_ / "scene1gif.jpg").c_str(), "wb");
  ASSERT_NE(damaged, nullptr);
  std::fputs("not a JPEG", damaged);
  std::fclose(damaged);
  ScriptedConsole console({"scene1.gif", "...", "   ", "", "scene 1"});
  std::optional<SourceImage> image = promptImage(console, dir_.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->name, "scene1.png");
  EXPECT_EQ(console.transcript,
            "Enter file name: Cannot load image. Make sure 'scene1.gif' exists.\n"
            "Enter file name: Enter file name: Enter file name: "
            "Enter file name: No file is named 'scene 1'; loaded 'scene1.png' instead.\n"
            "'scene1.png' loaded successfully.\n");
}

// Names as cameras and people write them load the file named; only a name
// that names no file falls back to its edited form, and says so.
TEST_F(PromptImageTest, NameAsTypedFirstThenEditedName) {
  const char* files[] = {
      "IMG_20261224_101500.jpg", "shore02.jpg", "a-b.png", "ab.png", "my.photo.v2.png",
      "scene 1.png", "abcdefghijklmnopqrstuvwxyz.png", "abcdefghijklmnopqr.png",
      "full.bmp", "scene1.png",
  };
  for (std::size_t i = 0; i < std::size(files); ++i) {
    // Each file its own grey level, so the test sees which one loaded.
    writeImage(files[i], cv::Mat(3, 3, CV_8UC1, cv::Scalar(static_cast<double>(10 * i + 5))));
  }
  // "photo" is a PNG without an extension in its name.
  std::vector<unsigned char> png;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)), png));
  std::ofstream(dir_ / "photo", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

  struct NameCase {
    const char* typed;
    const char* loaded;
    bool announced;  // loaded through the edited name
  };
  const NameCase cases[] = {
      {"IMG_20261224_101500", "IMG_20261224_101500.jpg", false},  // underscores
      {"shore-02", "shore02.jpg", true},                          // hyphen, no such file
      {"a-b", "a-b.png", false},                 // edited name "ab" collides
      {"my.photo.v2", "my.photo.v2.png", false},  // dots
      {"scene 1", "scene 1.png", false},          // space
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz.png", false},  // 26 long
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqr.png", true},  // cut to 18
      {"full.bmp", "full.bmp", false},  // full name with its extension
      {"photo", "photo", false},        // a file without extension, named whole
      {"scene1", "scene1.png", false},  // a plain name, as always
  };
  for (const NameCase& c : cases) {
    ScriptedConsole console({c.typed});
    const std::optional<SourceImage> image = promptImage(console, dir_.string());
    ASSERT_TRUE(image) << c.typed << ": " << console.transcript;
    EXPECT_EQ(image->name, c.loaded) << c.typed;
    std::string reason;
    const cv::Mat expected = readPhotoFile((dir_ / c.loaded).string(), reason);
    EXPECT_TRUE(apptest::sameImage(image->image, expected)) << c.typed;
    std::string said = "Enter file name: ";
    if (c.announced) {
      said += std::string("No file is named '") + c.typed + "'; loaded '" + c.loaded +
              "' instead.\n";
    }
    said += std::string("'") + c.loaded + "' loaded successfully.\n";
    EXPECT_EQ(console.transcript, said) << c.typed;
  }
}

TEST_F(PromptImageTest, LongLineCutToEighteenAndRestNeverReachesNextPrompt) {
  writeImage("abcdefghijklmnopqr.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1)));
  writeImage("tuvwxy.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(2)));
  // 25 characters: the 19th to 25th ("stuvwxy") are dropped, so "tuvwxy" is
  // not tried at the next prompt; the next line is.
  ScriptedConsole console({"abcdefghijklmnopqrstuvwxy", "tuvwxy"});
  std::optional<SourceImage> first = promptImage(console, dir_.string());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "abcdefghijklmnopqr.png");
  EXPECT_EQ(console.pending(), 1u);
}

TEST_F(PromptImageTest, GreyFileLoadsAsColour) {
  writeImage("grey.png", cv::Mat(5, 7, CV_8UC1, cv::Scalar(90)));
  ScriptedConsole console({"grey"});
  std::optional<SourceImage> image = promptImage(console, dir_.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->image.type(), CV_8UC3);
  EXPECT_TRUE(apptest::sameImage(image->image, cv::Mat(5, 7, CV_8UC3, cv::Scalar::all(90))));
}

TEST_F(PromptImageTest, EndOfInputEndsThePrompt) {
  ScriptedConsole console({"missing"});
  PromptImageSource source(console, dir_.string());
  std::string error;
  EXPECT_FALSE(source.NextImage(error));
  EXPECT_NE(error.find("End of input"), std::string::npos) << error;
  EXPECT_EQ(console.transcript,
            "Enter file name: Cannot load image. Make sure 'missing' exists.\n"
            "Enter file name: ");
}

// A JPEG cut short decodes "successfully" with a grey end; the structural
// check refuses it before the decoder sees it. Cuts at several points of a
// real photograph, damage, trailing bytes after EOI, and an APP1 segment
// that holds a whole thumbnail JPEG with its own EOI.
TEST_F(PromptImageTest, CutOffOrDamagedJpegIsNotLoaded) {
  const std::string whole = apptest::readBytes(apptest::fixture("scene0.jpg"));
  ASSERT_GT(whole.size(), 1000u);
  const std::size_t sos = whole.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  // An APP1 segment right after SOI carrying a small JPEG, FF D9 included.
  std::vector<unsigned char> thumb;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(12, 16, CV_8UC3, cv::Scalar(20, 120, 220)), thumb));
  const std::string payload = std::string("scenewatch", 11) + std::string(thumb.begin(), thumb.end());
  const std::size_t length = payload.size() + 2;
  const std::string app1 = std::string("\xFF\xE1") + static_cast<char>(length >> 8) +
                           static_cast<char>(length & 0xFF) + payload;
  const std::string withThumb = whole.substr(0, 2) + app1 + whole.substr(2);
  const std::size_t thumbEnd = 2 + app1.size();  // first byte after the APP1 segment
  std::string badLength = whole;
  badLength[5] = static_cast<char>(0xFF);  // APP0's length now runs past the end

  const cv::Mat expected = cv::imread(apptest::fixture("scene0.jpg").string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(expected.empty());
  // The fault this guards against: the decoder takes half a file.
  const std::vector<unsigned char> half(whole.begin(), whole.begin() + whole.size() / 2);
  ASSERT_FALSE(cv::imdecode(half, cv::IMREAD_COLOR).empty());

  struct Case {
    const char* label;
    std::string bytes;
    bool loads;
  };
  const Case cases[] = {
      {"whole", whole, true},
      {"trailing bytes after EOI", whole + std::string("\0\0\xFF\xD8 trailer", 12), true},
      {"thumbnail in APP1", withThumb, true},
      {"SOI and a lone FF", whole.substr(0, 3), false},
      {"inside APP0", whole.substr(0, 11), false},
      {"inside the scan header", whole.substr(0, sos + 5), false},
      {"early in the scan", whole.substr(0, sos + 300), false},
      {"half", whole.substr(0, whole.size() / 2), false},
      {"EOI missing", whole.substr(0, whole.size() - 2), false},
      {"last byte missing", whole.substr(0, whole.size() - 1), false},
      {"segment length past the end", badLength, false},
      {"thumbnail's EOI, then cut", withThumb.substr(0, thumbEnd), false},
      {"thumbnail's EOI, cut in the main scan", withThumb.substr(0, withThumb.size() / 2), false},
      {"cut inside the thumbnail", withThumb.substr(0, 2 + app1.size() / 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_TRUE(looksLikeJpeg(data, c.bytes.size()));
    EXPECT_EQ(jpegIsComplete(data, c.bytes.size()), c.loads);
    const std::filesystem::path path = dir_ / "photo.jpg";
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    }
    const cv::Mat image = loadColourImage(path.string());
    if (c.loads) {
      EXPECT_TRUE(apptest::sameImage(image, expected));
    } else {
      EXPECT_TRUE(image.empty());
    }
  }

  // At the prompt a cut-off JPEG counts as not loaded: the next extension is
  // tried, and without one the usual message comes.
  {
    std::ofstream file(dir_ / "cut.jpg", std::ios::binary | std::ios::trunc);
    file << whole.substr(0, whole.size() / 2);
  }
  ScriptedConsole console({"cut"});
  EXPECT_FALSE(promptImage(console, dir_.string()));
  EXPECT_EQ(console.transcript,
            "Enter file name: Cannot load image. Make sure 'cut' exists.\n"
            "Enter file name: ");
  writeImage("cut.bmp", expected);
  ScriptedConsole again({"cut"});
  const std::optional<SourceImage> bmp = promptImage(again, dir_.string());
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->name, "cut.bmp");
}

// A few hundred bytes whose PNG header claims 30000 x 30000 pixels are
// refused from the header, before a decoder could allocate for them; the
// prompt takes it as not loaded and asks again.
TEST_F(PromptImageTest, PngClaimingAHugeSizeIsNotLoaded) {
  std::vector<unsigned char> png;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(3)), png));
  for (int i : {16, 20}) {  // IHDR width and height, big-endian: 30000 = 0x7530
    png[i] = 0, png[i + 1] = 0, png[i + 2] = 0x75, png[i + 3] = 0x30;
  }
  {
    std::ofstream file(dir_ / "huge.png", std::ios::binary);
    file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  std::string reason;
  EXPECT_TRUE(readPhotoFile((dir_ / "huge.png").string(), reason).empty());
  EXPECT_EQ(reason, "the image is 30000 x 30000 pixels, more than the 128 megapixels accepted");
  writeImage("small.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(3)));
  ScriptedConsole console({"huge", "small"});
  const std::optional<SourceImage> image = promptImage(console, dir_.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->name, "small.png");
  EXPECT_EQ(console.transcript,
            "Enter file name: Cannot load image. Make sure 'huge' exists.\n"
            "Enter file name: 'small.png' loaded successfully.\n");
}

// The real console over a file: each read takes the next line, a long line's
// rest is dropped, a last line without newline counts, then end of input.
TEST(StdioConsole, ReadsLinesLikeTheToolsInput) {
  const std::filesystem::path dir = apptest::makeTestDir();
  const std::filesystem::path input = dir / "input.txt";
  {
    std::FILE* f = std::fopen(input.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("short\n"
               "abcdefghijklmnopqrstuvwxy\n"  // 25 characters
               "abcdefghijklmnopqr\n"         // 18 + newline: fits exactly
               "abcdefghijklmnopqrs\n"        // 19 + newline: newline left over
               "\n"
               "last",
               f);
    std::fclose(f);
  }
  std::FILE* in = std::fopen(input.c_str(), "rb");
  std::FILE* out = std::fopen((dir / "out.txt").c_str(), "wb");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  {
    StdioConsole console(in, out);
    EXPECT_EQ(console.ReadLine(19), std::optional<std::string>("short\n"));
    EXPECT_EQ(console.ReadLine(19), std::optional<std::string>("abcdefghijklmnopqrs"));
    EXPECT_EQ(console.ReadLine(19), std::optional<std::string>("abcdefghijklmnopqr\n"));
    EXPECT_EQ(console.ReadLine(19), std::optional<std::string>("abcdefghijklmnopqrs"));
    EXPECT_EQ(console.ReadLine(19), std::optional<std::string>("\n"));
    EXPECT_EQ(console.ReadLine(19), std::optional<std::string>("last\n"));
    EXPECT_EQ(console.ReadLine(19), std::nullopt);
    EXPECT_EQ(console.ReadLine(19), std::nullopt);
    console.Write("Enter file name: ");
  }
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(apptest::readBytes(dir / "out.txt"), "Enter file name: ");
}

// At a terminal, what was typed before the prompt (keys pressed while a
// photograph was processed) never answers it.
TEST(StdioConsole, TerminalDiscardsTypedAheadInput) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* in = fdopen(slave, "r");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(in, nullptr);
  const std::string typedAhead = "scene9\n";
  ASSERT_EQ(write(master, typedAhead.data(), typedAhead.size()),
            static_cast<ssize_t>(typedAhead.size()));
  // The answer is typed again and again until the read returns, so it
  // arrives after the discard however the threads are scheduled. Should the
  // read not return by the deadline, or a write fail, the typist hangs up the
  // terminal: the read then sees the end of input instead of waiting for ever.
  constexpr auto kDeadline = std::chrono::seconds(30);
  std::atomic<bool> done{false};
  std::atomic<bool> hungUp{false};
  std::thread typist([&] {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (done) break;
      if (std::chrono::steady_clock::now() > deadline || write(master, "answer\n", 7) != 7) {
        hungUp = true;
        close(master);
        return;
      }
    }
  });
  std::optional<std::string> line;
  {
    StdioConsole console(in, out);
    line = console.ReadLine(19);
  }
  done = true;
  typist.join();
  EXPECT_FALSE(hungUp) << "no typed line reached the read within "
                       << std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count()
                       << " s";
  EXPECT_EQ(line, std::optional<std::string>("answer\n"));
  std::fclose(in);
  std::fclose(out);
  if (!hungUp) close(master);
}

}  // namespace
