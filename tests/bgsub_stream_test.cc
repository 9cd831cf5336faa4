// The model file's document written in slices, and the packed copy the
// store keeps of its model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_file.h"
#include "BgSub/model_store.h"
#include "BgSub/model_stream.h"
#include "BgSub/packed_model.h"
#include "fixture_model.h"
#include "model_compare.h"
#include "scoped_choice.h"

namespace {

// A model learnt from the fixture photograph with noise and a changing
// shadow, so that pixels hold one to several modes.
BackgroundSubtractorMOG2 learntModel(int frames = 8) {
  return learntFixtureModel({11, 4, 3, 3, 1, 2, 1, 0.5}, cv::Size(), frames);
}

std::string withFileStorage(const BackgroundSubtractorMOG2& m) {
  cv::FileStorage out(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY |
                                  cv::FileStorage::BASE64);
  writeModel(m, out);
  return out.releaseAndGetString();
}

GmmMode* recordsOf(BackgroundSubtractorMOG2& m) {
  return reinterpret_cast<GmmMode*>(m.bgmodel.ptr<float>());
}

// ---------------------------------------------------------------------------
// Slices.

TEST(ModelStream, SlicesOfAnySizeMakeTheDependencysDocument) {
  const BackgroundSubtractorMOG2 model = learntModel();
  const std::string expected = withFileStorage(model);
  ASSERT_GT(expected.size(), 100000u);
  EXPECT_EQ(bgsub_internal::modelDocumentSize(model), expected.size());
  // One byte (a slice is then one base64 line at least), a line, a line and
  // a byte, sizes that cut lines and the small elements anywhere, and more
  // than the whole document.
  const size_t line = 4 + 64 + 1;
  for (size_t slice : {size_t{1}, line, line + 1, size_t{1000}, size_t{4096 + 13},
                       size_t{65536}, expected.size() + 10}) {
    bgsub_internal::SliceBuffers buffers;
    std::string written;
    size_t calls = 0, largest = 0, overwritten = 0;
    // The slice before stays unchanged until this call: a writer thread may
    // still be writing it.
    const char* previous = nullptr;
    std::string previousBytes;
    const bool ok = bgsub_internal::streamModelDocument(
        model, slice, buffers, [&](const char* data, size_t size) {
          ++calls;
          if (previous && previousBytes.compare(0, std::string::npos, previous,
                                                previousBytes.size()) != 0) {
            ++overwritten;
          }
          previous = data;
          previousBytes.assign(data, size);
          largest = std::max(largest, size);
          written.append(data, size);
          return true;
        });
    EXPECT_EQ(overwritten, 0u) << "slice " << slice;
    ASSERT_TRUE(ok) << "slice " << slice;
    EXPECT_TRUE(written == expected) << "slice " << slice;
    EXPECT_LE(largest, std::max(slice, line)) << "slice " << slice;
    for (const std::vector<char>& b : buffers.slot) {
      EXPECT_LE(b.size(), std::max(slice, line)) << "slice " << slice;
    }
    EXPECT_GE(calls, expected.size() / std::max(slice, line)) << "slice " << slice;
  }
}

// Selects a base64 line encoder for its life and puts the previous one back.
using EncoderGuard =
    ScopedChoice<bgsub_internal::Base64Encoder, bgsub_internal::selectBase64Encoder>;

// Inputs that hold every value of a group of three bytes: value g at group
// position g % 16 of line g / 16 (so each position meets a sixteenth of all
// values), and the same bytes moved along by a byte, a group and seven and
// a third groups, so that every value also meets the other positions and
// straddles two groups. Each with base64's definition of its lines, worked
// out bit by bit: the indent, 64 characters and a newline a line.
struct GroupValueCase {
  std::string label;
  std::vector<unsigned char> bytes;
  std::string expected;
};

constexpr std::size_t kLineBytes = 48, kStride = 69;

const std::vector<GroupValueCase>& groupValueCases() {
  static const std::vector<GroupValueCase> cases = [] {
    constexpr std::size_t kGroups = std::size_t{1} << 24;
    // One line to spare for the copies moved along.
    const std::size_t lines = kGroups / 16 + 1;
    std::vector<unsigned char> bytes(lines * kLineBytes, 0);
    for (std::size_t g = 0; g < kGroups; ++g) {
      const std::size_t at = 3 * g;
      bytes[at] = static_cast<unsigned char>(g >> 16);
      bytes[at + 1] = static_cast<unsigned char>(g >> 8);
      bytes[at + 2] = static_cast<unsigned char>(g);
    }
    const char* const alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<GroupValueCase> made;
    for (std::size_t shift : {0, 1, 3, 22}) {
      GroupValueCase c;
      c.label = "moved by " + std::to_string(shift) + " bytes";
      c.bytes.assign(lines * kLineBytes, 0);
      std::copy(bytes.begin(), bytes.end() - shift, c.bytes.begin() + shift);
      c.expected.reserve(lines * kStride);
      for (std::size_t l = 0; l < lines; ++l) {
        c.expected += "    ";
        for (std::size_t b = 0; b < kLineBytes * 8; b += 6) {
          int value = 0;
          for (std::size_t bit = b; bit < b + 6; ++bit) {
            value = value * 2 + ((c.bytes[l * kLineBytes + bit / 8] >> (7 - bit % 8)) & 1);
          }
          c.expected += alphabet[value];
        }
        c.expected += '\n';
      }
      made.push_back(std::move(c));
    }
    return made;
  }();
  return cases;
}

// The lines `encode` gives for every case, each line in its place, against
// the definition. The input ends where the last line ends, so a load past a
// line would be a read past the buffer (and a fault under AddressSanitizer).
template <typename Encode>
void expectEveryGroupValue(const char* name, Encode encode) {
  for (const GroupValueCase& c : groupValueCases()) {
    SCOPED_TRACE(std::string(name) + ", " + c.label);
    const std::size_t lines = c.bytes.size() / kLineBytes;
    std::vector<char> out(lines * kStride, '?');
    encode(c.bytes.data(), lines, out.data());
    std::size_t wrong = 0, first = 0;
    for (std::size_t l = 0; l < lines; ++l) {
      if (std::memcmp(out.data() + l * kStride, c.expected.data() + l * kStride, kStride) != 0 &&
          wrong++ == 0) {
        first = l;
      }
    }
    EXPECT_EQ(wrong, 0u) << "first wrong line " << first << ": \""
                         << std::string(out.begin() + first * kStride,
                                        out.begin() + (first + 1) * kStride)
                         << "\" instead of \"" << c.expected.substr(first * kStride, kStride)
                         << "\"";
  }
}

// Every value of a group of three bytes in every position of a line gives
// the same characters through the fastest line encoder as through the
// portable one and as through base64's definition, bit by bit.
TEST(ModelStream, LineEncodersGiveBase64OfEveryGroupValue) {
  expectEveryGroupValue("fastest", bgsub_internal::encodeBase64Lines);
  expectEveryGroupValue("portable", bgsub_internal::encodeBase64LinesPortable);
}

// Each encoder forced in turn: every group value as above, and the whole
// documents of a learnt model (its sections' header line and short last
// lines included), in slices that cut lines anywhere, byte for byte the
// dependency's. The vector encoders skip (label may-skip) on a processor
// without their instructions.
void expectEncoderMakesTheDocuments(bgsub_internal::Base64Encoder encoder) {
  const EncoderGuard selected(encoder);
  const std::string name = bgsub_internal::base64EncoderName();
  expectEveryGroupValue(name.c_str(), bgsub_internal::encodeBase64Lines);
  for (const BackgroundSubtractorMOG2& model : {learntModel(), learntModel(3)}) {
    const std::string expected = withFileStorage(model);
    for (size_t slice : {size_t{1000}, size_t{65536}}) {
      bgsub_internal::SliceBuffers buffers;
      std::string written;
      ASSERT_TRUE(bgsub_internal::streamModelDocument(model, slice, buffers,
                                                      [&](const char* data, size_t size) {
                                                        written.append(data, size);
                                                        return true;
                                                      }));
      EXPECT_TRUE(written == expected) << name << ", slice " << slice;
    }
  }
}

#define SKIP_WITHOUT_ENCODER(encoder, what)                                        \
  do {                                                                             \
    if (!bgsub_internal::base64EncoderSupported(encoder)) {                        \
      GTEST_SKIP() << "no " what " on this processor or in this build";            \
    }                                                                              \
  } while (0)

TEST(Base64Encoders, PortableMakesTheDocuments) {
  expectEncoderMakesTheDocuments(bgsub_internal::Base64Encoder::kPortable);
}

TEST(Base64Encoders, Ssse3MakesTheDocuments) {
  SKIP_WITHOUT_ENCODER(bgsub_internal::Base64Encoder::kSsse3, "SSSE3");
  expectEncoderMakesTheDocuments(bgsub_internal::Base64Encoder::kSsse3);
}

TEST(Base64Encoders, Avx512VbmiMakesTheDocuments) {
  SKIP_WITHOUT_ENCODER(bgsub_internal::Base64Encoder::kAvx512Vbmi, "AVX-512 VBMI");
  expectEncoderMakesTheDocuments(bgsub_internal::Base64Encoder::kAvx512Vbmi);
}

// The selection names the encoder it takes, and the fastest one is the
// best the processor has.
TEST(Base64Encoders, SelectionNamesTheEncoderTaken) {
  using bgsub_internal::Base64Encoder;
  struct Case {
    Base64Encoder encoder;
    const char* name;
  };
  const Case cases[] = {{Base64Encoder::kPortable, "portable"},
                        {Base64Encoder::kSsse3, "ssse3"},
                        {Base64Encoder::kAvx512Vbmi, "avx512vbmi"}};
  const char* best = "portable";
  for (const Case& c : cases) {
    const EncoderGuard selected(c.encoder);
    const bool here = bgsub_internal::base64EncoderSupported(c.encoder);
    EXPECT_STREQ(bgsub_internal::base64EncoderName(), here ? c.name : "portable");
    if (here) best = c.name;
  }
  const EncoderGuard fastest(Base64Encoder::kFastest);
  EXPECT_STREQ(bgsub_internal::base64EncoderName(), best);
}

TEST(ModelStream, ARefusingSinkStopsTheWriting) {
  const BackgroundSubtractorMOG2 model = learntModel(3);
  bgsub_internal::SliceBuffers buffers;
  for (int refuseAt : {1, 2, 5}) {
    int calls = 0;
    const bool ok = bgsub_internal::streamModelDocument(model, 8192, buffers,
                                                        [&](const char*, size_t) {
                                                          return ++calls < refuseAt;
                                                        });
    EXPECT_FALSE(ok);
    EXPECT_EQ(calls, refuseAt);
  }
}

// ---------------------------------------------------------------------------
// The packed copy.

TEST(PackedModel, UnpacksEveryByteOfALearntModel) {
  const BackgroundSubtractorMOG2 model = learntModel();
  PackedModel packed;
  EXPECT_TRUE(packed.empty());
  packed.pack(model);
  ASSERT_FALSE(packed.empty());
  BackgroundSubtractorMOG2 back;
  ASSERT_TRUE(packed.unpack(back));
  EXPECT_EQ(modelDifference(back, model), "");
  // Most records of a learnt pixel are unused and zero: the copy is much
  // smaller than the storage.
  const size_t storage = model.bgmodel.total() * sizeof(float) + model.bgmodelUsedModes.total();
  EXPECT_LT(packed.bytes(), storage * 6 / 10) << packed.bytes() << " of " << storage;
}

// Records count as zero only when all their bits are zero: a negative zero,
// a NaN in a record beyond the count and a lone low bit are all kept.
TEST(PackedModel, OddRecordsComeBackBitForBit) {
  for (int nmixtures : {1, 7, 9}) {
    BackgroundSubtractorMOG2 model;
    model.nmixtures = nmixtures;
    model.initialize(cv::Size(5, 3), CV_8UC3);
    model.nframes = 4;
    GmmMode* r = recordsOf(model);
    const int last = nmixtures - 1;
    r[0].weight = 1.f;
    r[0].mean[1] = 17.25f;
    model.bgmodelUsedModes.at<unsigned char>(0, 0) = 1;
    r[1 * nmixtures + last].mean[2] = -0.f;
    r[2 * nmixtures + last].variance = std::numeric_limits<float>::quiet_NaN();
    std::uint32_t bits = 1;
    std::memcpy(&r[7 * nmixtures].weight, &bits, sizeof bits);
    r[14 * nmixtures + last].mean[0] = 3.f;
    PackedModel packed;
    packed.pack(model);
    BackgroundSubtractorMOG2 back;
    ASSERT_TRUE(packed.unpack(back));
    EXPECT_EQ(modelDifference(back, model), "") << nmixtures << " modes";
  }
}

// Blocks of several short rows, one long row a block, a last block that is
// not full: every shape packs and unpacks every byte. Packing a quieter
// model of the same shape again reuses the copy's memory and gives back
// what it no longer needs.
TEST(PackedModel, EveryShapeOfBlocksComesBackAndAQuieterModelHoldsLess) {
  struct Shape {
    cv::Size size;
    int nmixtures;
  };
  const Shape shapes[] = {{{1, 1}, 1},    {{3, 200}, 7},  {{50, 29}, 9},
                          {{2000, 3}, 7}, {{4000, 3}, 7}, {{700, 9}, 2}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.size.width) + "x" + std::to_string(shape.size.height) +
                 ", " + std::to_string(shape.nmixtures) + " modes");
    BackgroundSubtractorMOG2 model;
    model.nmixtures = shape.nmixtures;
    model.initialize(shape.size, CV_8UC3);
    model.nframes = 3;
    cv::RNG rng(5);
    GmmMode* records = recordsOf(model);
    const size_t count = shape.size.area() * static_cast<size_t>(shape.nmixtures);
    // Every other record in use, as in a busy scene.
    for (size_t k = 0; k < count; k += 2) {
      records[k] = {rng.uniform(0.f, 1.f), {rng.uniform(0.f, 255.f), 2.f, 3.f}, 9.f};
    }
    model.bgmodelUsedModes.setTo(cv::Scalar(1));
    PackedModel packed;
    packed.pack(model);
    BackgroundSubtractorMOG2 back;
    ASSERT_TRUE(packed.unpack(back));
    EXPECT_EQ(modelDifference(back, model), "");
    const size_t busy = packed.bytes();

    // A record in eight kept, the others zero again.
    for (size_t k = 0; k < count; ++k) {
      if (k % 8 != 0) records[k] = GmmMode{};
    }
    packed.pack(model);
    ASSERT_TRUE(packed.unpack(back));
    EXPECT_EQ(modelDifference(back, model), "");
    if (count * sizeof(GmmMode) >= 64 * 1024) {
      EXPECT_LT(packed.bytes(), busy);
    }
  }
}

// Selects the packing's loops for its life and puts the previous ones back.
using PackLoopGuard = ScopedChoice<PackLoop, setPackLoop>;

// A model whose records are, at random, zero, wholly random, zero but for a
// single byte (any byte of any word, any value), zero but for a negative
// zero or a NaN's bits in one word, with random counts.
BackgroundSubtractorMOG2 oddRecordsModel(cv::Size size, int nmixtures, uint64_t seed) {
  BackgroundSubtractorMOG2 model;
  model.nmixtures = nmixtures;
  model.initialize(size, CV_8UC3);
  model.nframes = 9;
  cv::RNG rng(seed);
  unsigned char* bytes = model.bgmodel.ptr<unsigned char>();
  const size_t records = static_cast<size_t>(size.area()) * nmixtures;
  const uint32_t special[] = {0x80000000u, 0x7fc00001u, 0xffffffffu, 0x7f800001u};
  for (size_t r = 0; r < records; ++r) {
    unsigned char* record = bytes + r * sizeof(GmmMode);
    switch (rng.uniform(0, 5)) {
      case 0:  // zero
        break;
      case 1:
        for (size_t b = 0; b < sizeof(GmmMode); ++b) record[b] = static_cast<unsigned char>(rng.uniform(0, 256));
        break;
      case 2:
        record[rng.uniform(0, static_cast<int>(sizeof(GmmMode)))] = static_cast<unsigned char>(rng.uniform(1, 256));
        break;
      case 3:
        std::memcpy(record + 4 * rng.uniform(0, 5), &special[0], 4);
        break;
      default:
        std::memcpy(record + 4 * rng.uniform(0, 5), &special[rng.uniform(1, 4)], 4);
        break;
    }
  }
  rng.fill(model.bgmodelUsedModes, cv::RNG::UNIFORM, 0, nmixtures + 1);
  return model;
}

struct OddCase {
  std::string label;
  BackgroundSubtractorMOG2 model;
};

// Models with every count of registers a pixel's records fill in the
// vector loops (1 to 12 modes; 13 takes the portable loops either way) and
// the portable loops' own unrolled count (7), on odd records, on rows whose
// records end anywhere in a page, on blocks of many rows packed on all
// threads, and learnt models of the fixture photograph.
std::vector<OddCase> oddCases() {
  std::vector<OddCase> cases;
  uint64_t seed = 1;
  for (int nmixtures = 1; nmixtures <= 13; ++nmixtures) {
    for (cv::Size size : {cv::Size(1, 1), cv::Size(37, 5), cv::Size(300, 41)}) {
      cases.push_back({std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                           std::to_string(nmixtures) + " modes, odd records",
                       oddRecordsModel(size, nmixtures, seed++)});
    }
  }
  cases.push_back({"learnt fixture model", learntModel()});
  cases.push_back({"learnt fixture model, 2 frames", learntModel(2)});
  BackgroundSubtractorMOG2 busy = learntModel(4);
  recordsOf(busy)[busy.bgmodel.total() / 5 - 1].mean[2] = -0.f;  // the storage's last word
  cases.push_back({"learnt, a negative zero in the last record", std::move(busy)});
  return cases;
}

// Unpacks `packed` with `loop` into storage of the model's shape: the middle
// row of a matrix whose other rows must stay as they are, so that a store
// past either end of the storage shows; every byte of `model` comes back.
void expectUnpacksInPlace(const PackedModel& packed, const BackgroundSubtractorMOG2& model,
                          PackLoop loop, const std::string& what) {
  const PackLoopGuard selected(loop);
  BackgroundSubtractorMOG2 back = deepCopy(model);
  cv::Mat framed(3, model.bgmodel.cols, CV_32FC1, cv::Scalar(7.f));
  back.bgmodel = framed.row(1);
  back.bgmodel.setTo(cv::Scalar(6.f));
  back.bgmodelUsedModes.setTo(cv::Scalar(0));
  ASSERT_TRUE(packed.unpack(back)) << what;
  EXPECT_EQ(back.bgmodel.data, framed.row(1).data) << what;
  EXPECT_EQ(modelDifference(back, model), "") << what;
  EXPECT_EQ(cv::countNonZero(framed.row(0) != 7.f) + cv::countNonZero(framed.row(2) != 7.f), 0)
      << what;
}

// The portable loops alone, on every processor: every byte of every odd
// case comes back.
TEST(PackedModel, PortableLoopsGiveBackEveryByteOfOddRecords) {
  for (const OddCase& c : oddCases()) {
    SCOPED_TRACE(c.label);
    PackedModel packed;
    {
      const PackLoopGuard loop(PackLoop::kScalar);
      packed.pack(c.model);
    }
    expectUnpacksInPlace(packed, c.model, PackLoop::kScalar, "portable");
  }
}

// The vector loops and the portable ones make the same copy: packed by
// either and unpacked by either, every byte of the model comes back, and
// the copies hold the same memory.
TEST(PackedModel, VectorLoopsMakeTheSameCopyAsThePortableOnes) {
  if (std::string(packLoopName(7)) != "avx512") {
    GTEST_SKIP() << "no vector packing loop on this processor or in this build";
  }
  for (const OddCase& c : oddCases()) {
    SCOPED_TRACE(c.label);
    size_t held[2] = {0, 0};
    for (PackLoop packWith : {PackLoop::kScalar, PackLoop::kFastest}) {
      PackedModel packed;
      {
        const PackLoopGuard loop(packWith);
        packed.pack(c.model);
      }
      held[packWith == PackLoop::kFastest] = packed.bytes();
      for (PackLoop unpackWith : {PackLoop::kScalar, PackLoop::kFastest}) {
        expectUnpacksInPlace(packed, c.model, unpackWith,
                             std::string("packed ") +
                                 (packWith == PackLoop::kScalar ? "scalar" : "vector") +
                                 ", unpacked " +
                                 (unpackWith == PackLoop::kScalar ? "scalar" : "vector"));
      }
    }
    EXPECT_EQ(held[0], held[1]);
  }
}

// Resident memory of this process, in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The memory a busier scene's copy needed goes back to the system when a
// quieter model is packed into the same copy.
TEST(PackedModel, AQuieterModelGivesMemoryBack) {
  BackgroundSubtractorMOG2 model;
  model.initialize(cv::Size(1000, 200), CV_8UC3);
  GmmMode* records = recordsOf(model);
  const size_t count = model.bgmodel.total() / 5;
  for (size_t k = 0; k < count; k += 2) records[k] = {0.5f, {1.f, 2.f, 3.f}, 9.f};
  PackedModel packed;
  packed.pack(model);
  for (size_t k = 0; k < count; ++k) {
    if (k % 8 != 0) records[k] = GmmMode{};
  }
  const size_t before = residentBytes();
  packed.pack(model);
  const size_t after = residentBytes();
  // Half the records, then an eighth: three eighths of the storage fewer.
  const size_t freed = count * sizeof(GmmMode) * 3 / 8;
  EXPECT_LE(after + freed / 2, before) << "resident " << before << " then " << after;
  BackgroundSubtractorMOG2 back;
  ASSERT_TRUE(packed.unpack(back));
  EXPECT_EQ(modelDifference(back, model), "");
}

TEST(PackedModel, UnpackReusesMatchingStorageAndReplacesOther) {
  const BackgroundSubtractorMOG2 model = learntModel(4);
  PackedModel packed;
  BackgroundSubtractorMOG2 target;
  EXPECT_FALSE(packed.unpack(target));  // nothing packed: untouched
  EXPECT_TRUE(target.bgmodel.empty());
  packed.pack(model);

  // Same shape: written in place.
  BackgroundSubtractorMOG2 same = learntModel(6);
  const uchar* storage = same.bgmodel.data;
  ASSERT_TRUE(packed.unpack(same));
  EXPECT_EQ(same.bgmodel.data, storage);
  EXPECT_EQ(modelDifference(same, model), "");

  // Another size: new storage. A view into a larger matrix: never written
  // through.
  BackgroundSubtractorMOG2 other;
  other.initialize(cv::Size(7, 4), CV_8UC3);
  ASSERT_TRUE(packed.unpack(other));
  EXPECT_EQ(modelDifference(other, model), "");
  cv::Mat wide(2, model.bgmodel.cols, CV_32FC1, cv::Scalar(5.f));
  BackgroundSubtractorMOG2 viewed = deepCopy(model);
  viewed.bgmodel = wide.row(1);
  viewed.bgmodel.setTo(cv::Scalar(6.f));
  ASSERT_TRUE(packed.unpack(viewed));
  EXPECT_EQ(modelDifference(viewed, model), "");
  EXPECT_EQ(cv::countNonZero(wide.row(0) != 5.f), 0);

  // Packing again replaces the copy; clear empties it.
  const BackgroundSubtractorMOG2 second = learntModel(2);
  packed.pack(second);
  BackgroundSubtractorMOG2 back;
  ASSERT_TRUE(packed.unpack(back));
  EXPECT_EQ(modelDifference(back, second), "");
  packed.clear();
  EXPECT_TRUE(packed.empty());
  EXPECT_FALSE(packed.unpack(back));
  EXPECT_EQ(modelDifference(back, second), "");
}

// The copy the store keeps is the packed one: after a save and updates the
// restore gives the saved model exactly, from memory and after the file is
// damaged.
TEST(PackedModel, StoreRestoresTheSavedModelExactly) {
  const std::string dir = cv::tempfile("scenewatch-packed");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/ref.xml";
  {
    ModelStore store(path);
    BackgroundSubtractorMOG2 live = learntModel(5);
    ASSERT_TRUE(store.save(live));
    const BackgroundSubtractorMOG2 saved = deepCopy(live);
    BackgroundSubtractorMOG2 more = learntModel(7);
    ASSERT_TRUE(store.restore(more));
    EXPECT_EQ(modelDifference(more, saved), "");
    {
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("damaged", f);
      std::fclose(f);
    }
    BackgroundSubtractorMOG2 again = learntModel(3);
    EXPECT_FALSE(store.restore(again));
    ASSERT_TRUE(store.restoreKept(again));
    EXPECT_EQ(modelDifference(again, saved), "");
  }
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
