// Image codec facilities shared by every engine stage: conversion to 8-bit RGB and RGBA,
// cropping, separable Lanczos3 and triangle resampling, and Gaussian blur of 8-bit masks.
//
// Resampling (both filters): output index o of a pass maps to the source position
// (o + 0.5) * (source size / target size) - 0.5. When enlarging, the taps are the source pixels
// within the filter's support (3 for Lanczos3, 1 for triangle) of that position; when shrinking,
// the kernel is widened by the scale factor so that every source pixel contributes. Taps are
// clipped to the image and their weights normalised to sum 1. The passes run vertical first into
// a 32-bit float intermediate that is neither clamped nor rounded, then horizontal; each final
// value is clamped to 0..255 and rounded half away from zero. Lanczos3 weights are
// sinc(d) * sinc(d / 3); triangle weights are 1 - |d|.
#pragma once

#include <cstdint>

#include "inference/imaging/decode.h"
#include "inference/core/image.h"

namespace morla {

// Alpha is dropped without compositing (transparent pixels keep their stored colour), grey is
// copied into the three channels, 16-bit samples are scaled to 8 bits (rounded).
RgbPixels to_rgb8(const DecodedImage& image);
// As to_rgb8; images without alpha become opaque.
RgbaPixels to_rgba8(const DecodedImage& image);
RgbPixels rgba_to_rgb(const RgbaPixels& image);

// Copies the rectangle (x, y, w, h); the caller keeps it inside the image (it is clipped if not).
DecodedImage crop(const DecodedImage& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
GrayMask crop(const GrayMask& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
RgbPixels crop(const RgbPixels& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
RgbaPixels crop(const RgbaPixels& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

enum class ResampleFilter : uint8_t { Lanczos3, Triangle };

// The resampler behind every resize: `channels` interleaved 8-bit samples per pixel, src of
// sw x sh into dst of dw x dh (both tightly packed). Channels are independent.
void resample_u8(const uint8_t* src, uint32_t sw, uint32_t sh, uint32_t channels, uint8_t* dst,
                 uint32_t dw, uint32_t dh, ResampleFilter filter);

// Lanczos3 resampling to width x height. Channels are resampled independently (RGBA is not
// premultiplied here; export does that itself). A zero target size gives an empty image.
GrayMask resize_lanczos3(const GrayMask& image, uint32_t width, uint32_t height);
RgbPixels resize_lanczos3(const RgbPixels& image, uint32_t width, uint32_t height);
RgbaPixels resize_lanczos3(const RgbaPixels& image, uint32_t width, uint32_t height);

// Triangle (bilinear) resampling, same conventions.
GrayMask resize_triangle(const GrayMask& image, uint32_t width, uint32_t height);
RgbPixels resize_triangle(const RgbPixels& image, uint32_t width, uint32_t height);
RgbaPixels resize_triangle(const RgbaPixels& image, uint32_t width, uint32_t height);

// Separable Gaussian blur of an 8-bit mask: kernel exp(-d^2 / (2 sigma^2)) over the taps within
// ceil(3 * sigma) (at least one each side), normalised over the taps inside the image; 32-bit
// float passes, result rounded half away from zero. A sigma of 0 or less is taken as 1.
GrayMask gaussian_blur_gray(const GrayMask& mask, float sigma);

}  // namespace morla
