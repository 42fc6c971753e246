/*
 * Decodes PNG bytes into Image samples. The signature is checked, read_png builds a Leptonica
 * picture, normalise reduces it to 1-bit, 8-bit or 32-bit RGB, and the rows are then copied into
 * samples in those three layouts.
 */
#include "pdf/image.hpp"

#include <leptonica/allheaders.h>

#include <memory>

#include "pdf/image_read.hpp"

namespace kestrum::pdf {
namespace {

// A colour map is removed first, so the depth test below sees the grey or RGB form the map turns
// into.
PixPtr normalise(PixPtr pix) {
  if (pixGetColormap(pix.get())) pix.reset(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
  // A failed conversion leaves a null picture, which decode_png reports as unreadable.
  if (!pix) return pix;
  int d = pixGetDepth(pix.get());
  if (d == 32 && pixGetSpp(pix.get()) == 4)
    pix.reset(pixAlphaBlendUniform(pix.get(), 0xffffff00));
  else if (d == 2 || d == 4 || d == 16)
    pix.reset(pixConvertTo8(pix.get(), 0));
  return pix;
}

}  // namespace

Image decode_png(std::string_view data) {
  if (data.size() < 8 || data.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8))
    throw RuntimeError("not a PNG image");
  PixPtr pix = read_png(data);
  if (!pix) throw RuntimeError("unreadable PNG image");
  pix = normalise(std::move(pix));
  if (!pix) throw RuntimeError("unreadable PNG image");

  Image img;
  img.width = pixGetWidth(pix.get());
  img.height = pixGetHeight(pix.get());
  const int depth = pixGetDepth(pix.get());
  // Only depth 1 keeps 1 bit; depths 8 and 32 give 8 bits per component.
  img.bits = depth == 1 ? 1 : 8;
  img.components = depth == 32 ? 3 : 1;
  // Rows are rounded up to whole bytes: a 1-bit row 10 pixels wide takes (10+7)/8 = 2 bytes, and
  // an RGB row 10 pixels wide takes 30 bytes.
  const size_t row = (static_cast<size_t>(img.width) * img.components * img.bits + 7) / 8;
  img.samples.reserve(row * img.height);
  const l_int32 wpl = pixGetWpl(pix.get());
  const l_uint32* lines = pixGetData(pix.get());
  for (int y = 0; y < img.height; ++y) {
    const l_uint32* line = lines + static_cast<size_t>(y) * wpl;
    if (depth == 32) {
      for (int x = 0; x < img.width; ++x) {
        l_int32 r, g, b;
        extractRGBValues(line[x], &r, &g, &b);
        img.samples += static_cast<char>(r), img.samples += static_cast<char>(g);
        img.samples += static_cast<char>(b);
      }
    } else if (depth == 8) {
      for (int x = 0; x < img.width; ++x) img.samples += static_cast<char>(GET_DATA_BYTE(line, x));
    } else {
      // Leptonica's 1 is a black pixel, DeviceGray's 1 is white.
      for (size_t byte = 0; byte < row; ++byte) {
        unsigned v = 0;
        for (int bit = 0; bit < 8; ++bit) {
          int x = static_cast<int>(byte * 8 + bit);
          // Padding bits past the width are set to 1 (white); for a width of 10, the second byte
          // holds 2 pixel bits followed by six 1 bits.
          unsigned white = x < img.width ? !GET_DATA_BIT(line, x) : 1;
          v = (v << 1) | white;
        }
        img.samples += static_cast<char>(v);
      }
    }
  }
  return img;
}

}  // namespace kestrum::pdf
