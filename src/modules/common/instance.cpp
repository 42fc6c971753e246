#include "modules/common/instance.hpp"

#include <pybind11/pybind11.h>

#include "modules/common/private_api.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

// Takes the place of the allocation pybind11 makes for an instance whose
// C++ object was never built.
void* refuse_unbuilt(size_t) { throw py::type_error("object is not initialized"); }

}  // namespace

void guard_unbuilt_instances(const char* module) { private_api::replace_unbuilt_allocation(module, &refuse_unbuilt); }

}  // namespace kestrum::py_api
