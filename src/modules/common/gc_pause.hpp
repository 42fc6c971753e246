// Python's cyclic garbage collector held off while a result of many fresh
// containers is built: a collection in the middle only walks what is being
// built. Only for objects that cannot form cycles (records of dicts and
// lists of strings, numbers and dates): collecting them later loses nothing.
#pragma once
#include <Python.h>

#include "modules/common/private_api.hpp"

namespace kestrum::py_api {

// For the scope, with the GIL held: the collector off, then as the caller
// had it (left off when it was off), also when the scope ends by an
// exception. Not on a thread the interpreter ends (modules/common/
// threads.hpp), which holds no thread state: the collector stays off in the
// interpreter that is going.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_ && private_api::has_thread_state()) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

}  // namespace kestrum::py_api
