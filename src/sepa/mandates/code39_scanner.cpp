#include "sepa/mandates/code39_scanner.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "pdf/code39.hpp"

namespace kestrum::sepa {

namespace {

constexpr std::string_view kStart = pdf::code39::pattern_of('*');
constexpr int kOffsets[] = {0, 5, 3, 8, 1, 6, 2, 7, 4, 9};  // millimetres above each 10 mm step

// Run lengths of one row; with skip_single_pix a change of colour that
// lasts one pixel is counted into the run around it. The last pixel of the
// row is not looked at.
std::vector<int> runs_of(const std::uint8_t* row, int width, bool skip_single_pix) {
  std::vector<int> runs;
  int colour = -1;
  for (int i = 0; i + 1 < width; ++i) {
    int look = skip_single_pix ? row[i + 1] : row[i];
    if (row[i] != colour && look != colour) {
      runs.push_back(1);
      colour = row[i];
    } else {
      ++runs.back();
    }
  }
  return runs;
}

// "n"/"w" per run against 1.2 times the mean of the middle lengths; empty
// when the row has too few runs to judge.
std::string elements_of(const std::vector<int>& runs) {
  std::vector<int> sorted = runs;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() < 2) return {};
  sorted.resize(sorted.size() - 2);  // the quiet zones
  std::size_t m = sorted.size();
  auto k = static_cast<std::size_t>(0.2 * static_cast<double>(m));
  if (k == 0) return {};
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 2 * k; i < m - k; ++i, ++count) sum += sorted[i];
  double threshold = sum / (static_cast<double>(count) / 1.2);
  std::string out;
  out.reserve(runs.size());
  for (int r : runs) out += r < threshold ? 'n' : 'w';
  return out;
}

// The text between start and stop whose last character is the modulo 43
// check of the others.
std::optional<std::string> checked(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t sum = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) sum += pdf::code39::kChars.find(text[i]);
  if (text.back() != pdf::code39::kChars[sum % 43]) return std::nullopt;
  return text.substr(0, text.size() - 1);
}

std::optional<std::string> search(const std::string& elements) {
  std::size_t from = 0;
  for (;;) {
    std::size_t q = elements.find(kStart, from);
    if (q == std::string::npos) return std::nullopt;
    from = q + 1;
    std::string text;
    for (std::size_t pos = q + 10; pos < elements.size() && elements[pos - 1] == 'n'; pos += 10) {
      char c = pdf::code39::char_of(std::string_view(elements).substr(pos, 9));
      if (c == '*') {
        if (auto result = checked(text)) return result;
        break;
      }
      if (c == '\0') break;
      text += c;
    }
  }
}

}  // namespace

std::optional<Code39Scan> scan_code39(int width, int height, const std::vector<std::uint8_t>& pixels) {
  int mm = static_cast<int>(height / 297.0);
  if (mm <= 0) throw ValueError("image too small: less than one pixel per millimetre");
  for (int offset : kOffsets) {
    for (int y = height - 1 - offset * mm; y > 0; y -= 10 * mm) {
      const std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
      for (bool skip : {true, false}) {
        std::string elements = elements_of(runs_of(row, width, skip));
        if (elements.empty()) continue;
        if (auto text = search(elements)) return Code39Scan{*text, false};
        std::reverse(elements.begin(), elements.end());
        if (auto text = search(elements)) return Code39Scan{*text, true};
      }
    }
  }
  return std::nullopt;
}

}  // namespace kestrum::sepa
