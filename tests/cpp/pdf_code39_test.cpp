/*
 * Draws Code 39 barcodes into one-page PDFs and checks them three ways: a rendered page must
 * decode with zbarimg, the bar rectangles parsed from the page content must have the expected
 * positions and widths, and characters outside the set must be refused. In ISO mode the drawing
 * adds start, stop and a check character itself.
 */
#include <gtest/gtest.h>

#include <regex>

#include "pdf/document.hpp"
#include "pdf_tools.hpp"

using kestrum::pdf::Document;

namespace {

struct Bar {
  double x, w;
};

// The filled rectangles of a page, in points.
std::vector<Bar> bars(const std::string& content) {
  // Matches the "x y w -h re f" operators the bars are drawn with, keeping x and width; the height
  // is written negative.
  static const std::regex re(R"(([\d.]+) [\d.]+ ([\d.]+) -[\d.]+ re f)");
  std::vector<Bar> out;
  for (std::sregex_iterator it(content.begin(), content.end(), re), end; it != end; ++it)
    out.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
  return out;
}

// Millimetres to points, 72 points per 25.4 mm, so expected mm values can be compared in the
// page's own units.
constexpr double kPt = 72 / 25.4;

struct DecodeCase {
  const char* text;
  bool iso;
  const char* decoded;  // what a standard reader sees between start and stop
};

class PdfCode39 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PdfCode39, StandardReaderDecodesIt) {
  if (!pdf_test::have("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  Document doc;
  doc.add_page();
  std::string text = GetParam().text;
  // Without ISO mode no start and stop characters are added, so the test supplies the asterisks
  // the reader needs to find the symbol.
  if (!GetParam().iso) text = "*" + text + "*";
  doc.code39(text, 20, 40, 1.5, 12, GetParam().iso);
  pdf_test::TempDir dir;
  auto pdf = dir.write("code.pdf", doc.output()).string();
  ASSERT_EQ(pdf_test::run("pdftoppm -gray -r 200 -png -singlefile " + pdf + " " + (dir.path / "page").string()).status,
            0);
  auto r = pdf_test::run("zbarimg --raw -q -Scode39.enable " + (dir.path / "page.png").string(), false);
  EXPECT_EQ(r.out, std::string(GetParam().decoded) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Texts, PdfCode39,
                         ::testing::Values(DecodeCase{"CODE 39", true, "CODE 39R"},              // check value 27
                                           DecodeCase{"kst-2024/0001", true, "KST-2024/0001X"},  // 162 mod 43 = 33,
                                           DecodeCase{"Straße", true, "STRASSEZ"},               // 164 mod 43 = 35
                                           DecodeCase{"0123456789ABCDEFG", false, "0123456789ABCDEFG"},
                                           DecodeCase{"HIJKLMNOPQRSTUVWXYZ", false, "HIJKLMNOPQRSTUVWXYZ"},
                                           DecodeCase{"-. $/+%", false, "-. $/+%"}));

TEST(PdfCode39, GeometryOfTheBars) {
  Document doc;
  doc.add_page();
  doc.code39("", 20, 40, 1.5, 12, false);
  EXPECT_TRUE(bars(pdf_test::page_contents(doc.output())[0]).empty());
  doc.code39("", 20, 40, 1.5, 12, true);  // "*0*": three characters of five bars
  auto drawn = bars(pdf_test::page_contents(doc.output())[0]);
  // A Code 39 character has five bars and four spaces, three of the nine wide; with wide 1.5 and
  // narrow 0.5 mm that is 7.5 mm plus a 0.5 mm gap, 8 mm per character.
  ASSERT_EQ(drawn.size(), 15u);
  EXPECT_NEAR(drawn.front().x, 20 * kPt, 0.01);
  // Three characters of 16/3 w each, the final gap included.
  EXPECT_NEAR(drawn.back().x + drawn.back().w + 0.5 * kPt, (20 + 3 * 8) * kPt, 0.02);
  for (const Bar& b : drawn) EXPECT_TRUE(std::abs(b.w - 1.5 * kPt) < 0.01 || std::abs(b.w - 0.5 * kPt) < 0.01);
}

TEST(PdfCode39, CheckValueFromUpperCase) {
  Document a, b;
  a.add_page();
  b.add_page();
  // Lower-case input is upper-cased before drawing and before the check value, so both outputs are
  // byte for byte equal.
  a.code39("abc", 10, 10, 1.5, 5, true);
  b.code39("ABC", 10, 10, 1.5, 5, true);
  EXPECT_EQ(a.output(), b.output());
}

TEST(PdfCode39, RefusesCharactersOutsideTheSet) {
  Document doc;
  doc.add_page();
  const std::string before = doc.output();
  // ISO mode checks the whole text first: '*' and 'ü' throw ValueError before any bar is drawn.
  EXPECT_THROW(doc.code39("A*B", 10, 10, 1.5, 5, true), kestrum::ValueError);
  EXPECT_THROW(doc.code39("Müller", 10, 10, 1.5, 5, true), kestrum::ValueError);
  // Nothing drawn, only the fill colour set.
  EXPECT_EQ(bars(pdf_test::page_contents(doc.output())[0]).size(), 0u);
  try {
    // Outside ISO mode characters are looked up one by one: A and B are drawn before '!' fails
    // with a KeyError naming it.
    doc.code39("AB!", 10, 10, 1.5, 5, false);
    FAIL() << "no KeyError";
  } catch (const kestrum::KeyError& e) { EXPECT_STREQ(e.what(), "!"); }
  EXPECT_EQ(bars(pdf_test::page_contents(doc.output())[0]).size(), 10u);  // A and B were drawn
  try {
    doc.code39("ä", 10, 10);
    FAIL() << "no KeyError";
  } catch (const kestrum::KeyError& e) { EXPECT_STREQ(e.what(), "Ä"); }
}

}  // namespace
