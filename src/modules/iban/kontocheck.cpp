#include "modules/iban/kontocheck.hpp"

#include "core/log.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/module.hpp"

namespace kestrum::py_api {

namespace {

constexpr const char* kLogger = "kestrum.iban";

std::string text_of(py::handle value) { return utf8(py::str(value)); }

}  // namespace

Kontocheck::Kontocheck(py::module_ library, py::object version)
    : library_(std::move(library)),
      error_(library_.attr("KontoCheckError")),
      version_object_(std::move(version)),
      version_(text_of(version_object_)) {}

std::string Kontocheck::version() { return version_; }

std::string Kontocheck::get_bic(const std::string& iban) {
  try {
    return text_of(library_.attr("get_bic")(text(iban)));
  } catch (py::error_already_set& e) {
    if (!e.matches(error_)) throw;
    // Kept whole so that a caller passing it on re-raises the library's own error.
    throw kestrum::iban::BankDataError(e.what(), std::current_exception());
  }
}

bool Kontocheck::check_iban(const std::string& iban) {
  return py::bool_(library_.attr("check_iban")(text(iban)));
}

std::pair<std::string, std::string> Kontocheck::create_iban(const std::string& bankcode,
                                                            const std::string& account) {
  auto [iban, bic] = unpack_pair(library_.attr("create_iban")(text(bankcode), text(account), true));
  return {text_of(iban), text_of(bic)};
}

std::optional<kestrum::iban::Routing> Kontocheck::scl_get_routing(const std::string& bic) {
  py::object routing;
  try {
    routing = library_.attr("scl_get_routing")(text(bic));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return std::nullopt;  // not in the directory
    throw;
  }
  auto reaches = [&](const char* scheme) {
    return py::bool_(routing.attr("get")(scheme)).cast<bool>();
  };
  return kestrum::iban::Routing{reaches("sct"), reaches("sdd"), reaches("cor1"), reaches("b2b")};
}

std::string Kontocheck::scl_get_bankname(const std::string& bic) {
  return text_of(library_.attr("scl_get_bankname")(text(bic)));
}

std::string Kontocheck::get_name(const std::string& bankcode) {
  return text_of(library_.attr("get_name")(text(bankcode)));
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
  py::tuple items(py::reinterpret_borrow<py::object>(value));
  if (items.size() < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  if (items.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
  return {items[0], items[1]};
}

Kontocheck* load_kontocheck() {
  py::module_ library;
  try {
    library = py::module_::import("kontocheck");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    kestrum::log::info(kLogger, "kontocheck not available");
    return nullptr;
  }
  // The record's message is the version value itself.
  py::object version = library.attr("get_version")();
  get_logger(kLogger).attr("info")(version);
  library.attr("lut_load")(2);
  if (!py::bool_(library.attr("lut_is_valid")()).cast<bool>())
    kestrum::log::warning(kLogger, "LUT file expired. The kontocheck package should be updated.");
  // Lives as long as the process: the core keeps a pointer to it.
  return new Kontocheck(std::move(library), std::move(version));
}

}  // namespace kestrum::py_api
