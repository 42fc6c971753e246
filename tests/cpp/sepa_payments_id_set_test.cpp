// The id table of the duplicate check: every id added is found again, across
// the table's growth, and no other id is.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>

#include "sepa/payments/id_set.hpp"

namespace kestrum::sepa {
namespace {

IdSet::Id random_id(std::mt19937_64& gen) {
  IdSet::Id id;
  for (auto& b : id) b = static_cast<unsigned char>(gen());
  return id;
}

TEST(IdSet, FindsWhatWasAddedAcrossGrowth) {
  std::mt19937_64 gen(7);
  IdSet ids;
  std::set<IdSet::Id> added;
  for (int i = 0; i < 20000; ++i) {
    IdSet::Id id = random_id(gen);
    id[0] &= 0x0F;  // ids alike in their first bytes land in neighbouring slots
    EXPECT_EQ(ids.contains(id), added.count(id) == 1);
    ids.insert(id);
    added.insert(id);
  }
  EXPECT_EQ(ids.size(), added.size());
  for (const IdSet::Id& id : added) ASSERT_TRUE(ids.contains(id));
  for (int i = 0; i < 1000; ++i) {
    IdSet::Id other = random_id(gen);
    EXPECT_EQ(ids.contains(other), added.count(other) == 1);
  }
  ids.insert(*added.begin());  // again: nothing new
  EXPECT_EQ(ids.size(), added.size());
}

TEST(IdSet, TheZeroIdIsAnIdLikeAnyOther) {
  IdSet ids;
  EXPECT_FALSE(ids.contains(IdSet::Id{}));
  ids.insert(IdSet::Id{});
  EXPECT_TRUE(ids.contains(IdSet::Id{}));
  EXPECT_EQ(ids.size(), 1u);
}

TEST(IdSet, ParsesTheHexOfAUid) {
  IdSet::Id id = IdSet::parse("00FF10a0000000000000000000000001");
  EXPECT_EQ(id[0], 0x00);
  EXPECT_EQ(id[1], 0xFF);
  EXPECT_EQ(id[2], 0x10);
  EXPECT_EQ(id[3], 0xA0);
  EXPECT_EQ(id[15], 0x01);
  EXPECT_THROW(IdSet::parse("00FF"), std::invalid_argument);
  EXPECT_THROW(IdSet::parse("G0000000000000000000000000000000"), std::invalid_argument);
}

}  // namespace
}  // namespace kestrum::sepa
