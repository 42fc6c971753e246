// The bridge from the core's log records to Python's logging.
#pragma once

namespace kestrum::py_api {

// Installs the sink that writes core records through logging.getLogger(name).
// Called once, by the package root's start-up.
void install_log_sink();

}  // namespace kestrum::py_api
