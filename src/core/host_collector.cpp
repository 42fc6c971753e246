#include "core/host_collector.hpp"

namespace kestrum::host_collector {

int held = -1;

}  // namespace kestrum::host_collector
