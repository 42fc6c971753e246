// The caller's objects as the boundary holds them.
//
// What a call hands the library (its arguments, the instance a method runs
// on), what the caller's code returns, and the class attributes callers may
// set can be of the caller's own class, whose methods are Python code:
// __eq__, __hash__, __getitem__, __len__, __repr__, a property, its
// finalizer. Python code may give the GIL up, and a daemon thread that the
// interpreter ends there unwinds through our frames without a thread state
// (threads.hpp). So the boundary holds such objects as CallerObject, whose
// operations are the parked ones only: each runs where a thread the
// interpreter ends parks, and the object is let go of there too. Reads that
// run no Python code (the text of a str, the bytes of a bytes object, the
// value of an int, a date's fields: convert.hpp) need no park.
//
// Neither pybind11's operations nor Python's C API take a CallerObject, so a
// raw operation on it does not build. pass_on() is the one way out: a plain
// reference, on which every raw operation would build, for Python to hold
// (a result, an item of a tuple or list the library returns, an argument of
// a parked call). tests/python/test_boundary_rules.py refuses any other use
// of what it returns, and raw protocol calls, in src/modules.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrum::py_api {
namespace py = pybind11;

class CallerObject;

// The other operand of an operation: an object of the library's own, or the
// caller's.
class Operand {
 public:
  Operand(py::handle value) : ptr_(value.ptr()) {}  // NOLINT: implicit on purpose
  Operand(const CallerObject& value);               // NOLINT: implicit on purpose

 private:
  friend class CallerObject;
  PyObject* ptr_;
};

// Python's number operations a CallerObject offers.
enum class NumberOp { kAdd, kSubtract, kMultiply, kTrueDivide, kFloorDivide, kRemainder, kDivmod };
enum class UnaryOp { kNegative, kPositive, kAbsolute, kInt, kFloat, kIndex };

class CallerObject {
 public:
  CallerObject() noexcept = default;
  // A new reference to `value`, held as possibly the caller's.
  CallerObject(const py::handle& value) noexcept : ptr_(value.inc_ref().ptr()) {}  // NOLINT: implicit on purpose
  CallerObject(py::object&& value) noexcept : ptr_(value.release().ptr()) {}  // NOLINT: implicit on purpose
  template <class Policy>
  CallerObject(const py::detail::accessor<Policy>& value)  // NOLINT: implicit on purpose
      : CallerObject(py::object(value)) {}
  CallerObject(const CallerObject& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
  CallerObject(CallerObject&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  CallerObject& operator=(const CallerObject& other) {
    if (this != &other) {
      Py_XINCREF(other.ptr_);
      release();
      ptr_ = other.ptr_;
    }
    return *this;
  }
  CallerObject& operator=(CallerObject&& other) noexcept {
    if (this != &other) {
      release();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  // Lets go where a thread the interpreter ends parks, when letting go may
  // run the object's finalizer.
  ~CallerObject() { release(); }

  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // --- reads that run no Python code ---
  bool is_none() const noexcept { return ptr_ == Py_None; }
  bool is(const Operand& other) const noexcept { return ptr_ == other.ptr_; }
  // The object True itself, not its truth (truth() asks that).
  bool is_true_object() const noexcept { return ptr_ == Py_True; }
  // Of the class or the caller's subclass of it, by the class's own bases
  // (no __instancecheck__, no __class__).
  bool is_str() const noexcept { return PyUnicode_Check(ptr_); }
  bool is_bytes() const noexcept { return PyBytes_Check(ptr_); }
  bool is_bytearray() const noexcept { return PyByteArray_Check(ptr_); }
  bool is_int() const noexcept { return PyLong_Check(ptr_); }  // bool included
  bool is_bool() const noexcept { return PyBool_Check(ptr_); }
  bool is_float() const noexcept { return PyFloat_Check(ptr_); }
  bool is_dict() const noexcept { return PyDict_Check(ptr_); }
  bool is_list() const noexcept { return PyList_Check(ptr_); }
  bool is_tuple() const noexcept { return PyTuple_Check(ptr_); }
  bool is_of(py::handle type) const noexcept {
    return PyObject_TypeCheck(ptr_, reinterpret_cast<PyTypeObject*>(type.ptr()));
  }
  bool is_exactly(py::handle type) const noexcept { return Py_TYPE(ptr_) == reinterpret_cast<PyTypeObject*>(type.ptr()); }
  // Its class's __name__, as Python's own messages quote it.
  std::string type_name() const;
  // Its class (type(obj)), which may be the caller's too.
  CallerObject type() const noexcept { return py::handle(reinterpret_cast<PyObject*>(Py_TYPE(ptr_))); }
  // The object's identity (id(obj)): a key for what lives no longer than
  // the object.
  std::uintptr_t identity() const noexcept { return reinterpret_cast<std::uintptr_t>(ptr_); }
  // The C++ object of an instance of the bound class T (or of the caller's
  // subclass of it); TypeError for anything else.
  template <class T>
  T& as() const {
    check_bound(py::type::of<T>());
    return py::handle(ptr_).cast<T&>();
  }
  template <class T>
  std::shared_ptr<T> shared() const {
    check_bound(py::type::of<T>());
    return py::handle(ptr_).cast<std::shared_ptr<T>>();
  }

  // --- the parked operations: each may run the caller's Python code; a
  // Python error raised there is thrown as py::error_already_set ---
  CallerObject attr(const char* name) const;
  // The attribute, or an empty CallerObject where reading it raises
  // AttributeError (getattr with a default).
  CallerObject optional_attr(const char* name) const;
  void set_attr(const char* name, const Operand& value) const;
  CallerObject str() const;      // str(obj)
  std::string str_utf8() const;  // str(obj) as UTF-8
  std::string repr() const;      // repr(obj) as UTF-8, undecodable characters escaped
  size_t len() const;
  bool truth() const;
  bool equals(const Operand& other) const { return compare(other, Py_EQ); }
  bool compare(const Operand& other, int op) const;               // obj <op> other as a truth value
  CallerObject rich_compare(const Operand& other, int op) const;  // obj <op> other as it answers
  bool is_instance(const Operand& cls) const {  // isinstance(obj, cls)
    return Py_TYPE(ptr_) == reinterpret_cast<PyTypeObject*>(cls.ptr_) || is_instance_asked(cls);
  }
  bool includes(const Operand& key) const;  // key in obj
  CallerObject item(const Operand& key) const;
  void set_item(const Operand& key, const Operand& value) const;
  void del_item(const Operand& key) const;
  // list(obj): a sequence's items, an iterable's values, a mapping's keys.
  std::vector<CallerObject> to_list() const;
  CallerObject number(NumberOp op, const Operand& other) const;
  CallerObject number(UnaryOp op) const;
  // obj(*args, **kwargs); args may hold the caller's objects (pass_on).
  CallerObject call_with(py::handle args, py::handle kwargs = {}) const;
  template <class... Args>
  CallerObject call(Args&&... args) const {
    // The tuple may hold the one reference to an argument: let go of as
    // the caller's.
    CallerObject tuple = arguments(std::forward<Args>(args)...);
    return call_with(tuple.ptr_);
  }
  template <class... Args>
  CallerObject call_method(const char* name, Args&&... args) const {
    return attr(name).call(std::forward<Args>(args)...);
  }

  // --- handing it on ---
  // A new reference for Python to hold: a result, an argument of a parked
  // call, an item of a container the library returns. Nothing else is done
  // with it (tests/python/test_boundary_rules.py).
  py::object pass_on() const { return py::reinterpret_borrow<py::object>(ptr_); }

 private:
  friend class Operand;
  friend struct CallerAccess;  // the boundary's own helpers (caller_access.hpp)
  static CallerObject steal(PyObject* value);  // a new reference, or the Python error thrown
  bool is_instance_asked(const Operand& cls) const;
  // Another reference keeps it (the caller's own, mostly): letting go runs
  // nothing. Else release_last().
  void release() noexcept {
    PyObject* held = std::exchange(ptr_, nullptr);
    if (held == nullptr) return;
    if (Py_REFCNT(held) > 1) {
      Py_DECREF(held);
      return;
    }
    release_last(held);
  }
  static void release_last(PyObject* held) noexcept;
  void check_bound(py::handle type) const;

  template <class... Args>
  static py::tuple arguments(Args&&... args) {
    py::tuple tuple(sizeof...(Args));
    size_t i = 0;
    (set_argument(tuple, i++, std::forward<Args>(args)), ...);
    return tuple;
  }
  static void set_argument(py::tuple& tuple, size_t i, const CallerObject& value) {
    PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(value.ptr_));
  }
  static void set_argument(py::tuple& tuple, size_t i, CallerObject& value) {
    set_argument(tuple, i, static_cast<const CallerObject&>(value));
  }
  static void set_argument(py::tuple& tuple, size_t i, CallerObject&& value) {
    set_argument(tuple, i, static_cast<const CallerObject&>(value));
  }
  template <class T>
  static void set_argument(py::tuple& tuple, size_t i, T&& value) {
    PyObject* item;
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
      item = Py_NewRef(value.ptr());
    else
      item = py::cast(std::forward<T>(value)).release().ptr();
    PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), item);
  }

  PyObject* ptr_ = nullptr;
};

inline Operand::Operand(const CallerObject& value) : ptr_(value.ptr_) {}

// getattr(value, name) as the caller's object: the form in which the
// boundary reads a class attribute that callers may set (a `.attr("…")` read
// of one fails tests/python/test_boundary_rules.py).
CallerObject attr_of(const CallerObject& value, const char* name);

}  // namespace kestrum::py_api
