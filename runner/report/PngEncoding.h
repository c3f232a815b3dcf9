// Figures as PNG, encoded by libpng, and inlined into a page as base64 data URLs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ColourMapping.h"

namespace runner {

// An 8-bit RGB picture, rows top first, three bytes a pixel.
struct RgbImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;

  RgbImage() = default;
  RgbImage(int w, int h, Rgb fill = Rgb{});
  void set(int x, int y, Rgb colour);
  Rgb at(int x, int y) const;
};

// The picture as a PNG file's bytes; false with libpng's message when it cannot be encoded.
bool encodePng(const RgbImage &image, std::vector<std::uint8_t> &png, std::string &error);

// Decodes a PNG (any colour type) into RGB; false with libpng's message on a damaged file.
bool decodePng(const std::vector<std::uint8_t> &png, RgbImage &image, std::string &error);

// Base64 (RFC 4648, with padding) of bytes.
std::string base64(const std::uint8_t *bytes, std::size_t count);

// "data:image/png;base64,..." for the picture; empty when it cannot be encoded.
std::string pngDataUrl(const RgbImage &image);

}  // namespace runner
