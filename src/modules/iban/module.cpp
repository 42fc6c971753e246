// The module kestrum.iban as Python sees it.
#include "modules/common/module.hpp"

#include <pybind11/pybind11.h>

#include "iban/bank_data.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/threads.hpp"
#include "modules/iban/functions.hpp"
#include "modules/iban/kontocheck.hpp"

namespace py = pybind11;
namespace api = kestrum::py_api;

namespace {

// A library error that a core caller passes on re-raises the library's own
// exception unchanged.
void translate_bank_data_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const kestrum::iban::BankDataError& e) {
    try {
      std::rethrow_exception(e.original());
    } catch (const kestrum::CallerError& original) { api::restore(original); } catch (const std::exception&) {
      api::set_error(PyExc_RuntimeError, e);
    }
  }
}

}  // namespace

KESTRUM_MODULE(iban, m) {
  api::begin_module(
      m, "kestrum.iban",
      "\nIBAN module of the Python Kestrum package.\n\nThis module defines functions to check and create IBANs.\n");
  m.attr("kontocheck_version") = py::none();
  api::Kontocheck* library = api::load_kontocheck(m);
  if (library != nullptr) {
    m.attr("kontocheck_version") = library->version_object().pass_on();
    kestrum::iban::set_bank_data(library);
  }
  // Global: core callers in other modules (Account) pass library errors on too.
  py::register_exception_translator(translate_bank_data_error);
  api::define_functions(m, library);
}
