#include "pdf/image_read.hpp"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <leptonica/allheaders.h>
#include <png.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/exit_gate.hpp"
#include "core/log.hpp"

namespace kestrum::pdf {

void destroy_pix(Pix* pix) { pixDestroy(&pix); }

namespace {

// What a decoder said about a file: the reason it gave up, and warnings.
// Filled from inside libpng's and libjpeg's callbacks, which must not
// throw: a failed allocation loses a text, nothing more.
struct Complaints {
  std::string failure;
  std::vector<std::string> warnings;

  void fail(const char* text) noexcept {
    try {
      failure = text ? text : "";
    } catch (...) {}
  }
  void warn(const char* text) noexcept {
    try {
      if (warnings.size() < 4) warnings.emplace_back(text ? text : "");
    } catch (...) {}
  }
  void log(const char* kind) const {
    for (const std::string& w : warnings) log::warning("kestrum", "%s image: %s", {std::string(kind), w});
    if (!failure.empty()) log::warning("kestrum", "%s image: %s", {std::string(kind), failure});
  }
};

// leptonica prints its warnings and errors on stderr unless given a
// handler (its notes on routine conversions are not wanted at all). Set for
// the process, once, before the first picture is made.
void leptonica_message(const char* text) {
  std::string line = text ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  try {
    if (!line.empty()) log::warning("kestrum", "%s", {line});
  } catch (...) {  // a message is never worth an error of its own
  }
}

void quiet_leptonica() {
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_WARNING);
    leptSetStderrHandler(leptonica_message);
  });
}

// ---- PNG ------------------------------------------------------------------

struct PngRead {
  Complaints complaints;
  const unsigned char* at = nullptr;
  size_t left = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // after the header
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, channels = 0;
  size_t row_bytes = 0;
  bool transparency = false;
  std::vector<png_color> palette;
  std::vector<unsigned char> alpha;  // per palette entry
  // the pixels: each row cleared as its first pass is read (png_pixels)
  std::unique_ptr<unsigned char[]> data;
  std::vector<png_bytep> rows;

  ~PngRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void png_failed(png_structp png, png_const_charp text) {
  static_cast<PngRead*>(png_get_error_ptr(png))->complaints.fail(text);
  png_longjmp(png, 1);
}

void png_warned(png_structp png, png_const_charp text) {
  static_cast<PngRead*>(png_get_error_ptr(png))->complaints.warn(text);
}

void png_source(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (n > r->left) png_error(png, "Read Error");
  std::memcpy(out, r->at, n);
  r->at += n;
  r->left -= n;
}

// The two stages that run inside libpng: all their state lives in `r`, so
// that nothing local is lost when libpng gives up through longjmp.
bool png_header(PngRead& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, png_source);
  png_read_info(r.png, r.info);
  png_set_strip_16(r.png);  // as leptonica reads: 16-bit samples cut to 8
  // Grey with a transparent colour reads as RGBA, that colour clear.
  if (png_get_color_type(r.png, r.info) == PNG_COLOR_TYPE_GRAY && png_get_valid(r.png, r.info, PNG_INFO_tRNS)) {
    png_set_tRNS_to_alpha(r.png);
    png_set_gray_to_rgb(r.png);
  }
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  r.width = png_get_image_width(r.png, r.info);
  r.height = png_get_image_height(r.png, r.info);
  r.depth = png_get_bit_depth(r.png, r.info);
  r.colour = png_get_color_type(r.png, r.info);
  r.channels = png_get_channels(r.png, r.info);
  r.row_bytes = png_get_rowbytes(r.png, r.info);
  r.transparency = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  if (r.colour & PNG_COLOR_MASK_PALETTE) {
    png_colorp colours = nullptr;
    int count = 0;
    png_get_PLTE(r.png, r.info, &colours, &count);
    r.palette.assign(colours, colours + count);
    r.alpha.assign(size_t(count), 255);
    png_bytep trans = nullptr;
    int trans_count = 0;
    if (r.transparency && png_get_tRNS(r.png, r.info, &trans, &trans_count, nullptr) && trans)
      for (int i = 0; i < trans_count && i < count; ++i) r.alpha[size_t(i)] = trans[i];
  }
  return true;
}

// Row by row, each pass over the whole picture (as png_read_image reads),
// with a checkpoint after each row: a fork or the process's exit waits for
// a row, not for the picture.
bool png_pixels(PngRead& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  const int passes = png_set_interlace_handling(r.png);
  for (int pass = 0; pass < passes; ++pass)
    for (png_bytep row : r.rows) {
      if (pass == 0) std::memset(row, 0, r.row_bytes);
      png_read_row(r.png, row, nullptr);
      exit_gate::checkpoint();
    }
  png_read_end(r.png, r.info);
  return true;
}

unsigned palette_index(const unsigned char* row, int depth, png_uint_32 x) {
  if (depth == 8) return row[x];
  const unsigned per_byte = 8u / unsigned(depth);
  const unsigned shift = 8u - unsigned(depth) * (x % per_byte + 1);
  return (row[x / per_byte] >> shift) & ((1u << depth) - 1);
}

// The picture as leptonica's PNG reader lays it out: grey and palette
// images at their bit depth (a palette as colour map), everything with
// colour or an alpha channel as 32-bit RGB(A); palette transparency makes
// RGBA as well. A 1-bit picture holds 1 for black.
PixPtr png_picture(const PngRead& r) {
  const int w = int(r.width), h = int(r.height);
  const bool palette = (r.colour & PNG_COLOR_MASK_PALETTE) != 0;
  if (r.channels == 1 && !(palette && r.transparency)) {
    // Each line is cleared as it is filled, as pixCreate would clear them
    // all at once.
    PixPtr pix(pixCreateNoInit(w, h, r.depth));
    if (!pix) return nullptr;
    if (palette) {
      PIXCMAP* map = pixcmapCreate(r.depth);
      for (const png_color& c : r.palette) pixcmapAddColor(map, c.red, c.green, c.blue);
      pixSetColormap(pix.get(), map);
    }
    const int wpl = pixGetWpl(pix.get());
    l_uint32* data = pixGetData(pix.get());
    for (int y = 0; y < h; ++y) {
      exit_gate::checkpoint();
      l_uint32* line = data + size_t(y) * size_t(wpl);
      std::memset(line, 0, size_t(wpl) * sizeof(l_uint32));
      const unsigned char* row = r.rows[size_t(y)];
      for (size_t j = 0; j < r.row_bytes; ++j) SET_DATA_BYTE(line, j, row[j]);
    }
    if (r.depth == 1 && !palette) pixInvert(pix.get(), pix.get());
    if (r.depth == 1 && palette) pix.reset(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
    return pix;
  }
  PixPtr pix(pixCreateNoInit(w, h, 32));
  if (!pix) return nullptr;
  const int wpl = pixGetWpl(pix.get());
  l_uint32* data = pixGetData(pix.get());
  const bool with_alpha = r.channels == 2 || r.channels == 4 || palette;
  for (int y = 0; y < h; ++y) {
    exit_gate::checkpoint();
    l_uint32* line = data + size_t(y) * size_t(wpl);
    std::memset(line, 0, size_t(wpl) * sizeof(l_uint32));
    const unsigned char* row = r.rows[size_t(y)];
    for (png_uint_32 x = 0; x < r.width; ++x) {
      unsigned red, green, blue, alpha = 255;
      if (palette) {
        const unsigned i = palette_index(row, r.depth, x);
        const png_color c = i < r.palette.size() ? r.palette[i] : png_color{0, 0, 0};
        red = c.red, green = c.green, blue = c.blue;
        alpha = i < r.alpha.size() ? r.alpha[i] : 255;
      } else if (r.channels == 2) {
        red = green = blue = row[2 * x];
        alpha = row[2 * x + 1];
      } else {
        const unsigned char* p = row + size_t(x) * size_t(r.channels);
        red = p[0], green = p[1], blue = p[2];
        if (r.channels == 4) alpha = p[3];
      }
      l_uint32* pixel = line + x;
      SET_DATA_BYTE(pixel, COLOR_RED, red);
      SET_DATA_BYTE(pixel, COLOR_GREEN, green);
      SET_DATA_BYTE(pixel, COLOR_BLUE, blue);
      SET_DATA_BYTE(pixel, L_ALPHA_CHANNEL, alpha);
    }
  }
  pixSetSpp(pix.get(), with_alpha ? 4 : 3);
  return pix;
}

// ---- JPEG -----------------------------------------------------------------

struct JpegRead;

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
  JpegRead* read;
};

struct JpegRead {
  Complaints complaints;
  JpegErrors errors{};
  std::jmp_buf jump;
  jpeg_decompress_struct info{};
  bool created = false;
  int width = 0, height = 0, components = 0;
  bool cmyk = false, adobe = false;
  std::vector<JSAMPLE> row;
  Pix* pix = nullptr;  // filled by the pixel stage; owned by the caller

  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

void jpeg_failed(j_common_ptr c) {
  JpegRead* r = reinterpret_cast<JpegErrors*>(c->err)->read;
  char text[JMSG_LENGTH_MAX] = {};
  (*c->err->format_message)(c, text);
  r->complaints.fail(text);
  std::longjmp(r->jump, 1);
}

// libjpeg's default prints here (the first warning of a file, and the
// reason it gives up).
void jpeg_said(j_common_ptr c) {
  char text[JMSG_LENGTH_MAX] = {};
  (*c->err->format_message)(c, text);
  reinterpret_cast<JpegErrors*>(c->err)->read->complaints.warn(text);
}

bool jpeg_header(JpegRead& r, std::string_view data) {
  if (setjmp(r.jump)) return false;
  jpeg_create_decompress(&r.info);
  r.created = true;
  jpeg_mem_src(&r.info, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&r.info, TRUE);
  jpeg_calc_output_dimensions(&r.info);
  r.width = int(r.info.output_width);
  r.height = int(r.info.output_height);
  r.components = r.info.out_color_components;
  r.cmyk = (r.info.jpeg_color_space == JCS_YCCK || r.info.jpeg_color_space == JCS_CMYK) && r.components == 4;
  r.adobe = r.info.saw_Adobe_marker;
  return true;
}

// As leptonica's JPEG reader: grey as 8 bits, colour as 32-bit RGB, CMYK
// turned into RGB (Adobe files store it inverted).
bool jpeg_pixels(JpegRead& r) {
  if (setjmp(r.jump)) return false;
  jpeg_start_decompress(&r.info);
  const int wpl = pixGetWpl(r.pix);
  l_uint32* data = pixGetData(r.pix);
  for (int y = 0; y < r.height; ++y) {
    exit_gate::checkpoint();  // a fork or the process's exit waits for a line, not the picture
    JSAMPROW row = r.row.data();
    if (jpeg_read_scanlines(&r.info, &row, 1) != 1) {
      r.complaints.fail("read error at a scan line");
      return false;
    }
    l_uint32* line = data + size_t(y) * size_t(wpl);
    std::memset(line, 0, size_t(wpl) * sizeof(l_uint32));
    const JSAMPLE* p = r.row.data();
    for (int x = 0; x < r.width; ++x) {
      if (r.components == 1) {
        SET_DATA_BYTE(line, x, p[x]);
      } else if (r.components == 3) {
        composeRGBPixel(p[3 * x], p[3 * x + 1], p[3 * x + 2], line + x);
      } else {
        const int c = p[4 * x], m = p[4 * x + 1], ye = p[4 * x + 2], k = p[4 * x + 3];
        if (r.adobe)
          composeRGBPixel(k * c / 255, k * m / 255, k * ye / 255, line + x);
        else
          composeRGBPixel(k * (255 - c) / 255, k * (255 - m) / 255, k * (255 - ye) / 255, line + x);
      }
    }
  }
  jpeg_finish_decompress(&r.info);
  return true;
}

bool is_png(std::string_view d) { return d.size() >= 4 && d.substr(0, 4) == "\x89PNG"; }
bool is_jpeg(std::string_view d) { return d.size() >= 2 && d.substr(0, 2) == "\xff\xd8"; }

}  // namespace

PixPtr read_png(std::string_view data, const SizeCheck& check) {
  quiet_leptonica();
  PngRead r;
  r.at = reinterpret_cast<const unsigned char*>(data.data());
  r.left = data.size();
  PixPtr pix;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_failed, png_warned);
  if (r.png) r.info = png_create_info_struct(r.png);
  bool read = r.info && png_header(r);
  if (read && check) check(int(r.width), int(r.height));
  if (read) {
    try {
      r.data = std::make_unique_for_overwrite<unsigned char[]>(r.row_bytes * r.height);
      r.rows.resize(r.height);
      for (png_uint_32 y = 0; y < r.height; ++y) r.rows[y] = r.data.get() + size_t(y) * r.row_bytes;
    } catch (const std::bad_alloc&) {
      r.complaints.fail("image too large to decode");
      read = false;
    }
  }
  if (read && png_pixels(r)) pix = png_picture(r);
  r.complaints.log("PNG");
  return pix;
}

PixPtr read_jpeg(std::string_view data, const SizeCheck& check) {
  quiet_leptonica();
  JpegRead r;
  r.info.err = jpeg_std_error(&r.errors.manager);
  r.errors.read = &r;
  r.errors.manager.error_exit = jpeg_failed;
  r.errors.manager.output_message = jpeg_said;
  PixPtr pix;
  bool read = jpeg_header(r, data);
  if (read && (r.components != 1 && r.components != 3 && !r.cmyk)) {
    r.complaints.fail("unsupported colour space");
    read = false;
  }
  if (read && check) check(r.width, r.height);
  if (read) {
    // Each line is cleared as it is decoded (jpeg_pixels), as pixCreate
    // would clear them all at once.
    pix.reset(pixCreateNoInit(r.width, r.height, r.components == 1 ? 8 : 32));
    try {
      if (pix) r.row.resize(size_t(r.width) * size_t(r.components));
    } catch (const std::bad_alloc&) { pix.reset(); }
    if (!pix) r.complaints.fail("image too large to decode");
    read = pix != nullptr;
  }
  if (read) {
    r.pix = pix.get();
    read = jpeg_pixels(r);
  }
  // libjpeg reads past damaged data with a warning; the picture it then
  // makes is not trusted (leptonica refuses it alike).
  if (read && r.errors.manager.num_warnings > 0) read = false;
  if (!read) pix.reset();
  r.complaints.log("JPEG");
  return pix;
}

PixPtr read_image(std::string_view data, const SizeCheck& check) {
  if (is_png(data)) return read_png(data, check);
  if (is_jpeg(data)) return read_jpeg(data, check);
  quiet_leptonica();
  const auto* bytes = reinterpret_cast<const l_uint8*>(data.data());
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (pixReadHeaderMem(bytes, data.size(), &format, &w, &h, &bps, &spp, &cmap) != 0 || w <= 0 || h <= 0) return nullptr;
  if (check) check(w, h);
  return PixPtr(pixReadMem(bytes, data.size()));
}

}  // namespace kestrum::pdf
