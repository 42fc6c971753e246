// The field converters of the statement parser on plain core data.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "swift/errors.hpp"
#include "swift/parser.hpp"
#include "swift/values.hpp"

namespace swift = kestrum::swift;
using kestrum::Date;

// A YYMMDD text and the date it must give.
struct DateCase {
  std::u32string text;
  Date expected;
};
class SwiftParseDate : public testing::TestWithParam<DateCase> {};

// The table shows years 79 to 99 read as 19xx and 00 to 78 as 20xx. A day past the month's end
// clamps to its last day: 180230 gives 2018-02-28, 200230 gives 2020-02-29 and 180199 gives
// 2018-01-31. Arabic-Indic digits count as digits.
TEST_P(SwiftParseDate, ReadsCenturyAndClampsTheDay) {
  EXPECT_EQ(swift::parse_date(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SwiftParseDate,
                         testing::Values(DateCase{U"991231", {1999, 12, 31}}, DateCase{U"790101", {1979, 1, 1}},
                                         DateCase{U"781231", {2078, 12, 31}}, DateCase{U"000229", {2000, 2, 29}},
                                         DateCase{U"180230", {2018, 2, 28}}, DateCase{U"200230", {2020, 2, 29}},
                                         DateCase{U"180431", {2018, 4, 30}}, DateCase{U"180199", {2018, 1, 31}},
                                         DateCase{U"18\u0661\u0662\u0663\u0661", {2018, 12, 31}}));

TEST(SwiftParseDate, RefusesWhatIsNoDate) {
  // Refused: month 13, day 00, letters, a minus sign and a superscript two.
  for (std::u32string bad : {U"181301", U"180100", U"18ab01", U"18-101", U"1801\u00b21"})
    EXPECT_THROW(swift::parse_date(bad), kestrum::ValueError);
  // A text one character short is refused as well, and the error quotes the text.
  try {
    swift::parse_date(U"18010");
    FAIL();
  } catch (const kestrum::ValueError& e) { EXPECT_STREQ(e.what(), "invalid date value \"18010\""); }
}

// The result is the decimal as a string: the comma becomes a point, a bare leading or trailing
// point is kept, blanks around and underscores are dropped, and true adds a minus.
TEST(SwiftParseFloat, KeepsTheDigitsAsWritten) {
  EXPECT_EQ(swift::parse_float(U"1234,56"), "1234.56");
  EXPECT_EQ(swift::parse_float(U"1234,56", true), "-1234.56");
  EXPECT_EQ(swift::parse_float(U"0,00", true), "-0.00");
  EXPECT_EQ(swift::parse_float(U"100,"), "100.");
  EXPECT_EQ(swift::parse_float(U",5"), ".5");
  EXPECT_EQ(swift::parse_float(U" 1_000,5 "), "1000.5");
  for (std::u32string bad : {U"1.234,56", U"", U",", U"1 0", U"Inf", U"NaN", U"\u00b2"})
    EXPECT_THROW(swift::parse_float(bad), swift::InvalidOperation);
  // A sign already in the text is refused when the minus comes from the flag.
  EXPECT_THROW(swift::parse_float(U"-5", true), swift::InvalidOperation);
}

// The CRLF bytes, decoded as UTF-8, and the LF text must give equal records.
TEST(SwiftParser, BytesAndTextGiveTheSameRecords) {
  std::string bytes =
      ":20:A\r\n:61:1812310102CR1,00NTRFREF//BANK\r\n:86:166?20Gr\xc3\xbc\xc3\x9f"
      "e\r\n-\r\n";
  auto from_bytes = swift::parse_mt940_bytes(bytes);
  auto from_text = swift::parse_mt940(U":20:A\n:61:1812310102CR1,00NTRFREF//BANK\n:86:166?20Grüße\n-");
  ASSERT_EQ(from_bytes.size(), 1u);
  ASSERT_EQ(from_text.size(), 1u);
  const auto& a = from_bytes[0].transactions.at(0);
  const auto& b = from_text[0].transactions.at(0);
  EXPECT_EQ(a.purpose, b.purpose);
  EXPECT_EQ(a.purpose.at(0), U"Grüße");
  // The entry date 0102 follows the value date 181231, so it falls in 2019.
  EXPECT_EQ(a.date, (Date{2019, 1, 2}));
  EXPECT_EQ(a.amount, "1.00");
  EXPECT_EQ(a.reference, U"REF");
  EXPECT_EQ(a.bank_reference, U"BANK");
}
