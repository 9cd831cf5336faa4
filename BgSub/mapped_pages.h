// Memory mapped straight from the kernel for the model's large buffers.
//
// Two properties the heap cannot promise: a new mapping reads as zero
// without a byte being written (the kernel hands out zeroed pages on first
// touch, so writing zeros again would touch every page twice), and memory
// given back leaves the process at once (a block freed to the heap may stay
// resident in the arena of whichever thread allocated it, long after the
// last use).
#ifndef SCENEWATCH_BGSUB_MAPPED_PAGES_H_
#define SCENEWATCH_BGSUB_MAPPED_PAGES_H_

#include <cstddef>

#include <opencv2/core.hpp>

// An anonymous private mapping of at least `bytes` bytes, zero until
// written, unmapped when destroyed. Pages hold memory only once touched.
class MappedPages {
 public:
  MappedPages() = default;
  // Throws std::bad_alloc when the mapping fails.
  explicit MappedPages(std::size_t bytes);
  MappedPages(MappedPages&& other) noexcept;
  MappedPages& operator=(MappedPages&& other) noexcept;
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;
  ~MappedPages();

  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Gives back the memory of the whole pages inside [offset, offset + bytes):
  // they read as zero again and hold nothing until touched.
  void discard(std::size_t offset, std::size_t bytes);

  // Hands the mapping over to a holder that unmaps it itself (the matrix
  // allocator's records); this object is empty afterwards.
  unsigned char* release();

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The system's page size.
std::size_t pageBytes();

// A matrix allocator whose every buffer is a mapping of its own: a matrix
// created with it holds zeros, and its memory is unmapped when its last
// header goes. Large pages are asked for where the buffer spans them.
// Lives for the whole process.
cv::MatAllocator* mappedPageAllocator();

// True when the data of `m` is a buffer of mappedPageAllocator (the library
// falls back to its own allocator when this one fails).
bool hasMappedPages(const cv::Mat& m);

#endif  // SCENEWATCH_BGSUB_MAPPED_PAGES_H_
