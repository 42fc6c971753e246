#include "modules/common/fastcall.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "modules/common/private_api.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

// One module-level function; lives as long as the process (the builtin keeps
// a raw pointer to its PyMethodDef).
struct ModuleFunction {
  Signature sig;
  FastBody fast;      // a plain body: called as it is
  FunctionBody body;  // or one with state, which may cast arguments to C++ types
  std::string name, doc;
  PyMethodDef def{};
};

PyObject* call(const ModuleFunction& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A thread the interpreter ends in here parks: it must not return into
  // Python.
  return run_or_park([&]() -> PyObject* {
    try {
      if (f.fast != nullptr) {
        Call call = f.sig.bind(args, PyVectorcall_NARGS(nargs), kwnames);
        return f.fast(call).release().ptr();
      }
      private_api::CallTemporaries temporaries;
      Call call = f.sig.bind(args, PyVectorcall_NARGS(nargs), kwnames);
      return f.body(call).release().ptr();
    } catch (py::error_already_set& e) { e.restore(); } catch (const std::exception&) {
      private_api::translate_current_exception();
    }
    return nullptr;
  });
}

// A module-level builtin is handed its module as first argument, as Python's
// own are (so that help() and pickle see a function of the module), and
// nothing else that tells it apart from the module's other functions. So
// each function gets an entry point of its own from this fixed set, which
// finds the function in the slot of the same index. Every extension module
// has its own set (this file is linked into each).
constexpr size_t kEntryPoints = 128;
ModuleFunction* g_slots[kEntryPoints];
size_t g_slots_used = 0;  // set-ups run under the GIL

template <size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call(*g_slots[I], args, nargs, kwnames);
}

template <size_t... I>
std::array<PyCFunction, sizeof...(I)> entry_points(std::index_sequence<I...>) {
  return {reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<I>))...};
}

py::object make_function(py::module_& m, std::unique_ptr<ModuleFunction> f, std::string_view doc_body) {
  static const auto entries = entry_points(std::make_index_sequence<kEntryPoints>{});
  if (g_slots_used == kEntryPoints) throw std::logic_error("more module-level functions than entry points");
  f->name = f->sig.name();
  f->doc = f->sig.doc(doc_body);
  f->def.ml_name = f->name.c_str();
  f->def.ml_meth = entries[g_slots_used];
  f->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  f->def.ml_doc = f->doc.c_str();
  PyObject* fn = PyCFunction_NewEx(&f->def, m.ptr(), m.attr("__name__").ptr());
  if (fn == nullptr) throw py::error_already_set();
  g_slots[g_slots_used++] = f.release();
  return py::reinterpret_steal<py::object>(fn);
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
  // A thread the interpreter ends in here parks: it must not return into
  // Python.
  return run_or_park([&]() -> PyObject* {
    try {
      private_api::CallTemporaries temporaries;
      Call call = method.sig->bind(args + 1, given - 1, kwnames);
      return body(args[0], call).release().ptr();
    } catch (py::error_already_set& e) { e.restore(); } catch (const std::exception&) {
      private_api::translate_current_exception();
    }
    return nullptr;
  });
}

}  // namespace detail

py::object fast_function(py::module_& m, Signature sig, FastBody body, std::string_view doc_body) {
  return make_function(m, std::make_unique<ModuleFunction>(ModuleFunction{std::move(sig), body, {}, {}, {}, {}}),
                       doc_body);
}

py::object module_function(py::module_& m, Signature sig, FunctionBody body, std::string_view doc_body) {
  return make_function(
      m, std::make_unique<ModuleFunction>(ModuleFunction{std::move(sig), nullptr, std::move(body), {}, {}, {}}),
      doc_body);
}

}  // namespace kestrum::py_api
