// The raw form of a camt document before it is parsed.
#pragma once
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::sepa {

// One camt document as the caller gave it: bytes, or text (UTF-8) that is
// encoded by its own XML declaration before parsing. A view: the caller's
// buffer is read only while the document is being read.
struct CamtInput {
  std::string_view data;
  bool is_text = false;
};

// Joins split entry details: every "</NtryDtls>" followed by white space
// (none included) and "<NtryDtls>" is removed, left to right, so that the
// consecutive NtryDtls elements of an entry become one. Bytes know only ASCII
// white space; text also the other white space of Unicode. Only these exact
// tags are joined: a comment, a prefix or an attribute in between keeps them
// apart. Returns the input itself (no copy) when nothing is joined.
KESTRUM_API std::string_view join_entry_details(std::string_view input, bool is_text, std::string& storage);

}  // namespace kestrum::sepa
