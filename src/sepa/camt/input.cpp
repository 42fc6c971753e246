#include "sepa/camt/input.hpp"

#include <unicode/utf8.h>

#include "sepa/model/text.hpp"

namespace kestrum::sepa {

namespace {

constexpr std::string_view kClose = "</NtryDtls>";
constexpr std::string_view kOpen = "<NtryDtls>";

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// End of the white space that starts at `pos`.
size_t skip_space(std::string_view s, size_t pos, bool is_text) {
  while (pos < s.size()) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80 || !is_text) {
      // Bytes: only the ASCII white space. Text: the ASCII part of
      // str.isspace() also holds the separators 0x1C..0x1F.
      if (ascii_space(c) || (is_text && c >= 0x1C && c <= 0x1F)) {
        ++pos;
        continue;
      }
      return pos;
    }
    int32_t i = static_cast<int32_t>(pos);
    UChar32 cp;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), cp);
    if (cp < 0 || !is_space(static_cast<char32_t>(cp))) return pos;
    pos = static_cast<size_t>(i);
  }
  return pos;
}

}  // namespace

std::string_view join_entry_details(std::string_view input, bool is_text, std::string& storage) {
  size_t hit = input.find(kClose);
  if (hit == std::string_view::npos) return input;
  storage.clear();
  size_t copied = 0;
  while (hit != std::string_view::npos) {
    size_t after = skip_space(input, hit + kClose.size(), is_text);
    if (input.substr(after, kOpen.size()) == kOpen) {
      storage.append(input.substr(copied, hit - copied));
      copied = after + kOpen.size();
      hit = input.find(kClose, copied);
    } else {
      hit = input.find(kClose, hit + kClose.size());
    }
  }
  if (copied == 0) return input;
  storage.append(input.substr(copied));
  return storage;
}

}  // namespace kestrum::sepa
