// Owned XML documents and the one safe way to parse XML.
//
//   auto doc = xml::Document::parse(bytes);          // bytes: declaration/BOM honoured
//   auto doc = xml::Document::parse_text(utf8_text); // text: encoded by its declaration first
//   xml::Element root = doc.root();
//
// Parsing never touches the network or the file system: no DTD is loaded, no
// entity is substituted, and a document that declares entities (external
// entities, expansion bombs) or refers to one it does not declare (so that
// its text would be lost) is refused with ValueError. libxml2's size and
// depth limits stay in force, and a start tag of more attributes than
// kMaxAttributes (xml/start_tags.hpp) is an XMLSyntaxError before libxml2
// sees it. Nothing libxml2 reports reaches stderr (xml/reports.hpp).
// Comments are dropped; whitespace is kept.
#pragma once
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/handle.hpp"

namespace kestrum::xml {

class Element;
struct NsPool;

// xmlFreeDoc, with the element tree freed first a part at a time, with a
// checkpoint between: a fork or the process's exit waits for a part, not
// for a document of millions of nodes.
KESTRUM_API void free_document(xmlDoc* doc) noexcept;

// Owns one libxml2 document and every node created in it, attached or not.
// Element handles are plain node pointers: they stay valid while the
// Document lives. Movable, not copyable.
class KESTRUM_API Document {
 public:
  Document();  // an empty document to build into (see ElementMaker)
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses bytes; the parser itself honours the declaration or BOM.
  static Document parse(std::string_view bytes);
  // Parses text (UTF-8): it is first encoded in the encoding its declaration
  // names (strictly; LookupError for an unknown encoding, UnicodeEncodeError
  // for a character the encoding cannot hold), then parsed as bytes.
  static Document parse_text(std::string_view utf8);
  // parse() after its start-tag check, inside the caller's Reports. Internal
  // (xml/frozen.hpp reads what its own handlers decline with it).
  static Document parse_checked(std::string_view bytes);

  Element root() const;      // the document element, or a missing element
  void set_root(Element e);  // makes a free-standing element the document element
  xmlDoc* get() const { return doc_.get(); }

  // Creates a free-standing element node named `name` (already valid, in the
  // document's dictionary) with namespace `ns` (may be null). Internal.
  xmlNode* new_node(const xmlChar* name, xmlNs* ns);
  // Records an element that was unlinked so that it is freed with the
  // document unless it is attached again. Internal.
  void adopt_orphan(xmlNode* node) { detached_.push_back(node); }
  NsPool& ns_pool();

 private:
  explicit Document(xmlDoc* doc);
  void release();
  Handle<free_document> doc_;
  std::vector<xmlNode*> created_;   // elements made by new_node, each once
  std::vector<xmlNode*> detached_;  // elements unlinked later (may repeat)
  std::unique_ptr<NsPool> pool_;
};

// Memory libxml2 hands to the caller (xmlFree is a variable, not a
// function).
inline void xml_free(void* p) { xmlFree(p); }
using XmlText = Handle<xml_free, xmlChar>;

// Finds the Document that owns a node (set in xmlDoc::_private).
KESTRUM_API Document& owner(xmlNode* node);

// --- Internal: the parse with handlers of a reader's own (xml/frozen.hpp) ---

// What the handlers of one parse reach from its context (parse_state(ctx)).
struct ParseState {
  std::string refused;     // set when the document declared an entity
  int reports = 0;         // errors and warnings reported through the context
  void* reader = nullptr;  // the reader's own handler state
  bool declined = false;   // set by a reader that leaves the document to parse_checked()
};
KESTRUM_API ParseState& parse_state(void* ctx);

// Reads `bytes` in pieces as parse() does, but with the element, character
// data and processing-instruction handlers that `install` sets instead of
// libxml2's tree builder; the parse's other handlers, options and limits are
// parse()'s. True when the whole document was read and nothing was reported,
// refused or declined; otherwise the caller reads it with parse_checked(),
// which gives the document or the error parse() gives.
KESTRUM_API bool parse_in_pieces_with(std::string_view bytes, void* reader, void (*install)(xmlSAXHandler*));

// parse_text()'s first step: `utf8` itself when its declaration names UTF-8,
// else its bytes in the declared encoding, made in `storage`.
KESTRUM_API std::string_view encode_declared(std::string_view utf8, std::string& storage);

}  // namespace kestrum::xml
