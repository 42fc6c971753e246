#include "swift/records.hpp"

namespace kestrum::swift {

Text* OrderedTexts::find(TextView key) {
  for (auto& item : items)
    if (item.first == key) return &item.second;
  return nullptr;
}

void OrderedTexts::set(TextView key, TextView value) {
  if (Text* have = find(key)) *have = value;
  else items.emplace_back(Text(key), Text(value));
}

}  // namespace kestrum::swift
