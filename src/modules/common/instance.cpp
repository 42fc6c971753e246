#include "modules/common/instance.hpp"

#include <pybind11/pybind11.h>

#include "modules/common/entry.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

// Takes the place of the allocation pybind11 makes for an instance whose
// C++ object was never built.
void* refuse_unbuilt(size_t) { throw py::type_error("object is not initialized"); }

}  // namespace

void guard_unbuilt_instances(const char* module) {
  private_api::replace_unbuilt_allocation(module, &refuse_unbuilt);
  for (py::handle cls : private_api::registered_classes(module)) {
    const std::string name = entry_detail::class_qualname(cls) + "._pybind11_conduit_v1_";
    auto sig = shared(std::move(
        Signature(name, {P("pybind11_platform_abi_id"), P("cpp_type_info_capsule"), P("pointer_kind")}).bound_to_self()));
    py::object conduit = method_function(
        cls, sig,
        [](const CallerObject& self, Call& c) {
          return private_api::cpp_conduit(CallerAccess::handle(self), CallerAccess::handle(c[0]),
                                          CallerAccess::handle(c[1]), CallerAccess::handle(c[2]));
        },
        sig->doc({}, true));
    // An instancemethod, as pybind11 makes it: the binding library finds the
    // method of a class it manages only in that form.
    auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(conduit.ptr()));
    if (!method) throw_error_already_set();
    entry_detail::set_method(cls, "_pybind11_conduit_v1_", std::move(method));
  }
}

}  // namespace kestrum::py_api
