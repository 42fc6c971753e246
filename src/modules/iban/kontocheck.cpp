#include "modules/iban/kontocheck.hpp"

#include <new>
#include <optional>
#include <string_view>

#include "core/exit_gate.hpp"
#include "core/log.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/module.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

constexpr const char* kLogger = "kestrum.iban";

// The package's C library overruns its buffers on over-long texts (IBANs of
// a few hundred characters, BICs of more than 22) and takes the process
// down. Texts beyond these bounds get the answer the package gives for any
// text that is too long to be an IBAN or a BIC.
constexpr size_t kMaxIban = 100;  // the package answers INVALID_IBAN_LENGTH well below this
constexpr size_t kMaxBic = 16;    // no BIC is longer than 11 characters

std::string text_of(py::handle value) { return utf8(py::str(value)); }

// The bytes the package hands its C code for a bank code or account number:
// bytes as they are, a str of ASCII characters as its characters. Nothing
// for any other value, which the package refuses itself (a str it cannot
// encode as ASCII, a value without a length).
std::optional<std::string_view> c_text(py::handle value) {
  if (PyBytes_Check(value.ptr()))
    return std::string_view(PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
  if (PyUnicode_Check(value.ptr()) && PyUnicode_IS_ASCII(value.ptr()))
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(value.ptr())),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(value.ptr())));
  return std::nullopt;
}

}  // namespace

Kontocheck::Kontocheck(py::module_ library)
    : library_(std::move(library)), error_(library_.attr("KontoCheckError")) {}

void Kontocheck::load() {
  // The record's message is the version value itself.
  version_object_ = call("get_version");
  version_ = text_of(version_object_);
  get_logger(kLogger).attr("info")(version_object_);
  call("lut_load", py::make_tuple(2));
  if (!py::bool_(call("lut_is_valid")).cast<bool>())
    kestrum::log::warning(kLogger, "LUT file expired. The kontocheck package should be updated.");
}

// The package's functions are Python code around ctypes calls, which give
// the GIL up.
py::object Kontocheck::call(const char* name, py::handle args) {
  std::unique_lock turn(turn_, std::defer_lock);
  lock_without_gil(turn);
  if (gone_) throw kestrum::iban::BankDataGone();
  return call_or_park(library_.attr(name), args);
}

void Kontocheck::hold_for_fork() { lock_without_gil(turn_); }

void Kontocheck::release_after_fork_in_parent() { turn_.unlock(); }

// The child's thread has an id of its own, which the turn does not know as
// its holder's: the turn is made anew, free, as no other thread is there.
void Kontocheck::release_after_fork_in_child() { new (&turn_) std::recursive_timed_mutex(); }

void Kontocheck::close_at_exit(py::handle module) {
  // Gone first, so that a call that gets the turn from now on leaves it at
  // once, also one that found the library loaded before; then no caller
  // finds it loaded any more, and Python readers see the same; then the
  // turn shows that the last call inside has left (past the bound, one may
  // still be inside).
  gone_ = true;
  kestrum::iban::set_bank_data(nullptr);
  module.attr("kontocheck_version") = py::none();
  waiting_without_gil([&] {
    exit_gate::exit_wait([&](std::chrono::milliseconds bound) {
      std::unique_lock turn(turn_, std::defer_lock);
      (void)turn.try_lock_for(bound);
    });
  });
}

void Kontocheck::raise_library_error(const char* code) {
  PyErr_SetObject(error_.ptr(), error_.attr(code).ptr());
  throw py::error_already_set();
}

py::object Kontocheck::raw_get_bic(const std::string& iban) {
  if (iban.size() > kMaxIban) raise_library_error("INVALID_IBAN_LENGTH");
  return call("get_bic", py::make_tuple(text(iban)));
}

py::object Kontocheck::raw_check_iban(const std::string& iban) {
  if (iban.size() > kMaxIban) return py::bool_(false);
  return call("check_iban", py::make_tuple(text(iban)));
}

py::object Kontocheck::raw_create_iban(py::handle bankcode, py::handle account) {
  std::optional<std::string_view> code = c_text(bankcode), number = c_text(account);
  if (code && number) {
    // The package's own answers for a bank code or an account number with a
    // digit missing where its C code would read past the end.
    const char* refusal = nullptr;
    switch (kestrum::iban::iban_generation_fault(*code, *number)) {
      case kestrum::iban::GenerationFault::kBankCode: refusal = "INVALID_BLZ_LENGTH"; break;
      case kestrum::iban::GenerationFault::kAccount: refusal = "INVALID_KTO"; break;
      case kestrum::iban::GenerationFault::kNone: break;
    }
    if (refusal != nullptr) raise_library_error(refusal);
  }
  return call("create_iban", py::make_tuple(bankcode, account, true));
}

py::object Kontocheck::raw_scl_get_bankname(py::handle bic) { return call("scl_get_bankname", py::make_tuple(bic)); }

py::object Kontocheck::raw_get_name(const std::string& bankcode) { return call("get_name", py::make_tuple(text(bankcode))); }

std::string Kontocheck::version() { return version_; }

// The core may ask from a thread that runs without the GIL (issuing a
// mandate, rendering): each answer below takes it first.

std::string Kontocheck::get_bic(const std::string& iban) {
  return with_gil([&] {
    try {
      return text_of(raw_get_bic(iban));
    } catch (py::error_already_set& e) {
      if (!e.matches(error_)) throw;
      // Kept whole so that a caller passing it on re-raises the library's own error.
      throw kestrum::iban::BankDataError(e.what(), std::make_exception_ptr(caller_error(e)));
    }
  });
}

bool Kontocheck::check_iban(const std::string& iban) {
  return with_gil([&] { return static_cast<bool>(py::bool_(raw_check_iban(iban))); });
}

std::pair<std::string, std::string> Kontocheck::create_iban(const std::string& bankcode, const std::string& account) {
  return with_gil([&] {
    auto [iban, bic] = unpack_pair(raw_create_iban(text(bankcode), text(account)));
    return std::pair<std::string, std::string>{text_of(iban), text_of(bic)};
  });
}

std::optional<kestrum::iban::Routing> Kontocheck::scl_get_routing(const std::string& bic) {
  if (bic.size() > kMaxBic) return std::nullopt;  // cannot be listed
  return with_gil([&]() -> std::optional<kestrum::iban::Routing> {
    py::object routing;
    try {
      routing = call("scl_get_routing", py::make_tuple(text(bic)));
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_ValueError)) return std::nullopt;  // not in the directory
      throw;
    }
    auto reaches = [&](const char* scheme) { return py::bool_(routing.attr("get")(scheme)).cast<bool>(); };
    return kestrum::iban::Routing{reaches("sct"), reaches("sdd"), reaches("cor1"), reaches("b2b")};
  });
}

std::string Kontocheck::scl_get_bankname(const std::string& bic) {
  return with_gil([&] { return text_of(raw_scl_get_bankname(text(bic))); });
}

std::string Kontocheck::get_name(const std::string& bankcode) {
  return with_gil([&] { return text_of(raw_get_name(bankcode)); });
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
  py::tuple items(py::reinterpret_borrow<py::object>(value));
  if (items.size() < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  if (items.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
  return {items[0], items[1]};
}

Kontocheck* load_kontocheck(py::module_ module) {
  py::module_ library;
  try {
    library = py::module_::import("kontocheck");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    kestrum::log::info(kLogger, "kontocheck not available");
    return nullptr;
  }
  // Lives as long as the process: the core keeps a pointer to it.
  auto* loaded = new Kontocheck(std::move(library));
  // Registered after the package's own exit handler, so it runs before it.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([loaded, module] { loaded->close_at_exit(module); }));
  py::module_::import("os").attr("register_at_fork")(
      py::arg("before") = py::cpp_function([loaded] { loaded->hold_for_fork(); }),
      py::arg("after_in_parent") = py::cpp_function([loaded] { loaded->release_after_fork_in_parent(); }),
      py::arg("after_in_child") = py::cpp_function([loaded] { loaded->release_after_fork_in_child(); }));
  loaded->load();
  return loaded;
}

}  // namespace kestrum::py_api
