/*
 * Amount keeps its value as decimal text beside a three-letter currency and does exact decimal
 * arithmetic on that text. Each operation first tries a fast path in 64-bit integers for canonical
 * decimals of at most 18 digits and otherwise falls back to arbitrary-length digit strings, and
 * both paths give the same text. Construction from text keeps the text, padded to the places, when
 * a double would give it back unchanged; otherwise it rounds the parsed double with fixed
 * formatting. NaN and Infinity are stored as text and always go through doubles. Arithmetic and
 * ordering need equal currencies and throw TypeError otherwise.
 */
#include "sepa/model/amount.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace kestrum::sepa {

namespace {

// A finite decimal text split into sign, integer digits and fraction digits.
struct Dec {
  bool neg = false;
  std::string digits;  // integer and fraction digits together
  size_t scale = 0;    // number of fraction digits
};

// Accepts one optional sign, digits and at most one point, and throws for empty text or a lone
// sign; for example "-12.30" gives neg, digits "1230" and scale 2.
Dec parse_dec(std::string_view s) {
  Dec d;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    d.neg = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t point = s.find('.');
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos ||
      (point != std::string_view::npos && s.find('.', point + 1) != std::string_view::npos))
    throw ValueError("invalid decimal text '" + std::string(s) + "'");
  if (point == std::string_view::npos) {
    d.digits = std::string(s);
  } else {
    d.digits = std::string(s.substr(0, point)) + std::string(s.substr(point + 1));
    d.scale = s.size() - point - 1;
  }
  return d;
}

// Needs scale >= d.scale; for example digits "123" at scale 1 padded to scale 3 gives "12300".
std::string pad_scale(const Dec& d, size_t scale) { return d.digits + std::string(scale - d.scale, '0'); }

// Magnitude comparison of two digit strings of equal scale.
int cmp_digits(std::string a, std::string b) {
  // Leading zeros are stripped first, so "007" equals "7"; all-zero strings become empty and
  // compare equal.
  a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
  b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string add_digits(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  // Adds from the right and prepends each digit; the loop runs once more while a carry is left, so
  // "95" + "7" gives "102".
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int s = carry + (i < a.size() ? a[a.size() - 1 - i] - '0' : 0) + (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    out.insert(out.begin(), static_cast<char>('0' + s % 10));
    carry = s / 10;
  }
  return out;
}

// The result keeps a's length with leading zeros, for example "100" - "1" gives "099", and
// dec_text strips them later.
std::string sub_digits(const std::string& a, const std::string& b) {  // a >= b
  std::string out;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int s = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = s < 0;
    out.insert(out.begin(), static_cast<char>('0' + (s + 10) % 10));
  }
  return out;
}

// Python Decimal's plain text of a number: at least one integer digit.
std::string dec_text(bool neg, std::string digits, size_t scale) {
  // Pads so that at least one digit comes before the point, then strips leading zeros down to one
  // integer digit; digits "5" at scale 2 become "005", which gives "0.05".
  if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  size_t lead = 0;
  while (lead + scale + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  if (scale > 0) digits.insert(digits.size() - scale, ".");
  return (neg ? "-" : "") + digits;
}

// The common case of the texts above, in machine integers: a canonical
// finite decimal ("-12.30", "5", "0.125": optional minus, no superfluous
// leading zero, digits on both sides of a point) of at most 18 digits.
// Every operation below gives the same text from this form as from the
// digit strings; other texts take the digit-string path.
struct Fixed {
  bool neg = false;
  // For "-12.30": neg, mag 1230, digits 4, scale 2. The 18-digit limit keeps the sum of two
  // magnitudes below 2*10^18, which still fits in 64 bits.
  std::uint64_t mag = 0;  // all digits as one integer
  int digits = 0;         // how many there are
  int scale = 0;          // how many follow the point
};

constexpr int kFixedDigits = 18;
// 10^0 through 10^18, indexed by exponent.
constexpr std::uint64_t kPow10[kFixedDigits + 1] = {1ULL,
                                                    10ULL,
                                                    100ULL,
                                                    1000ULL,
                                                    10000ULL,
                                                    100000ULL,
                                                    1000000ULL,
                                                    10000000ULL,
                                                    100000000ULL,
                                                    1000000000ULL,
                                                    10000000000ULL,
                                                    100000000000ULL,
                                                    1000000000000ULL,
                                                    10000000000000ULL,
                                                    100000000000000ULL,
                                                    1000000000000000ULL,
                                                    10000000000000000ULL,
                                                    100000000000000000ULL,
                                                    1000000000000000000ULL};

// Only '-' is accepted as a sign, so "+5" takes the slow path. The function refuses more than 18
// digits, a second point, an empty integer part ("-.5" or "-"), a leading zero before other digits
// ("01") and a trailing point ("5."). It accepts "-0" with neg set.
bool read_fixed(std::string_view s, Fixed& f) {
  std::size_t i = 0;
  f = Fixed{};
  if (i < s.size() && s[i] == '-') {
    f.neg = true;
    ++i;
  }
  const std::size_t int_begin = i;
  std::size_t point = std::string_view::npos;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // A second point is not taken here and fails the digit test below.
    if (c == '.' && point == std::string_view::npos) {
      point = i;
      continue;
    }
    if (c < '0' || c > '9' || ++f.digits > kFixedDigits) return false;
    f.mag = f.mag * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::size_t int_end = point == std::string_view::npos ? s.size() : point;
  if (int_end == int_begin || (s[int_begin] == '0' && int_end - int_begin > 1)) return false;
  if (point != std::string_view::npos) {
    if (point + 1 == s.size()) return false;
    f.scale = static_cast<int>(s.size() - point - 1);
  }
  return true;
}

// mag at a larger scale, when it still fits the digit limit.
bool rescale(std::uint64_t& mag, int from, int to) {
  // The bound keeps mag*10^(to-from) below 10^18; for example mag 125 at scale 2 rescaled to scale
  // 3 becomes 1250.
  if (to - from > kFixedDigits || mag >= kPow10[kFixedDigits - (to - from)]) return false;
  mag *= kPow10[to - from];
  return true;
}

// dec_text of an integer magnitude: "-" when neg, at least one integer
// digit, `scale` fraction digits.
std::string fixed_text(bool neg, std::uint64_t mag, int scale) {
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  // Digits are written backwards from the end: first the scale fraction digits, then the point,
  // then at least one integer digit, so mag 5 at scale 2 gives "0.05".
  for (int i = 0; i < scale; ++i, mag /= 10) *--p = static_cast<char>('0' + mag % 10);
  if (scale > 0) *--p = '.';
  do {
    *--p = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag);
  if (neg) *--p = '-';
  return std::string(p, end);
}

bool all_zero(const std::string& digits) { return digits.find_first_not_of('0') == std::string::npos; }

// Matches "Infinity", "-Infinity" and any other text ending that way, and both NaN forms.
bool is_special(std::string_view v) { return v == "NaN" || v.ends_with("Infinity") || v == "-NaN"; }

std::string float_text(double v, int places) {
  if (places <= 64) {
    // Room for a sign, the 309 integer digits of the largest double and up to 64 places; larger
    // place counts take a heap buffer sized by the same sum.
    char small[64 + 64 + 310];
    auto r = std::to_chars(small, small + sizeof small, v, std::chars_format::fixed, places);
    return std::string(small, r.ptr);
  }
  std::string buf(64 + static_cast<size_t>(places) + 310, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, places);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

// "%.<places>f" of the nearest double of a decimal text, when that is the
// text itself: a decimal of at most 15 digits (DBL_DIG) at this precision
// comes back from its nearest double unchanged, and is only padded.
bool as_printed(std::string_view value, int places, std::string& out) {
  Fixed f;
  // "12.3" at 2 places has 3 digits and scale 1: 3+2-1 = 4 <= 15, so the result is "12.30".
  // "12.345" at 2 places fails because its scale exceeds the places.
  if (places < 0 || !read_fixed(value, f) || f.scale > places || f.digits + places - f.scale > 15) return false;
  out.reserve(value.size() + static_cast<std::size_t>(places - f.scale) + 1);
  out = value;
  // A whole number gets its point before the padding, so "5" at 2 places gives "5.00".
  if (f.scale == 0 && places > 0) out += '.';
  out.append(static_cast<std::size_t>(places - f.scale), '0');
  return true;
}

}  // namespace

// Example of the fast path: "1.5" + "-2.25" gives scale 2 and magnitudes 150 and 225; the signs
// differ and 225 is larger, so the result is "-0.75".
std::string decimal_add(std::string_view a, std::string_view b) {
  if (Fixed p, q; read_fixed(a, p) && read_fixed(b, q)) {
    const int scale = std::max(p.scale, q.scale);
    if (rescale(p.mag, p.scale, scale) && rescale(q.mag, q.scale, scale)) {
      if (p.neg == q.neg) return fixed_text(p.neg, p.mag + q.mag, scale);
      if (p.mag == q.mag) return fixed_text(false, 0, scale);  // x + (-x) is +0
      return p.mag > q.mag ? fixed_text(p.neg, p.mag - q.mag, scale) : fixed_text(q.neg, q.mag - p.mag, scale);
    }
  }
  // The slow path repeats the same steps on digit strings; parse_dec throws ValueError for text
  // that is no decimal, such as "NaN".
  Dec x = parse_dec(a), y = parse_dec(b);
  size_t scale = std::max(x.scale, y.scale);
  std::string xd = pad_scale(x, scale), yd = pad_scale(y, scale);
  if (x.neg == y.neg) return dec_text(x.neg, add_digits(xd, yd), scale);
  int c = cmp_digits(xd, yd);
  if (c == 0) return dec_text(false, "0", scale);  // x + (-x) is +0
  return c > 0 ? dec_text(x.neg, sub_digits(xd, yd), scale) : dec_text(y.neg, sub_digits(yd, xd), scale);
}

std::string decimal_neg(std::string_view a) {
  // Negating "0" gives "-0"; decimal_cmp and is_zero still treat it as zero.
  if (Fixed p; read_fixed(a, p)) return fixed_text(!p.neg, p.mag, p.scale);
  Dec x = parse_dec(a);
  return dec_text(!x.neg, x.digits, x.scale);
}

int decimal_cmp(std::string_view a, std::string_view b) {
  if (Fixed p, q; read_fixed(a, p) && read_fixed(b, q)) {
    const int scale = std::max(p.scale, q.scale);
    if (rescale(p.mag, p.scale, scale) && rescale(q.mag, q.scale, scale)) {
      // A minus sign on a zero magnitude is ignored, so "-0.0" compares equal to "0".
      const bool pn = p.neg && p.mag != 0, qn = q.neg && q.mag != 0;
      if (pn != qn) return pn ? -1 : 1;
      const int c = p.mag < q.mag ? -1 : (p.mag > q.mag ? 1 : 0);
      return pn ? -c : c;
    }
  }
  Dec x = parse_dec(a), y = parse_dec(b);
  size_t scale = std::max(x.scale, y.scale);
  std::string xd = pad_scale(x, scale), yd = pad_scale(y, scale);
  bool xz = all_zero(xd), yz = all_zero(yd);
  bool xn = x.neg && !xz, yn = y.neg && !yz;
  if (xn != yn) return xn ? -1 : 1;
  int c = cmp_digits(xd, yd);
  return xn ? -c : c;
}

std::string check_currency(std::string_view currency) {
  // Needs exactly three alphabetic characters and returns them upper-cased.
  if (pytext::char_count(currency) != 3 || !pytext::all_alpha(currency))
    throw ValueError("invalid currency '" + std::string(currency) + "'");
  return pytext::upper(currency);
}

std::string round_value(double v, int places) {
  if (places < 0) throw ValueError("unsupported format character '-' (0x2d) at index 2");
  // NaN and the infinities become their special texts instead of going through fixed formatting.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  return float_text(v, places);
}

// The unnamed int only picks this overload; value and currency are stored without any check, for
// exact().
Amount::Amount(std::string value, std::string currency, int places, int)
    : value_(std::move(value)), currency_(std::move(currency)), places_(places) {}

Amount::Amount(std::string_view value, std::string_view currency, int places)
    : currency_(check_currency(currency.empty() ? kDefaultCurrency : currency)), places_(places) {
  if (!as_printed(value, places, value_)) value_ = round_value(parse_float(value), places);
}

Amount::Amount(double value, std::string_view currency, int places)
    : currency_(check_currency(currency.empty() ? kDefaultCurrency : currency)), places_(places) {
  value_ = round_value(value, places);
}

Amount Amount::exact(std::string value, std::string currency, int places) {
  return Amount(std::move(value), std::move(currency), places, 0);
}

double Amount::to_double() const {
  // Both NaN texts give NaN without a sign; the other specials are infinities signed by their
  // leading minus.
  if (value_ == "NaN" || value_ == "-NaN") return NAN;
  if (is_special(value_)) return value_[0] == '-' ? -INFINITY : INFINITY;
  return parse_float(value_);
}

std::string Amount::format(int decimals) const {
  // Values that as_printed cannot pad, the specials among them, print through the double; specials
  // give "nan", "inf" or "-inf".
  if (std::string text; as_printed(value_, decimals, text)) return text;
  double v = to_double();
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return float_text(v, decimals);
}

// Always two decimals, whatever places_ is.
std::string Amount::str() const { return format(2) + " " + currency_; }

bool Amount::is_finite() const { return !is_special(value_); }

// Zero at any sign or scale, for example "-0.00"; specials are never zero.
bool Amount::is_zero() const { return is_finite() && all_zero(parse_dec(value_).digits); }

namespace {
void same_currency(const Amount& a, const Amount& b, const char* op) {
  if (a.currency() != b.currency())
    throw TypeError(std::string("currency mismatch for ") + op + ": '" + a.currency() + "' and '" + b.currency() + "'");
}
}  // namespace

Amount Amount::operator+(const Amount& other) const {
  same_currency(*this, other, "+");
  // Any special operand sends the sum through doubles, so Infinity plus -Infinity becomes the text
  // "NaN".
  if (!is_finite() || !other.is_finite()) return Amount(to_double() + other.to_double(), currency_, places_);
  return Amount(decimal_add(value_, other.value_), currency_, places_);
}

Amount Amount::operator-(const Amount& other) const {
  same_currency(*this, other, "-");
  if (!is_finite() || !other.is_finite()) return Amount(to_double() - other.to_double(), currency_, places_);
  return Amount(decimal_add(value_, decimal_neg(other.value_)), currency_, places_);
}

Amount Amount::operator-() const {
  if (!is_finite()) return Amount(-to_double(), currency_, places_);
  return Amount(decimal_neg(value_), currency_, places_);
}

// Decided by the leading minus alone, so "-0" becomes "0".
Amount Amount::abs() const { return value_.starts_with('-') ? -*this : *this; }

// Multiplies the digit string by |factor| by doubling: power doubles at each bit and is added
// where the bit is set, so factor 5 (binary 101) adds digits*1 and digits*4. The scale stays, so
// "1.25" times 3 gives "3.75".
Amount Amount::times(long long factor) const {
  if (!is_finite()) return Amount(to_double() * static_cast<double>(factor), currency_, places_);
  Dec d = parse_dec(value_);
  unsigned long long f =
      factor < 0 ? 0ULL - static_cast<unsigned long long>(factor) : static_cast<unsigned long long>(factor);
  std::string product = "0";
  std::string power = d.digits;  // d.digits * 2^k, summed by the bits of f
  for (; f; f >>= 1, power = add_digits(power, power))
    if (f & 1) product = add_digits(product, power);
  return Amount(dec_text(d.neg != (factor < 0), product, d.scale), currency_, places_);
}

std::strong_ordering Amount::compare(const Amount& other) const {
  // Ordering two amounts needs the same currency; a NaN on this side throws ValueError instead of
  // giving an unordered result.
  same_currency(*this, other, "<");
  return compare(other.value_);
}

std::strong_ordering Amount::compare(std::string_view decimal_text) const {
  if (value_ == "NaN" || value_ == "-NaN") throw ValueError("comparison involving NaN");
  // An infinite value orders by its sign alone against any decimal text.
  if (!is_finite()) return value_[0] == '-' ? std::strong_ordering::less : std::strong_ordering::greater;
  int c = decimal_cmp(value_, decimal_text);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Different currencies are unequal, not an error. Specials are equal only when their texts match
// and are not NaN. Finite values compare by number, so "1.5" equals "1.50".
bool Amount::operator==(const Amount& other) const {
  if (currency_ != other.currency_) return false;
  if (!is_finite() || !other.is_finite()) return value_ == other.value_ && value_ != "NaN" && value_ != "-NaN";
  return decimal_cmp(value_, other.value_) == 0;
}

}  // namespace kestrum::sepa
