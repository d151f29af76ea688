// Face cutout; see face_cutout.h.
#include "inference/modes/face/face_cutout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <utility>

#include "inference/imaging/codec.h"
#include "inference/ops/flood.h"
#include "inference/ops/mask_ops.h"

namespace morla {
namespace {

// Cuts a head out of a photo with two runs of a labelling network. The first run labels the whole
// image, and its face classes place a crop window; the second labels only that crop, so the head
// can fill more of the network's fixed input. The second map becomes a mask that is closed,
// reduced to its largest region, scaled to the window, cleared of background, filled and blurred.
// The mask stays in window coordinates until the last loop multiplies it into the full image's
// alpha. A failed run, or a first map without a face, ends the job with an error.
constexpr uint32_t kMinBoxSide = 8;
constexpr float kSideFactor = 1.38f;
constexpr float kTopFactor = 1.48f;
constexpr float kBottomFactor = 0.72f;
constexpr uint32_t kClosingRadius = 1;
constexpr uint8_t kRegionThreshold = 128;
constexpr uint32_t kPaletteSize = 24;
constexpr int kNeutralSpread = 35;
constexpr int kNeutralRadiusSq = 1024;    // 32^2
constexpr int kChromaticRadiusSq = 5184;  // 72^2
constexpr uint32_t kHoleDivisor = 4000;
constexpr uint32_t kHoleMin = 8;
constexpr uint32_t kHoleMax = 96;
constexpr float kBlurSigma = 0.65f;

// These ids only place the crop window. is_person accepts them all, so what places the window also
// counts as part of the cutout.
bool is_face_locator(uint8_t id) {
  return id == 4 || id == 5 || id == 6 || (id >= 10 && id <= 13);
}

// Ids 0, 14, 15, 16 and everything from 19 up count as background.
bool is_person(uint8_t id) { return (id >= 1 && id <= 13) || id == 17 || id == 18; }

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Grows the region of pixels for which `inside(index)` holds from `seed`. Marks `visited` and
// returns the region's pixels in visiting order.
template <class Inside>
void grow_region(uint32_t w, uint32_t h, size_t seed, std::vector<uint8_t>& visited,
                 std::vector<size_t>& region, Inside inside) {
  region.clear();
  // The seed is marked and listed by hand, as the flood starts from what `region` already holds.
  // The predicate marks each pixel as it accepts it, so none is listed twice.
  visited[seed] = 1;
  region.push_back(seed);
  flood_4(region, 0, w, h, [&](size_t n) {
    if (visited[n] || !inside(n)) return false;
    visited[n] = 1;
    return true;
  });
}

}  // namespace

Result<FaceLabelMap> run_face_labels(Processor& processor, const DecodedImage& image,
                                     uint32_t input_size) {
  if (!image.width || !image.height) return fail("The image has no pixels");
  if (!input_size) return fail("The model's input size is 0");
  // The image is squeezed to a square without keeping its proportions, so label coordinates must
  // later be scaled back separately for each axis.
  const RgbPixels square = resize_triangle(to_rgb8(image), input_size, input_size);
  const std::vector<float> tensor = normalise_input(square);
  const int64_t shape[4] = {1, 3, input_size, input_size};
  auto output = processor.run(tensor, shape);
  if (!output) {
    // The session reports a missing first output in the words of mask inference.
    if (output.error() == "Model returned no mask") return fail(kFaceParserNoMask);
    return std::move(output).take_error();
  }
  const ModelOutput& out = *output;
  if (out.shape.size() != 4)
    return fail("Incompatible shapes: the model output has shape " + shape_text(out.shape) +
                ", expected 4 dimensions");
  // This has to come before the casts below, where a negative size would turn into a huge unsigned
  // one.
  for (int64_t d : out.shape)
    if (d < 0) return fail("The model output is empty (shape " + shape_text(out.shape) + ")");
  if (out.shape[1] < kFaceParserClasses) return fail(kFaceParserClassCount);
  const auto channels = static_cast<uint64_t>(out.shape[1]);
  const auto h = static_cast<uint64_t>(out.shape[2]), w = static_cast<uint64_t>(out.shape[3]);
  // The values really delivered limit what the shape may claim: 19 classes at 512 x 512 need
  // 4,980,736 of them, and a shorter output is refused before any plane is read.
  const uint64_t available = out.values.size();
  // Batch element 0 must be present in full; checked by division so that no product overflows.
  if (out.shape[0] < 1 || (h && w > available / h) ||
      (h != 0 && w != 0 && channels > available / (h * w)) || w > UINT32_MAX || h > UINT32_MAX)
    return fail("The model output has an unusable shape " + shape_text(out.shape));

  FaceLabelMap labels;
  labels.width = static_cast<uint32_t>(w);
  labels.height = static_cast<uint32_t>(h);
  const size_t plane = static_cast<size_t>(w * h);
  labels.classes.assign(plane, 0);
  // Starting at minus infinity lets any finite score win. A pixel whose scores are all NaN keeps
  // class 0, which is background.
  std::vector<float> best(plane, -std::numeric_limits<float>::infinity());
  for (uint64_t c = 0; c < channels; ++c) {
    const float* values = out.values.data() + c * plane;
    // Ids stop at 255; any plane beyond the 19th is background anyway.
    const auto id = static_cast<uint8_t>(std::min<uint64_t>(c, 255));
    for (size_t i = 0; i < plane; ++i) {
      // The comparison is strict, so equal scores go to the lower id.
      if (values[i] > best[i]) {  // false for NaN, so NaN never wins
        best[i] = values[i];
        labels.classes[i] = id;
      }
    }
  }
  return labels;
}

std::optional<CropWindow> face_crop_window(const FaceLabelMap& labels, uint32_t image_width,
                                           uint32_t image_height) {
  const uint32_t lw = labels.width, lh = labels.height;
  if (!lw || !lh || !image_width || !image_height) return std::nullopt;
  // min_x doubles as the flag for "no face pixel seen", as no column can reach UINT32_MAX.
  uint32_t min_x = UINT32_MAX, max_x = 0, min_y = UINT32_MAX, max_y = 0;
  for (uint32_t y = 0; y < lh; ++y) {
    const uint8_t* row = labels.classes.data() + size_t{y} * lw;
    for (uint32_t x = 0; x < lw; ++x) {
      if (!is_face_locator(row[x])) continue;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  if (min_x == UINT32_MAX) return std::nullopt;

  // A tiny face is widened to 8 labels for the margins only; its centre and its top and bottom
  // edges stay where they were found.
  const auto bw = static_cast<float>(std::max(kMinBoxSide, max_x - min_x + 1));
  const auto bh = static_cast<float>(std::max(kMinBoxSide, max_y - min_y + 1));
  const float cx = (static_cast<float>(min_x) + static_cast<float>(max_x)) / 2.0f;
  const float last_x = static_cast<float>(lw - 1), last_y = static_cast<float>(lh - 1);
  // In a map 512 wide, face columns 200 to 299 give bw = 100 and cx = 249.5, so x0 = floor(111.5)
  // = 111 and x1 = ceil(387.5) = 388. Sideways the margin is measured from the centre, but upwards
  // and downwards from the box's own edges, with about twice as much above as below.
  const float x0 = std::max(0.0f, std::floor(cx - kSideFactor * bw));
  const float x1 = std::min(last_x, std::ceil(cx + kSideFactor * bw));
  const float y0 = std::max(0.0f, std::floor(static_cast<float>(min_y) - kTopFactor * bh));
  const float y1 = std::min(last_y, std::ceil(static_cast<float>(max_y) + kBottomFactor * bh));

  const float fw = static_cast<float>(lw), fh = static_cast<float>(lh);
  const float iw = static_cast<float>(image_width), ih = static_cast<float>(image_height);
  // Each quotient before its product.
  const auto start_x = static_cast<uint32_t>(std::floor((x0 / fw) * iw));
  const auto start_y = static_cast<uint32_t>(std::floor((y0 / fh) * ih));
  // x1 is the last column inside the window, so 1 is added to get its far edge. Continuing the
  // example on an image 2048 wide, 111 maps to 444 and 389 to 1556, a window 1112 pixels wide.
  const auto end_x = std::min(image_width, static_cast<uint32_t>(std::ceil(((x1 + 1.0f) / fw) * iw)));
  const auto end_y = std::min(image_height, static_cast<uint32_t>(std::ceil(((y1 + 1.0f) / fh) * ih)));

  CropWindow window;
  // The start lies inside the image as x0 <= W1 - 1; keep it there against float rounding.
  window.x = std::min(start_x, image_width - 1);
  window.y = std::min(start_y, image_height - 1);
  window.width = end_x > window.x ? end_x - window.x : 1;
  window.height = end_y > window.y ? end_y - window.y : 1;
  return window;
}

// Of equally large regions the first in row order wins. The result holds only 0 and 255, and is
// all 0 when no pixel reaches the threshold.
GrayMask keep_largest_region(const GrayMask& mask) {
  const uint32_t w = mask.width, h = mask.height;
  const size_t n = size_t{w} * h;
  GrayMask out{w, h, std::vector<uint8_t>(n, 0)};
  std::vector<uint8_t> visited(n, 0);
  std::vector<size_t> region, kept;
  const auto inside = [&](size_t i) { return mask.data[i] >= kRegionThreshold; };
  for (size_t i = 0; i < n; ++i) {
    if (visited[i] || !inside(i)) continue;
    grow_region(w, h, i, visited, region, inside);
    // Swapping hands the previous winner's buffer to the next flood, which clears it, so no pixel
    // list is copied.
    if (region.size() > kept.size()) std::swap(region, kept);
  }
  for (size_t i : kept) out.data[i] = 255;
  return out;
}

// Treats the colours along the crop's top row as the background and clears mask pixels that match
// them. It only ever lowers the mask to 0, and does nothing unless mask and crop have the same
// size.
void remove_face_background_fringe(const RgbPixels& crop, GrayMask& mask) {
  const uint32_t w = crop.width, h = crop.height;
  if (!w || !h || mask.width != w || mask.height != h) return;
  const size_t n = size_t{w} * h;
  const uint8_t* px = crop.data.data();

  std::array<Rgb8, kPaletteSize> palette;
  int spread = 0;
  for (uint32_t i = 0; i < kPaletteSize; ++i) {
    // Samples run evenly from column 0 (i = 0) to column w - 1 (i = 23); a crop narrower than 24
    // pixels repeats some.
    const size_t x = size_t{i} * (w - 1) / (kPaletteSize - 1);
    const uint8_t* p = px + x * 3;
    palette[i] = {p[0], p[1], p[2]};
    spread = std::max(spread, std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}));
  }
  // spread is the widest channel difference of any sample, so one coloured sample is enough to
  // switch the whole crop to the larger radius.
  const bool neutral = spread < kNeutralSpread;
  const int radius = neutral ? kNeutralRadiusSq : kChromaticRadiusSq;

  // Whether each pixel's colour matches the palette; read by both the flood and the clearing.
  // Repeated samples (a plain wall gives 24 equal ones) are tested once.
  std::vector<Rgb8> distinct;
  for (const Rgb8& c : palette)
    if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) distinct.push_back(c);
  std::vector<uint8_t> matches(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = px + i * 3;
    for (const Rgb8& c : distinct) {
      if (squared_rgb_distance(p[0], p[1], p[2], c.r, c.g, c.b) <= radius) {
        matches[i] = 1;
        break;
      }
    }
  }

  // Flood from the border over matching colours; the mask plays no part in it.
  std::vector<uint8_t> marked(n, 0);
  flood_4_from_border(w, h, [&](size_t i) {
    if (marked[i] || !matches[i]) return false;
    marked[i] = 1;
    return true;
  });

  // For h = 600 this is rows 0 to 269. Above the line a matching colour is cleared even where the
  // flood did not reach it, such as background enclosed by hair; below it only flooded pixels go,
  // so clothing of a similar colour stays unless it connects to the border.
  const uint32_t upper = static_cast<uint32_t>(uint64_t{h} * 45 / 100);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t{y} * w + x;
      bool clear = marked[i];
      if (!clear && y < upper) {
        const uint8_t* p = px + i * 3;
        // Against a coloured background, clearly blue pixels go as well even when no sample
        // matches: (90, 120, 140) passes, as 140 exceeds both 114 and 128.
        const bool blue = !neutral && p[2] > std::min(p[0] + 24, 255) && p[2] > std::min(p[1] + 8, 255);
        clear = matches[i] || blue;
      }
      if (clear) mask.data[i] = 0;
    }
  }
}

void fill_small_holes(GrayMask& mask, uint32_t limit) {
  const uint32_t w = mask.width, h = mask.height;
  const size_t n = size_t{w} * h;
  std::vector<uint8_t> visited(n, 0);
  // Only the first `limit` pixels of a region are kept: a region any larger stays as it is, so
  // the wide background around the person costs no more than its queue.
  std::vector<size_t> small;
  std::deque<size_t> queue;
  for (size_t seed = 0; seed < n; ++seed) {
    if (visited[seed] || mask.data[seed] >= kRegionThreshold) continue;
    small.clear();
    bool touches_border = false;
    size_t size = 0;
    visited[seed] = 1;
    queue.push_back(seed);
    while (!queue.empty()) {
      const size_t i = queue.front();
      queue.pop_front();
      // The flood goes on past the limit on purpose. Stopping early would leave unvisited pixels
      // that later seeds would take for new, smaller holes.
      if (++size <= limit) small.push_back(i);
      const uint32_t x = static_cast<uint32_t>(i % w), y = static_cast<uint32_t>(i / w);
      // A region on the border is open to the outside and so is no hole, whatever its size.
      if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) touches_border = true;
      const auto visit = [&](size_t j) {
        if (!visited[j] && mask.data[j] < kRegionThreshold) {
          visited[j] = 1;
          queue.push_back(j);
        }
      };
      if (x > 0) visit(i - 1);
      if (x + 1 < w) visit(i + 1);
      if (y > 0) visit(i - w);
      if (y + 1 < h) visit(i + w);
    }
    // `small` lists the region in full only when size is within the limit, so a hole is filled
    // whole or not at all.
    if (size <= limit && !touches_border)
      for (size_t j : small) mask.data[j] = 255;
  }
}

Result<RgbaPixels> face_cutout(Processor& processor, const DecodedImage& image) {
  const uint32_t s = processor.input_size();
  auto first = run_face_labels(processor, image, s);
  if (!first) return std::move(first).take_error();
  const std::optional<CropWindow> window = face_crop_window(*first, image.width, image.height);
  if (!window) return fail(kNoFaceDetected);
  // The window holds all that is needed from the first map, which is dropped before the crop and
  // the second run.
  first = FaceLabelMap{};

  const DecodedImage head = crop(image, window->x, window->y, window->width, window->height);
  auto second = run_face_labels(processor, head, s);
  if (!second) return std::move(second).take_error();

  GrayMask person{second->width, second->height, std::vector<uint8_t>(second->classes.size())};
  for (size_t i = 0; i < person.data.size(); ++i)
    person.data[i] = is_person(second->classes[i]) ? 255 : 0;
  second = FaceLabelMap{};
  // Closing comes first so that parts split by a gap of one or two labels are joined, instead of
  // being lost as separate regions.
  person = keep_largest_region(close_mask(person, kClosingRadius));

  // The mask must reach window size here, or the next step would see differing sizes and return at
  // once. Scaling also brings in values between 0 and 255, which the hole filling splits at 128.
  GrayMask local = resize_lanczos3(person, window->width, window->height);
  remove_face_background_fringe(to_rgb8(head), local);
  const uint64_t area = uint64_t{window->width} * window->height;
  // Runs after the fringe step, so small enclosed specks cleared there are filled again. A 300 x
  // 400 window allows holes of 120,000 / 4000 = 30 pixels; the clamp takes over below 32,000 and
  // above 384,000 pixels of area.
  fill_small_holes(local, static_cast<uint32_t>(std::clamp<uint64_t>(area / kHoleDivisor, kHoleMin, kHoleMax)));
  local = gaussian_blur_gray(local, kBlurSigma);

  // Alpha = input alpha x mask / 255 inside the window; everything outside it is transparent.
  RgbaPixels result = to_rgba8(image);
  const uint32_t w = result.width;
  for (uint32_t y = 0; y < result.height; ++y) {
    // The start is tested before the subtraction because the coordinates are unsigned and would
    // wrap to the left of or above the window.
    const bool in_rows = y >= window->y && y - window->y < window->height;
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t m = 0;
      if (in_rows && x >= window->x && x - window->x < window->width)
        m = local.data[size_t{y - window->y} * window->width + (x - window->x)];
      uint8_t& a = result.data[(size_t{y} * w + x) * 4 + 3];
      // Input transparency is kept: mask 128 on alpha 200 gives 25,600 / 255 = 100, and a mask of
      // 255 leaves alpha unchanged. Colours are not touched, even where alpha becomes 0.
      a = static_cast<uint8_t>(m * a / 255);
    }
  }
  return result;
}

}  // namespace morla
