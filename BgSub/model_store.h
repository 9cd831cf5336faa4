// ModelStore: the working folder's model file "ref.xml", saved and restored
// quickly and safely.
#ifndef SCENEWATCH_BGSUB_MODEL_STORE_H_
#define SCENEWATCH_BGSUB_MODEL_STORE_H_

#include <memory>
#include <string>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/model_file.h"

// The model file of one working directory. Saving is atomic and durable (a
// temporary file in the same directory, flushed, then renamed over the old
// one), so the file always holds either the previous or the new complete
// model. Restoring never trusts the file: a failure leaves the live model as
// it was.
//
// The file is the XML storage cv::FileStorage writes with its BASE64 flag,
// byte for byte, so cv::FileStorage reads it back exactly. Restoring never
// hands the file to cv::FileStorage (its parser crashes or hangs on some
// damaged input): a strict reader of the model file's XML subset takes this
// layout, the plain-text one and other arrangements of the same document,
// with the values readModel would give, and refuses anything else
// (BgSub/model_document.h). The document is written in slices of a few
// megabytes (BgSub/model_stream.h) and read in slices too, decoded straight
// into the model read, so it is never whole in memory. A model read from a
// file takes the place of the live one (whose storage is given back, not
// written over), so a restore holds at most two models, one when the live
// model has no storage yet. The store keeps a
// packed copy of the model it last saved or restored (BgSub/packed_model.h);
// restore uses it while the file on disk is still that one (same device,
// inode, size and modification time). A save drops the copy when it starts
// and packs the new one once the document is written, so a failed save
// leaves none: the restore then reads the file. The store holds no state
// outside itself, so a save may run on another thread than the one that
// updates the next model, as long as the model saved is not changed
// meanwhile.
//
// A save first removes the temporaries of this file that killed saves left
// ("<path>.tmp-<pid>-<n>" whose process no longer exists).
class ModelStore {
 public:
  explicit ModelStore(std::string path);
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;
  ~ModelStore();

  const std::string& path() const { return path_; }
  ModelIoStatus save(const BackgroundSubtractorMOG2& model);
  ModelIoStatus restore(BackgroundSubtractorMOG2& model);
  // Copies the model this store last saved or restored successfully into
  // `model`, without looking at the file; false (and `model` untouched) when
  // there is none. For the restore that follows a detection when the file
  // has become unreadable: the updates that learnt the object must be undone
  // all the same.
  bool restoreKept(BackgroundSubtractorMOG2& model);

 private:
  ModelIoStatus saveFile(const BackgroundSubtractorMOG2& model);
  ModelIoStatus restoreFile(BackgroundSubtractorMOG2& model);
  ModelIoStatus readWholeDocument(int fd, BackgroundSubtractorMOG2& loaded, std::string& problem);

  std::string path_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

#endif  // SCENEWATCH_BGSUB_MODEL_STORE_H_
