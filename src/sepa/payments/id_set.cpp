/*
 * Turns 32-digit hex ids into 16 bytes and keeps them in an open-addressed set with linear
 * probing. The table size stays a power of two, so slot_of can mask instead of dividing. insert
 * grows the table before it would pass half full, so every probe loop meets a free slot and ends.
 * The id equal to kEmpty cannot sit in the table because it marks free slots, so it is held in
 * has_zero_ instead.
 */
#include "sepa/payments/id_set.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kestrum::sepa {

namespace {

constexpr IdSet::Id kEmpty{};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  throw std::invalid_argument("not a hex digit");
}

}  // namespace

IdSet::Id IdSet::parse(std::string_view hex) {
  // The size check comes first so the loop can read indexes 0 to 31 without bounds checks.
  if (hex.size() != 32) throw std::invalid_argument("an id has 32 hex digits");
  Id id;
  // Two digits make one byte, high digit first: "3f" gives 3 << 4 | 15 = 63. Either case is
  // accepted, and any other character throws from hex_value.
  for (std::size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  return id;
}

// The ids are digests: their own bits are well spread, one multiply mixes
// the two halves.
std::size_t IdSet::slot_of(const Id& id) const {
  std::uint64_t a, b;
  // memcpy reads the bytes as two 64-bit words without alignment or aliasing trouble.
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  // The mask needs a non-empty table: contains returns early on an empty one and insert grows
  // first.
  return static_cast<std::size_t>(((a ^ b) * 0x9E3779B97F4A7C15ULL) >> 17) & (slots_.size() - 1);
}

bool IdSet::contains(const Id& id) const {
  if (id == kEmpty) return has_zero_;
  if (slots_.empty()) return false;
  // Wraps around through the mask and ends at the id or at the first free slot.
  for (std::size_t i = slot_of(id);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == id) return true;
    if (slots_[i] == kEmpty) return false;
  }
}

void IdSet::insert(const Id& id) {
  if (id == kEmpty) {
    has_zero_ = true;
    return;
  }
  // At most half full: probes stay short.
  if (2 * (size_ + 1) > slots_.size()) grow();
  std::size_t i = slot_of(id);
  // A duplicate found before the free slot returns without counting, though the table may already
  // have grown for it.
  for (; slots_[i] != kEmpty; i = (i + 1) & (slots_.size() - 1))
    if (slots_[i] == id) return;
  slots_[i] = id;
  ++size_;
}

void IdSet::grow() {
  // 64 slots at first, then doubling, so the size stays a power of two; the swap leaves the new
  // empty table in slots_ so slot_of masks to the new size.
  std::vector<Id> old(slots_.empty() ? 64 : 2 * slots_.size(), kEmpty);
  old.swap(slots_);
  for (const Id& id : old) {
    if (id == kEmpty) continue;
    std::size_t i = slot_of(id);
    while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = id;
  }
}

}  // namespace kestrum::sepa
