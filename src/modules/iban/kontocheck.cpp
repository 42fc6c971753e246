#include "modules/iban/kontocheck.hpp"

#include <functional>
#include <new>
#include <optional>
#include <string_view>

#include "core/ascii.hpp"
#include "core/codecs.hpp"
#include "core/exit_gate.hpp"
#include "core/log.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/module.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

constexpr const char* kLogger = "kestrum.iban";

// Texts beyond these bounds are not handed to the package at all: they get
// the answer it gives for a text too long to be an IBAN or a BIC. Shorter
// texts its C code would overrun are told apart by the core's tests
// (iban/bank_data.hpp), which count the letters and digits its buffers take.
constexpr size_t kMaxIban = 100;
constexpr size_t kMaxBic = 16;  // no BIC is longer than 11 characters

std::string text_of(const CallerObject& value) { return value.str_utf8(); }

// The bytes the package hands its C code for a text kestrum hands on as a
// str: its characters, when all are ASCII. The package refuses any other
// (UnicodeEncodeError) before its C code.
std::optional<std::string> c_text(const std::string& text) {
  if (is_ascii(text)) return text;
  return std::nullopt;
}

// The bytes the package hands its C code for a bank code or account number:
// bytes as they are, a str of ASCII characters as its characters. Nothing
// for any other value, which the package refuses itself (a str it cannot
// encode as ASCII, a value without a length).
std::optional<std::string> c_text(const CallerObject& value) {
  if (value.is_bytes()) return std::string(bytes_view(value));
  if (value.is_str()) return c_text(utf8(value));
  return std::nullopt;
}

// Whether the package's directory would look the bytes up as a bank code,
// with its get_bic: kestrum asks for that BIC itself (iban::BicLookupFault).
bool directory_bank_code(const std::optional<std::string>& bytes) {
  return bytes && kestrum::iban::directory_fault(*bytes) == kestrum::iban::DirectoryFault::kBankCode;
}

// The package's text of the bytes its C code returns: Latin-1.
py::str latin1_text(std::string_view bytes) { return text(latin1_to_utf8(bytes)); }

// The package's first release with the name look-up (get_bankname) that
// the look-ups call to tell a bank code known; its clearing directory, in
// its C code from then on, takes a bank code for its bank's BIC. Older
// releases lack the one and answer every bank code "unknown bic" from the
// other.
constexpr const char* kOldestRelease = "6.13.1";

// The installed distribution's version as its metadata states it, asked
// for the warning only: importing importlib.metadata costs about a sixth of
// the module's import.
std::string distribution_version() {
  try {
    CallerObject version = CallerObject(import_or_park("importlib.metadata")).call_method("version", "kontocheck");
    if (version.is_str()) return utf8(version);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // none installed, or no version in its metadata
  }
  return "of an unknown version";
}

// Whether the look-ups can use the package: a release that has the name
// look-up. Else one warning names the release needed, and the module goes on
// as without the package, so that no look-up half works.
bool usable_release(const CallerObject& library) {
  if (library.optional_attr("get_bankname")) return true;
  kestrum::log::warning(kLogger,
                        "kontocheck %s is not supported: kestrum needs kontocheck %s or newer "
                        "(pip install --upgrade kontocheck); its bank data is not used",
                        {distribution_version(), std::string(kOldestRelease)});
  return false;
}

}  // namespace

Kontocheck::Kontocheck(py::module_ library)
    : library_(std::move(library)),
      error_(library_.attr("KontoCheckError")),
      turn_(
          "kontocheck was in use by another thread when the process forked without os.fork(): its library may "
          "be broken in this process") {}

void Kontocheck::load() {
  // The record's message is the version value itself.
  version_object_ = call("get_version");
  version_ = text_of(version_object_);
  get_logger(kLogger).call_method("info", version_object_);
  call("lut_load", 2);
  if (!call("lut_is_valid").truth())
    kestrum::log::warning(kLogger, "LUT file expired. The kontocheck package should be updated.");
}

// The package's functions are Python code around ctypes calls, which give
// the GIL up.
template <class... Args>
CallerObject Kontocheck::call(const char* name, Args&&... args) {
  std::unique_lock turn(turn_, std::defer_lock);
  lock_without_gil(turn);
  if (gone_) throw kestrum::iban::BankDataGone();
  CallerObject owner = library_;
  std::string_view path = name;
  for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1))
    owner = owner.attr(std::string(path.substr(0, dot)).c_str());
  return owner.call_method(std::string(path).c_str(), std::forward<Args>(args)...);
}

// Waits only for the call inside: later calls wait behind the fork.
void Kontocheck::hold_for_fork() {
  if (!turn_.try_lock()) waiting_without_gil([&] { turn_.lock_for_fork(); });
}

// In the parent, and in the child, whose one thread kept the fork's hold
// (the waits of the parent's other threads are gone there).
void Kontocheck::release_after_fork() { turn_.unlock(); }

void Kontocheck::close_at_exit(const CallerObject& module) {
  // Gone first, so that a call that gets the turn from now on leaves it at
  // once, also one that found the library loaded before; then no caller
  // finds it loaded any more, and Python readers see the same; then the
  // turn shows that the last call inside has left (past the bound, one may
  // still be inside).
  gone_ = true;
  kestrum::iban::set_bank_data(nullptr);
  module.set_attr("kontocheck_version", py::none());
  waiting_without_gil([&] {
    exit_gate::exit_wait([&](std::chrono::milliseconds bound) {
      std::unique_lock turn(turn_, std::defer_lock);
      (void)turn.try_lock_for(bound);
    });
  });
}

void Kontocheck::raise_library_error(const char* code) {
  set_error_object(error_, error_.attr(code));
  throw_error_already_set();
}

CallerObject Kontocheck::raw_get_bic(const std::string& iban) {
  if (iban.size() > kMaxIban) raise_library_error("INVALID_IBAN_LENGTH");
  if (std::optional<std::string> bytes = c_text(iban)) {
    // The package's own answers where its C code would read past the text.
    using Fault = kestrum::iban::BicLookupFault;
    Fault fault = kestrum::iban::bic_lookup_fault(*bytes);
    switch (fault.kind) {
      case Fault::kShortBankCode: raise_library_error("INVALID_BLZ_LENGTH");
      case Fault::kForeign: raise_library_error("IBAN2BIC_ONLY_GERMAN");
      case Fault::kLength: raise_library_error("INVALID_IBAN_LENGTH");
      // It collects 8 digits, wherever it finds them, and looks them up;
      // they name no bank but by chance.
      case Fault::kBankCode: raise_library_error("INVALID_BLZ");
      case Fault::kAccount:
        // It looks the bank code up first: a code it does not know gets its
        // error whatever the account. Past that its answer hangs on the
        // account number it read, for many banks (their IBAN rule or check
        // method reads it). The name look-up asks the same of the bank code
        // and reads no account number, as get_bic of the bank code would.
        call("get_bankname", text(fault.bankcode));
        raise_library_error("INVALID_KTO");
      case Fault::kNone: break;
    }
  }
  return call("get_bic", text(iban));
}

CallerObject Kontocheck::raw_check_iban(const std::string& iban) {
  if (iban.size() > kMaxIban) return py::bool_(false);
  // Too few or too many letters and digits for any IBAN: false, as for a
  // text beyond kMaxIban.
  if (std::optional<std::string> bytes = c_text(iban); bytes && kestrum::iban::iban_test_fault(*bytes))
    return py::bool_(false);
  return call("check_iban", text(iban));
}

CallerObject Kontocheck::raw_create_iban(const CallerObject& bankcode, const CallerObject& account) {
  std::optional<std::string> code = c_text(bankcode), number = c_text(account);
  if (code && number) {
    // The package's own answers for a bank code or an account number its C
    // code would read past.
    const char* refusal = nullptr;
    switch (kestrum::iban::iban_generation_fault(*code, *number)) {
      case kestrum::iban::GenerationFault::kBankCode: refusal = "INVALID_BLZ_LENGTH"; break;
      case kestrum::iban::GenerationFault::kAccount: refusal = "INVALID_KTO"; break;
      case kestrum::iban::GenerationFault::kNone: break;
    }
    if (refusal != nullptr) raise_library_error(refusal);
  }
  return call("create_iban", bankcode, account, true);
}

// The package's answers where its C code would read or write past a BIC:
// the text to ask the directory instead, or nothing for a BIC it never
// lists. Only an all-digit text that the package takes for a short bank
// code raises (its own error).
std::optional<std::string> Kontocheck::directory_query(const std::string& bic) {
  using Fault = kestrum::iban::DirectoryFault;
  switch (kestrum::iban::directory_fault(bic)) {
    case Fault::kShortBankCode: raise_library_error("INVALID_BLZ_LENGTH");
    case Fault::kShortBic: return std::nullopt;
    case Fault::kLongBic: return kestrum::iban::directory_wildcard_query(bic);
    // A bank code was replaced by its BIC before (directory_bank_code).
    case Fault::kBankCode:
    case Fault::kNone: break;
  }
  return bic;
}

// The name look-up raises the package's own error for a code it does not
// know, as get_bic would: both look the code up alike. The C function behind
// get_bic, asked without a place for its return code, skips the check of the
// IBAN rule, which decides nothing but that code.
CallerObject Kontocheck::bank_code_bic(const std::string& bankcode) {
  call("get_bankname", text(bankcode));
  CallerObject bic = call("libkontocheck.lut_bic", to_bytes(bankcode), 0, py::none());
  // No BIC at all only when the blocks of the IBAN rules cannot be loaded.
  if (bic.is_none()) raise_library_error("LUT2_NOT_ALL_IBAN_BLOCKS_LOADED");
  return latin1_text(bytes_view(bic));
}

CallerObject Kontocheck::raw_scl_get_bankname(const CallerObject& given) {
  CallerObject bic = given;
  if (std::optional<std::string> bytes = c_text(given); directory_bank_code(bytes)) bic = bank_code_bic(*bytes);
  if (std::optional<std::string> bytes = c_text(bic)) {
    std::optional<std::string> query = directory_query(*bytes);
    if (!query) {
      // The package's error for a BIC the directory does not list (the text
      // may hold a NUL).
      set_error_object(py::handle(PyExc_ValueError), text("unknown bic \"" + *bytes + "\""));
      throw_error_already_set();
    }
    if (*query != *bytes) return call("scl_get_bankname", text(*query));
  }
  return call("scl_get_bankname", bic);
}

CallerObject Kontocheck::raw_get_name(const std::string& bankcode) {
  if (std::optional<std::string> bytes = c_text(bankcode); bytes && kestrum::iban::bank_name_fault(*bytes))
    raise_library_error("INVALID_BLZ_LENGTH");
  // get_name is the same look-up, deprecated with a warning at each call.
  return call("get_bankname", text(bankcode));
}

std::string Kontocheck::version() { return version_; }

// The core may ask from a thread that runs without the GIL (issuing a
// mandate, rendering): each answer below takes it first.

std::string Kontocheck::get_bic(const std::string& iban) {
  return with_gil([&] {
    try {
      return text_of(raw_get_bic(iban));
    } catch (py::error_already_set& e) {
      if (!error_matches(e, error_)) throw;
      // Kept whole so that a caller passing it on re-raises the library's own error.
      throw kestrum::iban::BankDataError(e.what(), std::make_exception_ptr(caller_error(e)));
    }
  });
}

bool Kontocheck::check_iban(const std::string& iban) {
  return with_gil([&] { return raw_check_iban(iban).truth(); });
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
    std::string asked = bic;
    if (std::optional<std::string> bytes = c_text(bic); directory_bank_code(bytes)) asked = utf8(bank_code_bic(*bytes));
    std::optional<std::string> query = asked;
    if (std::optional<std::string> bytes = c_text(asked)) query = directory_query(*bytes);
    if (!query) return std::nullopt;
    CallerObject routing;
    try {
      routing = call("scl_get_routing", text(*query));
    } catch (py::error_already_set& e) {
      if (error_matches(e, py::handle(PyExc_ValueError))) return std::nullopt;  // not in the directory
      throw;
    }
    auto reaches = [&](const char* scheme) { return routing.call_method("get", scheme).truth(); };
    return kestrum::iban::Routing{reaches("sct"), reaches("sdd"), reaches("cor1"), reaches("b2b")};
  });
}

std::string Kontocheck::scl_get_bankname(const std::string& bic) {
  return with_gil([&] { return text_of(raw_scl_get_bankname(text(bic))); });
}

std::string Kontocheck::get_name(const std::string& bankcode) {
  return with_gil([&] { return text_of(raw_get_name(bankcode)); });
}

std::pair<CallerObject, CallerObject> unpack_pair(const CallerObject& value) {
  std::vector<CallerObject> items = value.to_list();
  if (items.size() < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  if (items.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
  return {items[0], items[1]};
}

Kontocheck* load_kontocheck(py::module_ module) {
  py::module_ library;
  try {
    library = import_or_park("kontocheck");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    kestrum::log::info(kLogger, "kontocheck not available");
    return nullptr;
  }
  if (!usable_release(library)) return nullptr;
  // Lives as long as the process: the core keeps a pointer to it.
  auto* loaded = new Kontocheck(std::move(library));
  // Registered after the package's own exit handler, so it runs before it.
  auto hook = [](const char* name, std::function<void()> run) {
    return function_object(py::handle(), "kestrum.iban", Signature(name, {}),
                           [run = std::move(run)](Call&) {
                             run();
                             return py::none();
                           },
                           {});
  };
  py::object module_object = module;
  CallerObject(import_or_park("atexit")).call_method("register", hook("_close_bank_data", [loaded, module_object] {
                                                       loaded->close_at_exit(module_object);
                                                     }));
  py::dict at_fork;
  at_fork["before"] = hook("_hold_bank_data", [loaded] { loaded->hold_for_fork(); });
  py::object release = hook("_release_bank_data", [loaded] { loaded->release_after_fork(); });
  at_fork["after_in_parent"] = release;
  at_fork["after_in_child"] = release;
  CallerObject(import_or_park("os")).attr("register_at_fork").call_with(py::tuple(), at_fork);
  loaded->load();
  return loaded;
}

}  // namespace kestrum::py_api
