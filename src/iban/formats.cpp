/*
 * Compiles each row of the format table into a Format, which holds one character class per BBAN
 * position and the offsets of the bank and account groups. The compiled formats sit in an index of
 * 676 slots addressed by the two country letters. The index is built once, on the first
 * find_format call, and lives for the rest of the process. find_format gives nullptr for a
 * malformed code or for a code without a row, and Format::match tests a whole IBAN against the
 * class list and cuts out its four parts.
 */
#include "iban/formats.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "iban/text.hpp"

namespace kestrum::iban {

namespace {

// All formats, indexed by the two letters of the country code.
struct FormatIndex {
  // Owned through unique_ptr so the pointers stored in by_code stay valid while the vector grows.
  std::vector<std::unique_ptr<Format>> formats;
  std::array<const Format*, 26 * 26> by_code{};
  FormatIndex() {
    for (const FormatRow& row : format_rows()) {
      formats.push_back(std::make_unique<Format>(row));
      // A later row with the same code replaces the earlier slot, and codes without a row stay
      // nullptr.
      by_code[(row.country[0] - 'A') * 26 + (row.country[1] - 'A')] = formats.back().get();
    }
  }
};

const FormatIndex& index() {
  static const FormatIndex idx;
  return idx;
}

}  // namespace

// E.g. "(n{8})(n{10})" gives a bank group over classes 0 to 8 and an account group over 8 to 18,
// so length_ is 4 + 18 = 22.
Format::Format(const FormatRow& row) : country_(row.country) {
  std::string_view f(row.bban);
  int group = 0;
  bool open = false;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c == '(') {
      if (open) throw std::invalid_argument("nested group");
      open = true;
      ++group;
      (group == 1 ? bank_begin_ : account_begin_) = classes_.size();
      ++i;
    } else if (c == ')') {
      if (!open) throw std::invalid_argument("unbalanced group");
      open = false;
      (group == 1 ? bank_end_ : account_end_) = classes_.size();
      ++i;
    } else if (c == 'n' || c == 'a' || c == 'c') {
      size_t close = f.find('}', i);
      if (i + 2 >= f.size() || f[i + 1] != '{' || close == std::string_view::npos)
        throw std::invalid_argument("bad repeat");
      size_t count = std::stoul(std::string(f.substr(i + 2, close - i - 2)));
      classes_.insert(classes_.end(), count, static_cast<Class>(c));
      i = close + 1;
    } else {
      throw std::invalid_argument("bad format character");
    }
  }
  if (open || group != 2) throw std::invalid_argument("a format needs exactly two groups");
  length_ = 4 + classes_.size();
}

std::optional<IbanParts> Format::match(std::string_view iban) const {
  // The end anchor also matches just before one final line feed.
  if (iban.size() == length_ + 1 && iban.back() == '\n') iban.remove_suffix(1);
  if (iban.size() != length_) return std::nullopt;
  if (!upper_letter(iban[0]) || !upper_letter(iban[1]) || !digit(iban[2]) || !digit(iban[3])) return std::nullopt;
  std::string_view bban = iban.substr(4);
  for (size_t i = 0; i < classes_.size(); ++i) {
    char c = bban[i];
    bool ok = classes_[i] == kDigit ? digit(c) : classes_[i] == kAlpha ? upper_letter(c) : digit(c) || upper_letter(c);
    if (!ok) return std::nullopt;
  }
  // The parts are views into the text passed in, so that text must outlive them.
  return IbanParts{iban.substr(0, 2), iban.substr(2, 2), bban.substr(bank_begin_, bank_end_ - bank_begin_),
                   bban.substr(account_begin_, account_end_ - account_begin_)};
}

const Format* find_format(std::string_view country) {
  if (country.size() != 2 || !upper_letter(country[0]) || !upper_letter(country[1])) return nullptr;
  return index().by_code[(country[0] - 'A') * 26 + (country[1] - 'A')];
}

}  // namespace kestrum::iban
