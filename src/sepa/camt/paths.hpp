// Null-safe element paths of the camt reader: each step is the first child
// of that name in its parent's namespace; a missing step gives a missing
// element, whose text is none.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "xml/element.hpp"

namespace kestrum::sepa::camt_path {

using OptText = std::optional<std::string>;

inline xml::Element at(xml::Element e, std::initializer_list<std::string_view> path) {
  for (std::string_view step : path) e = e.child(step);
  return e;
}

inline OptText text(xml::Element e, std::initializer_list<std::string_view> path) {
  return at(e, path).text();
}

inline bool non_empty(const OptText& t) { return t && !t->empty(); }

// a when it is non-empty, else b.
inline OptText either(OptText a, OptText b) { return non_empty(a) ? std::move(a) : std::move(b); }

}  // namespace kestrum::sepa::camt_path
