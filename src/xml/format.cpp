#include "xml/format.hpp"

#include <libxml/dict.h>

#include <regex>
#include <vector>

#include "xml/document.hpp"
#include "xml/names.hpp"

namespace kestrum::xml {

namespace {

// Length of the Unicode whitespace character (Python's notion) at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) ? 1 : 0;
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;                                               // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

bool is_text(const xmlNode* n) { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }

// The run of text nodes from `n` is blank: absent, empty or white space.
bool run_blank(const xmlNode* n) {
  for (; n && is_text(n); n = n->next)
    if (n->content && !is_blank(reinterpret_cast<const char*>(n->content))) return false;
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
    xmlUnlinkNode(n);
    xmlFreeNode(n);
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

bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = space_at(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view strip_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = space_before(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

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
  std::string name(strip_space(window.substr(size_t(m.position(1)), size_t(m.length(1)))));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return name.empty() ? "utf-8" : name;
}

void prettify_xml(Element elem, int level) {
  if (!elem) return;
  Indents ind{elem.node()->doc, {}};
  indent(elem.node(), size_t(level < 0 ? 0 : level), ind);
}

}  // namespace kestrum::xml
