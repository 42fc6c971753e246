/*
 * Checks element and attribute local names, interns names in a document's dictionary, links tail
 * text after an element, and finds or creates a prefixed declaration for an attribute's namespace.
 * Name checks take an ASCII fast path before falling back to libxml2's NCName check.
 */
#include "xml/names.hpp"

#include <libxml/dict.h>

#include <string>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "xml/ns.hpp"

namespace kestrum::xml {

namespace {

bool ascii_name_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ascii_name_char(unsigned char c) { return ascii_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// ASCII names such as "a1" or "x-y.z" pass without libxml2; "1a" or a non-ASCII name goes to
// xmlValidateNCName on a NUL-terminated copy, since a string_view need not end in NUL.
bool valid_ncname(std::string_view s) {
  if (s.empty()) return false;
  bool ascii = ascii_name_start(static_cast<unsigned char>(s[0]));
  for (size_t i = 1; ascii && i < s.size(); ++i) ascii = ascii_name_char(static_cast<unsigned char>(s[i]));
  if (ascii) return true;
  if (s.find(':') != std::string_view::npos) return false;
  std::string z(s);
  return xmlValidateNCName(BAD_CAST z.c_str(), 0) == 0;
}

}  // namespace

// t's old links are overwritten, not unlinked, so t must be free-standing; when elem was last, the
// parent's last moves to t.
void link_tail(xmlNode* elem, xmlNode* t) {
  t->parent = elem->parent;
  t->prev = elem;
  t->next = elem->next;
  if (elem->next)
    elem->next->prev = t;
  else if (elem->parent)
    elem->parent->last = t;
  elem->next = t;
}

void check_tag_name(std::string_view local) {
  if (!valid_ncname(local)) throw ValueError("Invalid tag name " + pytext::repr(local));
}

void check_attribute_name(std::string_view local, std::string_view shown) {
  if (!valid_ncname(local)) throw ValueError("Invalid attribute name " + pytext::repr(shown));
}

const xmlChar* intern(xmlDoc* doc, std::string_view name) {
  const xmlChar* n = xmlDictLookup(doc->dict, reinterpret_cast<const xmlChar*>(name.data()), int(name.size()));
  if (!n) throw std::bad_alloc();
  return n;
}

xmlNs* attribute_ns(xmlNode* node, std::string_view uri) {
  std::string u(uri);
  // Only prefixed declarations count, and one counts only if no nearer declaration rebinds its
  // prefix at node.
  for (xmlNode* n = node; n && n->type == XML_ELEMENT_NODE; n = n->parent) {
    auto usable = [&](xmlNs* d) {
      return d->prefix && xmlStrEqual(d->href, BAD_CAST u.c_str()) && lookup_in_scope(node, d->prefix) == d;
    };
    for (xmlNs* d = n->nsDef; d; d = d->next)
      if (usable(d)) return d;
    if (declares_virtual(n))
      for (xmlNs* d : snapshot_of(n)->written)
        if (usable(d)) return d;
  }
  for (int i = 0;; ++i) {
    std::string p = "ns" + std::to_string(i);
    if (!lookup_in_scope(node, BAD_CAST p.c_str())) return xmlNewNs(node, BAD_CAST u.c_str(), BAD_CAST p.c_str());
  }
}

}  // namespace kestrum::xml
