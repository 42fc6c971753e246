// Element dicts: the dictionary form of element content.
//
//   to_dict(<Ctx><Id>12</Id><Id>13</Id><Nm a="x"/></Ctx>)
//     == {"Ctx": {"Id": ["12", "13"], "Nm": {"@a": "x"}}}
//
// The builder (maker.hpp) reads the same form. Values are
// nlohmann::ordered_json: insertion order is kept.
#pragma once
#include <nlohmann/json.hpp>

#include "xml/element.hpp"

namespace kestrum::xml {

using Dict = nlohmann::ordered_json;

// {plain_tag: content}. Content: null for an empty leaf, the stripped text
// for a text-only leaf, otherwise a map of children (repeated names become a
// list), "@" attributes (local names) and "#text". With `consistent`, leaves
// give {} or {"#text": ...} instead. Tails are dropped. A child node that is
// not an element (a processing instruction) raises AttributeError.
KESTRUM_API Dict to_dict(Element e, bool consistent = false);

}  // namespace kestrum::xml
