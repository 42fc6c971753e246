/*
 * Checks the codecs shared across the program: UTF-8 text with a Latin-1 fallback, big integers as
 * bytes, hex, lenient Base64, base 36, mod 97 check digits and grouped, wrapped blocks of text.
 * Three small helpers turn int lists, decimal text and OpenSSL numbers into comparable strings, so
 * each expectation is a plain string compare. The Base64 decoder and the block formatter get
 * parameterised tables of input and expected output. Bad input is expected to raise ValueError,
 * and a zero block size raises ZeroDivisionError.
 */
#include "core/codecs.hpp"

#include <gtest/gtest.h>

using namespace kestrum;

namespace {

// Each int is cast to char, so values from 128 to 255 keep their bit pattern: {0xFB, 0xFF} gives
// the two bytes "\xFB\xFF".
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// BN_bn2hex returns OpenSSL-allocated text that OpenSSLMemory frees. The digits are uppercase,
// padded to whole bytes and signed, so 1 gives "01" and -36 gives "-24". If allocation fails, a
// placeholder makes the compare fail instead of dereferencing null.
std::string hex_of(const BigNum& n) {
  OpenSSLMemory<> text(BN_bn2hex(n.get()));
  return text ? text.get() : "(no memory)";
}

// BN_dec2bn allocates a fresh BIGNUM when given a null pointer, and BigNum takes ownership of it.
BigNum from_dec(const char* text) {
  BIGNUM* n = nullptr;
  BN_dec2bn(&n, text);
  return BigNum(n);
}

}  // namespace

// The value is taken as UTF-8 only if the whole of it is strict UTF-8, with no surrogates and no
// overlong forms. Otherwise every byte is read as Latin-1, so one bad byte re-encodes the good
// ones too: "A\xC3" becomes "A" followed by Ã.
TEST(Codecs, Bytes2StringFallsBackToLatin1ForTheWholeValue) {
  EXPECT_EQ(bytes2string("\xC3\xA9"), "\xC3\xA9");                      // UTF-8 é
  EXPECT_EQ(bytes2string("\xE9"), "\xC3\xA9");                          // Latin-1 é
  EXPECT_EQ(bytes2string("A\xC3"), "A\xC3\x83");                        // one bad sequence: all Latin-1
  EXPECT_EQ(bytes2string("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xC2\x80");  // encoded surrogate is not UTF-8
  EXPECT_EQ(bytes2string("\xC0\xAF"), "\xC3\x80\xC2\xAF");              // overlong form is not UTF-8
  EXPECT_EQ(bytes2string(""), "");
}

// bytes_to_long reads unsigned big-endian bytes, so leading zero bytes vanish. long_to_bytes gives
// the shortest form and returns empty for zero and for negatives. A 256-byte modulus keeps its
// length only because its first byte is nonzero.
TEST(Codecs, BigIntegersRoundTripInMinimalBigEndianForm) {
  EXPECT_TRUE(BN_is_zero(bytes_to_long("").get()));
  EXPECT_EQ(hex_of(bytes_to_long(bytes({0, 1}))), "01");
  EXPECT_EQ(hex_of(bytes_to_long(bytes({1, 0}))), "0100");
  EXPECT_EQ(long_to_bytes(bytes_to_long(bytes({0, 1})).get()), bytes({1}));
  EXPECT_EQ(long_to_bytes(0LL), "");
  EXPECT_EQ(long_to_bytes(-5LL), "");
  EXPECT_EQ(long_to_bytes(1LL), bytes({1}));
  EXPECT_EQ(long_to_bytes(255LL), bytes({0xFF}));
  EXPECT_EQ(long_to_bytes(256LL), bytes({1, 0}));
  EXPECT_EQ(long_to_bytes(65537LL), bytes({1, 0, 1}));
  BigNum negative = from_dec("-5");
  EXPECT_EQ(long_to_bytes(negative.get()), "");
  std::string modulus(256, '\x5A');
  modulus[0] = '\xC1';
  EXPECT_EQ(long_to_bytes(bytes_to_long(modulus).get()), modulus);
}

// Output is lowercase. Input may be in either case, but an odd length, a non-hex digit, a "0x"
// prefix or a space each raise ValueError.
TEST(Codecs, HexReadsEitherCaseAndRefusesAnythingElse) {
  EXPECT_EQ(hexlify(""), "");
  EXPECT_EQ(hexlify(bytes({0x00, 0xAB, 0xFF})), "00abff");
  EXPECT_EQ(unhexlify("00abFF"), bytes({0x00, 0xAB, 0xFF}));
  EXPECT_EQ(unhexlify(""), "");
  for (const char* bad : {"abc", "0g", "0x00", "00 11"}) EXPECT_THROW(unhexlify(bad), ValueError) << bad;
}

struct B64Case {
  const char* input;
  const char* decoded;  // nullptr: decoding fails
};

class B64Decode : public ::testing::TestWithParam<B64Case> {};

TEST_P(B64Decode, FollowsTheLenientRules) {
  auto c = GetParam();
  if (c.decoded)
    EXPECT_EQ(b64decode(c.input), c.decoded);
  else
    EXPECT_THROW(b64decode(c.input), ValueError);
}

// The decoder ignores whitespace and '-' and '_'. It stops after the first padded group and
// ignores what follows, and it skips a stray '=' that cannot yet close a group. "YQ=J=" reads Y, Q
// and J (18 bits) as 'a' and 0x02. Groups left incomplete, as in "YWJ" or "YQ=", raise ValueError.
INSTANTIATE_TEST_SUITE_P(Codecs, B64Decode,
                         ::testing::Values(B64Case{"", ""}, B64Case{"YWJj\nZA==", "abcd"},
                                           B64Case{" YW Jj\r\nZA = = ", "abcd"}, B64Case{"YW-J_j", "abc"},
                                           B64Case{"YWI=", "ab"}, B64Case{"YWI=trailing", "ab"}, B64Case{"YQ==", "a"},
                                           B64Case{"YQ=\n=", "a"}, B64Case{"YQ=J=", "a\x02"}, B64Case{"=YWJj", "abc"},
                                           B64Case{"YWJ", nullptr}, B64Case{"YQ", nullptr}, B64Case{"Y", nullptr},
                                           B64Case{"YWJjZ", nullptr}, B64Case{"YQ=", nullptr}));

// One trailing byte gets "==" and two get "=". "+/8=" shows the standard alphabet's last two
// digits.
TEST(Codecs, B64EncodePadsToWholeGroups) {
  EXPECT_EQ(b64encode(""), "");
  EXPECT_EQ(b64encode("a"), "YQ==");
  EXPECT_EQ(b64encode("ab"), "YWI=");
  EXPECT_EQ(b64encode("abc"), "YWJj");
  EXPECT_EQ(b64encode(bytes({0xFB, 0xFF})), "+/8=");
  EXPECT_EQ(b64decode(b64encode(std::string(1000, '\xA5'))), std::string(1000, '\xA5'));
}

// Encoding uses uppercase digits: 1295 is 36²−1, so it gives "ZZ". Decoding takes either case,
// surrounding blanks, a sign and single underscores between digits.
TEST(Codecs, Base36) {
  for (auto [n, text] : {std::pair{"0", "0"}, {"35", "Z"}, {"36", "10"}, {"1295", "ZZ"}}) {
    EXPECT_EQ(b36encode(from_dec(n).get()), text);
  }
  EXPECT_EQ(b36encode(from_dec("123456789012345678901234567890").get()), "BYW97UM9S91DLZ68TSI");
  EXPECT_EQ(hex_of(b36decode("z")), "23");
  EXPECT_EQ(hex_of(b36decode(" 10 ")), "24");
  EXPECT_EQ(hex_of(b36decode("-10")), "-24");
  EXPECT_EQ(hex_of(b36decode("+1_0")), "24");
  for (const char* bad : {"", " ", "1__0", "_10", "10_", "1.0", "-"}) EXPECT_THROW(b36decode(bad), ValueError) << bad;
  // FAIL() inside try returns at once if nothing was thrown, and the catch checks the exact
  // message with its quoted input.
  try {
    b36decode("a!");
    FAIL();
  } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "invalid literal for int() with base 36: 'a!'"); }
}

// Letters count as two-digit numbers (A=10 in either case), and separators are dropped. So "1-0 0"
// reads as 100, which leaves 3. ß expands to SS ("2828" leaves 15), and the fi ligature to FI
// ("1518" leaves 63).
TEST(Codecs, Mod97RemainderOfLettersAndDigits) {
  for (auto [value, remainder] : {std::pair{"1", "01"},
                                  {"97", "00"},
                                  {"A", "10"},
                                  {"a", "10"},
                                  {"100", "03"},
                                  {"1-0 0", "03"},
                                  {"\xC3\x9F", "15"},  // ß counts as SS
                                  {"\xC3\xA9"
                                   "1",
                                   "01"},                     // é is dropped
                                  {"\xEF\xAC\x81", "63"}}) {  // ligature fi -> FI
    EXPECT_EQ(mod97_check_digit(value), remainder) << value;
  }
  // A valid IBAN rearranged (BBAN, country, check digits) leaves 01.
  EXPECT_EQ(mod97_check_digit("370400440532013000DE89"), "01");
  // Input with nothing countable left after dropping characters is refused.
  for (const char* bad : {"", " - ", "\xC3\xA9"}) EXPECT_THROW(mod97_check_digit(bad), ValueError);
}

struct BlockCase {
  const char* text;
  long long blocksize;
  const char* separator;
  long long width;
  const char* fill;
  const char* expected;
};

class BlockFormat : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockFormat, GroupsAndWraps) {
  auto c = GetParam();
  EXPECT_EQ(block_format(c.text, c.blocksize, c.separator, c.width, c.fill), c.expected);
}

constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The text is uppercased and split into blocks. A non-empty fill is prepended once when the length
// is not a multiple of the block size, so the blocks end flush: "abcdef" becomes "00AB CDEF". With
// width 48, sixteen "XX" blocks take 47 columns. With width 64, 21 blocks take 62 columns and a
// 22nd would need 65. A width of 0 means no wrapping, and a negative block size yields "".
INSTANTIATE_TEST_SUITE_P(
    Codecs, BlockFormat,
    ::testing::Values(BlockCase{"abcdef", 4, " ", 0, "", "ABCD EF"}, BlockCase{"abcdef", 4, " ", 0, "0", "00AB CDEF"},
                      BlockCase{"abc", 2, "", 0, "0", "0ABC"}, BlockCase{"abc", 2, "", 0, "xy", "xyABC"},
                      BlockCase{"", 2, " ", 48, "0", ""},
                      BlockCase{kDigest, 2, " ", 48, "0",
                                "01 23 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF\n"
                                "01 23 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF"},
                      BlockCase{kDigest, 2, " ", 64, "0",
                                "01 23 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF 01 23 45 67 89\n"
                                "AB CD EF 01 23 45 67 89 AB CD EF"},
                      BlockCase{"abcdefghij", 10, " ", 4, "", "ABCD\nEFGH\nIJ"},  // a long word is cut
                      BlockCase{"ab-cdef", 20, " ", 5, "", "AB-\nCDEF"},          // and broken after its hyphen
                      BlockCase{"a\tb", 10, " ", 20, "", "A       B"},            // tabs expand to 8 columns
                      BlockCase{"abcdef", -2, " ", 0, "0", ""}));

// A block size of 0 divides by zero. A negative width is refused rather than treated as no
// wrapping.
TEST(Codecs, BlockFormatFaults) {
  EXPECT_THROW(block_format("abc", 0), ZeroDivisionError);
  EXPECT_THROW(block_format("abc", 2, " ", -1), ValueError);
}
