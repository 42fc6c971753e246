#include "modules/common/collector.hpp"

#include <pybind11/pybind11.h>

#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api::collector {
namespace py = pybind11;

void watch_collections() {
  static bool installed = false;  // set-ups run under the GIL
  if (installed) return;
  installed = true;
  // Called by the collecting thread, with the GIL, as each collection
  // starts ("start") and ends ("stop").
  py::object watch = function_object(
      py::handle(), "kestrum", Signature("_note_collecting_thread", {P("phase"), P("info")}),
      [](Call& c) {
        host_collector::collecting_thread.store(utf8(c[0]) == "start" ? PyThreadState_Get() : nullptr,
                                                std::memory_order_relaxed);
        return py::none();
      },
      "Notes which thread runs the cyclic collector's collection under way, for kestrum's threads back\n"
      "from native work: they let another thread's collection that falls behind catch up first.");
  CallerObject(import_or_park("gc")).attr("callbacks").call_method("append", watch);
}

}  // namespace kestrum::py_api::collector
