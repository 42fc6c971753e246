// The SEPA text rules: the character set payment messages accept, the
// reduction of free text to it, and the deterministic ids of payment files.
// All texts are UTF-8.
#pragma once
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::sepa {

// The 73 characters SEPA messages accept (digits, Latin letters, ':?,-(+.)/ ).
KESTRUM_API extern const std::string_view SEPA_CHARS;

// Reduces text to SEPA_CHARS: strip, optional slash rules (no solidus at the
// ends, no "//" inside), German umlauts and line feeds replaced, NFKD, filter,
// strip. The result is ASCII.
KESTRUM_API std::string encode_sepa(std::string_view s, bool no_slashes = false);

using Uuid = std::array<unsigned char, 16>;

// 32 upper-case hex digits: UUID v5 over `ns` and the joined args with all
// white space removed and the text upper-cased (full Unicode mapping).
KESTRUM_API std::string uid(const Uuid& ns, std::initializer_list<std::string_view> args);

}  // namespace kestrum::sepa
