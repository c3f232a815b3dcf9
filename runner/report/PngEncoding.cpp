/*
 * Holds RGB pictures in memory and converts them to and from PNG through libpng's simplified API.
 * pngDataUrl chains encodePng and base64 to give text that can stand in an image's source
 * attribute. The pixel buffer is tightly packed, so its size must stay width * height * 3, which
 * encodePng checks before libpng reads it.
 */
#include "PngEncoding.h"

#include <png.h>

#include <cstring>

namespace runner {

RgbImage::RgbImage(int w, int h, Rgb fill) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 3) {
  for (std::size_t k = 0; k < pixels.size(); k += 3) {
    pixels[k] = fill.r;
    pixels[k + 1] = fill.g;
    pixels[k + 2] = fill.b;
  }
}

// No bounds check: x must lie in 0 to width - 1 and y in 0 to height - 1. The same holds for at.
void RgbImage::set(int x, int y, Rgb colour) {
  std::size_t k = (static_cast<std::size_t>(y) * width + x) * 3;
  pixels[k] = colour.r;
  pixels[k + 1] = colour.g;
  pixels[k + 2] = colour.b;
}

Rgb RgbImage::at(int x, int y) const {
  std::size_t k = (static_cast<std::size_t>(y) * width + x) * 3;
  return Rgb{pixels[k], pixels[k + 1], pixels[k + 2]};
}

bool encodePng(const RgbImage &image, std::vector<std::uint8_t> &png, std::string &error) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    error = "an empty or inconsistent picture";
    return false;
  }
  png_image header;
  std::memset(&header, 0, sizeof header);
  header.version = PNG_IMAGE_VERSION;
  header.width = static_cast<png_uint_32>(image.width);
  header.height = static_cast<png_uint_32>(image.height);
  header.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  const png_int_32 stride = image.width * 3;
  // With a null buffer libpng only reports the size needed; the second call then writes into a
  // buffer of that size.
  if (!png_image_write_to_memory(&header, nullptr, &size, 0, image.pixels.data(), stride, nullptr)) {
    error = header.message;
    png_image_free(&header);
    return false;
  }
  png.resize(size);
  if (!png_image_write_to_memory(&header, png.data(), &size, 0, image.pixels.data(), stride, nullptr)) {
    error = header.message;
    png_image_free(&header);
    return false;
  }
  // The second call stores the number of bytes really written in size, so the buffer is cut to it.
  png.resize(size);
  return true;
}

bool decodePng(const std::vector<std::uint8_t> &png, RgbImage &image, std::string &error) {
  png_image header;
  std::memset(&header, 0, sizeof header);
  header.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&header, png.data(), png.size())) {
    error = header.message;
    png_image_free(&header);
    return false;
  }
  // The format must be set between begin and finish, since it tells libpng what to convert to.
  // Without a background colour, transparent pixels are blended over the buffer's black fill. If
  // finishing fails, the caller's image has already been replaced.
  header.format = PNG_FORMAT_RGB;
  image = RgbImage(static_cast<int>(header.width), static_cast<int>(header.height));
  if (!png_image_finish_read(&header, nullptr, image.pixels.data(), 0, nullptr)) {
    error = header.message;
    png_image_free(&header);
    return false;
  }
  return true;
}

std::string base64(const std::uint8_t *bytes, std::size_t count) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((count + 2) / 3 * 4);
  for (std::size_t k = 0; k < count; k += 3) {
    const std::size_t left = count - k;
    // Three bytes form 24 bits, read out as four 6-bit digits. The single byte 0x4D gives digits
    // 19 and 16, then two pads: "TQ==".
    std::uint32_t group = static_cast<std::uint32_t>(bytes[k]) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(bytes[k + 1]) << 8;
    if (left > 2) group |= bytes[k + 2];
    text += kDigits[(group >> 18) & 63];
    text += kDigits[(group >> 12) & 63];
    text += left > 1 ? kDigits[(group >> 6) & 63] : '=';
    text += left > 2 ? kDigits[group & 63] : '=';
  }
  return text;
}

std::string pngDataUrl(const RgbImage &image) {
  std::vector<std::uint8_t> png;
  std::string error;
  if (!encodePng(image, png, error)) return std::string();
  return "data:image/png;base64," + base64(png.data(), png.size());
}

}  // namespace runner
