// A copy of a model in less memory than its storage, restored bit for bit.
//
// The model file's store keeps the model it last saved or restored, so that
// the restore after a detection needs no reading and a file damaged behind
// the tool's back cannot undo that restore. A plain copy doubles the memory
// of a run (1.7 GB more for a 12-megapixel camera). Most mode records of a
// pixel are never used: initialisation zero-fills them and a pixel of a
// steady scene uses one to three of its seven. The packed copy therefore
// keeps, per pixel, one bit per record saying whether the record holds any
// non-zero bit, and only those records; unpacking puts zero records back.
// Every byte of both matrices comes back exactly, the unused records'
// leftovers included, so the files written after a restore are the same.
#ifndef SCENEWATCH_BGSUB_PACKED_MODEL_H_
#define SCENEWATCH_BGSUB_PACKED_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BgSub/bgfg_gaussmix2.h"
#include "BgSub/mapped_pages.h"

// The loops that pack and unpack: kFastest takes AVX-512 where the
// processor has it (for up to twelve modes a pixel), kScalar the portable
// loops everywhere. Both give the same bytes; tests and benchmarks select
// one to compare them. The selection holds for every later packing of the
// process; returns the previous one.
enum class PackLoop { kFastest, kScalar };
PackLoop setPackLoop(PackLoop loop);
// The loop a model of `nmixtures` modes a pixel takes now: "avx512" or
// "scalar".
const char* packLoopName(int nmixtures);

class PackedModel {
 public:
  PackedModel() = default;
  PackedModel(const PackedModel&) = delete;
  PackedModel& operator=(const PackedModel&) = delete;

  // Packs `model`, whose storage matches its frame size and mixture count
  // (bgsub_internal::checkModel without the modes). Reuses the buffers of
  // the previous packing when the model has the same shape, on all threads.
  // On an exception (out of memory) the copy is empty.
  void pack(const BackgroundSubtractorMOG2& model);

  // Replaces every field of `model` with the packed one; `model`'s matrices
  // are reused when they have the shape already. Both matrices are
  // allocated before anything is written, so an exception (out of memory)
  // leaves `model` as it was. False, and `model` untouched, when empty.
  bool unpack(BackgroundSubtractorMOG2& model) const;

  void clear();
  bool empty() const { return !packed_; }
  // Bytes held, for the accounting of a run's memory.
  std::size_t bytes() const;

 private:
  bool packed_ = false;
  BackgroundSubtractorMOG2 fields_;     // every field but the two matrices
  cv::Size size_;
  std::vector<unsigned char> counts_;   // bgmodelUsedModes, row by row
  std::vector<unsigned char> present_;  // per pixel, a bit per non-zero record
  // The non-zero records, in storage order, in one mapping as large as the
  // model's storage. Each block of rows keeps its records at the place its
  // rows have in the storage: a block is packed and unpacked on its own (on
  // any thread, in one pass that reads the storage once), and the pages past
  // its records are never touched, so they hold no memory. A block spans at
  // least kBlockBytes of storage, so that the page its records end in
  // wastes little.
  static constexpr std::size_t kBlockBytes = std::size_t{512} << 10;
  MappedPages records_;
  int rowsPerBlock_ = 1;
  std::vector<std::size_t> rowKept_;    // records kept of each row
  std::vector<std::size_t> blockKept_;  // records kept of each block
};

#endif  // SCENEWATCH_BGSUB_PACKED_MODEL_H_
