// Large pixel buffers are touched once, page by page, right after they are allocated. Asking the
// kernel for transparent huge pages for them turns hundreds of page faults per megabyte into
// one per 2 MiB, which is most of the cost of filling a fresh 12-megapixel buffer.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace morla
