// Test-only module: how long the calling thread's native work runs between
// the points where a fork may go ahead of it (exit_gate::testing), and how
// many checkpoints it passes, over one call of the caller's function.
#include <pybind11/pybind11.h>

#include <string>

#include "core/exit_gate.hpp"

namespace py = pybind11;
namespace testing = kestrum::exit_gate::testing;

namespace {

std::string place(const std::source_location& where) {
  if (where.line() == 0) return "-";
  std::string file = where.file_name();
  if (const size_t src = file.rfind("/src/"); src != std::string::npos) file = file.substr(src + 5);
  return file + ":" + std::to_string(where.line());
}

}  // namespace

PYBIND11_MODULE(_kestrum_stretches, m) {
  // longest_stretch(callable) -> (cpu_ms, from, to, stretches): the longest
  // stretch of native work the thread ran while callable() ran, in its own
  // processor time, the places ("file:line") it began and ended at, and the
  // stretches counted.
  m.def("longest_stretch", [](py::object callable) {
    testing::StretchWatch watch;
    callable();
    const testing::StretchWatch::Stretch& longest = watch.longest();
    return py::make_tuple(static_cast<double>(longest.cpu.count()) / 1e6, place(longest.from), place(longest.to),
                          watch.stretches());
  });
  // checkpoints(callable) -> the checkpoints the thread passed while
  // callable() ran.
  m.def("checkpoints", [](py::object callable) {
    testing::CheckpointCount count;
    callable();
    return count.passed();
  });
}
