#include "modules/common/exit_hook.hpp"

#include <Python.h>

#include <chrono>
#include <cstdlib>

#include "core/exit_gate.hpp"

namespace kestrum::py_api {

namespace {

void close_native_work() {
  exit_gate::exit_wait([](std::chrono::milliseconds bound) { return exit_gate::close(bound); });
}

}  // namespace

void install_exit_hook() {
  static bool installed = false;  // set-ups run under the GIL
  if (installed) return;
  installed = true;
  // The hooks of Py_AtExit run as the interpreter's finalization ends, after
  // its daemon threads have lost the GIL and before exit() runs the C
  // libraries' handlers, whenever those were registered. Where its table is
  // full, one of exit()'s own, which runs before the handlers registered so
  // far.
  if (Py_AtExit(close_native_work) != 0) std::atexit(close_native_work);
}

}  // namespace kestrum::py_api
