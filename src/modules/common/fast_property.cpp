#include "modules/common/fast_property.hpp"

#include "modules/common/private_api.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api::fast_property_detail {

namespace {

PyObject* trampoline(PyObject* self, PyObject* obj) {
  auto* g = static_cast<Getter*>(PyCapsule_GetPointer(self, nullptr));
  const void* value = nullptr;
  if (Py_TYPE(obj) == g->type) value = private_api::instance_value(obj);
  if (!value) return PyObject_CallOneArg(g->slow.ptr(), obj);
  // A thread the interpreter ends in here parks: it must not return into
  // Python.
  return last_guard([&]() -> PyObject* {
    try {
      return g->call(value, g->get).release().ptr();
    } catch (const std::exception&) { private_api::translate_current_exception(); }
    return nullptr;
  });
}

}  // namespace

void install(py::handle cls, const char* name, Getter* g, const char* doc) {
  g->def.ml_name = name;
  g->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline));
  g->def.ml_flags = METH_O;
  g->def.ml_doc = nullptr;
  auto self = py::reinterpret_steal<py::object>(PyCapsule_New(g, nullptr, nullptr));
  if (!self) throw py::error_already_set();
  auto fget = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&g->def, self.ptr(), nullptr));
  if (!fget) throw py::error_already_set();
  py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
  py::setattr(cls, name, property(fget, py::none(), py::none(), py::str(doc ? doc : "")));
}

}  // namespace kestrum::py_api::fast_property_detail
