// Scanned mandate pages (PNG, JPEG, TIFF, BMP) through leptonica: grey
// levels, fitting into an A4 page at 200 dpi, turning, the two-level pixels
// the bar-code scanner reads, and the dithered 1-bit picture that is stored.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "pdf/image.hpp"
#include "pdf/image_read.hpp"
#include "sepa/mandates/code39_scanner.hpp"

namespace kestrum::sepa {

// Bounds of a stored page picture (A4 at 200 dpi).
inline constexpr int kPageMaxWidth = 1654;
inline constexpr int kPageMaxHeight = 2339;

class KESTRUM_API PageImage {
 public:
  // Decodes the image file as 8-bit grey (colour weighted by the ITU-R
  // 601-2 luma rule). An image too large for a page scan is refused with
  // ValueError "image too large for a page scan" before it is decoded; a
  // file that is no readable image gives OSError "cannot identify image
  // file '%s'".
  static PageImage open(const std::string& path);

  int width() const;
  int height() const;

  // Scales down to fit kPageMaxWidth x kPageMaxHeight (width first, then
  // height, each size cut to whole pixels); smaller images stay as they are.
  void fit();
  void rotate_180();
  // The bar code, read from the pixels thresholded at 128 (no dithering).
  std::optional<Code39Scan> scan() const;
  // The page as 1 bit per pixel, dithered by error diffusion.
  pdf::Image to_bilevel() const;

 private:
  explicit PageImage(pdf::PixPtr pix) : pix_(std::move(pix)) {}
  pdf::PixPtr pix_;
};

}  // namespace kestrum::sepa
