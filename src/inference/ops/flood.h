// Region growing shared by the engine's stages: a first-in, first-out queue of pixel indices,
// expanded over the 4-neighbours in the order left, right, up, down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morla {

// Expands `queue` from position `head` until it is exhausted. `claim(index)` is asked once per
// neighbour of every dequeued pixel; it returns true when the neighbour joins the region (the
// callback marks it so that it is not claimed twice), and the neighbour is then queued. The
// queue keeps every pixel it ever held, so after the call it lists the region in visiting order.
template <class Index, class Claim>
void flood_4(std::vector<Index>& queue, size_t head, uint32_t width, uint32_t height,
             Claim&& claim) {
  for (; head < queue.size(); ++head) {
    const Index p = queue[head];
    const uint32_t x = static_cast<uint32_t>(p % width);
    const uint32_t y = static_cast<uint32_t>(p / width);
    if (x > 0 && claim(p - 1)) queue.push_back(p - 1);
    if (x + 1 < width && claim(p + 1)) queue.push_back(p + 1);
    if (y > 0 && claim(p - width)) queue.push_back(p - width);
    if (y + 1 < height && claim(p + width)) queue.push_back(p + width);
  }
}

// Floods from the image border: the border pixels are offered to `claim` column by column (top
// then bottom) and then row by row (left then right), and the flood grows from those it takes.
template <class Claim>
void flood_4_from_border(uint32_t width, uint32_t height, Claim&& claim) {
  if (width == 0 || height == 0) return;
  std::vector<size_t> queue;
  const auto seed = [&](size_t i) {
    if (claim(i)) queue.push_back(i);
  };
  for (uint32_t x = 0; x < width; ++x) {
    seed(x);
    seed(size_t{height - 1} * width + x);
  }
  for (uint32_t y = 0; y < height; ++y) {
    seed(size_t{y} * width);
    seed(size_t{y} * width + width - 1);
  }
  flood_4(queue, 0, width, height, claim);
}

}  // namespace morla
