// One KNE data file: the bookings, or the debtor and creditor master data,
// of one year, accounting number and input info, packed as data sets into
// 256-byte blocks.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.hpp"
#include "datev/cents.hpp"
#include "datev/record.hpp"

namespace kestrum::datev {

// The settings of the file set that the header record of a data file shows.
struct Settings {
  std::string adviserid, advisername, clientid, dfv, mediumid, password;
  int kne = 4;
};

inline constexpr size_t kBlockSize = 256;
inline constexpr size_t kBlockData = 250;      // bytes of data sets a block can hold
inline constexpr size_t kMaxBlocks = 99999;    // per data file, header and final block included
inline constexpr long long kMasterData = 189;  // the accounting number of master data

class DataFile {
 public:
  // ValueError "invalid accountingno" outside 1 to 69 and 189.
  DataFile(int year, long long accountingno, std::string_view inputinfo = {});
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  int year() const { return year_; }
  long long accountingno() const { return accountingno_; }
  bool master_data() const { return accountingno_ == kMasterData; }
  const std::string& inputinfo() const { return inputinfo_; }
  const std::optional<kestrum::Date>& date_min() const { return date_min_; }
  const std::optional<kestrum::Date>& date_max() const { return date_max_; }
  const Cents& total() const { return total_; }

  // 0 while no data set is written, else the blocks of the finished file:
  // header block, data blocks and final block.
  size_t length() const;

  // Takes one booking or master-data record. A refused record changes nothing.
  void add(const Record& record);

  // Appends data sets (empty ones are skipped), all or none of them.
  void write(const std::vector<std::string>& data_sets);

  // The finished ED file: header block, data blocks, final block; empty for
  // an empty data file.
  std::string read(const Settings& settings, std::string_view product) const;

 private:
  void add_booking(const Record& record);
  void append(const std::string& data_set);

  int year_;
  long long accountingno_;
  std::string inputinfo_;
  std::optional<kestrum::Date> date_min_, date_max_;
  Cents total_;
  // Data blocks; the last one is open (no NUL fill), the others are 256 bytes.
  std::vector<std::string> blocks_{std::string()};
};

// The booking date of a record value: a date, or text whose first ten
// characters read as year-month-day.
kestrum::Date booking_date(const Value& date);

}  // namespace kestrum::datev
