#include "modules/sepa/sepa_module.hpp"

namespace kestrum::sepa_module {

void init_mandate_manager(py::module_& m) { (void)m; }

}  // namespace kestrum::sepa_module
