/*
 * Implements the CallerObject operations that may run the caller's Python code. Each one wraps a
 * single C API call in parked() from threads.hpp. A null result goes through steal() and a
 * negative status through checked(), so a Python error that was raised surfaces as a thrown
 * exception. Letting go of a last reference also goes through a park, unless the object is of one
 * of a few built-in classes. The class-name read calls the C API directly, without a park.
 */
#include "modules/common/caller_object.hpp"

#include <string>

#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

// C API status calls return -1 with an error set. The 0 or 1 result passes through, so callers
// compare it with 1.
int checked(int result) {
  if (result < 0) throw_error_already_set();
  return result;
}

// Classes whose instances go without running any code but their own C: the
// last reference to one of them needs no park.
bool plain_leaf(PyObject* value) noexcept {
  // Exact class identity, not a subclass check: an instance of a caller's subclass of str or int
  // may have a Python finalizer, so it still parks.
  PyTypeObject* type = Py_TYPE(value);
  return type == &PyUnicode_Type || type == &PyBytes_Type || type == &PyLong_Type || type == &PyFloat_Type ||
         type == &PyBool_Type || value == Py_None;
}

std::string utf8_of(PyObject* text) {
  // A text Python holds may carry lone surrogates, which have no UTF-8 form:
  // escaped, as a message shows them.
  Py_ssize_t size = 0;
  // The returned buffer belongs to text and is copied at once. On failure the pending error is
  // cleared first, so the backslashreplace encode starts with no error set.
  const char* s = PyUnicode_AsUTF8AndSize(text, &size);
  if (s != nullptr) return std::string(s, static_cast<size_t>(size));
  PyErr_Clear();
  auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!bytes) throw_error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace

// Takes over the reference without adding one. Null means the wrapped call failed and left its
// error set.
CallerObject CallerObject::steal(PyObject* value) {
  if (value == nullptr) throw_error_already_set();
  CallerObject held;
  held.ptr_ = value;
  return held;
}

// Reached from release() only when the count is 1. The lambda holds the raw pointer, so the
// decref, and any finalizer it starts, runs inside the park.
void CallerObject::release_last(PyObject* held) noexcept {
  // A plain str, number or bytes runs no code as it goes.
  if (plain_leaf(held)) {
    Py_DECREF(held);
    return;
  }
  park_point([held] { Py_DECREF(held); });
}

std::string CallerObject::type_name() const {
  // The class's own name, read without asking its metaclass.
  auto name = py::reinterpret_steal<py::object>(PyType_GetName(Py_TYPE(ptr_)));
  if (!name) throw_error_already_set();
  return utf8_of(name.ptr());
}

void CallerObject::check_bound(py::handle type) const {
  // An empty CallerObject also fails here, so as<T>() on it raises TypeError saying "nothing"
  // instead of touching a null pointer.
  if (ptr_ != nullptr && PyObject_TypeCheck(ptr_, reinterpret_cast<PyTypeObject*>(type.ptr()))) return;
  throw py::type_error("expected an instance of " + std::string(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name) +
                       ", got " + (ptr_ != nullptr ? type_name() : std::string("nothing")));
}

CallerObject CallerObject::attr(const char* name) const { return steal(parked(PyObject_GetAttrString, ptr_, name)); }

CallerObject CallerObject::optional_attr(const char* name) const {
  PyObject* value = parked(PyObject_GetAttrString, ptr_, name);
  if (value == nullptr) {
    // Only AttributeError stands for "absent"; any other exception is rethrown.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    return {};
  }
  return steal(value);
}

void CallerObject::set_attr(const char* name, const Operand& value) const {
  checked(parked(PyObject_SetAttrString, ptr_, name, value.ptr_));
}

CallerObject CallerObject::str() const { return steal(parked(PyObject_Str, ptr_)); }

std::string CallerObject::str_utf8() const {
  CallerObject text = str();
  Py_ssize_t size = 0;
  // Unlike repr(), a lone surrogate in the result raises here instead of being escaped.
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr_, &size);
  if (s == nullptr) throw_error_already_set();
  return std::string(s, static_cast<size_t>(size));
}

std::string CallerObject::repr() const {
  CallerObject text = steal(parked(PyObject_Repr, ptr_));
  return utf8_of(text.ptr_);
}

size_t CallerObject::len() const {
  // -1 signals an error and is checked before the cast to size_t.
  const Py_ssize_t n = parked(PyObject_Length, ptr_);
  if (n < 0) throw_error_already_set();
  return static_cast<size_t>(n);
}

bool CallerObject::truth() const {
  // The truth of the plain constants asks nobody.
  if (ptr_ == Py_True) return true;
  if (ptr_ == Py_False || ptr_ == Py_None) return false;
  return checked(parked(PyObject_IsTrue, ptr_)) == 1;
}

bool CallerObject::compare(const Operand& other, int op) const {
  return checked(parked(PyObject_RichCompareBool, ptr_, other.ptr_, op)) == 1;
}

CallerObject CallerObject::rich_compare(const Operand& other, int op) const {
  return steal(parked(PyObject_RichCompare, ptr_, other.ptr_, op));
}

bool CallerObject::is_instance_asked(const Operand& cls) const {
  return checked(parked(PyObject_IsInstance, ptr_, cls.ptr_)) == 1;
}

bool CallerObject::includes(const Operand& key) const {
  return checked(parked(PySequence_Contains, ptr_, key.ptr_)) == 1;
}

CallerObject CallerObject::item(const Operand& key) const { return steal(parked(PyObject_GetItem, ptr_, key.ptr_)); }

void CallerObject::set_item(const Operand& key, const Operand& value) const {
  checked(parked(PyObject_SetItem, ptr_, key.ptr_, value.ptr_));
}

void CallerObject::del_item(const Operand& key) const { checked(parked(PyObject_DelItem, ptr_, key.ptr_)); }

std::vector<CallerObject> CallerObject::to_list() const {
  // The whole iterable is consumed inside one park. Each item then gets its own reference before
  // the temporary list is let go on return.
  CallerObject list = steal(parked(PySequence_List, ptr_));
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr_);
  std::vector<CallerObject> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.emplace_back(py::handle(PyList_GET_ITEM(list.ptr_, i)));
  return out;
}

CallerObject CallerObject::number(NumberOp op, const Operand& other) const {
  using Binary = PyObject* (*)(PyObject*, PyObject*);
  Binary fn = nullptr;
  switch (op) {
    case NumberOp::kAdd: fn = PyNumber_Add; break;
    case NumberOp::kSubtract: fn = PyNumber_Subtract; break;
    case NumberOp::kMultiply: fn = PyNumber_Multiply; break;
    case NumberOp::kTrueDivide: fn = PyNumber_TrueDivide; break;
    case NumberOp::kFloorDivide: fn = PyNumber_FloorDivide; break;
    case NumberOp::kRemainder: fn = PyNumber_Remainder; break;
    case NumberOp::kDivmod: fn = PyNumber_Divmod; break;
  }
  return steal(parked(fn, ptr_, other.ptr_));
}

CallerObject CallerObject::number(UnaryOp op) const {
  using Unary = PyObject* (*)(PyObject*);
  Unary fn = nullptr;
  switch (op) {
    case UnaryOp::kNegative: fn = PyNumber_Negative; break;
    case UnaryOp::kPositive: fn = PyNumber_Positive; break;
    case UnaryOp::kAbsolute: fn = PyNumber_Absolute; break;
    case UnaryOp::kInt: fn = PyNumber_Long; break;
    case UnaryOp::kFloat: fn = PyNumber_Float; break;
    case UnaryOp::kIndex: fn = PyNumber_Index; break;
  }
  return steal(parked(fn, ptr_));
}

// A null kwargs handle means no keyword arguments.
CallerObject CallerObject::call_with(py::handle args, py::handle kwargs) const {
  return steal(parked(PyObject_Call, ptr_, args.ptr(), kwargs.ptr()));
}

// A free function, so that the boundary's check can tell this read of a caller-settable attribute
// apart from a raw .attr() call.
CallerObject attr_of(const CallerObject& value, const char* name) { return value.attr(name); }

}  // namespace kestrum::py_api
