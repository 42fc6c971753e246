#include "core/shared_objects.hpp"

namespace kestrum {

std::shared_mutex& shared_objects_lock() {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace kestrum
