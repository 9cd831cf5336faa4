// Damaged photographs, faults while saving and long runs, through the real
// scenewatch-batch executable: each bad photograph gets a clear message that
// names it (and nothing of its cycle is written) or is processed as any
// photograph is; "ref.xml" always holds a complete model that a later run
// loads; memory stays flat over hundreds of photographs.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "reliability_model_check.h"
#include "reliability_process.h"

namespace {

using namespace reliability;

const std::string kBatch = SCENEWATCH_BATCH;
const std::string kFixture = std::string(SCENEWATCH_TEST_DATA) + "/reliability/path-640x400.jpg";

// ---------------------------------------------------------------------------
// Photographs.

// A view of the forest fixture as a camera on a tripod takes it: scaled to
// `size`, shifted by a few pixels, with a little sensor noise.
cv::Mat makeView(const cv::Mat& fixture, cv::Size size, int dx, int dy, uint32_t seed) {
  const double scale = 1.08 * std::max(static_cast<double>(size.width) / fixture.cols,
                                       static_cast<double>(size.height) / fixture.rows);
  cv::Mat big;
  cv::resize(fixture, big, cv::Size(), scale, scale, cv::INTER_AREA);
  const int x = (big.cols - size.width) / 2 + dx;
  const int y = (big.rows - size.height) / 2 + dy;
  cv::Mat view = big(cv::Rect(x, y, size.width, size.height)).clone();
  cv::Mat noise(view.size(), CV_16SC3);
  cv::theRNG().state = seed;
  cv::randn(noise, 0, 2);
  cv::Mat noisy;
  view.convertTo(noisy, CV_16SC3);
  noisy += noise;
  noisy.convertTo(view, CV_8UC3);
  return view;
}

uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string bigEndian(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
}

// zlib stream of stored (uncompressed) deflate blocks.
std::string zlibStored(const std::string& raw) {
  std::string out = "\x78\x01";
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return out + bigEndian((b << 16) | a);
}

std::string pngHeader(uint32_t width, uint32_t height, int colourType) {
  std::string ihdr = bigEndian(width) + bigEndian(height);
  ihdr += '\x08';
  ihdr += static_cast<char>(colourType);
  ihdr += std::string(3, '\0');
  return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", ihdr);
}

// A palette PNG (colour type 3) of the view: 6 x 6 x 6 colour cube. The
// project's image writer only writes grey and true-colour files.
std::string palettePng(const cv::Mat& view) {
  std::string palette;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) {
        palette += static_cast<char>(r * 51);
        palette += static_cast<char>(g * 51);
        palette += static_cast<char>(b * 51);
      }
  std::string raw;
  for (int y = 0; y < view.rows; ++y) {
    raw += '\0';  // filter type none
    for (int x = 0; x < view.cols; ++x) {
      const cv::Vec3b p = view.at<cv::Vec3b>(y, x);  // blue, green, red
      const int index = ((p[2] + 25) / 51) * 36 + ((p[1] + 25) / 51) * 6 + (p[0] + 25) / 51;
      raw += static_cast<char>(index);
    }
  }
  return pngHeader(view.cols, view.rows, 3) + pngChunk("PLTE", palette) +
         pngChunk("IDAT", zlibStored(raw)) + pngChunk("IEND", "");
}

std::string encode(const cv::Mat& image, const std::string& extension) {
  std::vector<uchar> bytes;
  EXPECT_TRUE(cv::imencode(extension, image, bytes));
  return std::string(bytes.begin(), bytes.end());
}

// A JPEG whose frame header claims `width` x `height`.
std::string jpegClaiming(std::string jpeg, uint16_t width, uint16_t height) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xff && (marker == 0xc0 || marker == 0xc2)) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xff);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xff);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header in the JPEG";
  return jpeg;
}

// A BMP header of a 24-bit image claiming `width` x `height`, with a few
// bytes of pixels.
std::string bmpClaiming(int32_t width, int32_t height) {
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  const uint64_t rowBytes = ((static_cast<uint64_t>(width) * 3 + 3) / 4) * 4;
  const uint32_t claimed = static_cast<uint32_t>(rowBytes * static_cast<uint64_t>(height));
  std::string bmp = "BM" + le32(54 + claimed) + le32(0) + le32(54);
  bmp += le32(40) + le32(width) + le32(height) + le16(1) + le16(24) + le32(0) + le32(claimed) +
         le32(2835) + le32(2835) + le32(0) + le32(0);
  return bmp + std::string(64, '\x7f');
}

// ---------------------------------------------------------------------------
// Runs of the batch front end.

struct BatchRun {
  ProcessResult process;
  std::vector<nlohmann::json> records;  // one per photograph, with --json
};

// With `measureMemory`, the run goes through reliability_peak_rss and
// process.maxRssKb is the batch front end's own peak.
BatchRun runBatch(const std::string& workdir, bool load, const std::vector<std::string>& photos,
                  double timeoutSeconds = 600, bool measureMemory = false) {
  std::vector<std::string> args = {kBatch, "--workdir", workdir, "--json", "--seed", "7",
                                   "--threads", "2"};
  if (load) args.push_back("--load");
  args.insert(args.end(), photos.begin(), photos.end());
  const std::string peakFile = workdir + ".peak";
  if (measureMemory) args.insert(args.begin(), {RELIABILITY_PEAK_RSS, peakFile});
  BatchRun run;
  run.process = runProcess(args, "", timeoutSeconds);
  if (measureMemory) {
    run.process.maxRssKb = std::atol(readFile(peakFile).c_str());
    if (run.process.exitStatus > 128) {
      run.process.signalled = true;
      run.process.signal = run.process.exitStatus - 128;
    }
    removeTree(peakFile);
  }
  std::istringstream lines(run.process.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    try {
      run.records.push_back(nlohmann::json::parse(line));
    } catch (const std::exception&) {
      ADD_FAILURE() << "not a JSON line on standard output: " << line;
    }
  }
  return run;
}

// The run ended by itself: no crash, no sanitizer report, no hang.
std::string endedCleanly(const ProcessResult& p) {
  if (!p.started) return "did not start";
  if (p.timedOut) return "hung (killed after the time-out)";
  if (p.signalled) return "killed by signal " + std::to_string(p.signal) + "\n" + p.err;
  for (const char* sign : {"AddressSanitizer", "LeakSanitizer", "runtime error:",
                           "terminate called", "Aborted", "Segmentation"}) {
    if (p.err.find(sign) != std::string::npos) return std::string("reported '") + sign + "'\n" + p.err;
  }
  return "";
}

// The files of a working folder, name to content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : listDir(dir)) files[name] = readFile(dir + "/" + name);
  return files;
}

std::string restoreMessage(const std::string& dir) {
  BackgroundSubtractorMOG2 model;
  ModelStore store(dir + "/ref.xml");
  const ModelIoStatus status = store.restore(model);
  return status ? "" : status.message;
}

void copyFolder(const std::string& from, const std::string& to) {
  for (const auto& [name, bytes] : snapshot(from)) ASSERT_TRUE(writeFile(to + "/" + name, bytes));
}

// ---------------------------------------------------------------------------

class ReliabilityBatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const cv::Mat fixture = cv::imread(kFixture, cv::IMREAD_COLOR);
    ASSERT_FALSE(fixture.empty()) << kFixture;
    photos_ = new std::string(makeScratchDir("photos"));
    const std::array<std::array<int, 2>, 4> shifts = {{{0, 0}, {3, -2}, {-2, 3}, {1, 1}}};
    for (int i = 0; i < 4; ++i) {
      const cv::Mat view = makeView(fixture, cv::Size(800, 600), shifts[i][0], shifts[i][1], 100 + i);
      ASSERT_TRUE(cv::imwrite(photo("view" + std::to_string(i) + ".png"), view));
    }
    // A template folder after two photographs: the previous complete model
    // and result images that every damaged-photograph case starts from.
    templateDir_ = new std::string(makeScratchDir("template"));
    const BatchRun run = runBatch(*templateDir_, false, {photo("view0.png"), photo("view1.png")});
    ASSERT_EQ(endedCleanly(run.process), "");
    ASSERT_EQ(run.process.exitStatus, 0) << run.process.err;
    ASSERT_EQ(restoreMessage(*templateDir_), "");
  }
  static void TearDownTestSuite() {
    removeTree(*photos_);
    removeTree(*templateDir_);
    delete photos_;
    delete templateDir_;
  }
  static std::string photo(const std::string& name) { return *photos_ + "/" + name; }
  static std::string* photos_;
  static std::string* templateDir_;
};
std::string* ReliabilityBatch::photos_ = nullptr;
std::string* ReliabilityBatch::templateDir_ = nullptr;

enum class PhotoOutcome {
  kRefused,    // exit 1, a message naming the file, nothing written
  kProcessed,  // exit 0, processed as any photograph
  kOtherSize,  // refused as kRefused after the loaded 800 x 600 model; as
               // the first photograph of a run it only sizes the model
};

struct BadPhoto {
  const char* name;      // file name, extension included
  std::function<std::string()> bytes;
  PhotoOutcome outcome;
};

TEST_F(ReliabilityBatch, DamagedPhotographsGetAMessageOrAreProcessedAndNothingIsLost) {
  const cv::Mat view2 = cv::imread(photo("view2.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(view2.empty());
  const std::string png = encode(view2, ".png");
  const std::string jpeg = encode(view2, ".jpg");
  cv::Mat grey;
  cv::cvtColor(view2, grey, cv::COLOR_BGR2GRAY);
  cv::Mat deep;
  view2.convertTo(deep, CV_16UC3, 257);
  cv::Mat withAlpha;
  cv::cvtColor(view2, withAlpha, cv::COLOR_BGR2BGRA);
  cv::Mat small640;
  cv::resize(view2, small640, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
  cv::Mat small320;
  cv::resize(view2, small320, cv::Size(320, 240), 0, 0, cv::INTER_AREA);

  const std::vector<BadPhoto> cases = {
      {"zero-bytes.png", [] { return std::string(); }, PhotoOutcome::kRefused},
      {"zero-bytes.jpg", [] { return std::string(); }, PhotoOutcome::kRefused},
      {"text.png", [] { return std::string("not a photograph\n"); }, PhotoOutcome::kRefused},
      {"png-signature-only.png", [&] { return png.substr(0, 8); }, PhotoOutcome::kRefused},
      {"png-header-only.png", [&] { return png.substr(0, 33); }, PhotoOutcome::kRefused},
      {"png-truncated-half.png", [&] { return png.substr(0, png.size() / 2); },
       PhotoOutcome::kRefused},
      {"png-truncated-end.png", [&] { return png.substr(0, png.size() - 20); },
       PhotoOutcome::kRefused},
      {"png-claims-30000x30000.png", [] { return pngHeader(30000, 30000, 2) + pngChunk("IEND", ""); },
       PhotoOutcome::kRefused},
      {"png-claims-2000000000x2000000000.png",
       [] { return pngHeader(2000000000u, 2000000000u, 2) + pngChunk("IEND", ""); },
       PhotoOutcome::kRefused},
      {"jpeg-header-only.jpg", [&] { return jpeg.substr(0, 200); }, PhotoOutcome::kRefused},
      {"jpeg-claims-65000x65000.jpg", [&] { return jpegClaiming(jpeg, 65000, 65000); },
       PhotoOutcome::kRefused},
      {"bmp-claims-100000x100000.bmp", [] { return bmpClaiming(100000, 100000); },
       PhotoOutcome::kRefused},
      {"bmp-claims-negative-width.bmp", [] { return bmpClaiming(-800, 600); },
       PhotoOutcome::kRefused},
      // The JPEG decoder would fill a missing end with grey and report
      // success; the marker walk before decoding refuses the file.
      {"jpeg-truncated-half.jpg", [&] { return jpeg.substr(0, jpeg.size() / 2); },
       PhotoOutcome::kRefused},
      {"jpeg-end-marker-missing.jpg", [&] { return jpeg.substr(0, jpeg.size() - 2); },
       PhotoOutcome::kRefused},
      {"png-named.jpg", [&] { return png; }, PhotoOutcome::kProcessed},
      {"grey.png", [&] { return encode(grey, ".png"); }, PhotoOutcome::kProcessed},
      {"palette.png", [&] { return palettePng(view2); }, PhotoOutcome::kProcessed},
      {"sixteen-bit.png", [&] { return encode(deep, ".png"); }, PhotoOutcome::kProcessed},
      {"with-alpha.png", [&] { return encode(withAlpha, ".png"); }, PhotoOutcome::kProcessed},
      {"one-pixel.png", [&] { return encode(view2(cv::Rect(400, 300, 1, 1)), ".png"); },
       PhotoOutcome::kOtherSize},
      {"smaller-than-rectangle-320x240.png", [&] { return encode(small320, ".png"); },
       PhotoOutcome::kOtherSize},
      {"other-size-640x480.png", [&] { return encode(small640, ".png"); },
       PhotoOutcome::kOtherSize},
  };
  const auto before = snapshot(*templateDir_);
  for (const BadPhoto& bad : cases) {
    SCOPED_TRACE(bad.name);
    const std::string dir = makeScratchDir(bad.name);
    const std::string path = dir + "/" + bad.name;
    ASSERT_TRUE(writeFile(path, bad.bytes()));
    const std::string workdir = makeScratchDir(std::string(bad.name) + "-work");
    copyFolder(*templateDir_, workdir);

    // The bad photograph right after a loaded model, then a good one.
    const BatchRun run = runBatch(workdir, true, {path, photo("view2.png")});
    ASSERT_EQ(endedCleanly(run.process), "");
    if (bad.outcome != PhotoOutcome::kProcessed) {
      EXPECT_EQ(run.process.exitStatus, 1);
      EXPECT_NE(run.process.err.find(path), std::string::npos)
          << "the message does not name the file: " << run.process.err;
      // Its only record says why, with no decision: no cycle was reported.
      ASSERT_EQ(run.records.size(), 1u) << run.process.out;
      EXPECT_EQ(run.records[0]["photo"], path);
      EXPECT_TRUE(run.records[0]["error"].is_string()) << run.process.out;
      EXPECT_TRUE(run.records[0]["object"].is_null()) << "a cycle of a refused photograph was reported";
      EXPECT_TRUE(snapshot(workdir) == before) << "files of the working folder changed";
    } else {
      EXPECT_EQ(run.process.exitStatus, 0) << run.process.err;
      ASSERT_EQ(run.records.size(), 2u) << run.process.out;
      EXPECT_EQ(run.records[0]["role"], "processed");
      std::printf("  %-38s area %-7s model %s\n", bad.name,
                  run.records[0]["area"].dump().c_str(), run.records[0]["model"].dump().c_str());
    }
    EXPECT_EQ(restoreMessage(workdir), "") << "ref.xml is not a complete model afterwards";
    // A later run loads the model that was left.
    const BatchRun later = runBatch(workdir, true, {photo("view3.png")});
    EXPECT_EQ(endedCleanly(later.process), "");
    EXPECT_EQ(later.process.exitStatus, 0) << later.process.err;

    // As the first photograph of a run, before any model exists.
    if (bad.outcome == PhotoOutcome::kRefused) {
      const std::string fresh = makeScratchDir(std::string(bad.name) + "-fresh");
      const BatchRun first = runBatch(fresh, false, {path, photo("view2.png")});
      ASSERT_EQ(endedCleanly(first.process), "");
      EXPECT_EQ(first.process.exitStatus, 1);
      EXPECT_NE(first.process.err.find(path), std::string::npos) << first.process.err;
      EXPECT_TRUE(listDir(fresh).empty()) << "files written for a refused first photograph";
      removeTree(fresh);
    }
    removeTree(dir);
    removeTree(workdir);
  }
}

// A damaged "ref.xml" given to --load: the run stops with a message naming the
// file, before any photograph, and the file stays as it was. The damaged
// copies of a real 800 x 600 model file are the kinds a disk or an
// interrupted copy leaves; the small files are inputs the fuzzer found that
// crashed or hung the reader.
TEST_F(ReliabilityBatch, DamagedModelFileIsRefusedByLoad) {
  const std::string real = readFile(*templateDir_ + "/ref.xml");
  auto lineSpoiled = [&](const std::function<void(std::string&)>& spoil) {
    std::string text = real;
    const size_t start = text.find('\n', text.find("<data type_id=")) + 1;
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    spoil(line);
    return text.replace(start, end - start, line);
  };
  const std::string corpus = std::string(SCENEWATCH_TEST_DATA) + "/reliability/model-corpus/";
  const std::vector<std::pair<std::string, std::function<std::string()>>> cases = {
      {"empty", [] { return std::string(); }},
      {"text", [] { return std::string("not a model\n"); }},
      {"first half", [&] { return real.substr(0, real.size() / 2); }},
      {"last byte missing", [&] { return real.substr(0, real.size() - 20); }},
      {"a base64 character missing", [&] { return lineSpoiled([](std::string& l) { l.pop_back(); }); }},
      {"a base64 character spoiled", [&] { return lineSpoiled([](std::string& l) { l[10] = '*'; }); }},
      {"a NUL byte in a tag",
       [&] { std::string t = real; t[t.find("<nframes>") + 3] = '\0'; return t; }},
      {"photograph instead of a model", [&] { return readFile(photo("view0.png")); }},
      {"fuzzer: NUL bytes in tags", [&] { return readFile(corpus + "damaged-nul-bytes-in-tags.xml"); }},
      {"fuzzer: spoiled base64 2x2", [&] { return readFile(corpus + "damaged-spoiled-base64-2x2.xml"); }},
      {"fuzzer: spoiled base64 4x3", [&] { return readFile(corpus + "damaged-spoiled-base64-4x3.xml"); }},
      {"fuzzer: ends after attribute", [&] { return readFile(corpus + "damaged-ends-after-attribute-equals.xml"); }},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string dir = makeScratchDir("model");
    const std::string damaged = bytes();
    ASSERT_TRUE(writeFile(dir + "/ref.xml", damaged));
    const BatchRun run = runBatch(dir, true, {photo("view2.png")}, 30);
    EXPECT_EQ(endedCleanly(run.process), "");
    EXPECT_EQ(run.process.exitStatus, 1);
    EXPECT_NE(run.process.err.find("ref.xml"), std::string::npos) << run.process.err;
    EXPECT_TRUE(run.records.empty());
    EXPECT_TRUE(readFile(dir + "/ref.xml") == damaged) << "the damaged file was changed";
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"ref.xml"}) << "files written by a refused load";
    removeTree(dir);
  }
}

// A whole run of photographs smaller than the counting rectangle.
TEST_F(ReliabilityBatch, PhotographsSmallerThanTheCountingRectangleAreProcessed) {
  const cv::Mat fixture = cv::imread(kFixture, cv::IMREAD_COLOR);
  std::vector<std::string> photos;
  for (int i = 0; i < 5; ++i) {
    const std::string path = photo("small" + std::to_string(i) + ".png");
    ASSERT_TRUE(cv::imwrite(path, makeView(fixture, cv::Size(320, 240), i % 3 - 1, 1 - i % 2, 200 + i)));
    photos.push_back(path);
  }
  const std::string dir = makeScratchDir("small");
  const BatchRun run = runBatch(dir, false, photos);
  ASSERT_EQ(endedCleanly(run.process), "");
  EXPECT_EQ(run.process.exitStatus, 0) << run.process.err;
  EXPECT_EQ(run.records.size(), photos.size());
  EXPECT_EQ(restoreMessage(dir), "");
  for (const char* result : {"warp.png", "newImg.png", "fgmask.png", "fgImgPost.png", "bgImg.png"}) {
    const cv::Mat image = cv::imread(dir + "/" + result, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(image.size(), cv::Size(320, 240)) << result;
  }
  removeTree(dir);
}

// SIGKILL at seeded random moments of a run that saves after every
// photograph: the model file left behind is complete and a later run loads it.
TEST_F(ReliabilityBatch, KilledRunLeavesAModelThatALaterRunLoads) {
  std::vector<std::string> photos;
  for (int i = 0; i < 6; ++i) photos.push_back(photo("view" + std::to_string(1 + i % 3) + ".png"));
  // How long the whole run takes here.
  const std::string measure = makeScratchDir("measure");
  copyFolder(*templateDir_, measure);
  const BatchRun whole = runBatch(measure, true, photos);
  ASSERT_EQ(whole.process.exitStatus, 0) << whole.process.err;
  removeTree(measure);

  std::mt19937 random(7);
  std::uniform_real_distribution<double> moment(0.0, whole.process.seconds);
  for (int trial = 0; trial < 6; ++trial) {
    const std::string dir = makeScratchDir("killed");
    copyFolder(*templateDir_, dir);
    const double delay = moment(random);
    std::vector<std::string> args = {kBatch, "--workdir", dir, "--json", "--seed", "7", "--threads",
                                     "2", "--load"};
    args.insert(args.end(), photos.begin(), photos.end());
    {
      RunningProcess run(args);
      ASSERT_TRUE(run.started());
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      run.kill(SIGKILL);
      ASSERT_FALSE(run.wait(30).timedOut) << "the killed run did not end";
    }
    EXPECT_EQ(restoreMessage(dir), "") << "killed after " << delay << " s";
    const BatchRun later = runBatch(dir, true, {photo("view3.png")});
    EXPECT_EQ(endedCleanly(later.process), "");
    EXPECT_EQ(later.process.exitStatus, 0) << "killed after " << delay << " s: " << later.process.err;
    removeTree(dir);
  }
}

// The disk fills up during a run: the save fails with a message, the run
// stops, and the previous model stays for the next run.
TEST_F(ReliabilityBatch, FullDiskStopsTheRunAndKeepsThePreviousModel) {
  const std::string dir = makeScratchDir("full");
  size_t used = 0;
  for (const auto& [name, bytes] : snapshot(*templateDir_)) used += bytes.size();
  const size_t model = readFile(*templateDir_ + "/ref.xml").size();
  TmpfsMount disk(dir, "size=" + std::to_string(used + model / 2));
  if (!disk.ok()) GTEST_SKIP() << disk.error() << ": skipped";
  copyFolder(*templateDir_, dir);
  const std::string before = readFile(dir + "/ref.xml");
  const BatchRun run = runBatch(dir, true, {photo("view2.png"), photo("view3.png")});
  ASSERT_EQ(endedCleanly(run.process), "");
  EXPECT_EQ(run.process.exitStatus, 1);
  EXPECT_NE(run.process.err.find("No space left on device"), std::string::npos) << run.process.err;
  std::printf("full disk: %s", run.process.err.c_str());
  EXPECT_TRUE(readFile(dir + "/ref.xml") == before) << "ref.xml changed";
  ASSERT_TRUE(disk.remount("size=" + std::to_string(4 * used), false));
  const BatchRun later = runBatch(dir, true, {photo("view3.png")});
  EXPECT_EQ(later.process.exitStatus, 0) << later.process.err;
}

// The working folder becomes read-only (a read-only mount: CI runs as root,
// for whom permission bits stop nothing).
TEST_F(ReliabilityBatch, ReadOnlyWorkingFolderStopsTheRunAndKeepsThePreviousModel) {
  const std::string dir = makeScratchDir("ro");
  TmpfsMount disk(dir, "size=512m");
  if (!disk.ok()) GTEST_SKIP() << disk.error() << ": skipped";
  copyFolder(*templateDir_, dir);
  const auto before = snapshot(dir);
  ASSERT_TRUE(disk.remount("", true));
  const BatchRun run = runBatch(dir, true, {photo("view2.png"), photo("view3.png")});
  ASSERT_EQ(endedCleanly(run.process), "");
  EXPECT_EQ(run.process.exitStatus, 1);
  EXPECT_NE(run.process.err.find("Read-only file system"), std::string::npos) << run.process.err;
  // Found before the first photograph, not after its whole cycle.
  EXPECT_NE(run.process.err.find("cannot write the model in the working folder"),
            std::string::npos)
      << run.process.err;
  EXPECT_TRUE(run.records.empty()) << run.records.size() << " photographs processed";
  std::printf("read-only folder: %s", run.process.err.c_str());
  EXPECT_TRUE(snapshot(dir) == before);
  ASSERT_TRUE(disk.remount("", false));
  const BatchRun later = runBatch(dir, true, {photo("view3.png")});
  EXPECT_EQ(later.process.exitStatus, 0) << later.process.err;
}

// Hundreds of small photographs: peak memory after 500 photographs is that
// after 50, so nothing grows per photograph. RELIABILITY_LONG_RUN sets the
// length of the long run (the sanitizer runs shorten it).
TEST_F(ReliabilityBatch, LongRunKeepsMemoryFlat) {
  const char* env = std::getenv("RELIABILITY_LONG_RUN");
  const int longRun = env ? std::max(60, std::atoi(env)) : 500;
  const cv::Mat fixture = cv::imread(kFixture, cv::IMREAD_COLOR);
  std::vector<std::string> views;
  for (int i = 0; i < 5; ++i) {
    const std::string path = photo("long" + std::to_string(i) + ".png");
    ASSERT_TRUE(cv::imwrite(path, makeView(fixture, cv::Size(240, 180), i % 3 - 1, (i * 2) % 3 - 1, 300 + i)));
    views.push_back(path);
  }
  auto runOf = [&](int count) {
    std::vector<std::string> photos;
    for (int i = 0; i < count; ++i) photos.push_back(views[i % views.size()]);
    const std::string dir = makeScratchDir("long" + std::to_string(count));
    BatchRun run = runBatch(dir, false, photos, 3600, /*measureMemory=*/true);
    EXPECT_EQ(endedCleanly(run.process), "");
    EXPECT_EQ(run.process.exitStatus, 0) << run.process.err;
    EXPECT_EQ(run.records.size(), static_cast<size_t>(count));
    EXPECT_EQ(restoreMessage(dir), "");
    removeTree(dir);
    return run.process;
  };
  const ProcessResult shortRun = runOf(50);
  const ProcessResult longOne = runOf(longRun);
  std::printf("peak resident memory: %ld kB after 50 photographs (%.1f s), %ld kB after %d (%.1f s)\n",
              shortRun.maxRssKb, shortRun.seconds, longOne.maxRssKb, longRun, longOne.seconds);
  RecordProperty("peak_rss_kb_50", static_cast<int>(shortRun.maxRssKb));
  RecordProperty("peak_rss_kb_long", static_cast<int>(longOne.maxRssKb));
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine (256 MB by default), so
  // resident memory grows by design; LeakSanitizer checks each run's exit.
#else
  // Allocator noise and thread stacks vary by a few megabytes between runs;
  // a leak of even 20 kB per photograph would exceed the allowance.
  EXPECT_LE(longOne.maxRssKb, shortRun.maxRssKb + 8 * 1024);
#endif
}

}  // namespace
