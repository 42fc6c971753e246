// The bank-data library of the core, answered by the Python package
// `kontocheck`.
#pragma once
#include <pybind11/pybind11.h>

#include "iban/bank_data.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

class Kontocheck final : public kestrum::iban::BankData {
 public:
  Kontocheck(py::module_ library, py::object version);

  // The package itself, for the functions that pass its answers on unchanged.
  const py::module_& library() const { return library_; }
  // get_version() as the library returned it.
  const py::object& version_object() const { return version_object_; }

  std::string version() override;
  std::string get_bic(const std::string& iban) override;
  bool check_iban(const std::string& iban) override;
  std::pair<std::string, std::string> create_iban(const std::string& bankcode,
                                                  const std::string& account) override;
  std::optional<kestrum::iban::Routing> scl_get_routing(const std::string& bic) override;
  std::string scl_get_bankname(const std::string& bic) override;
  std::string get_name(const std::string& bankcode) override;

 private:
  py::module_ library_;
  py::object error_;  // kontocheck.KontoCheckError
  py::object version_object_;
  std::string version_;
};

// Loads the package when it can be imported, as the module set-up does:
// version, bank-data set 2, the expiry warning. Returns nullptr (after the
// "kontocheck not available" record) when the import raises ImportError;
// every other failure propagates.
Kontocheck* load_kontocheck();

// Splits a library answer that must be a pair, as Python's unpacking would.
std::pair<py::object, py::object> unpack_pair(py::handle value);

}  // namespace kestrum::py_api
