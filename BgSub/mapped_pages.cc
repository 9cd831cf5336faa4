#include "BgSub/mapped_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

MappedPages::MappedPages(std::size_t bytes) {
  if (bytes == 0) return;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<unsigned char*>(p);
  size_ = bytes;
}

MappedPages::MappedPages(MappedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedPages& MappedPages::operator=(MappedPages&& other) noexcept {
  if (this != &other) {
    MappedPages old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedPages::~MappedPages() {
  if (data_) (void)::munmap(data_, size_);
}

void MappedPages::discard(std::size_t offset, std::size_t bytes) {
  if (!data_ || offset >= size_) return;
  if (bytes > size_ - offset) bytes = size_ - offset;
  const std::uintptr_t page = pageBytes();
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data_ + offset);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

unsigned char* MappedPages::release() {
  size_ = 0;
  return std::exchange(data_, nullptr);
}

std::size_t pageBytes() {
  static const std::size_t bytes = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return bytes;
}

namespace {

// Asks for large pages over the part of [data, data + bytes) they can tile:
// a fault per 2 MB instead of per 4 kB when the buffer is first touched, and
// fewer misses of the address cache later. Only advice; where the system
// does not follow it the pages are small.
void adviseLargePages(unsigned char* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// The library's matrix data record keeps the buffer; this allocator keeps
// the mapping's length in it (UMatData::size) to unmap it.
class MappedPageAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                         cv::AccessFlag, cv::UMatUsageFlags) const override {
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step) {
        if (data0 && step[i] != cv::Mat::AUTO_STEP) {
          CV_Assert(total <= step[i]);
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<std::size_t>(sizes[i]);
    }
    // The record is handed to the library, which gives it back to
    // deallocate: its ownership passes through the library's interface.
    auto record = std::make_unique<cv::UMatData>(this);
    if (data0) {
      record->data = record->origdata = static_cast<uchar*>(data0);
      record->flags |= cv::UMatData::USER_ALLOCATED;
    } else {
      MappedPages pages(total == 0 ? 1 : total);
      adviseLargePages(pages.data(), pages.size());
      // From here on the record owns the mapping: deallocate unmaps it.
      record->data = record->origdata = pages.release();
    }
    record->size = total == 0 ? 1 : total;
    return record.release();
  }

  bool allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return data != nullptr;
  }

  void deallocate(cv::UMatData* data) const override {
    if (!data) return;
    std::unique_ptr<cv::UMatData> record(data);
    if (!(record->flags & cv::UMatData::USER_ALLOCATED) && record->origdata) {
      (void)::munmap(record->origdata, record->size);
      record->origdata = nullptr;
    }
  }
};

}  // namespace

cv::MatAllocator* mappedPageAllocator() {
  // Never destroyed: matrices of static objects may be released after the
  // end of main, and each of them still calls its allocator.
  alignas(MappedPageAllocator) static unsigned char storage[sizeof(MappedPageAllocator)];
  static MappedPageAllocator* const allocator = new (storage) MappedPageAllocator();
  return allocator;
}

bool hasMappedPages(const cv::Mat& m) {
  return m.u != nullptr && m.u->currAllocator == mappedPageAllocator();
}
