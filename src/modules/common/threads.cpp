#include "modules/common/threads.hpp"

namespace kestrum::py_api {

void check_signals() {
  if (parked(PyErr_CheckSignals) != 0) throw pybind11::error_already_set();
}

}  // namespace kestrum::py_api
