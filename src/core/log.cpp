#include "core/log.hpp"

namespace kestrum::log {

namespace {
Sink* g_sink = nullptr;
}

Sink::~Sink() = default;

void set_sink(Sink* sink) { g_sink = sink; }

bool enabled(std::string_view logger, int level) { return g_sink != nullptr && g_sink->enabled(logger, level); }

void write(std::string_view logger, int level, std::string_view format, const std::vector<Arg>& args, bool exc_info) {
  if (g_sink != nullptr) g_sink->write(logger, level, format, args, exc_info);
}

}  // namespace kestrum::log
