// The KNE booking record: one data set per booking, and the date range and
// running total of the data file.
#include <cstdio>
#include <string>
#include <vector>

#include "core/calendar.hpp"
#include "core/errors.hpp"
#include "datev/data_file.hpp"
#include "datev/fields.hpp"
#include "datev/text.hpp"

namespace kestrum::datev {

namespace {

// The largest total whose data set still shares the final block with the
// end marker: "x", the digits, "y" and "z" in 250 bytes.
constexpr size_t kMaxTotalDigits = kBlockData - 3;

int date_piece(const std::string& text) {
  std::string n = parse_int(text);
  if (n.size() > 9) throw ValueError("date value out of range: " + text);
  return std::stoi(n);
}

// "%02i": at least two digits.
std::string two_digits(std::string decimal) { return decimal.size() < 2 ? "0" + decimal : decimal; }

}  // namespace

kestrum::Date booking_date(const Value& v) {
  if (v.kind == Value::Kind::Date) return v.date;
  if (v.kind != Value::Kind::Text) throw TypeError("date must be a date or ISO 8601 text");
  std::vector<std::string> pieces(1);
  for (char c : first_chars(v.text, 10)) {
    if (c == '-')
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  std::vector<int> numbers;
  for (auto& p : pieces) numbers.push_back(date_piece(p));
  if (numbers.size() != 3) throw TypeError("date text must give year, month and day: '" + v.text + "'");
  return calendar::make_date(numbers[0], numbers[1], numbers[2]);
}

void DataFile::add_booking(const Record& r) {
  const kestrum::Date date = booking_date(r.at("date"));
  if (date.year != year_) throw ValueError("year does not match");

  const double amount = value_number(r.at("amount"), "amount");
  const bool negative = amount < 0;
  const std::string cents = scaled_digits(amount, 100);

  std::string ds = negative ? "-" : "+";
  ds += cents;
  if (const Value* key = r.find("accountingkey"); key && key->kind != Value::Kind::None) {
    std::string k = value_integer(*key, "accountingkey");
    if (k != "0") ds += "l" + two_digits(k);
  }
  ds += "a" + value_integer(r.at("creditaccount"), "creditaccount");
  ds += text_field("\xBD", r.find("voucherfield1"), "voucherfield1", 12);
  ds += text_field("\xBE", r.find("voucherfield2"), "voucherfield2", 12);
  char day[8];
  std::snprintf(day, sizeof day, "d%02d%02d", date.day, date.month);
  ds += day;
  ds += "e" + value_integer(r.at("debitaccount"), "debitaccount");
  ds += text_field("\xBB", r.find("costcenter1"), "costcenter1", 8);
  ds += text_field("\xBC", r.find("costcenter2"), "costcenter2", 8);
  ds += numeric_field("h", r.find("discount"), "discount");
  ds += text_field("\x1E", r.find("postingtext"), "postingtext", 30);
  ds += text_field("\xBA", r.find("vatid"), "vatid", 15);
  ds += numeric_field("j", r.find("eutaxrate"), "eutaxrate");
  const Value eur = Value::of_text("EUR");
  const Value* currency = r.find("currency");
  ds += text_field("\xB3", currency ? currency : &eur, "currency", 4);
  ds += numeric_field("n", r.find("exchangerate"), "exchangerate", 1000000);
  ds += "y";

  // The total is kept exactly, so that it always equals the sum of the
  // amounts written; one the final block cannot carry is refused up front.
  if (ds.size() > kBlockData) throw ValueError("invalid data set");
  Cents total = total_;
  total.add(cents, negative);
  if (total.digits().size() > kMaxTotalDigits) throw ValueError("total amount too large");

  write({ds});
  // Only a booking that was written widens the range and counts.
  if (!date_min_ || date < *date_min_) date_min_ = date;
  if (!date_max_ || date > *date_max_) date_max_ = date;
  total_ = total;
}

}  // namespace kestrum::datev
