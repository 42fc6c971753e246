// Our code page 850 table against glibc's converter, and prepare_text.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "core/errors.hpp"
#include "core/handle.hpp"
#include "datev/cp850.hpp"
#include "datev/text.hpp"

namespace {

using kestrum::datev::cp850_byte;
using kestrum::datev::cp850_char;
using kestrum::datev::prepare_text;

// The code point glibc gives for one byte of IBM850.
char32_t iconv_decode(unsigned char b) {
  // A converter is opened for each byte, to UTF-32LE so each output is one 4-byte code unit. An
  // open failure is recorded as a test failure, and Handle closes only a valid descriptor.
  iconv_t cd = iconv_open("UTF-32LE", "IBM850");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  kestrum::Handle<iconv_close> owned(cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd);
  char in[1] = {static_cast<char>(b)};
  unsigned char out[4] = {};
  char* ip = in;
  char* op = reinterpret_cast<char*>(out);
  size_t il = 1, ol = 4;
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
  // The four bytes are assembled little-endian, matching the UTF-32LE target.
  return out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24;
}

// All 256 bytes are checked in both directions, so the table must be a bijection matching glibc's
// IBM850.
TEST(DatevCp850, EveryByteMatchesTheSystemConverterBothWays) {
  for (int b = 0; b < 256; ++b) {
    char32_t cp = iconv_decode(static_cast<unsigned char>(b));
    EXPECT_EQ(cp850_char(static_cast<unsigned char>(b)), cp) << "byte " << b;
    EXPECT_EQ(static_cast<unsigned char>(cp850_byte(cp)), b) << "byte " << b;
  }
}

// Code points without a byte map to '?'. to_cp850 also maps a malformed UTF-8 byte such as \xFF to
// one '?', and the three-byte euro sign to a single '?'.
TEST(DatevCp850, CharactersTheCodePageLacksBecomeQuestionMarks) {
  EXPECT_EQ(cp850_byte(U'\u20AC'), '?');  // euro sign
  EXPECT_EQ(cp850_byte(U'\u0160'), '?');  // S with caron
  EXPECT_EQ(cp850_byte(U'\U0001F600'), '?');
  EXPECT_EQ(kestrum::datev::to_cp850("a\xE2\x82\xAC\xFF"
                                     "b"),
            "a??b");  // euro, malformed byte
}

struct PrepareCase {
  const char* text;
  size_t length;
  std::string expected;
};

class DatevPrepareText : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(DatevPrepareText, TrimsCollapsesEncodesAndCuts) {
  EXPECT_EQ(prepare_text(GetParam().text, GetParam().length), GetParam().expected);
}

// Leading and trailing blanks are cut. Runs of tab, newline, no-break, ideographic space or a
// control byte such as 0x1C collapse to one space. Letters are encoded (ü is 0x81, ß is 0xE1).
// Then the result is cut to length bytes, where 0 means no cut, so "Hans Peter" at 5 keeps its
// trailing space.
INSTANTIATE_TEST_SUITE_P(Cases, DatevPrepareText,
                         ::testing::Values(PrepareCase{" M\xC3\xBCller\t&   S\xC3\xB6hne ", 0, "M\x81ller & S\x94hne"},
                                           PrepareCase{"Stra\xC3\x9F"
                                                       "e",
                                                       0,
                                                       "Stra\xE1"
                                                       "e"},
                                           PrepareCase{"\xE2\x82\xAC", 0, "?"}, PrepareCase{"Hans Peter", 5, "Hans "},
                                           PrepareCase{"a\x1C"
                                                       "b",
                                                       0, "a b"},
                                           PrepareCase{"a\xC2\xA0\xE3\x80\x80\n b", 0,
                                                       "a b"},  // no-break and ideographic space
                                           PrepareCase{"Hans Peter", 0, "Hans Peter"}, PrepareCase{"   ", 0, ""}));

// The sign counts towards the width ("-5" at 4 gives "-005"). An over-long value keeps its last
// digits ("2018" at 2 gives "18").
TEST(DatevText, ZeroFilledFieldsKeepTheSignAndTheLastDigits) {
  using kestrum::datev::zero_filled;
  EXPECT_EQ(zero_filled("1", 3), "001");
  EXPECT_EQ(zero_filled("189", 4), "0189");
  EXPECT_EQ(zero_filled("2018", 2), "18");
  EXPECT_EQ(zero_filled("-5", 4), "-005");
  EXPECT_EQ(zero_filled("-123456", 7), "-123456");
}

TEST(DatevText, WholeNumbersAreReadAsTheHostReadsThem) {
  using kestrum::datev::parse_int;
  // Blanks, leading zeros and '+' are dropped, and "-0" becomes "0". The same underscore rules
  // apply as in base 36.
  EXPECT_EQ(parse_int(" 0001234 "), "1234");
  EXPECT_EQ(parse_int("-0"), "0");
  EXPECT_EQ(parse_int("+1_000"), "1000");
  EXPECT_EQ(parse_int("-42"), "-42");
  for (const char* bad : {"", " ", "12a", "1__0", "_1", "1_", "1.0", "--1"})
    EXPECT_THROW(parse_int(bad), kestrum::ValueError) << bad;
}

}  // namespace
