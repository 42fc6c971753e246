/*
 * DatevKNE groups records into data files keyed by year, accounting number and input info. The
 * constructor normalises each setting and checks its length, and add routes each record to its
 * file. files_ owns the files in the order they were created, and index_ points into them, so add
 * must update both together.
 */
#include "datev/kne.hpp"

#include <ctime>

#include "core/errors.hpp"
#include "core/libc_locked.hpp"
#include "core/version.hpp"
#include "datev/text.hpp"

namespace kestrum::datev {

namespace {

void limit(const std::string& value, size_t max, const char* name) {
  // The limit counts characters, not bytes: "Müller" counts as 6.
  if (char_count(value) > max) throw ValueError(std::string("max length of ") + name + " exceeded");
}

int current_year() {
  std::time_t now = std::time(nullptr);
  // tm_year counts years from 1900.
  return libc::local_time(now).tm_year + 1900;
}

}  // namespace

const std::string& product_name() {
  // Built once, on the first call.
  static const std::string name = std::string("PyKestrum ") + kVersion;
  return name;
}

DatevKNE::DatevKNE(std::string_view adviserid, std::string_view advisername, std::string_view clientid,
                   std::string_view dfv, int kne, std::string_view mediumid, std::string_view password) {
  // The limit applies to the canonical text, so "0001234567" becomes "1234567" and passes at 7
  // digits.
  settings_.adviserid = parse_int(adviserid);
  limit(settings_.adviserid, 7, "adviserid");
  settings_.advisername = std::string(advisername);
  limit(settings_.advisername, 9, "advisername");
  settings_.clientid = parse_int(clientid);
  limit(settings_.clientid, 5, "clientid");
  settings_.dfv = strip(dfv);
  limit(settings_.dfv, 2, "dfv");
  if (kne < 4 || kne > 8) throw ValueError("invalid kne");
  settings_.kne = kne;
  settings_.mediumid = parse_int(mediumid);
  limit(settings_.mediumid, 3, "mediumid");
  settings_.password = strip(password);
  limit(settings_.password, 4, "password");
}

void DatevKNE::add(std::string_view inputinfo, std::optional<long long> accountingno, Record data) {
  // A missing accountingno and 0 both select the default.
  long long number = accountingno.value_or(0);
  int year;
  // A record that has both amount and account counts as a booking.
  if (data.find("amount") != nullptr) {
    if (number == 0) number = 1;
    kestrum::Date date = booking_date(data.at("date"));
    // The given date is replaced by the Date that booking_date returns, so the field code later
    // sees Kind::Date.
    data.set("date", Value::of_date(date));
    year = date.year;
  } else if (data.find("account") != nullptr) {
    if (number == 0) number = kMasterData;
    year = current_year();
  } else {
    throw ValueError("unrecognized data record");
  }

  // Records that differ only in inputinfo go to separate data files.
  Key key{year, number, std::string(inputinfo)};
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->add(data);
    return;
  }
  // The cap is checked only when a new file is needed, so existing files still accept records at
  // 99999 files.
  if (files_.size() >= kMaxDataFiles) throw RuntimeError("max number of data files exceeded");
  auto file = std::make_unique<DataFile>(year, number, inputinfo);
  // A data file is kept only once it has taken its first record, so that a
  // refused record leaves the file set as it was.
  file->add(data);
  // The pointer is taken before the move; it stays valid because moving a unique_ptr keeps the
  // object where it is.
  index_.emplace(std::move(key), file.get());
  files_.push_back(std::move(file));
}

}  // namespace kestrum::datev
