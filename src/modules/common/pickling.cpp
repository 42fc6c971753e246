/*
 * Registers with copyreg one reduction for every builtin function type. install_accessor_pickling
 * stores operator.attrgetter and any earlier reduction in the globals that reduce reads later.
 * reduce pickles a property accessor of the package by the path to it on its class. Every other
 * builtin goes to the earlier reduction or to its own __reduce__.
 */
#include "modules/common/pickling.hpp"

#include <string>

#include "modules/common/caller_access.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

PyObject* g_attrgetter = nullptr;  // operator.attrgetter
PyObject* g_previous = nullptr;    // the reduction of builtins registered before, or null

// Only a string __module__ that starts with "kestrum." counts; a missing or non-string one rejects
// the accessor.
bool of_the_package(const CallerObject& function) {
  CallerObject module = function.attr("__module__");
  return module.is_str() && utf8(module).starts_with("kestrum.");
}

py::object reduce(Call& call) {
  const CallerObject& function = call[0];
  const char* role = private_api::accessor_role(CallerAccess::ptr(function));
  if (role != nullptr && of_the_package(function)) {
    // The builtin's name is the property's name, so the getter of property "balance" gives path
    // "balance.fget", and unpickling runs attrgetter("balance.fget")(cls) with cls its __self__.
    std::string path = utf8(function.attr("__name__")) + "." + role;
    CallerObject load = CallerObject(py::handle(g_attrgetter)).call(text(path));
    return py::make_tuple(load.pass_on(), py::make_tuple(function.attr("__self__").pass_on()));
  }
  if (g_previous != nullptr) return CallerObject(py::handle(g_previous)).call(function).pass_on();
  return function.call_method("__reduce__").pass_on();
}

}  // namespace

void install_accessor_pickling(py::module_& m) {
  g_attrgetter = py::object(import_or_park("operator").attr("attrgetter")).release().ptr();
  CallerObject copyreg = import_or_park("copyreg");
  py::handle builtin(reinterpret_cast<PyObject*>(&PyCFunction_Type));
  CallerObject previous = copyreg.attr("dispatch_table").call_method("get", builtin);
  // Kept only when copyreg already had an entry for builtins, so that entry still decides for
  // builtins this reduction declines.
  if (!previous.is_none()) g_previous = previous.pass_on().release().ptr();
  copyreg.call_method("pickle", builtin,
                      module_function(m, Signature("_reduce_builtin", {P("function")}), &reduce,
                                      "How a builtin pickles: the package's property accessors as themselves."));
}

}  // namespace kestrum::py_api
