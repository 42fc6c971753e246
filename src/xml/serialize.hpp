// Writing elements: plain output and canonical XML.
//
//   xml::prettify_xml(root);
//   std::string bytes = xml::render(root);  // "<?xml version='1.0' encoding='utf-8'?>\n<Document ...>...\n"
//   std::string digest_input = xml::c14n(signed_info);
#pragma once
#include <string>
#include <string_view>

#include "xml/element.hpp"

namespace kestrum::xml {

struct RenderOptions {
  std::string encoding = "utf-8";  // named in the declaration; output is converted to it
  bool xml_declaration = true;
  bool with_tail = true;  // the text after the element's end tag is written too
};

// The element (with the namespace declarations in scope at it, and its
// tail) as bytes, never indented: whitespace is the tree's own.
KESTRUM_API std::string render(Element e, const RenderOptions& opt = {});
KESTRUM_API void render_to(std::string& out, Element e, const RenderOptions& opt = {});

// Canonical XML 1.0 (inclusive; exclusive on request) of the element as the
// apex of its subset: it carries every namespace declaration in scope. Every
// ` xmlns=""` is removed from the result.
KESTRUM_API std::string c14n(Element e, bool exclusive = false, bool with_comments = false);

}  // namespace kestrum::xml
