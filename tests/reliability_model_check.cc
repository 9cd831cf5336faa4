/*
 * Feeds arbitrary bytes to the model readers and reports the first thing that goes wrong, as text
 * where an empty string means no problem. checkModelBytes puts the bytes in a scratch file and
 * restores them over two copies of one small live model, through readModel and through
 * ModelStore::restore. Each result is judged for consistency and usability, or for an untouched
 * live model after a refusal; then the two are compared, and the streamed reader is held against
 * the whole one. checkModelBytesIsolated does this in a forked child and takes the verdict through
 * a pipe, which turns a crash or a hang into a fault.
 */
#include "reliability_model_check.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "BgSub/model_document.h"

namespace reliability {
namespace {

// Floats that one GmmMode occupies in bgmodel, whatever the channel count. GmmMode pointers are
// laid over that row, so the two sizes must agree: a 3 x 2 model with 4 mixtures holds 3 * 2 * 4 *
// 5 = 120 floats.
constexpr int kFloatsPerMode = 5;

// For an OpenCV error only the code and the bare error text are kept; what() would add the source
// location. Other exceptions give their what() text.
std::string describe(const std::exception& e) {
  const auto* cvError = dynamic_cast<const cv::Exception*>(&e);
  if (cvError) {
    std::ostringstream text;
    text << "cv::Exception " << cvError->code << " '" << cvError->err << "'";
    return text.str();
  }
  return std::string("std::exception '") + e.what() + "'";
}


// Runs a restored model the way the application does next: its background
// image (after a load command) and one automatic-rate update with a frame of
// its own size and type (the next photograph). Returns what went wrong.
std::string useModel(const BackgroundSubtractorMOG2& restored, int maxUsePixels) {
  BackgroundSubtractorMOG2 model;
  // Works on a deep copy, because the update below changes the model while checkModelBytes still
  // has to compare the restored one with the other reader's.
  copyModel(restored, model);
  const int channels = CV_MAT_CN(model.frameType);
  try {
    cv::Mat background;
    model.computeBackgroundImage(background);
    if (background.size() != model.frameSize) {
      return "background image of a restored model has the wrong size";
    }
  } catch (const cv::Exception& e) {
    // A two-channel model has no background image by design; any other
    // refusal means the reader let through a model the tool cannot show.
    if (!(channels == 2 && e.code == cv::Error::StsUnsupportedFormat)) {
      return "computeBackgroundImage on a restored model threw " + describe(e);
    }
  } catch (const std::exception& e) {
    return "computeBackgroundImage on a restored model threw " + describe(e);
  }
  // Only the update is subject to the limit; the background image has been computed by now. The
  // product is widened first, since 50000 x 50000 = 2,500,000,000 does not fit an int.
  if (static_cast<int64_t>(model.frameSize.width) * model.frameSize.height > maxUsePixels) {
    return "";
  }
  try {
    cv::Mat frame(model.frameSize, model.frameType, cv::Scalar::all(37));
    cv::Mat mask;
    model.update(frame, mask, -1.0);
    if (mask.size() != model.frameSize || mask.type() != CV_8UC1) {
      return "update of a restored model gave a mask of the wrong shape";
    }
    // An update that returns normally can still leave a buffer or a used-mode count out of step
    // with the frame, so the shape is checked again.
    const std::string broken = modelInconsistency(model);
    if (!broken.empty()) return "update of a restored model left it inconsistent: " + broken;
  } catch (const std::exception& e) {
    return "update of a restored model threw " + describe(e);
  }
  return "";
}

// The checks common to both ways of restoring: a success leaves a consistent,
// usable model; a failure leaves the live model as it was and says why.
std::string judge(const char* who, bool ok, const std::string& message,
                  const BackgroundSubtractorMOG2& live, const BackgroundSubtractorMOG2& before,
                  int maxUsePixels, std::string& nonFinite) {
  if (ok) {
    // Shape comes first: useModel and the walk over the modes rely on buffers that match the frame
    // size.
    const std::string broken = modelInconsistency(live);
    if (!broken.empty()) return std::string(who) + " restored an inconsistent model: " + broken;
    // A non-finite value is noted for the caller and is no fault. The first finding stays, so what
    // readModel's result showed is not replaced by the store's.
    if (nonFinite.empty()) nonFinite = modelNonFinite(live);
    const std::string unusable = useModel(live, maxUsePixels);
    if (!unusable.empty()) return std::string(who) + ": " + unusable;
    return "";
  }
  // A refusal must be all or nothing, so even one field taken over from the rejected file counts
  // as a fault.
  const std::string changed = modelDifference(live, before);
  if (!changed.empty()) {
    return std::string(who) + " refused the file but changed the live model (" + changed + ")";
  }
  if (message.empty()) return std::string(who) + " refused the file without a message";
  return "";
}

}  // namespace

// Builds a model that modelInconsistency accepts, given a positive size and nmixtures from 1 to
// 255. The random parts depend on the seed alone, so equal arguments give equal models within a
// build; modes beyond a pixel's used count stay zero.
void makeLiveModel(cv::Size size, int type, int nmixtures, uint32_t seed,
                   BackgroundSubtractorMOG2& model) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  model.frameSize = size;
  model.frameType = type;
  model.nmixtures = nmixtures;
  const int pixels = size.width * size.height;
  model.bgmodel = cv::Mat(1, pixels * nmixtures * kFloatsPerMode, CV_32F, cv::Scalar(0));
  model.bgmodelUsedModes = cv::Mat(size.height, size.width, CV_8U, cv::Scalar(0));
  auto* modes = reinterpret_cast<GmmMode*>(model.bgmodel.ptr<float>());
  for (int p = 0; p < pixels; ++p) {
    // Ranges from 0 to nmixtures inclusive: with 4 mixtures the remainder of division by 5 is 0 to
    // 4, so some pixels may have no mode at all.
    const int used = static_cast<int>(random() % (nmixtures + 1));
    model.bgmodelUsedModes.data[p] = static_cast<uchar>(used);
    float remaining = 1.0f;
    for (int k = 0; k < used; ++k) {
      // A pixel's modes lie side by side: with 4 mixtures, mode 1 of pixel 2 is entry 2 * 4 + 1 =
      // 9.
      GmmMode& mode = modes[p * nmixtures + k];
      // Each mode but the last takes 0.5 to 0.9 of what is left and the last takes the rest, so
      // the weights sum to 1 up to rounding and do not increase. With a factor of 0.6 throughout,
      // three modes get 0.6, 0.24 and 0.16.
      mode.weight = remaining * (k + 1 == used ? 1.0f : 0.5f + 0.4f * unit(random));
      remaining -= mode.weight;
      for (float& mean : mode.mean) mean = 255.0f * unit(random);
      mode.variance = 4.0f + 71.0f * unit(random);
    }
  }
  model.nframes = 17;
  model.history = 123;
  model.varThreshold = 12.5f;
  model.backgroundRatio = 0.75f;
  model.varThresholdGen = 8.25f;
  model.fVarInit = 11.0f;
  model.fVarMin = 3.5f;
  model.fVarMax = 60.0f;
  model.fCT = 0.125f;
  model.bShadowDetection = false;
  model.nShadowDetection = 127;
  model.fTau = 0.375f;
}

// Copies field by field. The two matrices are cloned because assigning a cv::Mat shares its
// pixels, and an update of the copy would then write into the source. A field added to the model
// needs a line here too, or the copies made for the checks lose it.
void copyModel(const BackgroundSubtractorMOG2& from, BackgroundSubtractorMOG2& to) {
  to.frameSize = from.frameSize;
  to.frameType = from.frameType;
  to.bgmodel = from.bgmodel.clone();
  to.bgmodelUsedModes = from.bgmodelUsedModes.clone();
  to.nframes = from.nframes;
  to.history = from.history;
  to.nmixtures = from.nmixtures;
  to.varThreshold = from.varThreshold;
  to.backgroundRatio = from.backgroundRatio;
  to.varThresholdGen = from.varThresholdGen;
  to.fVarInit = from.fVarInit;
  to.fVarMin = from.fVarMin;
  to.fVarMax = from.fVarMax;
  to.fCT = from.fCT;
  to.bShadowDetection = from.bShadowDetection;
  to.nShadowDetection = from.nShadowDetection;
  to.fTau = from.fTau;
}

// Names the first broken rule, or returns an empty string. Later tests build on earlier ones: the
// sizes are known to be positive and the mixture count in range before the expected buffer length
// is worked out from them.
std::string modelInconsistency(const BackgroundSubtractorMOG2& model) {
  const int width = model.frameSize.width;
  const int height = model.frameSize.height;
  if (width <= 0 || height <= 0) return "frame size is not positive";
  const int channels = CV_MAT_CN(model.frameType);
  if (channels < 1 || channels > CV_BGFG_MOG2_NDMAX) return "channel count outside 1..3";
  // The upper bound matches bgmodelUsedModes, which stores each pixel's count in one byte.
  if (model.nmixtures < 1 || model.nmixtures > 255) return "nmixtures outside 1..255";
  if (model.history < 1) return "history below 1";
  // Computed in 64 bits, so that a huge claimed frame cannot wrap round to a plausible length. An
  // 800 x 600 frame with 5 mixtures needs 800 * 600 * 5 * 5 = 12,000,000 floats.
  const int64_t floats = static_cast<int64_t>(width) * height * model.nmixtures * kFloatsPerMode;
  if (model.bgmodel.type() != CV_32FC1 || model.bgmodel.dims != 2 || model.bgmodel.rows != 1 ||
      static_cast<int64_t>(model.bgmodel.cols) != floats || !model.bgmodel.isContinuous()) {
    return "bgmodel does not hold width x height x nmixtures x 5 floats in one row";
  }
  const cv::Mat& used = model.bgmodelUsedModes;
  if (used.type() != CV_8UC1 || used.dims != 2 || used.rows != height || used.cols != width) {
    return "bgmodelUsedModes is not height x width bytes";
  }
  for (int y = 0; y < height; ++y) {
    const uchar* row = used.ptr(y);
    for (int x = 0; x < width; ++x) {
      // A count equal to nmixtures is a full pixel and allowed. One more would send a loop over
      // the used modes into the next pixel's entries, or past the buffer at the last pixel.
      if (row[x] > model.nmixtures) return "a used-mode count exceeds nmixtures";
    }
  }
  return "";
}

// Returns the name of the first infinite or NaN parameter, or the kind of mode value that is, and
// an empty string when none is found.
std::string modelNonFinite(const BackgroundSubtractorMOG2& model) {
  const std::pair<const char*, float> parameters[] = {
      {"varThreshold", model.varThreshold}, {"backgroundRatio", model.backgroundRatio},
      {"varThresholdGen", model.varThresholdGen}, {"fVarInit", model.fVarInit},
      {"fVarMin", model.fVarMin}, {"fVarMax", model.fVarMax}, {"fCT", model.fCT},
      {"fTau", model.fTau}};
  for (const auto& parameter : parameters) {
    if (!std::isfinite(parameter.second)) return parameter.first;
  }
  // The walk below indexes by frame size and used counts, so a model of the wrong shape is left
  // alone. An empty result therefore does not vouch for the shape; modelInconsistency has to be
  // asked for that.
  if (!modelInconsistency(model).empty()) return "";
  const int channels = CV_MAT_CN(model.frameType);
  const auto* modes = reinterpret_cast<const GmmMode*>(model.bgmodel.ptr<float>());
  const int pixels = model.frameSize.width * model.frameSize.height;
  for (int p = 0; p < pixels; ++p) {
    const int used = model.bgmodelUsedModes.data[p];
    // Entries past the used count are not looked at, and of each mean only the values for the
    // model's channels are: a one-channel model has just mean[0] tested.
    for (int k = 0; k < used; ++k) {
      const GmmMode& mode = modes[p * model.nmixtures + k];
      if (!std::isfinite(mode.weight)) return "a mode weight";
      if (!std::isfinite(mode.variance)) return "a mode variance";
      for (int c = 0; c < channels; ++c) {
        if (!std::isfinite(mode.mean[c])) return "a mode mean";
      }
    }
  }
  return "";
}

// Looks at the raw bytes before cv::FileStorage sees them and returns the reason to keep them away
// from it, or an empty string. checkModelBytes stores the reason in readerSkipped.
std::string storageParserHazard(const std::string& bytes) {
  if (bytes.find('\0') != std::string::npos) return "holds a NUL byte";
  // Matches the word anywhere in the document, so a comment or a string containing it is enough to
  // skip the direct read.
  if (bytes.find("binary") != std::string::npos) return "holds a base64 section";
  const size_t first = bytes.find_first_not_of(" \t\r\n");
  // The npos test must come first: empty or all-blank input has no first character, and compare
  // throws for a position past the end.
  if (first == std::string::npos || bytes.compare(first, 5, "<?xml") != 0) {
    return "is not an XML document";
  }
  const std::string closing = "</opencv_storage>";
  const size_t last = bytes.find_last_not_of(" \t\r\n");
  // The length test keeps the unsigned subtraction from wrapping. For input of just "<?xml", last
  // + 1 is 5, shorter than the 17 characters of the closing tag.
  if (last + 1 < closing.size() || bytes.compare(last + 1 - closing.size(), closing.size(), closing) != 0) {
    return "does not end with " + closing;
  }
  return "";
}

// Takes the whole reader as the reference: both must read the document into equal models, or both
// must refuse it with the same message.
std::string compareStreamedReader(const std::string& bytes) {
  BackgroundSubtractorMOG2 whole, streamed;
  const std::string wholeProblem =
      bgsub_internal::readModelDocument(bytes.data(), bytes.size(), whole);
  // Slices far smaller than the store's, and short bodies kept out too, so
  // that the boundaries fall everywhere; chosen from the bytes, so an input
  // always reads the same way.
  bgsub_internal::StreamedReadLimits limits;
  // Gives slices of 1 to 61 bytes and a keep-out limit of 1 to 23. A document of 1000 bytes gets 1
  // + 24 = 25 and 1 + 11 = 12.
  limits.sliceBytes = 1 + bytes.size() % 61;
  limits.keepOutBytes = 1 + bytes.size() % 23;
  // Serves the bytes as a file would: a short count at the end and 0 from there on. With 1000
  // bytes, asking for 25 at offset 990 gives 10.
  const auto source = [&bytes](uint64_t offset, char* out, size_t size) -> int64_t {
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min(size, size_t(bytes.size() - offset));
    std::memcpy(out, bytes.data() + offset, n);
    return int64_t(n);
  };
  bgsub_internal::StreamedReadOutcome outcome;
  const std::string problem =
      bgsub_internal::readModelDocumentStreamed(source, streamed, outcome, limits);
  using Outcome = bgsub_internal::StreamedReadOutcome;
  // The streamed reader may hand a document over to the whole reader; there is then no second
  // result to compare.
  if (outcome == Outcome::kWholeNeeded) return "";
  if (outcome == Outcome::kSourceError) return "the streamed reader failed to read memory: " + problem;
  // An empty problem text from the whole reader means it read the document, so this is true when
  // exactly one of the two accepted it.
  if ((outcome == Outcome::kRead) != wholeProblem.empty()) {
    return "the streamed reader " + std::string(outcome == Outcome::kRead ? "read" : "refused") +
           " a document the whole reader " + (wholeProblem.empty() ? "read" : "refused") + " (" +
           problem + wholeProblem + ")";
  }
  if (outcome == Outcome::kRead) {
    const std::string differ = modelDifference(whole, streamed);
    if (!differ.empty()) return "the streamed and the whole reader read different models (" + differ + ")";
  } else if (problem != wholeProblem) {
    return "the streamed reader refused with \"" + problem + "\", the whole reader with \"" +
           wholeProblem + "\"";
  }
  return "";
}

// Stops at the first fault, so fields filled by later stages keep their defaults. The scratch file
// is overwritten on each call and left behind; calls running at the same time need different
// paths.
ModelBytesVerdict checkModelBytes(const std::string& bytes, const std::string& scratchPath,
                                  int maxUsePixels, bool screenStore) {
  ModelBytesVerdict verdict;
  // The live model is a different size from anything a seed holds, so a
  // half-applied restore always shows.
  const cv::Size liveSize(3, 2);
  BackgroundSubtractorMOG2 before;
  makeLiveModel(liveSize, CV_8UC3, 4, 7u, before);

  {
    // The enclosing block closes the stream, which flushes its buffer before either reader opens
    // the path.
    std::ofstream file(scratchPath, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      verdict.fault = "cannot write the scratch file " + scratchPath;
      return verdict;
    }
  }

  // readModel on the file opened by name, as a caller holding "ref.xml" opens it.
  BackgroundSubtractorMOG2 readerModel;
  // The reader gets its own copy, and `before` stays untouched as the yardstick for a refusal.
  copyModel(before, readerModel);
  ModelIoStatus readerStatus;
  bool parsed = false;
  verdict.readerSkipped = storageParserHazard(bytes);
  if (verdict.readerSkipped.empty()) {
    std::unique_ptr<cv::FileStorage> storage;
    try {
      storage = std::make_unique<cv::FileStorage>(scratchPath, cv::FileStorage::READ);
      parsed = true;
    } catch (const std::exception&) {
      // The storage's own parser refused the document; ModelStore::restore
      // below must turn this into a reported failure.
      verdict.storageRefused = true;
    }
    if (parsed) {
      try {
        readerStatus = readModel(*storage, readerModel);
      } catch (const std::exception& e) {
        verdict.fault = "readModel threw " + describe(e);
        return verdict;
      }
    }
  }
  // Without a parsed storage readModel was never called, so there is no result to judge.
  if (parsed) {
    verdict.readerRestored = readerStatus.ok;
    verdict.readerMessage = readerStatus.message;
    verdict.fault = judge("readModel", readerStatus.ok, readerStatus.message, readerModel, before,
                          maxUsePixels, verdict.nonFinite);
    if (!verdict.fault.empty()) return verdict;
  }

  // With screenStore set, a document kept from the direct read is kept from the store and from the
  // streamed comparison as well.
  if (screenStore && !verdict.readerSkipped.empty()) return verdict;
  BackgroundSubtractorMOG2 storeModel;
  // Starts again from `before`, since readModel may have replaced the contents of readerModel.
  copyModel(before, storeModel);
  ModelIoStatus storeStatus;
  try {
    ModelStore store(scratchPath);
    storeStatus = store.restore(storeModel);
  } catch (const std::exception& e) {
    verdict.fault = "ModelStore::restore threw " + describe(e);
    return verdict;
  }
  verdict.storeRestored = storeStatus.ok;
  verdict.storeMessage = storeStatus.message;
  verdict.fault = judge("ModelStore::restore", storeStatus.ok, storeStatus.message, storeModel,
                        before, maxUsePixels, verdict.nonFinite);
  if (!verdict.fault.empty()) return verdict;

  // Models are compared only when both ways accepted the file; one accepting what the other
  // refuses is not a fault here.
  if (verdict.readerRestored && verdict.storeRestored) {
    const std::string differ = modelDifference(readerModel, storeModel);
    if (!differ.empty()) {
      verdict.fault = "readModel and ModelStore::restore accepted the file but restored "
                      "different models (" + differ + ")";
      return verdict;
    }
  }
  verdict.fault = compareStreamedReader(bytes);
  return verdict;
}

// Runs checkModelBytes with its default limits in a child process, so the caller survives whatever
// the bytes do to the readers. The verdict returns as eight NUL-separated fields, whose order must
// match on both sides.
ModelBytesVerdict checkModelBytesIsolated(const std::string& bytes, const std::string& scratchPath,
                                          double timeoutSeconds) {
  ModelBytesVerdict verdict;
  int fds[2];
  if (pipe(fds) != 0) {
    verdict.fault = "cannot create a pipe";
    return verdict;
  }
  // Empties the stdio buffers before the fork; the child inherits a copy of them and could
  // otherwise print pending output a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const ModelBytesVerdict v = checkModelBytes(bytes, scratchPath);
    // Fields one per record, separated by NUL bytes.
    std::string report = v.fault + '\0' + char('0' + v.readerRestored) + '\0' +
                         char('0' + v.storeRestored) + '\0' + char('0' + v.storageRefused) +
                         '\0' + v.readerMessage + '\0' + v.storeMessage + '\0' + v.nonFinite +
                         '\0' + v.readerSkipped;
    size_t at = 0;
    // A pipe may take only part of a long report per write, so the loop continues from where the
    // last one stopped.
    while (at < report.size()) {
      const ssize_t n = write(fds[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Leaves without running the exit handlers and static destructors inherited from the parent,
    // which belong to the parent's own exit.
    _exit(0);
  }
  // The parent must give up its write end, or read would never see the end of the data after the
  // child exits.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    verdict.fault = "cannot fork";
    return verdict;
  }
  std::string report;
  char buffer[4096];
  // One deadline covers the whole exchange, so a child that sends its report in small pieces does
  // not gain time with each piece.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  bool hung = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      hung = true;
      // Without the kill, waitpid below would wait for as long as the child hangs.
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    // Zero means that the write end is closed, normally because the child has ended, with or
    // without a full report.
    if (n <= 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Tested before the signal, because the SIGKILL sent above would otherwise be reported as a
  // crash.
  if (hung) {
    verdict.fault = "hung (no verdict within " + std::to_string(static_cast<int>(timeoutSeconds)) +
                    " s)";
    return verdict;
  }
  if (WIFSIGNALED(status)) {
    verdict.fault = "crashed with signal " + std::to_string(WTERMSIG(status));
    return verdict;
  }
  std::vector<std::string> fields;
  size_t start = 0;
  // Runs one step past the end to store the last field, which has no NUL after it. Seven
  // separators give eight fields, and an empty report gives one empty field, which the count test
  // below rejects.
  for (size_t i = 0; i <= report.size(); ++i) {
    if (i == report.size() || report[i] == '\0') {
      fields.push_back(report.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 8) {
    verdict.fault = "the checking process ended without a verdict (exit status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                    "; a sanitizer report on standard error says why)";
    return verdict;
  }
  verdict.fault = fields[0];
  verdict.readerRestored = fields[1] == "1";
  verdict.storeRestored = fields[2] == "1";
  verdict.storageRefused = fields[3] == "1";
  verdict.readerMessage = fields[4];
  verdict.storeMessage = fields[5];
  verdict.nonFinite = fields[6];
  verdict.readerSkipped = fields[7];
  return verdict;
}

}  // namespace reliability
