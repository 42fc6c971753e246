#include "modules/common/entry.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "modules/common/function.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

// The record of one function the library made (a module's builtin, or a
// library function); lives as long as the process (a builtin keeps a raw
// pointer to its PyMethodDef, a library function to its record).
struct Builtin {
  PyMethodDef def{};  // a module-level builtin's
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

// Runs a call inside the last guard, so that a thread the interpreter ends in
// it parks and never returns into Python (where no park point inside
// stopped it first); its errors become the Python error through the
// registered translators.
template <class F>
PyObject* guarded(F&& f) {
  return last_guard([&]() -> PyObject* {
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

PyObject* dispatch(const Builtin& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b.takes_self ? call_method(b, args, nargs, kwnames) : call_function(b, args, nargs, kwnames);
}

// The entry of a library function (function.hpp), which holds its record.
PyObject* entry(PyObject* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return dispatch(*static_cast<const Builtin*>(record_of(function)), args, PyVectorcall_NARGS(nargsf), kwnames);
}

// A module-level builtin is handed its module as __self__, as Python's own
// are (so that help() and pickle see a function of the module), and
// nothing else that tells it apart from the module's other functions. So
// each gets an entry point of its own from this fixed set, which finds the
// function in the slot of the same index. Every extension module has its
// own set (this file is linked into each).
constexpr size_t kEntryPoints = 128;
const Builtin* g_slots[kEntryPoints];
size_t g_slots_used = 0;  // set-ups run under the GIL

template <size_t I>
PyObject* slot_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return dispatch(*g_slots[I], args, nargs, kwnames);
}

template <size_t... I>
std::array<PyCFunction, sizeof...(I)> slot_entries(std::index_sequence<I...>) {
  return {reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&slot_entry<I>))...};
}

// The builtin of module-level function b, a function of `module`, as
// Python's own are.
py::object module_builtin(std::unique_ptr<Builtin> b, py::module_& module) {
  static const auto entries = slot_entries(std::make_index_sequence<kEntryPoints>{});
  if (g_slots_used == kEntryPoints) throw std::logic_error("more module-level functions than entry points");
  b->def.ml_name = b->name.c_str();
  b->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  b->def.ml_doc = b->doc.empty() ? nullptr : b->doc.c_str();
  b->def.ml_meth = entries[g_slots_used];
  g_slots[g_slots_used++] = b.get();
  py::object name = module.attr("__name__");
  auto fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&b->def, module.ptr(), name.ptr()));
  if (!fn) throw py::error_already_set();
  b.release();  // lives as long as the process, as its def does
  return fn;
}

py::object module_name(const char* module) { return module ? py::object(py::str(module)) : py::object(); }

// The library function of b (function.hpp), named `qualname` in its class;
// `module` a str, or null.
py::object library_function(std::unique_ptr<Builtin> b, const std::string& qualname, py::handle module) {
  py::object fn = new_library_function(&entry, b.get(), b->name, qualname, module, b->doc);
  b.release();  // the function keeps a raw pointer to it: lives as long as the process
  return fn;
}

py::object new_function(py::module_& m, Signature sig, FunctionBody body, FastBody fast, std::string_view doc_body) {
  auto b = std::make_unique<Builtin>();
  b->name = sig.name();
  b->doc = sig.doc(doc_body);
  b->sig = shared(std::move(sig));
  b->body = std::move(body);
  b->fast = fast;
  return module_builtin(std::move(b), m);
}

// A method named `qualname` in its class.
py::object new_method(const char* module, const std::string& qualname, SelfCheck self, SharedSignature sig,
                      MethodBody body, FastMethodBody fast, std::string doc, bool init = false) {
  auto b = std::make_unique<Builtin>();
  // A constructor is found as __init__, whatever its signature's name (the
  // class's, in the messages of a wrong call): Python reads its text
  // signature only under the name it is looked up by.
  b->name = init ? "__init__" : sig->name();
  b->message_name = b->name;
  b->doc = std::move(doc);
  b->sig = std::move(sig);
  b->takes_self = true;
  b->self = std::move(self);
  b->method_body = std::move(body);
  b->method_fast = fast;
  b->init = init;
  return library_function(std::move(b), qualname, module_name(module));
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
  std::string qualname = sig.qualname();
  b->sig = shared(std::move(sig));
  b->body = std::move(body);
  return library_function(std::move(b), qualname, module_name(module));
}

py::object method_function(const char* module, SelfCheck self, SharedSignature sig, MethodBody body, std::string doc) {
  std::string qualname = sig->qualname();
  return new_method(module, qualname, std::move(self), std::move(sig), std::move(body), nullptr, std::move(doc));
}

py::object fast_method_function(const char* module, SelfCheck self, SharedSignature sig, FastMethodBody body,
                                std::string doc) {
  std::string qualname = sig->qualname();
  return new_method(module, qualname, std::move(self), std::move(sig), {}, body, std::move(doc));
}

namespace entry_detail {

std::string module_of(py::handle cls) { return py::str(cls.attr("__module__")); }

std::string class_qualname(py::handle cls) { return py::str(cls.attr("__qualname__")); }

std::string qualified_name(py::handle cls) { return module_of(cls) + "." + class_qualname(cls); }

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
  py::object fn = new_method(module.c_str(), class_qualname(cls) + ".__init__", instance_of(cls), std::move(sig),
                             std::move(body), nullptr, std::move(doc), true);
  set_method(cls, "__init__", std::move(fn));
}

namespace {

// A property's getter and setter, named after the property; a wrong self
// gets the binding library's message, which names no function.
py::object accessor(py::handle cls, const char* name, MethodBody body, bool setter) {
  Signature sig(class_qualname(cls) + "." + name, setter ? std::vector<Param>{P("value")} : std::vector<Param>{});
  std::string expected = "(arg0: " + qualified_name(cls) + (setter ? ", arg1: object) -> None" : ") -> object");
  auto b = std::make_unique<Builtin>();
  b->name = name;
  b->sig = shared(std::move(sig.bound_to_self()));
  b->takes_self = true;
  b->self = SelfCheck{cls, std::move(expected)};
  b->method_body = std::move(body);
  return library_function(std::move(b), class_qualname(cls) + "." + name, py::str(module_of(cls)));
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
