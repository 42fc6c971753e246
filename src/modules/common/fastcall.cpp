#include "modules/common/fastcall.hpp"

#include <pybind11/detail/exception_translation.h>

#include <string>

namespace kestrum::py_api {

namespace {

// One bound function; lives as long as the process (builtins keep a raw
// pointer to their PyMethodDef).
struct FastFunction {
  Signature sig;
  FastBody body;
  std::string name, doc;
  PyMethodDef def{};
};

PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* f = static_cast<FastFunction*>(PyCapsule_GetPointer(self, nullptr));
  try {
    Call call = f->sig.bind(args, PyVectorcall_NARGS(nargs), kwnames);
    return f->body(call).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

}  // namespace

py::object fast_function(py::module_& m, Signature sig, FastBody body, std::string_view doc_body) {
  auto* f = new FastFunction{std::move(sig), body, {}, {}, {}};
  f->name = f->sig.name();
  f->doc = f->sig.doc(doc_body);
  f->def.ml_name = f->name.c_str();
  f->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline));
  f->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  f->def.ml_doc = f->doc.c_str();
  auto self = py::reinterpret_steal<py::object>(PyCapsule_New(f, nullptr, nullptr));
  if (!self) throw py::error_already_set();
  PyObject* fn = PyCFunction_NewEx(&f->def, self.ptr(), m.attr("__name__").ptr());
  if (fn == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fn);
}

}  // namespace kestrum::py_api
