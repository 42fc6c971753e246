#include "modules/common/logging.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

class PythonSink final : public kestrum::log::Sink {
 public:
  // The logging module is imported as the package sets up, so that no
  // record waits for an import.
  explicit PythonSink(CallerObject logging) : logging_(std::move(logging)) {}

  bool enabled(std::string_view logger, int level) override {
    return with_gil([&] { return logger_for(logger).call_method("isEnabledFor", level).truth(); });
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
      logger_for(logger).attr("log").call_with(pyargs, kwargs);
    });
  }

 private:
  // The logger may be of the application's own class (logging.setLoggerClass).
  const CallerObject& logger_for(std::string_view name) {
    auto it = loggers_.find(std::string(name));
    if (it == loggers_.end()) {
      CallerObject lg = logging_.call_method("getLogger", py::str(name.data(), name.size()));
      // Held for the life of the process; never released at exit.
      it = loggers_.emplace(std::string(name), std::move(lg)).first;
    }
    return it->second;
  }
  CallerObject logging_;
  std::unordered_map<std::string, CallerObject> loggers_;
};

}  // namespace

void install_log_sink() {
  // Leaked: records may be written until the interpreter is gone. Made under
  // the GIL, not behind a static's guard: the import may let other threads
  // run.
  static PythonSink* sink = nullptr;
  if (sink == nullptr) sink = new PythonSink(import_or_park("logging"));
  kestrum::log::set_sink(sink);
}

}  // namespace kestrum::py_api
