#include "ebics/messages/errors.hpp"

#include "ebics/setup/setup.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/instance.hpp"
#include "modules/common/module.hpp"
#include "modules/ebics/ebics_module.hpp"

namespace kestrum::ebics_module {

using namespace kestrum::py_api;

namespace core = kestrum::ebics;

namespace {

PyObject* g_verification = nullptr;
PyObject* g_technical = nullptr;
PyObject* g_functional = nullptr;
PyObject* g_newobj = nullptr;  // copyreg.__newobj__

constexpr const char* kTechnicalDoc =
    "The EBICS server returned a technical error.\n\nThe EBICS error code is available as attribute `code`.";
constexpr const char* kFunctionalDoc =
    "The EBICS server returned a functional error.\n\nThe EBICS error code is available as attribute `code`.";

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const core::EbicsVerificationError& e) {
    set_error(g_verification, e);
  } catch (const core::EbicsReturnCodeError& e) {
    // Its __init__ reads `_error_codes`, which a caller may replace.
    CallerObject cls = py::handle(dynamic_cast<const core::EbicsTechnicalError*>(&e) ? g_technical : g_functional);
    set_error_object(cls, cls.call(e.code(), text_or_none(e.report_text())));
  } catch (const core::DryRunStop& e) {
    // SystemExit whose one argument (its exit code) is the rendered request.
    CallerObject cls = py::handle(PyExc_SystemExit);
    set_error_object(cls, cls.call(py::bytes(e.rendered())));
  }
}

// A return-code error class: its constants in table order, the reverse
// table of its own "EBICS_" attributes, and the constructor that picks the
// message.
py::object return_code_class(const char* name, const char* doc, std::span<const core::ReturnCode> codes) {
  std::string qualified = std::string("kestrum.ebics.") + name;
  SharedSignature sig =
      shared(std::move(Signature(std::string(name) + ".__init__", {P("code"), P("message", py::none())})
                           .bound_to_self()));
  py::dict body;
  for (const auto& rc : codes) body[rc.name] = rc.code;
  py::object cls = exception_class(qualified.c_str(), "code, message=None", doc, PyExc_Exception, body.ptr());

  // Any instance of the class (or of the caller's subclass of it) is self.
  cls.attr("__init__") = method_function(
      cls, sig,
      [](const CallerObject& self, Call& call) -> py::object {
        // The code and message are the caller's objects, and so is the
        // table a subclass may replace: their truth, hash, comparison and
        // text may be Python code.
        const CallerObject& code = call[0];
        CallerObject message = call[1];
        if (!message.truth()) {
          message = attr_of(self, "_error_codes").call_method("get", code, py::none());
          if (message.is_none()) {
            CallerObject text = code.str();
            message = CallerObject(py::str("Unknown error ({})")).call_method("format", text);
          }
        }
        CallerObject(py::handle(PyExc_Exception)).attr("__init__").call(self, message);
        self.set_attr("code", code);
        self.set_attr("message", message);
        return py::none();
      },
      sig->doc("Sets `code` and `message`.", true));
  show_constructor_signature(cls);

  // pickle and copy make the error again by __new__ with its args and give
  // its attributes back: Exception's own way calls the class with its args,
  // whose one item is the message, and so takes the message for the code.
  def_special_of(cls, "__reduce__", [](const CallerObject& self) -> py::object {
    CallerObject made_by =
        CallerObject(py::make_tuple(self.type().pass_on())).number(NumberOp::kAdd, self.attr("args"));
    return py::make_tuple(py::handle(g_newobj), made_by.pass_on(), self.attr("__dict__").pass_on());
  });

  // Its own attributes named "EBICS_" (those of body, in the class's
  // order), value -> name.
  py::dict table;
  for (auto [key, value] : body) {
    std::string attr = utf8(key);
    if (attr.starts_with("EBICS_")) table[value] = key;
  }
  cls.attr("_error_codes") = table;
  return cls;
}

}  // namespace

void init_errors(py::module_& m) {
  g_newobj = py::object(import_or_park("copyreg").attr("__newobj__")).release().ptr();
  g_verification = exception_class("kestrum.ebics.EbicsVerificationError", "*args",
                                   "The EBICS response could not be verified.")
                       .release()
                       .ptr();
  publish(m, "EbicsVerificationError", py::reinterpret_borrow<py::object>(g_verification));
  py::object technical = return_code_class("EbicsTechnicalError", kTechnicalDoc, core::technical_return_codes());
  g_technical = technical.inc_ref().ptr();
  publish(m, "EbicsTechnicalError", technical);
  py::object functional = return_code_class("EbicsFunctionalError", kFunctionalDoc, core::functional_return_codes());
  g_functional = functional.inc_ref().ptr();
  publish(m, "EbicsFunctionalError", functional);
  py::register_local_exception_translator(translate);
}

void adopt_errors(py::module_ ebics) {
  g_verification = py::object(ebics.attr("EbicsVerificationError")).release().ptr();
  g_technical = py::object(ebics.attr("EbicsTechnicalError")).release().ptr();
  g_functional = py::object(ebics.attr("EbicsFunctionalError")).release().ptr();
  py::register_local_exception_translator(translate);
}

}  // namespace kestrum::ebics_module
