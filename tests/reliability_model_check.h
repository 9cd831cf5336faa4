// Checks that one model file, whatever its bytes, either restores a model that
// is complete, consistent and usable, or is refused with a message while the
// live model stays exactly as it was. Shared by the fuzz target (built with
// clang and libFuzzer) and by the regression test that replays the corpus of
// inputs the fuzzer found (built with the project's compiler).
#ifndef SCENEWATCH_TESTS_RELIABILITY_MODEL_CHECK_H_
#define SCENEWATCH_TESTS_RELIABILITY_MODEL_CHECK_H_

#include <cstdint>
#include <string>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_store.h"
#include "model_compare.h"

namespace reliability {

// Fills `model` with a small, consistent model of `size` and `type` whose
// every field differs from the constructor's defaults, from a fixed seed and
// without running the update, so the live model of a check never depends on
// the code under test.
void makeLiveModel(cv::Size size, int type, int nmixtures, uint32_t seed,
                   BackgroundSubtractorMOG2& model);

// Deep copy of every public field (matrices cloned).
void copyModel(const BackgroundSubtractorMOG2& from, BackgroundSubtractorMOG2& to);

using ::modelDifference;

// Empty when the model's storage matches its sizes and the counts fit the
// storage, so that updating it or computing its background image cannot step
// outside the matrices; otherwise says what is wrong.
std::string modelInconsistency(const BackgroundSubtractorMOG2& model);

// Empty when every parameter and every valid mode is a finite number;
// otherwise names the first value that is not.
std::string modelNonFinite(const BackgroundSubtractorMOG2& model);

// Empty when `bytes` can be handed to cv::FileStorage safely; otherwise says
// why not. The storage's XML parser in OpenCV 4.6 dereferences a null pointer
// when the input ends (or holds a NUL byte) inside a tag, and its base64
// decoder can loop for ever on damaged base64 data, so only a complete XML
// document without NUL bytes and without base64 sections passes.
std::string storageParserHazard(const std::string& bytes);

// Empty when the streamed reader of the model file gives for `bytes`, read
// in small slices, what the reader of whole documents gives: the same model
// byte for byte or the same refusal message (or leaves the layout to it);
// otherwise says how they differ.
std::string compareStreamedReader(const std::string& bytes);

struct ModelBytesVerdict {
  // Set when the bytes broke a promise of the model-file code: an exception
  // escaped, a refused file changed the live model, or a restored model is
  // inconsistent or unusable. Empty when all is well.
  std::string fault;
  bool readerRestored = false;   // readModel on a storage opened on the file
  bool storeRestored = false;    // ModelStore::restore on a file
  bool storageRefused = false;   // the storage itself threw while parsing
  std::string readerMessage;
  std::string storeMessage;
  std::string nonFinite;         // what modelNonFinite said of an accepted model
  std::string readerSkipped;     // storageParserHazard of the input, if any
};

// Writes `bytes` to `scratchPath` and runs them through both ways of restoring
// a model: readModel on a cv::FileStorage opened on the file, and
// ModelStore::restore of the file. Each restore starts from a fresh live model.
// A restored model is then used: its background image is computed and, when it
// is at most `maxUsePixels` pixels, one update with a frame of its size and
// type runs. readModel only sees inputs that storageParserHazard passes (it
// is the caller who opens the storage); ModelStore::restore sees every input
// unless `screenStore` is set.
ModelBytesVerdict checkModelBytes(const std::string& bytes, const std::string& scratchPath,
                                  int maxUsePixels = 1 << 16, bool screenStore = false);

// As checkModelBytes, in a child process, so that an input that crashes the
// parser is reported as a fault of its own ("crashed with signal N") instead
// of ending the caller. The caller must not have started worker threads
// (cv::setNumThreads(1) before any parallel work), as only the forking thread
// lives on in the child. A check that takes longer than `timeoutSeconds` is
// killed and reported as a hang.
ModelBytesVerdict checkModelBytesIsolated(const std::string& bytes, const std::string& scratchPath,
                                          double timeoutSeconds = 10.0);

}  // namespace reliability

#endif  // SCENEWATCH_TESTS_RELIABILITY_MODEL_CHECK_H_
