// The package root `kestrum`: version, logging set-up and the two start-up
// records. Every module of the package imports it first.
#include <pybind11/pybind11.h>

#include "core/log.hpp"
#include "core/version.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/exit_hook.hpp"
#include "modules/common/logging.hpp"
#include "modules/common/module.hpp"
#include "modules/common/pickling.hpp"
#include "modules/common/threads.hpp"
#include "modules/package/hostname_check.hpp"

namespace py = pybind11;

KESTRUM_MODULE(kestrum, m) {
  m.doc() = "\nThe Python Kestrum package\n";
  // A tuple of the three version numbers, next to the text form below.
  m.attr("__version_info__") = py::make_tuple(kestrum::kVersionMajor, kestrum::kVersionMinor, kestrum::kVersionPatch);
  m.attr("__version__") = kestrum::kVersion;
  // An empty __all__ makes `from kestrum import *` bind no names.
  m.attr("__all__") = py::list();
  // basicConfig gives the root logger its default handler, unless it already has one, before the
  // first records below are logged.
  kestrum::py_api::CallerObject(kestrum::py_api::import_or_park("logging")).call_method("basicConfig");
  kestrum::py_api::install_log_sink();
  kestrum::log::info("kestrum", "kestrum version %s", {std::string(kestrum::kVersion)});
  kestrum::log::debug("kestrum", "load package %s", {std::string("kestrum")});
  kestrum::py_api::register_error_translation();
  kestrum::py_api::install_hostname_check();
  kestrum::py_api::install_exit_hook();
  kestrum::py_api::collector::watch_collections(m);
  kestrum::py_api::install_accessor_pickling(m);
}
