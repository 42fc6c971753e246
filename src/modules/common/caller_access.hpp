// The handle inside a CallerObject, for the boundary's own helpers in
// src/modules/common only (tests/python/test_boundary_rules.py holds that):
// the argument check, the conversions and the entry points, which read what
// runs no Python code and park around what may.
#pragma once
#include "modules/common/caller_object.hpp"

namespace kestrum::py_api {

struct CallerAccess {
  static PyObject* ptr(const CallerObject& value) noexcept { return value.ptr_; }
  static py::handle handle(const CallerObject& value) noexcept { return value.ptr_; }
  static CallerObject steal(PyObject* value) { return CallerObject::steal(value); }
};

}  // namespace kestrum::py_api
