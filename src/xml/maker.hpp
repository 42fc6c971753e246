// The element builder.
//
// A maker builds elements into one Document from a prefix map and the
// prefixes the document declares (the first one is the default namespace):
//
//   xml::Document doc;
//   xml::ElementMaker E(doc, "urn:iso:std:iso:20022:tech:xsd:pain.001.001.03");
//   xml::Element amt = E("InstdAmt", xml::Attr{"Ccy", "EUR"}, "10.00");
//   xml::Element tx = E("CdtTrfTxInf", E("PmtId", E("EndToEndId", e2e)), E("Amt", amt));
//   pmt_inf.append(tx);                       // cheap: no copy, no namespace walk
//
//   xml::ElementMaker H(doc, namespaces, {"H004", "ds"});   // H004 default, ds declared
//   H("ds:X509Data", ...);  H("ds__X509Data", ...);         // the same element
//
// Children, applied in order: Element (a missing one is skipped), text
// (string_view, const char*, std::string; an empty text is kept), Attr,
// std::optional of these (nullopt is skipped), element dicts (xml::Dict, see
// dict.hpp; null, false and 0 are skipped), and ranges of any of these,
// flattened. Texts in a row are joined; a text after a child element goes
// to that child's tail.
//
// Namespaces: every element declares the maker's prefix map as it stands
// when the element is created; a prefix not selected is added to that map
// at its first use. An element appended under a parent that declares the
// same prefixes drops its own declarations, so a document built by nested
// calls declares each namespace once, on its root.
//
// Errors: ValueError "Unknown namespace "p"" for a prefix outside the map;
// TypeError "bad argument type: int(5)" for a dict value that is neither
// text, dict, list nor null/false/0; ValueError for invalid names.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "xml/dict.hpp"
#include "xml/document.hpp"
#include "xml/element.hpp"

namespace kestrum::xml {

struct NsChain;

// An attribute child; the name may carry a prefix ("p:name" or "p__name").
struct Attr {
  std::string_view name;
  std::string_view value;
};

// An attribute child holding its own strings (for ElementMaker::call).
struct OwnedAttr {
  std::string name;
  std::string value;
};

// Prefix (nullopt: the default entry) to namespace URI, in order.
using PrefixMap = std::vector<std::pair<std::optional<std::string>, std::string>>;

class KESTRUM_API ElementMaker {
 public:
  // No namespace at all.
  explicit ElementMaker(Document& doc);
  // One default namespace, nothing else declared.
  ElementMaker(Document& doc, std::string_view default_ns);
  // `selected` prefixes of `nsmap_all` (nullopt: its default entry); the first
  // becomes the default namespace. KeyError for a prefix the map lacks.
  ElementMaker(Document& doc, PrefixMap nsmap_all, std::vector<std::optional<std::string>> selected);

  template <class... C>
  Element operator()(std::string_view tag, const C&... children) {
    std::string_view local;
    const NsTarget target = resolve(tag, local);
    if constexpr ((needs_prepare<C>() || ...)) {
      // Element dicts build their children and prefixed attribute names
      // extend the prefix map before the element itself is created.
      Prepared prepared;
      (prepare(prepared, children), ...);
      Element e = create(target, local);
      size_t next = 0;
      (apply_prepared(e, prepared, next, children), ...);
      return e;
    } else {
      Element e = create(target, local);
      (add(e, children), ...);
      return e;
    }
  }

  // A call whose children are known only at run time; the same rules.
  using Child = std::variant<Element, std::string, OwnedAttr, Dict>;
  Element call(std::string_view tag, const std::vector<Child>& children);

  // A new element without children.
  Element make(std::string_view tag) {
    std::string_view local;
    const NsTarget target = resolve(tag, local);
    return create(target, local);
  }

  // Applies one more child to `e`, as a call would.
  void add(Element e, Element child) {
    if (child) e.append(child);
  }
  void add(Element e, std::string_view text) { add_text(e, text); }
  void add(Element e, const char* text) { add_text(e, text); }
  void add(Element e, const std::string& text) { add_text(e, text); }
  void add(Element e, const Attr& a) { set_attribute(e, a.name, a.value); }
  void add(Element e, const Dict& d) { apply_dict_value(e, d, true); }
  template <class T>
  void add(Element e, const std::optional<T>& v) {
    if (v) add(e, *v);
  }
  template <class R, class = decltype(std::begin(std::declval<const R&>()))>
  void add(Element e, const R& range) {
    for (const auto& item : range) add(e, item);
  }

  // The current prefix map (prefix, URI); the default entry has prefix "".
  std::vector<std::pair<std::string, std::string>> nsmap() const;

 private:
  // The namespace URI a tag resolved to; empty for none.
  struct NsTarget {
    std::string_view uri;
    std::string owned;  // backs `uri` for a literal "{uri}local" tag
  };
  // What a dict (or a range) contributes, built before its element.
  struct DictItem {
    enum Kind { Child, AttrItem, NamedAttr, Text } kind;  // AttrItem: literal name
    Element element;
    std::string name, value;
  };
  struct Prepared {
    std::vector<std::vector<DictItem>> items;  // one entry per call argument
  };

  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};
  template <class D>
  static constexpr bool is_range() {
    return !std::is_same_v<D, Dict> && !std::is_convertible_v<const D&, std::string_view> &&
           !std::is_same_v<D, Element> && !std::is_same_v<D, Attr> && !std::is_same_v<D, OwnedAttr> &&
           !is_optional<D>::value;
  }
  template <class T>
  static constexpr bool needs_prepare() {
    using D = std::decay_t<T>;
    return std::is_same_v<D, Dict> || std::is_same_v<D, Attr> || is_range<D>();
  }

  NsTarget resolve(std::string_view tag, std::string_view& local);
  // The pool namespace a prefix resolves to, growing the map at its first
  // use; ValueError "Unknown namespace" for a prefix outside the map.
  xmlNs* resolve_prefix(std::string_view prefix);
  // Resolves a "p:name"/"p__name" attribute name: the URI ("" for none).
  std::string resolve_attribute_name(std::string_view name, std::string& local);
  Element create(const NsTarget& target, std::string_view local);
  void add_text(Element e, std::string_view text);
  void set_attribute(Element e, std::string_view name, std::string_view value);
  void set_literal_attribute(Element e, std::string_view name, std::string_view value);
  void apply_dict_value(Element e, const Dict& v, bool top);
  void convert_value(const Dict& v, std::vector<DictItem>& out);
  void convert_dict(const Dict& d, std::vector<DictItem>& out);
  void apply_items(Element e, const std::vector<DictItem>& items);

  template <class T>
  void prepare(Prepared& p, const T& child) {
    std::vector<DictItem> items;
    if constexpr (needs_prepare<T>()) collect(items, child);
    p.items.push_back(std::move(items));
  }
  template <class T>
  void collect(std::vector<DictItem>& items, const T& item) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, Dict>) {
      convert_value(item, items);
    } else if constexpr (std::is_same_v<D, Element>) {
      if (item) items.push_back({DictItem::Child, item, {}, {}});
    } else if constexpr (std::is_same_v<D, Attr> || std::is_same_v<D, OwnedAttr>) {
      std::string local;
      resolve_attribute_name(item.name, local);
      items.push_back({DictItem::NamedAttr, {}, std::string(item.name), std::string(item.value)});
    } else if constexpr (is_optional<D>::value) {
      if (item) collect(items, *item);
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      items.push_back({DictItem::Text, {}, {}, std::string(std::string_view(item))});
    } else {
      for (const auto& sub : item) collect(items, sub);
    }
  }
  template <class T>
  void apply_prepared(Element e, const Prepared& p, size_t& next, const T& child) {
    const std::vector<DictItem>& items = p.items[next++];
    if constexpr (needs_prepare<T>())
      apply_items(e, items);
    else
      add(e, child);
  }

  Document* doc_;
  std::optional<PrefixMap> nsmap_all_;
  std::optional<std::string> default_uri_;
  NsChain* chain_ = nullptr;  // the maker's growing prefix map, owned by the document
};

}  // namespace kestrum::xml
