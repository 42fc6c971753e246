// The two converters every date and amount of a statement passes through.
#pragma once
#include <string>

#include "core/datetime.hpp"
#include "swift/text.hpp"

namespace kestrum::swift {

// YYMMDD to a date: years 79 to 99 are 1979 to 1999, 00 to 78 are 2000 to
// 2078; a day beyond the month's end becomes its last day (banks book
// interest on "30 February"). ValueError "invalid date value "%s"" for a
// text that is not six characters long, ValueError for no valid date.
Date parse_date(TextView value);

// An amount with a decimal comma to decimal text ("-1234.56"), negated when
// debit is set. Decimal syntax is Python's (blanks around, a sign, an
// exponent); InvalidOperation for anything else, infinities and NaN included.
std::string parse_float(TextView value, bool debit = false);

}  // namespace kestrum::swift
