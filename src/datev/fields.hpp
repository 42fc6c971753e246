// The pieces that KNE data sets are made of.
#pragma once
#include <string>
#include <string_view>

#include "core/datetime.hpp"
#include "datev/record.hpp"

namespace kestrum::datev {

// Tag bytes of the text fields and markers.
inline constexpr char kFieldEnd = '\x1C';
inline constexpr char kTextTag = '\x1E';

// The text a field value is written as: text unchanged, a whole number in
// decimal. TypeError for other values.
std::string value_text(const Value& value, std::string_view name);

// The decimal text of a whole-number value (text is read as a number).
std::string value_integer(const Value& value, std::string_view name);

// The floating-point value of a number, whole number or numeric text;
// ValueError "<name> must be a finite number" for NaN and infinities.
double value_number(const Value& value, std::string_view name);

// tag, prepared text, 0x1C; empty when the value is absent or none.
std::string text_field(std::string_view tag, const Value* value, std::string_view name, size_t length = 0);

// One master-data field set: "t", field number, the text field tagged 0x1E, "y".
std::string field_set(std::string_view number, const Value* value, std::string_view name, size_t length = 0);

// The digits of |value * factor| rounded half to even, without sign.
std::string scaled_digits(double value, double factor);

// tag and the digits of the value times factor; empty when absent or none.
std::string numeric_field(std::string_view tag, const Value* value, std::string_view name, double factor = 100);

// Day, month and the last two digits of the year, two digits each.
std::string ddmmyy(const kestrum::Date& date);

// A whole number with at least five digits ("%05i").
std::string five_digits(long long n);

}  // namespace kestrum::datev
