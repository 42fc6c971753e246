// The letter markup: a plain text laid out one cell per line, with headings
// underlined by "===" and signature blocks of a text line, a "___" rule and a
// caption.
#include <cmath>

#include "core/pyjson.hpp"
#include "core/pytext.hpp"
#include "core/utf8.hpp"
#include "pdf/document.hpp"

namespace kestrum::pdf {
namespace {

using Line = std::u32string;

// The lines of the text after strip(), as str.splitlines() gives them.
std::vector<Line> split_lines(std::string_view text) {
  Line all;
  for (size_t i = 0; i < text.size();) all += next_utf8_code_point(text, i);
  std::vector<Line> lines;
  pytext::for_each_line(pytext::strip(std::u32string_view(all)), pytext::is_line_break,
                        [&](std::u32string_view line) { lines.emplace_back(line); });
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
