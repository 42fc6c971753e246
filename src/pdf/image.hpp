// Raster images for PDF pages: decoded once into the samples a PDF image
// XObject carries (1-bit or 8-bit grey, or 8-bit RGB), top row first.
#pragma once
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::pdf {

struct Image {
  int width = 0;
  int height = 0;
  int bits = 8;        // 1 or 8 bits per component
  int components = 1;  // 1 (DeviceGray) or 3 (DeviceRGB)
  // Rows of ceil(width * components * bits / 8) bytes each. For 1-bit grey a
  // 0 bit is black and a 1 bit is white, as DeviceGray reads it.
  std::string samples;
};

// Decodes a PNG file held in memory. Bilevel PNGs stay 1-bit, grey and
// palette images of up to 8 bits become 8-bit grey or RGB, 16-bit samples are
// cut to 8 bits, and transparency is blended over white. Throws RuntimeError
// for data that is not a readable PNG.
KESTRUM_API Image decode_png(std::string_view data);

}  // namespace kestrum::pdf
