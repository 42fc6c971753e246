// The transaction ids of a payment document, for its duplicate check. An id
// is the 16 bytes of a UUID, kept in one open-addressed table: no allocation
// per id, and a look-up touches one or two neighbouring slots however many
// ids the document holds.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::sepa {

class KESTRUM_API IdSet {
 public:
  using Id = std::array<unsigned char, 16>;

  // The id of 32 hex digits (a uid()); std::invalid_argument for other text.
  static Id parse(std::string_view hex);

  bool contains(const Id& id) const;
  // Adds `id` (nothing when it is there already).
  void insert(const Id& id);
  std::size_t size() const { return size_ + (has_zero_ ? 1 : 0); }

 private:
  std::size_t slot_of(const Id& id) const;
  void grow();

  // All-zero marks an empty slot; the zero id itself is kept in has_zero_.
  std::vector<Id> slots_;
  std::size_t size_ = 0;
  bool has_zero_ = false;
};

}  // namespace kestrum::sepa
