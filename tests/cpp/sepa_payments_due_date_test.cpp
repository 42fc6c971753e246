// Due dates of order lines: lead days, the cut-off hour and the direct
// debit's one lead day, on a fixed clock (2024-03-04 is a Monday in a week
// without bank holidays).
#include <gtest/gtest.h>

#include "sepa/model/clock.hpp"
#include "sepa/payments/credit_transfer.hpp"
#include "sepa/payments/direct_debit.hpp"

namespace kestrum::sepa {
namespace {

// One row of the table: the clock hour on Monday 2024-03-04, the due date put on the line (no
// value, lead days as a long long, a text or a DateTime), whether the line goes into a direct
// debit, and the date the transaction must get.
struct Case {
  int hour;
  DueDate due;
  bool direct_debit;
  Date expected;
};

class DueDateTest : public ::testing::TestWithParam<Case> {
 protected:
  // The parameterised test fixes the clock but never frees it, so each case's Monday would
  // otherwise leak into the tests that run after it.
  void TearDown() override { clock::set_fixed(std::nullopt); }
};

// The debtor of a direct debit line carries a mandate, unlike the plain payee of a credit
// transfer.
std::shared_ptr<Account> debtor_with_mandate() {
  auto a = Account::create(std::string("AT611904300234573201"), "Max Muster");
  a->set_mandate("M-1", Date{2020, 1, 2}, true);
  return a;
}

TEST_P(DueDateTest, FollowsLeadDaysAndCutoff) {
  const Case& c = GetParam();
  // Minutes, seconds and the rest are zero, so only the hour sets a case against the cut-off, e.g.
  // 13 is before 14 and 14 is not.
  clock::set_fixed(DateTime{Date{2024, 3, 4}, c.hour, 0, 0, 0});
  auto local = Account::create(std::string("DE89370400440532013000"), "Local GmbH");
  OrderLine line;
  line.amount = 1.0;
  line.purpose = std::string("purpose");
  line.due_date = c.due;
  TransactionPtr t;
  if (c.direct_debit) {
    // The creditor id goes onto the local account before the direct debit document is built from
    // that account.
    local->set_creditor_id("DE98ZZZ09999999999");
    DirectDebit doc(local);
    doc.set_scl_check(false);
    line.account = debtor_with_mandate();
    t = doc.add_transaction(line);
  } else {
    CreditTransfer doc(local);
    doc.set_scl_check(false);
    line.account = Account::create(std::string("FR1420041010050500013M02606"), "Jean");
    t = doc.add_transaction(line);
  }
  // Worked example: a credit transfer at 13:00 with 2 lead days gives Wednesday the 6th, while a
  // direct debit at 12:00 with 0 lead days gives Thursday the 7th.
  EXPECT_EQ(*t->date, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, DueDateTest,
                         ::testing::Values(
                             // Credit transfer, cut-off 14: due today before 14:00, else tomorrow.
                             Case{13, std::monostate(), false, {2024, 3, 4}},
                             Case{14, std::monostate(), false, {2024, 3, 5}}, Case{13, 0LL, false, {2024, 3, 4}},
                             Case{13, std::string(), false, {2024, 3, 4}}, Case{13, 2LL, false, {2024, 3, 6}},
                             Case{13, std::string("2024-02-01T10:00:00"), false, {2024, 2, 1}},
                             Case{13, DateTime{{2023, 12, 31}, 8, 0, 0, 0}, false, {2023, 12, 31}},
                             // Direct debit, cut-off 36 and one lead day: Wednesday before 12:00,
                             // Thursday from 12:00; two lead days one business day later.
                             Case{11, std::monostate(), true, {2024, 3, 6}}, Case{12, 0LL, true, {2024, 3, 7}},
                             Case{11, std::string(), true, {2024, 3, 6}}, Case{11, 2LL, true, {2024, 3, 7}}));

// At 09:00 the cut-off has not passed, yet a negative lead is still refused.
TEST(DueDate, NegativeLeadAfterCutoffIsRefused) {
  clock::set_fixed(DateTime{Date{2024, 3, 4}, 9, 0, 0, 0});
  CreditTransfer doc(Account::create(std::string("DE89370400440532013000"), "Local GmbH"));
  doc.set_scl_check(false);
  OrderLine line;
  line.account = Account::create(std::string("FR1420041010050500013M02606"), "Jean");
  line.amount = 1.0;
  line.purpose = std::string("p");
  line.due_date = -2LL;
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the
  // TypeError.
  EXPECT_THROW(
      {
        try {
          doc.add_transaction(line);
        } catch (const TypeError& e) {
          EXPECT_STREQ(e.what(), "'due_date' must be of type date, datetime, str or int");
          throw;
        }
      },
      TypeError);
  // A refused line must leave the document empty.
  EXPECT_EQ(doc.size(), 0u);
  // A plain TEST has no TearDown, so the fixed clock is freed by hand here.
  clock::set_fixed(std::nullopt);
}

}  // namespace
}  // namespace kestrum::sepa
