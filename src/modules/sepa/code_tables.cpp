// The module tables RETURN_CODES, CATEGORY_PURPOSE_CODES,
// EXTERNAL_PURPOSE_CODES and MANDATE_TEMPLATES: plain dicts outside
// `__all__`, seeded from the core's built-in entries. The core reads them back
// through a TableSource that looks the tables up on the module by name at
// each use, so a caller's change takes effect for every later call.
#include "sepa/model/code_tables.hpp"

#include "modules/common/convert.hpp"
#include "modules/common/threads.hpp"
#include "modules/sepa/sepa_module.hpp"
#include "sepa/model/templates.hpp"

namespace kestrum::sepa_module {
namespace api = kestrum::py_api;

namespace {

py::dict to_dict(const sepa::CodeTable& table) {
  py::dict d;
  for (const auto& [code, text] : table) d[api::text(code)] = api::text(text);
  return d;
}

// A scheme's languages, then its fallback countries sharing the same str.
py::dict to_dict(const sepa::MandateTemplates& t) {
  py::dict d;
  for (const auto& [lang, body] : t.texts) d[api::text(lang)] = api::text(body);
  for (const auto& [country, lang] : t.fallbacks) d[api::text(country)] = d[api::text(lang)];
  return d;
}

class ModuleTables final : public sepa::TableSource {
 public:
  explicit ModuleTables(py::handle module) : module_(module) {}

  // Each call takes the GIL: the core may ask while other threads run. The
  // tables are the caller's to replace (a dict of their own class, whose
  // look-ups may be Python code).
  bool is_category_purpose_code(std::string_view code) override { return contains("CATEGORY_PURPOSE_CODES", code); }
  bool is_external_purpose_code(std::string_view code) override { return contains("EXTERNAL_PURPOSE_CODES", code); }
  std::optional<std::string> mandate_template(std::string_view scheme, std::string_view lang) override {
    return api::with_gil([&]() -> std::optional<std::string> {
      api::CallerObject texts = api::CallerObject(module_).attr("MANDATE_TEMPLATES").item(api::text(scheme));
      py::str key = api::text(lang);
      if (!texts.includes(key)) return std::nullopt;
      return api::utf8(texts.item(key));
    });
  }

 private:
  bool contains(const char* table, std::string_view code) {
    return api::with_gil([&] { return api::CallerObject(module_).attr(table).includes(api::text(code)); });
  }
  py::handle module_;  // the module lives as long as the process
};

}  // namespace

void init_code_tables(py::module_& m) {
  m.attr("RETURN_CODES") = to_dict(sepa::return_codes());
  m.attr("CATEGORY_PURPOSE_CODES") = to_dict(sepa::category_purpose_codes());
  m.attr("EXTERNAL_PURPOSE_CODES") = to_dict(sepa::external_purpose_codes());
  py::dict templates;
  templates["CORE"] = to_dict(sepa::core_templates());
  templates["B2B"] = to_dict(sepa::b2b_templates());
  m.attr("MANDATE_TEMPLATES") = templates;
  static ModuleTables tables(m);
  sepa::set_table_source(&tables);
}

}  // namespace kestrum::sepa_module
