/*
 * Turns decoded images of 8 or 16 bits per sample into 8-bit RGB or RGBA buffers, and crops,
 * resizes and blurs such buffers. Every resize ends in `resample_u8`, which first works out the
 * source range and weights of each output column and row, then lets bands of output rows share
 * these tables read-only. The blur has its own kernel and runs as two whole-image passes. Sources
 * are never changed; results are new buffers, except that `resample_u8` writes into memory its
 * caller provides.
 */
#include "inference/imaging/codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "inference/core/memory_hint.h"
#include "inference/core/parallel.h"

namespace morla {
namespace {

// Divides by 257 with rounding to nearest, since 65535 = 255 * 257: 128 gives 0, 129 gives 1 and
// 65535 gives 255.
uint8_t scale16(uint16_t v) { return static_cast<uint8_t>((uint32_t{v} + 128) / 257); }

// Reads channel c of pixel i as 8 bits.
struct SampleReader {
  const DecodedImage& img;
  uint32_t channels;
  uint8_t operator()(size_t i, uint32_t c) const {
    const size_t s = i * channels + c;
    return img.bit_depth == 16 ? scale16(img.sample16(s)) : img.data[s];
  }
};

template <class Out>
Out convert(const DecodedImage& img, uint32_t out_channels) {
  Out out;
  out.width = img.width;
  out.height = img.height;
  const size_t n = size_t{img.width} * img.height;
  // The common cases, 8-bit colour to 8-bit colour, without the per-sample dispatch.
  if (img.bit_depth == 8 && img.channels() == out_channels && out_channels >= 3) {
    resize_fresh(out.data, img.data.size());
    std::memcpy(out.data.data(), img.data.data(), img.data.size());
    return out;
  }
  resize_fresh(out.data, n * out_channels);
  if (img.bit_depth == 8 && (img.layout == PixelLayout::Rgb || img.layout == PixelLayout::Rgba)) {
    const uint32_t ic = img.channels();
    const uint8_t* s = img.data.data();
    uint8_t* o = out.data.data();
    for (size_t i = 0; i < n; ++i, s += ic, o += out_channels) {
      o[0] = s[0];
      o[1] = s[1];
      o[2] = s[2];
      if (out_channels == 4) o[3] = 255;  // RGB to RGBA; RGBA to RGB writes no alpha
    }
    return out;
  }
  const SampleReader read{img, img.channels()};
  const bool grey = img.layout == PixelLayout::Gray || img.layout == PixelLayout::GrayAlpha;
  const bool alpha = img.has_alpha();
  // Alpha is the last sample of a pixel, index 1 after grey and 3 after RGB. The value is used
  // only when the layout has alpha.
  const uint32_t alpha_at = img.channels() - 1;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* o = out.data.data() + i * out_channels;
    if (grey) {
      o[0] = o[1] = o[2] = read(i, 0);
    } else {
      o[0] = read(i, 0);
      o[1] = read(i, 1);
      o[2] = read(i, 2);
    }
    if (out_channels == 4) o[3] = alpha ? read(i, alpha_at) : 255;
  }
  return out;
}

// ---------------------------------------------------------------- resampling

float sinc(float x) {
  // The limit at 0. Without it 0 / 0 would give NaN whenever an output centre falls on a source
  // pixel, and spoil the whole weight sum.
  if (x == 0.0f) return 1.0f;
  const float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

// Negative for distances between 1 and 2, so a resampled value can leave 0..255; `to_byte` clamps
// it.
float lanczos3(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }
float triangle(float x) { return std::fabs(x) < 1.0f ? 1.0f - std::fabs(x) : 0.0f; }

// Taps of one output index: source start and weights (normalised).
struct Taps {
  // All weights lie in one flat vector. Each output has at least one tap, and its start plus count
  // never passes the source size, so the inner loops need no bounds checks.
  std::vector<uint32_t> start;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // count[o] weights for output o at offset[o]
  std::vector<size_t> offset;
};

Taps make_taps(uint32_t src, uint32_t dst, float (*kernel)(float), float support) {
  Taps t;
  t.start.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  // When shrinking, the kernel is stretched so that every source pixel contributes: 1000 to 250
  // gives 4, and Lanczos then reaches 12 source pixels each way. When enlarging it stays at 1 and
  // the kernel interpolates.
  const float scale = std::max(ratio, 1.0f);
  const float reach = support * scale;
  for (uint32_t o = 0; o < dst; ++o) {
    // Example for 4 pixels to 2 with the triangle filter: output 0 has centre 1.0 and reach 2, so
    // sources 0 to 2 are used. Around `pos` 0.5 they weigh 0.75, 0.75 and 0.25, which the sum 1.75
    // turns into about 0.43, 0.43 and 0.14.
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;  // in pixel-edge coordinates
    int64_t left = static_cast<int64_t>(std::floor(centre - reach));
    int64_t right = static_cast<int64_t>(std::ceil(centre + reach));
    // The clamps drop taps beyond the image edge but leave at least one; dividing by the sum later
    // makes up for the dropped ones.
    left = std::clamp<int64_t>(left, 0, int64_t{src} - 1);
    right = std::clamp<int64_t>(right, left + 1, int64_t{src});
    const float pos = centre - 0.5f;
    t.offset[o] = t.weights.size();
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      const float w = kernel((static_cast<float>(i) - pos) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    // Trim zero weights at both ends so that the inner loops stay short.
    size_t b = t.offset[o], e = t.weights.size();
    while (e - b > 1 && t.weights[b] == 0.0f) ++b, ++left;
    while (e - b > 1 && t.weights[e - 1] == 0.0f) --e;
    // Copied out because the vector is cut back to this output's offset before the kept weights
    // are appended again. `left` moved along with each weight dropped at the front, so `start`
    // still matches the first one kept.
    std::vector<float> kept(t.weights.begin() + static_cast<std::ptrdiff_t>(b),
                            t.weights.begin() + static_cast<std::ptrdiff_t>(e));
    t.weights.resize(t.offset[o]);
    // The trimmed weights were zero, so this sum also holds for the kept ones. If it is zero, the
    // first kept source pixel is taken as it is.
    if (sum != 0.0f) {
      for (float& w : kept) w /= sum;
    } else {
      std::fill(kept.begin(), kept.end(), 0.0f);
      kept[0] = 1.0f;
    }
    t.weights.insert(t.weights.end(), kept.begin(), kept.end());
    t.start[o] = static_cast<uint32_t>(left);
    t.count[o] = static_cast<uint32_t>(kept.size());
  }
  return t;
}

// Rounds halves up, so 254.5 gives 255. The range is checked before the cast because converting a
// float that does not fit the integer type is undefined.
inline uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 255.0f) return 255;
  const auto r = static_cast<uint32_t>(v);
  return static_cast<uint8_t>(v - static_cast<float>(r) >= 0.5f ? r + 1 : r);
}

// Both passes, one output row at a time: the vertical pass forms the row of the float
// intermediate (source width x 1, neither clamped nor rounded) and the horizontal pass turns it
// into output bytes at once. The values are exactly those of two whole-image passes, but the
// intermediate is one row per thread instead of source width x target height.
template <uint32_t C>
void resample_rows(const uint8_t* src, uint32_t sw, const Taps& vt, const Taps& ht, uint8_t* dst,
                   uint32_t dw, uint32_t dh) {
  const size_t row = size_t{sw} * C, drow = size_t{dw} * C;
  // Only an estimate, from the tap counts of the first row and column, for deciding whether
  // threads pay off. Reading element 0 needs a target that is not empty, which `resample_u8` has
  // checked.
  const size_t cost = row * vt.count[0] + drow * ht.count[0] + 1;
  parallel_bands(dh, cost, [&](size_t b, size_t e) {
    std::vector<float> mid(row);
    float* acc = mid.data();
    for (size_t oy = b; oy < e; ++oy) {
      const float* wv = vt.weights.data() + vt.offset[oy];
      for (uint32_t k = 0; k < vt.count[oy]; ++k) {
        const uint8_t* s = src + size_t{vt.start[oy] + k} * row;
        const float wk = wv[k];
        // The first tap assigns instead of adding, which clears what the previous output row left
        // in the buffer.
        if (k == 0)
          for (size_t i = 0; i < row; ++i) acc[i] = wk * static_cast<float>(s[i]);
        else
          for (size_t i = 0; i < row; ++i) acc[i] += wk * static_cast<float>(s[i]);
      }
      uint8_t* out = dst + oy * drow;
      if constexpr (C == 4) {
        // One pixel's four channels in one vector register: the same products and sums, in
        // the same order, as the per-channel loop below.
        typedef float Pixel __attribute__((vector_size(16)));
        for (uint32_t ox = 0; ox < dw; ++ox) {
          const float* w = ht.weights.data() + ht.offset[ox];
          const float* m = acc + size_t{ht.start[ox]} * 4;
          Pixel sum = {0.0f, 0.0f, 0.0f, 0.0f};
          for (uint32_t k = 0; k < ht.count[ox]; ++k) {
            Pixel v;
            std::memcpy(&v, m + size_t{k} * 4, sizeof v);
            const Pixel wk = {w[k], w[k], w[k], w[k]};
            sum += wk * v;
          }
          for (uint32_t c = 0; c < 4; ++c) out[size_t{ox} * 4 + c] = to_byte(sum[c]);
        }
      } else {
        for (uint32_t ox = 0; ox < dw; ++ox) {
          const float* w = ht.weights.data() + ht.offset[ox];
          const float* m = acc + size_t{ht.start[ox]} * C;
          float sum[C] = {};
          for (uint32_t k = 0; k < ht.count[ox]; ++k)
            for (uint32_t c = 0; c < C; ++c) sum[c] += w[k] * m[k * C + c];
          for (uint32_t c = 0; c < C; ++c) out[size_t{ox} * C + c] = to_byte(sum[c]);
        }
      }
    }
  });
}

}  // namespace

// `src` must hold sw * sh * channels bytes and `dst` room for dw * dh * channels. They must not
// overlap, as output rows are written while others still read the source. With any side zero,
// `dst` is left untouched.
void resample_u8(const uint8_t* src, uint32_t sw, uint32_t sh, uint32_t channels, uint8_t* dst,
                 uint32_t dw, uint32_t dh, ResampleFilter filter) {
  if (!sw || !sh || !dw || !dh) return;
  float (*kernel)(float) = filter == ResampleFilter::Lanczos3 ? lanczos3 : triangle;
  const float support = filter == ResampleFilter::Lanczos3 ? 3.0f : 1.0f;
  const Taps vt = make_taps(sh, dh, kernel, support);
  const Taps ht = make_taps(sw, dw, kernel, support);
  switch (channels) {
    case 1: resample_rows<1>(src, sw, vt, ht, dst, dw, dh); break;
    case 2: resample_rows<2>(src, sw, vt, ht, dst, dw, dh); break;
    case 3: resample_rows<3>(src, sw, vt, ht, dst, dw, dh); break;
    default: resample_rows<4>(src, sw, vt, ht, dst, dw, dh); break;
  }
}

namespace {

template <class Img>
Img resized(const Img& img, uint32_t channels, uint32_t w, uint32_t h, ResampleFilter filter) {
  Img out;
  if (!w || !h) return out;
  out.width = w;
  out.height = h;
  resize_fresh(out.data, size_t{w} * h * channels);
  // A source without pixels gives an image of the requested size filled with zeros, whereas a zero
  // target side gives an empty 0 x 0 one.
  if (!img.width || !img.height) return out;
  resample_u8(img.data.data(), img.width, img.height, channels, out.data.data(), w, h, filter);
  return out;
}

template <class Img>
Img cropped(const Img& img, uint32_t bytes_per_pixel, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  Img out;
  // The origin is clamped first so that the subtractions below cannot wrap. With width 100, x 90
  // and w 20 give 10 columns, and x 150 gives none.
  x = std::min(x, img.width);
  y = std::min(y, img.height);
  w = std::min(w, img.width - x);
  h = std::min(h, img.height - y);
  out.width = w;
  out.height = h;
  out.data.resize(size_t{w} * h * bytes_per_pixel);
  for (uint32_t r = 0; r < h; ++r)
    std::memcpy(out.data.data() + size_t{r} * w * bytes_per_pixel,
                img.data.data() + (size_t{y + r} * img.width + x) * bytes_per_pixel,
                size_t{w} * bytes_per_pixel);
  return out;
}

}  // namespace

RgbPixels to_rgb8(const DecodedImage& image) { return convert<RgbPixels>(image, 3); }
RgbaPixels to_rgba8(const DecodedImage& image) { return convert<RgbaPixels>(image, 4); }

RgbPixels rgba_to_rgb(const RgbaPixels& image) {
  RgbPixels out;
  out.width = image.width;
  out.height = image.height;
  const size_t n = size_t{image.width} * image.height;
  out.data.resize(n * 3);
  // Alpha is dropped without blending, so a transparent pixel shows its stored colour.
  for (size_t i = 0; i < n; ++i) std::memcpy(&out.data[i * 3], &image.data[i * 4], 3);
  return out;
}

DecodedImage crop(const DecodedImage& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  DecodedImage out = cropped(image, image.bytes_per_pixel(), x, y, w, h);
  // `cropped` sets only size and bytes; without these two the samples would be read in the wrong
  // format.
  out.layout = image.layout;
  out.bit_depth = image.bit_depth;
  return out;
}
GrayMask crop(const GrayMask& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return cropped(image, 1, x, y, w, h);
}
RgbPixels crop(const RgbPixels& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return cropped(image, 3, x, y, w, h);
}
RgbaPixels crop(const RgbaPixels& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return cropped(image, 4, x, y, w, h);
}

GrayMask resize_lanczos3(const GrayMask& image, uint32_t width, uint32_t height) {
  return resized(image, 1, width, height, ResampleFilter::Lanczos3);
}
RgbPixels resize_lanczos3(const RgbPixels& image, uint32_t width, uint32_t height) {
  return resized(image, 3, width, height, ResampleFilter::Lanczos3);
}
RgbaPixels resize_lanczos3(const RgbaPixels& image, uint32_t width, uint32_t height) {
  return resized(image, 4, width, height, ResampleFilter::Lanczos3);
}
GrayMask resize_triangle(const GrayMask& image, uint32_t width, uint32_t height) {
  return resized(image, 1, width, height, ResampleFilter::Triangle);
}
RgbPixels resize_triangle(const RgbPixels& image, uint32_t width, uint32_t height) {
  return resized(image, 3, width, height, ResampleFilter::Triangle);
}
RgbaPixels resize_triangle(const RgbaPixels& image, uint32_t width, uint32_t height) {
  return resized(image, 4, width, height, ResampleFilter::Triangle);
}

GrayMask gaussian_blur_gray(const GrayMask& mask, float sigma) {
  // Written as a negation so that NaN is caught along with zero and negative values.
  if (!(sigma > 0.0f)) sigma = 1.0f;
  GrayMask out;
  out.width = mask.width;
  out.height = mask.height;
  const uint32_t w = mask.width, h = mask.height;
  out.data.resize(size_t{w} * h);
  if (!w || !h) return out;
  // Three sigmas each way, and at least one pixel: sigma 1.5 gives radius 5 and 11 weights.
  const int r = std::max(1, static_cast<int>(std::ceil(3.0f * sigma)));
  std::vector<float> kernel(static_cast<size_t>(2 * r + 1));
  for (int d = -r; d <= r; ++d)
    kernel[static_cast<size_t>(d + r)] =
        std::exp(-static_cast<float>(d * d) / (2.0f * sigma * sigma));
  // Borders clip the kernel; each output normalises by the weights it used.
  auto weights_sum = [&](int lo, int hi) {
    float s = 0.0f;
    for (int d = lo; d <= hi; ++d) s += kernel[static_cast<size_t>(d + r)];
    return s;
  };
  // Kept as floats so that rounding happens once, after the second pass.
  std::vector<float> mid(size_t{w} * h);
  parallel_bands(h, size_t{w} * (2 * r + 1), [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // `lo` is at most 0 and `hi` at least 0, so the centre weight of 1 is always included and
        // the divisor is never zero. In row 0 `lo` is 0 and only rows below contribute.
        const int lo = -std::min<int>(r, static_cast<int>(y));
        const int hi = std::min<int>(r, static_cast<int>(h - 1 - y));
        float acc = 0.0f;
        // A negative `d` wraps when cast to size_t, but the unsigned addition wraps back, so y 5
        // with d -2 reads row 3.
        for (int d = lo; d <= hi; ++d)
          acc += kernel[static_cast<size_t>(d + r)] *
                 static_cast<float>(mask.data[(y + static_cast<size_t>(d)) * w + x]);
        mid[y * w + x] = acc / weights_sum(lo, hi);
      }
  });
  // Starts only once `parallel_bands` has returned from the vertical pass, so every row of `mid`
  // it reads is complete.
  parallel_bands(h, size_t{w} * (2 * r + 1), [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const int lo = -std::min<int>(r, static_cast<int>(x));
        const int hi = std::min<int>(r, static_cast<int>(w - 1 - x));
        float acc = 0.0f;
        for (int d = lo; d <= hi; ++d)
          acc += kernel[static_cast<size_t>(d + r)] * mid[y * w + x + static_cast<size_t>(d)];
        out.data[y * w + x] = to_byte(acc / weights_sum(lo, hi));
      }
  });
  return out;
}

}  // namespace morla
