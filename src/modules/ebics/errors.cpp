#include "ebics/messages/errors.hpp"

#include "ebics/setup/setup.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/module.hpp"
#include "modules/ebics/ebics_module.hpp"

namespace kestrum::ebics_module {

using namespace kestrum::py_api;

namespace core = kestrum::ebics;

namespace {

PyObject* g_verification = nullptr;
PyObject* g_technical = nullptr;
PyObject* g_functional = nullptr;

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
    PyObject* cls = dynamic_cast<const core::EbicsTechnicalError*>(&e) ? g_technical : g_functional;
    py::object message = text_or_none(e.report_text());
    py::object exc = call_or_park(cls, py::make_tuple(e.code(), message));
    PyErr_SetObject(cls, exc.ptr());
  } catch (const core::DryRunStop& e) {
    // SystemExit whose one argument (its exit code) is the rendered request.
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_SystemExit)(py::bytes(e.rendered()));
    PyErr_SetObject(PyExc_SystemExit, exc.ptr());
  }
}

// A return-code error class: its constants in table order, the reverse
// table of its own "EBICS_" attributes, and the constructor that picks the
// message.
py::object return_code_class(const char* name, const char* doc, std::span<const core::ReturnCode> codes) {
  std::string qualified = std::string("kestrum.ebics.") + name;
  auto sig = std::make_shared<const Signature>(
      Signature(std::string(name) + ".__init__", {P("code"), P("message", py::none())}).bound_to_self());
  py::dict body;
  for (const auto& rc : codes) body[rc.name] = rc.code;
  py::object cls = exception_class(qualified.c_str(), "code, message=None", doc, PyExc_Exception, body.ptr());

  py::cpp_function init(
      [sig](py::object self, const py::args& args, const py::kwargs& kwargs) {
        Call call = sig->bind(args, kwargs);
        // The code and message are the caller's objects: their truth, hash,
        // comparison and text may be Python code.
        py::object code = call[0], message = call[1];
        if (!truth_of(message)) {
          message = call_or_park(attr_of(attr_of(self, "_error_codes"), "get"), py::make_tuple(code, py::none()));
          if (message.is_none())
            message = call_or_park(py::str("Unknown error ({})").attr("format"), py::make_tuple(str_of(code)));
        }
        py::handle(PyExc_Exception).attr("__init__")(self, message);
        self.attr("code") = code;
        self.attr("message") = message;
      },
      // Not named "__init__": the binding library would take it for the
      // constructor of one of its own types.
      py::name("init"), py::doc(sig->doc_as("init", "Sets `code` and `message`.", true).c_str()));
  // A plain function in a class body binds to the instance; a built-in one
  // only does so wrapped as an instance method.
  PyObject* method = PyInstanceMethod_New(init.ptr());
  if (!method) throw py::error_already_set();
  cls.attr("__init__") = py::reinterpret_steal<py::object>(method);

  // Right after the class: its own attributes named "EBICS_", value -> name.
  py::dict table;
  py::dict own = cls.attr("__dict__").attr("copy")();
  for (auto [key, value] : own) {
    std::string attr = utf8(key);
    if (attr.starts_with("EBICS_")) table[value] = key;
  }
  cls.attr("_error_codes") = table;
  return cls;
}

}  // namespace

void init_errors(py::module_& m) {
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
