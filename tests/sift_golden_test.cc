// The features of real photographs against digests recorded from an earlier
// build of the detector: every speed-up of the extraction must leave each
// keypoint's position, scale, orientation and descriptor bit for bit as it
// was. The digests are in data/sift/features.golden, one line per case:
//     name count digest
// where the digest is a 64-bit FNV-1a over the bytes of every feature's
// x, y, scale, orientation, descriptor length and 128 descriptor elements,
// in the order extract_features returns them. On a mismatch the test prints
// the line it computed, which is what a deliberate change of the detector's
// results puts into the file (with a word in the commit on why they moved).
//
// The digests hold for the OpenCV build the project is tested with (its
// blur and colour conversion decide the pyramid's last bits), as the
// bundled scene's golden transcript does.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SIFT/sift.h"
#include "SIFT/sift_internal.h"
#include "test_support.h"

namespace {

constexpr double kSigma = 1.6;
constexpr double kThreshold = 0.15;

const std::string kGoldenFile = std::string(SCENEWATCH_TEST_DATA) + "/sift/features.golden";

class Digest {
 public:
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      hash_ ^= bytes[i];
      hash_ *= 0x100000001b3ULL;
    }
  }
  // Doubles and ints by value, least significant byte first, so that the
  // digest names the same numbers on a machine of either byte order.
  void add(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    add_bits(bits, 8);
  }
  void add(int value) { add_bits(static_cast<std::uint32_t>(value), 4); }
  std::uint64_t value() const { return hash_; }

 private:
  void add_bits(std::uint64_t bits, int bytes) {
    unsigned char out[8];
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
    add(out, static_cast<std::size_t>(bytes));
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

std::string golden_line(const std::string& name, const std::vector<Feature>& features) {
  Digest digest;
  for (const Feature& f : features) {
    digest.add(f.x);
    digest.add(f.y);
    digest.add(f.scale);
    digest.add(f.orientation);
    digest.add(f.descriptor_length);
    for (int k = 0; k < FEATURE_MAX_D; ++k) digest.add(f.descriptor[k]);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest.value()));
  return name + " " + std::to_string(features.size()) + " " + hex;
}

// name -> the whole line, from the golden file.
std::map<std::string, std::string> golden_lines() {
  std::map<std::string, std::string> lines;
  std::ifstream in(kGoldenFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    lines[name] = line;
  }
  return lines;
}

struct GoldenCase {
  const char* name;
  const char* path;  // in tests/data, or in the shared data when `shared`
  bool shared;
  bool grey;  // extracted from the single-channel grey image
};

const GoldenCase kCases[] = {
    {"path-crop", "sift/path-crop-640x480.jpg", false, false},
    {"path-crop-grey", "sift/path-crop-640x480.jpg", false, true},
    {"eveningglow-640", "match/eveningglow-640x400.jpg", false, false},
    {"scene0", "app/scene0.jpg", false, false},
    {"object", "app/object.jpg", false, false},
    {"graf1", "homography/oxford-graf/img1.png", true, false},
    {"graf3", "homography/oxford-graf/img3.png", true, false},
    {"leuven1", "homography/oxford-leuven/img1.png", true, false},
    {"boat1", "homography/oxford-boat/img1.png", true, true},
    {"bikes1", "homography/oxford-bikes/img1.png", true, false},
    {"graf5", "homography/oxford-graf/img5.png", true, false},
    {"eveningglow-large", "large-photos/plasma-EveningGlow-2560x1600.jpg", true, false},
    {"path-large", "large-photos/plasma-Path-2560x1600.jpg", true, false},
};

void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.name; }

class SiftGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(SiftGolden, FeaturesEqualTheRecordedDigestOnOneAndManyThreads) {
  const GoldenCase& c = GetParam();
  std::string path;
  if (c.shared) {
    SKIP_WITHOUT_SHARED_DATA();
    path = testsupport::sharedData(c.path);
  } else {
    path = std::string(SCENEWATCH_TEST_DATA) + "/" + c.path;
  }
  const cv::Mat image = cv::imread(path, c.grey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty()) << path;

  ASSERT_TRUE(std::ifstream(kGoldenFile).good()) << kGoldenFile << " cannot be read";
  const auto lines = golden_lines();
  const auto expected = lines.find(c.name);
  // The fastest loops of the scan and descriptor on one and many threads,
  // and the scalar loops on one.
  const struct {
    int threads;
    sift_internal::DetectorLoop loop;
  } runs[] = {{1, sift_internal::DetectorLoop::kFastest},
              {testsupport::manyThreads(), sift_internal::DetectorLoop::kFastest},
              {1, sift_internal::DetectorLoop::kScalar}};
  for (const auto& run : runs) {
    ThreadCountGuard guard(run.threads);
    const sift_internal::DetectorLoop previous = sift_internal::set_detector_loop(run.loop);
    const char* loop = sift_internal::detector_loop_name();
    std::vector<Feature> features;
    extract_features(image, features, kSigma, kThreshold);
    sift_internal::set_detector_loop(previous);
    // A case that finds nothing would pin down nothing.
    ASSERT_GT(features.size(), 20u) << path;
    const std::string line = golden_line(c.name, features);
    ASSERT_TRUE(expected != lines.end()) << "no line for " << c.name << " in " << kGoldenFile
                                     << "; computed:\n" << line;
    EXPECT_EQ(expected->second, line)
        << "on " << run.threads << " threads, " << loop << " loops, " << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Photographs, SiftGolden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// The digest itself: it must tell apart features that differ in the last
// bit of any field, or the test above could not fail.
TEST(SiftGoldenDigest, ChangesWithTheLastBitOfEveryField) {
  Feature base;
  base.x = 10.25;
  base.y = 3.5;
  base.scale = 2.0;
  base.orientation = -1.0;
  base.descriptor_length = FEATURE_MAX_D;
  for (int k = 0; k < FEATURE_MAX_D; ++k) base.descriptor[k] = k % 7;
  const std::string reference = golden_line("x", {base});
  auto bump = [](double& v) { v = std::nextafter(v, 1e300); };
  std::vector<Feature> changed(6, base);
  bump(changed[0].x);
  bump(changed[1].y);
  bump(changed[2].scale);
  bump(changed[3].orientation);
  changed[4].descriptor[127] = 1.0 + changed[4].descriptor[127];
  changed[5].descriptor_length = 0;
  for (std::size_t n = 0; n < changed.size(); ++n) {
    EXPECT_NE(reference, golden_line("x", {changed[n]})) << "field " << n;
  }
  // Order matters too: two features swapped are another array.
  Feature other = base;
  other.x = 1.0;
  EXPECT_NE(golden_line("x", {base, other}), golden_line("x", {other, base}));
}

}  // namespace
