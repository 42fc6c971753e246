// Null-safe element paths of the camt reader over the frozen tree of a
// document: each step is the first child of that name in its parent's
// namespace; a missing step gives a missing element, whose text is none.
// Texts are views of the tree's; records keep theirs with kept_text().
#pragma once
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/dates.hpp"
#include "sepa/model/transaction.hpp"
#include "xml/frozen.hpp"

namespace kestrum::sepa::camt_path {

using OptText = std::optional<std::string>;
using OptView = std::optional<std::string_view>;  // a view of the document's text
using Node = xml::FrozenElement;

inline Node at(Node e, std::initializer_list<std::string_view> path) {
  for (std::string_view step : path) e = e.child(step);
  return e;
}

inline OptView text(Node e, std::initializer_list<std::string_view> path) { return at(e, path).text(); }

inline OptText own(const OptView& t) { return t ? OptText(std::string(*t)) : std::nullopt; }

// A child element that a reader takes from its parent: the tag and the
// member of `Parts` that holds it.
template <class Parts>
struct Part {
  std::string_view tag;
  Node Parts::*member;
};

// The children that `parts` name, each the first of its tag as child()
// finds it, taken in one walk over the children of `e`.
template <class Parts, size_t N>
Parts read_parts(Node e, const Part<Parts> (&parts)[N]) {
  std::array<std::string_view, N> tags;
  for (size_t i = 0; i < N; ++i) tags[i] = parts[i].tag;
  std::array<Node, N> found;
  e.first_children(tags, found);
  Parts out;
  for (size_t i = 0; i < N; ++i) out.*(parts[i].member) = found[i];
  return out;
}

inline bool non_empty(const OptView& t) { return t && !t->empty(); }
inline bool non_empty(const Text& t) { return t.non_empty(); }

// a when it is non-empty, else b.
inline OptView either(OptView a, OptView b) { return non_empty(a) ? a : b; }
inline Text either(Text a, Text b) { return non_empty(a) ? a : b; }

// The text of `e`, kept by the record's arena.
inline Text kept_text(Transaction& record, Node e) {
  OptView text = e.text();
  return text ? record.keep(*text) : Text();
}

inline Text kept_text(Transaction& record, Node e, std::initializer_list<std::string_view> path) {
  return kept_text(record, at(e, path));
}

// The next sibling of the same name and namespace; missing after the last.
inline Node next_same_tag(Node e) { return e.next_of_tag(); }

// parse_iso8601 with the date forced; none for no text.
inline std::optional<Date> forced_date(const OptView& t) {
  if (!t) return std::nullopt;
  DateValue v = parse_iso8601(*t, true);
  if (auto* d = std::get_if<Date>(&v)) return *d;
  return std::nullopt;
}

}  // namespace kestrum::sepa::camt_path
