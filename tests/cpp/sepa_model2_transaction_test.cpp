// SEPATransaction records and SEPATransactionList blocks in the core.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sepa/model/account.hpp"
#include "sepa/model/transaction.hpp"
#include "sepa/model/transaction_list.hpp"

using namespace kestrum::sepa;
using kestrum::Date;

// field accepts a public keyword or an attribute name. A plain name gains one leading underscore,
// a double-underscore name takes the class-mangled form, and a single-underscore name is used as
// given. Both spellings of amount must return the very same descriptor object. A name that
// resolves to no field raises AttributeError, which quotes the resolved attribute name.
TEST(SEPATransaction, KeywordsMapToFields) {
  EXPECT_EQ(Transaction::field("amount").attribute, "_amount");
  EXPECT_EQ(&Transaction::field("_amount"), &Transaction::field("amount"));
  EXPECT_EQ(Transaction::field("__iter_batch").attribute, "_SEPATransaction__iter_batch");
  // The member alternative for __iter_batch is a pointer to the shared BatchIterator member rather
  // than a text field.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const BatchIterator> Transaction::*>(
      Transaction::field("__iter_batch").member));
  // Each pair is an unknown keyword and the resolved name the error message must show. The _foo
  // case shows that a name which already starts with one underscore gets no second one.
  for (auto [keyword, named] : {std::pair{"foo", "_foo"}, {"__foo", "_SEPATransaction__foo"}, {"_foo", "_foo"}}) {
    try {
      Transaction::field(keyword);
      // Reached only when field did not throw.
      ADD_FAILURE() << keyword;
    } catch (const kestrum::AttributeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("SEPATransaction has no attribute '") + named + "'");
    }
  }
}

// fill_missing copies from other each field that is still none on t and leaves every field t has
// already set. So name, amount and reversal keep t's values, while id, iban, date, classification
// and return_info come from other.
TEST(SEPATransaction, FillMissingTakesWhatIsNoneAndTheBatchIterator) {
  auto it = std::make_shared<BatchIterator>();
  TransactionPtr other = new_record();
  // keep stores a text in the record's own storage, so these values live in other's storage unless
  // fill_missing copies them.
  other->id = other->keep("ID");
  other->iban = other->keep("DE89370400440532013000");
  other->name = other->keep("Other");
  const Text street[] = {other->keep("Street 1")};
  other->address = street;
  const Text purpose[] = {other->keep("Other purpose")};
  other->purpose = purpose;
  other->amount = Amount("5.00", "EUR");
  other->date = Date{2024, 7, 1};
  other->reversal = true;
  other->classification = other->keep("NTRF");
  other->return_info = TextPair{other->keep("AC01"), other->keep("Reason")};
  other->batch = true;
  other->iter_batch = it;
  TransactionPtr record = new_record();
  Transaction& t = *record;
  t.name = t.keep("Mine");  // set: kept
  t.amount = Amount("1.00", "EUR");
  t.reversal = false;  // false is a value
  t.iter_batch = std::make_shared<BatchIterator>();
  t.fill_missing(*other);
  other.reset();  // what was taken is the record's own
  EXPECT_EQ(t.id, "ID");
  EXPECT_EQ(t.iban, "DE89370400440532013000");
  EXPECT_EQ(t.name, "Mine");
  EXPECT_TRUE(t.address.empty());  // the empty tuples count as set
  EXPECT_TRUE(t.purpose.empty());
  // t's 1.00 was set before the fill, so other's 5.00 is not taken.
  EXPECT_EQ(t.amount->value(), "1.00");
  EXPECT_EQ(t.date, (Date{2024, 7, 1}));
  EXPECT_EQ(t.reversal, false);
  EXPECT_EQ(std::get<Text>(t.classification), "NTRF");
  EXPECT_EQ(t.return_info->first, "AC01");
  EXPECT_EQ(t.return_info->second, "Reason");
  EXPECT_FALSE(t.batch);           // the flag is the record's own
  EXPECT_EQ(t.iter_batch, it);     // the iterator is taken in any case
  EXPECT_FALSE(t.bank_reference);  // none on both sides stays none
}

// new_record(*base) makes a copy whose texts are all kept again in its own storage. The case
// covers a 200-character name, an empty eref, a none entry inside address, and a none part of the
// four-part classification.
TEST(SEPATransaction, ACopyOwnsItsTexts) {
  TransactionPtr base = new_record();
  base->name = base->keep(std::string(200, 'N'));  // beyond the record's own first chunk
  base->eref = base->keep("");
  const Text lines[] = {base->keep("one"), Text(), base->keep("three")};
  base->address = lines;
  base->classification = std::array<Text, 4>{base->keep("NTRF"), base->keep("116"), Text(), base->keep("997")};
  TransactionPtr copy = new_record(*base);
  // Freeing base before the checks means any text the copy still viewed in base's storage would be
  // gone.
  base.reset();
  EXPECT_EQ(copy->name, std::string(200, 'N'));
  EXPECT_TRUE(copy->eref && !copy->eref.non_empty());  // empty is not none
  ASSERT_EQ(copy->address.size(), 3u);
  EXPECT_EQ(copy->address[0], "one");
  // A none entry stays none in the copy rather than turning into an empty text.
  EXPECT_FALSE(copy->address[1]);
  EXPECT_EQ(copy->address[2], "three");
  const auto& parts = std::get<std::array<Text, 4>>(copy->classification);
  EXPECT_EQ(parts[1], "116");
  EXPECT_FALSE(parts[2]);
}

// Records made by one store hold that store. Texts kept in its arena, like the shared msgid,
// therefore stay readable after the outside handle is dropped.
TEST(SEPATransaction, StoreRecordsOutliveTheStoreHandle) {
  std::shared_ptr<RecordStore> store = RecordStore::create();
  Text shared = store->texts().keep("MSGID");
  std::vector<TransactionPtr> kept;
  for (int i = 0; i < 1000; ++i) {  // several chunks of the arena
    TransactionPtr t = store->make();
    // Every record is given a view of the same kept text rather than keeping its own.
    t->msgid = shared;
    t->id = t->keep(std::to_string(i));
    kept.push_back(t);
  }
  store.reset();  // the records hold the store
  EXPECT_EQ(kept[0]->msgid, "MSGID");
  EXPECT_EQ(kept[999]->id, "999");
  EXPECT_EQ(kept[999]->msgid.value_or("").data(), kept[0]->msgid.value_or("").data());  // shared, not copied
}

// get_account builds an account from the record's fields and stores it in t.account only when
// building succeeds. With the 71-character ultimate name it throws ValueError, and it throws again
// on the next call because nothing partial was stored.
TEST(SEPATransaction, GetAccountKeepsOnlyAFinishedAccount) {
  TransactionPtr record = new_record();
  Transaction& t = *record;
  t.iban = t.keep("DE89370400440532013000");
  t.name = t.keep("Max Muster");
  t.ultimate_name = t.keep(std::string(71, 'A'));
  EXPECT_THROW(t.get_account(), kestrum::ValueError);
  EXPECT_FALSE(t.account);  // nothing half-built is kept
  EXPECT_THROW(t.get_account(), kestrum::ValueError);
  t.ultimate_name = t.keep("Muster GmbH");
  t.bic = t.keep("");  // an empty BIC counts as none
  auto a = t.get_account();
  EXPECT_EQ(a->iban(), "DE89370400440532013000");
  EXPECT_EQ(a->ultimate_name(), "Muster GmbH");
  // A later call returns the stored account itself.
  EXPECT_EQ(t.get_account(), a);
}

// With no batch iterator the record has size 0, and details() gives a pass that yields null at
// once. Once iter_batch is set, size() reports its count. Each details() call runs start() for a
// new pass, so two passes yield different records.
TEST(SEPATransaction, BatchPassesBuildFreshRecords) {
  TransactionPtr batch = new_record();
  EXPECT_EQ(batch->size(), 0u);
  EXPECT_FALSE(batch->details()());
  auto it = std::make_shared<BatchIterator>();
  it->count = 3;
  it->start = [] {
    auto left = std::make_shared<int>(2);  // fewer than count: the length stays count
    return BatchPass([left]() -> TransactionPtr {
      // Trace: left goes from 2 to 1 and from 1 to 0 on the two records. On the third call 0 is
      // not above 0, so the pass yields null.
      if ((*left)-- <= 0) return nullptr;
      TransactionPtr t = new_record();
      t->amount = Amount("1.00", "EUR");
      return t;
    });
  };
  batch->iter_batch = it;
  EXPECT_EQ(batch->size(), 3u);
  auto first = batch->details(), second = batch->details();
  TransactionPtr a = first(), b = second();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  // The first pass still has a second record after a, then yields null.
  EXPECT_TRUE(first());
  EXPECT_FALSE(first());
}

// add accepts a record only when its kref equals the list's reference and its date equals the
// list's date, and throws ValueError otherwise. A wrong date, another kref and a none kref are all
// refused.
TEST(SEPATransactionList, AddsOnlyMatchingRecords) {
  TransactionList list("A1B2", Date{2024, 7, 1}, "NORM");
  auto record = [](std::optional<std::string> kref, Date date) {
    TransactionPtr t = new_record();
    // keep also takes an optional, so std::nullopt leaves kref none.
    t->kref = t->keep(kref);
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
  // The two additions of ok count, and none of the refused records does.
  EXPECT_EQ(list.count(), 2u);
}
