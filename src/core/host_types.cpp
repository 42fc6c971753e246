/*
 * Keeps one slot for the whole process, a function-local static that starts null.
 */
#include "core/host_types.hpp"

namespace kestrum::host_types {

void*& function_class() noexcept {
  static void* cls = nullptr;
  return cls;
}

}  // namespace kestrum::host_types
