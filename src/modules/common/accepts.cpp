/*
 * Checks and normalises the arguments of Python-facing functions. A Spec of alternatives (classes,
 * literals, container types with inner specs) is compiled into an Entry, and Signature::accepts
 * attaches one Entry to a parameter, the varargs or the varkw. Signature::bind maps vectorcall
 * arguments onto the parameters, fills defaults and raises TypeError for too many, repeated,
 * unknown or missing arguments, then runs check, which passes each value through normalize.
 * normalize accepts an instance of a listed type or a value equal to a listed literal, copies
 * containers to check their items, converts str, bytes and int where the target type is listed,
 * and otherwise raises TypeError. The doc helpers render the parameters as a text signature.
 */
#include "modules/common/accepts.hpp"

#include <datetime.h>

#include <algorithm>

#include "modules/common/caller_access.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

py::object import_attr(const char* module, const char* name) { return import_or_park(module).attr(name); }

// Cached class objects; leaked on purpose (they live as long as the process).
py::handle cached(const char* module, const char* name, PyObject*& slot) {
  // The first call fills the slot; release keeps the reference, so the class object is never
  // freed.
  if (slot == nullptr) slot = import_attr(module, name).release().ptr();
  return slot;
}

// The caller's values may answer what the check asks of them in Python
// (__eq__, __getitem__, __repr__, ...): each runs where a thread the
// interpreter ends parks.

std::string type_name(py::handle type) { return py::str(type.attr("__name__")); }

// "a", "a or b", "a, b or c"
std::string join_or(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // For three items the second is joined with ", " and the last with " or ".
    if (i > 0) out += (i + 1 == items.size()) ? " or " : ", ";
    out += items[i];
  }
  return out;
}

// Reprs of more than 16 characters are cut to their first 12 plus "[...]" and the quote found at
// position 0 or 1 (as in b'...'), e.g. the repr 'abcdefghijklmnopq', 19 characters with its
// quotes, becomes 'abcdefghijk[...]'.
std::string shown(const CallerObject& value) {
  // Count characters, not bytes: the cut is made on Python's text.
  py::str rs = py::str(value.repr());
  std::string r = rs;
  Py_ssize_t n = PyUnicode_GetLength(rs.ptr());
  if (n <= 16) return r;
  std::string quote;
  Py_UCS4 c0 = PyUnicode_ReadChar(rs.ptr(), 0);
  Py_UCS4 c1 = PyUnicode_ReadChar(rs.ptr(), 1);
  if (c0 == '\'' || c0 == '"')
    quote = std::string(1, static_cast<char>(c0));
  else if (c1 == '\'' || c1 == '"')
    quote = std::string(1, static_cast<char>(c1));
  py::str head = py::reinterpret_steal<py::str>(PyUnicode_Substring(rs.ptr(), 0, 12));
  return std::string(head) + "[...]" + quote;
}

// key: a parameter's name, an item's index, or the caller's own dict key.
[[noreturn]] void refuse(const CallerObject& key, const CallerObject& value, const Entry& entry) {
  // Builds the message from a subject, the accepted literals and type names, then the type and
  // shortened repr of the value, e.g. "'amount' must be either None or of type float, got type
  // str: '12'"; an integer key is shown one-based.
  std::string subject;
  if (key.is_int()) {
    subject = "item " + std::to_string(to_long(key) + 1) + " of sequence";
  } else {
    subject = "'" + key.str_utf8() + "'";
  }
  std::vector<std::string> names;
  for (auto& t : entry.types) names.push_back(type_name(t));
  std::string type_part = names.empty() ? "" : "of type " + join_or(names);
  std::vector<std::string> vals;
  for (auto& v : entry.values) {
    bool typed = false;
    // A literal that is already an instance of a listed type adds nothing to the message and is
    // left out.
    for (auto& t : entry.types) typed = typed || PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject*>(t.ptr()));
    if (!typed) vals.push_back(py::str(v));
  }
  std::string value_part;
  if (vals.size() == 1) {
    value_part = vals[0];
  } else if (vals.size() > 1) {
    std::string joined;
    for (size_t i = 0; i < vals.size(); ++i) joined += (i ? ", " : "") + vals[i];
    value_part = "a value of (" + joined + ")";
  }
  std::string expect;
  if (!value_part.empty() && !type_part.empty())
    expect = "either " + value_part + " or " + type_part;
  else
    expect = value_part + type_part;
  std::string msg = subject + " must be " + expect + ", got type " + value.type_name() + ": " + shown(value);
  throw py::type_error(msg);
}

// Raises the hash error for an unhashable literal; a value equal to one already stored is dropped,
// so the first of equal literals is the one kept.
void insert_value(Entry& e, const py::object& v) {
  // Storing needs a hashable literal, as a set of values would (the
  // library's own literals, at set-up).
  if (PyObject_Hash(v.ptr()) == -1) throw_error_already_set();
  for (auto& have : e.values)
    if (CallerObject(have).equals(v)) return;
  e.values.push_back(v);
}

// Types are kept once by identity; the flags record the exact builtin types that allow the
// conversions at the end of normalize.
void insert_type(Entry& e, const py::object& t) {
  for (auto& have : e.types)
    if (have.is(t)) return;
  e.types.push_back(t);
  if (t.is(t_bytes())) e.has_bytes = true;
  if (t.is(t_str())) e.has_str = true;
  if (t.is(t_float())) e.has_float = true;
}

}  // namespace

// The builtin type objects are static, so they need no import and no reference of their own.
#define KESTRUM_BUILTIN_TYPE(fn, pytype) \
  py::handle fn() { return reinterpret_cast<PyObject*>(&pytype); }
KESTRUM_BUILTIN_TYPE(t_str, PyUnicode_Type)
KESTRUM_BUILTIN_TYPE(t_bytes, PyBytes_Type)
KESTRUM_BUILTIN_TYPE(t_bool, PyBool_Type)
KESTRUM_BUILTIN_TYPE(t_int, PyLong_Type)
KESTRUM_BUILTIN_TYPE(t_float, PyFloat_Type)
KESTRUM_BUILTIN_TYPE(t_dict, PyDict_Type)
KESTRUM_BUILTIN_TYPE(t_list, PyList_Type)
KESTRUM_BUILTIN_TYPE(t_tuple, PyTuple_Type)
#undef KESTRUM_BUILTIN_TYPE

py::handle t_date() {
  static PyObject* slot = nullptr;
  return cached("datetime", "date", slot);
}
py::handle t_datetime() {
  static PyObject* slot = nullptr;
  return cached("datetime", "datetime", slot);
}
py::handle t_decimal() {
  static PyObject* slot = nullptr;
  return cached("decimal", "Decimal", slot);
}

Alt cls(py::handle type) { return Alt{Alt::kClass, py::reinterpret_borrow<py::object>(type), {}}; }
Alt lit(py::object value) { return Alt{Alt::kLiteral, std::move(value), {}}; }
Alt containers(std::vector<std::pair<py::object, Spec>> map) {
  return Alt{Alt::kContainers, py::none(), std::move(map)};
}

// Without a default the object is null, which bind treats as a required parameter.
Param P(const char* name) { return Param{name, py::object()}; }
Param P(const char* name, py::object default_value) { return Param{name, std::move(default_value)}; }

// The default goes in first, so a literal equal to it keeps the default object; a containers
// alternative replaces earlier subtypes while its container types stay in types, and its inner
// specs get no default.
Entry compile(const Spec& spec, const py::object* default_value) {
  Entry e;
  if (default_value != nullptr) insert_value(e, *default_value);
  for (const Alt& alt : spec) {
    switch (alt.kind) {
      case Alt::kContainers:
        e.subtypes.clear();
        for (auto& [container, inner] : alt.containers) {
          e.subtypes.emplace_back(container, compile(inner));
          insert_type(e, container);
        }
        break;
      case Alt::kClass: insert_type(e, alt.obj); break;
      case Alt::kLiteral: insert_value(e, alt.obj); break;
    }
  }
  return e;
}

// Only bytes and bytearray reach here, as normalize tests both; strict UTF-8 is tried first and
// Latin-1 accepts any byte, e.g. b'\xe9' fails UTF-8 and becomes 'é'.
py::str bytes2string(py::handle value) {
  const char* data;
  Py_ssize_t size;
  if (PyBytes_Check(value.ptr())) {
    data = PyBytes_AS_STRING(value.ptr());
    size = PyBytes_GET_SIZE(value.ptr());
  } else {
    data = PyByteArray_AS_STRING(value.ptr());
    size = PyByteArray_GET_SIZE(value.ptr());
  }
  PyObject* s = PyUnicode_DecodeUTF8(data, size, "strict");
  if (s == nullptr) {
    PyErr_Clear();
    s = PyUnicode_DecodeLatin1(data, size, "strict");
    if (s == nullptr) throw_error_already_set();
  }
  return py::reinterpret_steal<py::str>(s);
}

// Declared ahead because checked_copy reaches it, directly and through checkarg, for nested items.
void normalize(CallerObject& value, const CallerObject& key, const Entry& entry);

namespace {

// The normal form of a container the spec names: a copy, whose items are
// checked in turn. A dict is copied by its own copy() (the caller's dict
// class may keep more than its items); a sequence becomes a new list or
// tuple, never the caller's own list, which the checks would write into.
CallerObject checked_copy(const CallerObject& value, const Entry& inner) {
  // The keys are listed from the copy, and checkarg writes a changed item back into the copy only,
  // never into the caller's dict.
  if (value.is_dict()) {
    CallerObject copy = value.call_method("copy");
    for (const CallerObject& key : copy.call_method("keys").to_list()) checkarg(copy, key, inner);
    return copy;
  }
  const bool was_tuple = value.is_tuple();
  std::vector<CallerObject> items = value.to_list();
  py::list list(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    normalize(items[i], py::int_(i), inner);
    // PyList_SET_ITEM takes over a reference, so the list is given a new one of its own.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(CallerAccess::ptr(items[i])));
  }
  if (!was_tuple) return list;
  return py::reinterpret_steal<py::object>(PyList_AsTuple(list.ptr()));
}

}  // namespace

// Checks one value against an entry; replaces it by its normal form or raises.
// key names it in the message: a parameter name or an index.
void normalize(CallerObject& value, const CallerObject& key, const Entry& entry) {
  // Tried in order: an instance of a listed type, the literal object itself, then a value equal to
  // a literal, which is replaced by that literal, e.g. with True listed a caller's 1 compares
  // equal and becomes True.
  bool accepted = false;
  for (auto& t : entry.types) {
    if (value.is_instance(t)) {
      accepted = true;
      break;
    }
  }
  if (!accepted) {
    for (auto& v : entry.values) {
      // The literal itself (the default, mostly) needs no comparison.
      if (value.is(v)) {
        accepted = true;
        break;
      }
      if (CallerObject(v).equals(value)) {
        value = v;
        accepted = true;
        break;
      }
    }
  }
  if (accepted) {
    for (auto& [ctype, inner] : entry.subtypes) {
      if (!value.is_instance(ctype)) continue;
      value = checked_copy(value, inner);
      break;
    }
    return;
  }
  PyObject* v = CallerAccess::ptr(value);
  // These conversions run only for values that no type or literal accepted: str to bytes by
  // Latin-1, bytes or bytearray to str, and int to float.
  if (entry.has_bytes && PyUnicode_Check(v)) {
    value = CallerAccess::steal(PyUnicode_AsLatin1String(v));
    return;
  }
  if (entry.has_str && (PyBytes_Check(v) || PyByteArray_Check(v))) {
    value = bytes2string(CallerAccess::handle(value));
    return;
  }
  // bool is a subclass of int, so an unaccepted True also becomes 1.0 here when float is listed.
  if (entry.has_float && PyLong_Check(v)) {
    value = py::float_(to_double(value));
    return;
  }
  refuse(key, value, entry);
}

// Writing back only when normalize replaced the object leaves the container's __setitem__ unused
// for values accepted as they are.
void checkarg(const CallerObject& container, const CallerObject& key, const Entry& entry) {
  CallerObject value = container.item(key);
  CallerObject before = value;
  normalize(value, key, entry);
  if (!value.is(before)) container.set_item(key, value);
}

const CallerObject* Call::keyword(std::string_view name) const {
  for (const auto& [key, value] : kwargs)
    if (std::string_view(PyUnicode_AsUTF8(key.ptr())) == name) return &value;
  return nullptr;
}

Signature::Signature(std::string qualname, std::vector<Param> params, std::string varargs, std::string varkw)
    : qualname_(std::move(qualname)),
      params_(std::move(params)),
      varargs_(std::move(varargs)),
      varkw_(std::move(varkw)) {
  // E.g. "Mandate.check" gives name_ "check" and marks a method, so too_many counts self.
  auto dot = qualname_.rfind('.');
  name_ = dot == std::string::npos ? qualname_ : qualname_.substr(dot + 1);
  method_ = dot != std::string::npos;  // "Class.name": self (or cls) is counted in binding errors
}

// An empty name is ignored; the parameter's default, when it has one, becomes the first literal,
// so passing the default object itself is accepted by identity.
Signature& Signature::accepts(const std::string& name, Spec spec) {
  if (name.empty()) return *this;
  const py::object* def = nullptr;
  for (auto& p : params_)
    if (p.name == name && p.default_value) def = &p.default_value;
  specs_.emplace_back(name, compile(spec, def));
  Entry& entry = specs_.back().second;
  entry.key = py::str(name);
  if (!varkw_.empty() && name == varkw_)
    entry.param = Entry::kVarkw;
  else if (!varargs_.empty() && name == varargs_)
    entry.param = Entry::kVarargs;
  else
    for (size_t i = 0; i < params_.size(); ++i)
      if (params_[i].name == name) entry.param = i;
  return *this;
}

size_t Signature::index(std::string_view param) const {
  for (size_t i = 0; i < params_.size(); ++i)
    if (params_[i].name == param) return i;
  throw std::out_of_range("no parameter " + std::string(param));
}

// Counts self for methods, e.g. a method with parameters a and b=1 called with 3 positional values
// reports taking from 2 to 3 positional arguments but 4 were given.
void Signature::too_many(size_t given) const {
  size_t self = method_ ? 1 : 0, total = params_.size() + self, required = self;
  for (auto& p : params_)
    if (!p.default_value) ++required;
  given += self;
  std::string takes;
  if (required == total)
    takes = std::to_string(total) + " positional argument" + (total == 1 ? "" : "s");
  else
    takes = "from " + std::to_string(required) + " to " + std::to_string(total) + " positional arguments";
  throw py::type_error(reported() + "() takes " + takes + " but " + std::to_string(given) +
                       (given == 1 ? " was" : " were") + " given");
}

// Positional values fill parameters in order and the rest go to extra; keyword values follow them
// in args, named by kwnames. A slot stays a null handle until a default fills it, and missing
// names read "'a' and 'b'" or "'a', 'b', and 'c'".
Call Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
  Call call;
  const size_t n = params_.size();
  call.args.resize(n);
  size_t npos = static_cast<size_t>(nargs);
  if (npos > n && varargs_.empty()) too_many(npos);
  for (size_t i = 0; i < npos; ++i) {
    if (i < n)
      call.args[i] = py::handle(args[i]);
    else
      call.extra.emplace_back(py::handle(args[i]));
  }
  // Keyword names are read as text, never hashed or compared as objects: a
  // name of the caller's own str class answers both in Python.
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    py::handle value(args[nargs + k]);
    Py_ssize_t len;
    const char* s = PyUnicode_AsUTF8AndSize(key, &len);
    if (s == nullptr) throw_error_already_set();
    std::string_view kname(s, static_cast<size_t>(len));
    size_t i = 0;
    while (i < n && params_[i].name != kname) ++i;
    if (i < n) {
      if (call.args[i]) {
        throw py::type_error(reported() + "() got multiple values for argument '" + std::string(kname) + "'");
      }
      call.args[i] = value;
    } else if (!varkw_.empty()) {
      // The name is stored as an exact str, so later comparisons of it run no method of the
      // caller's class.
      auto name = py::reinterpret_steal<py::str>(PyUnicode_CheckExact(key) ? Py_NewRef(key) : PyUnicode_FromObject(key));
      if (!name) throw_error_already_set();
      call.kwargs.emplace_back(std::move(name), value);
    } else {
      throw py::type_error(reported() + "() got an unexpected keyword argument '" + std::string(kname) + "'");
    }
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < n; ++i) {
    if (call.args[i]) continue;
    if (params_[i].default_value)
      call.args[i] = params_[i].default_value;
    else
      missing.push_back("'" + params_[i].name + "'");
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += missing[i];
    }
    throw py::type_error(reported() + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + list);
  }
  // Checking runs after all defaults are in, so the defaults pass through normalize as well.
  if (!specs_.empty()) check(call);
  return call;
}

Call Signature::bind(const std::vector<CallerObject>& values) const {
  std::vector<PyObject*> args;
  args.reserve(values.size());
  for (const CallerObject& value : values) args.push_back(CallerAccess::ptr(value));
  return bind(args.data(), static_cast<Py_ssize_t>(args.size()), nullptr);
}

// Entries run in the order accepts added them and replace values in place in the Call; an index
// key names an extra positional value as item i+1 of sequence.
void Signature::check(Call& call) const {
  for (auto& [name, entry] : specs_) {
    switch (entry.param) {
      case Entry::kVarkw:
        for (auto& [key, value] : call.kwargs) normalize(value, key, entry);
        break;
      case Entry::kVarargs:
        for (size_t i = 0; i < call.extra.size(); ++i) normalize(call.extra[i], py::int_(i), entry);
        break;
      case Entry::kKeyword:
        for (auto& [key, value] : call.kwargs)
          if (std::string_view(PyUnicode_AsUTF8(key.ptr())) == name) normalize(value, key, entry);
        break;
      default: normalize(call.args[entry.param], entry.key, entry);
    }
  }
}

// Renders "name(a, b=1, *args, **kw)" followed by "\n--\n\n" and the body, the form CPython reads
// a __text_signature__ from; "$self" marks the bound first parameter and defaults appear as their
// repr.
std::string Signature::doc_as(std::string_view name, std::string_view body, bool self) const {
  std::string sig = std::string(name) + "(";
  bool first = true;
  auto add = [&](const std::string& s) {
    if (!first) sig += ", ";
    sig += s;
    first = false;
  };
  if (self) add("$self");
  for (auto& p : params_) {
    if (p.default_value)
      add(p.name + "=" + std::string(py::repr(p.default_value)));
    else
      add(p.name);
  }
  if (!varargs_.empty()) add("*" + varargs_);
  if (!varkw_.empty()) add("**" + varkw_);
  sig += ")\n--\n\n";
  sig += body;
  return sig;
}

// With method set the signature starts with $self; init_doc always adds it and class_doc never
// does.
std::string Signature::doc(std::string_view body, bool method) const { return doc_as(name_, body, method); }

std::string Signature::init_doc(std::string_view body) const { return doc_as("__init__", body, true); }

std::string Signature::class_doc(std::string_view class_name, std::string_view body) const {
  return doc_as(class_name, body, false);
}

}  // namespace kestrum::py_api
