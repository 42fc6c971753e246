/*
 * Checks the exchange-rate feed parser, the rule for refreshing cached rates, and the redirect
 * policy. parse_rate_feed matches elements without their namespaces and takes the first Cube block
 * carrying a time. It returns that time and the block's currency and rate rows, leaving a missing
 * rate empty. It throws on a document with no dated block, on unclosed XML, and on a declared
 * external entity. rates_need_refresh decides from the cache state, the date of the last rates,
 * the time of the last fetch and the current time, and redirect_allowed judges a redirect by the
 * schemes of its source and target.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "sepa/model/rates.hpp"

namespace kestrum::sepa {
namespace {

TEST(RateFeed, ParsesFirstDatedBlockWithoutNamespaces) {
  RateFeed feed = parse_rate_feed(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<gesmes:Envelope xmlns:gesmes="http://www.gesmes.org/xml/2002-08-01" xmlns="http://www.ecb.int/vocabulary/2002-08-01/eurofxref">
  <gesmes:subject>Reference rates</gesmes:subject>
  <Cube>
    <Cube time="2024-06-07">
      <Cube currency="USD" rate="1.0802"/>
      <Cube currency="JPY"/>
    </Cube>
    <Cube time="2024-06-06"><Cube currency="GBP" rate="0.85"/></Cube>
  </Cube>
</gesmes:Envelope>)");
  ASSERT_TRUE(feed.time);
  EXPECT_EQ(*feed.time, "2024-06-07");
  ASSERT_EQ(feed.rows.size(), 2u);
  EXPECT_EQ(*feed.rows[0].currency, "USD");
  EXPECT_EQ(*feed.rows[0].rate, "1.0802");
  // The JPY row has no rate attribute, so its rate is empty while the row is still listed.
  EXPECT_FALSE(feed.rows[1].rate);
}

TEST(RateFeed, RefusesBrokenDocuments) {
  try {
    // Well-formed, but no Cube carries a time, which gives RuntimeError rather than ValueError.
    parse_rate_feed("<root><Cube/></root>");
    FAIL();
  } catch (const RuntimeError& e) { EXPECT_STREQ(e.what(), "invalid server respone"); }
  EXPECT_THROW(parse_rate_feed("<root><Cube>"), ValueError);
  // Entities are not expanded and nothing is loaded.
  // An external entity is refused, never loaded.
  EXPECT_THROW(parse_rate_feed(R"(<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<r><Cube><Cube time="&x;"/></Cube></r>)"),
               ValueError);
}

struct RefreshCase {
  const char* what;
  DateTime now;
  double since_last;
  bool refresh;
};

class RefreshRule : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(RefreshRule, StaleRates) {
  const auto& c = GetParam();
  const double now_epoch = 1.7e9;
  // Every case has a filled cache and rates dated 6 June 2024, with the last fetch since_last
  // seconds before now_epoch.
  EXPECT_EQ(rates_need_refresh(true, Date{2024, 6, 6}, now_epoch - c.since_last, c.now, now_epoch), c.refresh)
      << c.what;
}

// No refresh on a Saturday or before 14:00 on a weekday. From 14:00 a refresh is needed once more
// than 600 seconds have passed since the last fetch, so exactly 600 does not count and 601 does.
// Rates already dated today need none.
INSTANTIATE_TEST_SUITE_P(Table, RefreshRule,
                         ::testing::Values(RefreshCase{"saturday", {{2024, 6, 8}, 15, 0}, 3600, false},
                                           RefreshCase{"weekday 13:59", {{2024, 6, 7}, 13, 59}, 3600, false},
                                           RefreshCase{"weekday 14:00", {{2024, 6, 7}, 14, 0}, 3600, true},
                                           RefreshCase{"exactly 600 s", {{2024, 6, 7}, 14, 0}, 600, false},
                                           RefreshCase{"601 s", {{2024, 6, 7}, 14, 0}, 601, true},
                                           RefreshCase{"rates of today", {{2024, 6, 6}, 18, 0}, 3600, false}));

TEST(RefreshRule, EmptyCacheAlwaysLoadsAndUnknownStateFails) {
  DateTime sunday{{2024, 6, 9}, 3, 0};
  // An empty cache needs loading even with no date, no fetch time, on a Sunday.
  EXPECT_TRUE(rates_need_refresh(false, std::nullopt, std::nullopt, sunday, 0));
  // A filled cache with its date or its fetch time missing is an inconsistent state and throws
  // TypeError.
  EXPECT_THROW(rates_need_refresh(true, std::nullopt, 1.0, sunday, 0), TypeError);
  EXPECT_THROW(rates_need_refresh(true, Date{2024, 6, 6}, std::nullopt, {{2024, 6, 7}, 15, 0}, 0), TypeError);
}

}  // namespace
}  // namespace kestrum::sepa

// Never from HTTPS down to plain HTTP, never to another protocol.
TEST(RateFeed, RedirectTargets) {
  // Schemes compare without regard to case. A change of host is allowed, and so is going from http
  // to https.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://a.example/x", "https://b.example/y", true}, {"https://a.example/x", "http://a.example/x", false},
      {"HTTPS://a.example/x", "Http://a.example/x", false}, {"http://a.example/x", "https://a.example/x", true},
      {"http://a.example/x", "http://b.example/x", true},   {"http://a.example/x", "file:///etc/passwd", false},
      {"https://a.example/x", "ftp://a.example/x", false},
  };
  for (auto [from, to, allowed] : cases)
    EXPECT_EQ(kestrum::sepa::redirect_allowed(from, to), allowed) << from << " -> " << to;
}
