#include "modules/common/fork_hooks.hpp"

#include <pybind11/pybind11.h>

#include <functional>

#include "core/shared_objects.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

// A hook of os.register_at_fork, a builtin of the package.
py::object hook(const char* name, void (*run)()) {
  return function_object(py::handle(), "kestrum", Signature(name, {}),
                         [run](Call&) {
                           run();
                           return py::none();
                         },
                         {});
}

}  // namespace

// Waited for without the GIL: the change in progress may be inside Python
// code (a log handler, the bank-data package) that wants it back.
void hold_changes_for_fork() {
  waiting_without_gil([] { shared_objects_lock().hold_changes_for_fork(); });
}

void release_changes_after_fork() { shared_objects_lock().release_changes_after_fork(); }

void install_fork_hooks() {
  static bool installed = false;  // set-ups run under the GIL
  if (installed) return;
  installed = true;
  py::dict at_fork;
  at_fork["before"] = hook("_hold_changes", hold_changes_for_fork);
  at_fork["after_in_parent"] = hook("_release_changes", release_changes_after_fork);
  at_fork["after_in_child"] = hook("_release_changes_in_child", release_changes_after_fork);
  CallerObject(import_or_park("os")).attr("register_at_fork").call_with(py::tuple(), at_fork);
}

}  // namespace kestrum::py_api
