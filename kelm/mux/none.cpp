/*
 * Answers for a plain command as if it were a single session with one window.
 */
#include "kelm/mux/none.hpp"

#include "kelm/mux/exec.hpp"
#include "kelm/mux/icon.hpp"

namespace kelm::mux {

bool None::Available() const { return internal::installed(command_); }

std::vector<SessionInfo> None::ListSessions(const Ctx&) const {
  SessionInfo s;
  // The name "default" stands until SetSession gives another.
  s.Name = session_.empty() ? "default" : session_;
  s.Windows = 1;
  s.CurrentWindow = command_;
  auto icon = resolve(command_, "");
  s.Icon = std::move(icon.icon);
  s.Command = std::move(icon.command);
  return {s};
}

}  // namespace kelm::mux
