// Text as the statement parser sees it: code points, so that positions,
// lengths and digit tests count characters, not bytes. Character classes
// follow the host text type (Python's str), which statements are read as.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::swift {

using Text = std::u32string;
using TextView = std::u32string_view;

bool is_space(char32_t c);      // str.isspace
bool is_digit(char32_t c);      // str.isdigit (decimal digits and digits like "²")
int decimal_value(char32_t c);  // value of a decimal digit (category Nd), else -1
bool all_digits(TextView s);    // str.isdigit: non-empty, every character a digit

TextView rstrip(TextView s);                                          // drops trailing whitespace
TextView slice(TextView s, size_t from, size_t to = TextView::npos);  // s[from:to]

bool is_line_break(char32_t c);  // a line boundary of str.splitlines()

// Calls each_line(line) for the lines of s, split where is_break(c) holds,
// CR LF counting as one break (str.splitlines() and bytes.splitlines()).
template <class View, class IsBreak, class EachLine>
void for_each_line(View s, IsBreak is_break, EachLine each_line) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_break(s[i])) continue;
    each_line(s.substr(start, i - start));
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < s.size()) each_line(s.substr(start));
}

// A line of bytes as text: UTF-8, or Latin-1 when it is not valid UTF-8.
// Writes at most bytes.size() characters to out and returns their number.
size_t decode_line(std::string_view bytes, char32_t* out);

// Where the texts of a parse result live, so that records can hold views
// instead of strings of their own: blocks that never move, freed together
// with the pool.
class TextPool {
 public:
  TextPool() = default;
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // Room for n characters at the end of the pool, to be written and then
  // kept, all or the first of them, with commit().
  char32_t* reserve(size_t n);
  TextView commit(size_t n);

  TextView keep(TextView s);  // a copy of s
  // a followed by b. Where b follows a directly, or a is the last text kept,
  // nothing is copied (or only b). a and b: views that live as long as the pool.
  TextView join(TextView a, TextView b);

 private:
  std::vector<std::unique_ptr<char32_t[]>> blocks_;
  char32_t* top_ = nullptr;  // the first free character of the last block
  char32_t* end_ = nullptr;
};

Text from_ascii(std::string_view s);
std::string to_utf8(TextView s);  // for messages; lone surrogates become U+FFFD
std::string quoted(TextView s);   // 'text', as Python's repr() shows a str

// int(s) of the host: surrounding whitespace, a sign, decimal digits with
// single underscores between them. Returns the canonical decimal text
// ("-12", "0"), or nothing when s is no integer.
std::optional<std::string> parse_int(TextView s);

}  // namespace kestrum::swift
