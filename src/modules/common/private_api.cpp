/*
 * Implements the functions private_api.hpp declares, over pybind11's detail namespace, CPython's
 * private API and the C functions of private_api_gc.c. module_definition and exec_module are the
 * two halves of a module's import: the first builds a multi-phase PyModuleDef whose exec slot is
 * the given function, and the second runs the set-up under pybind11's module cache. Both refuse
 * any interpreter other than the main one with ImportError. Most of the other functions forward
 * one call; accessor_role inspects a builtin, its class and the property it finds there.
 */
#include "modules/common/private_api.hpp"

#include <pybind11/detail/exception_translation.h>

#include <string>

#include "modules/common/threads.hpp"

// Defined in private_api_gc.c, which must be compiled as C because it includes CPython's internal
// headers.
extern "C" int* kestrum_private_collector_flag(void);
extern "C" const void* kestrum_private_collector_state(void);
extern "C" int kestrum_private_collecting(const void* state);
extern "C" long long kestrum_private_collections(const void* state);
extern "C" int kestrum_private_collection_behind(const void* state);
extern "C" long long kestrum_private_young_count(const void* state);
extern "C" unsigned long kestrum_private_gil_switches(void);

namespace kestrum::py_api::private_api {

int* collector_flag() noexcept { return kestrum_private_collector_flag(); }

const void* collector_state() noexcept { return kestrum_private_collector_state(); }

bool collecting(const void* state) noexcept { return kestrum_private_collecting(state) != 0; }

long long collections(const void* state) noexcept { return kestrum_private_collections(state); }

bool collection_behind(const void* state) noexcept { return kestrum_private_collection_behind(state) != 0; }

long long young_count(const void* state) noexcept { return kestrum_private_young_count(state); }

unsigned long gil_switches() noexcept { return kestrum_private_gil_switches(); }

void translate_current_exception() { py::detail::try_translate_exceptions(); }

const void* instance_value(PyObject* obj) {
  // value_ptr stays null while only __new__ has run, which is how a caller tells an unbuilt
  // instance.
  return reinterpret_cast<py::detail::instance*>(obj)->get_value_and_holder().value_ptr();
}

py::handle python_object(const void* value, const std::type_info& type) {
  const auto* info = py::detail::get_type_info(type);
  // An unbound type has no type_info, so the lookup is skipped and an empty handle comes back.
  return info ? py::detail::get_object_handle(value, info) : py::handle();
}

namespace {

bool refused_in_subinterpreter() {
  // Any interpreter state other than the main one is refused, whatever kind of subinterpreter it
  // is.
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
  PyErr_SetString(PyExc_ImportError, "kestrum runs in the main interpreter only, not in a subinterpreter");
  return true;
}

}  // namespace

PyObject* module_definition(const char* name, int (*exec)(PyObject*)) {
  if (refused_in_subinterpreter()) return nullptr;
  // pybind11's macro returns null with ImportError when the running Python's minor version differs
  // from the one built against.
  PYBIND11_CHECK_PYTHON_VERSION
  try {
    py::detail::ensure_internals();
    // Both live as long as the process, as the interpreter's module does.
    auto* slots = new py::detail::slots_array(py::detail::init_slots(exec));
    // m_size 0 and no method table: the module gets nothing beyond what the exec slot sets up.
    auto* def =
        new PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots->data(), nullptr, nullptr, nullptr};
    return PyModuleDef_Init(def);
  }
  // pybind11's macro turns a C++ exception thrown here into ImportError, and the function returns
  // null.
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}

int exec_module(PyObject* module, void (*set_up)(py::module_&)) {
  // A legacy subinterpreter of 3.13 has the definition made in the main
  // interpreter: the exec step is where it is seen.
  if (refused_in_subinterpreter()) return -1;
  // A thread the interpreter ends in here parks: it must not return into
  // Python.
  collector::HeldOff held_off;
  return last_guard([&] {
    try {
      py::detail::ensure_internals();
      auto m = py::reinterpret_borrow<py::module_>(module);
      // The cache is keyed by __spec__.name, the module's full name, so a second exec of the same
      // module skips set_up and still returns 0.
      if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
        set_up(m);
        // Cached only after set_up returned without throwing, so a failed set-up runs in full on
        // the next import.
        py::detail::cache_completed_module(m);
      }
      return 0;
    } catch (py::error_already_set& e) { e.restore(); } catch (const std::exception&) {
      py::detail::try_translate_exceptions();
    }
    return -1;
  });
}

py::object default_metaclass() {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
}

bool instance_built(PyObject* self, py::handle cls) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  // instance_registered is set once a constructor stored and registered the C++ object in cls's
  // slot of the instance.
  return inst->get_value_and_holder(py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr())), true)
      .instance_registered();
}

void keep_alive(py::handle nurse, py::handle patient) { py::detail::keep_alive_impl(nurse, patient); }

std::vector<py::handle> registered_classes(const char* module) {
  std::vector<py::handle> out;
  // An exact match on __module__: "kestrum.sepa" does not select a class of "kestrum.sepa.sub",
  // and classes without __module__ are skipped.
  for (auto& [type, infos] : py::detail::get_internals().registered_types_py) {
    py::handle cls(reinterpret_cast<PyObject*>(type));
    if (!py::hasattr(cls, "__module__") || py::str(cls.attr("__module__")).cast<std::string>() != module) continue;
    out.push_back(cls);
  }
  return out;
}

void replace_unbuilt_allocation(const char* module, void* (*allocate)(std::size_t)) {
  auto& registered = py::detail::get_internals().registered_types_py;
  // Every type_info the registry holds for a matching class gets the allocator; classes registered
  // after this call keep pybind11's.
  for (py::handle cls : registered_classes(module))
    for (py::detail::type_info* info : registered[reinterpret_cast<PyTypeObject*>(cls.ptr())])
      info->operator_new = allocate;
}

py::object cpp_conduit(py::handle self, py::handle abi_id, py::handle type_info, py::handle pointer_kind) {
  // The borrows below assume exactly these types, so anything else is refused first with
  // TypeError.
  if (!PyBytes_Check(abi_id.ptr()) || !PyCapsule_CheckExact(type_info.ptr()) || !PyBytes_Check(pointer_kind.ptr()))
    throw py::type_error("_pybind11_conduit_v1_() takes bytes, a capsule and bytes");
  return py::detail::cpp_conduit_method(self, py::reinterpret_borrow<py::bytes>(abi_id),
                                        py::reinterpret_borrow<py::capsule>(type_info),
                                        py::reinterpret_borrow<py::bytes>(pointer_kind));
}

PyObject* new_presized_dict(Py_ssize_t size) { return _PyDict_NewPresized(size); }

PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

const char* accessor_role(PyObject* function) {
  // Only an exact builtin whose self is a class can qualify; a Python function or a bound method
  // of an instance gives null at once.
  if (!PyCFunction_CheckExact(function)) return nullptr;
  PyObject* owner = PyCFunction_GET_SELF(function);
  if (owner == nullptr || !PyType_Check(owner)) return nullptr;
  // The builtin's own name is looked up on its class, so the getter of property "balance" must be
  // named "balance" to be found.
  py::str name(reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_name);
  PyObject* held = type_lookup(reinterpret_cast<PyTypeObject*>(owner), name.ptr());
  // Py_IS_TYPE is an exact check, so a property subclass or any other descriptor found under that
  // name gives null.
  if (held == nullptr || !Py_IS_TYPE(held, &PyProperty_Type)) return nullptr;
  // The class keeps the property, and the property its accessors: letting
  // go of these references frees nothing.
  auto property = py::reinterpret_borrow<py::object>(held);
  for (const char* role : {"fget", "fset"}) {
    auto accessor = py::reinterpret_steal<py::object>(PyObject_GetAttrString(property.ptr(), role));
    if (!accessor) throw py::error_already_set();
    // Identity, not equality, decides: a read-only property has None for fset, which never
    // matches, and its getter answers "fget".
    if (accessor.ptr() == function) return role;
  }
  return nullptr;
}

bool uses_object_new(PyTypeObject* type) { return type->tp_new == PyBaseObject_Type.tp_new; }

PyObject* allocate_instance(PyTypeObject* type) { return type->tp_alloc(type, 0); }

unsigned int type_version(PyTypeObject* type) {
  // Without the valid-tag flag the stored tag may be stale, so 0 is returned and a cache keyed on
  // it must not be trusted.
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace kestrum::py_api::private_api
