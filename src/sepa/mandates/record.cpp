/*
 * Builds the pieces of a mandate record: the creator string, date-time text, the JSON of a party,
 * date arguments turned into values, keyed lookups, and edit_locked. edit_locked reads a stored
 * PDF, lets the caller change it and writes it back, all under the file's lock.
 */
#include "sepa/mandates/record.hpp"

#include <cstdio>

#include "core/calendar.hpp"
#include "core/dates.hpp"
#include "core/lockfile.hpp"
#include "core/read_file.hpp"
#include "core/version.hpp"
#include "sepa/mandates/files.hpp"
#include "sepa/model/account.hpp"

namespace kestrum::sepa::record {

// The creator name followed by the library's version constant.
std::string creator() { return std::string("PyKestrum ") + kVersion; }

// Writes local time with no UTC offset. Seconds always get two digits; microseconds are added only
// when non-zero, so 12:05:09 with 500 microseconds gives "T12:05:09.000500".
std::string iso_datetime(const DateTime& dt) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d", calendar::iso_format(dt.date).c_str(), dt.hour, dt.minute,
                dt.second);
  std::string out = buf;
  if (dt.microsecond != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", dt.microsecond);
    out += buf;
  }
  return out;
}

namespace {
// An absent value is stored as JSON null, not as an empty string.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}
}  // namespace

// ordered_json keeps insertion order, so every party is written with its keys in this order.
nlohmann::ordered_json party(const Account& a) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["iban"] = a.iban();
  p["bic"] = text_or_null(a.bic());
  p["name"] = text_or_null(a.name());
  p["country"] = text_or_null(a.country());
  p["city"] = text_or_null(a.city());
  p["postcode"] = text_or_null(a.postcode());
  p["street"] = text_or_null(a.street());
  p["ultimate_name"] = text_or_null(a.ultimate_name());
  return p;
}

// Values of the variant that are already dates are returned unchanged. utc_offset is not read
// here.
std::variant<std::monostate, Date, DateTime> value_of(const DateArg& arg) {
  if (const auto* d = std::get_if<Date>(&arg.value)) return *d;
  if (const auto* dt = std::get_if<DateTime>(&arg.value)) return *dt;
  if (const auto* text = std::get_if<std::string>(&arg.value)) {
    // Empty text means no date, the same as no argument.
    if (text->empty()) return std::monostate{};
    DateValue v = parse_iso8601(*text);
    if (const auto* d = std::get_if<Date>(&v)) return *d;
    if (const auto* dt = std::get_if<DateTime>(&v)) return *dt;
  }
  // Also reached when the parse gives neither a Date nor a DateTime.
  return std::monostate{};
}

const nlohmann::ordered_json& member(const MandateInfo& record, const char* key) {
  auto it = record.find(key);
  // A missing key raises KeyError with that key.
  if (it == record.end()) throw KeyError(key);
  return *it;
}

// The callback receives the whole file and its parsed info, and returns the complete new file
// content. The lock is held from the read until the new file has replaced the old one, so
// concurrent edits cannot overwrite each other.
void edit_locked(const std::string& path,
                 const std::function<std::string(std::string_view pdf, SepaInfo& info)>& change) {
  LockFile lock(path);
  lock.lock();
  std::string pdf = read_file(path);
  SepaInfo info = parse_sepa_info(pdf);
  std::string updated = change(pdf, info);
  store_files::replace_file(path, updated);
  lock.unlock();
}

}  // namespace kestrum::sepa::record
