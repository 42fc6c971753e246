// The SEPA code tables of kestrum.sepa: return reason codes, category purpose
// codes and external purpose codes, each a code -> English description.
//
// The built-in entries below seed the module's tables. Callers may change the
// module's tables at any time (they are plain Python dicts looked up by name
// at each use), so the core asks the installed TableSource for the current
// contents; without one (plain C++ use) the built-in entries answer.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::sepa {

using CodeTable = std::vector<std::pair<std::string_view, std::string_view>>;

KESTRUM_API const CodeTable& return_codes();            // RETURN_CODES (65)
KESTRUM_API const CodeTable& category_purpose_codes();  // CATEGORY_PURPOSE_CODES (27)
KESTRUM_API const CodeTable& external_purpose_codes();  // EXTERNAL_PURPOSE_CODES (159)

// The live tables. The kestrum.sepa binding installs one that reads the
// module attributes of these names at each call.
struct KESTRUM_API TableSource {
  virtual ~TableSource();
  // Exact key match (no trimming, no case folding).
  virtual bool is_category_purpose_code(std::string_view code) = 0;
  virtual bool is_external_purpose_code(std::string_view code) = 0;
  // MANDATE_TEMPLATES[scheme][lang], nullopt when lang is no key of the scheme.
  virtual std::optional<std::string> mandate_template(std::string_view scheme, std::string_view lang) = 0;
};

// Installs the source (not owned); nullptr returns to the built-in tables.
KESTRUM_API void set_table_source(TableSource* source);
KESTRUM_API TableSource* table_source();

// What the payment files check a given `cat_purpose` / `ext_purpose` against.
KESTRUM_API bool is_category_purpose_code(std::string_view code);
KESTRUM_API bool is_external_purpose_code(std::string_view code);

}  // namespace kestrum::sepa
