#include "modules/common/exit_hook.hpp"

#include <Python.h>

#include <chrono>
#include <cstdlib>

#include "core/exit_gate.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {

void close_native_work() {
  exit_gate::exit_wait([](std::chrono::milliseconds bound) { return exit_gate::close(bound); });
}

// Python's cyclic collector starts at an allocation, on whichever thread
// makes it, and runs the finalizers of what it collects there: inside a
// library call, a finalizer written in Python may give the GIL up, and a
// daemon thread the interpreter ends in it unwinds through the call's
// frames. So once the interpreter begins to exit (Python's exit handlers
// run before it ends any daemon thread), no collection starts at an
// allocation any more: a first-generation threshold of 0. The interpreter's
// own final collections look at no threshold and still run.
void hold_off_collections_at_exit() {
  CallerObject gc = import_or_park("gc");
  CallerObject hold_off = function_object("kestrum", Signature("_hold_off_collections", {}),
                                          [gc](Call&) {
                                            gc.call_method("set_threshold", 0);
                                            return py::none();
                                          },
                                          {});
  CallerObject(import_or_park("atexit")).call_method("register", hold_off);
}

}  // namespace

void install_exit_hook() {
  static bool installed = false;  // set-ups run under the GIL
  if (installed) return;
  installed = true;
  hold_off_collections_at_exit();
  // The hooks of Py_AtExit run as the interpreter's finalization ends, after
  // its daemon threads have lost the GIL and before exit() runs the C
  // libraries' handlers, whenever those were registered. Where its table is
  // full, one of exit()'s own, which runs before the handlers registered so
  // far.
  if (Py_AtExit(close_native_work) != 0) std::atexit(close_native_work);
}

}  // namespace kestrum::py_api
