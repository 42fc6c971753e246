#include "modules/common/instance.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "modules/common/entry.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

// Takes the place of the allocation pybind11 makes for an instance whose
// C++ object was never built.
void* refuse_unbuilt(size_t) { throw py::type_error("object is not initialized"); }

#if PY_VERSION_HEX >= 0x030D0000
// "($self, a, b=1)" -> "(a, b=1)"; empty where the text has no $self.
std::string without_self(std::string_view text) {
  constexpr std::string_view self = "($self";
  if (!text.starts_with(self)) return {};
  text.remove_prefix(self.size());
  if (text.starts_with(", /")) text.remove_prefix(3);
  if (text.starts_with(", ")) text.remove_prefix(2);
  return "(" + std::string(text);
}

// From 3.13 on, inspect binds a class's own __init__ (or its metaclass's
// __call__) to the class itself before it reads the signature, which a
// method descriptor refuses with TypeError: every constructor of the
// package is one, as is the key ring's metaclass's __call__. 3.13's
// inspect reads a class's __signature__ first, also as text: the class
// carries one that gives what its constructor takes, without self, for
// itself and for subclasses that keep that constructor; a subclass with
// an __init__ of its own finds none (AttributeError), and inspect reads
// that __init__ as usual.
struct ConstructorSignature {
  PyObject_HEAD
  PyObject* method;  // the constructor (a method descriptor), borrowed: its class keeps it
  PyObject* text;
};

// The method a call of `cls` runs: its metaclass's __call__ where that is
// the metaclass's own, else its __init__.
PyObject* constructor_of(PyTypeObject* cls) {
  PyObject* call = private_api::type_lookup(Py_TYPE(cls), py::str("__call__").ptr());
  if (call != nullptr && Py_IS_TYPE(call, &PyMethodDescr_Type)) return call;
  return private_api::type_lookup(cls, py::str("__init__").ptr());
}

PyObject* constructor_signature_get(PyObject* self, PyObject* obj, PyObject* type) {
  auto* shown = reinterpret_cast<ConstructorSignature*>(self);
  if (obj == nullptr && type != nullptr && PyType_Check(type) &&
      constructor_of(reinterpret_cast<PyTypeObject*>(type)) == shown->method)
    return Py_NewRef(shown->text);
  PyErr_SetString(PyExc_AttributeError, "__signature__");
  return nullptr;
}

void constructor_signature_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<ConstructorSignature*>(self)->text);
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* constructor_signature_type() {
  static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(&constructor_signature_get)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(&constructor_signature_dealloc)},
                                {0, nullptr}};
  static PyType_Spec spec = {"kestrum._ConstructorSignature", sizeof(ConstructorSignature), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  static PyObject* type = nullptr;  // made once, with the GIL, kept for the process
  if (type == nullptr) {
    type = PyType_FromSpec(&spec);
    if (type == nullptr) throw_error_already_set();
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

void show_constructor_signature(py::handle cls) {
  PyObject* method = constructor_of(reinterpret_cast<PyTypeObject*>(cls.ptr()));
  if (method == nullptr || !Py_IS_TYPE(method, &PyMethodDescr_Type)) return;
  py::object text = py::getattr(method, "__text_signature__", py::none());
  if (!py::isinstance<py::str>(text)) return;
  const std::string shown = without_self(text.cast<std::string>());
  if (shown.empty()) return;
  PyTypeObject* type = constructor_signature_type();
  auto descriptor = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
  if (!descriptor) throw_error_already_set();
  auto* made = reinterpret_cast<ConstructorSignature*>(descriptor.ptr());
  made->method = method;
  made->text = py::str(shown).release().ptr();
  if (PyObject_SetAttrString(cls.ptr(), "__signature__", descriptor.ptr()) != 0) throw_error_already_set();
}
#else
}  // namespace

void show_constructor_signature(py::handle) {}
#endif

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
    show_constructor_signature(cls);
  }
}

}  // namespace kestrum::py_api
