#include "swift/values.hpp"

#include "core/calendar.hpp"
#include "core/errors.hpp"
#include "swift/errors.hpp"

namespace kestrum::swift {

// Python's decimal syntax, for amounts that are not plain digits and a comma.
static std::string parse_decimal(TextView value, bool debit);

namespace {

long to_number(TextView piece) {
  auto n = pytext::int_text(piece);
  if (!n) throw pytext::invalid_int(piece);
  // Longer than any calendar field: out of range whatever its value.
  if (n->size() > 6) return n->front() == '-' ? -1000000 : 1000000;
  return std::stol(*n);
}

}  // namespace

namespace {
bool ascii_digits(TextView s) {
  for (char32_t c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
int two_digits(TextView s, size_t at) { return static_cast<int>((s[at] - '0') * 10 + (s[at + 1] - '0')); }
}  // namespace

Date parse_date(TextView value) {
  if (value.size() != 6) throw ValueError("invalid date value \"" + to_utf8(value) + "\"");
  if (ascii_digits(value)) {  // the usual case, without the general reading below
    int yy = two_digits(value, 0), month = two_digits(value, 2), day = two_digits(value, 4);
    return calendar::make_date_clamped(yy >= 79 ? 1900 + yy : 2000 + yy, month, day);
  }
  // Text order, as the two-digit year is compared: every six characters
  // beginning with 79 sort after "79".
  Text iso = (value > TextView(U"79") ? U"19" : U"20") + Text(value);
  iso = iso.substr(0, 4) + U"-" + iso.substr(4, 2) + U"-" + iso.substr(6, 2);
  // The ISO text is read back in its pieces between the dashes; a dash in
  // the input makes a piece empty or one too many.
  std::vector<TextView> pieces;
  TextView rest(iso);
  for (size_t dash; (dash = rest.find(U'-')) != TextView::npos; rest = rest.substr(dash + 1))
    pieces.push_back(rest.substr(0, dash));
  pieces.push_back(rest);
  std::vector<long> numbers;
  for (TextView piece : pieces) numbers.push_back(to_number(piece));
  if (numbers.size() != 3) throw ValueError("invalid date value \"" + to_utf8(value) + "\"");
  return calendar::make_date_clamped(numbers[0], numbers[1], numbers[2]);
}

std::string parse_float(TextView value, bool debit) {
  // The usual case: digits with at most one decimal comma.
  std::string text;
  text.reserve(value.size() + 1);
  if (debit) text += '-';
  size_t digits = 0, commas = 0;
  for (char32_t c : value) {
    if (c >= '0' && c <= '9')
      ++digits, text += static_cast<char>(c);
    else if (c == ',')
      ++commas, text += '.';
    else
      break;
  }
  if (digits > 0 && commas <= 1 && digits + commas == value.size()) return text;
  return parse_decimal(value, debit);
}

static std::string parse_decimal(TextView value, bool debit) {
  // Python's decimal syntax on a normalised copy: underscores dropped,
  // white space and decimal digits of any script made ASCII.
  std::string text;
  text.reserve(value.size() + 1);
  if (debit) text += '-';
  for (char32_t c : value) {
    if (c == '_') continue;
    if (c == ',') c = '.';
    if (c > 0 && c < 0x80) {
      text += static_cast<char>(c);
    } else if (is_space(c)) {
      text += ' ';
    } else if (int d = decimal_value(c); d >= 0) {
      text += static_cast<char>('0' + d);
    } else {
      throw InvalidOperation("[<class 'decimal.ConversionSyntax'>]");
    }
  }
  size_t b = 0, e = text.size();
  while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string out = text.substr(b, e - b);
  // [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits]
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < out.size() && out[i] >= '0' && out[i] <= '9') ++i;
    return i - start;
  };
  if (i < out.size() && (out[i] == '+' || out[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < out.size() && out[i] == '.') {
    ++i;
    mantissa += digits();
  }
  bool ok = mantissa > 0;
  if (ok && i < out.size() && (out[i] == 'e' || out[i] == 'E')) {
    ++i;
    if (i < out.size() && (out[i] == '+' || out[i] == '-')) ++i;
    ok = digits() > 0;
  }
  if (!ok || i != out.size()) throw InvalidOperation("[<class 'decimal.ConversionSyntax'>]");
  return out;
}

}  // namespace kestrum::swift
