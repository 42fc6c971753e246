#include "xml/document.hpp"

#include <iconv.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "core/handle.hpp"
#include "core/libc_locked.hpp"
#include "core/pytext.hpp"
#include "xml/element.hpp"
#include "xml/format.hpp"
#include "xml/ns.hpp"
#include "xml/reports.hpp"
#include "xml/start_tags.hpp"

namespace kestrum::xml {

namespace {

// Entity declarations are refused outright: without them there is nothing
// to expand (no expansion bombs) and nothing external to resolve (no file or
// network access), and the tree holds no entity references.
void refuse_entity(void* ctx, const xmlChar* name, int, const xmlChar*, const xmlChar*, xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* state = static_cast<ParseState*>(ctxt->_private);
  if (state->refused.empty())
    state->refused = "XML entity declarations are not allowed (entity '" + std::string(sv(name)) + "'), line " +
                     std::to_string(xmlSAX2GetLineNumber(ctx));
  xmlStopParser(ctxt);
}

void refuse_unparsed_entity(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*, const xmlChar*) {
  refuse_entity(ctx, name, 0, nullptr, nullptr, nullptr);
}

// A reference to an entity that was never declared in the document (one
// from an external subset, which is never loaded) cannot be resolved: it is
// refused rather than kept as an empty node whose text would be lost.
void refuse_reference(void* ctx, const xmlChar* name) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* state = static_cast<ParseState*>(ctxt->_private);
  if (state->refused.empty())
    state->refused = "XML entity reference '&" + std::string(sv(name)) + ";' cannot be resolved, line " +
                     std::to_string(xmlSAX2GetLineNumber(ctx));
  xmlStopParser(ctxt);
}

// Errors are read from the context after the parse; nothing goes to stderr.
// Every report made through the context (its user data is the context) is
// counted.
void quiet(void* ctx, xmlErrorPtr) {
  if (ctx) ++parse_state(ctx).reports;
}

using ParserCtxt = Handle<xmlFreeParserCtxt>;

// How a parse reads its input: the whole buffer at once, or fed in pieces.
enum class Feed { whole, pieces };

// The one place parser contexts are made. No network, no entity
// substitution, no DTD loading or default attributes, libxml2's limits kept
// (no XML_PARSE_HUGE); CDATA reads as text; comments are never built.
// A context fed in pieces starts with the first four bytes, from which it
// detects the encoding as the whole-buffer parser does.
ParserCtxt make_parser_context(std::string_view bytes, ParseState& state, Feed feed) {
  if (bytes.size() > size_t(INT32_MAX)) throw ValueError("XML document too large");
  ParserCtxt ctxt(feed == Feed::whole ? xmlCreateMemoryParserCtxt(bytes.data(), int(bytes.size()))
                                      : xmlCreatePushParserCtxt(nullptr, nullptr, bytes.data(),
                                                                int(std::min<size_t>(bytes.size(), 4)), nullptr));
  if (!ctxt) throw XMLSyntaxError("Document is empty, line 1, column 1");
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT | XML_PARSE_BIG_LINES);
  xmlSAXHandler* sax = ctxt->sax;  // the context's own copy
  sax->comment = nullptr;
  sax->entityDecl = refuse_entity;
  sax->unparsedEntityDecl = refuse_unparsed_entity;
  sax->externalSubset = nullptr;
  sax->resolveEntity = nullptr;
  sax->reference = refuse_reference;
  sax->serror = quiet;
  ctxt->_private = &state;
  return ctxt;
}

std::string error_text(xmlParserCtxt* ctxt) {
  const xmlError* err = xmlCtxtGetLastError(ctxt);
  if (!err || !err->message) return "Document is empty";
  std::string msg(err->message);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg + ", line " + std::to_string(err->line) + ", column " + std::to_string(err->int2);
}

using OwnedDoc = Handle<xmlFreeDoc>;

}  // namespace

ParseState& parse_state(void* ctx) { return *static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

namespace {
char pool_marker;
}

xmlNs* NsPool::make(std::string_view prefix, bool has_prefix, std::string_view href) {
  auto* ns = static_cast<xmlNs*>(xmlMalloc(sizeof(xmlNs)));
  if (!ns) throw std::bad_alloc();
  std::memset(ns, 0, sizeof(xmlNs));
  Handle<xmlFreeNs> held(ns);
  ns->type = XML_LOCAL_NAMESPACE;
  ns->href = xmlStrndup(reinterpret_cast<const xmlChar*>(href.data()), int(href.size()));
  ns->prefix = has_prefix ? xmlStrndup(reinterpret_cast<const xmlChar*>(prefix.data()), int(prefix.size())) : nullptr;
  ns->_private = &pool_marker;
  owned.push_back(std::move(held));
  return ns;
}

bool NsPool::is_pool(const xmlNs* ns) { return ns && ns->_private == &pool_marker; }

Document::Document() : Document(xmlNewDoc(BAD_CAST "1.0")) {
  if (!doc_->dict) doc_->dict = xmlDictCreate();
  doc_->encoding = xmlStrdup(BAD_CAST "UTF-8");  // attribute text is written as UTF-8, not as character references
}

Document::Document(xmlDoc* doc) : doc_(doc) {
  if (!doc_) throw std::bad_alloc();
  doc_->_private = this;
}

Document::~Document() { release(); }

void Document::release() {
  if (!doc_) return;
  // Free the elements that are not (or no longer) part of the tree, each
  // once, with the tail text linked after them.
  std::vector<xmlNode*> loose;
  for (auto* list : {&created_, &detached_})
    for (xmlNode* n : *list)
      if (!n->parent) loose.push_back(n);
  std::sort(loose.begin(), loose.end());
  loose.erase(std::unique(loose.begin(), loose.end()), loose.end());
  for (xmlNode* n : loose) {
    for (xmlNode* t = n->next; t;) {
      xmlNode* next = t->next;
      xmlFreeNode(t);
      t = next;
    }
    xmlFreeNode(n);
  }
  created_.clear();
  detached_.clear();
  doc_.reset();  // frees the nodes; pool namespaces go with pool_
  pool_.reset();
}

Document::Document(Document&& o) noexcept
    : doc_(std::move(o.doc_)),
      created_(std::move(o.created_)),
      detached_(std::move(o.detached_)),
      pool_(std::move(o.pool_)) {
  if (doc_) doc_->_private = this;
}

Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    release();
    doc_ = std::move(o.doc_);
    created_ = std::move(o.created_);
    detached_ = std::move(o.detached_);
    pool_ = std::move(o.pool_);
    if (doc_) doc_->_private = this;
  }
  return *this;
}

NsPool& Document::ns_pool() {
  if (!pool_) pool_ = std::make_unique<NsPool>();
  return *pool_;
}

Document& owner(xmlNode* node) { return *static_cast<Document*>(node->doc->_private); }

xmlNode* Document::new_node(const xmlChar* name, xmlNs* ns) {
  xmlNode* n = xmlNewDocNode(doc_.get(), ns, name, nullptr);
  if (!n) throw std::bad_alloc();
  created_.push_back(n);
  return n;
}

Element Document::root() const { return Element(xmlDocGetRootElement(doc_.get())); }

void Document::set_root(Element e) {
  if (!e || e.node()->doc != doc_.get()) throw ValueError("element belongs to another document");
  if (e.node()->parent) detach(e.node());
  xmlNode* old = xmlDocSetRootElement(doc_.get(), e.node());
  if (old) detached_.push_back(old);
}

namespace {

// Pieces of a fed parse: the parser holds about one piece of input at a
// time instead of a copy of the whole document.
constexpr size_t kPiece = 256 * 1024;

// The whole buffer in one parse.
OwnedDoc parse_whole(std::string_view bytes) {
  ParseState state;
  ParserCtxt ctxt = make_parser_context(bytes, state, Feed::whole);
  xmlParseDocument(ctxt.get());
  OwnedDoc doc(std::exchange(ctxt->myDoc, nullptr));
  if (!state.refused.empty()) throw ValueError(state.refused);
  if (!doc || !ctxt->wellFormed) throw XMLSyntaxError(error_text(ctxt.get()));
  return doc;
}

// Feeds the buffer in pieces to a context made by make_parser_context.
void feed(xmlParserCtxt* ctxt, std::string_view bytes) {
  size_t pos = std::min<size_t>(bytes.size(), 4);
  do {
    size_t n = std::min(kPiece, bytes.size() - pos);
    bool last = pos + n == bytes.size();
    if (xmlParseChunk(ctxt, bytes.data() + pos, int(n), last) != XML_ERR_OK) break;
    pos += n;
  } while (pos < bytes.size());
}

// The buffer fed in pieces; null when the parse failed or was refused.
OwnedDoc parse_in_pieces(std::string_view bytes) {
  ParseState state;
  ParserCtxt ctxt = make_parser_context(bytes, state, Feed::pieces);
  feed(ctxt.get(), bytes);
  OwnedDoc doc(std::exchange(ctxt->myDoc, nullptr));
  if (!state.refused.empty() || !ctxt->wellFormed || ctxt->errNo != XML_ERR_OK) doc.reset();
  return doc;
}

// Why a character has no encoding, in the words of the codec family.
std::string unencodable_reason(const std::string& enc) {
  for (const char* ascii : {"ascii", "us-ascii", "646"})
    if (enc == ascii) return "ordinal not in range(128)";
  for (const char* latin1 : {"latin1", "latin-1", "iso-8859-1", "iso8859-1", "iso_8859-1", "l1"})
    if (enc == latin1) return "ordinal not in range(256)";
  return "character maps to <undefined>";
}

}  // namespace

// A document is read in pieces, which spares libxml2's copy of the whole
// input. Whatever that parse reports, the input is read again as one buffer,
// so that an error or a refused entity is worded exactly as that parser
// words it, and a document it accepts is the one returned.
Document Document::parse(std::string_view bytes) {
  check_start_tags(bytes);
  Reports reports;
  return parse_checked(bytes);
}

Document Document::parse_checked(std::string_view bytes) {
  OwnedDoc doc;
  if (!bytes.empty() && bytes.size() <= size_t(INT32_MAX)) doc = parse_in_pieces(bytes);
  if (!doc) doc = parse_whole(bytes);
  if (!doc->encoding) doc->encoding = xmlStrdup(BAD_CAST "UTF-8");
  return Document(doc.release());
}

bool parse_in_pieces_with(std::string_view bytes, void* reader, void (*install)(xmlSAXHandler*)) {
  if (bytes.empty() || bytes.size() > size_t(INT32_MAX)) return false;
  ParseState state;
  state.reader = reader;
  ParserCtxt ctxt = make_parser_context(bytes, state, Feed::pieces);
  install(ctxt->sax);
  feed(ctxt.get(), bytes);
  OwnedDoc rest(std::exchange(ctxt->myDoc, nullptr));  // the prolog's, if any
  return state.refused.empty() && !state.declined && state.reports == 0 && ctxt->wellFormed &&
         ctxt->errNo == XML_ERR_OK;
}

Document Document::parse_text(std::string_view utf8) {
  std::string storage;
  return parse(encode_declared(utf8, storage));
}

std::string_view encode_declared(std::string_view utf8, std::string& out) {
  std::string enc = get_xml_encoding(utf8);
  if (enc == "utf-8" || enc == "utf8") return utf8;
  iconv_t cd = libc::iconv_open(enc.c_str(), "UTF-8");
  if (cd == iconv_t(-1)) throw LookupError("unknown encoding: " + enc);
  Handle<libc::iconv_close> guard(cd);
  out.assign(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inleft = utf8.size();
  char* o = out.data();
  size_t oleft = out.size();
  size_t r = iconv(cd, &in, &inleft, &o, &oleft);
  int err = errno;
  if (r == size_t(-1)) {
    // The character that failed, counted in characters.
    const size_t position = pytext::char_count(utf8.substr(0, utf8.size() - inleft));
    throw UnicodeEncodeError(enc, std::string(utf8), position, position + 1,
                             err != EILSEQ ? "invalid input" : unencodable_reason(enc));
  }
  out.resize(out.size() - oleft);
  return out;
}

}  // namespace kestrum::xml
