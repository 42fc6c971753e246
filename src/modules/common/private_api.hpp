// Every use of API that its makers do not promise to keep: pybind11's
// internals (its `detail` namespace) and CPython's private functions (`_Py*`),
// struct fields and type slots read or written directly. Nothing outside this
// file and private_api.cpp may use them; the rest of the boundary calls the
// functions below.
//
// The build pins pybind11 and scikit-build-core to the versions these were
// tested with (pyproject.toml, scripts/requirements-dev.txt), and
// requires-python the Pythons whose internal headers the reads of
// private_api_gc.c were checked against. Before raising a pin, run the test
// suites: each entry says what it is needed for and what takes its place if
// a new release breaks it.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <memory>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kestrum::py_api::private_api {
namespace py = pybind11;

// --- pybind11 internals ---

// Sets the Python error for the C++ exception being handled, through the
// translators registered with pybind11 (ours in errors.cpp included), as
// pybind11's own dispatcher does. Needed by the entries that bypass that
// dispatcher (entry.cpp, fast_property). If it breaks: rethrow inside a
// try block that catches each error kind of core/errors.hpp and calls the
// translation of modules/common/errors.cpp directly.
void translate_current_exception();

// Keeps the temporaries made by pybind11's type casters during one call
// alive until the call returns, as the dispatcher does. If it breaks: bind
// only arguments whose casters make no temporaries (the fast paths take
// plain Python objects), and drop it.
using CallTemporaries = py::detail::loader_life_support;

// The C++ value inside a pybind11 instance, or nullptr when the object has
// none yet (made by __new__ alone). Used by fast_property to skip the
// dispatcher for exact instances. If it breaks: fall back to the pybind11
// getter (the slow path already there) for every object.
const void* instance_value(PyObject* obj);

// The Python object that wraps this C++ object of the registered type
// (borrowed), or null. Used to tie a mandate to its debtor's wrapper only
// once, and to find a bank's Python object (a subclass may supply a hook).
// If it breaks: keep a weak-value map from C++ pointer to wrapper in the
// module.
py::handle python_object(const void* value, const std::type_info& type);

// A new instance of the bound class `cls` (whose holder is std::shared_ptr<T>)
// holding `holder`, NOT entered into pybind11's process-wide instance
// registry: for objects that find their one Python object themselves, so
// that making and dropping many of them costs no look-ups in a table as big
// as all the objects alive. Loading the object back to C++ (arguments,
// properties) does not use the registry and works as for any instance. If
// it breaks: py::cast(holder), which registers the instance (the registry
// then finds it, and the object's own link becomes a mere shortcut).
template <class T>
py::object unregistered_instance(py::handle cls, std::shared_ptr<T> holder) {
  auto self = py::reinterpret_steal<py::object>(
      py::detail::make_new_instance(reinterpret_cast<PyTypeObject*>(cls.ptr())));
  if (!self) throw py::error_already_set();
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::value_and_holder v_h = inst->get_value_and_holder();
  v_h.value_ptr() = holder.get();
  new (std::addressof(v_h.holder<std::shared_ptr<T>>())) std::shared_ptr<T>(std::move(holder));
  v_h.set_holder_constructed();
  inst->owned = true;
  return self;
}

// Runs hook(value, instance) for every instance of the bound type T whose
// C++ object is there, right before pybind11 releases its holder (the
// type's dealloc entry, which every instance's destruction goes through).
// Used to drop an object's link to its unregistered Python object. If it
// breaks: keep the link as a weak reference to the Python object instead.
template <class T, void (*Hook)(T& value, PyObject* instance)>
void before_dealloc() {
  static void (*original)(py::detail::value_and_holder&) = nullptr;
  py::detail::type_info* info = py::detail::get_type_info(typeid(T));
  if (!info) throw std::logic_error("type not bound");
  original = info->dealloc;
  info->dealloc = [](py::detail::value_and_holder& v_h) {
    if (v_h.holder_constructed() && v_h.value_ptr()) Hook(*v_h.value_ptr<T>(), reinterpret_cast<PyObject*>(v_h.inst));
    original(v_h);
  };
}

// True when the instance `self` of the bound class `cls` holds its C++
// object already (its __init__ ran). Used by the library's constructors,
// which leave a built instance as it is, as pybind11's do. If it breaks:
// instance_value(self) != nullptr.
bool instance_built(PyObject* self, py::handle cls);

// Builds the C++ object of the instance `self` of the bound class `Cls` from
// what a constructor made (a std::unique_ptr or std::shared_ptr, as
// pybind11's factory constructors take them, whatever the class's holder)
// and registers it, as pybind11's constructors do. Used by the library's
// own constructors (entry.hpp), which bind their arguments themselves. If it
// breaks: bind the constructor with py::init taking (py::args, py::kwargs)
// again and call it from the entry with the checked arguments by position.
template <class Cls, class Made>
void construct(PyObject* self, py::handle cls, Made made) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h =
      inst->get_value_and_holder(py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr())), true);
  py::detail::initimpl::construct<Cls>(v_h, std::move(made), Py_TYPE(self) != v_h.type->type);
}

// Keeps patient alive as long as nurse (the same as py::keep_alive, outside
// a call policy). If it breaks: a weak reference to nurse whose callback
// releases a reference to patient (public API only).
void keep_alive(py::handle nurse, py::handle patient);

// Replaces the allocation pybind11 makes for a not yet built instance, for
// every class registered so far whose __module__ is `module`. Used to turn
// the use of an object made by `Cls.__new__(Cls)` alone into TypeError. If it
// breaks: check for a built value (instance_value) at the top of every
// method instead.
void replace_unbuilt_allocation(const char* module, void* (*allocate)(std::size_t));

// The classes registered with pybind11 whose __module__ is `module`. Used to
// give each what every class of a module gets (instance.hpp). If it breaks:
// keep a list of the module's classes as they are bound.
std::vector<py::handle> registered_classes(const char* module);

// What pybind11's `_pybind11_conduit_v1_` method answers (another binding
// module asking for the C++ object of an instance): self must be an
// instance of a class of ours, the other three as that method takes them
// (bytes, a capsule, bytes). Used by the library's own binding of that
// method, which every class gets through the library's entry. If it breaks:
// leave pybind11's method in place.
py::object cpp_conduit(py::handle self, py::handle abi_id, py::handle type_info, py::handle pointer_kind);

// Runs a module's set-up inside the module cache that PYBIND11_MODULE's own
// exec step keeps (so a module set up twice in one process is set up once),
// refused in a subinterpreter as module_definition is,
// and turns a C++ exception into the Python error through the translators:
// the set-up's own error reaches the importer unchanged. Returns 0, or -1
// with the error set. If it breaks: PYBIND11_MODULE, whose exec step wraps
// every failure in ImportError "initialization failed".
int exec_module(PyObject* module, void (*set_up)(py::module_&));

// The metaclass of pybind11's classes, the base of a metaclass of our own
// (the key ring's). If it breaks: type(cls) of any bound class.
py::object default_metaclass();

// --- CPython private API, fields and slots ---

// A dictionary sized for `size` keys up front (_PyDict_NewPresized). If it
// breaks: PyDict_New, which only grows a few times more.
PyObject* new_presized_dict(Py_ssize_t size);

// What the class lookup of `name` finds along the MRO, borrowed, or nullptr
// (_PyType_Lookup, which also runs the method cache). If it breaks: walk
// type.__mro__ and look into each class's __dict__.
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// "fget" or "fset" when `function` is that accessor of a property: a
// builtin whose __self__ is a class that has, under the builtin's name, a
// property whose getter or setter is this very builtin; else null. Runs no
// Python code (the builtin's fields, the class lookup, the property's
// slots). Used to pickle the package's accessors as themselves
// (pickling.cpp). If it breaks: keep the accessors' class, name and role in
// a table of the core as they are made.
const char* accessor_role(PyObject* function);

// True when instances are made by object.__new__ (the tp_new slot). If it
// breaks: PyType_GetSlot(type, Py_tp_new).
bool uses_object_new(PyTypeObject* type);

// A new, empty instance as object.__new__ allocates it (the tp_alloc slot),
// or nullptr with the Python error set. If it breaks:
// PyType_GetSlot(type, Py_tp_alloc).
PyObject* allocate_instance(PyTypeObject* type);

// The version tag of a class (tp_version_tag; 0 while it is not valid): it
// changes whenever the class or one of its bases is changed, so a value read
// from the class can be cached against it. If it breaks: PyType_Watch
// (3.12 and later), or reading the attribute on every use.
unsigned int type_version(PyTypeObject* type);

// The interpreter's flag behind gc.isenabled() (private_api_gc.c): what
// PyGC_Enable and PyGC_Disable set. The interpreter is the main one (a
// subinterpreter is refused) and lives as long as the process.
int* collector_flag() noexcept;

// The interpreter's collector as a thread without the GIL may look at it
// (private_api_gc.c), a hint only: whether a collection is running, how
// many have ended, and whether the running one falls behind (the objects
// made since it began outnumber those freed by more than the threshold
// that starts the next). `state` is collector_state()'s, asked with the
// GIL.
const void* collector_state() noexcept;
bool collecting(const void* state) noexcept;
long long collections(const void* state) noexcept;
bool collection_behind(const void* state) noexcept;
// The count of objects made since the youngest generation was last
// collected, less those freed: read with the GIL, the thread's own doing
// since it last took the GIL, unless gil_switches() moved meanwhile.
long long young_count(const void* state) noexcept;
// How often the GIL went to another thread than the one that held it last
// (private_api_gc.c; the runtime's GIL up to 3.11, the interpreter's from
// 3.12 on); read with the GIL. If it breaks: answer 0, so that every
// stretch counts, what other threads made meanwhile included (threads that
// made nothing then wait for their collections too).
unsigned long gil_switches() noexcept;

// The definition of the extension module `name` whose exec step is `exec`,
// as pybind11's entry point makes it (its version check, internals and
// slots); null with ImportError set where the module cannot be set up. In a
// subinterpreter the binding library's internals, and the thread states the
// boundary keeps, would take the main interpreter's GIL state for the
// thread's and wait for good: the import fails at once instead. If it
// breaks: PYBIND11_MODULE_PYINIT, with the check before it.
PyObject* module_definition(const char* name, int (*exec)(PyObject*));

// True once the interpreter has begun to finalize (_Py_IsFinalizing up to
// 3.12, public as Py_IsFinalizing from 3.13 on): from then on
// PyGILState_Check may answer yes on a thread without the GIL. Used before
// releasing a caller's object on the spot. If it breaks: always queue such
// objects.
bool finalizing() noexcept;

}  // namespace kestrum::py_api::private_api
