// Test-only module whose set-up fails the first time it runs, like a module
// whose required outside package is missing: shows that a failed set-up is
// not cached and a later import runs it again.
#include <pybind11/pybind11.h>

#include "core/log.hpp"
#include "modules/common/module.hpp"

namespace py = pybind11;

KESTRUM_MODULE(_kestrum_flaky, m) {
  static int attempts = 0;
  kestrum::log::debug("kestrum._flaky", "load module %s", {std::string("kestrum._flaky")});
  if (++attempts == 1) throw py::import_error("No module named 'certifi'");
  m.attr("attempts") = attempts;
}
