// SEPATransaction records and SEPATransactionList blocks in the core.
#include <gtest/gtest.h>

#include <string>

#include "sepa/model/account.hpp"
#include "sepa/model/transaction.hpp"
#include "sepa/model/transaction_list.hpp"

using namespace kestrum::sepa;
using kestrum::Date;

TEST(SEPATransaction, KeywordsMapToFields) {
  EXPECT_EQ(Transaction::field("amount").attribute, "_amount");
  EXPECT_EQ(&Transaction::field("_amount"), &Transaction::field("amount"));
  EXPECT_EQ(Transaction::field("__iter_batch").attribute, "_SEPATransaction__iter_batch");
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const BatchIterator> Transaction::*>(
      Transaction::field("__iter_batch").member));
  for (auto [keyword, named] : {std::pair{"foo", "_foo"}, {"__foo", "_SEPATransaction__foo"}, {"_foo", "_foo"}}) {
    try {
      Transaction::field(keyword);
      ADD_FAILURE() << keyword;
    } catch (const kestrum::AttributeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("SEPATransaction has no attribute '") + named + "'");
    }
  }
}

TEST(SEPATransaction, FillMissingTakesWhatIsNoneAndTheBatchIterator) {
  auto it = std::make_shared<BatchIterator>();
  Transaction other;
  other.id = "ID";
  other.iban = "DE89370400440532013000";
  other.name = "Other";
  other.address = {std::string("Street 1")};
  other.purpose = {"Other purpose"};
  other.amount = Amount("5.00", "EUR");
  other.date = Date{2024, 7, 1};
  other.reversal = true;
  other.classification = std::string("NTRF");
  other.return_info = TextPair{"AC01", "Reason"};
  other.batch = true;
  other.iter_batch = it;
  Transaction t;
  t.name = "Mine";  // set: kept
  t.amount = Amount("1.00", "EUR");
  t.reversal = false;  // false is a value
  t.iter_batch = std::make_shared<BatchIterator>();
  t.fill_missing(other);
  EXPECT_EQ(t.id, "ID");
  EXPECT_EQ(t.iban, "DE89370400440532013000");
  EXPECT_EQ(t.name, "Mine");
  EXPECT_TRUE(t.address.empty());  // the empty tuples count as set
  EXPECT_TRUE(t.purpose.empty());
  EXPECT_EQ(t.amount->value(), "1.00");
  EXPECT_EQ(t.date, (Date{2024, 7, 1}));
  EXPECT_EQ(t.reversal, false);
  EXPECT_EQ(std::get<std::string>(t.classification), "NTRF");
  EXPECT_EQ(t.return_info->first, "AC01");
  EXPECT_FALSE(t.batch);           // the flag is the record's own
  EXPECT_EQ(t.iter_batch, it);     // the iterator is taken in any case
  EXPECT_FALSE(t.bank_reference);  // none on both sides stays none
}

TEST(SEPATransaction, GetAccountKeepsOnlyAFinishedAccount) {
  Transaction t;
  t.iban = "DE89370400440532013000";
  t.name = "Max Muster";
  t.ultimate_name = std::string(71, 'A');
  EXPECT_THROW(t.get_account(), kestrum::ValueError);
  EXPECT_FALSE(t.account);  // nothing half-built is kept
  EXPECT_THROW(t.get_account(), kestrum::ValueError);
  t.ultimate_name = "Muster GmbH";
  t.bic = "";  // an empty BIC counts as none
  auto a = t.get_account();
  EXPECT_EQ(a->iban(), "DE89370400440532013000");
  EXPECT_EQ(a->ultimate_name(), "Muster GmbH");
  EXPECT_EQ(t.get_account(), a);
}

TEST(SEPATransaction, BatchPassesBuildFreshRecords) {
  Transaction batch;
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_FALSE(batch.details()());
  auto it = std::make_shared<BatchIterator>();
  it->count = 3;
  it->start = [] {
    auto left = std::make_shared<int>(2);  // fewer than count: the length stays count
    return BatchPass([left]() -> TransactionPtr {
      if ((*left)-- <= 0) return nullptr;
      auto t = std::make_shared<Transaction>();
      t->amount = Amount("1.00", "EUR");
      return t;
    });
  };
  batch.iter_batch = it;
  EXPECT_EQ(batch.size(), 3u);
  auto first = batch.details(), second = batch.details();
  TransactionPtr a = first(), b = second();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(first());
  EXPECT_FALSE(first());
}

TEST(SEPATransactionList, AddsOnlyMatchingRecords) {
  TransactionList list("A1B2", Date{2024, 7, 1}, "NORM");
  auto record = [](std::optional<std::string> kref, Date date) {
    auto t = std::make_shared<Transaction>();
    t->kref = kref;
    t->date = date;
    t->amount = Amount("-10.00", "EUR");
    return t;
  };
  auto ok = record("A1B2", Date{2024, 7, 1});
  list.add(ok);
  list.add(ok);  // each addition counts
  for (auto bad :
       {record("A1B2", Date{2024, 7, 2}), record("OTHER", Date{2024, 7, 1}), record(std::nullopt, Date{2024, 7, 1})}) {
    try {
      list.add(bad);
      ADD_FAILURE();
    } catch (const kestrum::ValueError& e) { EXPECT_STREQ(e.what(), "transcation does not match"); }
  }
  EXPECT_EQ(list.count(), 2u);
}
