// The pieces of the mandate record (MandateInfo) that the store writes, and
// the locked read-change-write of a stored mandate PDF.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "core/datetime.hpp"
#include "sepa/mandates/manager.hpp"
#include "sepa/model/mandate_info.hpp"

namespace kestrum::sepa::record {

// The creator entry of every PDF the store writes.
std::string creator();

// YYYY-MM-DDTHH:MM:SS, ".ffffff" unless the microseconds are zero.
std::string iso_datetime(const DateTime& dt);

// A party of the record: iban, bic, name, country, city, postcode, street,
// ultimate_name (null where the account holds none).
nlohmann::ordered_json party(const Account& account);

// The date or date-time of an argument (text read with parse_iso8601);
// monostate for none and for the empty text.
std::variant<std::monostate, Date, DateTime> value_of(const DateArg& arg);

// A record value, KeyError (the key) when it is missing.
const nlohmann::ordered_json& member(const MandateInfo& record, const char* key);

// Holds the PDF's lock while it reads the file, hands its bytes and record
// to change, and replaces the file by the bytes change returns (a new file
// renamed over the old one). An exception from change leaves the file as it
// was.
void edit_locked(const std::string& path,
                 const std::function<std::string(std::string_view pdf, SepaInfo& info)>& change);

}  // namespace kestrum::sepa::record
