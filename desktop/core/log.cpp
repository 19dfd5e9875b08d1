#include "desktop/core/log.hpp"

#include <mutex>

namespace kelm_core {

namespace {
std::mutex m;
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void set_log_sink(LogSink s) {
  std::lock_guard l(m);
  sink() = std::move(s);
}

void log_line(Level level, std::string_view target, std::string_view line) {
  std::lock_guard l(m);
  if (sink()) sink()(level, target, line);
}

}  // namespace kelm_core
