// The initialisation letter: the printed counterpart of the INI and HIA
// orders on which the subscriber confirms, by signature, the public keys
// sent to the bank. Three pages (signature key, then authentication and
// encryption key), each with the key's exponent, modulus and hash or its
// first certificate and that certificate's fingerprint, in German, English
// or French.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ebics/keyring/user.hpp"

namespace kestrum::ebics {

// The name of the system's default locale ("de_DE"), from LC_ALL, LC_CTYPE,
// LANG or LANGUAGE, without encoding and modifier; none for "C", "POSIX" or
// when none is set.
KESTRUM_API std::optional<std::string> default_locale_name();

// The letter's language: lang lower-cased when given (ValueError "language
// must be one of de, en, fr" otherwise), else the language part of
// locale_name when the letter has it, else "en".
KESTRUM_API std::string letter_language(std::string_view lang, const std::optional<std::string>& locale_name);

// The text of the three pages (signature key, authentication key, encryption
// key) as printed at `now`.
KESTRUM_API std::vector<std::string> ini_letter_pages(const KeySet& keys, const User& user, std::string_view bankname,
                                                      std::string_view language, const std::tm& now);

// The letter as PDF bytes; written to path instead (and empty bytes
// returned) when path is not empty. RuntimeError "not all keys available"
// unless the user holds three keys, checked before anything else.
KESTRUM_API std::string create_ini_letter(const User& user, std::string_view bankname, std::string_view path,
                                          std::string_view lang, const std::optional<std::string>& locale_name);

}  // namespace kestrum::ebics
