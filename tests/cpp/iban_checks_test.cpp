// The IBAN core as C++ callers (the SEPA model, the mandate store) use it,
// with and without a bank-data library.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "iban/bank_data.hpp"
#include "iban/checks.hpp"
#include "iban/formats.hpp"
#include "iban/text.hpp"
#include "sepa/model/account.hpp"
#include "sepa/payments/credit_transfer.hpp"

namespace ki = kestrum::iban;

namespace {

// A bank-data library that knows one bank and records what it was asked.
// Once `gone`, every call finds it unloaded, as a call does that began
// before the process's clean-up and reaches the library after it.
class FakeLibrary : public ki::BankData {
 public:
  std::vector<std::string> asked;
  bool iban_answer = true;
  bool gone = false;

  std::string version() override { return "fake 1"; }
  std::string get_bic(const std::string& iban) override {
    if (gone) throw ki::BankDataGone();
    asked.push_back("get_bic " + iban);
    if (iban.substr(4, 8) != "37040044")
      throw ki::BankDataError("INVALID_BLZ", std::make_exception_ptr(std::runtime_error("INVALID_BLZ")));
    return "COBADEFFXXX";
  }
  bool check_iban(const std::string& iban) override {
    if (gone) throw ki::BankDataGone();
    asked.push_back("check_iban " + iban);
    return iban_answer;
  }
  std::pair<std::string, std::string> create_iban(const std::string& bankcode, const std::string& account) override {
    if (gone) throw ki::BankDataGone();
    return {"DE89" + bankcode + std::string(10 - account.size(), '0') + account, "COBADEFFXXX"};
  }
  std::optional<ki::Routing> scl_get_routing(const std::string& bic) override {
    if (gone) throw ki::BankDataGone();
    asked.push_back("scl_get_routing " + bic);
    if (!bic.starts_with("COBADEFF")) return std::nullopt;
    return ki::Routing{true, true, false, true};
  }
  std::string scl_get_bankname(const std::string& bic) override {
    if (gone) throw ki::BankDataGone();
    return "bank of " + bic;
  }
  std::string get_name(const std::string& bankcode) override {
    if (gone) throw ki::BankDataGone();
    return "name of " + bankcode;
  }
};

class IbanWithLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ki::set_bank_data(&library); }
  void TearDown() override { ki::set_bank_data(nullptr); }
  FakeLibrary library;
};

constexpr const char* kDE = "DE89370400440532013000";

template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const kestrum::Error& e) { return e.what(); }
  return "no error";
}

std::string text_of(bool b) { return b ? "true" : "false"; }

// f's answer, a text, or its error's message.
template <class F>
std::string answer_of(F f) {
  try {
    return f();
  } catch (const kestrum::Error& e) { return e.what(); }
}

std::shared_ptr<kestrum::sepa::Account> austrian_with_bic() {
  return kestrum::sepa::Account::create(kestrum::sepa::Account::IbanPair{"AT611904300234573201", "BKAUATWW"}, "Max");
}

// A line for an Austrian bank the fake's directory does not list.
std::string payment_line(kestrum::sepa::CreditTransfer& doc) {
  kestrum::sepa::OrderLine line;
  line.account = austrian_with_bic();
  line.amount = 1.0;
  line.purpose = std::string("p");
  return error_of([&] { doc.add_transaction(line); });
}

// Look-ups whose answers with the fake library differ from those without
// one, each as a text: its answer or its error.
struct LookUp {
  const char* name;
  std::function<std::string()> answer;
};
const std::vector<LookUp>& look_ups() {
  static const std::vector<LookUp> table = {
      // the fake's IBAN test says yes; without it the check digits say no
      {"check_iban", [] { return text_of(ki::check_iban("DE88370400440532013000")); }},
      // the bank's own BIC, or check_bic without the library
      {"check_iban with a BIC", [] { return text_of(ki::check_iban(kDE, "DEUTDEFF")); }},
      {"check_bic with the directory",
       [] { return answer_of([] { return text_of(ki::check_bic("DEUTDEFF", "", true)); }); }},
      {"routing_allows", [] { return text_of(ki::routing_allows("DEUTDEFF", "SCT")); }},
      {"get_bic", [] { return answer_of([] { return ki::get_bic(kDE); }); }},
      {"get_bankname", [] { return answer_of([] { return ki::get_bankname(kDE); }); }},
      {"create_iban", [] { return answer_of([] { return ki::create_iban("37040044", "532013000").first; }); }},
      {"Account's BIC", [] { return kestrum::sepa::Account::create(std::string(kDE), "X")->bic().value_or("none"); }},
      {"payment line",
       [] {
         kestrum::sepa::CreditTransfer doc(kestrum::sepa::Account::create(std::string(kDE), "Local GmbH"));
         return payment_line(doc);
       }},
  };
  return table;
}

}  // namespace

TEST(IbanMod97, ReadsDigitsAndLetters) {
  kestrum::Mod97 m;
  m.feed("370400440532013000de-89");  // letters of either case, other characters dropped
  EXPECT_EQ(m.remainder(), 1);
  kestrum::Mod97 big;
  big.feed("98765432109876543210987654321");
  unsigned __int128 n = 0;
  for (char c : std::string("98765432109876543210987654321")) n = n * 10 + static_cast<unsigned>(c - '0');
  EXPECT_EQ(big.remainder(), static_cast<int>(n % 97));
  EXPECT_TRUE(ki::iban_mod97_ok(kDE));
  EXPECT_TRUE(ki::iban_mod97_ok("GB82WEST12345698765432\n"));
  EXPECT_FALSE(ki::iban_mod97_ok("DE88370400440532013000"));
  kestrum::Mod97 empty;
  empty.feed("-- ");
  EXPECT_EQ(empty.remainder(), -1);
}

TEST(IbanFormat, RefusesMalformedFormatTexts) {
  for (const char* bad : {"(n{8})", "(n{8})(n{10})(n{2})", "((n{8}))(n{2})", "(n{8})(x{2})", "(n8)(n{2})"}) {
    EXPECT_THROW(ki::Format(ki::FormatRow{"XX", bad}), std::invalid_argument) << bad;
  }
  EXPECT_EQ(ki::format_rows().size(), 75u);
  EXPECT_EQ(ki::find_format("de"), nullptr);
  EXPECT_EQ(ki::find_format("D"), nullptr);
  ASSERT_NE(ki::find_format("SC"), nullptr);
  EXPECT_EQ(ki::find_format("SC")->length(), 31u);
}

TEST(IbanText, UpperCasesAndSlicesLikeTheHost) {
  EXPECT_EQ(ki::upper("straße"), "STRASSE");
  EXPECT_EQ(ki::upper("\xC4\xB1ngddeff"), "INGDDEFF");  // dotless i
  EXPECT_EQ(ki::char_count("äbc"), 3u);
  EXPECT_EQ(ki::char_slice("äböcd", 1, 2), "bö");
  EXPECT_EQ(ki::char_slice("ab", 4, 2), "");
}

TEST(IbanCore, WithoutLibrary) {
  EXPECT_TRUE(ki::check_iban(kDE, "COBADEFF", "", true));
  EXPECT_FALSE(ki::check_iban("DE88370400440532013000"));
  EXPECT_EQ(ki::parse_iban("it60x0542811101000000123456"), (ki::IbanTuple{"IT", "60", "0542811101", "000000123456"}));
  EXPECT_FALSE(ki::bank_data_loaded());
  EXPECT_EQ(error_of([] { ki::get_bic(kDE); }), "kontocheck library not loaded");
  EXPECT_EQ(error_of([] { ki::get_bankname(""); }), "kontocheck library not loaded");
  EXPECT_EQ(error_of([] { ki::create_iban("37040044", "532013000"); }), "kontocheck library not loaded");
  EXPECT_EQ(error_of([] { ki::check_bic("COBADEFF", "", true); }), "kontocheck library not loaded");
  EXPECT_EQ(error_of([] { ki::check_iban(kDE, "", "", true); }), "bic or country required to check for sepa");
}

TEST_F(IbanWithLibrary, GermanBicIsTheBanksOwn) {
  EXPECT_TRUE(ki::check_iban(kDE, "cobadeff"));
  EXPECT_TRUE(ki::check_iban(kDE, "COBADEFFXXX", "", true));
  EXPECT_FALSE(ki::check_iban(kDE, "DEUTDEFF"));
  // the library has no BIC for this bank: false, not an error
  EXPECT_FALSE(ki::check_iban("DE02120300000000202051", "BYLADEM1001"));
  // the library's IBAN test decides, for every country
  library.iban_answer = false;
  EXPECT_FALSE(ki::check_iban(kDE));
  EXPECT_FALSE(ki::check_iban("AT611904300234573201"));
  EXPECT_EQ(library.asked.back(), "check_iban AT611904300234573201");
  // a format failure never reaches the library
  library.asked.clear();
  EXPECT_FALSE(ki::check_iban("AT61 1904 3002 3457 3201"));
  EXPECT_TRUE(library.asked.empty());
}

TEST_F(IbanWithLibrary, BicDirectory) {
  EXPECT_TRUE(ki::check_bic("cobadeff", "", true));
  EXPECT_TRUE(ki::check_bic("COBADEFF", "", std::string("B2B")));
  EXPECT_FALSE(ki::check_bic("COBADEFF", "", std::string("COR1")));
  EXPECT_FALSE(ki::check_bic("DEUTDEFF", "", true));
  EXPECT_FALSE(ki::check_bic("COBADEFFXXXX", "", true));  // listed, malformed
  EXPECT_EQ(library.asked.back(), "scl_get_routing COBADEFFXXXX");
  EXPECT_FALSE(ki::check_bic("", "", true));
}

TEST_F(IbanWithLibrary, Lookups) {
  EXPECT_TRUE(ki::bank_data_loaded());
  EXPECT_EQ(ki::get_bic("de89370400440532013000"), "COBADEFFXXX");
  EXPECT_EQ(error_of([] { ki::get_bic("AT611904300234573201"); }), "german iban required");
  EXPECT_THROW(ki::get_bic("DE02120300000000202051"), ki::BankDataError);
  EXPECT_EQ(ki::get_bankname("cobadeffxxx"), "bank of cobadeffxxx");
  EXPECT_EQ(ki::get_bankname(kDE), "name of 37040044");
  EXPECT_EQ(error_of([] { ki::get_bankname("AT611904300234573201"); }), "german iban required");
  EXPECT_EQ(error_of([] { ki::get_bankname("DE89 3704 0044 0532 0130 00"); }), "invalid iban");
  EXPECT_EQ(ki::create_iban("37040044", "532013000").first, kDE);
}

// A library that has gone during a call counts as none: every look-up,
// check and payment file answers as in a process that never had one.
TEST_F(IbanWithLibrary, GoneDuringTheCallAnswersAsWithoutTheLibrary) {
  std::vector<std::string> with_library, without;
  for (const LookUp& l : look_ups()) with_library.push_back(l.answer());
  ki::set_bank_data(nullptr);
  for (const LookUp& l : look_ups()) without.push_back(l.answer());
  ki::set_bank_data(&library);
  library.gone = true;
  for (size_t i = 0; i < look_ups().size(); ++i) {
    EXPECT_NE(with_library[i], without[i]) << look_ups()[i].name;  // the row tells the two apart
    EXPECT_EQ(look_ups()[i].answer(), without[i]) << look_ups()[i].name;
  }
}

// The routing check of a payment file made with the library runs only while
// the library is loaded; the caller's flag is kept for as long.
TEST_F(IbanWithLibrary, PaymentFileChecksRoutingWhileTheLibraryIsLoaded) {
  kestrum::sepa::CreditTransfer doc(kestrum::sepa::Account::create(std::string(kDE), "Local GmbH"));
  EXPECT_TRUE(doc.scl_check());
  EXPECT_EQ(payment_line(doc), "payment order type not supported by BIC \"BKAUATWW\"");
  ki::set_bank_data(nullptr);
  EXPECT_FALSE(doc.scl_check());
  EXPECT_EQ(payment_line(doc), "no error");
  EXPECT_EQ(error_of([&] { doc.set_scl_check(true); }), "kontocheck library not loaded");
  ki::set_bank_data(&library);
  EXPECT_TRUE(doc.scl_check());
  doc.set_scl_check(false);
  EXPECT_FALSE(doc.scl_check());
}
