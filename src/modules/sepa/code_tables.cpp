#include "modules/sepa/sepa_module.hpp"

namespace kestrum::sepa_module {

void init_code_tables(py::module_& m) { (void)m; }

}  // namespace kestrum::sepa_module
