// Null-safe element paths of the camt reader: each step is the first child
// of that name in its parent's namespace; a missing step gives a missing
// element, whose text is none. Texts for records are read with kept_text().
#pragma once
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/dates.hpp"
#include "sepa/model/transaction.hpp"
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
inline bool non_empty(const Text& t) { return t.non_empty(); }

// a when it is non-empty, else b.
inline OptText either(OptText a, OptText b) { return non_empty(a) ? std::move(a) : std::move(b); }
inline Text either(Text a, Text b) { return non_empty(a) ? a : b; }

// The text of `e` as Element::text() reads it: a view of the document's own
// text node when the element holds just one, else of `scratch`.
inline std::optional<std::string_view> text_view(xml::Element e, OptText& scratch) {
  const xmlNode* node = e.node();
  if (!node) return std::nullopt;
  const xmlNode* first = node->children;
  auto joins = [](const xmlNode* n) {
    return n && (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE || n->type == XML_XINCLUDE_START ||
                 n->type == XML_XINCLUDE_END);
  };
  if (first && first->type == XML_TEXT_NODE && !joins(first->next)) return xml::sv(first->content);
  scratch = e.text();
  return scratch ? std::optional<std::string_view>(*scratch) : std::nullopt;
}

// The text of `e`, kept by the record's arena.
inline Text kept_text(Transaction& record, xml::Element e) {
  OptText scratch;
  std::optional<std::string_view> text = text_view(e, scratch);
  return text ? record.keep(*text) : Text();
}

inline Text kept_text(Transaction& record, xml::Element e, std::initializer_list<std::string_view> path) {
  return kept_text(record, at(e, path));
}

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
