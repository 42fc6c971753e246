#include "modules/common/entry.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

// One builtin the library made; lives as long as the process (the builtin
// keeps a raw pointer to its PyMethodDef).
struct Builtin {
  std::string name, doc;
  SharedSignature sig;
  FunctionBody body;  // a function's: no self
  FastBody fast = nullptr;
  bool takes_self = false;  // a method's: self first
  SelfCheck self;
  MethodBody method_body;
  FastMethodBody method_fast = nullptr;
  bool init = false;         // a constructor: a built instance is left as it is
  std::string message_name;  // the name a wrong self's message gives
};

// The PyMethodDef of a builtin and the builtin it belongs to: the entry
// finds one from the other.
struct Def {
  PyMethodDef def;
  const Builtin* builtin;
};

// Runs a call inside run_or_park, so that a thread the interpreter ends in
// it parks and never returns into Python; its errors become the Python
// error through the registered translators.
template <class F>
PyObject* guarded(F&& f) {
  return run_or_park([&]() -> PyObject* {
    try {
      return f();
    } catch (py::error_already_set& e) { e.restore(); } catch (const std::exception&) {
      private_api::translate_current_exception();
    }
    return nullptr;
  });
}

// What a call handed a method that its class cannot take as self: the
// message the class's methods have always given, with the arguments as
// their repr() shows them (which may be the caller's Python code).
[[noreturn]] void wrong_self(const Builtin& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (b.init) throw py::type_error("__init__(self, ...) called with invalid or missing `self` argument");
  std::string invoked;
  for (Py_ssize_t i = 0; i < nargs; ++i) invoked += (i ? ", " : "") + CallerObject(py::handle(args[i])).repr();
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
    if (key == nullptr) throw py::error_already_set();
    invoked += (k ? ", " : "; kwargs: ") + std::string(key) + "=" + CallerObject(py::handle(args[nargs + k])).repr();
  }
  throw py::type_error(b.message_name +
                       "(): incompatible function arguments. The following argument types are supported:\n    1. " +
                       b.self.expected + "\n\nInvoked with: " + invoked);
}

PyObject* call_function(const Builtin& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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

PyObject* call_method(const Builtin& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(b.self.type.ptr());
    if (nargs == 0 || (type != nullptr && !PyObject_TypeCheck(args[0], type))) wrong_self(b, args, nargs, kwnames);
    if (b.init && private_api::instance_built(args[0], b.self.type)) return Py_NewRef(Py_None);
    CallerObject self{py::handle(args[0])};
    if (b.method_fast != nullptr) {
      Call call = b.sig->bind(args + 1, nargs - 1, kwnames);
      return b.method_fast(self, call).release().ptr();
    }
    private_api::CallTemporaries temporaries;
    Call call = b.sig->bind(args + 1, nargs - 1, kwnames);
    return b.method_body(self, call).release().ptr();
  });
}

// The vectorcall of every builtin the library makes.
PyObject* entry(PyObject* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Builtin& b = *reinterpret_cast<const Def*>(private_api::method_def_of(function))->builtin;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  return b.takes_self ? call_method(b, args, nargs, kwnames) : call_function(b, args, nargs, kwnames);
}

// What the method table says is the function: only ever reached through
// the vectorcall above, which every call takes (tp_call included).
PyObject* unreachable(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  PyErr_SetString(PyExc_SystemError, "a function of the library called without its entry");
  return nullptr;
}

// The builtin of b: `self` its __self__ (a module, a class, or none), module
// its __module__ (a str, or null).
py::object make(std::unique_ptr<Builtin> b, py::handle self, py::handle module) {
  auto* def = new Def{{}, b.get()};
  def->def.ml_name = b->name.c_str();
  def->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unreachable));
  def->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  def->def.ml_doc = b->doc.empty() ? nullptr : b->doc.c_str();
  auto fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def->def, self.ptr(), module.ptr()));
  if (!fn) throw py::error_already_set();
  private_api::set_vectorcall(fn.ptr(), &entry);
  b.release();  // lives as long as the process, as its def does
  return fn;
}

py::object module_name(const char* module) { return module ? py::object(py::str(module)) : py::object(); }

py::object instance_method(py::object function) {
  auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
  if (!method) throw py::error_already_set();
  return method;
}

py::object new_function(py::module_& m, Signature sig, FunctionBody body, FastBody fast, std::string_view doc_body) {
  auto b = std::make_unique<Builtin>();
  b->name = sig.name();
  b->doc = sig.doc(doc_body);
  b->sig = shared(std::move(sig));
  b->body = std::move(body);
  b->fast = fast;
  return make(std::move(b), m, m.attr("__name__"));
}

py::object new_method(const char* module, SelfCheck self, SharedSignature sig, MethodBody body, FastMethodBody fast,
                      std::string doc, bool init = false) {
  auto b = std::make_unique<Builtin>();
  b->name = sig->name();
  b->message_name = b->name;
  b->doc = std::move(doc);
  b->sig = std::move(sig);
  b->takes_self = true;
  b->self = std::move(self);
  b->method_body = std::move(body);
  b->method_fast = fast;
  b->init = init;
  py::handle owner = b->self.type ? b->self.type : py::none();
  return make(std::move(b), owner, module_name(module));
}

}  // namespace

py::object module_function(py::module_& m, Signature sig, FunctionBody body, std::string_view doc_body) {
  return new_function(m, std::move(sig), std::move(body), nullptr, doc_body);
}

py::object fast_function(py::module_& m, Signature sig, FastBody body, std::string_view doc_body) {
  return new_function(m, std::move(sig), {}, body, doc_body);
}

py::object function_object(const char* module, Signature sig, FunctionBody body, std::string doc) {
  auto b = std::make_unique<Builtin>();
  b->name = sig.name();
  b->doc = std::move(doc);
  b->sig = shared(std::move(sig));
  b->body = std::move(body);
  return make(std::move(b), py::none(), module_name(module));
}

py::object method_function(const char* module, SelfCheck self, SharedSignature sig, MethodBody body, std::string doc) {
  return new_method(module, std::move(self), std::move(sig), std::move(body), nullptr, std::move(doc));
}

py::object method_function(const char* module, SelfCheck self, SharedSignature sig, FastMethodBody body,
                           std::string doc) {
  return new_method(module, std::move(self), std::move(sig), {}, body, std::move(doc));
}

py::object method_object(const char* module, SelfCheck self, SharedSignature sig, MethodBody body, std::string doc) {
  return instance_method(method_function(module, std::move(self), std::move(sig), std::move(body), std::move(doc)));
}

namespace entry_detail {

std::string module_of(py::handle cls) { return py::str(cls.attr("__module__")); }

std::string qualified_name(py::handle cls) { return module_of(cls) + "." + std::string(py::str(cls.attr("__qualname__"))); }

SelfCheck instance_of(py::handle cls) {
  return SelfCheck{cls, "(self: " + qualified_name(cls) + ", *args, **kwargs) -> object"};
}

void set_method(py::handle cls, const std::string& name, py::object method) {
  if (PyObject_SetAttrString(cls.ptr(), name.c_str(), method.ptr()) < 0) throw py::error_already_set();
}

void set_init(py::handle cls, SharedSignature sig, std::function<void(PyObject* self, Call&)> build, std::string doc) {
  MethodBody body = [build = std::move(build)](const CallerObject& self, Call& call) {
    build(CallerAccess::ptr(self), call);
    return py::none();
  };
  std::string module = module_of(cls);
  py::object fn = new_method(module.c_str(), instance_of(cls), std::move(sig), std::move(body), nullptr,
                             std::move(doc), true);
  set_method(cls, "__init__", instance_method(std::move(fn)));
}

namespace {

std::string class_qualname(py::handle cls) { return py::str(cls.attr("__qualname__")); }

// A property's getter and setter: functions of no name, as the binding
// library's were, whose wrong self gets its message.
py::object accessor(py::handle cls, const char* name, MethodBody body, bool setter) {
  Signature sig(class_qualname(cls) + "." + name, setter ? std::vector<Param>{P("value")} : std::vector<Param>{});
  std::string expected = "(arg0: " + qualified_name(cls) + (setter ? ", arg1: object) -> None" : ") -> object");
  auto b = std::make_unique<Builtin>();
  b->name = name;
  b->sig = shared(std::move(sig.bound_to_self()));
  b->takes_self = true;
  b->self = SelfCheck{cls, std::move(expected)};
  b->method_body = std::move(body);
  return make(std::move(b), cls, py::str(module_of(cls)));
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
  if (PyObject_SetAttrString(cls.ptr(), name, made.ptr()) < 0) throw py::error_already_set();
}

}  // namespace entry_detail

}  // namespace kestrum::py_api
