#include "xml/format.hpp"

#include <libxml/dict.h>

#include <regex>
#include <vector>

#include "core/ascii.hpp"
#include "core/pytext.hpp"
#include "xml/document.hpp"
#include "xml/names.hpp"
#include "xml/ns.hpp"

namespace kestrum::xml {

namespace {

bool is_text(const xmlNode* n) { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }

// The run of text nodes from `n` is blank: absent, empty or white space.
bool run_blank(const xmlNode* n) {
  for (; n && is_text(n); n = n->next)
    if (n->content && !pytext::lstrip(reinterpret_cast<const char*>(n->content)).empty()) return false;
  return true;
}

// A text node whose content is interned in the document's dictionary:
// indentation costs no allocation per node beyond the node itself.
xmlNode* interned_text(xmlDoc* doc, const xmlChar* indent) {
  xmlNode* t = xmlNewDocText(doc, nullptr);
  if (!t) throw std::bad_alloc();
  t->content = const_cast<xmlChar*>(indent);  // owned by the dictionary, never freed
  return t;
}

void drop_run(xmlNode* n) {
  while (n && is_text(n)) {
    xmlNode* next = n->next;
    remove_node(n);
    n = next;
  }
}

struct Indents {
  xmlDoc* doc;
  std::vector<const xmlChar*> by_width;
  const xmlChar* get(size_t width) {
    if (by_width.size() <= width) by_width.resize(width + 1, nullptr);
    if (!by_width[width]) {
      std::string s = "\n" + std::string(width, ' ');
      by_width[width] = xmlDictLookup(doc->dict, BAD_CAST s.data(), int(s.size()));
    }
    return by_width[width];
  }
};

void set_text_run(xmlNode* elem, const xmlChar* indent) {
  xmlNode* first = elem->children;
  xmlNode* after = first;
  while (after && is_text(after)) after = after->next;
  drop_run(first);
  xmlNode* t = interned_text(elem->doc, indent);
  t->parent = elem;
  t->next = after;
  t->prev = nullptr;
  if (after)
    after->prev = t;
  else
    elem->last = t;
  elem->children = t;
}

void set_tail_run(xmlNode* elem, const xmlChar* indent) {
  drop_run(elem->next);
  link_tail(elem, interned_text(elem->doc, indent));
}

void indent(xmlNode* elem, size_t level, Indents& ind) {
  xmlNode* last = nullptr;
  for (xmlNode* c = elem->children; c; c = c->next)
    if (!is_text(c)) last = c;
  if (last) {
    if (run_blank(elem->children)) set_text_run(elem, ind.get(2 * level + 2));
    if (run_blank(elem->next)) set_tail_run(elem, ind.get(2 * level));
    for (xmlNode* c = elem->children; c; c = c->next)
      if (!is_text(c)) indent(c, level + 1, ind);
    if (run_blank(last->next)) set_tail_run(last, ind.get(2 * level));
  } else if (level != 0 && run_blank(elem->next)) {
    set_tail_run(elem, ind.get(2 * level));
  }
}

}  // namespace

std::string get_xml_encoding(std::string_view xml) {
  static const std::regex pattern(R"(<\?xml.+?encoding=["']([^"']+)["'].*?\?>)", std::regex::ECMAScript);
  std::string window(xml.substr(0, 1024));
  // "." must not cross a line feed; ECMAScript's dot also stops at \r, which
  // Python's does not, so a CR is masked while matching.
  std::string masked = window;
  for (char& c : masked)
    if (c == '\r') c = '\x01';
  std::smatch m;
  if (!std::regex_search(masked, m, pattern)) return "utf-8";
  const std::string name = ascii_lower(pytext::strip(window.substr(size_t(m.position(1)), size_t(m.length(1)))));
  return name.empty() ? "utf-8" : name;
}

void prettify_xml(Element elem, int level) {
  if (!elem) return;
  Indents ind{elem.node()->doc, {}};
  indent(elem.node(), size_t(level < 0 ? 0 : level), ind);
}

}  // namespace kestrum::xml
