// The Code 39 page scanner on drawn rows, and the counter file's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sepa/mandates/code39_scanner.hpp"
#include "sepa/mandates/counter.hpp"

namespace {

using kestrum::sepa::scan_code39;

// Nine elements per character, alternating bar and space and starting with a bar; n is narrow and
// w is wide.
const std::map<char, std::string> kPatterns = {
    {'0', "nnnwwnwnn"}, {'1', "wnnwnnnnw"}, {'2', "nnwwnnnnw"}, {'A', "wnnnnwnnw"},
    {'B', "nnwnnwnnw"}, {'M', "wnwnnnnwn"}, {'*', "nwnnwnwnn"},
};

// A page 300 rows high (1 pixel per mm) whose rows 100..299 carry the
// symbol "*" + symbols + "*"; narrow elements 2 pixels, wide 6.
struct Page {
  // width is set by page() from the drawn row; pixels are row-major, with 1 for white and 0 for
  // black.
  int width = 0, height = 300;
  std::vector<std::uint8_t> pixels;
};

// One row is built: 20 white quiet pixels, then each character's nine elements (even index black,
// odd index white; 6 pixels if wide, 2 if narrow), a 2-pixel white gap between characters, and 20
// more quiet pixels. For "*0*" that is 20 + 3 * 30 + 2 * 2 + 20 = 134 pixels. The row is then
// copied into rows 100..299 of an all-white page.
Page page(const std::string& symbols, int noise_at = -1) {
  std::vector<int> row(20, 1);  // quiet zone, white = 1
  std::string all = "*" + symbols + "*";
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& p = kPatterns.at(all[i]);
    for (std::size_t e = 0; e < p.size(); ++e) row.insert(row.end(), p[e] == 'w' ? 6 : 2, e % 2 == 0 ? 0 : 1);
    if (i + 1 < all.size()) row.insert(row.end(), 2, 1);
  }
  row.insert(row.end(), 20, 1);
  // The flip is made in the row before it is copied, so the same defect repeats on every barcode
  // row.
  if (noise_at >= 0) row[noise_at] = 1 - row[noise_at];
  Page pg;
  pg.width = static_cast<int>(row.size());
  pg.pixels.assign(static_cast<std::size_t>(pg.width) * pg.height, 1);
  for (int y = 100; y < pg.height; ++y)
    for (int x = 0; x < pg.width; ++x) pg.pixels[static_cast<std::size_t>(y) * pg.width + x] = row[x];
  return pg;
}

// Reversing the whole buffer turns the page by 180 degrees: the barcode rows move to 0..199 and
// every row reads right to left.
Page reversed(Page pg) {
  std::reverse(pg.pixels.begin(), pg.pixels.end());
  return pg;
}

// found says whether a result is expected, and text is the expected decoded string without the
// check character.
struct Case {
  const char* name;
  std::string symbols;  // between start and stop, check character included
  bool found;
  std::string text;
};

class ScannerTest : public ::testing::TestWithParam<Case> {};

// Every case is scanned as drawn and turned; rotated must say which of the two was read.
TEST_P(ScannerTest, ReadsUprightAndUpsideDown) {
  const Case& c = GetParam();
  for (bool turned : {false, true}) {
    Page pg = turned ? reversed(page(c.symbols)) : page(c.symbols);
    auto result = scan_code39(pg.width, pg.height, pg.pixels);
    ASSERT_EQ(result.has_value(), c.found) << c.name;
    if (!result) continue;
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(result->rotated, turned);
  }
}

// For "0" the data is empty, its sum is 0 and '0' is the check character, so an empty text is
// read. With nothing between the start and stop characters there is no check character, so nothing
// is found.
INSTANTIATE_TEST_SUITE_P(Symbols, ScannerTest,
                         ::testing::Values(Case{"wrong check", "AB1B", false, ""},
                                           Case{"reference", "AB1M", true, "AB1"},  // A10+B11+1=22 -> 'M'
                                           Case{"empty text", "0", true, ""}, Case{"start then stop", "", false, ""}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

TEST(Scanner, SinglePixelNoiseIsSmoothedOrReadAgain) {
  // Pixels 20..21 are the start character's first narrow bar and 22..27 its wide space, so pixel
  // 30 lies in the narrow space at 30..31 and turns black.
  Page pg = page("AB1M", 30);  // one flipped pixel inside the start character
  auto result = scan_code39(pg.width, pg.height, pg.pixels);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "AB1");
}

// A 10 by 296 page is refused with ValueError instead of being scanned to an empty result.
TEST(Scanner, NothingToReadAndTooSmall) {
  std::vector<std::uint8_t> blank(300, 1);
  EXPECT_FALSE(scan_code39(1, 300, blank));  // one pixel wide: no runs to judge
  std::vector<std::uint8_t> small(296 * 10, 1);
  EXPECT_THROW(scan_code39(10, 296, small), kestrum::ValueError);
}

namespace counter = kestrum::sepa::counter;

// Each line break splits the text, among them vertical tab, 0x1C, U+0085 and U+2028 written as
// UTF-8. Every line is stripped and blank lines are dropped, so " \n DE1\r\n..." loses its first
// line. Index 2 of a two-line vector throws IndexError.
TEST(CounterFile, ReadingRule) {
  using V = std::vector<std::string>;
  EXPECT_EQ(counter::lines(" \n DE1\r\nM\r000001\n\n"), (V{"DE1", "M", "000001"}));
  EXPECT_EQ(counter::lines("a\x0b"
                           "b\x1c"
                           "c\xc2\x85"
                           "d\xe2\x80\xa8"
                           "e"),
            (V{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(counter::lines(" \t\n"), V{});
  EXPECT_THROW(counter::line(V{"a", "b"}, 2), kestrum::IndexError);
}

// The width of the text is kept, so "000000" gives "000001"; a carry past that width adds a digit,
// so "999999" gives "1000000". Text that is not a number throws ValueError.
TEST(CounterFile, Increment) {
  EXPECT_EQ(counter::increment("000000"), "000001");
  EXPECT_EQ(counter::increment("999999"), "1000000");
  EXPECT_EQ(counter::increment("7"), "8");
  EXPECT_EQ(counter::increment("-0005"), "-0004");  // "%0*d": the sign counts
  EXPECT_THROW(counter::increment("abc"), kestrum::ValueError);
}

}  // namespace
