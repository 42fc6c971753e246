#include "sepa/camt/input.hpp"

#include "core/pytext.hpp"

namespace kestrum::sepa {

namespace {

constexpr std::string_view kClose = "</NtryDtls>";
constexpr std::string_view kOpen = "<NtryDtls>";

// End of the white space that starts at `pos`: str.isspace() for text,
// bytes.isspace() (ASCII only) for bytes.
size_t skip_space(std::string_view s, size_t pos, bool is_text) {
  while (pos < s.size()) {
    if (!is_text) {
      if (!pytext::is_bytes_space(static_cast<unsigned char>(s[pos]))) return pos;
      ++pos;
      continue;
    }
    size_t next = pos;
    if (!pytext::is_space(pytext::next_char(s, next))) return pos;
    pos = next;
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
