/*
 * Finds OrderedTexts entries by a linear scan over items, in insertion order.
 */
#include "swift/records.hpp"

namespace kestrum::swift {

TextView* OrderedTexts::find(TextView key) {
  for (auto& item : items)
    if (item.first == key) return &item.second;
  return nullptr;
}

void OrderedTexts::set(TextView key, TextView value) {
  // An existing key is overwritten in place.
  if (TextView* have = find(key))
    *have = value;
  else
    items.emplace_back(key, value);
}

}  // namespace kestrum::swift
