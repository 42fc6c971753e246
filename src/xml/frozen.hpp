// A read-only copy of a parsed document for readers that walk large inputs
// (the camt statement reader): its elements, their attributes and the
// character data before each one's first child node, and nothing else.
//
//   xml::FrozenDocument doc = xml::FrozenDocument::parse(bytes);
//   xml::FrozenElement stmt = doc.root().child("BkToCstmrStmt").child("Stmt");
//   std::optional<std::string_view> iban = stmt.child("Acct").child("Id").child("IBAN").text();
//
// It reads what Document::parse reads, with the same checks, limits and
// errors, and every value is the one an Element of that document gives.
// Instead of libxml2's tree of separately allocated nodes (about a dozen
// allocations per element with its text), the elements are written in
// document order into a few large blocks as the parser reports them: a
// document costs a fraction of the memory and is freed at once. A document
// whose parse reports anything at all (a warning included) is read through
// Document::parse_checked and copied, so that the odd cases keep libxml2's
// own handling.
//
// A FrozenElement is one pointer, valid while its FrozenDocument lives; a
// missing one (default-constructed) behaves as a missing xml::Element does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::xml {

class Document;

namespace frozen {
struct Node;
struct Store;
}  // namespace frozen

class KESTRUM_API FrozenElement {
 public:
  FrozenElement() = default;
  explicit FrozenElement(const frozen::Node* node) : node_(node) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const FrozenElement& o) const { return node_ == o.node_; }

  // As Element: the plain tag, the namespace URI ("" without one), and
  // "{uri}local" or "local".
  std::string_view local_name() const;
  std::string_view ns_uri() const;
  std::string tag() const;

  // The character data before the first child node, none when there is none
  // (as Element::text()), as a view of the document's copy.
  std::optional<std::string_view> text() const;
  // Attribute by "name", "@name" or "{uri}name" (as Element::attr()).
  std::optional<std::string_view> attr(std::string_view name) const;
  // Attributes in document order as (name, value), name "{uri}local" for a
  // namespaced one (as Element::attrs()).
  std::vector<std::pair<std::string, std::string_view>> attrs() const;

  FrozenElement parent() const;
  FrozenElement first_child() const;   // first child element
  FrozenElement next_sibling() const;  // next element sibling
  FrozenElement next_of_tag() const;   // next sibling of the same tag
  // The first child element named `name` in this element's own namespace
  // ("{uri}name" names another one); missing when there is none.
  FrozenElement child(std::string_view name) const;
  // out[i] is child(names[i]), found in one walk over the children.
  void first_children(std::span<const std::string_view> names, std::span<FrozenElement> out) const;
  std::vector<FrozenElement> children(std::string_view name) const;
  // Siblings of the same tag, this one included (1 for the root, 0 when missing).
  size_t count() const;

  // A hint that this element's subtree is read soon: the elements follow
  // one another in memory in document order, up to the next sibling.
  void prefetch() const;

 private:
  const frozen::Node* node_ = nullptr;
};

// Iterate element children: for (xml::FrozenElement c : xml::each_child(e)) ...
struct FrozenChildRange {
  FrozenElement first;
  struct iterator {
    FrozenElement e;
    FrozenElement operator*() const { return e; }
    iterator& operator++() {
      e = e.next_sibling();
      return *this;
    }
    bool operator!=(const iterator& o) const { return !(e == o.e); }
  };
  iterator begin() const { return {first}; }
  iterator end() const { return {FrozenElement()}; }
};
inline FrozenChildRange each_child(FrozenElement e) { return {e.first_child()}; }

class KESTRUM_API FrozenDocument {
 public:
  FrozenDocument();
  ~FrozenDocument();
  FrozenDocument(FrozenDocument&&) noexcept;
  FrozenDocument& operator=(FrozenDocument&&) noexcept;

  // As Document::parse and Document::parse_text, with their errors.
  static FrozenDocument parse(std::string_view bytes);
  static FrozenDocument parse_text(std::string_view utf8);
  // The frozen copy of a document's tree.
  static FrozenDocument copy(const Document& doc);

  FrozenElement root() const;  // the document element, or a missing element

 private:
  std::unique_ptr<frozen::Store> store_;
};

}  // namespace kestrum::xml
