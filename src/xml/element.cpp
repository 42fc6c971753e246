/*
 * Element is a nullable handle over an xmlNode pointer: reading methods give an empty result for a
 * missing element, while methods that change it throw. Text and tail are the runs of text and
 * CDATA nodes that open the children or follow the element, with XInclude markers passed over, and
 * indexing and child counts ignore every non-element node. Child look-ups go through TagTest,
 * which matches a Clark name "{uri}local" or a plain name in the parent's namespace. Append,
 * insert and replace run check_attachable before linking, and new elements come from the owning
 * Document.
 */
#include "xml/element.hpp"

#include <libxml/parserInternals.h>

#include <algorithm>

#include "core/slices.hpp"
#include "xml/document.hpp"
#include "xml/escape.hpp"
#include "xml/names.hpp"
#include "xml/ns.hpp"
#include "xml/path.hpp"

namespace kestrum::xml {

namespace {

bool is_text(const xmlNode* n) { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }
bool is_skipped(const xmlNode* n) { return n->type == XML_XINCLUDE_START || n->type == XML_XINCLUDE_END; }

// The run of text nodes starting at `n` (XInclude markers skipped), joined;
// a text of megabytes a slice at a time (core/slices.hpp).
std::optional<std::string> collect_text(const xmlNode* n) {
  // Stays empty when no text node opens the run, but a text node without content still makes it an
  // empty string, so no text and empty text differ.
  std::optional<std::string> out;
  for (; n; n = n->next) {
    if (is_skipped(n)) continue;
    if (!is_text(n)) break;
    if (!out) out.emplace();
    if (!n->content) continue;
    const std::string_view content = sv(n->content);
    if (content.size() > kSliceSize)
      append_sliced(*out, content);
    else
      out->append(content);
  }
  return out;
}

// Removes the run of text nodes starting at `n`; returns the first node after it.
xmlNode* remove_text_run(xmlNode* n) {
  // XInclude markers are passed over but kept; the node returned is where set_text puts the new
  // text.
  while (n && (is_text(n) || is_skipped(n))) {
    xmlNode* next = n->next;
    if (is_text(n)) remove_node(n);
    n = next;
  }
  return n;
}

xmlNode* new_text(xmlDoc* doc, std::string_view s) {
  check_xml_text(s);
  xmlNode* t = xmlNewDocTextLen(doc, reinterpret_cast<const xmlChar*>(s.data()), int(s.size()));
  if (!t) throw std::bad_alloc();
  return t;
}

// A node name equal to `local`, compared as it is read (no length taken
// first); a missing name equals "".
bool name_equals(const xmlChar* name, std::string_view local) {
  // A shorter node name reaches its terminator inside the loop and a longer one fails the final
  // check: "Amt" against "Amtx" returns false at 'x'.
  if (!name) return local.empty();
  for (char c : local) {
    if (*name == 0 || *name != static_cast<xmlChar>(c)) return false;
    ++name;
  }
  return *name == 0;
}

// The element test of child look-ups: local name and namespace URI ("" for
// none). Siblings mostly share one namespace declaration, so the URI text is
// compared only when the node's declaration is not `same`, one whose URI is
// known to be `uri` (or null for none known).
struct TagTest {
  std::string_view uri, local;
  const xmlNs* same = nullptr;

  // The test of "{uri}local" or "local" in the namespace of `parent`.
  static TagTest of(const xmlNode* parent, std::string_view name) {
    std::string_view own = parent->ns ? sv(parent->ns->href) : std::string_view();
    auto [uri, local] = split_clark(name, own);
    // `same` is set only when split_clark handed back the parent's own href, so children declared
    // through the parent's namespace can match by pointer.
    return {uri, local, uri.data() == own.data() ? parent->ns : nullptr};
  }
  // The test of the tag of `n` itself.
  static TagTest of_tag(const xmlNode* n) { return {n->ns ? sv(n->ns->href) : std::string_view(), sv(n->name), n->ns}; }

  bool operator()(const xmlNode* n) const {
    return n->type == XML_ELEMENT_NODE && name_equals(n->name, local) && in_namespace(n);
  }
  bool in_namespace(const xmlNode* n) const {
    // A node sharing the known declaration, or having no namespace when none is sought, matches
    // without comparing text; any other node compares its href with uri, a missing namespace
    // counting as "".
    if (n->ns == same && (same || uri.empty())) return true;
    return (n->ns ? sv(n->ns->href) : std::string_view()) == uri;
  }
};

std::string attr_value(xmlAttr* a) {
  // One plain text child is read directly; otherwise xmlNodeGetContent joins the value and XmlText
  // frees it.
  if (a->children && !a->children->next && a->children->type == XML_TEXT_NODE)
    return std::string(sv(a->children->content));
  XmlText v(xmlNodeGetContent(reinterpret_cast<xmlNode*>(a)));
  return std::string(sv(v.get()));
}

// Counts element children only: upwards from the first for index 0 and above, from the last for
// negative ones. With elements A, B, C, -1 gives C, -3 gives A, and 3 or -4 give null.
xmlNode* element_at(const xmlNode* parent, long index) {
  if (!parent) return nullptr;
  if (index >= 0) {
    for (xmlNode* c = parent->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && index-- == 0) return c;
  } else {
    for (xmlNode* c = parent->last; c; c = c->prev)
      if (c->type == XML_ELEMENT_NODE && ++index == 0) return c;
  }
  return nullptr;
}

void check_attachable(xmlNode* parent, xmlNode* child) {
  if (!parent) throw ValueError("cannot append to a missing element");
  if (!child) throw TypeError("cannot append a missing element");
  if (child->doc != parent->doc) throw ValueError("element belongs to another document");
  // The walk starts at parent itself, so appending an element to itself or to one of its
  // ancestors' chain below it throws.
  for (xmlNode* n = parent; n; n = n->parent)
    if (n == child) throw ValueError("cannot append parent to itself");
}

}  // namespace

ChildRange::iterator& ChildRange::iterator::operator++() {
  do n = n->next;
  while (n && n->type != XML_ELEMENT_NODE);
  return *this;
}

ChildRange each_child(Element e) { return ChildRange{e.first_child().node()}; }

std::string_view strip_namespace(std::string_view name) {
  // Drops everything up to the last brace, then up to the last colon: "{urn:x}Amt" and "p:Amt"
  // both give "Amt".
  size_t brace = name.rfind('}');
  if (brace != std::string_view::npos) name.remove_prefix(brace + 1);
  size_t colon = name.rfind(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

std::string Element::tag() const {
  if (!node_) return {};
  if (!node_->ns || !node_->ns->href) return std::string(local_name());
  std::string t;
  t.reserve(xmlStrlen(node_->ns->href) + xmlStrlen(node_->name) + 2);
  t += '{';
  t += sv(node_->ns->href);
  t += '}';
  t += local_name();
  return t;
}

std::optional<std::string> Element::text() const {
  if (!node_) return std::nullopt;
  return collect_text(node_->children);
}

std::optional<std::string> Element::tail() const {
  if (!node_) return std::nullopt;
  return collect_text(node_->next);
}

void Element::set_text(std::optional<std::string_view> text) {
  if (!node_) throw ValueError("cannot set the text of a missing element");
  // The old text before the first child goes first; a null text leaves the element without any,
  // otherwise the new text goes before the first node left, or is appended when none follows.
  xmlNode* first = remove_text_run(node_->children);
  if (!text) return;
  xmlNode* t = new_text(node_->doc, *text);
  if (first)
    xmlAddPrevSibling(first, t);
  else
    xmlAddChild(node_, t);
}

void Element::set_tail(std::optional<std::string_view> text) {
  if (!node_) throw ValueError("cannot set the tail of a missing element");
  // The whole text run after the element is removed, XInclude markers aside, before link_tail adds
  // the new tail.
  remove_text_run(node_->next);
  if (!text) return;
  link_tail(node_, new_text(node_->doc, *text));
}

std::optional<std::string> Element::attr(std::string_view name) const {
  if (!node_) return std::nullopt;
  // An empty default namespace puts a plain name in no namespace; only a namespaced name passes a
  // URI to xmlHasNsProp.
  auto [uri, local] = split_clark(strip_at(name), {});
  std::string l(local), u(uri);
  xmlAttr* a = xmlHasNsProp(node_, BAD_CAST l.c_str(), uri.empty() ? nullptr : BAD_CAST u.c_str());
  // xmlHasNsProp can also return an attribute declaration carrying a default value; the type check
  // treats that as absent.
  if (!a || a->type != XML_ATTRIBUTE_NODE) return std::nullopt;
  return attr_value(a);
}

void Element::set_attr(std::string_view name, std::string_view value) {
  if (!node_) throw ValueError("cannot set an attribute of a missing element");
  auto [uri, local] = split_clark(strip_at(name), {});
  check_attribute_name(local, strip_at(name));
  check_xml_text(value);
  std::string l(local), v(value);
  xmlNs* ns = uri.empty() ? nullptr : attribute_ns(node_, uri);
  if (!xmlSetNsProp(node_, ns, BAD_CAST l.c_str(), BAD_CAST v.c_str())) throw std::bad_alloc();
}

std::vector<std::pair<std::string, std::string>> Element::attrs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!node_) return out;
  for (xmlAttr* a = node_->properties; a; a = a->next) {
    std::string name =
        a->ns ? "{" + std::string(sv(a->ns->href)) + "}" + std::string(sv(a->name)) : std::string(sv(a->name));
    out.emplace_back(std::move(name), attr_value(a));
  }
  return out;
}

Element Element::parent() const {
  // The root's parent is the document node, not an element, so the root has no parent here.
  if (!node_ || !node_->parent || node_->parent->type != XML_ELEMENT_NODE) return {};
  return Element(node_->parent);
}

Element Element::first_child() const { return Element(element_at(node_, 0)); }

Element Element::next_sibling() const {
  if (!node_) return {};
  xmlNode* n = node_->next;
  while (n && n->type != XML_ELEMENT_NODE) n = n->next;
  return Element(n);
}

size_t Element::child_count() const {
  size_t n = 0;
  if (node_)
    for (xmlNode* c = node_->children; c; c = c->next) n += c->type == XML_ELEMENT_NODE;
  return n;
}

Element Element::operator[](long index) const { return Element(element_at(node_, index)); }

std::vector<Element> Element::children() const {
  std::vector<Element> out;
  if (node_)
    for (xmlNode* c = node_->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) out.emplace_back(c);
  return out;
}

Element Element::child(std::string_view name) const {
  if (!node_) return {};
  TagTest test = TagTest::of(node_, name);
  for (xmlNode* c = node_->children; c; c = c->next)
    if (test(c)) return Element(c);
  return {};
}

void Element::first_children(std::span<const std::string_view> names, std::span<Element> out) const {
  // out is indexed like names, so it needs at least as many slots; all of out starts missing.
  std::fill(out.begin(), out.end(), Element());
  if (!node_) return;
  TagTest test = TagTest::of(node_, {});
  size_t left = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty() && names[i][0] == '{')
      out[i] = child(names[i]);  // another namespace: its own look-up (no local name has a "{")
    else
      ++left;
  }
  // One pass over the children serves every plain name and ends early once each has a match. A
  // name given twice fills both slots with one element, and an empty name never matches, so the
  // pass then runs to the end.
  for (xmlNode* c = node_->children; c && left; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || !test.in_namespace(c)) continue;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!out[i] && name_equals(c->name, names[i])) {
        out[i] = Element(c);
        --left;
      }
    }
  }
}

void Element::prefetch() const {
  constexpr std::ptrdiff_t kMost = 64 * 1024;  // beyond that the layout is not the one expected
  // Only a cache hint: a next node placed before this one or too far on prefetches nothing, and no
  // result depends on it.
  if (!node_ || !node_->next) return;
  auto* begin = reinterpret_cast<const char*>(node_);
  auto* end = reinterpret_cast<const char*>(node_->next);
  if (end <= begin || end - begin > kMost) return;
  for (const char* p = begin; p < end; p += 64) __builtin_prefetch(p);
}

std::vector<Element> Element::children(std::string_view name) const {
  std::vector<Element> out;
  if (!node_) return out;
  TagTest test = TagTest::of(node_, name);
  for (xmlNode* c = node_->children; c; c = c->next)
    if (test(c)) out.emplace_back(c);
  return out;
}

std::vector<Element> Element::same_tag_siblings() const {
  if (!node_) return {};
  // An element without an element parent, such as the root, is its own only sibling.
  if (!node_->parent || node_->parent->type != XML_ELEMENT_NODE) return {*this};
  std::vector<Element> out;
  TagTest test = TagTest::of_tag(node_);
  for (xmlNode* c = node_->parent->children; c; c = c->next)
    if (test(c)) out.emplace_back(c);
  return out;
}

size_t Element::count() const {
  if (!node_) return 0;
  if (!node_->parent || node_->parent->type != XML_ELEMENT_NODE) return 1;
  size_t n = 0;
  TagTest test = TagTest::of_tag(node_);
  for (xmlNode* c = node_->parent->children; c; c = c->next) n += test(c);
  return n;
}

Element Element::sibling(long index) const {
  // The index counts among siblings of the same tag, from the end when negative: of three, -1
  // gives the third and -4 a missing element.
  auto all = same_tag_siblings();
  long n = long(all.size());
  if (index < 0) index += n;
  if (index < 0 || index >= n) return {};
  return all[size_t(index)];
}

Element Element::find(std::string_view path, const Namespaces* ns) const { return find(Path(path, ns)); }
std::vector<Element> Element::findall(std::string_view path, const Namespaces* ns) const {
  return findall(Path(path, ns));
}
Element Element::find(const Path& path) const { return node_ ? path.first(*this) : Element(); }
std::vector<Element> Element::findall(const Path& path) const {
  return node_ ? path.all(*this) : std::vector<Element>();
}

Element Element::append(Element child) const {
  check_attachable(node_, child.node());
  attach(node_, child.node(), nullptr);
  return child;
}

Element Element::insert(long index, Element child) const {
  check_attachable(node_, child.node());
  // A negative index counts from the end and stops at 0, and an index at or past the count
  // appends: with three children, -1 inserts before the third, -5 before the first and 7 at the
  // end.
  long n = long(child_count());
  if (index < 0) index = std::max(0L, index + n);
  xmlNode* before = index >= n ? nullptr : element_at(node_, index);
  if (before == child.node()) return child;
  attach(node_, child.node(), before);
  return child;
}

namespace {
Element new_plain(xmlNode* parent, std::string_view tag) {
  if (!parent) throw ValueError("cannot append to a missing element");
  // The tag is checked and interned in the document's dictionary; new_node records the
  // namespace-less node so the Document frees it if it is never attached.
  check_tag_name(tag);
  return Element(owner(parent).new_node(intern(parent->doc, tag), nullptr));
}
}  // namespace

Element Element::append(std::string_view tag) const { return append(new_plain(node_, tag)); }
Element Element::insert(long index, std::string_view tag) const { return insert(index, new_plain(node_, tag)); }

void Element::replace(long index, Element child) const {
  xmlNode* old = element_at(node_, index);
  if (!old) throw IndexError("list index out of range");
  if (old == child.node()) return;
  check_attachable(node_, child.node());
  // The new child must be linked while the old one is still in place, since the old one is its
  // anchor; only then is the old one detached.
  attach(node_, child.node(), old);
  detach(old);
}

void Element::replace(long index, std::string_view tag) const { replace(index, new_plain(node_, tag)); }

std::vector<std::pair<std::string, std::string>> Element::nsmap() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](xmlNs* d) {
    std::string p(sv(d->prefix));
    for (auto& e : out)
      if (e.first == p) return;
    out.emplace_back(std::move(p), std::string(sv(d->href)));
  };
  // Walks from the element towards the root; the first declaration seen for a prefix wins, so the
  // nearest one hides any further up.
  for (xmlNode* n = node_; n && n->type == XML_ELEMENT_NODE; n = n->parent) {
    for (xmlNs* d = n->nsDef; d; d = d->next) add(d);
    if (declares_virtual(n))
      for (xmlNs* d : snapshot_of(n)->written) add(d);
  }
  return out;
}

}  // namespace kestrum::xml
