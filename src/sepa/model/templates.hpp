// The mandate form texts by scheme ("CORE", "B2B") and language, in the
// letter markup of the PDF writer: a title over a "=" line of its length,
// the sixteen placeholders "{CREDITOR_NAME}" ... "{SIGNATURE}" once each, and
// a signature line of 57 "_" before the signature caption. Each text begins
// and ends with a line break.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::sepa {

struct MandateTemplates {
  // Languages in table order, each with its text; then the fallback
  // countries, each naming the language whose text it shares.
  std::vector<std::pair<std::string_view, std::string_view>> texts;
  std::vector<std::pair<std::string_view, std::string_view>> fallbacks;
};

KESTRUM_API const MandateTemplates& core_templates();  // MANDATE_TEMPLATES["CORE"]
KESTRUM_API const MandateTemplates& b2b_templates();   // MANDATE_TEMPLATES["B2B"]

// The current text of MANDATE_TEMPLATES[scheme][lang] (through the installed
// TableSource, see code_tables.hpp); nullopt when lang is no key.
KESTRUM_API std::optional<std::string> mandate_template(std::string_view scheme, std::string_view lang);

}  // namespace kestrum::sepa
