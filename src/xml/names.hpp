// Internal: name checks and interning shared by the element model and the
// builder.
#pragma once
#include <libxml/tree.h>

#include <string_view>
#include <utility>

namespace kestrum::xml {

// ValueError "Invalid tag name '...'" unless `local` is a valid name
// without colon.
void check_tag_name(std::string_view local);
// ValueError "Invalid attribute name '...'" (quoting `shown`).
void check_attribute_name(std::string_view local, std::string_view shown);
// The name interned in the document's dictionary.
const xmlChar* intern(xmlDoc* doc, std::string_view name);
// A prefixed declaration of `uri` usable by an attribute of `node`: one in
// scope, else a new "nsN" declaration on `node`.
xmlNs* attribute_ns(xmlNode* node, std::string_view uri);
// Splits "{uri}local" into (uri, local); any other name is (dflt, name).
inline std::pair<std::string_view, std::string_view> split_clark(std::string_view name, std::string_view dflt = {}) {
  if (!name.empty() && name[0] == '{') {
    size_t end = name.find('}');
    if (end != std::string_view::npos) return {name.substr(1, end - 1), name.substr(end + 1)};
  }
  return {dflt, name};
}
// An attribute name without its leading "@", as attr() takes both.
inline std::string_view strip_at(std::string_view name) {
  if (!name.empty() && name[0] == '@') name.remove_prefix(1);
  return name;
}
// Links text node `t` right after `elem` (its tail) by hand:
// xmlAddNextSibling would merge it into a neighbouring text node.
void link_tail(xmlNode* elem, xmlNode* t);

}  // namespace kestrum::xml
