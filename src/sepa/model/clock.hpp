// The one clock of the SEPA model: due dates, the 14:00 refresh rule of the
// exchange rates and the "today" of signature dates all read it. Tests
// replace it; everything else sees the system's local time.
#pragma once
#include <functional>
#include <optional>

#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace kestrum::sepa::clock {

KESTRUM_API DateTime now();  // local wall time, no zone
KESTRUM_API Date today();    // now().date
KESTRUM_API double time();   // seconds since the epoch

// Fixes the clock: local time `local` and epoch seconds `epoch`; nullopt
// restores the system clock. For tests only.
KESTRUM_API void set_fixed(std::optional<DateTime> local, double epoch = 0.0);

// Runs `while_held` holding the lock of the fixed clock. For tests only.
KESTRUM_API void hold_fixed(const std::function<void()>& while_held);

}  // namespace kestrum::sepa::clock
