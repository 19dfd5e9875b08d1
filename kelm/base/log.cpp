/*
 * Builds whole lines in memory and hands each to standard error in one fwrite, then flushes. Log
 * lines carry a local-time stamp and take turns on a mutex; trace lines have neither and depend on
 * an environment switch.
 */
#include "kelm/base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace kelm {

void logline(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  // A message that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line, so lines of several tasks never interleave.
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool traceOn() {
  static const bool on = [] {
    const char* v = std::getenv("VARLITH_TRACE");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

void trace(std::string_view step) {
  if (!traceOn()) return;
  std::string line = "  - ";
  line.append(step);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelm
