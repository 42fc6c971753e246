// PNG and JPEG decoding: the pictures are laid out as leptonica's own
// readers lay them out (they are its pixels afterwards), and a broken file
// fails quietly: nothing on stderr, the reason in the log.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <png.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "pdf/image.hpp"
#include "pdf/image_read.hpp"
#include "pix_fixture.hpp"

namespace {

using kestrum::pdf::PixPtr;

using kestrum_test::jpeg_of;
using kestrum_test::png_of;

// A 37x11 picture of varied values at the given depth.
PixPtr pattern(int depth, bool alpha = false) {
  // Each value is drawn at the picture's own depth, so leptonica writes it back unchanged at that
  // depth.
  PixPtr pix(pixCreate(37, 11, depth));
  // This is the largest value a pixel of this depth holds, e.g. 15 at depth 4; at 32 bits the
  // shift would overflow, so the full word is used.
  const l_uint32 top = depth == 32 ? 0xffffffff : (1u << depth) - 1;
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 37; ++x) {
      // At 32 bits the word packs red, green, blue and alpha from the high byte down, with alpha
      // 0xff unless asked for. Below that the value cycles modulo top + 1, e.g. at depth 1, x=1
      // and y=0 give 3 % 2 = 1.
      l_uint32 v = depth == 32 ? (l_uint32(x * 7) << 24 | l_uint32(y * 23) << 16 | l_uint32((x * y) & 0xff) << 8 |
                                  (alpha ? l_uint32((x * 13 + y) & 0xff) : 0xff))
                               : l_uint32(x * 3 + y) % (top + 1);
      pixSetPixel(pix.get(), x, y, v);
    }
  // The samples per pixel tell the writer whether the low byte is alpha (4) or ignored (3).
  if (depth == 32) pixSetSpp(pix.get(), alpha ? 4 : 3);
  return pix;
}

// The map gets one entry for every index the depth can address, e.g. 4 at depth 2. With
// transparent set, entries 0, 3, 6 and so on get alpha 40.
PixPtr with_colormap(PixPtr pix, int depth, bool transparent = false) {
  PIXCMAP* map = pixcmapCreate(depth);
  const int n = 1 << depth;
  for (int i = 0; i < n; ++i)
    pixcmapAddRGBA(map, (i * 53) & 0xff, (i * 101) & 0xff, (i * 7) & 0xff, transparent && i % 3 == 0 ? 40 : 255);
  pixSetColormap(pix.get(), map);
  return pix;
}

// Grey with alpha, which leptonica cannot write: libpng's simplified writer.
std::string grey_alpha_png() {
  // The simplified libpng API needs a zeroed struct with its version set.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 9;
  image.height = 5;
  image.format = PNG_FORMAT_GA;
  // There are two bytes per pixel, grey then alpha.
  std::vector<png_byte> pixels(9 * 5 * 2);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = png_byte(i * 11);
  png_alloc_size_t size = 0;
  // With no buffer, the call only stores the size it needs; the second call writes into a buffer
  // of that size.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  // This trims the string to the bytes actually written.
  out.resize(size);
  return out;
}

// Grey or RGB with one colour marked transparent (a tRNS chunk without a
// palette), which leptonica cannot write: libpng's writer.
std::string png_with_transparent_colour(int colour_type) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands each encoded piece to this function, which appends it to out; flushing has
  // nothing to do.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      [](png_structp) {});
  const png_uint_32 w = 7, h = 3;
  const int channels = colour_type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  png_set_IHDR(png, info, w, h, 8, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color_16 transparent{};
  // The marked colour is 40 in every channel. Grey reads gray, and RGB needs all three of red,
  // green and blue to equal 40.
  transparent.gray = transparent.red = transparent.green = transparent.blue = 40;
  png_set_tRNS(png, info, nullptr, 0, &transparent);
  png_write_info(png, info);
  std::vector<png_byte> row(w * png_uint_32(channels));
  for (png_uint_32 y = 0; y < h; ++y) {
    // For grey, bytes where (i + y) % 3 == 0 are 40, so those pixels are the transparent ones.
    // Other bytes wrap to a byte, e.g. i = 20 gives 600, stored as 88.
    for (size_t i = 0; i < row.size(); ++i) row[i] = png_byte((i + y) % 3 == 0 ? 40 : i * 30 + y);
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The decoder under test and leptonica read the same bytes. Beyond pixel equality, depth, samples
// per pixel and whether a colormap is present must agree too.
void expect_same_as_leptonica(const std::string& png, const char* name) {
  PixPtr ours = kestrum::pdf::read_png(png);
  PixPtr theirs(pixReadMemPng(reinterpret_cast<const l_uint8*>(png.data()), png.size()));
  // A null from either side stops the check here.
  ASSERT_TRUE(ours && theirs) << name;
  l_int32 same = 0;
  pixEqual(ours.get(), theirs.get(), &same);
  EXPECT_TRUE(same) << name;
  EXPECT_EQ(pixGetDepth(ours.get()), pixGetDepth(theirs.get())) << name;
  EXPECT_EQ(pixGetSpp(ours.get()), pixGetSpp(theirs.get())) << name;
  EXPECT_EQ(pixGetColormap(ours.get()) != nullptr, pixGetColormap(theirs.get()) != nullptr) << name;
}

TEST(ImageRead, PngLaidOutAsLeptonicaReadsIt) {
  for (int depth : {1, 2, 4, 8, 16}) expect_same_as_leptonica(png_of(pattern(depth).get()), "grey");
  for (int depth : {1, 2, 4, 8}) expect_same_as_leptonica(png_of(with_colormap(pattern(depth), depth).get()), "map");
  for (int depth : {2, 4, 8})
    expect_same_as_leptonica(png_of(with_colormap(pattern(depth), depth, true).get()), "map with alpha");
  expect_same_as_leptonica(png_of(pattern(32).get()), "rgb");
  expect_same_as_leptonica(png_of(pattern(32, true).get()), "rgba");
  expect_same_as_leptonica(grey_alpha_png(), "grey and alpha");
  // Only the RGB form is compared; the grey form is checked on its own below.
  expect_same_as_leptonica(png_with_transparent_colour(PNG_COLOR_TYPE_RGB), "rgb with a transparent colour");
}

// leptonica's own reader leaves such a picture all zero; it reads as RGBA
// with the marked grey clear.
TEST(ImageRead, GreyWithATransparentColourReadsAsRgba) {
  PixPtr pix = kestrum::pdf::read_png(png_with_transparent_colour(PNG_COLOR_TYPE_GRAY));
  ASSERT_TRUE(pix);
  EXPECT_EQ(pixGetDepth(pix.get()), 32);
  EXPECT_EQ(pixGetSpp(pix.get()), 4);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x) {
      l_uint32 v = 0;
      pixGetPixel(pix.get(), x, y, &v);
      // With one channel, i equals x, so this recomputes the byte the writer stored. For example,
      // x=2 and y=1 give 40 with alpha 0, and x=1 and y=0 give 30 with alpha 255.
      const l_uint32 grey = (x + y) % 3 == 0 ? 40 : l_uint32(x * 30 + y) & 0xff;
      EXPECT_EQ(v, grey << 24 | grey << 16 | grey << 8 | (grey == 40 ? 0u : 255u)) << x << "," << y;
    }
}

TEST(ImageRead, JpegLaidOutAsLeptonicaReadsIt) {
  for (int depth : {8, 32}) {
    const std::string jpeg = jpeg_of(pattern(depth).get());
    PixPtr ours = kestrum::pdf::read_jpeg(jpeg);
    // The picture is read at full size (reduction 1) without a colormap.
    PixPtr theirs(pixReadMemJpeg(reinterpret_cast<const l_uint8*>(jpeg.data()), jpeg.size(), 0, 1, nullptr, 0));
    ASSERT_TRUE(ours && theirs) << depth;
    l_int32 same = 0;
    pixEqual(ours.get(), theirs.get(), &same);
    EXPECT_TRUE(same) << depth;
  }
}

// The sink keeps the second argument of each warning that has exactly two arguments, as the reason
// text.
struct Records : kestrum::log::Sink {
  std::vector<std::string> texts;
  bool enabled(std::string_view, int) override { return true; }
  void write(std::string_view, int level, std::string_view, const std::vector<kestrum::log::Arg>& args, bool) override {
    if (level == kestrum::log::WARNING && args.size() == 2) texts.push_back(std::get<std::string>(args[1]));
  }
};

TEST(ImageRead, BrokenFilesFailQuietlyWithTheReasonLogged) {
  const std::string png = png_of(pattern(8).get());
  std::string bad_crc = png;
  bad_crc[png.size() - 20] ^= 0x55;  // inside the pixel data: its checksum no longer matches
  const std::string jpeg = jpeg_of(pattern(8).get());
  // The cases are a PNG cut after 40 bytes, the PNG with the bad checksum, half a JPEG, and the
  // JPEG's first two bytes followed by a made-up segment.
  const std::string cases[] = {png.substr(0, 40), bad_crc, jpeg.substr(0, jpeg.size() / 2),
                               jpeg.substr(0, 2) + "\xff\xdb\x00\x05garbage"};
  Records records;
  kestrum::log::set_sink(&records);
  ::testing::internal::CaptureStderr();
  for (const std::string& data : cases) EXPECT_FALSE(kestrum::pdf::read_image(data)) << records.texts.size();
  // decode_png throws on the same bytes that read_image refuses quietly.
  EXPECT_THROW(kestrum::pdf::decode_png(bad_crc), kestrum::RuntimeError);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The sink is detached before records goes out of scope.
  kestrum::log::set_sink(nullptr);
  EXPECT_EQ(err, "");
  // The five calls above must leave at least five reasons between them, and none of them empty.
  EXPECT_GE(records.texts.size(), 5u);
  for (const std::string& text : records.texts) EXPECT_FALSE(text.empty());
}

}  // namespace
