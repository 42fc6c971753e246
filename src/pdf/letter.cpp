// The letter markup: a plain text laid out one cell per line, with headings
// underlined by "===" and signature blocks of a text line, a "___" rule and a
// caption.
#include <cmath>

#include "core/pyjson.hpp"
#include "core/utf8.hpp"
#include "pdf/document.hpp"

namespace kestrum::pdf {
namespace {

using Line = std::u32string;

// White space as Python's str.strip() sees it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Line boundaries as Python's str.splitlines() sees them (CR LF is one).
bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

std::vector<Line> split_lines(std::string_view text) {
  Line all;
  for (size_t i = 0; i < text.size();) all += next_utf8_code_point(text, i);
  size_t begin = 0, end = all.size();
  while (begin < end && is_space(all[begin])) ++begin;
  while (end > begin && is_space(all[end - 1])) --end;
  std::vector<Line> lines;
  for (size_t i = begin; i < end;) {
    size_t j = i;
    while (j < end && !is_line_break(all[j])) ++j;
    lines.push_back(all.substr(i, j - i));
    i = j + ((j + 1 < end && all[j] == '\r' && all[j + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

std::string to_utf8(const Line& line) {
  std::string out;
  for (char32_t c : line) append_utf8(out, c);
  return out;
}

bool starts_with(const Line& line, const char* marker) {
  return line.size() >= 3 && line[0] == char32_t(marker[0]) && line[1] == char32_t(marker[1]) &&
         line[2] == char32_t(marker[2]);
}

// A heading underline or signature rule only counts without blanks in it.
bool is_marker_candidate(const Line& line) { return !line.empty() && line.find(U' ') == Line::npos; }

}  // namespace

std::vector<std::string> Document::append_text(std::string_view text, std::string_view font, double size,
                                               std::string_view style, double line_height) {
  const std::vector<Line> lines = split_lines(text);

  set_margins(20, 15, 20);
  set_auto_page_break(true, 10);
  add_page();
  set_font(font, style, size);

  // Rounded half to even, as the letters have always been sized.
  const double size_large = std::nearbyint(size * 1.333);
  const double size_small = std::nearbyint(size / 1.333);
  bool reset = false;
  std::string_view border;  // "" or "T": the rule above a signature caption

  const size_t n = lines.size();
  for (size_t i = 0; i < n; ++i) {
    const Line& line = lines[i];
    bool blank = false;  // a heading underline prints as an empty line
    if (reset) {
      reset = false;
      border = {};
      if (starts_with(line, "===")) {
        blank = true;
        set_font(font, style, size);
      } else if (starts_with(line, "___")) {
        border = "T";  // the rule is drawn as the top edge of the caption
        set_font(font, style, size_small);
        continue;
      } else {
        set_font(font, style, size);
      }
    }
    static const Line kNone;
    const Line& next = i + 1 < n ? lines[i + 1] : kNone;
    if (is_marker_candidate(next)) {
      if (starts_with(next, "===")) {
        if (i > 0) add_page();
        set_font(font, "B", size_large);
        reset = true;
      } else if (starts_with(next, "___")) {
        set_font("Courier", "I", size);
        reset = true;
      }
    }
    cell(0, line_height, blank ? std::string() : to_utf8(line), border, 1);
    if (border == "T") reset = true;
  }

  std::vector<std::string> result;
  result.reserve(n);
  for (const Line& line : lines) result.push_back(to_utf8(line));
  return result;
}

}  // namespace kestrum::pdf
