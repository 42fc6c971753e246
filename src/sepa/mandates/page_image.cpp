/*
 * Reads scanned page images through leptonica and keeps them as 8-bit grey. open checks the
 * declared size before decoding, then converts large pictures to grey in strips. fit, rotate_180,
 * scan and to_bilevel then work on that grey picture. Long loops call exit_gate::checkpoint, so a
 * fork or the process's exit only waits for the current strip or row.
 */
#include "sepa/mandates/page_image.hpp"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/exit_gate.hpp"
#include "core/read_file.hpp"
#include "core/slices.hpp"
#include "pdf/image_read.hpp"

namespace kestrum::sepa {

namespace {

// Well above an A4 page scanned at 600 dpi (35 million pixels): anything
// larger is no page scan, and decoding it would only tie up memory.
constexpr double kMaxPixels = 100e6;
// Limit for each side, checked as well as the total pixel count.
constexpr int kMaxSide = 30000;

using pdf::PixPtr;

// Takes ownership of a leptonica result and turns a null result into RuntimeError.
PixPtr checked(PIX* p) {
  if (p == nullptr) throw RuntimeError("image conversion failed");
  return PixPtr(p);
}

PixPtr grey_of(PIX* pix) {
  PixPtr colour;
  if (pixGetColormap(pix) != nullptr) {
    colour = checked(pixRemoveColormap(pix, REMOVE_CMAP_TO_FULL_COLOR));
    pix = colour.get();
  }
  if (pixGetDepth(pix) == 32) return checked(pixConvertRGBToGray(pix, 0.299f, 0.587f, 0.114f));
  return checked(pixConvertTo8(pix, 0));
}

// Each pixel's grey level depends on that pixel alone: a large picture is
// converted in strips of about a slice of pixels, with a checkpoint between,
// so that a fork or the process's exit waits for a strip, not the picture.
PixPtr to_grey(PIX* pix) {
  const int w = pixGetWidth(pix), h = pixGetHeight(pix);
  // Rows per strip: the slice size divided by the width, at least one. The max with 1 avoids
  // dividing by zero for a zero-width picture.
  const int rows = static_cast<int>(std::max<size_t>(1, kSliceSize / static_cast<size_t>(std::max(w, 1))));
  if (h <= rows) return grey_of(pix);
  // Left uninitialised because every row is filled from a strip below.
  PixPtr out = checked(pixCreateNoInit(w, h, 8));
  pixCopyResolution(out.get(), pix);
  // The output and each grey strip share width and depth, so their words per line must match. The
  // check below makes sure before the strip is copied as one block.
  const size_t wpl = static_cast<size_t>(pixGetWpl(out.get()));
  for (int y = 0; y < h; y += rows) {
    exit_gate::checkpoint();
    const int n = std::min(rows, h - y);
    BOX* box = boxCreate(0, y, w, n);
    if (box == nullptr) throw std::bad_alloc();
    PixPtr strip(pixClipRectangle(pix, box, nullptr));
    boxDestroy(&box);
    if (!strip) throw RuntimeError("image conversion failed");
    PixPtr grey = grey_of(strip.get());
    if (pixGetDepth(grey.get()) != 8 || pixGetWidth(grey.get()) != w || pixGetHeight(grey.get()) != n ||
        static_cast<size_t>(pixGetWpl(grey.get())) != wpl)
      throw RuntimeError("image conversion failed");
    // Each strip's rows, padding words included, are copied to row y onward of the output.
    std::memcpy(pixGetData(out.get()) + static_cast<size_t>(y) * wpl, pixGetData(grey.get()),
                static_cast<size_t>(n) * wpl * sizeof(l_uint32));
  }
  return out;
}

}  // namespace

PageImage PageImage::open(const std::string& path) {
  const std::string unreadable = "cannot identify image file '" + path + "'";
  std::string data;
  try {
    data = read_file(path);
  } catch (const OSError&) { throw OSError(0, unreadable); }
  PixPtr pix = pdf::read_image(data, [](int w, int h) {
    // Called with the declared size before the pixels are decoded. The product is taken as a
    // double: 20000 x 6000 is 120 million pixels and is refused, although each side is below
    // 30000.
    if (w > kMaxSide || h > kMaxSide || static_cast<double>(w) * h > kMaxPixels)
      throw ValueError("image too large for a page scan");
  });
  // A null picture means the data was not a readable image.
  if (!pix) throw OSError(0, unreadable);
  return PageImage(to_grey(pix.get()));
}

int PageImage::width() const { return pixGetWidth(pix_.get()); }
int PageImage::height() const { return pixGetHeight(pix_.get()); }

void PageImage::fit() {
  int w = width(), h = height();
  bool scale = false;
  if (w > kPageMaxWidth) {
    // Sizes are cut to whole pixels. A 2000 x 4000 image first becomes 1654 x 3308, then 1654 x
    // 2339/3308 = 1169.5, cut to 1169 x 2339.
    h = static_cast<int>(h * (static_cast<double>(kPageMaxWidth) / w));
    w = kPageMaxWidth;
    scale = true;
  }
  if (h > kPageMaxHeight) {
    w = static_cast<int>(w * (static_cast<double>(kPageMaxHeight) / h));
    h = kPageMaxHeight;
    scale = true;
  }
  // An image already inside both bounds is never rescaled.
  if (!scale) return;
  pix_ = checked(pixScaleToSize(pix_.get(), w, h));
}

void PageImage::rotate_180() { pix_ = checked(pixRotate180(nullptr, pix_.get())); }

std::optional<Code39Scan> PageImage::scan() const {
  // pixThresholdToBinary sets a pixel to 1 when its grey value is below 128, so dark pixels become
  // 1.
  PixPtr binary = checked(pixThresholdToBinary(pix_.get(), 128));  // 1 = black: grey below 128
  int w = width(), h = height();
  // One byte per pixel, row after row with row 0 at the top, as scan_code39 takes them.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  l_uint32* data = pixGetData(binary.get());
  int wpl = pixGetWpl(binary.get());
  for (int y = 0; y < h; ++y) {
    exit_gate::checkpoint();
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    // GET_DATA_BIT reads pixel x of a packed leptonica row, most significant bit first within each
    // 32-bit word.
    for (int x = 0; x < w; ++x) pixels[static_cast<std::size_t>(y) * w + x] = GET_DATA_BIT(line, x);
  }
  return scan_code39(w, h, pixels);
}

pdf::Image PageImage::to_bilevel() const {
  // In leptonica's 1-bit pictures a set bit is black, so it is inverted below.
  PixPtr binary = checked(pixDitherToBinary(pix_.get()));
  pdf::Image img;
  img.width = width();
  img.height = height();
  img.bits = 1;
  img.components = 1;
  // Rows are rounded up to whole bytes: a width of 1654 needs 207 bytes, and the 2 spare bits stay
  // 0.
  std::size_t stride = (static_cast<std::size_t>(img.width) + 7) / 8;
  img.samples.assign(stride * static_cast<std::size_t>(img.height), '\0');
  l_uint32* data = pixGetData(binary.get());
  int wpl = pixGetWpl(binary.get());
  for (int y = 0; y < img.height; ++y) {
    exit_gate::checkpoint();
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    char* row = img.samples.data() + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < img.width; ++x)
      if (!GET_DATA_BIT(line, x)) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));  // white
  }
  return img;
}

}  // namespace kestrum::sepa
