/*
 * Converts an element subtree into nested ordered JSON: to_dict keys the result by the element's
 * local name and fills it from content_of, which recurses into the child elements first, then adds
 * the attributes under "@" keys, then the text before the first child, so keys follow that order.
 * Children sharing a name collect into an array in document order.
 */
#include "xml/dict.hpp"

#include "core/exit_gate.hpp"
#include "core/pytext.hpp"
#include "core/slices.hpp"

namespace kestrum::xml {

namespace {

// A text of megabytes is copied a slice at a time.
std::string copied(std::string_view text) {
  std::string out;
  if (text.size() <= kSliceSize) return out.assign(text);
  out.reserve(text.size());
  append_sliced(out, text);
  return out;
}

Dict content_of(const xmlNode* n, bool consistent) {
  exit_gate::checkpoint();  // a fork or the process's exit waits for one element, not the document
  Dict content = Dict::object();
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) continue;
    if (c->type != XML_ELEMENT_NODE) {
      const char* kind = c->type == XML_PI_NODE           ? "_ProcessingInstruction"
                         : c->type == XML_ENTITY_REF_NODE ? "_Entity"
                                                          : "_Comment";
      throw AttributeError(std::string("'") + kind + "' object has no attribute 'to_dict'");
    }
    Dict child = content_of(c, consistent);
    std::string name(sv(c->name));
    auto it = content.find(name);
    if (it == content.end()) {
      content.emplace(std::move(name), std::move(child));
    } else {
      // The second child of a name turns the stored value into a one-item array, and each later
      // one is appended to it.
      if (!it->is_array()) *it = Dict::array({std::move(*it)});
      it->push_back(std::move(child));
    }
  }
  // Keys take the local name only, so two attributes with one local name in different namespaces
  // write one key, and the later one stays.
  for (const xmlAttr* a = n->properties; a; a = a->next)
    content["@" + std::string(sv(a->name))] =
        *Element(const_cast<xmlNode*>(n))
             .attr(a->ns ? "{" + std::string(sv(a->ns->href)) + "}" + std::string(sv(a->name))
                         : std::string(sv(a->name)));
  std::optional<std::string> text = Element(const_cast<xmlNode*>(n)).text();
  std::string_view stripped = text ? pytext::strip(*text) : std::string_view();
  if (!stripped.empty()) {
    // Without consistent, a text-only leaf becomes the bare string: <Id> 12 </Id> gives "12",
    // while with consistent it gives {"#text": "12"}.
    if (consistent || !content.empty())
      content["#text"] = copied(stripped);
    else
      return Dict(copied(stripped));
  }
  if (!consistent && content.empty()) return Dict(nullptr);
  return content;
}

}  // namespace

Dict to_dict(Element e, bool consistent) {
  if (!e) throw ValueError("cannot convert a missing element");
  Dict out = Dict::object();
  out[std::string(e.local_name())] = content_of(e.node(), consistent);
  return out;
}

}  // namespace kestrum::xml
