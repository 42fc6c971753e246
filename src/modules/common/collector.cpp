#include "modules/common/collector.hpp"

#include <pybind11/pybind11.h>

#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api::collector {
namespace py = pybind11;

void watch_collections(py::module_ package) {
  static bool installed = false;  // set-ups run under the GIL
  if (installed) return;
  installed = true;
  // Called by the collecting thread, with the GIL, as each collection
  // starts ("start") and ends ("stop").
  py::object watch = module_function(
      package, Signature("_note_collecting_thread", {P("phase"), P("info")}),
      [](Call& c) {
        // The count first: a thread that finds the new thread noted finds
        // the count of its collection too (a hint; a mismatch waits for none).
        const bool start = utf8(c[0]) == "start";
        if (start)
          host_collector::collecting_since.store(private_api::collections(state()), std::memory_order_relaxed);
        host_collector::collecting_thread.store(start ? PyThreadState_Get() : nullptr, std::memory_order_release);
        return py::none();
      },
      "Notes which thread runs the cyclic collector's collection under way, for kestrum's threads back\n"
      "from native work: they let another thread's collection that falls behind catch up first.");
  // A function of the package, found (and pickled) by its name.
  package.attr("_note_collecting_thread") = watch;
  CallerObject(import_or_park("gc")).attr("callbacks").call_method("append", watch);
}

}  // namespace kestrum::py_api::collector
