/*
 * Gives each thread its own slot, a thread_local that starts null.
 */
#include "core/host_thread.hpp"

namespace kestrum::host_thread {

void*& released_state() noexcept {
  thread_local void* state = nullptr;
  return state;
}

}  // namespace kestrum::host_thread
