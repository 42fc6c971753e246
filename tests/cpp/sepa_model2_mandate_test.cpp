// Mandate: validity around the 1080-day limit and the link to its debtor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sepa/model/account.hpp"
#include "sepa/model/mandate.hpp"
#include "sepa_model2_pdf_fixture.hpp"

namespace fs = std::filesystem;
using kestrum::Date;
using kestrum::sepa::Mandate;
using kestrum::sepa::MandateInfo;

namespace {

// Fixed reference day for every validity rule, so the results do not depend on the clock.
const Date kToday{2024, 6, 30};

// A mandate PDF carrying the record; validity only applies to those.
std::shared_ptr<Mandate> stored(const MandateInfo& record) {
  // Every call reuses the same path, so the file is removed as soon as it is loaded; the validity
  // check then runs on the loaded mandate with the file gone.
  fs::path path = fs::temp_directory_path() / ("kestrum-mandate-" + std::to_string(getpid()) + ".pdf");
  std::ofstream(path, std::ios::binary) << kestrum_test::make_pdf("\n");
  kestrum::sepa::set_sepa_info(path.string(), record);
  auto m = Mandate::from_path(path.string());
  fs::remove(path);
  return m;
}

// The record is stored as the PDF's info line; valid is the expected is_valid result on kToday.
struct ValidityCase {
  const char* name;
  MandateInfo record;
  bool valid;
};

class MandateValidity : public ::testing::TestWithParam<ValidityCase> {};

}  // namespace

// Each record is checked twice: loaded from a PDF, where the validity rules apply, and built from
// the record alone.
TEST_P(MandateValidity, FromPdf) {
  EXPECT_EQ(stored(GetParam().record)->is_valid(kToday), GetParam().valid);
  // Without a PDF a mandate is always valid.
  EXPECT_TRUE(Mandate::from_record(GetParam().record)->is_valid(kToday));
}

// A signature 1080 days before kToday is valid and one 1081 days before is not. An older signature
// is valid again when executed recently, even with a date-time after kToday. A one-off mandate
// (recurrent false or absent) is invalid once executed and valid while unused, recurrent null
// included; the integer 1 counts as recurrent. Unsigned or closed records are invalid.
INSTANTIATE_TEST_SUITE_P(
    Rules, MandateValidity,
    ::testing::Values(
        // 2021-07-16 is 1080 days before 2024-06-30.
        ValidityCase{"signed1080", {{"mref", "M1"}, {"signed", "2021-07-16"}, {"recurrent", true}}, true},
        ValidityCase{"signed1081", {{"mref", "M1"}, {"signed", "2021-07-15"}, {"recurrent", true}}, false},
        ValidityCase{"executedRecently",
                     {{"mref", "M1"}, {"signed", "2019-01-01"}, {"recurrent", true}, {"executed", "2024-06-20"}},
                     true},
        ValidityCase{"executedDateTimeFuture",
                     {{"mref", "M1"}, {"signed", "2019-01-01"}, {"recurrent", 1}, {"executed", "2024-07-02T09:00:00"}},
                     true},
        ValidityCase{"oneOffExecuted",
                     {{"mref", "M1"}, {"signed", "2024-06-01"}, {"recurrent", false}, {"executed", "2024-06-20"}},
                     false},
        ValidityCase{
            "oneOffAbsentFlagExecuted", {{"mref", "M1"}, {"signed", "2024-06-01"}, {"executed", "2024-06-20"}}, false},
        ValidityCase{"oneOffUnused", {{"mref", "M1"}, {"signed", "2024-06-01"}, {"recurrent", nullptr}}, true},
        ValidityCase{"unsigned", {{"mref", "M1"}, {"signed", nullptr}, {"recurrent", true}}, false},
        ValidityCase{
            "closed", {{"mref", "M1"}, {"signed", "2024-06-01"}, {"recurrent", true}, {"closed", true}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing "mref" or "signed" key throws KeyError, as does a party without "ultimate_name".
// from_path on a missing file or on a directory throws ValueError.
TEST(Mandate, RecordErrors) {
  EXPECT_THROW(Mandate::from_record({{"mref", "M1"}}), kestrum::KeyError);
  EXPECT_THROW(Mandate::from_record({{"signed", nullptr}}), kestrum::KeyError);
  MandateInfo party_without_ultimate = {{"iban", "DE89370400440532013000"},
                                        {"bic", nullptr},
                                        {"name", "Max"},
                                        {"country", "DE"},
                                        {"city", nullptr},
                                        {"postcode", nullptr},
                                        {"street", nullptr}};
  EXPECT_THROW(Mandate::from_record({{"mref", "M1"}, {"signed", nullptr}, {"debtor", party_without_ultimate}}),
               kestrum::KeyError);
  EXPECT_THROW(Mandate::from_path("/nonexistent/M1.pdf"), kestrum::ValueError);
  EXPECT_THROW(Mandate::from_path(fs::temp_directory_path().string()), kestrum::ValueError);
}

// The creditor's cid is kept exactly as recorded, in lower case, and the creditor has no mandate
// link; the debtor has a mandate link and no cid.
TEST(Mandate, DebtorAndMandateKeepEachOtherAlive) {
  MandateInfo party = {{"iban", "DE89370400440532013000"},
                       {"bic", nullptr},
                       {"name", "Max Muster"},
                       {"country", "DE"},
                       {"city", nullptr},
                       {"postcode", nullptr},
                       {"street", nullptr},
                       {"ultimate_name", nullptr}};
  MandateInfo record = {
      {"mref", "M1"}, {"signed", "2024-01-02"}, {"cid", "de98zzz09999999999"}, {"creditor", party}, {"debtor", party}};
  // weak_ptr observes the mandate without owning it, so expired() shows whether anything still
  // keeps it alive.
  std::weak_ptr<Mandate> watch;
  std::shared_ptr<kestrum::sepa::Account> debtor;
  {
    auto m = Mandate::from_record(record);
    watch = m;
    debtor = m->debtor();
    EXPECT_EQ(m->creditor()->cid(), "de98zzz09999999999");  // as recorded
    EXPECT_FALSE(m->creditor()->mandate());
    EXPECT_FALSE(debtor->cid());
  }
  // Only the debtor is held: it still reaches its mandate.
  ASSERT_FALSE(watch.expired());
  // The debtor returns the same mandate object, not a copy.
  EXPECT_EQ(debtor->mandate(), watch.lock());
  debtor.reset();
  EXPECT_TRUE(watch.expired());  // and the pair is freed together
}
