// Block packing, limits and the all-or-nothing rule of KNE data files.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "datev/data_file.hpp"
#include "datev/kne.hpp"

namespace {

using kestrum::datev::DataFile;
using kestrum::datev::Record;
using kestrum::datev::Value;

// Gives n bytes ending in 'y', so its size is exact when packing blocks.
std::string data_set(size_t n) { return std::string(n - 1, 'a') + "y"; }

Record booking(double amount, const char* date = "2018-03-05") {
  Record r;
  r.set("date", Value::of_text(date));
  r.set("amount", Value::of_number(amount));
  r.set("creditaccount", Value::of_integer("840"));
  r.set("debitaccount", Value::of_integer("120"));
  return r;
}

// Accounting numbers 1 to 69 and 189 are accepted. The gap between 70 and 188 is refused, as are 0
// and negatives.
TEST(DatevDataFile, AccountingNumbersOutsideTheRangesAreRefused) {
  for (long long n : {1, 69, 189}) EXPECT_NO_THROW(DataFile(2018, n));
  for (long long n : {0, 70, 188, -1}) EXPECT_THROW(DataFile(2018, n), kestrum::ValueError) << n;
}

// length() counts 256-byte blocks, including the header and final block once any data exists. So
// 250 bytes plus "y" gives 4. A data set never spans blocks: the 249 bytes join "y" to fill 250
// exactly, and "z" opens a fifth. Each block holds at most 250 bytes of data and is padded with
// zero bytes to 256.
TEST(DatevDataFile, DataSetsFillBlocksOfAtMost250Bytes) {
  DataFile f(2018, 1);
  EXPECT_EQ(f.length(), 0u);
  f.write({"", ""});
  EXPECT_EQ(f.length(), 0u);
  f.write({data_set(250), "y"});
  EXPECT_EQ(f.length(), 4u);
  f.write({data_set(125), data_set(124)});  // joins "y": 250 bytes exactly
  EXPECT_EQ(f.length(), 4u);
  f.write({"z"});
  EXPECT_EQ(f.length(), 5u);
  kestrum::datev::Settings s;
  std::string file = f.read(s, "P");
  ASSERT_EQ(file.size(), 5 * 256u);
  EXPECT_EQ(file.substr(256, 256), data_set(250) + std::string(6, '\0'));
  EXPECT_EQ(file.substr(512, 250), "y" + data_set(125) + data_set(124));
}

// Oversize or malformed data sets are refused before anything is kept.
TEST(DatevDataFile, MalformedDataSetsAreRefused) {
  DataFile f(2018, 1);
  for (std::string bad : {data_set(251), std::string("abY"), std::string("zz")})
    EXPECT_THROW(f.write({bad}), kestrum::ValueError) << bad;
  EXPECT_EQ(f.length(), 0u);
}

// 100 bytes would open a new block after the 200. The later refusal undoes that too, leaving 50
// bytes of room in the old block.
TEST(DatevDataFile, AFailedWriteTakesBackTheDataSetsOfTheCall) {
  DataFile f(2018, 1);
  f.write({data_set(200)});
  EXPECT_THROW(f.write({data_set(100), data_set(251)}), kestrum::ValueError);
  EXPECT_EQ(f.length(), 3u);
  f.write({data_set(50)});  // still fits the open block
  EXPECT_EQ(f.length(), 3u);
}

// kMaxBlocks − 2 data blocks plus the header and final block give 99999. Another 50-byte data set
// would need a new block and is refused without changing the length.
TEST(DatevDataFile, TheBlockLimitCountsHeaderAndFinalBlock) {
  DataFile f(2018, 1);
  for (size_t i = 0; i < kestrum::datev::kMaxBlocks - 2; ++i) f.write({data_set(200)});
  EXPECT_EQ(f.length(), 99999u);
  f.write({data_set(50)});  // fits the open block
  EXPECT_THROW(f.write({data_set(50)}), kestrum::RuntimeError);
  EXPECT_EQ(f.length(), 99999u);
  kestrum::datev::Settings s;
  EXPECT_EQ(f.read(s, "P").size(), 99999u * 256);
}

// A record's data sets are added together or not at all. The first fits the 10 bytes left but the
// second needs a block past the limit, so read shows no trace of the first.
TEST(DatevDataFile, AMasterDataRecordAtTheBlockLimitWritesNothing) {
  DataFile f(2018, 189);
  for (size_t i = 0; i < kestrum::datev::kMaxBlocks - 2; ++i) f.write({data_set(200)});
  f.write({data_set(40)});  // 10 bytes left in the open block
  Record r;
  r.set("account", Value::of_integer("1"));
  r.set("name1", Value::of_text("x"));
  EXPECT_THROW(f.add(r), kestrum::RuntimeError);  // "t101\x1E" "2\x1Cy" fits, "t102..." does not
  EXPECT_EQ(f.length(), 99999u);
  kestrum::datev::Settings s;
  EXPECT_EQ(f.read(s, "P").find("t101"), std::string::npos);
}

// read copies the open block without closing it, so the second booking joins the first in the same
// block and the size stays the same. The final block carries the running total: 1 and 2 in cents
// give "x300y".
TEST(DatevDataFile, ReadLeavesTheOpenBlockOpen) {
  DataFile f(2018, 1);
  f.add(booking(1));
  kestrum::datev::Settings s;
  std::string first = f.read(s, "P");
  f.add(booking(2));
  std::string second = f.read(s, "P");
  ASSERT_EQ(second.size(), first.size());
  std::string block =
      "+100a840d0503e120\xB3"
      "EUR\x1Cy"
      "+200a840d0503e120\xB3"
      "EUR\x1Cy";
  block.resize(256, '\0');
  EXPECT_EQ(second.substr(256, 256), block);
  EXPECT_EQ(second.substr(512, 5), "x300y");
}

// The refused booking leaves no trace: the total, the earliest date (still March, not January) and
// the length all stay as they were.
TEST(DatevDataFile, ABookingTooLargeForADataSetChangesNothing) {
  DataFile f(2018, 1);
  f.add(booking(1, "2018-03-05"));
  EXPECT_THROW(f.add(booking(1e240, "2018-01-01")), kestrum::ValueError);
  EXPECT_EQ(f.total().digits(), "100");
  EXPECT_EQ(f.date_min()->month, 3);
  EXPECT_EQ(f.length(), 3u);
}

// Each distinct key makes one data file, and 99999 is the most. A new key beyond that is refused,
// while an existing key still takes records.
TEST(DatevKNELimits, TheNinetyNineThousandNineHundredNinetyNinthDataFileIsTheLast) {
  kestrum::datev::DatevKNE kne("1", "a", "1");
  for (int i = 0; i < 99999; ++i) {
    Record r;
    r.set("account", Value::of_integer("10000"));
    r.set("name1", Value::of_text("x"));
    kne.add(std::to_string(i), std::nullopt, r);
  }
  Record r;
  r.set("account", Value::of_integer("10000"));
  r.set("name1", Value::of_text("x"));
  EXPECT_THROW(kne.add("new", std::nullopt, r), kestrum::RuntimeError);
  EXPECT_EQ(kne.data_file_count(), 99999u);
  kne.add("0", std::nullopt, r);  // an existing key still takes records
}

}  // namespace
