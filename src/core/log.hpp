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

// While one is open on a thread, the records it writes wait in the
// outermost one, in order, until that one emits them: what the library
// writes while it holds a lock under which no code of the program's may run
// (a handler may change or read the objects the lock guards, fork, or wait
// for a lock of the program's). Open while there is no sink, it holds
// nothing. The answer of enabled() is yes meanwhile: the sink, which may
// ask the program's code, decides once the record is emitted.
class KESTRUM_API Deferred {
 public:
  struct Record {
    std::string logger;
    int level;
    std::string format;
    std::vector<Arg> args;
  };

  Deferred() noexcept;
  ~Deferred();  // drops what was not emitted
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  // Writes the records held, oldest first, each taken out before it is
  // written: where the sink fails (the program's handler raised), the
  // records after it stay for a further emit(). Nothing in an inner one.
  void emit();

 private:
  bool outermost_;
  std::vector<Record> records_;
  std::size_t emitted_ = 0;
};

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
