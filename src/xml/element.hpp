// The element model: a thin handle on a libxml2 element node.
//
// An Element is one pointer. A default-constructed (or "missing") Element
// stands for a child that is not there: it is false, has no text, no
// attributes and no children, and every further lookup on it is missing
// too, so readers can chain lookups without checks:
//
//   xml::Element stmt = doc.root().child("BkToCstmrStmt").child("Stmt");
//   std::optional<std::string> iban = stmt.child("Acct").child("Id").child("IBAN").text();
//   if (auto ntry = stmt.child("Ntry")) { ... }
//   for (xml::Element e : stmt.children("Ntry")) { ... }
//
// find/findall take the namespace-agnostic paths of the library
// ("Cube/Cube", "*/DigestValue", "{uri}OrderID"); see path.hpp.
#pragma once
#include <libxml/tree.h>

#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::xml {

class Path;
class Document;

// Prefix to URI, for prefixed path steps; "" is the default entry.
using Namespaces = std::map<std::string, std::string, std::less<>>;

// The local name of a tag or attribute name: the part after the last "}",
// and of that the part after the last ":".
KESTRUM_API std::string_view strip_namespace(std::string_view name);

inline std::string_view sv(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

class KESTRUM_API Element {
 public:
  Element() = default;
  explicit Element(xmlNode* node) : node_(node) {}

  // True for an element that exists, false for a missing one.
  explicit operator bool() const { return node_ != nullptr; }
  xmlNode* node() const { return node_; }
  bool operator==(const Element& o) const { return node_ == o.node_; }

  // Names. local_name() is the plain tag; ns_uri() is "" without namespace;
  // tag() is "{uri}local" or "local".
  std::string_view local_name() const { return node_ ? sv(node_->name) : std::string_view(); }
  std::string_view ns_uri() const { return node_ && node_->ns ? sv(node_->ns->href) : std::string_view(); }
  std::string tag() const;

  // The character data before the first child node; nullopt when there is
  // none (an element written <a/> or <a></a>, or a missing element).
  std::optional<std::string> text() const;
  // text() or "" when there is none.
  std::string text_or_empty() const { return text().value_or(std::string()); }
  // The character data right after this element's end tag.
  std::optional<std::string> tail() const;
  // Replace the text before the first child / the tail; nullopt removes it.
  void set_text(std::optional<std::string_view> text);
  void set_tail(std::optional<std::string_view> text);

  // Attribute by "name", "@name" or "{uri}name" (one leading "@" is
  // optional); nullopt when absent.
  std::optional<std::string> attr(std::string_view name) const;
  // Adds or replaces an attribute ("name", "@name" or "{uri}name").
  void set_attr(std::string_view name, std::string_view value);
  // Attributes in document order as (name, value); name is "{uri}local" for
  // a namespaced attribute.
  std::vector<std::pair<std::string, std::string>> attrs() const;

  // Navigation over element children only.
  Element parent() const;
  Element first_child() const;           // first child element
  Element next_sibling() const;          // next element sibling
  size_t child_count() const;            // number of child elements
  Element operator[](long index) const;  // child element by index (negative from the end); missing when out of range
  std::vector<Element> children() const;

  // Null-safe lookup of the first child element named `name` in this
  // element's own namespace ("{uri}name" names another one); missing when
  // there is none.
  Element child(std::string_view name) const;
  // The first child element of each of `names` (same rule) in one walk over
  // the children: out[i] is child(names[i]). `out` has names.size() places.
  void first_children(std::span<const std::string_view> names, std::span<Element> out) const;
  // All child elements of that name, same rule.
  std::vector<Element> children(std::string_view name) const;
  // Siblings of the same tag, this one included, in document order (just
  // this one for a root element); count() is their number, 0 when missing,
  // and sibling(i) the one at position i (negative from the end).
  std::vector<Element> same_tag_siblings() const;
  size_t count() const;
  Element sibling(long index) const;

  // A hint that this element's subtree is read soon: asks the processor to
  // load the memory from this node to its next sibling, where a parser
  // allocates the subtree's nodes in document order. Changes nothing else.
  void prefetch() const;

  // Namespace-agnostic path search (see path.hpp). find returns the first
  // match or a missing element; findall all matches in document order.
  Element find(std::string_view path, const Namespaces* ns = nullptr) const;
  std::vector<Element> findall(std::string_view path, const Namespaces* ns = nullptr) const;
  Element find(const Path& path) const;
  std::vector<Element> findall(const Path& path) const;

  // Appends/inserts a child element (moved when it already has a parent)
  // and returns it. A free-standing element built in the same document is
  // attached without copying. Returns `child`.
  Element append(Element child) const;
  Element insert(long index, Element child) const;
  // Appends/inserts a new empty child whose tag is `tag` itself (no
  // namespace, even under a default namespace) and returns it.
  Element append(std::string_view tag) const;
  Element insert(long index, std::string_view tag) const;
  // Replaces the child element at `index` by `child` (or a new empty element
  // named `tag`).
  void replace(long index, Element child) const;
  void replace(long index, std::string_view tag) const;

  // In-scope namespace declarations, prefix ("" for default) to URI,
  // nearest first.
  std::vector<std::pair<std::string, std::string>> nsmap() const;

 private:
  xmlNode* node_ = nullptr;
};

// Iterate element children: for (xml::Element c : xml::each_child(e)) ...
struct ChildRange {
  xmlNode* first;
  struct iterator {
    xmlNode* n;
    Element operator*() const { return Element(n); }
    iterator& operator++();
    bool operator!=(const iterator& o) const { return n != o.n; }
  };
  iterator begin() const { return {first}; }
  iterator end() const { return {nullptr}; }
};
KESTRUM_API ChildRange each_child(Element e);

}  // namespace kestrum::xml
