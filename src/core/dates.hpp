// Reading and writing the time values of documents: the UTC time stamp of
// XML requests and ISO 8601 dates and date-times without zone.
#pragma once
#include <string>
#include <string_view>
#include <variant>

#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace kestrum {

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (20 characters, seconds cut off).
KESTRUM_API std::string iso_timestamp();

// No value (empty input), a date, or a date-time without zone.
using DateValue = std::variant<std::monostate, Date, DateTime>;

// ISO 8601 text (UTF-8) to a date (exactly 10 characters, or the first 10
// with force_date) or a date-time (time from characters 11 to 18, fraction
// and zone ignored, "24:00:00" read as "23:59:59"). A day beyond the end of
// its month is clamped to the last day. Every piece is read as a number
// before any is checked: ValueError for a piece that is no number (an empty
// time piece included), then TypeError when the date and time pieces are too
// few or too many arguments for a date or date-time.
KESTRUM_API DateValue parse_iso8601(std::string_view value, bool force_date = false);

}  // namespace kestrum
