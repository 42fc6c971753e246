#include "sepa/camt/input.hpp"

#include <algorithm>

#include "core/exit_gate.hpp"
#include "core/pytext.hpp"
#include "core/slices.hpp"

namespace kestrum::sepa {

namespace {

constexpr std::string_view kClose = "</NtryDtls>";
constexpr std::string_view kOpen = "<NtryDtls>";
constexpr size_t kNone = std::string_view::npos;

// The scans below go through a document of any size a slice at a time, with
// a checkpoint between: a fork or the process's exit waits for one slice.

// s.find(tag, from).
size_t find_tag(std::string_view s, std::string_view tag, size_t from) {
  while (from < s.size()) {
    // Slices overlap by the tag's length less one, so that none is missed
    // across their border.
    const size_t end = std::min(s.size(), from + kSliceSize + tag.size() - 1);
    const size_t hit = s.substr(0, end).find(tag, from);
    if (hit != kNone || end == s.size()) return hit;
    from = end - (tag.size() - 1);
    exit_gate::checkpoint();
  }
  return kNone;
}

// End of the white space that starts at `pos`: str.isspace() for text,
// bytes.isspace() (ASCII only) for bytes.
size_t skip_space(std::string_view s, size_t pos, bool is_text) {
  for (size_t step = 1; pos < s.size(); ++step) {
    if (step % kSliceSize == 0) exit_gate::checkpoint();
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
  size_t hit = find_tag(input, kClose, 0);
  if (hit == kNone) return input;
  storage.clear();
  size_t copied = 0;
  while (hit != kNone) {
    exit_gate::checkpoint();
    size_t after = skip_space(input, hit + kClose.size(), is_text);
    if (input.substr(after, kOpen.size()) == kOpen) {
      if (copied == 0) storage.reserve(input.size());
      append_sliced(storage, input.substr(copied, hit - copied));
      copied = after + kOpen.size();
      hit = find_tag(input, kClose, copied);
    } else {
      hit = find_tag(input, kClose, hit + kClose.size());
    }
  }
  if (copied == 0) return input;
  append_sliced(storage, input.substr(copied));
  return storage;
}

}  // namespace kestrum::sepa
