#include "modules/sepa/sepa_module.hpp"

namespace kestrum::sepa_module {

void init_camt(py::module_& m) { (void)m; }

}  // namespace kestrum::sepa_module
