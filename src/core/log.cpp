#include "core/log.hpp"

#include <utility>

namespace kestrum::log {

namespace {
Sink* g_sink = nullptr;
thread_local int records_written = 0;
// The records of the thread's outermost Deferred; null while none is open.
thread_local std::vector<Deferred::Record>* t_deferred = nullptr;
}  // namespace

Sink::~Sink() = default;

void set_sink(Sink* sink) { g_sink = sink; }

bool enabled(std::string_view logger, int level) {
  if (g_sink == nullptr) return false;
  return t_deferred != nullptr || g_sink->enabled(logger, level);
}

namespace {
void write_now(std::string_view logger, int level, std::string_view format, const std::vector<Arg>& args,
               bool exc_info) {
  struct Writing {
    Writing() { ++records_written; }
    ~Writing() { --records_written; }
  } writing;
  g_sink->write(logger, level, format, args, exc_info);
}
}  // namespace

// A deferred record carries no exception: none is being handled where it is
// emitted.
void write(std::string_view logger, int level, std::string_view format, const std::vector<Arg>& args, bool exc_info) {
  if (g_sink == nullptr) return;
  if (t_deferred != nullptr) {
    t_deferred->push_back({std::string(logger), level, std::string(format), args});
    return;
  }
  write_now(logger, level, format, args, exc_info);
}

bool writing_record() noexcept { return records_written > 0; }

Deferred::Deferred() noexcept : outermost_(t_deferred == nullptr) {
  if (outermost_) t_deferred = &records_;
}

Deferred::~Deferred() {
  if (outermost_ && t_deferred == &records_) t_deferred = nullptr;
}

void Deferred::emit() {
  if (!outermost_) return;
  if (t_deferred == &records_) t_deferred = nullptr;  // written from now on, not held
  while (emitted_ < records_.size()) {
    const Record& record = records_[emitted_++];
    if (g_sink != nullptr) write_now(record.logger, record.level, record.format, record.args, false);
  }
}

}  // namespace kestrum::log
