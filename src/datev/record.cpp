/*
 * Record keeps its keywords in a vector in the order they were given. set replaces an existing
 * value in place, so names stay unique and keep their first position. Lookups scan the vector.
 */
#include "datev/record.hpp"

#include "core/errors.hpp"

namespace kestrum::datev {

void Record::set(std::string name, Value value) {
  for (auto& f : fields_) {
    if (f.first == name) {
      f.second = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
}

const Value* Record::find(std::string_view name) const {
  for (auto& f : fields_)
    if (f.first == name) return &f.second;
  return nullptr;
}

const Value& Record::at(std::string_view name) const {
  const Value* v = find(name);
  if (v == nullptr) throw KeyError(std::string(name));
  return *v;
}

}  // namespace kestrum::datev
