// The plain-ASCII test that lets text rules skip their Unicode paths.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrum {

// True when no byte of s has its top bit set; eight bytes at a time.
inline bool is_ascii(std::string_view s) {
  constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  std::uint64_t any = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    any |= word;
  }
  if (any & kTopBits) return false;
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

}  // namespace kestrum
