// Streaming XML output: a document written top-down in one pass, straight
// into one growing buffer, without building a tree.
//
//   xml::Writer w("urn:iso:std:iso:20022:tech:xsd:pain.001.001.03");
//   w.start("Document");
//   w.start("CstmrCdtTrfInitn");
//   w.leaf("MsgId", msg_id);
//   w.leaf("InstdAmt", {{"Ccy", "EUR"}}, "12.50");
//   w.end();
//   w.end();
//   std::string bytes = w.finish();
//
// The bytes are exactly those of the same document built with ElementMaker
// (same namespace arguments, same names, attributes and texts), indented with
// prettify_xml and written with render: the declaration, the escapes, the
// indentation (blank text before a first child element and blank tails are
// replaced; other text is kept), <a/> for an element without content and
// <a></a> for one with empty text, the namespace declarations on the
// document element and the final line feed after a document element that has
// child elements.
//
// Names are "local" or "prefix:local" ("prefix__local"), with a prefix the
// writer declares or one of the map that names the default namespace's URI
// (elements are then written without prefix, attributes with the first
// prefix declared for that URI); attributes of the same name replace the earlier value in
// its place, as in the builder. Errors: ValueError "Unknown namespace "p""
// for a prefix the writer does not declare (the builder would declare it on
// the first element that uses it), the builder's messages for invalid names,
// and ValueError for text or attribute values holding NUL or another control
// character XML cannot carry, and for calls out of order (text outside the
// document element, a second document element, end() without an open
// element, finish() before the document element is closed). A writer that
// threw is left in an unspecified state.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xml/maker.hpp"

namespace kestrum::xml {

// A tag name fixed in the program: a plain ASCII name (letters, digits, '_',
// '-', '.', not starting with a digit, '-' or '.', no prefix) checked when it
// is compiled, so the writer takes it as it is. Written "Nm"_tag.
class Tag {
 public:
  consteval Tag(const char* name, std::size_t size) : name_(name, size) {
    if (size == 0) invalid();
    for (std::size_t i = 0; i < size; ++i) {
      const char c = name[i];
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (!(letter || (i > 0 && other))) invalid();
      if (c == '_' && i > 0 && name[i - 1] == '_') invalid();  // "__" separates a prefix
    }
  }
  constexpr std::string_view name() const { return name_; }

 private:
  static void invalid() {}  // not constexpr: a bad literal does not compile
  std::string_view name_;
};

namespace literals {
consteval Tag operator""_tag(const char* name, std::size_t size) { return Tag(name, size); }
}  // namespace literals

class KESTRUM_API Writer {
 public:
  // No namespace at all.
  Writer();
  // One default namespace, nothing else declared.
  explicit Writer(std::string_view default_ns);
  // `selected` prefixes of `nsmap_all` (nullopt: its default entry); the
  // first becomes the default namespace, all are declared on the document
  // element. KeyError for a prefix the map lacks.
  Writer(const PrefixMap& nsmap_all, const std::vector<std::optional<std::string>>& selected);

  // Opens an element (the first one is the document element).
  void start(std::string_view tag, std::span<const Attr> attrs = {});
  void start(std::string_view tag, std::initializer_list<Attr> attrs) {
    start(tag, std::span(attrs.begin(), attrs.size()));
  }
  void start(Tag tag, std::span<const Attr> attrs = {});
  void start(Tag tag, std::initializer_list<Attr> attrs) { start(tag, std::span(attrs.begin(), attrs.size())); }
  // Text in the innermost open element; texts in a row are joined. Each
  // piece is whole UTF-8 characters.
  void text(std::string_view text);
  // Closes the innermost open element.
  void end();
  // An element holding just `text`: start, text, end in one call.
  void leaf(std::string_view tag, std::string_view text) { leaf(tag, std::span<const Attr>(), text); }
  void leaf(std::string_view tag, std::span<const Attr> attrs, std::string_view text);
  void leaf(std::string_view tag, std::initializer_list<Attr> attrs, std::string_view text) {
    leaf(tag, std::span(attrs.begin(), attrs.size()), text);
  }

  void leaf(Tag tag, std::string_view text) { leaf(tag, std::span<const Attr>(), text); }
  void leaf(Tag tag, std::span<const Attr> attrs, std::string_view text);
  void leaf(Tag tag, std::initializer_list<Attr> attrs, std::string_view text) {
    leaf(tag, std::span(attrs.begin(), attrs.size()), text);
  }

  // Room for `bytes` of output in all, to save the regrowing of a large document.
  void reserve(size_t bytes) { out_.reserve(bytes); }

  // The document's bytes; the writer is spent afterwards.
  std::string finish();

 private:
  struct Ns {
    std::string prefix;  // "" for the default namespace
    std::string uri;
    uint32_t element_entry;    // the entry whose prefix an element in this namespace is written with
    uint32_t attribute_entry;  // the prefixed entry an attribute in this namespace is written with
  };
  struct Frame {
    size_t name_at, name_size;  // the qualified name, in the buffer's start tag
    size_t run_at;              // where the current text run (text before the first child, or a tail) begins
    bool run_blank;             // that run is blank (or empty)
    bool has_child;             // an element child was written
  };
  // A resolved name: written prefix and local name.
  struct Name {
    std::string_view prefix, local;
    std::string converted;  // backs `local` when it held a further ':'
  };

  void resolve(std::string_view name, bool attribute, Name& out) const;
  void open(std::string_view tag, std::span<const Attr> attrs);  // writes "<qname decls attrs"
  void open(const Name& name, std::span<const Attr> attrs);
  void leaf_body(std::string_view text);
  void put_attrs(std::span<const Attr> attrs);
  void put_name(const Name& n);
  void put_text(std::string_view text);
  void close_start_tag();
  void indent(size_t level);
  void child_done();

  std::string out_;
  std::vector<Ns> ns_;
  PrefixMap nsmap_all_;
  std::vector<Frame> open_;
  bool start_tag_open_ = false;  // the innermost start tag still lacks its '>'
  bool closed_ = false;          // the document element is complete
};

}  // namespace kestrum::xml
