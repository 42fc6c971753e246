#include "swift/booking.hpp"

#include <algorithm>
#include <string>

#include "core/calendar.hpp"
#include "swift/errors.hpp"
#include "swift/values.hpp"

namespace kestrum::swift {

using namespace std::literals;

namespace {

[[noreturn]] void line_error(long line_no) { throw SWIFTParserError("Error parsing line " + std::to_string(line_no)); }

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char32_t at(TextView s, size_t i) {
  if (i >= s.size()) throw IndexError("string index out of range");
  return s[i];
}

// The entry date carries month and day only; of the years around the value
// date take the one that puts it closest (a value date of 31 December with
// an entry date of 2 January books in the next year).
Date entry_date(const Date& valuta, TextView value) {
  char32_t six[6] = {};
  TextView year = slice(value, 0, 2), month_day = slice(value, 6, 10);
  std::copy(year.begin(), year.end(), six);
  std::copy(month_day.begin(), month_day.end(), six + year.size());
  Date same = parse_date(TextView(six, year.size() + month_day.size()));
  // The day as written, for re-clamping in another year (29 February).
  int day = same.day;
  if (auto raw = pytext::int_text(slice(value, 8, 10)); raw && raw->size() <= 2 && (*raw)[0] != '-')
    day = std::stoi(*raw);
  Date best = same;
  long best_distance = std::labs(calendar::days_between(valuta, same));
  for (int year : {valuta.year - 1, valuta.year + 1}) {
    if (year < 1 || year > 9999) continue;
    Date other = calendar::clamped(year, same.month, day);
    long distance = std::labs(calendar::days_between(valuta, other));
    if (distance < best_distance) best = other, best_distance = distance;
  }
  return best;
}

}  // namespace

Transaction parse_booking_line(TextView value, long line_no) {
  Transaction t;
  t.valuta = parse_date(slice(value, 0, 6));
  size_t pos = 6;
  if (is_digit(at(value, 6))) {
    t.date = entry_date(t.valuta, value);
    pos = 10;
  }
  t.reversal = at(value, pos) == 'R';
  TextView mark = slice(value, pos, pos + (t.reversal ? 2 : 1));
  bool debit = mark == U"D"sv || mark == U"RD"sv;
  size_t end = pos + (t.reversal ? 2 : 1);
  // The funds code, the third letter of the currency, may stand before the
  // amount. A comma there starts the amount itself (",50" is 0.50, not 50).
  char32_t c = at(value, end);
  if (!is_digit(c) && c != ',') ++end;
  size_t i = end;
  while (is_digit(at(value, i)) || value[i] == ',') ++i;
  TextView amount = slice(value, end, i);
  // Some exports put blanks between the amount and the transaction type,
  // and banks use type letters beyond N, F and S. Anything but a letter
  // there means the amount did not end where it should: "12.50" must not be
  // read as 12.
  while (at(value, i) == ' ') ++i;
  if (!is_ascii_letter(value[i])) line_error(line_no);
  t.amount = parse_float(amount, debit);
  TextView rest = slice(value, i + 1);
  t.booking_key = slice(rest, 0, 3);
  TextView refs = slice(rest, 3);
  size_t sep = refs.find(U"//");
  t.reference = refs.substr(0, sep);
  if (sep != TextView::npos) t.bank_reference = refs.substr(sep + 2);
  return t;
}

void start_purpose(Transaction* last, bool after_61, TextView value, long line_no) {
  if (!after_61 || last == nullptr)
    throw SWIFTParserError("Field \"86\" not supported in this context at line " + std::to_string(line_no));
  last->collected.push_back(value);
}

void continue_booking(Transaction& booking, bool in_86, TextView line, long line_no, TextPool& pool) {
  if (in_86) {
    booking.collected.push_back(line);
    return;
  }
  bool pairs = !line.empty() && line[0] == '/' && line.find(U'/', 1) != TextView::npos;
  if (!pairs) {
    booking.description = pool.join(booking.description.value_or(TextView()), line);
    return;
  }
  // /OCMT/EUR123,45//CHGS/EUR1,00/: outer slashes dropped, "//" read as one.
  size_t b = line.find_first_not_of(U'/');
  size_t e = line.find_last_not_of(U'/');
  TextView inner = b == TextView::npos ? TextView() : line.substr(b, e - b + 1);
  char32_t* out = pool.reserve(inner.size());
  size_t n = 0;
  for (size_t k = 0; k < inner.size(); ++k) {
    out[n++] = inner[k];
    if (inner[k] == '/' && k + 1 < inner.size() && inner[k + 1] == '/') ++k;
  }
  std::vector<TextView> parts;
  TextView rest = pool.commit(n);
  for (size_t slash; (slash = rest.find(U'/')) != TextView::npos; rest = rest.substr(slash + 1))
    parts.push_back(rest.substr(0, slash));
  parts.push_back(rest);
  for (size_t k = 0; k < parts.size(); k += 2) {
    if (k + 1 >= parts.size()) line_error(line_no);
    CurrencyAmount amount{slice(parts[k + 1], 0, 3), parse_float(slice(parts[k + 1], 3))};
    if (parts[k] == U"OCMT"sv)
      booking.amount_original = std::move(amount);
    else if (parts[k] == U"CHGS"sv)
      booking.charges = std::move(amount);
  }
}

}  // namespace kestrum::swift
