// Large pixel buffers are touched once, page by page, right after they are allocated. Asking the
// kernel for transparent huge pages for them turns hundreds of page faults per megabyte into
// one per 2 MiB, which is most of the cost of filling a fresh 12-megapixel buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace morla {

// A hint only: nothing changes when the system declines or the range is small.
inline void prefer_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t kHuge = size_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Resizes an empty or small vector to `size` bytes, hinting huge pages before the first touch.
inline void resize_fresh(std::vector<uint8_t>& v, size_t size) {
  if (size > v.capacity()) {
    v.reserve(size);
    prefer_huge_pages(v.data(), v.capacity());
  }
  v.resize(size);
}

// Uninitialised scratch bytes for the large buffers an operation fills itself. From 4 MiB on the
// block is aligned to 2 MiB and rounded up to whole 2 MiB pages, so that every page of it can be
// a huge one (a plain allocation leaves up to 2 MiB of small pages at each end). Only the pages
// written to are ever faulted in.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;

  // Replaces the contents with `bytes` fresh bytes; false when the memory cannot be had.
  bool allocate(size_t bytes) {
    constexpr size_t kHuge = size_t{2} << 20;
    data_.reset();
    size_ = 0;
    if (bytes == 0) return true;
    void* p = nullptr;
    if (bytes >= 2 * kHuge && bytes <= SIZE_MAX - kHuge) {
      const size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
      p = std::aligned_alloc(kHuge, rounded);
      if (p) prefer_huge_pages(p, rounded);
    } else {
      p = std::malloc(bytes);
    }
    if (!p) return false;
    data_.reset(static_cast<uint8_t*>(p));
    size_ = bytes;
    return true;
  }

  uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
};

}  // namespace morla
