/*
 * Checks Amount, a money value tagged with a currency, and the exact decimal-text helpers beside
 * it. Amount reads its text through the nearest double and rounds it to a number of places, so
 * binary rounding and lost digits show in its results. decimal_add, decimal_neg and decimal_cmp
 * work on the texts exactly. Table cases cover rounding, exact sums and order, and %f-style
 * formatting, while single tests cover currency checks, arithmetic and comparison.
 */
#include <gtest/gtest.h>

#include "sepa/model/amount.hpp"

namespace kestrum::sepa {
namespace {

// One row: the input text, the number of places, and the value text expected after rounding.
struct RoundCase {
  const char* text;
  int places;
  const char* value;
};

class AmountRounding : public ::testing::TestWithParam<RoundCase> {};

// Values go through the nearest double, as the Python class does.
TEST_P(AmountRounding, ThroughNearestDouble) {
  Amount a(GetParam().text, "EUR", GetParam().places);
  EXPECT_EQ(a.value(), GetParam().value) << GetParam().text;
}

// Exact ties round to even: 0.125 gives 0.12, 0.375 gives 0.38, 2.5 gives 2 and 3.5 gives 4.
// Inexact ones follow their double: 2.675 is stored just below and gives 2.67, while 0.025 is
// stored just above and gives 0.03. Large values lose digits, as in 99999999999999.99 giving .98.
// Blanks and single underscores are accepted, and nan, inf and 1e400 come out as NaN or Infinity.
INSTANTIATE_TEST_SUITE_P(
    Table, AmountRounding,
    ::testing::Values(RoundCase{"2.675", 2, "2.67"}, RoundCase{"0.125", 2, "0.12"}, RoundCase{"0.375", 2, "0.38"},
                      RoundCase{"0.015", 2, "0.01"}, RoundCase{"0.025", 2, "0.03"}, RoundCase{"12.3", 2, "12.30"},
                      RoundCase{"99999999999999.99", 2, "99999999999999.98"},
                      RoundCase{"12345678901234567.89", 2, "12345678901234568.00"}, RoundCase{"-0.001", 2, "-0.00"},
                      RoundCase{" 1_000.5 ", 2, "1000.50"}, RoundCase{"2.5", 0, "2"}, RoundCase{"3.5", 0, "4"},
                      RoundCase{"1.235", 3, "1.235"}, RoundCase{"nan", 2, "NaN"}, RoundCase{"-inf", 2, "-Infinity"},
                      RoundCase{"1e400", 2, "Infinity"}, RoundCase{"-0", 2, "-0.00"}, RoundCase{"12", 2, "12.00"},
                      RoundCase{"12", 0, "12"}, RoundCase{"9999999999999.99", 2, "9999999999999.99"},
                      RoundCase{"999999999999999", 0, "999999999999999"},
                      RoundCase{"9999999999999999", 0, "10000000000000000"}, RoundCase{"007.5", 2, "7.50"},
                      RoundCase{"1.5", 3, "1.500"}));

// Currency codes are upper-cased and must be exactly three letters, non-ASCII letters included.
// The bad amount text abc still yields the currency error, so the currency is checked before the
// amount. The second loop shows amount texts refused with ValueError.
TEST(Amount, ConstructorErrors) {
  EXPECT_EQ(Amount("1", "usd").currency(), "USD");
  EXPECT_EQ(Amount("1").currency(), "EUR");
  EXPECT_EQ(Amount("1", "\u00e4bc").currency(), "\u00c4BC");  // any letters
  for (const char* bad :
       {"EURO", "E1R", "EU", "E R", "EU-", "E@R", "E[R", "E`R", "E{R", "E\u00a0R", "\u00e4\u00e4", "\u00e4bcd"}) {
    try {
      Amount("abc", bad);
      FAIL() << bad;
    } catch (const ValueError& e) { EXPECT_EQ(std::string(e.what()), std::string("invalid currency '") + bad + "'"); }
  }
  for (const char* bad : {"12,50", "", "1__0", "_1", "0x10", "1e", "."}) {
    EXPECT_THROW(Amount(bad, "EUR"), ValueError) << bad;
  }
}

TEST(Amount, ArithmeticAndText) {
  Amount a("10.00", "EUR"), b("0.01", "EUR");
  EXPECT_EQ((a + b).value(), "10.01");
  EXPECT_EQ((b - a).value(), "-9.99");
  EXPECT_EQ((-a).value(), "-10.00");
  EXPECT_EQ((-a).abs().value(), "10.00");
  EXPECT_EQ(Amount("1.10", "EUR").times(-3).value(), "-3.30");
  // str keeps the sign of negative zero, but a sum of negative and positive zero is positive.
  EXPECT_EQ(Amount("-0.00", "EUR").str(), "-0.00 EUR");
  // format with no argument gives two decimals. 1.235 is stored just above 1.235, so it rounds up
  // to 1.24.
  EXPECT_EQ(Amount("1.235", "EUR", 3).format(), "1.24");
  EXPECT_EQ((Amount("-0.00", "EUR") + Amount("0.00", "EUR")).value(), "0.00");
  // -0.001 rounds to -0.00 at two places, which counts as zero. NaN does not count as zero.
  EXPECT_TRUE(Amount("-0.001", "EUR").is_zero());
  EXPECT_FALSE(Amount("nan", "EUR").is_zero());
  // compare takes a decimal text, and trailing zeros do not change the order.
  EXPECT_EQ(a.compare("0.01"), std::strong_ordering::greater);
  EXPECT_EQ(b.compare(std::string_view("0.010")), std::strong_ordering::equal);
  // Equality ignores trailing zeros and the case of the currency code, but both currencies must
  // match.
  EXPECT_TRUE(Amount("1", "EUR") == Amount("1.00", "eur"));
  EXPECT_FALSE(Amount("1", "EUR") == Amount("1", "USD"));
  // Adding amounts of different currencies throws TypeError naming the operator and both codes.
  try {
    (void)(a + Amount("5", "USD"));
    FAIL();
  } catch (const TypeError& e) { EXPECT_STREQ(e.what(), "currency mismatch for +: 'EUR' and 'USD'"); }
}

// No double is involved here, so a 23-digit sum carries into a new digit exactly.
TEST(Amount, ExactDecimalText) {
  EXPECT_EQ(decimal_add("0.1", "0.20"), "0.30");
  EXPECT_EQ(decimal_add("-5", "2.50"), "-2.50");
  EXPECT_EQ(decimal_add("99999999999999999999.99", "0.01"), "100000000000000000000.00");
  EXPECT_EQ(decimal_neg("0.00"), "-0.00");
  EXPECT_EQ(decimal_cmp("-0.00", "0"), 0);
  EXPECT_EQ(decimal_cmp("-1", "0.5"), -1);
}

// The exact decimal texts: machine-integer range, its edges and what lies
// beyond it (non-canonical texts, more than 18 digits) give the same texts.
struct DecimalCase {
  const char* a;
  const char* b;
  const char* sum;
  // The expected sign of a against b. The test also checks the reversed comparison gives the
  // opposite sign.
  int cmp;
};

class DecimalText : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalText, SumAndOrder) {
  const DecimalCase& c = GetParam();
  EXPECT_EQ(decimal_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
  EXPECT_EQ(decimal_cmp(c.a, c.b), c.cmp) << c.a << " <=> " << c.b;
  EXPECT_EQ(decimal_cmp(c.b, c.a), -c.cmp) << c.b << " <=> " << c.a;
}

// A sum keeps the larger count of places of its operands: 5 plus -12.3 gives -7.3, and 0.1 plus
// -0.10 gives 0.00. A zero sum is negative only when both operands are negative zero. Leading
// zeros, a plus sign, and a missing digit before or after the point are accepted, and more than 18
// digits still add exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, DecimalText,
    ::testing::Values(DecimalCase{"0.00", "12.30", "12.30", -1}, DecimalCase{"-0.00", "-0.00", "-0.00", 0},
                      DecimalCase{"-0.00", "0", "0.00", 0}, DecimalCase{"0.00", "-0.00", "0.00", 0},
                      DecimalCase{"-5", "5.00", "0.00", -1}, DecimalCase{"-12.30", "5", "-7.30", -1},
                      DecimalCase{"5", "-12.3", "-7.3", 1}, DecimalCase{"0.125", "0.01", "0.135", 1},
                      DecimalCase{"1", "2", "3", -1}, DecimalCase{"0.1", "-0.10", "0.00", 1},
                      DecimalCase{"999999999999999999", "1", "1000000000000000000", 1},
                      DecimalCase{"999999999999999999", "999999999999999999", "1999999999999999998", 0},
                      DecimalCase{"9999999999999999.99", "0.001", "9999999999999999.991", 1},
                      DecimalCase{"-9999999999999999999.99", "0.01", "-9999999999999999999.98", -1},
                      DecimalCase{"007.50", "-0.5", "7.00", 1}, DecimalCase{"-000", "0.0", "0.0", 0},
                      DecimalCase{".5", "0.25", "0.75", 1}, DecimalCase{"5.", "1", "6", 1},
                      DecimalCase{"+1.5", "-1.50", "0.00", 1}));

// One row: the value text, the decimals to format with, and the expected text.
struct FormatCase {
  const char* value;
  int decimals;
  const char* text;
};

class AmountFormat : public ::testing::TestWithParam<FormatCase> {};

// "%.<decimals>f" of the nearest double, whether or not the text is read
// directly.
TEST_P(AmountFormat, AsPercentF) {
  const FormatCase& c = GetParam();
  // Even for an amount built by exact, the results match %f of the nearest double. 2.675 gives
  // 2.67, NaN gives nan and -Infinity gives -inf, unlike the NaN and -Infinity spelling of
  // value().
  EXPECT_EQ(Amount::exact(c.value, "EUR").format(c.decimals), c.text) << c.value;
}

INSTANTIATE_TEST_SUITE_P(Table, AmountFormat,
                         ::testing::Values(FormatCase{"12.30", 2, "12.30"}, FormatCase{"12.3", 2, "12.30"},
                                           FormatCase{"5", 2, "5.00"}, FormatCase{"5", 0, "5"},
                                           FormatCase{"-0.00", 2, "-0.00"}, FormatCase{"-0", 2, "-0.00"},
                                           FormatCase{"0.005", 2, "0.01"}, FormatCase{"2.675", 2, "2.67"},
                                           FormatCase{"2.5", 0, "2"},
                                           FormatCase{"1234567890123.45", 2, "1234567890123.45"},
                                           FormatCase{"9999999999999.99", 2, "9999999999999.99"},
                                           FormatCase{"99999999999999.99", 2, "99999999999999.98"},
                                           FormatCase{"12345678901234567.89", 2, "12345678901234568.00"},
                                           FormatCase{"007.5", 2, "7.50"}, FormatCase{"1E+2", 2, "100.00"},
                                           FormatCase{"NaN", 2, "nan"}, FormatCase{"-Infinity", 2, "-inf"}));

}  // namespace
}  // namespace kestrum::sepa
