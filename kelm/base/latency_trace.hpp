#pragma once
// Timestamps along a key's way to the screen (key event, pty or socket
// write, echo read, grid change, frame, submission, present), for finding
// where typing latency goes. Off unless VARLITH_LATENCY_TRACE names a file
// ("-": standard error); then each mark is one line "<µs> <what>", the
// microseconds of the monotonic clock, so that an outside probe reading
// the same clock can line its own events up with them.
// Header only: the terminal core, the UI and the desktop core all mark.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kelm::latency {

inline std::FILE* trace_sink() {
  static std::FILE* sink = [] () -> std::FILE* {
    const char* path = std::getenv("VARLITH_LATENCY_TRACE");
    if (!path || !*path) return nullptr;
    std::FILE* f = std::strcmp(path, "-") == 0 ? stderr : std::fopen(path, "ae");
    if (f) std::setvbuf(f, nullptr, _IOLBF, 0);
    return f;
  }();
  return sink;
}

inline bool tracing() { return trace_sink() != nullptr; }

inline void mark(const char* what) {
  std::FILE* f = trace_sink();
  if (!f) return;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::fprintf(f, "%lld %s\n", static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000, what);
}

}  // namespace kelm::latency
