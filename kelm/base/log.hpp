#pragma once
// The one way of writing a line to the agent's log, and its start-up
// progress lines: the agent and the services it runs all write here.

#include <string_view>

#include <fmt/format.h>

namespace kelm {

// "2026/12/15 19:20:47 message" on standard error, which agent.log collects.
void logline(std::string_view message);
template <typename... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logline(fmt::format(f, std::forward<A>(a)...));
}

// Whether VARLITH_TRACE is exactly "1"; read once.
bool traceOn();
// "  - <step>" on standard error while tracing.
void trace(std::string_view step);

}  // namespace kelm
