/*
 * Checks the validators for creditor ids and for structured and creditor references, each with a
 * table of inputs and expected results. check_creditor_id accepts ids of 8 to 35 characters whose
 * check digits fit, in either letter case, and the cases show the three business-code characters
 * do not affect the check. When a country is given, the id's prefix must match it, and the
 * lowercase "de" is refused. Reference cases show blanks and lowercase accepted, and a creditor
 * reference further limited in length and prefix.
 */
#include <gtest/gtest.h>

#include <optional>

#include "sepa/model/checks.hpp"

namespace kestrum::sepa {
namespace {

struct CidCase {
  const char* cid;
  std::optional<const char*> country;
  bool valid;
};

class CreditorId : public ::testing::TestWithParam<CidCase> {};

TEST_P(CreditorId, Check) {
  const auto& c = GetParam();
  std::optional<std::string_view> country;
  // An absent country stays std::nullopt, and a given one is passed on as a view.
  if (c.country) country = *c.country;
  EXPECT_EQ(check_creditor_id(c.cid, country), c.valid) << c.cid;
}

INSTANTIATE_TEST_SUITE_P(Table, CreditorId,
                         ::testing::Values(CidCase{"DE98ZZZ09999999999", std::nullopt, true},
                                           CidCase{"DE98ZZZ09999999999", "DE", true},
                                           CidCase{"DE98ZZZ09999999999", "de", false},
                                           CidCase{"DE98ZZZ09999999999", "", true},
                                           CidCase{"de98zzz09999999999", std::nullopt, true},
                                           CidCase{"DE98AAA09999999999", std::nullopt, true},
                                           CidCase{"DE97ZZZ09999999999", std::nullopt, false},
                                           CidCase{"DE98ZZZ", std::nullopt, false},  // 7 characters
                                           CidCase{"DE09ZZZ1", std::nullopt, true},  // 8: tested
                                           CidCase{"DE87ZZZ1234567890123456789012345678", std::nullopt, true},    // 35
                                           CidCase{"DE87ZZZ12345678901234567890123456789", std::nullopt, false},  // 36
                                           CidCase{"        ", std::nullopt, false},  // blanks: simply invalid
                                           CidCase{"........", std::nullopt, false}));

struct RefCase {
  const char* ref;
  bool structured, creditor;
};

class References : public ::testing::TestWithParam<RefCase> {};

TEST_P(References, Check) {
  EXPECT_EQ(check_structured_reference(GetParam().ref), GetParam().structured) << GetParam().ref;
  EXPECT_EQ(check_creditor_reference(GetParam().ref), GetParam().creditor) << GetParam().ref;
}

// RF19 differs from the valid RF18 only in its check digits. At 26 characters a reference is still
// structured but no longer a creditor reference. DE13123 passes the structured check but is not a
// creditor reference, since it lacks the RF prefix.
INSTANTIATE_TEST_SUITE_P(Table, References,
                         ::testing::Values(RefCase{"RF18539007547034", true, true},
                                           RefCase{"rf18539007547034", true, true},
                                           RefCase{"RF18 5390 0754 7034", true, true},
                                           RefCase{"RF19539007547034", false, false}, RefCase{"RF18", false, false},
                                           RefCase{"RF18X", false, false},
                                           RefCase{"RF7312345678901234567890A", true, true},    // 25 characters
                                           RefCase{"RF36123456789012345678901A", true, false},  // 26 characters
                                           RefCase{"DE13123", true, false},                     // not RF
                                           RefCase{".....", false, false}));

}  // namespace
}  // namespace kestrum::sepa
