/*
 * Converts UTF-8 text to an ICU string and applies full Unicode case mapping in the root locale.
 * With no language-specific rules, characters map as the default Unicode tables say, and one
 * character may become several.
 */
#include "sepa/mandates/letter_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrum::sepa::letter_case {

namespace {
icu::UnicodeString unicode(std::string_view text) {
  // ICU takes the length as a 32-bit count of bytes.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}
}  // namespace

std::string upper(std::string_view text) {
  std::string out;
  unicode(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string lower(std::string_view text) {
  std::string out;
  unicode(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace kestrum::sepa::letter_case
