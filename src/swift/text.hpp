// Text as the statement parser sees it: code points, so that positions,
// lengths and digit tests count characters, not bytes. Character classes
// follow the host text type (Python's str), which statements are read as.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::swift {

using Text = std::u32string;
using TextView = std::u32string_view;

bool is_space(char32_t c);          // str.isspace
bool is_digit(char32_t c);          // str.isdigit (decimal digits and digits like "²")
int decimal_value(char32_t c);      // value of a decimal digit (category Nd), else -1
bool all_digits(TextView s);        // str.isdigit: non-empty, every character a digit

TextView rstrip(TextView s);        // drops trailing whitespace
TextView slice(TextView s, size_t from, size_t to = TextView::npos);  // s[from:to]

// Lines of a text, split at every line boundary of str.splitlines().
std::vector<TextView> split_lines(TextView text);
// Lines of bytes, split at CR, LF and CR LF (bytes.splitlines()).
std::vector<std::string_view> split_lines(std::string_view bytes);
// A line of bytes as text into out: UTF-8, or Latin-1 when it is not valid UTF-8.
void decode_line(std::string_view bytes, Text& out);

Text from_ascii(std::string_view s);
std::string to_utf8(TextView s);    // for messages; lone surrogates become U+FFFD
std::string quoted(TextView s);     // 'text', as Python's repr() shows a str

// int(s) of the host: surrounding whitespace, a sign, decimal digits with
// single underscores between them. Returns the canonical decimal text
// ("-12", "0"), or nothing when s is no integer.
std::optional<std::string> parse_int(TextView s);

}  // namespace kestrum::swift
