// The streamed reader of the model file against the reader of whole
// documents: on every document, good or damaged, read in slices of any size
// with bodies of any length left in the source, the same model byte for byte
// or the same refusal with the same message; memory bounded by a slice and
// the model on documents of any size; and the store's restore through it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_document.h"
#include "BgSub/model_file.h"
#include "BgSub/model_store.h"
#include "fixture_model.h"
#include "model_compare.h"
#include "test_dir.h"
#include "test_support.h"
#include "text_util.h"

namespace fs = std::filesystem;
using bgsub_internal::DocumentSource;
using bgsub_internal::StreamedReadLimits;
using bgsub_internal::StreamedReadOutcome;

namespace {

// A model that has learnt the fixture photograph for a few frames.
BackgroundSubtractorMOG2 learntModel(cv::Size size, int frames = 4) {
  return learntFixtureModel({5, 3, 0, 2, 1, 3, 1, 0.6}, size, frames);
}

std::string document(const BackgroundSubtractorMOG2& m, int flags) {
  cv::FileStorage s(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | flags);
  writeModel(m, s);
  return s.releaseAndGetString();
}

// A source over bytes in memory, giving at most `most` bytes a call.
DocumentSource memorySource(const std::string& bytes, size_t most = ~size_t{0}) {
  return [&bytes, most](uint64_t offset, char* out, size_t size) -> int64_t {
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min({size, most, size_t(bytes.size() - offset)});
    std::memcpy(out, bytes.data() + offset, n);
    return int64_t(n);
  };
}

StreamedReadLimits limitsOf(size_t slice, size_t keepOut) {
  StreamedReadLimits limits;
  limits.sliceBytes = slice;
  limits.keepOutBytes = keepOut;
  return limits;
}

// The ways of reading in slices the comparisons go through: the store's
// own, slices far smaller than a line or a value, every body left in the
// source, and calls of the source that give a few bytes at a time.
struct Slicing {
  const char* label;
  StreamedReadLimits limits;
  size_t most;  // bytes a call of the source gives at most
};
const Slicing kSlicings[] = {
    {"defaults", StreamedReadLimits(), ~size_t{0}},
    {"slices of 7 bytes, every body kept out", limitsOf(7, 1), ~size_t{0}},
    {"slices of 100, bodies over 16 kept out", limitsOf(100, 16), ~size_t{0}},
    {"slices of 4096, bodies over 300 kept out, 5 bytes a call", limitsOf(4096, 300), 5},
};

// Reads `bytes` with both readers and expects the same outcome. Returns the
// streamed outcome.
StreamedReadOutcome expectSameAsWholeReader(const std::string& bytes, const Slicing& slicing) {
  SCOPED_TRACE(slicing.label);
  BackgroundSubtractorMOG2 whole, streamed;
  const std::string wholeProblem =
      bgsub_internal::readModelDocument(bytes.data(), bytes.size(), whole);
  StreamedReadOutcome outcome = StreamedReadOutcome::kSourceError;
  const std::string problem = bgsub_internal::readModelDocumentStreamed(
      memorySource(bytes, slicing.most), streamed, outcome, slicing.limits);
  switch (outcome) {
    case StreamedReadOutcome::kRead:
      EXPECT_EQ(wholeProblem, "") << "read by the streamed reader only";
      EXPECT_EQ(problem, "");
      EXPECT_EQ(modelDifference(streamed, whole), "");
      break;
    case StreamedReadOutcome::kRefused:
      EXPECT_NE(problem, "");
      EXPECT_EQ(problem, wholeProblem);
      break;
    case StreamedReadOutcome::kWholeNeeded:
      EXPECT_EQ(problem, "");
      break;
    case StreamedReadOutcome::kSourceError:
      ADD_FAILURE() << "a source in memory failed: " << problem;
      break;
  }
  return outcome;
}

using textutil::replaceAll;

// The top-level element `key` with its text, cut out of `text`.
std::string element(const std::string& text, const std::string& key) {
  const size_t open = text.find("<" + key);
  const std::string close = "</" + key + ">";
  return text.substr(open, text.find(close, open) + close.size() - open);
}

// The model's 18 keys written in the reverse order, and each matrix with
// its data before its size and type.
std::string reordered(const std::string& text) {
  static const char* const kKeys[] = {
      "size_height", "size_width", "frame_type", "bgmodel", "bgmodelUsedModes", "nframes",
      "history", "nmixtures", "varThreshold", "backgroundRatio", "varThresholdGen", "fVarInit",
      "fVarMin", "fVarMax", "fCT", "bShadowDetection", "nShadowDetection", "fTau"};
  std::string out = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
  for (int i = 17; i >= 0; --i) {
    std::string e = element(text, kKeys[i]);
    const size_t data = e.find("<data");
    if (data != std::string::npos) {
      const size_t end = e.find("</data>") + 7;
      const std::string body = e.substr(data, end - data);
      e.erase(data, end - data);
      e.insert(e.find('>') + 1, body);
    }
    out += e + "\n";
  }
  return out + "</opencv_storage>\n";
}

// The i-th non-blank character of bgmodel's data.
size_t dataChar(const std::string& b, size_t i) {
  size_t at = dataSpan(b, "bgmodel").first;
  for (size_t seen = 0; seen <= i; ++at) {
    if (!std::isspace(static_cast<unsigned char>(b[at]))) ++seen;
  }
  return at - 1;
}

struct Case {
  const char* label;
  std::function<std::string(const std::string& text, const std::string& base64)> make;
  // What the reader of whole documents makes of it.
  bool accepted;
  // A layout the streamed reader may leave to the whole reader.
  bool mayNeedWhole = false;
};

class StreamedReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = freshTestDir("bgsub-reader-test"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Every form the reader of whole documents accepts, every kind of damage it
// refuses: the streamed reader agrees on each, in every slicing.
TEST_F(StreamedReaderTest, AgreesWithTheWholeDocumentReaderOnEveryDocument) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(24, 16));
  const std::string text = document(model, 0);
  const std::string base64 = document(model, cv::FileStorage::BASE64);
  const auto edit = documentEdit;
  auto base64Lines = [](size_t chars, const std::string& indent) {
    return [=](const std::string&, const std::string& b) {
      std::string s = b;
      for (const char* matrix : {"bgmodel", "bgmodelUsedModes"}) {
        const auto [open, close] = dataSpan(s, matrix);
        std::string digits;
        for (size_t i = open; i < close; ++i) {
          if (!std::isspace(static_cast<unsigned char>(s[i]))) digits += s[i];
        }
        std::string out = "\n";
        for (size_t i = 0; i < digits.size(); i += chars) out += indent + digits.substr(i, chars) + "\n";
        s.replace(open, close - open, out);
      }
      return s;
    };
  };
  const std::vector<Case> cases = {
      // Accepted forms.
      {"base64 as written", [](auto&, auto& b) { return b; }, true},
      {"plain text", [](auto& t, auto&) { return t; }, true},
      {"base64, CR LF", [](auto&, auto& b) { return replaceAll(b, "\n", "\r\n"); }, true},
      {"plain text, CR LF", [](auto& t, auto&) { return replaceAll(t, "\n", "\r\n"); }, true},
      {"base64, lines of 76 without indent", base64Lines(76, ""), true},
      {"base64, lines of 8 indented by a tab", base64Lines(8, "\t"), true},
      {"base64 on one line", base64Lines(size_t{1} << 30, " "), true},
      {"keys in reverse order, data before the size",
       [](auto&, auto& b) { return reordered(b); }, true},
      {"plain text, keys in reverse order", [](auto& t, auto&) { return reordered(t); }, true},
      {"comments between the keys and around the data",
       [](auto&, auto& b) {
         std::string s = replaceAll(b, "<nframes>", "<!-- a <comment> - with -- odd > text -->\n<nframes>");
         return replaceAll(s, "</data>", "</data><!---->");
       },
       true},
      {"a comment early in the text data",
       [](auto& t, auto&) {
         std::string s = t;
         const size_t first = s.find(' ', s.find_first_not_of(" \n", dataSpan(s, "bgmodel").first));
         return s.insert(first, " <!-- between two values -->");
       },
       true, true},
      {"a comment late in the text data",
       [](auto& t, auto&) {
         std::string s = t;
         const auto [open, close] = dataSpan(s, "bgmodel");
         return s.insert(s.find(' ', open + (close - open) * 3 / 4), " <!-- late -->");
       },
       true, true},
      {"an extra key holding long text data",
       [](auto& t, auto&) {
         const auto [open, close] = dataSpan(t, "bgmodel");
         return replaceAll(t, "<nframes>",
                           "<notes><data>" + t.substr(open, close - open) + "</data></notes>\n<nframes>");
       },
       true, true},
      {"an extra key holding long base64 data",
       [](auto&, auto& b) {
         const auto [open, close] = dataSpan(b, "bgmodel");
         return replaceAll(b, "<nframes>", "<notes><data type_id=\"binary\">" +
                                               b.substr(open, close - open) + "</data></notes>\n<nframes>");
       },
       true},
      {"byte-order mark and a blank before the closing bracket",
       [](auto&, auto& b) {
         return "\xEF\xBB\xBF" + replaceAll(b, "<data type_id=\"binary\">", "<data type_id=\"binary\" >");
       },
       true},
      {"a long comment in a value",
       edit(true, "<history>321<", "<history>321<!--" + std::string(300, 'x') + "--><"), true},
      {"a long comment opening \"<!-->\" in a value (its text is then read as values)",
       edit(true, "<history>321<", "<history>321<!-->" + std::string(300, 'x') + " --><"), false},
      // Refused documents.
      {"a NUL byte deep in the base64",
       [](auto&, auto& b) { std::string s = b; s[dataChar(b, 3000)] = '\0'; return s; }, false},
      {"a NUL byte after a lone carriage return",
       [](auto&, auto& b) {
         std::string s = b;
         s[dataChar(b, 4000)] = '\0';
         return s.insert(s.find("<history>"), "\r");
       },
       false},
      {"a lone carriage return in the base64",
       [](auto&, auto& b) { std::string s = b; return s.insert(dataChar(b, 2000), "\r"); }, false},
      {"a lone carriage return at the very end", [](auto&, auto& b) { return b + "\r"; }, false},
      {"a bad character in the base64",
       [](auto&, auto& b) { std::string s = b; s[dataChar(b, 5000)] = '*'; return s; }, false},
      {"a blank inside a base64 line",
       [](auto&, auto& b) { std::string s = b; return s.insert(dataChar(b, 900), " "); }, false},
      {"four blanks inside a base64 line",
       [](auto&, auto& b) { std::string s = b; return s.insert(dataChar(b, 900), "    "); }, false},
      {"padding in the middle",
       [](auto&, auto& b) { std::string s = b; s[dataChar(b, 903)] = '='; return s; }, false},
      {"a bad character ending a full line",
       [](auto&, auto& b) { std::string s = b; s[dataChar(b, 5 * 64 - 1)] = '*'; return s; }, false},
      {"padding ending a full line",
       [](auto&, auto& b) { std::string s = b; s[dataChar(b, 6 * 64 - 1)] = '='; return s; }, false},
      {"data after the padding",
       [](auto&, auto& b) {
         std::string s = b;
         const size_t close = dataSpan(s, "bgmodel").second;
         return s.insert(close, "QUJD\n");
       },
       false},
      {"base64 one line short",
       [](auto&, auto& b) {
         std::string s = b;
         return s.erase(s.find('\n', dataChar(b, 400)) + 1, 69);
       },
       false},
      {"a header of doubles for float data",
       [](auto&, auto& b) { std::string s = b; return s.replace(dataChar(b, 0), 4, "MWQg"); }, false},
      {"a broken header",
       [](auto&, auto& b) { std::string s = b; return s.replace(dataChar(b, 0), 4, "eHl6"); }, false},
      {"a bad value deep in the text data",
       [](auto& t, auto&) {
         std::string s = t;
         const auto [open, close] = dataSpan(s, "bgmodel");
         const size_t at = s.find(' ', open + (close - open) / 2) + 1;
         return s.insert(at, "1.5x ");
       },
       false},
      {"text data one value short",
       [](auto& t, auto&) {
         std::string s = t;
         const size_t close = dataSpan(s, "bgmodel").second;
         const size_t last = s.find_last_not_of(" \n", close - 1);
         const size_t before = s.find_last_of(" \n", last);
         return s.erase(before + 1, last - before);
       },
       false},
      {"huge declared sizes", edit(true, "<cols>13440</cols>", "<cols>2000000000</cols>"), false},
      {"huge declared rows and columns",
       [](auto&, auto& b) {
         std::string s = replaceAll(b, "<rows>1</rows>", "<rows>2000000000</rows>");
         return replaceAll(s, "<cols>13440</cols>", "<cols>2000000000</cols>");
       },
       false},
      {"a negative size", edit(true, "<cols>13440</cols>", "<cols>-13440</cols>"), false},
      {"wrong dt", edit(true, "<dt>f</dt>", "<dt>d</dt>"), false},
      {"an unknown dt", edit(true, "<dt>f</dt>", "<dt>q</dt>"), false},
      {"a missing matrix",
       [](auto&, auto& b) {
         std::string s = b;
         const std::string e = element(b, "bgmodelUsedModes");
         return s.erase(s.find(e), e.size());
       },
       false},
      {"a missing dt", edit(true, "<dt>f</dt>", ""), false},
      {"nested garbage in the data",
       edit(true, "<data type_id=\"binary\">", "<data type_id=\"binary\"><a><b>1</b></a>"), false},
      {"an element after long base64 in the data",
       [](auto&, auto& b) {
         std::string s = b;
         return s.insert(dataSpan(s, "bgmodel").second, "<a>1</a>");
       },
       false, true},
      {"a key twice", edit(true, "<history>", "<history>1</history>\n<history>"), false},
      {"text after the root", [](auto&, auto& b) { return b + "trailing\n"; }, false},
      {"a closing tag of another name in the data",
       [](auto&, auto& b) {
         std::string s = b;
         return s.replace(dataSpan(s, "bgmodel").second, 7, "</dat>");
       },
       false},
      {"a '>' inside an attribute value",
       edit(true, "<data type_id=\"binary\">", "<data type_id=\"bin>ary\">"), false},
      {"an unclosed comment", [](auto&, auto& b) { return b.substr(0, b.find("<fTau>")) + "<!-- x"; },
       false},
      {"the file empty", [](auto&, auto&) { return std::string(); }, false},
      {"no declaration", edit(true, "<?xml version=\"1.0\"?>\n", ""), false},
  };
  // Every cut of the base64 document: truncation anywhere.
  std::vector<std::string> cuts;
  for (size_t at = 0; at < base64.size(); at += 97) cuts.push_back(base64.substr(0, at));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = c.make(text, base64);
    ASSERT_EQ(bytes.rfind("edit not applied", 0), std::string::npos) << bytes.substr(0, 80);
    BackgroundSubtractorMOG2 whole;
    const std::string wholeProblem =
        bgsub_internal::readModelDocument(bytes.data(), bytes.size(), whole);
    ASSERT_EQ(wholeProblem.empty(), c.accepted) << "the case is not what it says: " << wholeProblem;
    bool leftToWhole = false;
    for (const Slicing& slicing : kSlicings) {
      const StreamedReadOutcome outcome = expectSameAsWholeReader(bytes, slicing);
      if (outcome == StreamedReadOutcome::kWholeNeeded) {
        EXPECT_TRUE(c.mayNeedWhole) << "left to the whole reader: " << slicing.label;
        leftToWhole = true;
      }
    }
    // The rare layouts are left to the whole reader at least when every
    // body is kept out.
    if (c.mayNeedWhole) {
      EXPECT_TRUE(leftToWhole);
    }
  }
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE("cut at " + std::to_string(cuts[i].size()));
    for (const Slicing& slicing : kSlicings) {
      // The slicing of 7 bytes on every tenth cut only: the test stays short
      // on a slow machine.
      if (&slicing == &kSlicings[1] && i % 10 != 0) continue;
      EXPECT_NE(expectSameAsWholeReader(cuts[i], slicing), StreamedReadOutcome::kWholeNeeded);
    }
  }
}

// Seeded random damage of small real documents: the streamed reader, in a
// random slicing, gives what the whole reader gives, model or message.
TEST(StreamedReaderDamage, RandomDamageReadsAsTheWholeReaderReadsIt) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(6, 4), 3);
  const std::string seeds[] = {document(model, 0), document(model, cv::FileStorage::BASE64)};
  const std::string pieces[] = {"<", ">", "/", "\"", "=", " ", "\n", "\r", std::string(1, '\0'),
                                "-", ".", "0", "9", "<!--", "-->", "<!-->", "<!--->", "</data>", "<data>",
                                "<data type_id=\"binary\">", "MWYg", "==", "<a>", "</a>", "\t"};
  cv::RNG rng(20261225);
  int accepted = 0, whole = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    std::string bytes = randomlyDamaged(seeds[trial % 2], pieces, rng);
    const Slicing slicing{"random", limitsOf(size_t(rng.uniform(1, 300)), size_t(rng.uniform(1, 80))),
                          size_t(rng.uniform(1, 400))};
    SCOPED_TRACE("trial " + std::to_string(trial));
    const StreamedReadOutcome outcome = expectSameAsWholeReader(bytes, slicing);
    accepted += outcome == StreamedReadOutcome::kRead;
    whole += outcome == StreamedReadOutcome::kWholeNeeded;
    if (HasFailure()) break;
  }
  std::printf("of 4000 damaged documents %d read, %d left to the whole reader\n", accepted, whole);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(whole, 400) << "most documents are streamed";
}

// Peak resident memory of this process (each test runs in a process of its
// own), in bytes.
int64_t peakResidentBytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return int64_t(usage.ru_maxrss) * 1024;
}

// A document made on the fly: `head`, then `fills` bytes `fill`, then
// `tail`. Nothing of it is in memory.
DocumentSource generatedSource(const std::string& head, char fill, uint64_t fills,
                               const std::string& tail) {
  return [=](uint64_t offset, char* out, size_t n) -> int64_t {
    const uint64_t size = head.size() + fills;
    const uint64_t total = size + tail.size();
    if (offset >= total) return 0;
    n = size_t(std::min<uint64_t>(n, total - offset));
    for (size_t i = 0; i < n; ++i) {
      const uint64_t at = offset + i;
      out[i] = at < head.size() ? head[at] : at < size ? fill : tail[at - size];
    }
    return int64_t(n);
  };
}

// Documents far larger than their memory: claims of sizes the data does not
// hold, a body running past the size limit, a comment of the same. Each is
// refused with its reason, and the reader's memory stays within a few slices.
TEST(StreamedReaderLarge, LargeDocumentsAreReadInBoundedMemory) {
  const std::string head = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
  const std::string matrix =
      head + "<bgmodel type_id=\"opencv-matrix\"><rows>2000000000</rows><cols>2000000000</cols>"
             "<dt>f</dt><data type_id=\"binary\">\n    MWYgICAgICAgICAgICAgICAgICAgICAg\n";
  const std::string close = "\n    </data></bgmodel>\n</opencv_storage>\n";
  const uint64_t mb = uint64_t{1} << 20;
  struct Large {
    const char* label;
    DocumentSource source;
    uint64_t maxBytes;
    const char* reason;
  };
  const Large cases[] = {
      {"48 MB of base64 claiming 4e18 elements", generatedSource(matrix, 'A', 48 * mb, close),
       uint64_t{4} << 30, "bgmodel has 9437184 values, expected 4000000000000000000"},
      {"a body past the size limit", generatedSource(matrix, 'A', 1024 * mb, close), 96 * mb,
       "larger than any model file"},
      {"a comment past the size limit", generatedSource(head + "<!--", 'x', 1024 * mb, "-->"),
       96 * mb, "larger than any model file"},
      {"a comment that never ends", generatedSource(head + "<!--", '-', 64 * mb, ""),
       uint64_t{4} << 30, "ends inside a comment"},
  };
  const int64_t before = peakResidentBytes();
  for (const Large& c : cases) {
    SCOPED_TRACE(c.label);
    StreamedReadLimits limits;
    limits.maxBytes = c.maxBytes;
    BackgroundSubtractorMOG2 model;
    StreamedReadOutcome outcome;
    const std::string problem =
        bgsub_internal::readModelDocumentStreamed(c.source, model, outcome, limits);
    EXPECT_EQ(outcome, StreamedReadOutcome::kRefused);
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    EXPECT_TRUE(model.bgmodel.empty());
  }
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine, so the resident peak
  // measures its bookkeeping, not the reader; the refusals are still checked.
  (void)before;
#else
  // Two slices of 4 MB and the counting of lines for a message.
  EXPECT_LT(peakResidentBytes() - before, int64_t(24 * mb));
#endif
}

// The store reads a file it did not write through the streamed reader: the
// model of every form, and the rare layout left to the whole reader, come
// back as the whole reader reads them; a refusal keeps the live model.
TEST_F(StreamedReaderTest, StoreRestoresFilesAsTheWholeReaderReadsThem) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(160, 100), 3);
  const BackgroundSubtractorMOG2 live = learntModel(cv::Size(8, 6), 2);
  const std::string base64 = document(model, cv::FileStorage::BASE64);
  const std::string text = document(model, 0);
  std::string commented = text;
  {
    const auto [open, close] = dataSpan(commented, "bgmodel");
    commented.insert(commented.find(' ', open + (close - open) / 2), " <!-- half way -->");
  }
  std::string damaged = base64;
  damaged[dataChar(base64, 300000)] = '*';
  const std::string path = (dir_ / "ref.xml").string();
  const std::pair<const char*, const std::string*> files[] = {
      {"base64", &base64}, {"plain text", &text}, {"a comment in long data", &commented},
      {"damaged base64", &damaged}};
  for (const auto& [label, bytes] : files) {
    SCOPED_TRACE(label);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes->data(), std::streamsize(bytes->size()));
    }
    BackgroundSubtractorMOG2 whole;
    const std::string wholeProblem =
        bgsub_internal::readModelDocument(bytes->data(), bytes->size(), whole);
    BackgroundSubtractorMOG2 target = live;
    target.bgmodel = live.bgmodel.clone();
    target.bgmodelUsedModes = live.bgmodelUsedModes.clone();
    ModelStore store(path);
    const ModelIoStatus status = store.restore(target);
    EXPECT_EQ(status.ok, wholeProblem.empty()) << status.message;
    if (status) {
      EXPECT_EQ(modelDifference(target, whole), "");
      EXPECT_EQ(modelDifference(target, model), "");
    } else {
      EXPECT_EQ(status.message, path + " is damaged: " + wholeProblem);
      EXPECT_EQ(modelDifference(target, live), "") << "a refusal changed the live model";
    }
  }
}

// The lines of a slice are decoded on all threads: one thread gives the
// same model and the same message.
TEST(StreamedReaderThreads, OneThreadAndAllThreadsReadTheSame) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(160, 100), 3);
  const std::string base64 = document(model, cv::FileStorage::BASE64);
  std::string damaged = base64;
  damaged[dataChar(base64, 700000)] = '#';
  for (const std::string* bytes : {&base64, static_cast<const std::string*>(&damaged)}) {
    BackgroundSubtractorMOG2 one, all;
    StreamedReadOutcome oneOutcome, allOutcome;
    const StreamedReadLimits limits = limitsOf(64 << 10, 4096);
    std::string oneProblem, allProblem;
    {
      ThreadCountGuard threads(1);
      oneProblem = bgsub_internal::readModelDocumentStreamed(memorySource(*bytes), one, oneOutcome, limits);
    }
    {
      ThreadCountGuard threads(testsupport::manyThreads());
      allProblem = bgsub_internal::readModelDocumentStreamed(memorySource(*bytes), all, allOutcome, limits);
    }
    EXPECT_EQ(oneOutcome, allOutcome);
    EXPECT_EQ(oneProblem, allProblem);
    EXPECT_EQ(modelDifference(one, all), "");
    if (bytes == &base64) {
      EXPECT_EQ(allOutcome, StreamedReadOutcome::kRead) << allProblem;
      EXPECT_EQ(modelDifference(all, model), "");
    } else {
      EXPECT_NE(allProblem.find("bgmodel is not valid base64: '#'"), std::string::npos) << allProblem;
    }
  }
}

}  // namespace
