// Limited decoding on libpng, libjpeg-turbo and libwebp.
//
// libpng and libjpeg report fatal errors through longjmp. Each decoder keeps all of its state in
// one struct that lives in the caller's frame, and the function that calls setjmp holds no C++
// object of its own, so a longjmp skips nothing that needs destroying. The callbacks that the
// libraries call never throw (their texts go into fixed buffers); an exception of our own code
// between library calls (a refused pixel buffer) leaves through the state's destructor, which
// releases the library's structures, and becomes "Cannot read image: {}".
#include "inference/imaging/decode.h"

#include "inference/core/memory_hint.h"

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

namespace morla {
namespace {

Error read_error(const std::string& text) { return fail("Cannot read image: " + text); }

std::string to_text(uint64_t v) { return std::to_string(v); }

// A library's error text, kept without allocating: it is written from inside the library.
struct ErrorText {
  char text[JMSG_LENGTH_MAX > 256 ? JMSG_LENGTH_MAX : 256] = {};

  void set(const char* message) noexcept { std::snprintf(text, sizeof text, "%s", message); }
  bool empty() const noexcept { return text[0] == '\0'; }
};

enum class Format { Png, Jpeg, WebP, Unknown };

Format guess_format(std::span<const uint8_t> b, std::string& other) {
  auto starts = [&](std::initializer_list<uint8_t> sig, size_t at = 0) {
    if (b.size() < at + sig.size()) return false;
    size_t i = at;
    for (uint8_t s : sig)
      if (b[i++] != s) return false;
    return true;
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
  if (starts({0xFF, 0xD8, 0xFF})) return Format::Jpeg;
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return Format::WebP;
  // Formats that are recognised only to name them in the refusal.
  if (starts({'G', 'I', 'F', '8'})) other = "GIF";
  else if (starts({'B', 'M'})) other = "BMP";
  else if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A})) other = "TIFF";
  else if (starts({'f', 't', 'y', 'p'}, 4)) other = "HEIF/AVIF";
  else if (starts({0x00, 0x00, 0x01, 0x00})) other = "ICO";
  return Format::Unknown;
}

// Checks the sides against the limits.
Status check_sides(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0)
    return fail("The image has no pixels (" + to_text(width) + " x " + to_text(height) + ")");
  if (width > kDecodeMaxWidth || height > kDecodeMaxHeight)
    return fail("The image is " + to_text(width) + " x " + to_text(height) +
                " pixels, larger than the limit of " + to_text(kDecodeMaxWidth) + " x " +
                to_text(kDecodeMaxHeight));
  return ok_status();
}

// Checks the sides and reserves the pixel buffer against the allowance. Returns the bytes left
// for the decoder's own working memory, or an error text.
Result<uint64_t> check_limits(uint64_t width, uint64_t height, uint64_t bytes_per_pixel) {
  if (Status sides = check_sides(width, height); !sides) return std::move(sides).take_error();
  const uint64_t pixels = width * height * bytes_per_pixel;
  if (pixels > kDecodeMemoryAllowance)
    return fail("Decoding needs " + to_text(pixels) + " bytes, more than the memory limit of " +
                to_text(kDecodeMemoryAllowance) + " bytes");
  return kDecodeMemoryAllowance - pixels;
}

// ---------------------------------------------------------------- PNG

struct PngState {
  std::span<const uint8_t> input;
  size_t offset = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  DecodedImage image;
  std::vector<png_bytep> rows;
  std::string error;          // our own texts (limits)
  ErrorText library_error;    // libpng's

  PngState() = default;
  PngState(const PngState&) = delete;
  PngState& operator=(const PngState&) = delete;
  ~PngState() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void png_on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  state->library_error.set(message ? message : "PNG error");
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

void png_on_read(png_structp png, png_bytep out, size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (state->input.size() - state->offset < length) png_error(png, "Truncated PNG data");
  std::memcpy(out, state->input.data() + state->offset, length);
  state->offset += length;
}

// Reads the chunks up to the image data. Called under the caller's setjmp.
void png_start(PngState* s) {
  png_set_read_fn(s->png, s, png_on_read);
  png_read_info(s->png, s->info);
}

// Returns false on a libpng error (text in state->library_error).
bool png_header_body(PngState* s, ImageSize* size) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_start(s);
  size->width = png_get_image_width(s->png, s->info);
  size->height = png_get_image_height(s->png, s->info);
  return true;
}

// Returns false on a libpng error (text in state->error) or a limit (text in state->error).
bool png_decode_body(PngState* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_start(s);
  const png_uint_32 width = png_get_image_width(s->png, s->info);
  const png_uint_32 height = png_get_image_height(s->png, s->info);
  const int depth = png_get_bit_depth(s->png, s->info);
  const int colour = png_get_color_type(s->png, s->info);
  const bool trns = png_get_valid(s->png, s->info, PNG_INFO_tRNS) != 0;

  // Keep the stored layout, widening palettes and sub-byte grey to 8 bits.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
  if (trns) png_set_tRNS_to_alpha(s->png);
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(s->png);
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);

  const int out_channels = png_get_channels(s->png, s->info);
  const int out_depth = png_get_bit_depth(s->png, s->info);
  switch (out_channels) {
    case 1: s->image.layout = PixelLayout::Gray; break;
    case 2: s->image.layout = PixelLayout::GrayAlpha; break;
    case 3: s->image.layout = PixelLayout::Rgb; break;
    case 4: s->image.layout = PixelLayout::Rgba; break;
    default: png_error(s->png, "Unsupported PNG channel count");
  }
  s->image.bit_depth = static_cast<uint8_t>(out_depth == 16 ? 16 : 8);
  s->image.width = width;
  s->image.height = height;
  const uint64_t bpp = static_cast<uint64_t>(out_channels) * (out_depth == 16 ? 2 : 1);
  const size_t rowbytes = png_get_rowbytes(s->png, s->info);
  if (rowbytes != width * bpp) png_error(s->png, "Unexpected PNG row size");
  {
    auto left = check_limits(width, height, bpp);
    if (!left) {
      s->error = left.error();
      return false;
    }
    // libpng itself holds about two rows while it decodes.
    if (*left < 2 * rowbytes + (uint64_t{height} * sizeof(png_bytep))) {
      s->error = "Decoding needs more than the memory limit of " + to_text(kDecodeMemoryAllowance) +
                 " bytes";
      return false;
    }
  }
  // The buffer is reserved whole but filled row by row, so a file that claims a large image and
  // then ends early only ever touches the rows it really holds.
  s->image.data.reserve(static_cast<size_t>(rowbytes) * height);
  prefer_huge_pages(s->image.data.data(), s->image.data.capacity());
  if (png_get_interlace_type(s->png, s->info) == PNG_INTERLACE_NONE) {
    for (png_uint_32 y = 0; y < height; ++y) {
      s->image.data.resize(size_t{y + 1} * rowbytes);
      png_read_row(s->png, s->image.data.data() + size_t{y} * rowbytes, nullptr);
    }
  } else {
    s->image.data.resize(static_cast<size_t>(rowbytes) * height);
    s->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) s->rows[y] = s->image.data.data() + size_t{y} * rowbytes;
    png_read_image(s->png, s->rows.data());
  }
  png_read_end(s->png, nullptr);
  return true;
}

Status open_png(PngState& state, std::span<const uint8_t> bytes) {
  state.input = bytes;
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_on_error, png_on_warning);
  if (!state.png) return read_error("Cannot create the PNG reader");
  state.info = png_create_info_struct(state.png);
  if (!state.info) return read_error("Cannot create the PNG reader");
  return ok_status();
}

Result<DecodedImage> decode_png(std::span<const uint8_t> bytes) {
  PngState state;
  if (Status opened = open_png(state, bytes); !opened) return std::move(opened).take_error();
  if (!png_decode_body(&state)) {
    return read_error(state.library_error.empty() ? state.error : state.library_error.text);
  }
  return std::move(state.image);
}

Result<ImageSize> png_size(std::span<const uint8_t> bytes) {
  PngState state;
  if (Status opened = open_png(state, bytes); !opened) return std::move(opened).take_error();
  ImageSize size;
  if (!png_header_body(&state, &size)) return read_error(state.library_error.text);
  return size;
}

// ---------------------------------------------------------------- JPEG

struct JpegState {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  std::jmp_buf jump{};
  std::span<const uint8_t> input;
  DecodedImage image;
  std::vector<uint8_t> cmyk_row;
  std::string error;        // our own texts (limits, truncation)
  ErrorText library_error;  // libjpeg's
  bool created = false;

  JpegState() = default;
  JpegState(const JpegState&) = delete;
  JpegState& operator=(const JpegState&) = delete;
  ~JpegState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

void jpeg_on_error(j_common_ptr cinfo) {
  auto* state = static_cast<JpegState*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, state->library_error.text);
  std::longjmp(state->jump, 1);
}

void jpeg_on_message(j_common_ptr cinfo, int level) {
  // Most warnings describe damage a viewer shows anyway; data that ends early is refused.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_on_error(cinfo);
}

// Reads the markers up to the first scan. Called under the caller's setjmp.
void jpeg_start(JpegState* s) {
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  jpeg_mem_src(&s->cinfo, s->input.data(), static_cast<unsigned long>(s->input.size()));
  jpeg_read_header(&s->cinfo, TRUE);
}

bool jpeg_header_body(JpegState* s, ImageSize* size) {
  if (setjmp(s->jump)) return false;
  jpeg_start(s);
  size->width = s->cinfo.image_width;
  size->height = s->cinfo.image_height;
  return true;
}

bool jpeg_decode_body(JpegState* s) {
  if (setjmp(s->jump)) return false;
  jpeg_start(s);
  const J_COLOR_SPACE in = s->cinfo.jpeg_color_space;
  const bool cmyk = in == JCS_CMYK || in == JCS_YCCK;
  const bool grey = in == JCS_GRAYSCALE;
  s->cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  const uint64_t bpp = grey ? 1 : 3;
  {
    auto left = check_limits(s->cinfo.image_width, s->cinfo.image_height, bpp);
    if (!left) {
      s->error = left.error();
      return false;
    }
    // The library's memory manager refuses work beyond what is left of the allowance.
    s->cinfo.mem->max_memory_to_use = static_cast<long>(*left);
  }
  jpeg_start_decompress(&s->cinfo);
  const uint32_t w = s->cinfo.output_width, h = s->cinfo.output_height;
  s->image.width = w;
  s->image.height = h;
  s->image.bit_depth = 8;
  s->image.layout = grey ? PixelLayout::Gray : PixelLayout::Rgb;
  s->image.data.reserve(size_t{w} * h * bpp);  // filled scanline by scanline, as for PNG
  prefer_huge_pages(s->image.data.data(), s->image.data.capacity());
  if (cmyk) s->cmyk_row.resize(size_t{w} * 4);
  // Adobe's writers store CMYK inverted.
  const bool inverted = s->cinfo.saw_Adobe_marker;
  while (s->cinfo.output_scanline < h) {
    const uint32_t y = s->cinfo.output_scanline;
    s->image.data.resize(size_t{y + 1} * w * bpp);
    uint8_t* out = s->image.data.data() + size_t{y} * w * bpp;
    JSAMPROW row = cmyk ? s->cmyk_row.data() : out;
    if (jpeg_read_scanlines(&s->cinfo, &row, 1) != 1) {
      s->error = "Truncated JPEG data";
      return false;
    }
    if (cmyk) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = s->cmyk_row.data() + size_t{x} * 4;
        uint32_t c = p[0], m = p[1], yy = p[2], k = p[3];
        if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
        out[x * 3 + 0] = static_cast<uint8_t>((c * k + 127) / 255);
        out[x * 3 + 1] = static_cast<uint8_t>((m * k + 127) / 255);
        out[x * 3 + 2] = static_cast<uint8_t>((yy * k + 127) / 255);
      }
    }
  }
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

void prepare_jpeg(JpegState& state, std::span<const uint8_t> bytes) {
  state.input = bytes;
  state.cinfo.err = jpeg_std_error(&state.err);
  state.err.error_exit = jpeg_on_error;
  state.err.emit_message = jpeg_on_message;
  state.cinfo.client_data = &state;
}

Result<DecodedImage> decode_jpeg(std::span<const uint8_t> bytes) {
  JpegState state;
  prepare_jpeg(state, bytes);
  if (!jpeg_decode_body(&state)) {
    return read_error(state.library_error.empty() ? state.error : state.library_error.text);
  }
  return std::move(state.image);
}

Result<ImageSize> jpeg_size(std::span<const uint8_t> bytes) {
  JpegState state;
  prepare_jpeg(state, bytes);
  ImageSize size;
  if (!jpeg_header_body(&state, &size)) return read_error(state.library_error.text);
  return size;
}

// ---------------------------------------------------------------- WebP

const char* webp_status_text(VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_OUT_OF_MEMORY: return "Out of memory";
    case VP8_STATUS_INVALID_PARAM: return "Invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "Damaged WebP data";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "Unsupported WebP feature (animation)";
    case VP8_STATUS_SUSPENDED: return "Decoding suspended";
    case VP8_STATUS_USER_ABORT: return "Decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "Truncated WebP data";
    default: return "WebP error";
  }
}

Result<WebPBitstreamFeatures> webp_features(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return read_error(webp_status_text(status));
  if (features.has_animation) return read_error(webp_status_text(VP8_STATUS_UNSUPPORTED_FEATURE));
  return features;
}

Result<ImageSize> webp_size(std::span<const uint8_t> bytes) {
  Result<WebPBitstreamFeatures> features = webp_features(bytes);
  if (!features) return std::move(features).take_error();
  return ImageSize{static_cast<uint32_t>(features->width), static_cast<uint32_t>(features->height)};
}

Result<DecodedImage> decode_webp(std::span<const uint8_t> bytes) {
  Result<WebPBitstreamFeatures> read = webp_features(bytes);
  if (!read) return std::move(read).take_error();
  const WebPBitstreamFeatures& features = *read;
  const uint32_t bpp = features.has_alpha ? 4 : 3;
  auto left = check_limits(static_cast<uint32_t>(features.width),
                           static_cast<uint32_t>(features.height), bpp);
  if (!left) return read_error(left.error());
  // libwebp's own working memory: a 32-bit ARGB copy of the whole image for lossless files, an
  // alpha plane for lossy files with alpha.
  const uint64_t pixels = uint64_t(features.width) * uint64_t(features.height);
  const uint64_t working = features.format == 2 ? pixels * 4 : features.has_alpha ? pixels : 0;
  if (working > *left)
    return read_error("Decoding needs more than the memory limit of " +
                      to_text(kDecodeMemoryAllowance) + " bytes");
  DecodedImage image;
  image.width = static_cast<uint32_t>(features.width);
  image.height = static_cast<uint32_t>(features.height);
  image.layout = features.has_alpha ? PixelLayout::Rgba : PixelLayout::Rgb;
  image.bit_depth = 8;
  resize_fresh(image.data, size_t{image.width} * image.height * bpp);
  const int stride = static_cast<int>(image.width * bpp);
  const uint8_t* done =
      features.has_alpha
          ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.data.data(), image.data.size(), stride)
          : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.data.data(), image.data.size(), stride);
  if (!done) return read_error("Damaged or truncated WebP data");
  return image;
}

}  // namespace

uint16_t DecodedImage::sample16(size_t i) const {
  uint16_t v;
  std::memcpy(&v, data.data() + i * 2, 2);
  return v;
}

namespace {

// Recognises the format and hands the bytes to the matching reader (`png`, `jpeg`, `webp`).
template <class T, class Png, class Jpeg, class WebP>
Result<T> by_format(std::span<const uint8_t> bytes, Png png, Jpeg jpeg, WebP webp) {
  try {
    std::string other;
    switch (guess_format(bytes, other)) {
      case Format::Png: return png(bytes);
      case Format::Jpeg: return jpeg(bytes);
      case Format::WebP: return webp(bytes);
      case Format::Unknown: break;
    }
    if (!other.empty()) return read_error("The image format " + other + " is not supported");
    return read_error("The image format could not be determined");
  } catch (const std::bad_alloc&) {
    // The decoder's structures have been released on the way out.
    return read_error("Not enough memory to decode the image");
  }
}

}  // namespace

Result<DecodedImage> decode_image_limited(std::span<const uint8_t> bytes) {
  return by_format<DecodedImage>(bytes, decode_png, decode_jpeg, decode_webp);
}

Result<ImageSize> read_image_size(std::span<const uint8_t> bytes) {
  Result<ImageSize> size = by_format<ImageSize>(bytes, png_size, jpeg_size, webp_size);
  if (!size) return size;
  if (Status sides = check_sides(size->width, size->height); !sides) return read_error(sides.error());
  return size;
}

}  // namespace morla
