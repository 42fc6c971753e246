/*
 * UTF-8 text helpers that walk code points with ICU's U8_NEXT, where an invalid sequence reads as
 * a negative code point. strip() keeps invalid bytes as non-space. The all-of tests answer false
 * for empty text and for any invalid byte. code_points() counts every step, invalid or not.
 */
#include "sepa/camt/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "sepa/model/text.hpp"

namespace kestrum::sepa {

namespace {

// Calls f(code point, start, end) for each code point; stops when f is false.
// Invalid UTF-8 reads as code point -1.
template <class F>
bool each(std::string_view s, F f) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (!f(c, start, i)) return false;
  }
  return true;
}

template <class Test>
bool all(std::string_view s, Test test) {
  // Empty text is false, as is any invalid sequence, before the test is asked.
  return !s.empty() && each(s, [&](UChar32 c, int32_t, int32_t) { return c >= 0 && test(c); });
}

}  // namespace

std::string strip(std::string_view s) {
  size_t begin = s.size(), end = 0;
  each(s, [&](UChar32 c, int32_t start, int32_t stop) {
    // For "  ab " begin becomes 2 and end 4, giving "ab". For all-space text begin stays at
    // s.size() and end stays 0, so the result is empty.
    if (c < 0 || !is_space(static_cast<char32_t>(c))) {
      if (begin == s.size()) begin = static_cast<size_t>(start);
      end = static_cast<size_t>(stop);
    }
    return true;
  });
  return begin >= end ? std::string() : std::string(s.substr(begin, end - begin));
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  // ++n is never zero, so the walk never stops early.
  each(s, [&](UChar32, int32_t, int32_t) { return ++n; });
  return n;
}

bool all_digits(std::string_view s) {
  return all(s, [](UChar32 c) {
    auto type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
  });
}

bool all_letters(std::string_view s) {
  return all(s, [](UChar32 c) { return u_isalpha(c) != 0; });
}

}  // namespace kestrum::sepa
