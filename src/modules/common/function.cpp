#include "modules/common/function.hpp"

#include <structmember.h>

#include <cstddef>
#include <optional>

#include "core/host_types.hpp"

namespace kestrum::py_api {

namespace {

// What Python reads off a builtin's docstring: the text signature, when the
// text begins with "name(...)\n--\n\n" (the last part of a dotted name),
// and the text after that header; else no signature and the whole text.
struct Doc {
  std::optional<std::string_view> signature;
  std::string_view body;
};

Doc split_doc(std::string_view name, std::string_view doc) {
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  if (!doc.starts_with(name) || doc.size() == name.size() || doc[name.size()] != '(') return {{}, doc};
  constexpr std::string_view kEnd = ")\n--\n\n";
  for (size_t at = name.size(); at < doc.size(); ++at) {
    std::string_view rest = doc.substr(at);
    if (rest.starts_with(kEnd)) return {doc.substr(name.size(), at + 1 - name.size()), rest.substr(kEnd.size())};
    if (rest.starts_with("\n\n")) break;
  }
  return {{}, doc};
}

py::object text_or_none(std::optional<std::string_view> text) {
  if (!text || text->empty()) return py::none();
  return py::str(text->data(), text->size());
}

LibraryFunction* as_function(PyObject* self) { return reinterpret_cast<LibraryFunction*>(self); }

void dealloc(PyObject* self) {
  LibraryFunction* f = as_function(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  // The function's own texts: strs, whose release runs no Python code.
  for (PyObject* text : {f->name, f->qualname, f->module, f->doc, f->text_signature}) Py_XDECREF(text);
  Py_TYPE(self)->tp_free(self);
}

PyObject* repr(PyObject* self) { return PyUnicode_FromFormat("<function %U>", as_function(self)->qualname); }

// Bound as a function written in Python is: itself when looked up on the
// class, a bound method on an instance.
PyObject* bind(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// Pickled as a function written in Python is: by its module and qualname.
PyObject* reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMemberDef kMembers[] = {
    {"__name__", T_OBJECT, offsetof(LibraryFunction, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(LibraryFunction, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(LibraryFunction, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(LibraryFunction, doc), READONLY, nullptr},
    {"__text_signature__", T_OBJECT, offsetof(LibraryFunction, text_signature), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef kMethods[] = {
    {"__reduce__", &reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* make_class() {
  static PyTypeObject cls{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&cls), 1);
  cls.tp_name = "kestrum.function";
  cls.tp_doc = "A function or method of the kestrum package.";
  cls.tp_basicsize = sizeof(LibraryFunction);
  cls.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  cls.tp_vectorcall_offset = offsetof(LibraryFunction, vectorcall);
  cls.tp_call = PyVectorcall_Call;
  cls.tp_dealloc = dealloc;
  cls.tp_repr = repr;
  cls.tp_descr_get = bind;
  cls.tp_members = kMembers;
  cls.tp_methods = kMethods;
  cls.tp_weaklistoffset = offsetof(LibraryFunction, weakrefs);
  if (PyType_Ready(&cls) < 0) throw py::error_already_set();
  return &cls;
}

}  // namespace

py::handle library_function_type() {
  // Made under the GIL, by a module's set-up.
  void*& shared = host_types::function_class();
  if (shared == nullptr) shared = make_class();
  return py::handle(static_cast<PyObject*>(shared));
}

py::object new_library_function(vectorcallfunc call, const void* record, std::string_view name,
                                std::string_view qualname, py::handle module, std::string_view doc) {
  auto* cls = reinterpret_cast<PyTypeObject*>(library_function_type().ptr());
  Doc split = split_doc(name, doc);
  py::object texts[] = {py::str(name.data(), name.size()), py::str(qualname.data(), qualname.size()),
                        module ? py::reinterpret_borrow<py::object>(module) : py::none(), text_or_none(split.body),
                        text_or_none(split.signature)};
  LibraryFunction* f = PyObject_New(LibraryFunction, cls);
  if (f == nullptr) throw py::error_already_set();
  f->vectorcall = call;
  f->record = record;
  f->name = texts[0].release().ptr();
  f->qualname = texts[1].release().ptr();
  f->module = texts[2].release().ptr();
  f->doc = texts[3].release().ptr();
  f->text_signature = texts[4].release().ptr();
  f->weakrefs = nullptr;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace kestrum::py_api
