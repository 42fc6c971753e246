// Log records of the library. The core writes records with a logger name, a
// level, a %-format and its arguments; the Python boundary installs the sink
// that hands them to Python's logging, so callers see "load module %s" with
// its argument exactly as a Python logger call would produce it.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::log {

enum Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

using Arg = std::variant<std::string, long long, double>;

struct KESTRUM_API Sink {
  virtual ~Sink();
  virtual bool enabled(std::string_view logger, int level) = 0;
  // exc_info: attach the exception being handled (ERROR with traceback).
  virtual void write(std::string_view logger, int level, std::string_view format, const std::vector<Arg>& args,
                     bool exc_info) = 0;
};

// Installs the sink (not owned); nullptr drops records.
KESTRUM_API void set_sink(Sink* sink);

// True when a record of this level would be emitted: lets callers skip
// building expensive arguments (XML dumps) for disabled levels.
KESTRUM_API bool enabled(std::string_view logger, int level);

KESTRUM_API void write(std::string_view logger, int level, std::string_view format, const std::vector<Arg>& args = {},
                       bool exc_info = false);

// True while the calling thread writes one of the library's records: the
// application's log handlers run on it then, each holding its own lock.
KESTRUM_API bool writing_record() noexcept;

inline void debug(std::string_view logger, std::string_view format, const std::vector<Arg>& args = {}) {
  write(logger, DEBUG, format, args);
}
inline void info(std::string_view logger, std::string_view format, const std::vector<Arg>& args = {}) {
  write(logger, INFO, format, args);
}
inline void warning(std::string_view logger, std::string_view format, const std::vector<Arg>& args = {}) {
  write(logger, WARNING, format, args);
}

}  // namespace kestrum::log
