// Test-only module: what the calling thread did, back from the library's
// native work while a collection ran (host_collector::testing), the bound
// and the share of its waits, and two native steps, made as the library
// makes its own, that meet: one that a collecting thread's finalizer takes,
// and one that another thread takes meanwhile and comes back from while the
// first goes on.
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/host_collector.hpp"
#include "modules/common/threads.hpp"

namespace py = pybind11;
namespace host_collector = kestrum::host_collector;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_collector_stepping{false};

// Without the GIL until done() or for `seconds`; whether done() came.
template <class Done>
bool native_step(double seconds, Done done) {
  return kestrum::py_api::without_gil([&] {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  });
}

}  // namespace

PYBIND11_MODULE(_kestrum_collector, m) {
  m.def("returns", [] {
    const auto& r = host_collector::testing::returns();
    py::dict out;
    out["own"] = r.own;
    out["waited"] = r.waited;
    out["caught_up"] = r.caught_up;
    out["ran_out"] = r.ran_out;
    out["made_none"] = r.made_none;
    out["made_little"] = r.made_little;
    out["spent"] = r.spent;
    return out;
  });
  // Gives the calling thread what a new thread has: no share earned, and
  // nothing made in any collection.
  m.def("fresh_waits", [] { host_collector::thread_waits() = {}; });
  // Sets the bound of a wait (seconds); returns the one it replaces.
  m.def("set_wait_bound", [](double seconds) {
    return host_collector::wait_bound_us.exchange(static_cast<long long>(seconds * 1e6)) / 1e6;
  });
  // Sets the shares of a thread's time it may wait (0 to 1), in all and in
  // waits that ran out; returns those it replaces.
  m.def("set_wait_shares", [](double any, double ran_out) {
    return py::make_tuple(host_collector::wait_share_ppm.exchange(static_cast<long long>(any * 1e6)) / 1e6,
                          host_collector::ran_out_share_ppm.exchange(static_cast<long long>(ran_out * 1e6)) / 1e6);
  });
  // A native step that makes no Python object and lasts `seconds`.
  m.def(
      "step", [](double seconds) { native_step(seconds, [] { return false; }); }, py::arg("seconds") = 0.0);
  // The collecting thread's step: lasts until another thread has begun to
  // wait for it, at most `seconds`; whether one had.
  m.def("collecting_step", [](double seconds) {
    const long long begun = host_collector::testing::waits_begun.load();
    bool waited = native_step(seconds, [&] {
      g_collector_stepping = true;
      return host_collector::testing::waits_begun.load() > begun;
    });
    g_collector_stepping = false;
    return waited;
  });
  // The other thread's step: lasts until the collecting thread's has begun,
  // at most `seconds`; whether it had.
  m.def("returning_step",
        [](double seconds) { return native_step(seconds, [] { return g_collector_stepping.load(); }); });
}
