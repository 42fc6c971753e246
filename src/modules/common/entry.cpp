#include "modules/common/entry.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "modules/common/function.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

// The record of one function the library made; lives as long as the
// process, as its definition does (function.hpp).
struct Builtin {
  std::string name, doc;
  SharedSignature sig;
  FunctionBody body;  // a function's: no self
  FastBody fast = nullptr;
  SelfCheck self;  // an accessor's: its instance first among the arguments
  MethodBody method_body;
  FastMethodBody method_fast = nullptr;
  bool init = false;  // a constructor: a built instance is left as it is
};

// Runs a call inside the last guard, so that a thread the interpreter ends in
// it parks and never returns into Python (where no park point inside
// stopped it first), with the collector held off; its errors become the
// Python error through the registered translators.
template <class F>
PyObject* guarded(F&& f) {
  collector::HeldOff held_off;
  return last_guard([&]() -> PyObject* {
    try {
      return f();
    } catch (py::error_already_set& e) { e.restore(); } catch (const std::exception&) {
      private_api::translate_current_exception();
    }
    return nullptr;
  });
}

// What a call handed an accessor that its class cannot take as instance:
// the message the class's accessors have always given, with the arguments
// as their repr() shows them (which may be the caller's Python code).
[[noreturn]] void wrong_self(const Builtin& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string invoked;
  for (Py_ssize_t i = 0; i < nargs; ++i) invoked += (i ? ", " : "") + CallerObject(py::handle(args[i])).repr();
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
    if (key == nullptr) throw_error_already_set();
    invoked += (k ? ", " : "; kwargs: ") + std::string(key) + "=" + CallerObject(py::handle(args[nargs + k])).repr();
  }
  throw py::type_error("(): incompatible function arguments. The following argument types are supported:\n    1. " +
                       b.self.expected + "\n\nInvoked with: " + invoked);
}

// The body of method b on `self`, an instance of its class.
PyObject* run_method(const Builtin& b, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallerObject instance{py::handle(self)};
  if (b.method_fast != nullptr) {
    Call call = b.sig->bind(args, nargs, kwnames);
    return b.method_fast(instance, call).release().ptr();
  }
  private_api::CallTemporaries temporaries;
  Call call = b.sig->bind(args, nargs, kwnames);
  return b.method_body(instance, call).release().ptr();
}

// The entry of a function: self (a module, a class, or none) is not its.
PyObject* call_function(const void* record, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto& b = *static_cast<const Builtin*>(record);
  return guarded([&]() -> PyObject* {
    if (b.fast != nullptr) {
      Call call = b.sig->bind(args, nargs, kwnames);
      return b.fast(call).release().ptr();
    }
    private_api::CallTemporaries temporaries;
    Call call = b.sig->bind(args, nargs, kwnames);
    return b.body(call).release().ptr();
  });
}

// The entry of a method or class method: the interpreter has checked self.
PyObject* call_method(const void* record, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto& b = *static_cast<const Builtin*>(record);
  return guarded([&]() -> PyObject* {
    if (b.init && private_api::instance_built(self, b.self.type)) return Py_NewRef(Py_None);
    return run_method(b, self, args, nargs, kwnames);
  });
}

// The entry of an accessor, a builtin of its class: its instance comes
// first among the arguments, checked here.
PyObject* call_accessor(const void* record, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto& b = *static_cast<const Builtin*>(record);
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(b.self.type.ptr());
    if (nargs == 0 || (type != nullptr && !PyObject_TypeCheck(args[0], type))) wrong_self(b, args, nargs, kwnames);
    return run_method(b, args[0], args + 1, nargs - 1, kwnames);
  });
}

// b's definition, with the entry `call`; b lives as long as the process.
PyMethodDef* define(std::unique_ptr<Builtin> b, EntryCall call) {
  PyMethodDef* def = define_function(b->name, b->doc, call, b.get());
  b.release();
  return def;
}

py::object module_name(const char* module) { return module ? py::object(py::str(module)) : py::object(); }

py::object new_function(py::module_& m, Signature sig, FunctionBody body, FastBody fast, std::string_view doc_body) {
  auto b = std::make_unique<Builtin>();
  b->name = sig.name();
  b->doc = sig.doc(doc_body);
  b->sig = shared(std::move(sig));
  b->body = std::move(body);
  b->fast = fast;
  return builtin_function(define(std::move(b), &call_function), m, m.attr("__name__"));
}

// A method of cls: a method descriptor, or a class-method descriptor.
py::object new_method(py::handle cls, SharedSignature sig, MethodBody body, FastMethodBody fast, std::string doc,
                      bool class_method = false, bool init = false) {
  auto b = std::make_unique<Builtin>();
  // A constructor is found as __init__, whatever its signature's name (the
  // class's, in the messages of a wrong call): Python reads its text
  // signature only under the name it is looked up by.
  b->name = init ? "__init__" : sig->name();
  b->doc = std::move(doc);
  b->sig = std::move(sig);
  b->self = SelfCheck{cls, {}};
  b->method_body = std::move(body);
  b->method_fast = fast;
  b->init = init;
  PyMethodDef* def = define(std::move(b), &call_method);
  return class_method ? class_method_descriptor(cls, def) : method_descriptor(cls, def);
}

}  // namespace

py::object module_function(py::module_& m, Signature sig, FunctionBody body, std::string_view doc_body) {
  return new_function(m, std::move(sig), std::move(body), nullptr, doc_body);
}

py::object fast_function(py::module_& m, Signature sig, FastBody body, std::string_view doc_body) {
  return new_function(m, std::move(sig), {}, body, doc_body);
}

py::object function_object(py::handle cls, const char* module, Signature sig, FunctionBody body, std::string doc) {
  auto b = std::make_unique<Builtin>();
  b->name = sig.name();
  b->doc = std::move(doc);
  b->sig = shared(std::move(sig));
  b->body = std::move(body);
  return builtin_function(define(std::move(b), &call_function), cls, module_name(module));
}

py::object method_function(py::handle cls, SharedSignature sig, MethodBody body, std::string doc) {
  return new_method(cls, std::move(sig), std::move(body), nullptr, std::move(doc));
}

py::object fast_method_function(py::handle cls, SharedSignature sig, FastMethodBody body, std::string doc) {
  return new_method(cls, std::move(sig), {}, body, std::move(doc));
}

py::object class_method_function(py::handle cls, SharedSignature sig, MethodBody body, std::string doc) {
  return new_method(cls, std::move(sig), std::move(body), nullptr, std::move(doc), true);
}

py::object accessor_function(py::handle cls, SelfCheck self, SharedSignature sig, MethodBody body, std::string doc) {
  auto b = std::make_unique<Builtin>();
  b->name = sig->name();
  b->doc = std::move(doc);
  b->sig = std::move(sig);
  b->self = std::move(self);
  b->method_body = std::move(body);
  return builtin_function(define(std::move(b), &call_accessor), cls, py::str(entry_detail::module_of(cls)));
}

namespace entry_detail {

std::string module_of(py::handle cls) { return py::str(cls.attr("__module__")); }

std::string class_qualname(py::handle cls) { return py::str(cls.attr("__qualname__")); }

std::string qualified_name(py::handle cls) { return module_of(cls) + "." + class_qualname(cls); }

void set_method(py::handle cls, const std::string& name, py::object method) {
  if (PyObject_SetAttrString(cls.ptr(), name.c_str(), method.ptr()) < 0) throw_error_already_set();
}

void set_init(py::handle cls, SharedSignature sig, std::function<void(PyObject* self, Call&)> build, std::string doc) {
  MethodBody body = [build = std::move(build)](const CallerObject& self, Call& call) {
    build(CallerAccess::ptr(self), call);
    return py::none();
  };
  set_method(cls, "__init__", new_method(cls, std::move(sig), std::move(body), nullptr, std::move(doc), false, true));
}

namespace {

// A property's getter or setter, a builtin of its class named after the
// property; a wrong instance gets the binding library's message, which
// names no function.
py::object accessor(py::handle cls, const char* name, MethodBody body, bool setter) {
  Signature sig(class_qualname(cls) + "." + name, setter ? std::vector<Param>{P("value")} : std::vector<Param>{});
  std::string expected = "(arg0: " + qualified_name(cls) + (setter ? ", arg1: object) -> None" : ") -> object");
  return accessor_function(cls, SelfCheck{cls, std::move(expected)}, shared(std::move(sig.bound_to_self())),
                           std::move(body), {});
}

}  // namespace

py::object getter_function(py::handle cls, const char* name, MethodBody get) {
  return accessor(cls, name, std::move(get), false);
}

py::object setter_function(py::handle cls, const char* name, MethodBody set) {
  return accessor(cls, name, std::move(set), true);
}

void set_property(py::handle cls, const char* name, py::object getter, py::object setter, const char* doc) {
  py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
  py::object made = property(getter, setter ? setter : py::none(), py::none(), py::str(doc ? doc : ""));
  if (PyObject_SetAttrString(cls.ptr(), name, made.ptr()) < 0) throw_error_already_set();
}

}  // namespace entry_detail

}  // namespace kestrum::py_api
