#include "core/dates.hpp"

#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/calendar.hpp"
#include "core/libc_locked.hpp"
#include "core/pytext.hpp"

namespace kestrum {

namespace {

// datetime(*args): year, month, day, then hour, minute, second and
// microsecond; the checks and messages of Python's datetime constructor.
DateTime make_datetime(const std::vector<long long>& args) {
  Date date = calendar::make_date(args[0], args[1], args[2]);
  auto at = [&](size_t i) { return i < args.size() ? args[i] : 0; };
  long long hour = at(3), minute = at(4), second = at(5), microsecond = at(6);
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
  return DateTime{date, static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second),
                  static_cast<int>(microsecond)};
}

// The argument-count checks of date(*args) and datetime(*args), which come
// after every piece has been read as a number.
void check_arguments(size_t count, bool date_only) {
  if (count == 1) throw TypeError("function missing required argument 'month' (pos 2)");
  if (count == 2) throw TypeError("function missing required argument 'day' (pos 3)");
  size_t most = date_only ? 3 : 8;
  if (count > most)
    throw TypeError("function takes at most " + std::to_string(most) + " arguments (" + std::to_string(count) +
                    " given)");
  if (count == 8) throw TypeError("tzinfo argument must be None or of a tzinfo subclass, not type 'int'");
}

// The pieces of `text` between `separator`s, each read as int() reads it.
std::vector<long long> int_pieces(const icu::UnicodeString& text, char16_t separator) {
  std::vector<long long> out;
  int32_t start = 0;
  while (true) {
    int32_t stop = text.indexOf(separator, start);
    icu::UnicodeString piece(text, start, (stop < 0 ? text.length() : stop) - start);
    std::string utf8;
    piece.toUTF8String(utf8);
    // At most ten characters per piece: the value always fits.
    out.push_back(std::stoll(pytext::parse_int(utf8)));
    if (stop < 0) return out;
    start = stop + 1;
  }
}

icu::UnicodeString code_points(const icu::UnicodeString& s, int32_t from, int32_t to) {
  int32_t length = s.countChar32();
  from = std::min(from, length);
  to = std::min(to, length);
  int32_t a = s.moveIndex32(0, from), b = s.moveIndex32(0, to);
  return icu::UnicodeString(s, a, b - a);
}

}  // namespace

std::string iso_timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm utc = libc::utc_time(now);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

DateValue parse_iso8601(std::string_view value, bool force_date) {
  if (value.empty()) return std::monostate{};
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
  if (force_date)
    text = code_points(text, 0, 10);
  else
    text.findAndReplace(u"24:00:00", u"23:59:59");  // the end of a day is its last second

  // Every piece is read as a number first, the date's and then the time's;
  // only then are the numbers checked as date or date-time arguments.
  std::vector<long long> args = int_pieces(code_points(text, 0, 10), u'-');
  bool date_only = text.countChar32() == 10;
  if (!date_only) {
    std::vector<long long> time = int_pieces(code_points(text, 11, 19), u':');
    args.insert(args.end(), time.begin(), time.end());
  }
  check_arguments(args.size(), date_only);

  auto build = [&](long long day) -> DateValue {
    std::vector<long long> values = args;
    values[2] = day;
    if (date_only) return calendar::make_date(values[0], values[1], values[2]);
    return make_datetime(values);
  };
  try {
    return build(args[2]);
  } catch (const ValueError&) {
    // A day beyond the end of its month is clamped to the last day; every
    // other fault stands.
    long long year = args[0], month = args[1];
    if (year < 1 || year > 9999 || month < 1 || month > 12) throw;
    long long last_day = calendar::days_in_month(static_cast<int>(year), static_cast<int>(month));
    if (args[2] > last_day) return build(last_day);
    throw;
  }
}

}  // namespace kestrum
