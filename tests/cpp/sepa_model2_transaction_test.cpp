// SEPATransaction records and SEPATransactionList blocks in the core.
#include <gtest/gtest.h>

#include <string>

#include "sepa/model/account.hpp"
#include "sepa/model/transaction.hpp"
#include "sepa/model/transaction_list.hpp"

using namespace kestrum::sepa;
using kestrum::Date;

TEST(SEPATransaction, KeywordsMapToFields) {
  EXPECT_EQ(Transaction::field("amount"), Field::amount);
  EXPECT_EQ(Transaction::field("_amount"), Field::amount);
  EXPECT_EQ(Transaction::field("__iter_batch"), Field::iter_batch);
  for (auto [keyword, named] : {std::pair{"foo", "_foo"}, {"__foo", "_SEPATransaction__foo"}, {"_foo", "_foo"}}) {
    try {
      Transaction::field(keyword);
      ADD_FAILURE() << keyword;
    } catch (const kestrum::AttributeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("SEPATransaction has no attribute '") + named + "'");
    }
  }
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
