// The module kestrum.datev as Python sees it.
#include "modules/common/module.hpp"

#include "modules/common/instance.hpp"
#include "modules/datev/datev_module.hpp"

namespace api = kestrum::py_api;

// Module entry point: sets up the module, adds DatevKNE, then guards its instances.
KESTRUM_MODULE(datev, m) {
  api::begin_module(m, "kestrum.datev",
                    "\nDATEV module of the Python Kestrum package.\n\nThis module defines functions and classes to "
                    "create DATEV data exchange\nfiles (Postversanddateien).\n");
  kestrum::datev_module::init_kne(m);
  // Runs last, after init_kne has made the class it guards.
  api::guard_unbuilt_instances("kestrum.datev");
}
