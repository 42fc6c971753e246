#include "xml/dict.hpp"

#include "core/pytext.hpp"

namespace kestrum::xml {

namespace {

Dict content_of(const xmlNode* n, bool consistent) {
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
      if (!it->is_array()) *it = Dict::array({std::move(*it)});
      it->push_back(std::move(child));
    }
  }
  for (const xmlAttr* a = n->properties; a; a = a->next)
    content["@" + std::string(sv(a->name))] =
        *Element(const_cast<xmlNode*>(n))
             .attr(a->ns ? "{" + std::string(sv(a->ns->href)) + "}" + std::string(sv(a->name))
                         : std::string(sv(a->name)));
  std::optional<std::string> text = Element(const_cast<xmlNode*>(n)).text();
  std::string_view stripped = text ? pytext::strip(*text) : std::string_view();
  if (!stripped.empty()) {
    if (consistent || !content.empty())
      content["#text"] = std::string(stripped);
    else
      return Dict(std::string(stripped));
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
