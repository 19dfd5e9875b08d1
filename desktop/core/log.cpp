/*
 * Hands log lines to one replaceable sink and drops them while none is set.
 */
#include "desktop/core/log.hpp"

#include <mutex>

namespace varlith::core {

namespace {
std::mutex m;
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: break;
  }
  return "ERROR";
}

void set_log_sink(LogSink s) {
  std::lock_guard l(m);
  sink() = std::move(s);
}

// The mutex stays locked while the sink runs, so lines arrive one at a time; a sink must not call
// log_line or set_log_sink, which would lock it again.
void log_line(Level level, std::string_view target, std::string_view line) {
  std::lock_guard l(m);
  if (sink()) sink()(level, target, line);
}

}  // namespace varlith::core
