/*
 * Writes element subtrees as XML text by hand, so virtual declarations print without being
 * materialized, and produces canonical forms through libxml2. render builds UTF-8 and, for another
 * encoding, converts it with iconv, turning unrepresentable characters into character references.
 * c14n makes the tree real, gives libxml2 a document rooted at the element through a temporary
 * FakeRoot, and strips empty default declarations from the result.
 */
#include "xml/serialize.hpp"

#include <iconv.h>
#include <libxml/c14n.h>
#include <libxml/parserInternals.h>

#include <cerrno>
#include <cstring>

#include "core/ascii.hpp"
#include "core/handle.hpp"
#include "core/libc_locked.hpp"
#include "xml/document.hpp"
#include "xml/escape.hpp"
#include "xml/ns.hpp"
#include "xml/reports.hpp"

namespace kestrum::xml {

namespace {

void put_text(std::string& out, const xmlChar* s) { append_escaped<false>(out, sv(s)); }
void put_attr_text(std::string& out, const xmlChar* s) { append_escaped<true>(out, sv(s)); }

void put_qname(std::string& out, const xmlNs* ns, const xmlChar* name) {
  if (ns && ns->prefix) {
    out += sv(ns->prefix);
    out += ':';
  }
  out += sv(name);
}

void put_decl(std::string& out, const xmlNs* ns) { append_ns_decl(out, sv(ns->prefix), sv(ns->href)); }

void put_attrs(std::string& out, const xmlNode* n) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    out += ' ';
    put_qname(out, a->ns, a->name);
    out += "=\"";
    // Attribute values are held as child text and entity-reference nodes; text is escaped for a
    // quoted value and references are written back as &name;.
    for (const xmlNode* c = a->children; c; c = c->next) {
      if (c->type == XML_TEXT_NODE)
        put_attr_text(out, c->content);
      else if (c->type == XML_ENTITY_REF_NODE)
        out.append("&").append(sv(c->name)).append(";");
    }
    out += '"';
  }
}

void put_own_decls(std::string& out, const xmlNode* n) {
  if (declares_virtual(n))
    for (xmlNs* ns : snapshot_of(n)->written) put_decl(out, ns);
  for (const xmlNs* d = n->nsDef; d; d = d->next) put_decl(out, d);
}

void put_top_decls(std::string& out, const xmlNode* n);

void put_node(std::string& out, const xmlNode* top) {
  const xmlNode* n = top;
  while (true) {
    bool descend = false;
    switch (n->type) {
      case XML_ELEMENT_NODE:
        out += '<';
        put_qname(out, n->ns, n->name);
        // Only the top element also declares what its ancestors provide, since the written
        // fragment stands alone; inner elements repeat only their own declarations.
        if (n != top)
          put_own_decls(out, n);
        else
          put_top_decls(out, n);
        put_attrs(out, n);
        if (n->children) {
          out += '>';
          descend = true;
        } else {
          out += "/>";
        }
        break;
      case XML_TEXT_NODE:
        // Text marked with xmlStringTextNoenc is written unescaped.
        if (n->name == xmlStringTextNoenc)
          out += sv(n->content);
        else
          put_text(out, n->content);
        break;
      case XML_CDATA_SECTION_NODE: out.append("<![CDATA[").append(sv(n->content)).append("]]>"); break;
      case XML_PI_NODE:
        out.append("<?").append(sv(n->name));
        if (n->content) out.append(" ").append(sv(n->content));
        out += "?>";
        break;
      case XML_COMMENT_NODE: out.append("<!--").append(sv(n->content)).append("-->"); break;
      case XML_ENTITY_REF_NODE: out.append("&").append(sv(n->name)).append(";"); break;
      default: break;
    }
    if (descend) {
      n = n->children;
      continue;
    }
    // Close finished elements on the way up.
    while (n != top && !n->next) {
      n = n->parent;
      out += "</";
      put_qname(out, n->ns, n->name);
      out += '>';
    }
    if (n == top) return;
    n = n->next;
  }
}

// The start-tag declarations of a written subtree's top: its own, then
// what its name and attributes need from outside, then every other
// declaration in scope (nearest first, one per prefix).
void put_top_decls(std::string& out, const xmlNode* n) {
  std::vector<const xmlNs*> decls;
  // Prefixes compare by pointer first, null standing for the default namespace, then by content;
  // the first declaration of a prefix wins, so nearer ones shadow outer ones.
  auto has = [&](const xmlChar* prefix) {
    for (const xmlNs* d : decls)
      if (d->prefix == prefix || (d->prefix && prefix && xmlStrEqual(d->prefix, prefix))) return true;
    return false;
  };
  auto add = [&](const xmlNs* d) {
    if (d && !has(d->prefix)) decls.push_back(d);
  };
  if (declares_virtual(n))
    for (xmlNs* ns : snapshot_of(n)->written) add(ns);
  for (const xmlNs* d = n->nsDef; d; d = d->next) add(d);
  bool in_tree = n->parent && n->parent->type == XML_ELEMENT_NODE;
  if (in_tree) {
    auto needed = [&](const xmlNs* ns) {
      if (!ns || (ns->prefix && xmlStrEqual(ns->prefix, BAD_CAST "xml")) || has(ns->prefix)) return;
      add(lookup_in_scope(n->parent, ns->prefix));
    };
    needed(n->ns);
    for (const xmlAttr* a = n->properties; a; a = a->next) needed(a->ns);
    for (const xmlNode* p = n->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent) {
      if (declares_virtual(p))
        for (xmlNs* ns : snapshot_of(p)->written) add(ns);
      for (const xmlNs* d = p->nsDef; d; d = d->next) add(d);
    }
  }
  for (const xmlNs* d : decls) put_decl(out, d);
}

// Ignores case, "-" and "_", so "UTF-8", "utf_8" and "Utf8" all take the direct path.
bool is_utf8(std::string_view enc) {
  std::string e;
  for (char c : enc)
    if (c != '-' && c != '_') e += ascii_lower(c);
  return e == "utf8";
}

// UTF-8 to `enc`; characters it cannot hold become character references.
std::string encode(const std::string& utf8, const std::string& enc) {
  iconv_t cd = libc::iconv_open(enc.c_str(), "UTF-8");
  if (cd == iconv_t(-1)) throw ValueError("unknown encoding: '" + enc + "'");
  Handle<libc::iconv_close> guard(cd);
  std::string out;
  char* in = const_cast<char*>(utf8.data());
  size_t left = utf8.size();
  char buf[4096];
  while (left) {
    char* o = buf;
    size_t oleft = sizeof buf;
    // iconv advances in and left past what it converted; E2BIG only means buf filled, so the loop
    // appends and continues.
    size_t r = iconv(cd, &in, &left, &o, &oleft);
    out.append(buf, sizeof buf - oleft);
    // xmlGetUTF8Char decodes the character enc cannot hold and sets len to its byte length; e.g.
    // "€" into ISO-8859-1 becomes "&#8364;" and the input skips 3 bytes.
    if (r == size_t(-1) && errno == EILSEQ) {
      int len = 4;
      int cp = xmlGetUTF8Char(reinterpret_cast<const unsigned char*>(in), &len);
      if (cp < 0) throw ValueError("invalid UTF-8 in output");
      out += "&#" + std::to_string(cp) + ";";
      in += len;
      left -= size_t(len);
    } else if (r == size_t(-1) && errno != E2BIG) {
      throw ValueError("cannot encode output as '" + enc + "'");
    }
  }
  return out;
}

}  // namespace

void render_to(std::string& out, Element e, const RenderOptions& opt) {
  if (!e) throw ValueError("cannot render a missing element");
  const xmlNode* n = e.node();
  if (opt.xml_declaration) out.append("<?xml version='1.0' encoding='").append(opt.encoding).append("'?>\n");
  put_node(out, n);
  // Tail text is the run of text nodes directly after the element, ending at the first non-text
  // sibling.
  if (opt.with_tail)
    for (const xmlNode* t = n->next; t && t->type == XML_TEXT_NODE; t = t->next) put_text(out, t->content);
}

std::string render(Element e, const RenderOptions& opt) {
  std::string out;
  if (is_utf8(opt.encoding)) {
    render_to(out, e, opt);
    return out;
  }
  // The body is converted alone; the declaration naming the target encoding is prepended
  // afterwards.
  RenderOptions body = opt;
  body.xml_declaration = false;
  render_to(out, e, body);
  std::string head = opt.xml_declaration ? "<?xml version='1.0' encoding='" + opt.encoding + "'?>\n" : "";
  return head + encode(out, opt.encoding);
}

namespace {

// A document whose root stands in for `node` (shares its children), with
// the namespace declarations in scope at `node`; undone on destruction.
class FakeRoot {
 public:
  explicit FakeRoot(xmlNode* node) : node_(node) {
    xmlDoc* base = node->doc;
    xmlNode* root = xmlDocGetRootElement(base);
    // A sole root with no siblings is canonicalized in its own document; anything else gets a
    // copied document.
    if (root == node && !node->prev && !node->next) {
      doc_ = base;
      return;
    }
    owned_.reset(xmlCopyDoc(base, 0));
    if (!owned_) throw std::bad_alloc();
    doc_ = owned_.get();
    // Mode 2 copies the element with properties and namespaces but no children; ancestors'
    // declarations are added nearest first, and xmlNewNs refuses a prefix already on the copy, so
    // inner bindings win.
    copy_ = xmlDocCopyNode(node, doc_, 2);
    if (!copy_) throw std::bad_alloc();
    xmlDocSetRootElement(doc_, copy_);
    for (xmlNode* p = node->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent)
      for (xmlNs* d = p->nsDef; d; d = d->next) xmlNewNs(copy_, d->href, d->prefix);
    // The copy borrows the real children by re-parenting them, so no subtree is duplicated.
    copy_->children = node->children;
    copy_->last = node->last;
    for (xmlNode* c = copy_->children; c; c = c->next) c->parent = copy_;
  }
  ~FakeRoot() {
    if (!copy_) return;
    // Runs before owned_ frees the copied document, so the borrowed children go back to node and
    // leave the copy first.
    for (xmlNode* c = copy_->children; c; c = c->next) c->parent = node_;
    copy_->children = copy_->last = nullptr;
  }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;
  xmlDoc* doc() const { return doc_; }

 private:
  xmlNode* node_;
  xmlNode* copy_ = nullptr;
  xmlDoc* doc_ = nullptr;
  Handle<xmlFreeDoc> owned_;
};

}  // namespace

std::string c14n(Element e, bool exclusive, bool with_comments) {
  if (!e) throw ValueError("cannot canonicalize a missing element");
  // libxml2's canonicalizer only sees real declarations, so virtual ones are made real first.
  materialize_tree(e.node());
  xmlChar* raw = nullptr;
  int len;
  {
    Reports reports;
    FakeRoot fake(e.node());
    len = xmlC14NDocDumpMemory(fake.doc(), nullptr, exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0, nullptr,
                               with_comments ? 1 : 0, &raw);
  }
  XmlText buf(raw);
  if (len < 0 || !buf) throw ValueError("canonicalization failed");
  std::string out(reinterpret_cast<const char*>(buf.get()), size_t(len));
  buf.reset();
  // Empty default declarations are removed from the output, e.g. <a xmlns="" b="1"> becomes <a
  // b="1">.
  static constexpr std::string_view empty_default = " xmlns=\"\"";
  std::string cleaned;
  cleaned.reserve(out.size());
  size_t pos = 0;
  for (size_t hit; (hit = out.find(empty_default, pos)) != std::string::npos; pos = hit + empty_default.size())
    cleaned.append(out, pos, hit - pos);
  cleaned.append(out, pos);
  return cleaned;
}

}  // namespace kestrum::xml
