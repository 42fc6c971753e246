// The library's one entry for every public function, method, constructor and
// property: a plain C function of the library's own (function.hpp), not
// pybind11's generic dispatch, which hashes keyword names, builds a kwargs
// dict and, for a wrong self, the repr() of every argument, all of it Python
// code of the caller's objects run outside a park point. Here the whole call
// runs inside run_or_park, with the collector held off: the binding of the
// arguments by Signature::bind (which reads keyword names as text), the
// body, the release of the caller's objects and the translation of errors.
// What Python sees is what the binding says: names, docstrings with their
// text signature, the errors for wrong arguments.
//
// Module-level functions are builtins of their module (`__self__` is the
// module), as Python's own are. Methods and constructors are method
// descriptors of their class, as a built-in type's are: the interpreter
// checks their self; property accessors and static methods are builtins of
// their class (function.hpp).
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "modules/common/accepts.hpp"
#include "modules/common/caller_access.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/slots.hpp"

namespace kestrum::py_api {

// --- bodies -------------------------------------------------------------------------------------

// A function's body: receives the checked Call and returns the result.
using FunctionBody = std::function<py::object(Call&)>;
using FastBody = py::object (*)(Call& call);
// A method's body: receives the instance (an instance of the method's class
// once checked, else as given) and the checked Call.
using MethodBody = std::function<py::object(const CallerObject& self, Call& call)>;
using FastMethodBody = py::object (*)(const CallerObject& self, Call& call);

// --- module functions ---------------------------------------------------------------------------

// The function (named after sig, documented by its text signature and
// doc_body) as a builtin of module m; the caller sets or publishes it.
py::object module_function(py::module_& m, Signature sig, FunctionBody body, std::string_view doc_body = {});
// The same for a plain body, called as it is.
py::object fast_function(py::module_& m, Signature sig, FastBody body, std::string_view doc_body = {});

// Binds a module-level function described by sig as attribute of m.
template <class F>
void def(py::module_& m, Signature sig, F&& body, std::string_view doc_body = {}) {
  std::string name = sig.name();
  m.attr(name.c_str()) = module_function(
      m, std::move(sig), [body = std::forward<F>(body)](Call& call) { return py::object(body(call)); }, doc_body);
}

// A function of no instance that binds through sig: a builtin of class
// `cls` (a static method's function, named "Class.name"), or of none (a
// callable the library hands to Python); `module` its __module__.
py::object function_object(py::handle cls, const char* module, Signature sig, FunctionBody body, std::string doc);

// --- methods ------------------------------------------------------------------------------------

// The method of class `cls` that binds the arguments after self through
// sig: a method descriptor named sig's name, whose self the interpreter
// checks to be an instance of cls. doc begins with the text signature
// (sig's doc(..., true)).
py::object method_function(py::handle cls, SharedSignature sig, MethodBody body, std::string doc);
// The same for a plain body, called as it is.
py::object fast_method_function(py::handle cls, SharedSignature sig, FastMethodBody body, std::string doc);
// The class method of `cls`: its body's self is the class it is called on.
py::object class_method_function(py::handle cls, SharedSignature sig, MethodBody body, std::string doc);

// How an accessor answers an instance that is not of its class.
struct SelfCheck {
  py::handle type;       // the class; none: any object is taken
  std::string expected;  // the parameter list its message names, as the class's accessors had it
};

// A function of class `cls` whose first argument is the instance, checked
// against `self`, and which binds the rest through sig: a property's getter
// or setter, a builtin of its class named after sig's qualname.
py::object accessor_function(py::handle cls, SelfCheck self, SharedSignature sig, MethodBody body, std::string doc);

namespace entry_detail {
std::string module_of(py::handle cls);
std::string class_qualname(py::handle cls);   // "Class", as a Signature's qualname begins
std::string qualified_name(py::handle cls);   // "kestrum.module.Class", as messages name it
void set_method(py::handle cls, const std::string& name, py::object method);
// The C++ object of self, an instance of a bound class once checked.
template <class T>
T& bound(const CallerObject& self) {
  return CallerAccess::handle(self).cast<T&>();
}
}  // namespace entry_detail

// Binds a method of the bound class T: body(T& self, Call&). The signature
// must be a method's (a dotted name, or bound_to_self). The docstring is
// sig's text signature and doc_body.
template <class T, class Cls, class F>
void def_method(Cls& cls, SharedSignature s, F&& body, std::string_view doc_body = {}) {
  std::string name = s->name(), doc = s->doc(doc_body, true);
  entry_detail::set_method(cls, name,
                           method_function(
                               cls, s,
                               [body = std::forward<F>(body)](const CallerObject& self, Call& call) {
                                 return py::object(body(entry_detail::bound<T>(self), call));
                               },
                               std::move(doc)));
}

// The same for a signature of its own.
template <class T, class Cls, class F>
void def_method(Cls& cls, Signature sig, F&& body, std::string_view doc_body = {}) {
  def_method<T>(cls, shared(std::move(sig.bound_to_self())), std::forward<F>(body), doc_body);
}

// A method whose body is a plain function of the instance as given (checked
// to be of cls) and the Call: hot methods whose whole cost is the call.
template <class Cls>
void def_fast_method(Cls& cls, SharedSignature s, FastMethodBody body, std::string_view doc_body = {}) {
  entry_detail::set_method(cls, s->name(), fast_method_function(cls, s, body, s->doc(doc_body, true)));
}

// A special method without arguments (__len__, __iter__, __bool__, ...),
// documented as Python documents its own: body(const CallerObject& self),
// self an instance of cls, for a body that needs the instance itself (its
// holder, say).
template <class Cls, class F>
void def_special_of(Cls& cls, const char* name, F&& body) {
  std::string qualname = entry_detail::class_qualname(cls) + "." + name;
  auto sig = shared(std::move(Signature(qualname, {}).bound_to_self()));
  entry_detail::set_method(
      cls, name,
      method_function(
          cls, sig, [body = std::forward<F>(body)](const CallerObject& self, Call&) { return py::object(body(self)); },
          slot_doc(name)));
}

// The same with body(T& self), T the bound class.
template <class T, class Cls, class F>
void def_special(Cls& cls, const char* name, F&& body) {
  def_special_of(cls, name, [body = std::forward<F>(body)](const CallerObject& self) {
    return body(entry_detail::bound<T>(self));
  });
}

// --- constructors -------------------------------------------------------------------------------

namespace entry_detail {
// The __init__ of cls: self checked as pybind11's constructors check it,
// a second call on a built instance does nothing (as theirs), else `build`
// builds the C++ object into self.
void set_init(py::handle cls, SharedSignature sig, std::function<void(PyObject* self, Call&)> build,
              std::string doc);
}  // namespace entry_detail

// The constructor of a bound class: make(Call&) returns the new object as
// pybind11's factory constructors return it (a std::unique_ptr<T> or
// std::shared_ptr<T>).
template <class Cls, class Make>
void def_init(Cls& cls, SharedSignature s, Make&& make, std::string_view doc_body = {}) {
  py::handle type = cls;
  entry_detail::set_init(
      cls, s,
      [type, make = std::forward<Make>(make)](PyObject* self, Call& call) {
        private_api::construct<Cls>(self, type, make(call));
      },
      s->init_doc(doc_body));
}

template <class Cls, class Make>
void def_init(Cls& cls, Signature sig, Make&& make, std::string_view doc_body = {}) {
  def_init(cls, shared(std::move(sig.bound_to_self())), std::forward<Make>(make), doc_body);
}

// --- properties ---------------------------------------------------------------------------------

// A property of the bound class T: get(const T&) -> object; set(T&, value),
// value being the caller's object, or none for a read-only one.
template <class T>
using Getter = std::function<py::object(const T&)>;
template <class T>
using Setter = std::function<void(T&, const CallerObject&)>;

namespace entry_detail {
void set_property(py::handle cls, const char* name, py::object getter, py::object setter, const char* doc);
py::object getter_function(py::handle cls, const char* name, MethodBody get);
py::object setter_function(py::handle cls, const char* name, MethodBody set);
}  // namespace entry_detail

template <class T, class Cls>
void def_property(Cls& cls, const char* name, Getter<T> get, Setter<T> set = {}, const char* doc = "") {
  py::object getter = entry_detail::getter_function(cls, name, [get = std::move(get)](const CallerObject& self, Call&) {
    return get(entry_detail::bound<T>(self));
  });
  py::object setter;
  if (set)
    setter = entry_detail::setter_function(cls, name, [set = std::move(set)](const CallerObject& self, Call& call) {
      set(entry_detail::bound<T>(self), call[0]);
      return py::none();
    });
  entry_detail::set_property(cls, name, std::move(getter), std::move(setter), doc);
}

template <class T, class Cls, class G>
void def_readonly(Cls& cls, const char* name, G&& get, const char* doc = "") {
  def_property<T>(cls, name, Getter<T>(std::forward<G>(get)), Setter<T>(), doc);
}

// --- static methods -----------------------------------------------------------------------------

template <class Cls, class F>
void def_static(Cls& cls, Signature sig, F&& body, std::string_view doc_body = {}) {
  std::string name = sig.name(), module = entry_detail::module_of(cls);
  std::string doc = sig.doc(doc_body);
  py::object fn = function_object(
      cls, module.c_str(), std::move(sig),
      [body = std::forward<F>(body)](Call& call) { return py::object(body(call)); }, std::move(doc));
  py::object wrapped = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(fn);
  entry_detail::set_method(cls, name, std::move(wrapped));
}

}  // namespace kestrum::py_api
