/*
 * Builds the byte pieces of KNE data sets from record values. The value readers turn a Value into
 * text, canonical decimal text or a finite double, and throw TypeError for a kind the field cannot
 * take. The field builders wrap that result in tag bytes, or append scaled digits to a tag. An
 * absent or none value makes a whole field empty, so callers can join every field without
 * checking.
 */
#include "datev/fields.hpp"

#include <cmath>
#include <cstdio>

#include "core/errors.hpp"
#include "datev/text.hpp"

namespace kestrum::datev {

namespace {

bool absent(const Value* v) { return v == nullptr || v->kind == Value::Kind::None; }

[[noreturn]] void unsupported(std::string_view name) { throw TypeError("unsupported value for " + std::string(name)); }

}  // namespace

std::string value_text(const Value& v, std::string_view name) {
  if (v.kind == Value::Kind::Text || v.kind == Value::Kind::Integer) return v.text;
  unsupported(name);
}

std::string value_integer(const Value& v, std::string_view name) {
  if (v.kind == Value::Kind::Integer) return v.text;
  // Text is read as Python's int() reads it, so " 007" becomes "7"; text that is not a whole
  // number raises ValueError.
  if (v.kind == Value::Kind::Text) return parse_int(v.text);
  unsupported(name);
}

double value_number(const Value& v, std::string_view name) {
  double d;
  if (v.kind == Value::Kind::Number) {
    d = v.number;
  } else if (v.kind == Value::Kind::Integer || v.kind == Value::Kind::Text) {
    // An Integer value is parsed from its decimal text, the same as numeric text.
    d = pytext::parse_float(v.text);
  } else {
    unsupported(name);
  }
  // "nan" or "inf" would otherwise be written as text into the data set.
  if (!std::isfinite(d)) throw ValueError(std::string(name) + " must be a finite number");
  return d;
}

std::string text_field(std::string_view tag, const Value* v, std::string_view name, size_t length) {
  if (absent(v)) return {};
  // With tag "x" and the text "  Foo   bar ", the result is "x", then "Foo bar", then byte 0x1C.
  return std::string(tag) + prepare_text(value_text(*v, name), length) + kFieldEnd;
}

std::string field_set(std::string_view number, const Value* v, std::string_view name, size_t length) {
  if (absent(v)) return {};
  // For field "102" and text "12345" the result is "t102", 0x1E, "12345", 0x1C, "y". When the
  // value is absent, the "t" and "y" are left out as well.
  return "t" + std::string(number) + text_field(std::string_view(&kTextTag, 1), v, name, length) + "y";
}

std::string scaled_digits(double value, double factor) {
  double scaled = std::fabs(value * factor);
  // Too large for any data set: refuse rather than write "inf".
  if (!std::isfinite(scaled)) throw ValueError("invalid data set");
  // The first call only measures the digits. For value -12.34 and factor 100 the call gives
  // "1234", without the sign.
  int n = std::snprintf(nullptr, 0, "%.0f", scaled);
  // The extra byte takes the terminator that snprintf writes, and the resize below drops it again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.0f", scaled);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string numeric_field(std::string_view tag, const Value* v, std::string_view name, double factor) {
  if (absent(v)) return {};
  return std::string(tag) + scaled_digits(value_number(*v, name), factor);
}

std::string ddmmyy(const kestrum::Date& d) {
  char buf[16];
  // For day 5, month 3 and year 2024 the result is "050324".
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", d.day, d.month, d.year % 100);
  return buf;
}

std::string five_digits(long long n) {
  char buf[32];
  // 42 gives "00042". 123456 keeps all six digits, because five is only a minimum width.
  std::snprintf(buf, sizeof buf, "%05lld", n);
  return buf;
}

}  // namespace kestrum::datev
