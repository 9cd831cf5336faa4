#include "BgSub/packed_model.h"

#include <atomic>
#include <cstring>
#include <new>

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
  std::size_t total = counts_.capacity() + present_.capacity() + rows_.capacity() * sizeof(Row);
  for (const Row& row : rows_) total += row.capacity * sizeof(GmmMode);
  return total;
}

void PackedModel::pack(const BackgroundSubtractorMOG2& model) {
  packed_ = false;
  const int width = model.frameSize.width, height = model.frameSize.height;
  const int M = model.nmixtures;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t bitBytes = presentBytes(M);
  counts_.resize(pixels);
  present_.resize(pixels * bitBytes);
  rows_.resize(static_cast<std::size_t>(height));
  const GmmMode* modes = reinterpret_cast<const GmmMode*>(model.bgmodel.ptr<float>());
  const unsigned char* counts = model.bgmodelUsedModes.ptr<unsigned char>();
  if (pixels > 0) std::memcpy(counts_.data(), counts, pixels);
  std::atomic<bool> outOfMemory{false};
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& r) {
    for (int y = r.start; y < r.end && !outOfMemory; ++y) {
      const std::size_t first = static_cast<std::size_t>(y) * width;
      const GmmMode* row = modes + first * M;
      unsigned char* bits = present_.data() + first * bitBytes;
      std::memset(bits, 0, bitBytes * width);
      std::size_t kept = 0;
      for (int x = 0; x < width; ++x) {
        for (int k = 0; k < M; ++k) {
          const bool present = !isZeroRecord(row[x * M + k]);
          bits[x * bitBytes + k / 8] |= static_cast<unsigned char>(present) << (k % 8);
          kept += present;
        }
      }
      Row& out = rows_[static_cast<std::size_t>(y)];
      // A buffer much larger than needed is given back: the copy must not
      // hold the memory of a busier scene for the rest of the run.
      if (kept > out.capacity || kept + kept / 4 + 64 < out.capacity) {
        out.records.reset();
        out.capacity = 0;
        out.records.reset(new (std::nothrow) GmmMode[kept]);
        if (!out.records && kept > 0) {
          outOfMemory = true;
          return;
        }
        out.capacity = kept;
      }
      out.count = kept;
      // The row again, now from the cache.
      GmmMode* to = out.records.get();
      for (int x = 0; x < width; ++x) {
        for (int k = 0; k < M; ++k) {
          if (bits[x * bitBytes + k / 8] >> (k % 8) & 1) *to++ = row[x * M + k];
        }
      }
    }
  });
  if (outOfMemory) throw std::bad_alloc();
  fields_ = model;
  fields_.bgmodel = cv::Mat();
  fields_.bgmodelUsedModes = cv::Mat();
  size_ = model.frameSize;
  packed_ = true;
}

bool PackedModel::unpack(BackgroundSubtractorMOG2& model) const {
  if (!packed_) return false;
  const int width = size_.width, height = size_.height;
  const int M = fields_.nmixtures;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t bitBytes = presentBytes(M);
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
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const std::size_t first = static_cast<std::size_t>(y) * width;
      const GmmMode* in = rows_[static_cast<std::size_t>(y)].records.get();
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
  });
  model = fields_;
  model.bgmodel = bgmodel;
  model.bgmodelUsedModes = used;
  return true;
}
