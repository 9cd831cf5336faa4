#include "BgSub/packed_model.h"

#include <algorithm>
#include <cstring>

namespace {

bool isZeroRecord(const GmmMode& record) {
  unsigned char bytes[sizeof(GmmMode)];
  std::memcpy(bytes, &record, sizeof bytes);
  unsigned char any = 0;
  for (unsigned char b : bytes) any |= b;
  return any == 0;
}

// Bytes of a pixel's presence bits.
std::size_t presentBytes(int nmixtures) { return (static_cast<std::size_t>(nmixtures) + 7) / 8; }

}  // namespace

void PackedModel::clear() { packed_ = false; }

std::size_t PackedModel::bytes() const {
  std::size_t total = counts_.capacity() + present_.capacity() +
                      (rowKept_.capacity() + blockKept_.capacity()) * sizeof(std::size_t);
  if (!records_.data()) return total;
  // The pages each block's records cover: the only ones ever touched.
  const std::size_t page = pageBytes();
  const std::size_t blockRecords =
      static_cast<std::size_t>(rowsPerBlock_) * size_.width * fields_.nmixtures;
  for (std::size_t b = 0; b < blockKept_.size(); ++b) {
    if (blockKept_[b] == 0) continue;
    const std::size_t begin = b * blockRecords * sizeof(GmmMode);
    const std::size_t end = begin + blockKept_[b] * sizeof(GmmMode);
    total += ((end + page - 1) / page - begin / page) * page;
  }
  return total;
}

void PackedModel::pack(const BackgroundSubtractorMOG2& model) {
  packed_ = false;
  const int width = model.frameSize.width, height = model.frameSize.height;
  const int M = model.nmixtures;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t bitBytes = presentBytes(M);
  const std::size_t rowRecords = static_cast<std::size_t>(width) * static_cast<std::size_t>(M);
  const std::size_t storageRecords = pixels * static_cast<std::size_t>(M);
  const int rowsPerBlock = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>(std::max(height, 1),
                               (kBlockBytes + rowRecords * sizeof(GmmMode) - 1) /
                                   std::max<std::size_t>(1, rowRecords * sizeof(GmmMode)))));
  const int blocks = height > 0 ? (height + rowsPerBlock - 1) / rowsPerBlock : 0;
  // The mapping and the bookkeeping of the last packing serve again for a
  // model of the same shape; pages it no longer needs are given back below.
  const bool sameShape = records_.data() && size_ == model.frameSize &&
                         fields_.nmixtures == M && rowsPerBlock_ == rowsPerBlock &&
                         records_.size() >= storageRecords * sizeof(GmmMode);
  if (!sameShape) {
    records_ = MappedPages();
    blockKept_.assign(static_cast<std::size_t>(blocks), 0);
    if (storageRecords > 0) records_ = MappedPages(storageRecords * sizeof(GmmMode));
  }
  rowsPerBlock_ = rowsPerBlock;
  size_ = model.frameSize;
  fields_.nmixtures = M;
  counts_.resize(pixels);
  present_.resize(pixels * bitBytes);
  rowKept_.resize(static_cast<std::size_t>(height));
  const GmmMode* modes = reinterpret_cast<const GmmMode*>(model.bgmodel.ptr<float>());
  const unsigned char* counts = model.bgmodelUsedModes.ptr<unsigned char>();
  if (pixels > 0) std::memcpy(counts_.data(), counts, pixels);
  GmmMode* records = reinterpret_cast<GmmMode*>(records_.data());
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& r) {
    for (int b = r.start; b < r.end; ++b) {
      const int firstRow = b * rowsPerBlock;
      const int endRow = std::min(height, firstRow + rowsPerBlock);
      const std::size_t blockStart = static_cast<std::size_t>(firstRow) * rowRecords;
      GmmMode* to = records + blockStart;
      GmmMode* const from = to;
      for (int y = firstRow; y < endRow; ++y) {
        const std::size_t first = static_cast<std::size_t>(y) * width;
        const GmmMode* row = modes + first * M;
        unsigned char* bits = present_.data() + first * bitBytes;
        std::memset(bits, 0, bitBytes * width);
        GmmMode* const rowStart = to;
        for (int x = 0; x < width; ++x) {
          for (int k = 0; k < M; ++k) {
            const GmmMode& record = row[x * M + k];
            if (isZeroRecord(record)) continue;
            bits[x * bitBytes + k / 8] |= static_cast<unsigned char>(1u << (k % 8));
            *to++ = record;
          }
        }
        rowKept_[static_cast<std::size_t>(y)] = static_cast<std::size_t>(to - rowStart);
      }
      // A block that keeps fewer records than last time gives the pages
      // past them back: the copy must not hold the memory of a busier scene
      // for the rest of the run.
      const std::size_t kept = static_cast<std::size_t>(to - from);
      std::size_t& before = blockKept_[static_cast<std::size_t>(b)];
      if (kept < before) {
        records_.discard((blockStart + kept) * sizeof(GmmMode), (before - kept) * sizeof(GmmMode));
      }
      before = kept;
    }
  });
  fields_ = model;
  fields_.bgmodel = cv::Mat();
  fields_.bgmodelUsedModes = cv::Mat();
  packed_ = true;
}

bool PackedModel::unpack(BackgroundSubtractorMOG2& model) const {
  if (!packed_) return false;
  const int width = size_.width, height = size_.height;
  const int M = fields_.nmixtures;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t bitBytes = presentBytes(M);
  const std::size_t rowRecords = static_cast<std::size_t>(width) * static_cast<std::size_t>(M);
  const int floats = static_cast<int>(pixels * static_cast<std::size_t>(M) * 5);
  // Allocated first (a view is not written through): once the writing
  // starts nothing can fail.
  cv::Mat bgmodel = model.bgmodel, used = model.bgmodelUsedModes;
  if (bgmodel.rows != 1 || bgmodel.cols != floats || bgmodel.type() != CV_32FC1 ||
      !bgmodel.isContinuous()) {
    bgmodel = cv::Mat(1, floats, CV_32FC1);
  }
  if (used.rows != height || used.cols != width || used.type() != CV_8UC1 ||
      !used.isContinuous()) {
    used = cv::Mat(height, width, CV_8UC1);
  }
  GmmMode* modes = reinterpret_cast<GmmMode*>(bgmodel.ptr<float>());
  if (pixels > 0) std::memcpy(used.ptr<unsigned char>(), counts_.data(), pixels);
  const GmmMode* records = reinterpret_cast<const GmmMode*>(records_.data());
  const int blocks = height > 0 ? (height + rowsPerBlock_ - 1) / rowsPerBlock_ : 0;
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& r) {
    for (int b = r.start; b < r.end; ++b) {
      const int firstRow = b * rowsPerBlock_;
      const int endRow = std::min(height, firstRow + rowsPerBlock_);
      const GmmMode* in = records + static_cast<std::size_t>(firstRow) * rowRecords;
      for (int y = firstRow; y < endRow; ++y) {
        const std::size_t first = static_cast<std::size_t>(y) * width;
        GmmMode* block = modes + first * M;
        const unsigned char* bits = present_.data() + first * bitBytes;
        for (int x = 0; x < width; ++x) {
          for (int k = 0; k < M; ++k) {
            if (bits[x * bitBytes + k / 8] >> (k % 8) & 1) {
              block[x * M + k] = *in++;
            } else {
              std::memset(&block[x * M + k], 0, sizeof(GmmMode));
            }
          }
        }
      }
    }
  });
  model = fields_;
  model.bgmodel = bgmodel;
  model.bgmodelUsedModes = used;
  return true;
}
