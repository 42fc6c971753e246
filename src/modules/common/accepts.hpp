// The one argument check of the Python boundary.
//
// Every public function and method is described once by a Signature: its
// parameter list with defaults (which is also what Python's introspection
// shows) and, per checked parameter, the accepted classes, literal values and
// container maps. bind() binds a call exactly as Python binds arguments to a
// plain function, then checks and normalises the values in spec order:
//   - an instance of an accepted class passes unchanged,
//   - a value equal to an accepted literal (or the default) is replaced by it,
//   - containers named in a container map are copied and their items checked,
//   - str -> Latin-1 bytes where `bytes` is accepted, bytes -> str where `str`
//     is accepted, int -> float where `float` is accepted,
// and otherwise raises TypeError with the composed message.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::py_api {
namespace py = pybind11;

struct Alt;
using Spec = std::vector<Alt>;

// One alternative of a spec.
struct Alt {
  enum Kind { kClass, kLiteral, kContainers } kind;
  py::object obj;                                       // class or literal
  std::vector<std::pair<py::object, Spec>> containers;  // container class -> element spec
};

Alt cls(py::handle type);                                      // instances of the class (subclasses included)
Alt lit(py::object value);                                     // one literal value (None, bool, number, text, bytes...)
Alt containers(std::vector<std::pair<py::object, Spec>> map);  // e.g. {tuple: str, list: str}

// Frequently used classes.
py::handle t_str();
py::handle t_bytes();
py::handle t_bool();
py::handle t_int();
py::handle t_float();
py::handle t_dict();
py::handle t_list();
py::handle t_tuple();
py::handle t_date();
py::handle t_datetime();
py::handle t_decimal();

// The compiled form of one parameter's spec.
struct Entry {
  std::vector<py::object> values;
  std::vector<py::object> types;
  std::vector<std::pair<py::object, Entry>> subtypes;
  bool has_bytes = false, has_str = false, has_float = false;
  py::object key;  // the parameter name as text, for messages
};

struct Param {
  std::string name;
  py::object default_value;  // null: required
};
Param P(const char* name);
Param P(const char* name, py::object default_value);

// The arguments of one call after binding and checking. The check may have
// made the only reference to an object of the caller's own class (the copy
// of its dict), which the call lets go of where a thread the interpreter
// ends there parks.
struct Call {
  Call() = default;
  Call(Call&&) = default;
  Call& operator=(Call&&) = default;
  ~Call();
  std::vector<py::object> args;   // named parameters in declaration order
  std::vector<py::object> extra;  // extra positional arguments (*varargs)
  py::dict kwargs;                // extra keyword arguments (**varkw), caller's order
  py::object& operator[](size_t i) { return args[i]; }
  const py::object& operator[](size_t i) const { return args[i]; }
};

class Signature {
 public:
  // qualname: "check_iban" or "Account.set_bic" (used in binding errors; a
  // dotted name is a method, constructor or class method, whose self or cls
  // Python counts in those errors).
  Signature(std::string qualname, std::vector<Param> params, std::string varargs = {}, std::string varkw = {});

  // Adds the spec of one name (a parameter, *varargs, **varkw, or a name that
  // only takes effect as an extra keyword). Specs are checked in this order.
  Signature& accepts(const std::string& name, Spec spec);

  // Binds a Python call; for methods, args excludes self.
  Call bind(const py::args& args, const py::kwargs& kwargs) const;
  Call bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;

  // Docstring whose first lines Python reads as the text signature, so that
  // inspect.signature and help() show the parameter list with its defaults.
  // Python takes them only when they begin with the name the function is
  // looked up by.
  std::string doc(std::string_view body = {}, bool method = false) const;
  // The same for the constructor, which Python finds as `__init__`.
  std::string init_doc(std::string_view body = {}) const;
  // The same for a class whose constructor is no `__init__` of its own (a
  // class made by its metaclass): the class's documentation text, under the
  // class's name and without self.
  std::string class_doc(std::string_view class_name, std::string_view body = {}) const;
  // The same under another name than the signature's.
  std::string doc_as(std::string_view name, std::string_view body = {}, bool method = false) const;

  const std::string& name() const { return name_; }
  // Marks a method: binding errors then count self, as Python's do.
  Signature& bound_to_self() {
    method_ = true;
    return *this;
  }
  size_t index(std::string_view param) const;  // position of a named parameter

 private:
  void check(Call& call) const;
  [[noreturn]] void too_many(size_t given) const;

  std::string qualname_, name_;
  std::vector<Param> params_;
  std::string varargs_, varkw_;
  bool method_ = false;
  std::vector<std::pair<std::string, Entry>> specs_;
};

// Compiles a spec (without a default); exposed for tests of the checker.
Entry compile(const Spec& spec, const py::object* default_value = nullptr);

// Checks container[key] against entry, replacing it by its normal form.
// container is a list or a dict; key an index or a name.
void checkarg(py::handle container, py::handle key, const Entry& entry);

// Bytes or bytearray to text: UTF-8, or Latin-1 when that fails.
py::str bytes2string(py::handle value);

// The body of a module-level function: receives the checked Call and
// returns the result.
using FunctionBody = std::function<py::object(Call&)>;

// Creates a module-level function of module m, a builtin of m as Python's
// own are (its __self__ is the module): named after sig, documented by its
// text signature and doc_body. The caller sets or publishes it.
py::object module_function(py::module_& m, Signature sig, FunctionBody body, std::string_view doc_body = {});

// Binds a module-level function described by sig as attribute of m.
template <class F>
void def(py::module_& m, Signature sig, F&& body, std::string_view doc_body = {}) {
  std::string name = sig.name();
  m.attr(name.c_str()) = module_function(
      m, std::move(sig), [body = std::forward<F>(body)](Call& call) { return py::object(body(call)); }, doc_body);
}

// A signature that several bindings hold (a constructor and its docstring,
// a method and a property setter that binds through it).
using SharedSignature = std::shared_ptr<const Signature>;
inline SharedSignature shared(Signature sig) { return std::make_shared<const Signature>(std::move(sig)); }

// Binds a method of class T: body receives (T& self, Call&). The signature
// may be held elsewhere too; it must be a method's (a dotted name or
// bound_to_self).
template <class T, class Cls, class F>
void def_method(Cls& cls, SharedSignature s, F&& body, std::string_view doc_body = {}) {
  std::string name = s->name();
  // pybind11 copies the text: it need only outlive this call.
  std::string doc = s->doc(doc_body, true);
  cls.def(
      name.c_str(),
      [s, body = std::forward<F>(body)](T& self, const py::args& a, const py::kwargs& k) -> py::object {
        Call call = s->bind(a, k);
        return py::object(body(self, call));
      },
      py::doc(doc.c_str()));
}

// The same for a signature of its own.
template <class T, class Cls, class F>
void def_method(Cls& cls, Signature sig, F&& body, std::string_view doc_body = {}) {
  def_method<T>(cls, shared(std::move(sig.bound_to_self())), std::forward<F>(body), doc_body);
}

}  // namespace kestrum::py_api
