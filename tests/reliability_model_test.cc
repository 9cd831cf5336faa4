// Damaged model files: the regression corpus found by fuzzing, every
// truncation of a real file, and hand-made damage of the kinds a disk, an
// editor or a half-finished copy produce. Each must end in a consistent,
// usable model or in a reported failure with the live model untouched.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "reliability_model_check.h"
#include "reliability_process.h"

namespace {

using reliability::ModelBytesVerdict;

// Each input runs in a child process, so that one that crashes the parser is
// named instead of ending the test.
ModelBytesVerdict checkModelBytes(const std::string& bytes, const std::string& scratch) {
  // Has to come before the call below, which forks: the child has none of the parent's worker
  // threads, so parallel work waiting on them there would never finish.
  cv::setNumThreads(1);
  return reliability::checkModelBytesIsolated(bytes, scratch);
}

// The process id keeps test programs that run at the same time from writing over each other's
// file, and the tag does the same for the tests within one program. Every check of a test reuses
// the one path, so the test removes it once at its end.
std::string scratchFile(const std::string& tag) {
  return std::string(SCENEWATCH_BINARY_DIR) + "/reliability-" + tag + "-" +
         std::to_string(getpid()) + ".xml";
}

using reliability::readFile;

// The corpus: every file of the folder but the README that describes it, in
// name order.
std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> names = reliability::listDir(dir);
  // std::remove keeps the remaining names in their order, so the list stays sorted as it came.
  names.erase(std::remove(names.begin(), names.end(), "README.md"), names.end());
  return names;
}

// The text of a model file as writeModel writes it.
std::string writeToText(const BackgroundSubtractorMOG2& model) {
  // With the MEMORY flag nothing is written to disk; the name ".xml" only selects the format.
  cv::FileStorage storage(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  writeModel(model, storage);
  // Releasing the storage writes the closing tag, so the text is a complete document only after
  // this call.
  return storage.releaseAndGetString();
}

// Changes the first occurrence of `from` only, so a pattern has to be specific enough to hit the
// intended element first. Renaming an element takes two calls, one for each tag; a single call
// leaves the tags mismatched.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) {
    // Without this failure a pattern that no longer matches would hand back an undamaged file, and
    // a case that expects only kKeepsPromises would pass without testing anything. ASSERT macros
    // cannot be used here, as the function returns a value.
    ADD_FAILURE() << "'" << from << "' not in the model file";
    return text;
  }
  return text.replace(at, from.size(), to);
}

// Fills the caller's model and returns the same object, so that the call can be nested. The damage
// cases match literals that follow from these arguments: 4 x 3 pixels with 5 mixtures of 5 floats
// each give the 300 columns of bgmodel, and the size is written as 4 and 3. A change here needs
// the same change there.
BackgroundSubtractorMOG2& liveModel(BackgroundSubtractorMOG2& model) {
  reliability::makeLiveModel(cv::Size(4, 3), CV_8UC3, 5, 11u, model);
  return model;
}

std::string corpusDir() { return std::string(SCENEWATCH_TEST_DATA) + "/reliability/model-corpus"; }

// Every input the fuzzer kept, replayed through both ways of restoring.
// Files named valid-* are real model files and must restore; damaged-* must
// be refused; the rest must only keep the promises.
TEST(ReliabilityModelCorpus, EveryInputRestoresOrIsRefusedWithTheLiveModelKept) {
  const std::vector<std::string> names = listFiles(corpusDir());
  // An empty or misplaced folder would otherwise run the loop zero times and pass.
  ASSERT_GE(names.size(), 10u) << "the regression corpus in " << corpusDir() << " is missing";
  const std::string scratch = scratchFile("corpus");
  int restored = 0;
  for (const std::string& name : names) {
    const ModelBytesVerdict verdict = checkModelBytes(readFile(corpusDir() + "/" + name), scratch);
    EXPECT_EQ(verdict.fault, "") << name;
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    if (name.rfind("valid-", 0) == 0) {
      // When the input was screened out, readModel never ran and readerRestored is false for that
      // reason alone. The store is still required to restore the file.
      if (verdict.readerSkipped.empty()) {
        EXPECT_TRUE(verdict.readerRestored) << name << ": " << verdict.readerMessage;
      }
      EXPECT_TRUE(verdict.storeRestored) << name << ": " << verdict.storeMessage;
    }
    if (name.rfind("damaged-", 0) == 0) {
      EXPECT_FALSE(verdict.readerRestored) << name;
      EXPECT_FALSE(verdict.storeRestored) << name;
    }
    // Adds 0 or 1, and counts the store's result only, not the reader's.
    restored += verdict.storeRestored;
  }
  std::remove(scratch.c_str());
  RecordProperty("inputs", static_cast<int>(names.size()));
  RecordProperty("restored", restored);
}

// A file cut off anywhere, as a copy interrupted or a disk filled up leaves
// it: only the complete document restores.
TEST(ReliabilityModelDamage, EveryTruncationOfARealFileIsRefused) {
  BackgroundSubtractorMOG2 model;
  const std::string text = writeToText(liveModel(model));
  size_t lastSignificant = text.size();
  // A cut that loses only the white space after the last tag still leaves a complete document, so
  // such cuts are left out. The cast is needed because isspace is undefined for negative char
  // values.
  while (lastSignificant > 0 && std::isspace(static_cast<unsigned char>(text[lastSignificant - 1]))) {
    --lastSignificant;
  }
  const std::string scratch = scratchFile("truncated");
  // The longest cut lacks just the final '>': a text of 1000 bytes ending in one newline gives
  // lastSignificant 999 and cuts of 0 to 998 bytes. Each cut starts a child process, so the
  // running time grows with the size of the model file.
  for (size_t length = 0; length < lastSignificant; ++length) {
    const ModelBytesVerdict verdict = checkModelBytes(text.substr(0, length), scratch);
    EXPECT_EQ(verdict.fault, "") << "cut at byte " << length << " of " << text.size() << ": ..."
                                 << text.substr(length < 40 ? 0 : length - 40, std::min<size_t>(length, 40));
    EXPECT_FALSE(verdict.readerRestored) << "cut at byte " << length;
    EXPECT_FALSE(verdict.storeRestored) << "cut at byte " << length;
  }
  // The counterpart of the loop: it shows that the refusals above come from the cuts and not from
  // a text that would never restore.
  const ModelBytesVerdict whole = checkModelBytes(text, scratch);
  EXPECT_EQ(whole.fault, "");
  EXPECT_TRUE(whole.readerRestored) << whole.readerMessage;
  EXPECT_TRUE(whole.storeRestored) << whole.storeMessage;
  std::remove(scratch.c_str());
}

// kRefused and kRestored bind both ways of restoring; kKeepsPromises accepts either outcome as
// long as the verdict reports no fault.
enum class Expect { kRefused, kRestored, kKeepsPromises };

// The bytes are built by a function, so a case costs nothing until the loop reaches it and a
// failure while building is reported under the case's name.
struct DamageCase {
  const char* name;
  std::function<std::string()> bytes;
  Expect expect;
};

// A model of the live kind with one field spoiled, written by writeModel
// itself: the file is well formed but does not describe a usable model.
std::string spoiled(const std::function<void(BackgroundSubtractorMOG2&)>& spoil) {
  BackgroundSubtractorMOG2 model;
  // The damage has to follow the filling, which sets every field and would overwrite it.
  spoil(liveModel(model));
  return writeToText(model);
}

// The fixed seed gives the same text on every call, so each case damages its own copy of one known
// document.
std::string liveText() {
  BackgroundSubtractorMOG2 model;
  return writeToText(liveModel(model));
}

TEST(ReliabilityModelDamage, DamagedDocumentsAreRefusedAndTheLiveModelKept) {
  const std::vector<DamageCase> cases = {
      {"empty file", [] { return std::string(); }, Expect::kRefused},
      {"not a storage document", [] { return std::string("this is not a model\n"); },
       Expect::kRefused},
      {"XML declaration only", [] { return std::string("<?xml version=\"1.0\"?>\n"); },
       Expect::kRefused},
      {"empty storage",
       [] { return std::string("<?xml version=\"1.0\"?>\n<opencv_storage>\n</opencv_storage>\n"); },
       Expect::kRefused},
      {"binary noise", [] { return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16); },
       Expect::kRefused},
      {"bgmodel missing",
       [] { return replaced(replaced(liveText(), "<bgmodel type", "<bgmodelX type"),
                            "</bgmodel>", "</bgmodelX>"); },
       Expect::kRefused},
      {"bgmodel an integer",
       [] {
         std::string text = liveText();
         // The " type" in the pattern keeps it from matching the tag of bgmodelUsedModes. The
         // whole element is exchanged, so the document stays well formed and only the kind of node
         // is wrong.
         const size_t from = text.find("<bgmodel type");
         const size_t to = text.find("</bgmodel>") + std::string("</bgmodel>").size();
         return text.replace(from, to - from, "<bgmodel>5</bgmodel>");
       },
       Expect::kRefused},
      {"bgmodel a text",
       [] {
         std::string text = liveText();
         const size_t from = text.find("<bgmodel type");
         const size_t to = text.find("</bgmodel>") + std::string("</bgmodel>").size();
         // The quotes make the storage parse the value as a string node.
         return text.replace(from, to - from, "<bgmodel>\"modes\"</bgmodel>");
       },
       Expect::kRefused},
      {"bgmodel claims two thousand million columns",
       [] { return replaced(liveText(), "<cols>300</cols>", "<cols>2000000000</cols>"); },
       Expect::kRefused},
      {"bgmodel claims a negative column count",
       [] { return replaced(liveText(), "<cols>300</cols>", "<cols>-300</cols>"); },
       Expect::kRefused},
      {"bgmodel element type double",
       [] { return replaced(liveText(), "<dt>f</dt>", "<dt>d</dt>"); }, Expect::kRefused},
      {"bgmodel element type unknown",
       [] { return replaced(liveText(), "<dt>f</dt>", "<dt>q</dt>"); }, Expect::kRefused},
      {"frame claims 100000 x 100000 pixels",
       [] {
         // The claim comes to 10,000,000,000 pixels, more than a 32-bit int can hold, while the
         // matrices still have room for 12.
         return replaced(replaced(liveText(), "<size_height>3<", "<size_height>100000<"),
                         "<size_width>4<", "<size_width>100000<");
       },
       Expect::kRefused},
      {"a number in bgmodel spoiled",
       [] {
         std::string text = liveText();
         // The search starts at bgmodel, so the data of an earlier matrix is not hit by mistake.
         const size_t data = text.find("<data>", text.find("<bgmodel type"));
         const size_t digit = text.find_first_of("0123456789", data);
         text[digit] = 'x';
         return text;
       },
       Expect::kRefused},
      {"closing tag of the storage missing",
       [] { return replaced(liveText(), "</opencv_storage>", ""); }, Expect::kRefused},
      {"frame one column wider than its storage",
       [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.frameSize.width += 1; }); },
       Expect::kRefused},
      {"nmixtures larger than the storage",
       [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.nmixtures = 6; }); },
       Expect::kRefused},
      {"nmixtures 0", [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.nmixtures = 0; }); },
       Expect::kRefused},
      {"nmixtures 256",
       [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.nmixtures = 256; }); },
       Expect::kRefused},
      {"a pixel uses more modes than nmixtures",
       [] {
         // Row 2, column 3 is the last pixel of the 3 x 4 matrix, so a check that stops early
         // misses it. The count of 6 is one more than the 5 mixtures stored.
         return spoiled([](BackgroundSubtractorMOG2& m) { m.bgmodelUsedModes.at<uchar>(2, 3) = 6; });
       },
       Expect::kRefused},
      {"used-mode counts stored as floats",
       [] {
         return spoiled([](BackgroundSubtractorMOG2& m) {
           m.bgmodelUsedModes.convertTo(m.bgmodelUsedModes, CV_32F);
         });
       },
       Expect::kRefused},
      {"used-mode counts transposed",
       [] {
         // Turns 3 x 4 into 4 x 3. The element count stays 12, so only a comparison of rows and
         // columns notices.
         return spoiled([](BackgroundSubtractorMOG2& m) { m.bgmodelUsedModes = m.bgmodelUsedModes.t(); });
       },
       Expect::kRefused},
      {"modes stored as doubles",
       [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.bgmodel.convertTo(m.bgmodel, CV_64F); }); },
       Expect::kRefused},
      {"modes stored in three rows",
       [] {
         // Makes 1 x 300 into 3 x 100 with the same total of 300 floats, so comparing totals is
         // not enough.
         return spoiled([](BackgroundSubtractorMOG2& m) { m.bgmodel = m.bgmodel.reshape(1, 3).clone(); });
       },
       Expect::kRefused},
      {"history 0", [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.history = 0; }); },
       Expect::kRefused},
      {"history negative",
       [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.history = -500; }); },
       Expect::kRefused},
      {"four-channel frames",
       [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.frameType = CV_8UC4; }); },
       Expect::kRefused},
      {"frame type of 512 channels",
       [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.frameType = CV_MAKETYPE(CV_8U, 512); }); },
       Expect::kRefused},
      {"negative frame size",
       [] {
         return spoiled([](BackgroundSubtractorMOG2& m) {
           // Both sides are negative because their product, 12, is the correct pixel count: a
           // check of the area alone would let this through.
           m.frameSize = cv::Size(-4, -3);
         });
       },
       Expect::kRefused},
      // Damage the reader may accept; it must then restore a usable model.
      {"fTau missing", [] { return replaced(liveText(), "<fTau>", "<fTauX>"); },
       Expect::kKeepsPromises},
      {"nframes 0 (sized, never updated)",
       [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.nframes = 0; }); }, Expect::kRestored},
      {"grey frames", [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.frameType = CV_8UC1; }); },
       Expect::kRestored},
      {"two-channel frames",
       [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.frameType = CV_8UC2; }); },
       Expect::kKeepsPromises},
      {"float frames",
       [] { return spoiled([](BackgroundSubtractorMOG2& m) { m.frameType = CV_32FC3; }); },
       Expect::kKeepsPromises},
      {"a mode weight not a number",
       [] {
         return spoiled([](BackgroundSubtractorMOG2& m) {
           // Puts the first mode of the first pixel in use, so that the NaN lies in a valid mode
           // and not in unused storage.
           m.bgmodelUsedModes.at<uchar>(0, 0) = 2;
           m.bgmodel.at<float>(0) = std::numeric_limits<float>::quiet_NaN();
         });
       },
       Expect::kKeepsPromises},
      {"varThreshold infinite",
       [] {
         return spoiled([](BackgroundSubtractorMOG2& m) {
           m.varThreshold = std::numeric_limits<float>::infinity();
         });
       },
       Expect::kKeepsPromises},
      {"the whole document twice",
       [] { const std::string text = liveText(); return text + text; }, Expect::kKeepsPromises},
  };
  const std::string scratch = scratchFile("damage");
  for (const DamageCase& damage : cases) {
    // Also names the case when `replaced` reports a missing pattern, since bytes() runs inside
    // this scope.
    SCOPED_TRACE(damage.name);
    const ModelBytesVerdict verdict = checkModelBytes(damage.bytes(), scratch);
    EXPECT_EQ(verdict.fault, "");
    if (damage.expect == Expect::kRefused) {
      EXPECT_FALSE(verdict.readerRestored);
      EXPECT_FALSE(verdict.storeRestored);
    }
    if (damage.expect == Expect::kRestored) {
      EXPECT_TRUE(verdict.readerRestored) << verdict.readerMessage;
      EXPECT_TRUE(verdict.storeRestored) << verdict.storeMessage;
    }
    // A non-finite value in an accepted model is only printed and does not fail the test.
    if (!verdict.nonFinite.empty()) {
      std::printf("  note: '%s' restored with a non-finite %s\n", damage.name,
                  verdict.nonFinite.c_str());
    }
  }
  std::remove(scratch.c_str());
}

// A storage that failed to open (no file, no permission) counts as a refusal.
TEST(ReliabilityModelDamage, UnopenedStorageAndMissingFileAreRefused) {
  BackgroundSubtractorMOG2 live, before;
  liveModel(live);
  // A deep copy is needed because plain assignment of cv::Mat shares the data, and a change to the
  // live model would then show in both.
  reliability::copyModel(live, before);
  cv::FileStorage unopened;
  const ModelIoStatus status = readModel(unopened, live);
  EXPECT_FALSE(status.ok);
  EXPECT_FALSE(status.message.empty());
  EXPECT_EQ(reliability::modelDifference(live, before), "");

  // The folder does not exist, so the file cannot be opened. The message has to name the file, so
  // that whoever reads it can tell which model was not restored.
  ModelStore store(std::string(SCENEWATCH_BINARY_DIR) + "/reliability-no-such-dir/ref.xml");
  const ModelIoStatus missing = store.restore(live);
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.message.find("ref.xml"), std::string::npos) << missing.message;
  EXPECT_EQ(reliability::modelDifference(live, before), "");
}

}  // namespace
