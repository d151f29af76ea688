// Plain pixel buffers shared by every stage of the engine. All are row-major without padding;
// element y * width + x is pixel (x, y).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace morla {

// Allocator of a field's values (planes, masks, labels): a field made with a size alone leaves them
// unset, so that a field every value of which is about to be written costs no pass of zeros first.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using UnsetVector = std::vector<T, UnsetAllocator<T>>;

// 8-bit single channel: 0 background .. 255 foreground.
struct GrayMask {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;  // width * height
};

// 8-bit RGB, 3 bytes per pixel.
struct RgbPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;  // width * height * 3
};

// 8-bit RGBA with straight (not premultiplied) alpha, 4 bytes per pixel.
struct RgbaPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;  // width * height * 4
};

// Booleans stored one byte each (0 or 1) so that rows can be scanned without bit twiddling.
struct BoolMask {
  uint32_t width = 0;
  uint32_t height = 0;
  UnsetVector<uint8_t> data;  // width * height; unset when made with a size alone: see new_mask
};

// Values made with a size alone are unset (see UnsetAllocator): make planes with new_plane.
struct FloatPlane {
  uint32_t width = 0;
  uint32_t height = 0;
  UnsetVector<float> data;  // width * height
};

}  // namespace morla
