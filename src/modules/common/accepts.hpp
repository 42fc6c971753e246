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

#include "modules/common/caller_object.hpp"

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
  // Where the checked value is: a named parameter's index, or one of these.
  static constexpr size_t kVarargs = size_t(-1), kVarkw = size_t(-2), kKeyword = size_t(-3);
  size_t param = kKeyword;
};

struct Param {
  std::string name;
  py::object default_value;  // null: required
};
Param P(const char* name);
Param P(const char* name, py::object default_value);

// The arguments of one call after binding and checking: the caller's
// objects (CallerObject), also where the check made a copy of the caller's
// container, which holds the caller's items.
struct Call {
  std::vector<CallerObject> args;   // named parameters in declaration order
  std::vector<CallerObject> extra;  // extra positional arguments (*varargs)
  // Extra keyword arguments (**varkw) in the caller's order, each name a
  // plain str (a name of the caller's own str class is copied).
  std::vector<std::pair<py::str, CallerObject>> kwargs;
  CallerObject& operator[](size_t i) { return args[i]; }
  const CallerObject& operator[](size_t i) const { return args[i]; }
  // The extra keyword argument `name`, or null.
  const CallerObject* keyword(std::string_view name) const;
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

  // Binds a vectorcall's arguments (kwnames: the keyword names, or null);
  // for methods, args excludes self.
  Call bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
  // Binds the caller's values by position (a property setter's value, as
  // the argument of the method it stands for).
  Call bind(const std::vector<CallerObject>& values) const;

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
  const std::string& qualname() const { return qualname_; }
  // Binding errors name `reported` instead of the function: a call that the
  // caller makes under another name (a class called through its metaclass).
  Signature& reported_as(std::string reported) {
    reported_ = std::move(reported);
    return *this;
  }
  // Marks a method: binding errors then count self, as Python's do.
  Signature& bound_to_self() {
    method_ = true;
    return *this;
  }
  size_t index(std::string_view param) const;  // position of a named parameter

 private:
  void check(Call& call) const;
  [[noreturn]] void too_many(size_t given) const;
  const std::string& reported() const { return reported_.empty() ? qualname_ : reported_; }

  std::string qualname_, name_;
  std::string reported_;  // the name binding errors give, where not qualname_
  std::vector<Param> params_;
  std::string varargs_, varkw_;
  bool method_ = false;
  std::vector<std::pair<std::string, Entry>> specs_;
};

// Compiles a spec (without a default); exposed for tests of the checker.
Entry compile(const Spec& spec, const py::object* default_value = nullptr);

// Checks container[key] against entry, replacing it by its normal form.
// container is a list or a dict; key an index or a name.
void checkarg(const CallerObject& container, const CallerObject& key, const Entry& entry);

// Bytes or bytearray to text: UTF-8, or Latin-1 when that fails.
py::str bytes2string(py::handle value);

// A signature that several bindings hold (a constructor and its docstring,
// a method and a property setter that binds through it).
using SharedSignature = std::shared_ptr<const Signature>;
inline SharedSignature shared(Signature sig) { return std::make_shared<const Signature>(std::move(sig)); }

}  // namespace kestrum::py_api
