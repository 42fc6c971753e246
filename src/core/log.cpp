#include "core/log.hpp"

namespace kestrum::log {

namespace {
Sink* g_sink = nullptr;
thread_local int records_written = 0;
}

Sink::~Sink() = default;

void set_sink(Sink* sink) { g_sink = sink; }

bool enabled(std::string_view logger, int level) { return g_sink != nullptr && g_sink->enabled(logger, level); }

void write(std::string_view logger, int level, std::string_view format, const std::vector<Arg>& args, bool exc_info) {
  if (g_sink == nullptr) return;
  struct Writing {
    Writing() { ++records_written; }
    ~Writing() { --records_written; }
  } writing;
  g_sink->write(logger, level, format, args, exc_info);
}

bool writing_record() noexcept { return records_written > 0; }

}  // namespace kestrum::log
