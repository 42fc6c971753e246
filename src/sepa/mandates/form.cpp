/*
 * Copies the text in one left-to-right scan, replacing each brace pair whose content is a field
 * name by that field's value.
 */
#include "sepa/mandates/form.hpp"

namespace kestrum::sepa::form {

std::string fill(std::string_view text, const Fields& fields) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    // An unclosed "{" ends the scan; the rest of the text is copied unchanged.
    std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 1, close - open - 1);
    const std::string* value = nullptr;
    // No break: when a name appears twice in fields, the later value wins.
    for (const auto& [field, v] : fields)
      if (field == name) value = &v;
    // An unknown name keeps its "{", and the search restarts just after it. In "{a {B}" with only
    // B a field, "{a " is copied and "{B}" is still replaced.
    if (value == nullptr) {
      out.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    out += *value;
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kestrum::sepa::form
