// A guard run over every document before libxml2 reads it: start tags with
// very many attributes are refused. libxml2 checks each attribute of a tag
// against every earlier one, so a tag of n attributes costs n*n/2
// comparisons (100,000 attributes keep it busy for close to a minute).
#pragma once
#include <cstddef>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::xml {

// Bank documents carry a handful of attributes per element (an EBICS or
// signature element with its namespace declarations stays under twenty);
// at this count the pairwise check still takes well under a millisecond.
inline constexpr size_t kMaxAttributes = 256;

// Throws XMLSyntaxError naming the line of the first start tag with more
// than kMaxAttributes attributes (namespace declarations included: libxml2
// checks those pairwise too). The input is read in the encoding libxml2
// will read it in (byte order mark, first bytes, declaration); one pass.
KESTRUM_API void check_start_tags(std::string_view bytes);

}  // namespace kestrum::xml
