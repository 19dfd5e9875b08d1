#pragma once
// The goodbye note: how a command that stops an agent tells that agent which
// reason to give the control plane, and the reason a stopping agent gives.

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kelm::account {

struct GoodbyeNote {
  int pid = 0;
  std::string reason;
  std::string detail;
  int64_t at = 0;  // Unix milliseconds
};

// The note is written by state::NoteGoodbye (the stopping command's side).
// The note for pid, removed; none when missing, foreign (left in place), older
// than 60 s or without a reason.
std::optional<GoodbyeNote> takeGoodbyeNote(int pid);
// `systemctl is-system-running` printed "stopping" within 500 ms.
bool shuttingDown();
// The (reason, detail) a stopping agent gives: its note, a shutdown, a
// service stop, else ("stop", "stopped"). shutdown replaces shuttingDown.
std::pair<std::string, std::string> stopReason(int pid, const std::function<bool()>& shutdown = shuttingDown);

}  // namespace kelm::account
