#include "modules/common/fastcall.hpp"

#include <stdexcept>
#include <string>

#include "modules/common/private_api.hpp"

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
  } catch (py::error_already_set& e) { e.restore(); } catch (...) {
    private_api::translate_current_exception();
  }
  return nullptr;
}

}  // namespace

namespace detail {

// One fast method; lives as long as the process, as its class does.
struct FastMethod {
  std::shared_ptr<const Signature> sig;
  py::object fallback;  // pybind11's function
  PyMethodDef def{};
};

FastMethod* install_fast_method(py::handle cls, const char* name, std::shared_ptr<const Signature> sig,
                                MethodEntry entry) {
  py::object attr = private_api::class_dict_item(cls, name);
  if (!PyInstanceMethod_Check(attr.ptr())) throw std::logic_error(std::string("not a pybind11 method: ") + name);
  PyObject* func = PyInstanceMethod_GET_FUNCTION(attr.ptr());
  if (!PyCFunction_Check(func)) throw std::logic_error(std::string("not a pybind11 method: ") + name);
  auto* m = new FastMethod{std::move(sig), py::reinterpret_borrow<py::object>(func), {}};
  const PyMethodDef* original = private_api::method_def_of(func);
  m->def.ml_name = original->ml_name;
  m->def.ml_doc = original->ml_doc;
  m->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
  m->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  py::object module = m->fallback.attr("__module__");
  auto fast = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&m->def, PyCFunction_GET_SELF(func), module.ptr()));
  if (!fast) throw py::error_already_set();
  auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fast.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, method);
  return m;
}

PyObject* call_fast_method(const FastMethod& method, FastMethodBody body, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  const Py_ssize_t given = PyVectorcall_NARGS(nargs);
  if (given == 0) return PyObject_Vectorcall(method.fallback.ptr(), args, 0, kwnames);
  try {
    private_api::CallTemporaries temporaries;
    Call call = method.sig->bind(args + 1, given - 1, kwnames);
    return body(args[0], call).release().ptr();
  } catch (py::error_already_set& e) { e.restore(); } catch (...) {
    private_api::translate_current_exception();
  }
  return nullptr;
}

}  // namespace detail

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
