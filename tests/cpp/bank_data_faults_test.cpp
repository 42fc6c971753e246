// Which texts the bank-data package's C code would read or write past
// (iban/bank_data.hpp): for each of its functions kestrum calls, the texts
// next to the edge of what it reads, on both sides.
#include <gtest/gtest.h>

#include <string>

#include "iban/bank_data.hpp"

namespace ki = kestrum::iban;
using namespace std::string_literals;

namespace {

std::string printable(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '\0') ? std::string("\\0") : std::string(1, c);
  return out;
}

// --- get_bic ---

struct BicCase {
  std::string text;
  ki::BicLookupFault::Kind kind;
  std::string bankcode = {};
};
void PrintTo(const BicCase& c, std::ostream* os) { *os << '"' << printable(c.text) << '"'; }

class BicLookup : public ::testing::TestWithParam<BicCase> {};

TEST_P(BicLookup, NamesThePartReadPast) {
  const BicCase& c = GetParam();
  ki::BicLookupFault fault = ki::bic_lookup_fault(c.text);
  EXPECT_EQ(fault.kind, c.kind);
  EXPECT_EQ(fault.bankcode, c.bankcode);
}

using B = ki::BicLookupFault;
INSTANTIATE_TEST_SUITE_P(
    Texts, BicLookup,
    ::testing::Values(
        BicCase{"DE89370400440532013000", B::kNone}, BicCase{"de89370400440532013000", B::kNone},
        // the check digits are never collected
        BicCase{"DEXX370400440532013000", B::kNone},
        // separators are skipped as the C code skips them, also at 64 bytes and more
        BicCase{"DE89 3704 0044 0532 0130 00", B::kNone},
        BicCase{"DE89370400440532013000" + std::string(80, ' '), B::kNone},
        BicCase{"DE887BAKUMONDXZEFQ9OJY", B::kBankCode}, BicCase{"DE89A70400440532013000", B::kBankCode},
        BicCase{"DE893704004a0532013000", B::kBankCode}, BicCase{"DE893704004A0532O13000", B::kBankCode},
        BicCase{"DE89370400440532O13000", B::kAccount, "37040044"},
        BicCase{"DE89370400440532013OOO", B::kAccount, "37040044"},
        BicCase{"DE89-0000-0000-X000-0000-00", B::kAccount, "00000000"},
        // 21 or 23 letters and digits: refused for their length before
        BicCase{"DE887BAKUMONDXZEFQ9OJ", B::kNone}, BicCase{"DE887BAKUMONDXZEFQ9OJYZ", B::kNone},
        // the C code ends the text at its first NUL
        BicCase{"DE893704004\0A0532013000"s, B::kNone}, BicCase{"DE89370400440532013000\0ABC"s, B::kNone},
        BicCase{"DE887BAKUMONDXZEFQ9OJY\0"s, B::kBankCode},
        // the 64-byte buffer: 63 letters and digits and its NUL fit
        BicCase{"DE" + std::string(61, '1'), B::kNone}, BicCase{"DE" + std::string(62, '1'), B::kLength},
        BicCase{"de" + std::string(80, 'X'), B::kLength}, BicCase{"AT" + std::string(62, 'X'), B::kForeign},
        BicCase{"AT" + std::string(61, 'X'), B::kNone},
        // all digits: a bank code, of which 9 bytes are read
        BicCase{"1234567", B::kShortBankCode}, BicCase{"1", B::kShortBankCode}, BicCase{"37040044", B::kNone},
        BicCase{"370400440", B::kNone}, BicCase{"", B::kNone}, BicCase{"1234\0"s, B::kNone}));

// --- check_iban ---

struct TestCase {
  std::string text;
  bool fault;
};
void PrintTo(const TestCase& c, std::ostream* os) { *os << '"' << printable(c.text) << '"'; }

class IbanTest : public ::testing::TestWithParam<TestCase> {};

TEST_P(IbanTest, FaultsBelowFourAndAboveSixtyThreeLettersAndDigits) {
  EXPECT_EQ(ki::iban_test_fault(GetParam().text), GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Texts, IbanTest,
                         ::testing::Values(
                             // refused before the copy: nothing before the first NUL
                             TestCase{"", false}, TestCase{"\0DE89"s, false},
                             TestCase{"D", true}, TestCase{"--", true}, TestCase{"D-E-1", true},
                             TestCase{"D\0E89370400440532013000"s, true}, TestCase{"DE12", false},
                             TestCase{"AT611904300234573201", false}, TestCase{"DE89 3704 0044 0532 0130 00", false},
                             TestCase{"XX" + std::string(61, 'A'), false}, TestCase{"XX" + std::string(62, 'A'), true},
                             TestCase{"XX" + std::string(61, 'A') + "-+-", false}));

// --- get_name ---

class BankName : public ::testing::TestWithParam<TestCase> {};

TEST_P(BankName, FaultsBelowEightBytes) { EXPECT_EQ(ki::bank_name_fault(GetParam().text), GetParam().fault); }

INSTANTIATE_TEST_SUITE_P(Texts, BankName,
                         ::testing::Values(TestCase{"37040044", false}, TestCase{"370400440", false},
                                           TestCase{"3704004", true}, TestCase{"", true},
                                           TestCase{"3704\0" "0044"s, true},
                                           // leading blanks and tabs are skipped, others not
                                           TestCase{" \t37040044", false}, TestCase{" 3704004 ", false},
                                           TestCase{"  3704004", true}, TestCase{"-3704004", false},
                                           // the package takes the 5th to 12th byte of a text beginning DE
                                           TestCase{"DE89370400440532013000", false}, TestCase{"DE893704004", true},
                                           TestCase{"DE", true}, TestCase{"D", true},
                                           TestCase{"de893704004", false}));

// --- scl_get_routing ---

struct DirectoryCase {
  std::string text;
  ki::DirectoryFault fault;
};
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << '"' << printable(c.text) << '"'; }

class Directory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(Directory, FaultsOutsideEightToElevenCharacters) {
  EXPECT_EQ(ki::directory_fault(GetParam().text), GetParam().fault);
}

using D = ki::DirectoryFault;
INSTANTIATE_TEST_SUITE_P(
    Texts, Directory,
    ::testing::Values(DirectoryCase{"COBADEFF", D::kNone}, DirectoryCase{"COBADEFFXXX", D::kNone},
                      DirectoryCase{"COBADEF", D::kShortBic}, DirectoryCase{"", D::kShortBic},
                      DirectoryCase{"CO\0BADEFF"s, D::kShortBic}, DirectoryCase{"COBADEFF\0XXXX"s, D::kNone},
                      // a leading "!" is not copied
                      DirectoryCase{"!COBADEFF", D::kNone}, DirectoryCase{"!COBADEF", D::kShortBic},
                      DirectoryCase{"!COBADEFFXXX", D::kNone}, DirectoryCase{"!COBADEFFXXXX", D::kLongBic},
                      DirectoryCase{"COBADEFFXXXX", D::kLongBic}, DirectoryCase{"COBADEFFXXX\n", D::kLongBic},
                      // all digits: looked up as a bank code first, whose IBAN rule is not to be checked
                      DirectoryCase{"1234567", D::kShortBankCode}, DirectoryCase{"12345678", D::kBankCode},
                      DirectoryCase{"123456789012", D::kBankCode}, DirectoryCase{"!1234", D::kShortBic},
                      DirectoryCase{"1234567X", D::kNone}, DirectoryCase{"12345678\0"s, D::kNone}));

TEST(DirectoryWildcard, AsksForTheFirstEightCharactersAndOneMore) {
  for (auto [text, query] : {std::pair{"COBADEFFXXXX"s, "COBADEFF-"s}, {"COBADEFFXXX\n"s, "COBADEFF-"s},
                             {"!COBADEFFXXXX"s, "!COBADEFF-"s}, {"123456789ABC"s, "12345678-"s},
                             {"COBADEFFXXXXX\0YZ"s, "COBADEFF-"s}}) {
    EXPECT_EQ(ki::directory_wildcard_query(text), query) << printable(text);
    EXPECT_EQ(ki::directory_fault(query), D::kNone) << printable(query);
  }
}

// --- create_iban ---

struct GenerationCase {
  std::string bankcode, account;
  ki::GenerationFault fault;
};
void PrintTo(const GenerationCase& c, std::ostream* os) {
  *os << '"' << printable(c.bankcode) << "\", \"" << printable(c.account) << '"';
}

class Generation : public ::testing::TestWithParam<GenerationCase> {};

TEST_P(Generation, NamesThePartReadPast) {
  const GenerationCase& c = GetParam();
  EXPECT_EQ(ki::iban_generation_fault(c.bankcode, c.account), c.fault);
}

using G = ki::GenerationFault;
INSTANTIATE_TEST_SUITE_P(
    Texts, Generation,
    ::testing::Values(GenerationCase{"37040044", "532013000", G::kNone},
                      GenerationCase{"ABCDEFGH", "2", G::kBankCode}, GenerationCase{"A\0" "123456"s, "2", G::kBankCode},
                      GenerationCase{"37040044", "abc", G::kAccount},
                      GenerationCase{"37040044", "x\0" "1"s, G::kAccount},
                      // one leading "@", "+" or "!" is skipped within the text, two reach past it
                      GenerationCase{"@3704004", "532013000", G::kNone},
                      GenerationCase{"@@370400", "532013000", G::kBankCode},
                      GenerationCase{"+!370400", "532013000", G::kBankCode},
                      GenerationCase{"@@@@@@@1", "2", G::kBankCode}, GenerationCase{"A@@12345", "2", G::kNone},
                      // an account number without a digit is named first, as before
                      GenerationCase{"@@370400", "\0"s, G::kAccount},
                      // lengths the package refuses before its C code
                      GenerationCase{"3704004", "abc", G::kNone}, GenerationCase{"@@37040044", "2", G::kNone},
                      GenerationCase{"37040044", "", G::kNone}, GenerationCase{"37040044", "abcdefghijk", G::kNone}));

}  // namespace
