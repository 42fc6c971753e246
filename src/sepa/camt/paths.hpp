// Null-safe element paths of the camt reader: each step is the first child
// of that name in its parent's namespace; a missing step gives a missing
// element, whose text is none.
#pragma once
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/dates.hpp"
#include "xml/element.hpp"

namespace kestrum::sepa::camt_path {

using OptText = std::optional<std::string>;

inline xml::Element at(xml::Element e, std::initializer_list<std::string_view> path) {
  for (std::string_view step : path) e = e.child(step);
  return e;
}

inline OptText text(xml::Element e, std::initializer_list<std::string_view> path) { return at(e, path).text(); }

// A child element that a reader takes from its parent: the tag and the
// member of `Parts` that holds it.
template <class Parts>
struct Part {
  std::string_view tag;
  xml::Element Parts::*member;
};

// The children that `parts` name, each the first of its tag as child()
// finds it, taken in one walk over the children of `e`.
template <class Parts, size_t N>
Parts read_parts(xml::Element e, const Part<Parts> (&parts)[N]) {
  std::array<std::string_view, N> tags;
  for (size_t i = 0; i < N; ++i) tags[i] = parts[i].tag;
  std::array<xml::Element, N> found;
  e.first_children(tags, found);
  Parts out;
  for (size_t i = 0; i < N; ++i) out.*(parts[i].member) = found[i];
  return out;
}

inline bool non_empty(const OptText& t) { return t && !t->empty(); }

// a when it is non-empty, else b.
inline OptText either(OptText a, OptText b) { return non_empty(a) ? std::move(a) : std::move(b); }

// The next sibling of the same name and namespace; missing after the last.
inline xml::Element next_same_tag(xml::Element e) {
  for (xml::Element s = e.next_sibling(); s; s = s.next_sibling())
    if (s.local_name() == e.local_name() && s.ns_uri() == e.ns_uri()) return s;
  return {};
}

// parse_iso8601 with the date forced; none for no text.
inline std::optional<Date> forced_date(const OptText& t) {
  if (!t) return std::nullopt;
  DateValue v = parse_iso8601(*t, true);
  if (auto* d = std::get_if<Date>(&v)) return *d;
  return std::nullopt;
}

}  // namespace kestrum::sepa::camt_path
