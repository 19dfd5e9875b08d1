#pragma once
// Feeds a session's output to its terminal and holds synchronized updates:
// after CSI ? 2026 h the bytes wait until CSI ? 2026 l, 150 ms, or a full
// buffer, so a program's frame shows whole.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/term/terminal.hpp"

namespace term {

class Processor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBufferSize = 2u << 20;
  static constexpr auto kSyncTimeout = std::chrono::milliseconds(150);

  Processor();
  // Feeds the bytes (none: only check the deadline) and returns the pending
  // update's deadline, if one is pending.
  std::optional<Clock::time_point> advance(Terminal& t, std::string_view bytes, Clock::time_point now);
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // A new stream begins (a reconnect): what the old one held back is shown
  // and a sequence it left open is dropped, so neither swallows the new
  // stream's first screen.
  void restart_stream(Terminal& t);

 private:
  void run(Terminal& t, std::string_view bytes, Clock::time_point now);
  void flush(Terminal& t, Clock::time_point now);

  std::string buffer_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace term
