// The store's own reader of the model file against cv::FileStorage: on every
// document cv::FileStorage writes (and the ways people rearrange one), the
// same model; on anything else a refusal with a reason, the live model
// untouched. Damaged documents are never given to cv::FileStorage here: its
// parser crashes or hangs on some of them, which is why the reader exists.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_store.h"
#include "BgSub/model_format.h"
#include "BgSub/model_document.h"
#include "fixture_model.h"
#include "model_compare.h"
#include "test_dir.h"
#include "test_support.h"
#include "text_util.h"

namespace fs = std::filesystem;

namespace {

// A model that has learnt a real photograph for a few frames, with
// parameters of its own in every field.
BackgroundSubtractorMOG2 learntModel(cv::Size size, int frames = 5) {
  return learntFixtureModel({11, 2, 0, 2, 1, 2, 1, 0.7}, size, frames);
}

class ModelDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = freshTestDir("bgsub-test-files");
    path_ = (dir_ / "ref.xml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeFile(const std::string& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Restores `bytes` through a fresh store into a copy of `live`.
  ModelIoStatus restore(const std::string& bytes, const BackgroundSubtractorMOG2& live,
                        BackgroundSubtractorMOG2& out) const {
    writeFile(bytes);
    out = deepCopy(live);
    ModelStore store(path_);
    return store.restore(out);
  }

  fs::path dir_;
  std::string path_;
};

// The 18 keys as writeModel writes them, except that `key` (if given) is
// written by `replace` instead, or left out when `replace` is empty.
std::string writeVariant(const BackgroundSubtractorMOG2& m, int flags, const std::string& key = "",
                         const std::function<void(cv::FileStorage&)>& replace = nullptr) {
  cv::FileStorage s(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | flags);
  auto put = [&](const char* name, const auto& value) {
    if (name == key) {
      if (replace) {
        s << name;
        replace(s);
      }
      return;
    }
    s << name << value;
  };
  put("size_height", m.frameSize.height);
  put("size_width", m.frameSize.width);
  put("frame_type", m.frameType);
  put("bgmodel", m.bgmodel);
  put("bgmodelUsedModes", m.bgmodelUsedModes);
  put("nframes", m.nframes);
  put("history", m.history);
  put("nmixtures", m.nmixtures);
  put("varThreshold", m.varThreshold);
  put("backgroundRatio", m.backgroundRatio);
  put("varThresholdGen", m.varThresholdGen);
  put("fVarInit", m.fVarInit);
  put("fVarMin", m.fVarMin);
  put("fVarMax", m.fVarMax);
  put("fCT", m.fCT);
  put("bShadowDetection", m.bShadowDetection ? 1 : 0);
  put("nShadowDetection", static_cast<int>(m.nShadowDetection));
  put("fTau", m.fTau);
  return s.releaseAndGetString();
}

// What readModel makes of a document we wrote ourselves (cv::FileStorage is
// safe on those).
ModelIoStatus readWithStorage(const std::string& text, const BackgroundSubtractorMOG2& live,
                              BackgroundSubtractorMOG2& out) {
  out = deepCopy(live);
  const cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  return readModel(storage, out);
}

using textutil::replaceAll;

// Replaces the value at or after `from` by `value`.
std::string replaceValueAt(std::string text, size_t from, const std::string& value) {
  const size_t start = text.find_first_not_of(" \n", from);
  const size_t end = text.find_first_of(" \n<", start);
  return text.replace(start, end - start, value);
}

// The first value of `matrix`'s text data replaced by `value`.
std::string replaceFirstValue(const std::string& text, const std::string& matrix,
                              const std::string& value) {
  return replaceValueAt(text, dataSpan(text, matrix).first, value);
}

// Rewraps the whitespace-separated values (or base64 characters) of every
// matrix's data with `lineValues` values per line.
std::string rewrapTextData(std::string text, int lineValues, const std::string& separator) {
  for (const char* matrix : {"bgmodel", "bgmodelUsedModes"}) {
    const auto [open, close] = dataSpan(text, matrix);
    std::istringstream in(text.substr(open, close - open));
    std::string value, out = "\n";
    for (int i = 0; in >> value; ++i) out += value + ((i + 1) % lineValues ? separator : "\n");
    text.replace(open, close - open, out);
  }
  return text;
}

std::string rewrapBase64(std::string text, size_t lineChars, const std::string& indent,
                         const std::string& newline) {
  for (const char* matrix : {"bgmodel", "bgmodelUsedModes"}) {
    const auto [open, close] = dataSpan(text, matrix);
    std::string chars;
    for (size_t i = open; i < close; ++i) {
      if (!std::isspace(static_cast<unsigned char>(text[i]))) chars += text[i];
    }
    std::string out = newline;
    for (size_t i = 0; i < chars.size(); i += lineChars) {
      out += indent + chars.substr(i, lineChars) + newline;
    }
    text.replace(open, close - open, out);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Agreement with cv::FileStorage.

struct Layout {
  const char* label;
  std::function<std::string(const std::string& text, const std::string& base64)> make;
};

// The same model in every arrangement cv::FileStorage reads correctly: the
// store's reader gives back the model bit for bit, as readModel does.
TEST_F(ModelDocumentTest, EveryLayoutOfAValidFileRestoresTheSameModelAsFileStorage) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(24, 16));
  const BackgroundSubtractorMOG2 live = learntModel(cv::Size(8, 6), 2);
  const std::string text = writeVariant(model, 0);
  const std::string base64 = writeVariant(model, cv::FileStorage::BASE64);
  const std::vector<Layout> layouts = {
      {"plain text", [](auto& t, auto&) { return t; }},
      {"base64", [](auto&, auto& b) { return b; }},
      {"plain text, CR LF line ends", [](auto& t, auto&) { return replaceAll(t, "\n", "\r\n"); }},
      {"base64, CR LF line ends", [](auto&, auto& b) { return replaceAll(b, "\n", "\r\n"); }},
      {"plain text, one value a line", [](auto& t, auto&) { return rewrapTextData(t, 1, " "); }},
      {"plain text, all values on one line",
       [](auto& t, auto&) { return rewrapTextData(t, 1 << 30, " "); }},
      {"plain text, tabs between values",
       [](auto& t, auto&) { return rewrapTextData(t, 7, "\t \t"); }},
      {"base64, lines of 76 without indent",
       [](auto&, auto& b) { return rewrapBase64(b, 76, "", "\n"); }},
      {"base64, lines of 16 indented by a tab",
       [](auto&, auto& b) { return rewrapBase64(b, 16, "\t", "\n"); }},
      {"comments between the keys and in the data",
       [](auto& t, auto&) {
         std::string s = replaceAll(t, "<nframes>", "<!-- learnt -->\n<nframes>");
         s = replaceAll(s, "</rows>", "</rows><!-- a <comment> -- with odd text -->");
         const size_t data = dataSpan(s, "bgmodel").first;
         const size_t blank = s.find(' ', s.find_first_not_of(" \n", data));
         return s.insert(blank, " <!-- between two values -->");
       }},
      {"blanks inside the tags",
       [](auto& t, auto&) {
         std::string s = replaceAll(t, "</fTau>", "</fTau \t>");
         s = replaceAll(s, "<bgmodel type_id=\"opencv-matrix\">", "<bgmodel  type_id = 'opencv-matrix' >");
         return replaceAll(s, "<history>", "<history >");
       }},
      {"declaration with encoding, byte-order mark, comment after the root",
       [](auto& t, auto&) {
         std::string s = replaceAll(t, "<?xml version=\"1.0\"?>",
                                    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
         return s + "<!-- written by hand -->\n";
       }},
      {"no line breaks at all",
       [](auto& t, auto&) {
         std::string s = replaceAll(t, ">\n", ">");
         return replaceAll(s, "\n", " ");
       }},
      {"an extra key the model does not know",
       [](auto& t, auto&) {
         return replaceAll(t, "<nframes>", "<camera>\"north gate\"</camera>\n<notes><a>1</a><b>2 3</b></notes>\n<nframes>");
       }},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.label);
    const std::string bytes = layout.make(text, base64);
    BackgroundSubtractorMOG2 viaStorage, viaStore;
    const ModelIoStatus expected = readWithStorage(bytes, live, viaStorage);
    ASSERT_TRUE(expected) << "cv::FileStorage does not read this layout: " << expected.message;
    ASSERT_EQ(modelDifference(viaStorage, model), "") << "cv::FileStorage misreads this layout";
    const ModelIoStatus status = restore(bytes, live, viaStore);
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(modelDifference(viaStore, viaStorage), "");
  }
}

struct Conversion {
  const char* label;
  const char* key;
  std::function<void(cv::FileStorage&)> write;  // empty: the key is left out
  bool refused;
  double value;  // what the key's field holds after a read that succeeds
};

// The field a scalar key of the model file sets, widened to double.
double fieldOf(const BackgroundSubtractorMOG2& m, const std::string& key) {
  if (key == "size_width") return m.frameSize.width;
  if (key == "size_height") return m.frameSize.height;
  if (key == "nframes") return m.nframes;
  if (key == "history") return m.history;
  if (key == "nmixtures") return m.nmixtures;
  if (key == "varThreshold") return m.varThreshold;
  if (key == "fVarMax") return m.fVarMax;
  if (key == "fCT") return m.fCT;
  if (key == "fTau") return m.fTau;
  if (key == "bShadowDetection") return m.bShadowDetection ? 1 : 0;
  if (key == "nShadowDetection") return m.nShadowDetection;
  ADD_FAILURE() << "no field for " << key;
  return std::nan("");
}

// Scalar keys holding odd nodes, written by cv::FileStorage itself. Each
// case has its own expected outcome, from the conversion rules of the model
// file (a missing key reads as 0, an integer as it is, a real rounded half
// to even or converted to single precision, any other node as 2147483647 or
// 1e30; a byte field saturates; the model must then pass its checks), and
// both readers must agree with it and with each other.
TEST_F(ModelDocumentTest, OddScalarNodesConvertAsReadModelConvertsThem) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(12, 8), 3);
  const BackgroundSubtractorMOG2 live = learntModel(cv::Size(8, 6), 2);
  auto value = [](auto v) { return [v](cv::FileStorage& s) { s << v; }; };
  auto matrix = [](cv::FileStorage& s) { s << cv::Mat((cv::Mat_<float>(1, 2) << 1.5f, 2.5f)); };
  auto sequence = [](cv::FileStorage& s) { s << "[" << 1 << 2 << "]"; };
  auto map = [](cv::FileStorage& s) { s << "{" << "a" << 1 << "}"; };
  constexpr bool kRead = false, kRefused = true;
  constexpr double kOtherInt = 2147483647, kOtherFloat = double(1e30f);
  const std::vector<Conversion> conversions = {
      {"fTau missing", "fTau", nullptr, kRead, 0},
      {"nframes missing", "nframes", nullptr, kRead, 0},
      {"bShadowDetection missing", "bShadowDetection", nullptr, kRead, 0},
      {"history 7.6", "history", value(7.6), kRead, 8},
      {"history 8.5, half to even", "history", value(8.5), kRead, 8},
      {"history 9.5, half to even", "history", value(9.5), kRead, 10},
      {"history -0.5 (refused: below 1)", "history", value(-0.5), kRefused, 0},
      {"history a string", "history", value(std::string("many")), kRead, kOtherInt},
      {"history a matrix", "history", matrix, kRead, kOtherInt},
      {"history a sequence", "history", sequence, kRead, kOtherInt},
      {"history a map", "history", map, kRead, kOtherInt},
      {"nShadowDetection 300", "nShadowDetection", value(300), kRead, 255},
      {"nShadowDetection -5", "nShadowDetection", value(-5), kRead, 0},
      {"nShadowDetection 99.5", "nShadowDetection", value(99.5), kRead, 100},
      {"nShadowDetection a string", "nShadowDetection", value(std::string("grey")), kRead, 255},
      {"bShadowDetection 2", "bShadowDetection", value(2), kRead, 1},
      {"bShadowDetection 0.4", "bShadowDetection", value(0.4), kRead, 0},
      {"bShadowDetection a matrix", "bShadowDetection", matrix, kRead, 1},
      {"varThreshold an integer", "varThreshold", value(12), kRead, 12},
      {"varThreshold a double", "varThreshold", value(0.1), kRead, double(0.1f)},
      {"varThreshold a string", "varThreshold", value(std::string("big")), kRead, kOtherFloat},
      {"fCT a map", "fCT", map, kRead, kOtherFloat},
      {"fVarMax a sequence", "fVarMax", sequence, kRead, kOtherFloat},
      {"varThreshold NaN (refused)", "varThreshold",
       value(std::numeric_limits<double>::quiet_NaN()), kRefused, 0},
      {"fTau -infinity (refused)", "fTau", value(-std::numeric_limits<double>::infinity()),
       kRefused, 0},
      {"nframes a real", "nframes", value(4.5), kRead, 4},
      {"size_width missing (refused)", "size_width", nullptr, kRefused, 0},
      {"size_height a real", "size_height", value(8.0), kRead, 8},
      {"bgmodel missing (refused)", "bgmodel", nullptr, kRefused, 0},
      {"bgmodel an integer (refused)", "bgmodel", value(5), kRefused, 0},
      {"bgmodelUsedModes a sequence (refused)", "bgmodelUsedModes", sequence, kRefused, 0},
      {"bgmodel of doubles (refused)", "bgmodel",
       [&](cv::FileStorage& s) {
         cv::Mat d;
         model.bgmodel.convertTo(d, CV_64F);
         s << d;
       },
       kRefused, 0},
  };
  for (int flags : {0, int(cv::FileStorage::BASE64)}) {
    for (const Conversion& c : conversions) {
      SCOPED_TRACE(std::string(c.label) + (flags ? ", base64" : ", plain text"));
      const std::string bytes = writeVariant(model, flags, c.key, c.write);
      BackgroundSubtractorMOG2 viaStorage, viaStore;
      const ModelIoStatus expected = readWithStorage(bytes, live, viaStorage);
      const ModelIoStatus status = restore(bytes, live, viaStore);
      EXPECT_EQ(status.ok, expected.ok) << "store: " << status.message
                                        << "; readModel: " << expected.message;
      EXPECT_EQ(modelDifference(viaStore, viaStorage), "");
      EXPECT_EQ(!status.ok, c.refused) << status.message;
      if (!status) {
        EXPECT_EQ(modelDifference(viaStore, live), "") << "a refusal changed the live model";
      } else {
        EXPECT_EQ(fieldOf(viaStore, c.key), c.value);
      }
    }
  }
}

// The conversions of the text data of a matrix: integers and reals of any
// form the dependency writes, saturation of bytes, ".Nan" with the same bits.
TEST_F(ModelDocumentTest, TextDataConvertsAsFileStorageConvertsIt) {
  BackgroundSubtractorMOG2 model = learntModel(cv::Size(4, 3), 2);
  const BackgroundSubtractorMOG2 live = learntModel(cv::Size(8, 6), 2);
  std::string text = writeVariant(model, 0);
  // Values of every form in the first modes' slots, in unused slots and in
  // the counts (all of them at most nmixtures after conversion).
  const auto [open, close] = dataSpan(text, "bgmodel");
  std::istringstream in(text.substr(open, close - open));
  std::vector<std::string> values{std::istream_iterator<std::string>(in), {}};
  const std::vector<std::string> forms = {"7", "+7", "-7", "7.", "7.25", ".5", "-.5", "+.5",
                                          "1e2", "1.5E2", "2.5e-3", "-0", "-0.", "3.4e39",
                                          "1e-50", ".Nan", "-.Nan", ".Inf", "-.INF",
                                          "2147483647", "-2147483648"};
  // Into the unused slots of the last pixel (its count is set to 1 below,
  // so the non-finite ones are never read by the model).
  ASSERT_GT(values.size(), forms.size() + 5);
  for (size_t i = 0; i < forms.size(); ++i) values[values.size() - 1 - i] = forms[i];
  std::string data = "\n";
  for (const std::string& v : values) data += v + " ";
  text.replace(open, close - open, data);
  const auto [uopen, uclose] = dataSpan(text, "bgmodelUsedModes");
  text.replace(uopen, uclose - uopen, "\n1 2 1.5 2.5 +1 0 -3 1 0. 1.49 -0.4 1");
  BackgroundSubtractorMOG2 viaStorage, viaStore;
  const ModelIoStatus expected = readWithStorage(text, live, viaStorage);
  ASSERT_TRUE(expected) << expected.message;
  const ModelIoStatus status = restore(text, live, viaStore);
  ASSERT_TRUE(status) << status.message;
  EXPECT_EQ(modelDifference(viaStore, viaStorage), "");
  const cv::Mat expectedCounts = (cv::Mat_<uchar>(3, 4) << 1, 2, 2, 2, 1, 0, 0, 1, 0, 1, 0, 1);
  EXPECT_TRUE(sameBytes(viaStore.bgmodelUsedModes, expectedCounts))
      << viaStore.bgmodelUsedModes;
}

// ---------------------------------------------------------------------------
// Refusals.

struct Refusal {
  const char* label;
  std::function<std::string(const std::string& text, const std::string& base64)> make;
  const char* reason;  // part of the message
};

TEST_F(ModelDocumentTest, AnythingElseIsRefusedWithItsReason) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(12, 8), 3);
  const BackgroundSubtractorMOG2 live = learntModel(cv::Size(8, 6), 2);
  const std::string text = writeVariant(model, 0);
  const std::string base64 = writeVariant(model, cv::FileStorage::BASE64);
  const auto edit = documentEdit;
  // The i-th character of bgmodel's base64 data.
  auto base64Char = [](const std::string& b, size_t i) {
    const size_t open = dataSpan(b, "bgmodel").first;
    size_t at = open;
    for (size_t seen = 0; seen <= i; ++at) {
      if (!std::isspace(static_cast<unsigned char>(b[at]))) ++seen;
    }
    return at - 1;
  };
  const std::vector<Refusal> refusals = {
      {"a NUL byte in a tag", edit(false, "<nframes>", std::string("<nfr\0mes>", 9)), "NUL byte"},
      {"a NUL byte in base64", edit(true, "<nframes>", std::string("<nframes\0>", 10)), "NUL byte"},
      {"a lone carriage return", edit(false, "</nmixtures>\n", "</nmixtures>\r"),
       "carriage return without a line feed"},
      {"an octal-looking integer", edit(false, "<history>321<", "<history>0321<"), "bad number"},
      {"a hexadecimal integer", edit(false, "<history>321<", "<history>0x141<"), "bad number"},
      {"an integer beyond 32 bits", edit(false, "<history>321<", "<history>4294967301<"),
       "bad number"},
      {"an exponent 'E' without a point", edit(false, "<history>321<", "<history>3E2<"),
       "bad number"},
      {"a number with a suffix", edit(false, "<fTau>", "<fTau>0.5f</fTau><x>"), "bad number"},
      {"a bad number in the data",
       [](auto& t, auto&) { return replaceFirstValue(t, "bgmodel", "1.5x"); },
       "the data of bgmodel holds \"1.5x\", not a number"},
      {"a string in the data",
       [](auto& t, auto&) { return replaceFirstValue(t, "bgmodel", "\"text\""); },
       "not a number"},
      {"an unknown attribute", edit(false, "<history>", "<history unit=\"frames\">"),
       "unknown attribute"},
      {"an unknown type_id", edit(false, "type_id=\"opencv-matrix\"", "type_id=\"opencv-nd-matrix\""),
       "unknown type_id"},
      {"an empty-element tag", edit(false, "<fTau>", "<x/><fTau>"), "empty-element tag"},
      {"a DOCTYPE", edit(false, "<opencv_storage>", "<!DOCTYPE x><opencv_storage>"),
       "no <opencv_storage>"},
      {"CDATA", edit(false, "<history>321", "<history><![CDATA[321]]>"), "element name expected"},
      {"text and elements mixed", edit(false, "<history>321", "<history>321<a>1</a>"),
       "mixed"},
      {"text after the root", [](auto& t, auto&) { return t + "trailing\n"; },
       "text after </opencv_storage>"},
      {"the document twice", [](auto& t, auto&) { return t + t; },
       "text after </opencv_storage>"},
      {"a key twice", edit(false, "<history>", "<history>1</history>\n<history>"), "twice"},
      {"no declaration", edit(false, "<?xml version=\"1.0\"?>\n", ""), "no XML declaration"},
      {"another root", [](auto& t, auto&) { return replaceAll(t, "opencv_storage", "storage"); },
       "no <opencv_storage>"},
      {"a closing tag of another name", edit(false, "</history>", "</histories>"),
       "closed by </histories>"},
      {"an unknown element inside a matrix",
       edit(false, "<dt>f</dt>", "<dt>f</dt><step>4</step>"), "unknown element <step>"},
      {"a bad character in base64",
       [&](auto&, auto& b) { std::string s = b; s[base64Char(b, 200)] = '*'; return s; },
       "bgmodel is not valid base64: '*'"},
      {"a blank inside a base64 line (cv::FileStorage misreads it)",
       [&](auto&, auto& b) { std::string s = b; return s.insert(base64Char(b, 100), " "); },
       "not whole groups"},
      {"a comment inside base64",
       [&](auto&, auto& b) { std::string s = b; return s.insert(base64Char(b, 100), "<!--x-->"); },
       "comment inside the base64"},
      {"base64 data cut short",
       [&](auto&, auto& b) {
         // One whole line (indent, 64 characters, line feed) less.
         std::string s = b;
         const size_t at = b.find('\n', base64Char(b, 400)) + 1;
         return s.erase(at, 69);
       },
       "bgmodel has 3348 values, expected 3360"},
      {"base64 padding in the middle",
       [&](auto&, auto& b) {
         std::string s = b;
         const size_t at = base64Char(b, 403);
         s[at] = '=';
         return s;
       },
       "bgmodel is not valid base64"},
      // The last group of a full line (64 characters) that is not the
      // section's last: such lines are decoded in one sweep.
      {"a bad character ending a full base64 line",
       [&](auto&, auto& b) { std::string s = b; s[base64Char(b, 3 * 64 - 1)] = '*'; return s; },
       "bgmodel is not valid base64: '*'"},
      {"padding ending a full base64 line",
       [&](auto&, auto& b) { std::string s = b; s[base64Char(b, 2 * 64 - 1)] = '='; return s; },
       "bgmodel is not valid base64: data after the padding"},
      {"a carriage return in place of a full line's last character",
       [&](auto&, auto& b) { std::string s = b; s[base64Char(b, 4 * 64 - 1)] = '\r'; return s; },
       "bgmodel is not valid base64: a line that is not whole groups of 4"},
      {"a base64 header of doubles for float data",
       [&](auto&, auto& b) {
         std::string s = b;
         s.replace(base64Char(b, 0), 4, "MWQg");  // "1d "
         return s;
       },
       "holds CV_32FC1 elements but its data CV_64FC1"},
      {"broken base64 under a key nothing reads",
       edit(true, "<nframes>",
            "<notes type_id=\"binary\">\n    MWkg*CAgICAgICAgICAgICAgICAgICAgQQEAAA==\n    </notes>\n<nframes>"),
       "notes is not valid base64: '*'"},
      {"a matrix claiming two thousand million columns",
       edit(false, "<cols>3360</cols>", "<cols>2000000000</cols>"),
       "has 3360 values, expected 2000000000"},
      {"a matrix claiming a negative size", edit(false, "<cols>3360</cols>", "<cols>-3360</cols>"),
       "negative size"},
      {"a frame size whose product with the modes overflows 64 bits",
       [](auto& t, auto&) {
         std::string s = replaceAll(t, "<size_height>8<", "<size_height>2147483647<");
         s = replaceAll(s, "<size_width>12<", "<size_width>2147483647<");
         return replaceAll(s, "<nmixtures>7<", "<nmixtures>255<");
       },
       "too large"},
      {"a dt the dependency does not know", edit(false, "<dt>f</dt>", "<dt>q</dt>"),
       "unknown element type"},
      {"a truncated comment", [](auto& t, auto&) { return t.substr(0, t.find("<fTau>")) + "<!-- x"; },
       "ends inside a comment"},
      {"counts that need more than a byte (NaN)",
       [](auto& t, auto&) { return replaceFirstValue(t, "bgmodelUsedModes", ".Nan"); },
       "not a number from 0 to 255"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    const std::string bytes = r.make(text, base64);
    ASSERT_EQ(bytes.rfind("edit not applied", 0), std::string::npos) << bytes.substr(0, 80);
    BackgroundSubtractorMOG2 target;
    const ModelIoStatus status = restore(bytes, live, target);
    EXPECT_FALSE(status);
    EXPECT_EQ(status.message.rfind(path_ + " is damaged: ", 0), 0u) << status.message;
    EXPECT_NE(status.message.find(r.reason), std::string::npos) << status.message;
    EXPECT_EQ(status.message.find('\n'), std::string::npos) << status.message;
    EXPECT_EQ(modelDifference(target, live), "") << "a refusal changed the live model";
  }
}

// Inputs built to exhaust a parser: nesting far beyond any model file, a
// flood of elements or of keys, a claim of more data than the file holds.
// Each is refused without exhausting the stack or allocating what it claims.
TEST_F(ModelDocumentTest, HostileInputsAreRefusedInBoundedTimeAndMemory) {
  const BackgroundSubtractorMOG2 live = learntModel(cv::Size(8, 6), 2);
  const std::string head = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
  std::string deep = head;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  std::string flood = head + "<flood>";
  for (int i = 0; i < 100000; ++i) flood += "<_>1</_>";
  flood += "</flood></opencv_storage>\n";
  std::string keys = head;
  for (int i = 0; i < 60000; ++i) keys += "<k" + std::to_string(i) + ">1</k" + std::to_string(i) + ">";
  keys += "<k7>2</k7></opencv_storage>\n";
  const std::string huge = head +
                           "<bgmodel type_id=\"opencv-matrix\"><rows>2000000000</rows>"
                           "<cols>2000000000</cols><dt>f</dt><data type_id=\"binary\">\n"
                           "    MWYgICAgICAgICAgICAgICAgICAgICAgAACAPw==\n    </data></bgmodel>\n"
                           "</opencv_storage>\n";
  const std::pair<const char*, const std::string*> cases[] = {
      {"nested too deeply", &deep},
      {"too many elements", &flood},
      {"<k7> twice in <opencv_storage>", &keys},
      {"bgmodel has 1 values", &huge}};
  for (const auto& [reason, bytes] : cases) {
    BackgroundSubtractorMOG2 target;
    const ModelIoStatus status = restore(*bytes, live, target);
    EXPECT_FALSE(status);
    EXPECT_NE(status.message.find(reason), std::string::npos) << status.message;
    EXPECT_EQ(modelDifference(target, live), "");
  }
}

// The data is decoded in pieces on all threads: one thread gives the same
// model, and the same message for a damaged file, byte for byte.
TEST_F(ModelDocumentTest, OneThreadAndAllThreadsReadTheSame) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(160, 100), 4);
  const BackgroundSubtractorMOG2 live = learntModel(cv::Size(8, 6), 2);
  const std::string text = writeVariant(model, 0);
  std::string damaged = text;
  // A bad value in the last tenth of bgmodel's data, many pieces in.
  const auto [open, close] = dataSpan(damaged, "bgmodel");
  (void)close;
  damaged = replaceValueAt(damaged, damaged.find(' ', open + (close - open) * 9 / 10), "9.9.9");
  const std::string inputs[] = {text, writeVariant(model, cv::FileStorage::BASE64),
                                rewrapBase64(writeVariant(model, cv::FileStorage::BASE64), 76, "",
                                             "\n"),
                                damaged};
  for (const std::string& bytes : inputs) {
    BackgroundSubtractorMOG2 one, all;
    const ModelIoStatus oneStatus = [&] {
      ThreadCountGuard count(1);
      return restore(bytes, live, one);
    }();
    const ModelIoStatus allStatus = [&] {
      ThreadCountGuard count(testsupport::manyThreads());
      return restore(bytes, live, all);
    }();
    EXPECT_EQ(oneStatus.ok, allStatus.ok);
    EXPECT_EQ(oneStatus.message, allStatus.message);
    EXPECT_EQ(modelDifference(one, all), "");
    if (&bytes != &inputs[3]) {
      EXPECT_TRUE(allStatus) << allStatus.message;
      EXPECT_EQ(modelDifference(all, model), "");
    } else {
      EXPECT_NE(allStatus.message.find("\"9.9.9\", not a number"), std::string::npos)
          << allStatus.message;
    }
  }
}

// The consistency rules of a model read from a file, written out plainly
// from what the update needs rather than through the library's own check:
// an empty result when the model is usable, else the first rule it breaks.
std::string plainProblem(const BackgroundSubtractorMOG2& m) {
  if (m.frameSize.width < 1 || m.frameSize.height < 1) return "no pixels";
  if (m.frameType < 0 || m.frameType > CV_MAT_TYPE_MASK) return "not an element type";
  const int channels = CV_MAT_CN(m.frameType);
  if (channels > 3) return "more than 3 channels";
  if (m.nmixtures < 1 || m.nmixtures > 255) return "nmixtures outside 1..255";
  if (m.history < 1) return "history below 1";
  if (m.nframes < 0) return "nframes below 0";
  for (float v : {m.varThreshold, m.backgroundRatio, m.varThresholdGen, m.fVarInit, m.fVarMin,
                  m.fVarMax, m.fCT, m.fTau}) {
    if (!std::isfinite(v)) return "a parameter is not finite";
  }
  const double floats = double(m.frameSize.width) * m.frameSize.height * m.nmixtures * 5;
  if (floats > 2147483647.0) return "too large";
  if (m.bgmodel.type() != CV_32FC1 || m.bgmodel.rows != 1 || m.bgmodel.cols != floats) {
    return "bgmodel of the wrong shape";
  }
  if (m.bgmodelUsedModes.type() != CV_8UC1 || m.bgmodelUsedModes.size() != m.frameSize) {
    return "bgmodelUsedModes of the wrong shape";
  }
  const float* values = m.bgmodel.ptr<float>();
  for (int y = 0; y < m.frameSize.height; ++y) {
    for (int x = 0; x < m.frameSize.width; ++x) {
      const int count = m.bgmodelUsedModes.at<unsigned char>(y, x);
      if (count > m.nmixtures) return "a count above nmixtures";
      const float* block = values + (int64_t{y} * m.frameSize.width + x) * m.nmixtures * 5;
      for (int k = 0; k < count; ++k) {
        const float* mode = block + 5 * k;  // weight, 3 means, variance
        bool finite = std::isfinite(mode[0]) && std::isfinite(mode[4]);
        for (int c = 0; c < channels; ++c) finite = finite && std::isfinite(mode[1 + c]);
        if (!finite) return "a used mode holds a value that is not finite";
      }
    }
  }
  return "";
}

// Seeded random damage of small real files, read in memory: every result
// is a refusal with a one-line reason or a model whose matrices match what
// the reader says they hold. Under the sanitizer build this also shows that
// no damage makes the reader touch memory outside its input or its output.
TEST(ModelDocumentDamage, RandomDamageIsRefusedOrReadWithoutFault) {
  const BackgroundSubtractorMOG2 model = learntModel(cv::Size(6, 4), 3);
  const std::string seeds[] = {writeVariant(model, 0),
                               writeVariant(model, cv::FileStorage::BASE64)};
  const std::string pieces[] = {"<", ">", "/", "\"", "=", " ", "\n", "\r", std::string(1, '\0'),
                                "-", ".", "e", "0", "9", "+", "&", "&amp;", "<!--", "-->",
                                "</data>", "<_>", "</_>", " type_id=\"binary\"", "MWYg", "==",
                                ".Nan", "\xEF\xBB\xBF", "<a>", "</a>"};
  cv::RNG rng(20261222);
  int accepted = 0, consistent = 0;
  for (int trial = 0; trial < 6000; ++trial) {
    std::string bytes = randomlyDamaged(seeds[trial % 2], pieces, rng);
    BackgroundSubtractorMOG2 read;
    const std::string problem = bgsub_internal::readModelDocument(bytes.data(), bytes.size(), read);
    if (!problem.empty()) {
      ASSERT_EQ(problem.find('\n'), std::string::npos) << "trial " << trial << ": " << problem;
      continue;
    }
    ++accepted;
    // What the reader accepted holds as many elements as its header says.
    ASSERT_EQ(read.bgmodel.type(), CV_32FC1) << "trial " << trial;
    ASSERT_EQ(read.bgmodelUsedModes.type(), CV_8UC1) << "trial " << trial;
    ASSERT_TRUE(read.bgmodel.isContinuous() && read.bgmodelUsedModes.isContinuous());
    // The consistency check that follows in the store agrees with the plain
    // rules, and a model it passes is usable.
    const std::string verdict = bgsub_internal::checkModel(read, /*checkModes=*/true);
    const std::string plain = plainProblem(read);
    ASSERT_EQ(verdict.empty(), plain.empty())
        << "trial " << trial << ": the check says \"" << verdict << "\", the plain rules \""
        << plain << "\"";
    ASSERT_EQ(verdict.find('\n'), std::string::npos) << "trial " << trial << ": " << verdict;
    if (verdict.empty()) {
      ++consistent;
      cv::Mat background;
      if (CV_MAT_CN(read.frameType) != 2) {
        read.computeBackgroundImage(background);
        EXPECT_EQ(background.size(), read.frameSize) << "trial " << trial;
      }
    }
  }
  // Most damage is refused by the reader; some (a changed digit of a value)
  // is read, and mostly passes the check.
  std::printf("of 6000 damaged files %d read, %d of them consistent\n", accepted, consistent);
  EXPECT_LT(accepted, 3000) << "the reader accepts most damage";
  EXPECT_GT(consistent, 0);
  // Few damaged files are read yet inconsistent, so whole documents of that
  // kind make sure the check and the plain rules agree on refusals too.
  auto value = [](auto v) { return [v](cv::FileStorage& s) { s << v; }; };
  const std::pair<const char*, std::function<void(cv::FileStorage&)>> inconsistent[] = {
      {"nmixtures", value(2)},   {"history", value(0)},
      {"nframes", value(-1)},    {"fCT", value(std::numeric_limits<double>::quiet_NaN())},
      {"size_width", value(7)},  {"frame_type", value(CV_8UC4)},
  };
  for (const auto& [key, write] : inconsistent) {
    const std::string bytes = writeVariant(model, 0, key, write);
    BackgroundSubtractorMOG2 read;
    ASSERT_EQ(bgsub_internal::readModelDocument(bytes.data(), bytes.size(), read), "") << key;
    EXPECT_NE(bgsub_internal::checkModel(read, /*checkModes=*/true), "") << key;
    EXPECT_NE(plainProblem(read), "") << key;
  }
  RecordProperty("accepted", accepted);
  RecordProperty("consistent", consistent);
}

}  // namespace
