#include "xml/document.hpp"

#include <iconv.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "core/exit_gate.hpp"
#include "core/handle.hpp"
#include "core/libc_locked.hpp"
#include "core/pytext.hpp"
#include "core/slices.hpp"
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

// The tree builder's handlers, each after a checkpoint: a fork or the
// process's exit waits for one element, one run of character data or one
// declaration, not for the document. libxml2 holds none of its locks while
// it calls them.
void start_element(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nb_namespaces,
                   const xmlChar** namespaces, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
  exit_gate::checkpoint();
  xmlSAX2StartElementNs(ctx, local, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes);
}

void characters(void* ctx, const xmlChar* ch, int len) {
  exit_gate::checkpoint();
  xmlSAX2Characters(ctx, ch, len);
}

void instruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  exit_gate::checkpoint();
  xmlSAX2ProcessingInstruction(ctx, target, data);
}

void element_declaration(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content) {
  exit_gate::checkpoint();
  xmlSAX2ElementDecl(ctx, name, type, content);
}

void attribute_declaration(void* ctx, const xmlChar* elem, const xmlChar* fullname, int type, int def,
                           const xmlChar* default_value, xmlEnumerationPtr tree) {
  exit_gate::checkpoint();
  xmlSAX2AttributeDecl(ctx, elem, fullname, type, def, default_value, tree);
}

// Each of the tree builder's handlers that runs once per part of the input
// replaced by the same after a checkpoint; one that another library set as
// libxml2's default (blanks dropped) stays.
void with_checkpoints(xmlSAXHandler* sax) {
  if (sax->startElementNs == xmlSAX2StartElementNs) sax->startElementNs = start_element;
  if (sax->ignorableWhitespace == xmlSAX2Characters) sax->ignorableWhitespace = characters;
  if (sax->characters == xmlSAX2Characters) sax->characters = characters;
  if (sax->processingInstruction == xmlSAX2ProcessingInstruction) sax->processingInstruction = instruction;
  if (sax->elementDecl == xmlSAX2ElementDecl) sax->elementDecl = element_declaration;
  if (sax->attributeDecl == xmlSAX2AttributeDecl) sax->attributeDecl = attribute_declaration;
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
// (no XML_PARSE_HUGE); CDATA reads as text; comments are never built; the
// tree builder passes a checkpoint at each element, run of character data
// and declaration. A context fed in pieces starts with the first four
// bytes, from which it detects the encoding as the whole-buffer parser does.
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
  with_checkpoints(sax);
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

using OwnedDoc = Handle<free_document>;

// Nodes freed between two checkpoints.
constexpr size_t kNodesPerPart = 1024;

// glibc's allocator keeps the small blocks freed as they are until a large
// block is asked for, and then merges all of them at once: after a tree of
// millions of nodes, tens of milliseconds inside whatever call asks next. A
// large block asked for and given back after each part merges that part's.
void merge_freed_blocks() noexcept {
  void* volatile block = std::malloc(size_t(64) << 10);
  std::free(block);
}

}  // namespace

void free_document(xmlDoc* doc) noexcept {
  // Below the root, every node whose children are gone is unlinked and
  // freed, children before their parents; the root goes with the document.
  xmlNode* root = xmlDocGetRootElement(doc);
  xmlNode* n = root ? root->children : nullptr;
  for (size_t freed = 1; n; ++freed) {
    if (n->type == XML_ELEMENT_NODE && n->children) {
      n = n->children;
      continue;
    }
    xmlNode* parent = n->parent;
    xmlNode* next = n->next;
    xmlUnlinkNode(n);
    xmlFreeNode(n);
    if (freed % kNodesPerPart == 0) {
      merge_freed_blocks();
      exit_gate::checkpoint();
    }
    n = next ? next : parent != root ? parent : nullptr;
  }
  xmlFreeDoc(doc);
}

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

// Feeds the buffer in pieces to a context made by make_parser_context, with
// a checkpoint between them (input without elements or text, a comment,
// reports no handler).
void feed(xmlParserCtxt* ctxt, std::string_view bytes) {
  size_t pos = std::min<size_t>(bytes.size(), 4);
  do {
    size_t n = std::min(kPiece, bytes.size() - pos);
    bool last = pos + n == bytes.size();
    if (xmlParseChunk(ctxt, bytes.data() + pos, int(n), last) != XML_ERR_OK) break;
    pos += n;
    exit_gate::checkpoint();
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

// The text is encoded a slice at a time, with a checkpoint between: a fork
// or the process's exit waits for one slice, not the document. A slice ends
// on a character's first byte; the converter keeps its shift state from one
// to the next, as one call over the whole would.
std::string_view encode_declared(std::string_view utf8, std::string& out) {
  std::string enc = get_xml_encoding(utf8);
  if (enc == "utf-8" || enc == "utf8") return utf8;
  iconv_t cd = libc::iconv_open(enc.c_str(), "UTF-8");
  if (cd == iconv_t(-1)) throw LookupError("unknown encoding: " + enc);
  Handle<libc::iconv_close> guard(cd);
  out.clear();
  out.reserve(utf8.size() + 16);  // one byte a character or less, mostly
  // Room for a slice in any encoding: four bytes a byte of UTF-8 at most.
  constexpr size_t kRoom = kSliceSize * 4 + 16;
  const std::unique_ptr<char[]> room = std::make_unique_for_overwrite<char[]>(kRoom);
  size_t at = 0;
  sliced([&] {
    size_t end = std::min(utf8.size(), at + kSliceSize);
    while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
    char* in = const_cast<char*>(utf8.data()) + at;
    size_t inleft = end - at;
    while (inleft > 0) {
      char* o = room.get();
      size_t oleft = kRoom;
      size_t r = iconv(cd, &in, &inleft, &o, &oleft);
      int err = errno;
      out.append(room.get(), kRoom - oleft);
      if (r != size_t(-1) || (err == E2BIG && o != room.get())) continue;
      // The character that failed, counted in characters.
      const size_t position = pytext::char_count(utf8.substr(0, end - inleft));
      throw UnicodeEncodeError(enc, std::string(utf8), position, position + 1,
                               err != EILSEQ ? "invalid input" : unencodable_reason(enc));
    }
    at = end;
    return at == utf8.size();
  });
  return out;
}

}  // namespace kestrum::xml
