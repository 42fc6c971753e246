// Decoding image files into leptonica pictures. PNG and JPEG are read with
// libpng and libjpeg here rather than by leptonica, which leaves both to
// print their complaints about a broken file on stderr: here the reason a
// file cannot be read, and every warning about one that can, are logged at
// WARNING on the "kestrum" logger, and the caller words the error. The
// pictures are laid out as leptonica's own readers lay them out; other
// formats are read by leptonica. leptonica's own warnings and errors go to
// the same log once any of these has been called.
#pragma once
#include <functional>
#include <string_view>

#include "core/errors.hpp"
#include "core/handle.hpp"

struct Pix;

namespace kestrum::pdf {

// pixDestroy, which takes the address of the pointer (and leptonica's
// header stays out of this one).
KESTRUM_API void destroy_pix(Pix* pix);
using PixPtr = Handle<destroy_pix>;

// Called with the picture's size once the header is read, before any pixel
// is decoded; may throw to refuse it.
using SizeCheck = std::function<void(int width, int height)>;

// Null when the data is no readable image.
KESTRUM_API PixPtr read_png(std::string_view data, const SizeCheck& check = {});
KESTRUM_API PixPtr read_jpeg(std::string_view data, const SizeCheck& check = {});
// PNG and JPEG as above; any other format leptonica reads.
KESTRUM_API PixPtr read_image(std::string_view data, const SizeCheck& check = {});

}  // namespace kestrum::pdf
