/*
 * Hands out entry points for the library's functions: define_function takes the next free slot,
 * records the call, the record and the PyMethodDef there, and points the definition at the
 * compile-time entry of that index. The descriptor and builtin makers then wrap the definition in
 * the interpreter's objects. is_library_function recognizes a function by finding its PyMethodDef
 * among the used slots.
 */
#include "modules/common/function.hpp"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "modules/common/caller_access.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

struct Definition {
  PyMethodDef def{};
  std::string name, doc;
};

struct Slot {
  EntryCall call = nullptr;
  const void* record = nullptr;
  const PyMethodDef* def = nullptr;
};

// Enough for the largest module's functions, accessors and constructors;
// running out is a set-up error that names the cause.
constexpr size_t kEntryPoints = 512;
Slot g_slots[kEntryPoints];
size_t g_slots_used = 0;  // set-ups run under the GIL

// The slot is read at call time, so it must be filled before any object made of its definition is
// called; define_function fills it before returning the definition.
template <size_t I>
PyObject* entry_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Slot& slot = g_slots[I];
  return slot.call(slot.record, self, args, nargs, kwnames);
}

template <size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)> entry_points(std::index_sequence<I...>) {
  return {&entry_point<I>...};
}

constexpr auto kEntries = entry_points(std::make_index_sequence<kEntryPoints>{});

py::object made(PyObject* object) {
  if (object == nullptr) throw_error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

}  // namespace

PyMethodDef* define_function(std::string name, std::string doc, EntryCall call, const void* record) {
  if (g_slots_used == kEntryPoints) throw std::logic_error("more library functions than entry points");
  auto* d = new Definition{{}, std::move(name), std::move(doc)};  // lives as long as the process
  const size_t index = g_slots_used++;
  g_slots[index] = Slot{call, record, &d->def};
  d->def.ml_name = d->name.c_str();
  d->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kEntries[index]));
  d->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  // An empty doc leaves ml_doc null, so the function has no docstring rather than an empty one.
  d->def.ml_doc = d->doc.empty() ? nullptr : d->doc.c_str();
  return &d->def;
}

py::object method_descriptor(py::handle cls, PyMethodDef* def) {
  return made(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
}

py::object class_method_descriptor(py::handle cls, PyMethodDef* def) {
  return made(PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
}

py::object builtin_function(PyMethodDef* def, py::handle self, py::handle module) {
  return made(PyCFunction_NewEx(def, self.ptr(), module.ptr()));
}

bool is_library_function(const CallerObject& object) noexcept {
  PyObject* function = CallerAccess::ptr(object);
  const PyMethodDef* def = nullptr;
  // A bound method and a module function are builtin function objects, and a method reached
  // through its class is a method descriptor; any other object has no definition, which gives
  // false.
  if (PyCFunction_Check(function))
    def = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
  else if (Py_IS_TYPE(function, &PyMethodDescr_Type))
    def = reinterpret_cast<PyMethodDescrObject*>(function)->d_method;
  if (def == nullptr) return false;
  for (size_t i = 0; i < g_slots_used; ++i)
    if (g_slots[i].def == def) return true;
  return false;
}

}  // namespace kestrum::py_api
