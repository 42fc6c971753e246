// Where a mandate store keeps the PDF of a mandate reference: nested
// directories of two hex digits derived from the reference, then
// "<REFERENCE>.pdf". Existing stores are found by this rule, so it never
// changes.
#pragma once
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::sepa {

// The path below `base` ("" gives a relative path). The reference is
// upper-cased first. A reference holding "/" (or a NUL) could name a file
// outside the store and is refused with ValueError "invalid mandate
// reference"; one that is not ASCII after upper-casing raises UnicodeEncodeError.
KESTRUM_API std::string get_pdf_path(std::string_view mref, const std::string& base = "");

}  // namespace kestrum::sepa
