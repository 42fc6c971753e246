#include "modules/common/logging.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

#include "core/log.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

// A call into Python's logging, whose handlers are Python code: a thread the
// interpreter ends in there parks before the sink's own objects are released
// without the GIL.
py::object call_logging(py::handle callable, py::handle args, py::handle kwargs = {}) {
  PyObject* result = run_or_park([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); });
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

class PythonSink final : public kestrum::log::Sink {
 public:
  bool enabled(std::string_view logger, int level) override {
    return with_gil([&] {
      py::object is_enabled_for = logger_for(logger).attr("isEnabledFor");
      return call_logging(is_enabled_for, py::make_tuple(level)).cast<bool>();
    });
  }

  void write(std::string_view logger, int level, std::string_view format, const std::vector<kestrum::log::Arg>& args,
             bool exc_info) override {
    with_gil([&] {
      py::tuple pyargs(args.size() + 2);
      pyargs[0] = level;
      pyargs[1] = py::str(format.data(), format.size());
      for (size_t i = 0; i < args.size(); ++i) {
        std::visit([&](const auto& v) { pyargs[i + 2] = py::cast(v); }, args[i]);
      }
      py::dict kwargs;
      if (exc_info) kwargs["exc_info"] = true;
      py::object log = logger_for(logger).attr("log");
      call_logging(log, pyargs, kwargs);
    });
  }

 private:
  py::object& logger_for(std::string_view name) {
    auto it = loggers_.find(std::string(name));
    if (it == loggers_.end()) {
      py::object get_logger = py::module_::import("logging").attr("getLogger");
      py::object lg = call_logging(get_logger, py::make_tuple(py::str(name.data(), name.size())));
      // Held for the life of the process; never released at exit.
      it = loggers_.emplace(std::string(name), std::move(lg)).first;
    }
    return it->second;
  }
  std::unordered_map<std::string, py::object> loggers_;
};

}  // namespace

void install_log_sink() {
  // Leaked: records may be written until the interpreter is gone.
  static PythonSink* sink = new PythonSink();
  kestrum::log::set_sink(sink);
}

}  // namespace kestrum::py_api
