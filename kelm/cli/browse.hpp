#pragma once
// The live session list `kelm ls` shows on a terminal.

#include <string>
#include <vector>

#include "kelm/cli/sessions.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {

// Empty when the user left without a pick; a local session; or slug/session.
std::string browse(state::Agent& a);

// What the cursor is on, to find it again once the lists change.
struct Mark {
  std::string session, device, slug, otherSession;
};
Mark markAt(const std::vector<MuxSession>& sessions, const std::vector<Other>& others, int cursor);
int restoreCursor(const std::vector<MuxSession>& sessions, const std::vector<Other>& others, int old, const Mark& m);

// The browser's state and its key handling, apart from the terminal.
struct Browser {
  std::vector<MuxSession> sessions;
  std::string mux, shared, header;
  std::vector<Other> others;
  int cursor = 0;
  std::string status;
  // Disconnects one device; true when the agent did it.
  std::function<bool(const std::string& id)> disconnect;
  std::function<void()> refresh;

  struct Outcome {
    bool leave = false;
    std::string pick;
  };
  Outcome key(std::string_view chunk);
  std::string screen() const;
  int localLines() const;
  int otherSessionLines() const;
};

}  // namespace kelm::cli
