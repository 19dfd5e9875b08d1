#pragma once
// The task of one remote terminal session on an agent's /ws stream (ttyd's
// protocol, subprotocol "tty"): it fetches the terminal token, opens and
// authenticates the stream, writes output into the pane's terminal and
// forwards input, and on any failure retries with a growing delay, telling
// the view each step through the session's shared record.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "desktop/core/connector.hpp"
#include "desktop/core/session.hpp"

namespace varlith::core {

// What a closing frame of the terminal stream means.
namespace session_end {
struct Ended {
  std::string text;
  bool operator==(const Ended&) const = default;
};
struct NoFreePty {
  bool operator==(const NoFreePty&) const = default;
};
struct Retry {
  std::string text;
  bool operator==(const Retry&) const = default;
};
}  // namespace session_end
using SessionEnd = std::variant<session_end::Ended, session_end::NoFreePty, session_end::Retry>;
SessionEnd session_close_text(std::uint16_t code, std::string_view reason);

// The waits of the session; tests shorten them.
struct SessionTimings {
  using ms = std::chrono::milliseconds;
  ms token{10000}, connect{15000}, send{10000}, close{2000}, tick{15000}, silence{75000}, live_reset{10000};
  // Before attempt n (from 1): 400 ms doubled per earlier failure, at most
  // five doublings, never above 8000 ms.
  ms backoff(std::uint32_t attempt) const;
  ms backoff_base{400}, backoff_cap{8000};
};

inline constexpr std::uint32_t kMaxAttempts = 8;

// Runs until Close arrives or every sender of the input has gone.
Task<void> run_terminal_session(std::string session, std::string client, Connector connector,
                                std::shared_ptr<SessionShared> shared, InputReceiver input,
                                SessionTimings timings = {});

// The title a title frame carries: invalid UTF-8 as U+FFFD, control
// characters dropped.
std::string title_from_frame(std::string_view bytes);

struct SessionOptions {
  std::string session, client;
  GridSize size{100, 30, 8, 16};
  std::size_t scrollback = 2000;
  term::CursorShape cursor = term::CursorShape::Block;
};

// Starts the remote session's task on net_runtime; `wake` is called from the
// runtime when the view should look again.
TerminalSession start_remote_session(Connector connector, SessionOptions options, std::function<void()> wake,
                                     SessionTimings timings = {});

}  // namespace varlith::core
