// Text tools shared by the XML writers and readers.
#pragma once
#include <string>
#include <string_view>

#include "xml/element.hpp"

namespace kestrum::xml {

// The encoding named by the XML declaration within the first 1024 bytes,
// lower-cased and stripped; "utf-8" when there is none.
//   get_xml_encoding("<?xml version='1.0' encoding='ISO-8859-1'?><a/>") == "iso-8859-1"
KESTRUM_API std::string get_xml_encoding(std::string_view xml);

// Indents a built tree in place, two spaces per level (`level` is the level
// of `elem`, 0 for the root). Only blank text and tails are replaced; a
// second call changes nothing.
//   xml::prettify_xml(root);  auto bytes = xml::render(root);
KESTRUM_API void prettify_xml(Element elem, int level = 0);

}  // namespace kestrum::xml
