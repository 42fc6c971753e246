#include "modules/common/accepts.hpp"

#include <datetime.h>

#include <algorithm>

#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

py::object import_attr(const char* module, const char* name) { return py::module_::import(module).attr(name); }

// Cached class objects; leaked on purpose (they live as long as the process).
py::handle cached(const char* module, const char* name, PyObject*& slot) {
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
    if (i > 0) out += (i + 1 == items.size()) ? " or " : ", ";
    out += items[i];
  }
  return out;
}

std::string shown(py::handle value) {
  // Count characters, not bytes: the cut is made on Python's text.
  py::str rs = repr_of(value);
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

[[noreturn]] void refuse(py::handle key, py::handle value, const Entry& entry) {
  std::string subject;
  if (PyLong_Check(key.ptr())) {
    subject = "item " + std::string(py::str(py::reinterpret_borrow<py::int_>(key) + py::int_(1))) + " of sequence";
  } else {
    subject = "'" + std::string(str_of(key)) + "'";
  }
  std::vector<std::string> names;
  for (auto& t : entry.types) names.push_back(type_name(t));
  std::string type_part = names.empty() ? "" : "of type " + join_or(names);
  std::vector<std::string> vals;
  for (auto& v : entry.values) {
    bool typed = false;
    for (auto& t : entry.types) typed = typed || is_instance_of(v, t);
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
  std::string msg =
      subject + " must be " + expect + ", got type " + type_name(py::type::handle_of(value)) + ": " + shown(value);
  throw py::type_error(msg);
}

py::object get_item(py::handle container, py::handle key) {
  return py::reinterpret_steal<py::object>(parked(PyObject_GetItem, container.ptr(), key.ptr()));
}

void set_item(py::handle container, py::handle key, py::handle value) {
  if (parked(PyObject_SetItem, container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void insert_value(Entry& e, const py::object& v) {
  // Storing needs a hashable literal, as a set of values would.
  if (PyObject_Hash(v.ptr()) == -1) throw py::error_already_set();
  for (auto& have : e.values)
    if (compare_of(have, v)) return;
  e.values.push_back(v);
}

void insert_type(Entry& e, const py::object& t) {
  for (auto& have : e.types)
    if (have.is(t)) return;
  e.types.push_back(t);
  if (t.is(t_bytes())) e.has_bytes = true;
  if (t.is(t_str())) e.has_str = true;
  if (t.is(t_float())) e.has_float = true;
}

}  // namespace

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

Param P(const char* name) { return Param{name, py::object()}; }
Param P(const char* name, py::object default_value) { return Param{name, std::move(default_value)}; }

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
    if (s == nullptr) throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(s);
}

void checkarg(py::handle container, py::handle key, const Entry& entry);

// Checks one value against an entry; replaces it by its normal form or raises.
// key names it in the message: a parameter name or an index.
void normalize(py::object& value, py::handle key, const Entry& entry) {
  bool accepted = false;
  for (auto& t : entry.types) {
    if (is_instance_of(value, t)) {
      accepted = true;
      break;
    }
  }
  if (!accepted) {
    for (auto& v : entry.values) {
      if (compare_of(v, value)) {
        value = v;
        accepted = true;
        break;
      }
    }
  }
  if (accepted) {
    for (auto& [ctype, inner] : entry.subtypes) {
      if (!is_instance_of(value, ctype)) continue;
      if (PyDict_Check(value.ptr())) {
        py::object copy = call_or_park(value.attr("copy"), py::tuple());
        py::list keys = list_of(call_or_park(copy.attr("keys"), py::tuple()));
        for (auto k : keys) checkarg(copy, k, inner);
        value = copy;
      } else {
        bool was_tuple = PyTuple_Check(value.ptr());
        // Always a new list: py::list(value) would share a list argument
        // and the checks would then write into the caller's object.
        py::list items = list_of(value);
        for (size_t i = 0; i < items.size(); ++i) checkarg(items, py::int_(i), inner);
        value = was_tuple ? py::object(py::tuple(items)) : py::object(items);
      }
      break;
    }
    return;
  }
  PyObject* v = value.ptr();
  if (entry.has_bytes && PyUnicode_Check(v)) {
    PyObject* b = PyUnicode_AsLatin1String(v);
    if (b == nullptr) throw py::error_already_set();
    value = py::reinterpret_steal<py::object>(b);
    return;
  }
  if (entry.has_str && (PyBytes_Check(v) || PyByteArray_Check(v))) {
    value = bytes2string(value);
    return;
  }
  if (entry.has_float && PyLong_Check(v)) {
    double d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    value = py::float_(d);
    return;
  }
  refuse(key, value, entry);
}

void checkarg(py::handle container, py::handle key, const Entry& entry) {
  py::object value = get_item(container, key);
  if (!value) throw py::error_already_set();
  py::object before = value;
  normalize(value, key, entry);
  if (!value.is(before)) set_item(container, key, value);
}

Call::~Call() {
  for (py::object& value : args) release_or_park(value);
  for (py::object& value : extra) release_or_park(value);
  release_or_park(kwargs);
}

Signature::Signature(std::string qualname, std::vector<Param> params, std::string varargs, std::string varkw)
    : qualname_(std::move(qualname)),
      params_(std::move(params)),
      varargs_(std::move(varargs)),
      varkw_(std::move(varkw)) {
  auto dot = qualname_.rfind('.');
  name_ = dot == std::string::npos ? qualname_ : qualname_.substr(dot + 1);
  method_ = dot != std::string::npos;  // "Class.name": self (or cls) is counted in binding errors
}

Signature& Signature::accepts(const std::string& name, Spec spec) {
  if (name.empty()) return *this;
  const py::object* def = nullptr;
  for (auto& p : params_)
    if (p.name == name && p.default_value) def = &p.default_value;
  specs_.emplace_back(name, compile(spec, def));
  specs_.back().second.key = py::str(name);
  return *this;
}

size_t Signature::index(std::string_view param) const {
  for (size_t i = 0; i < params_.size(); ++i)
    if (params_[i].name == param) return i;
  throw std::out_of_range("no parameter " + std::string(param));
}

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
  throw py::type_error(qualname_ + "() takes " + takes + " but " + std::to_string(given) +
                       (given == 1 ? " was" : " were") + " given");
}

Call Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
  Call call;
  const size_t n = params_.size();
  call.args.resize(n);
  size_t npos = static_cast<size_t>(nargs);
  if (npos > n && varargs_.empty()) too_many(npos);
  for (size_t i = 0; i < npos; ++i) {
    py::object v = py::reinterpret_borrow<py::object>(args[i]);
    if (i < n)
      call.args[i] = std::move(v);
    else
      call.extra.push_back(std::move(v));
  }
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    py::object value = py::reinterpret_borrow<py::object>(args[nargs + k]);
    std::string_view kname;
    Py_ssize_t len;
    const char* s = PyUnicode_AsUTF8AndSize(key, &len);
    if (s == nullptr) throw py::error_already_set();
    kname = std::string_view(s, static_cast<size_t>(len));
    size_t i = 0;
    while (i < n && params_[i].name != kname) ++i;
    if (i < n) {
      if (call.args[i]) {
        throw py::type_error(qualname_ + "() got multiple values for argument '" + std::string(kname) + "'");
      }
      call.args[i] = std::move(value);
    } else if (!varkw_.empty()) {
      // A name of the caller's own str class would answer the dict's hashing
      // and comparing in Python: the call keeps it as a plain str.
      py::object name = py::reinterpret_steal<py::object>(PyUnicode_CheckExact(key) ? Py_NewRef(key)
                                                                                      : PyUnicode_FromObject(key));
      if (!name) throw py::error_already_set();
      call.kwargs[name] = value;
    } else {
      throw py::type_error(qualname_ + "() got an unexpected keyword argument '" + std::string(kname) + "'");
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
    throw py::type_error(qualname_ + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + list);
  }
  if (!specs_.empty()) check(call);
  return call;
}

Call Signature::bind(const py::args& args, const py::kwargs& kwargs) const {
  std::vector<PyObject*> flat;
  size_t nargs = args.size();
  flat.reserve(nargs + kwargs.size());
  for (size_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args.ptr(), i));
  py::tuple names(kwargs.size());
  size_t k = 0;
  for (auto item : kwargs) {
    names[k++] = item.first;
    flat.push_back(item.second.ptr());
  }
  return bind(flat.data(), static_cast<Py_ssize_t>(nargs), kwargs.size() ? names.ptr() : nullptr);
}

void Signature::check(Call& call) const {
  for (auto& [name, entry] : specs_) {
    if (!varkw_.empty() && name == varkw_) {
      for (auto item : call.kwargs) {
        py::object v = py::reinterpret_borrow<py::object>(item.second);
        normalize(v, item.first, entry);
        call.kwargs[item.first] = v;
      }
    } else if (!varargs_.empty() && name == varargs_) {
      for (size_t i = 0; i < call.extra.size(); ++i) normalize(call.extra[i], py::int_(i), entry);
    } else {
      size_t i = 0;
      while (i < params_.size() && params_[i].name != name) ++i;
      if (i < params_.size()) {
        normalize(call.args[i], entry.key, entry);
      } else {
        py::str key(name);
        if (call.kwargs.contains(key)) {
          py::object v = call.kwargs[key];
          normalize(v, key, entry);
          call.kwargs[key] = v;
        }
      }
    }
  }
}

std::string Signature::doc_as(std::string_view name, std::string_view body, bool self) const {
  std::string sig = std::string(name) + "(";
  bool first = true;
  auto add = [&](const std::string& s) {
    if (!first) sig += ", ";
    sig += s;
    first = false;
  };
  if (self) add("self");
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

std::string Signature::doc(std::string_view body, bool method) const { return doc_as(name_, body, method); }

std::string Signature::init_doc(std::string_view body) const { return doc_as("__init__", body, true); }

std::string Signature::class_doc(std::string_view class_name, std::string_view body) const {
  return doc_as(class_name, body, false);
}

}  // namespace kestrum::py_api
