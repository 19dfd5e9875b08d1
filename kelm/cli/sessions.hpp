#pragma once
// `kelm ls` and `kelm attach`: this machine's sessions with the devices on
// them, the account's other machines, and putting this terminal on one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cli/rows.hpp"
#include "kelm/cli/words.hpp"
#include "kelm/mux/mux.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {

struct MuxSession {
  std::string Name;
  int64_t Windows = 0;
  int64_t Created = 0;  // Unix seconds
  std::string CurrentWindow;
  int64_t Agents = 0;
  std::vector<Row> Devices;  // oldest first
  int64_t TeamEnded = 0;
};

// One line of the other-machines block: a machine, or one of its sessions.
struct Other {
  std::string slug, machine, session;  // session empty on the machine's own line
  int64_t windows = 0, attached = 0;
  bool online = false;
  int64_t seen = 0;  // Unix milliseconds
};

// A line of the sessions table: the session and its device, -1 for the session's own line.
struct Line {
  int session = 0, device = -1;
};
std::vector<Line> tableLines(const std::vector<MuxSession>& sessions);

std::pair<std::vector<MuxSession>, std::string> fetchSessions(const state::Agent& a);
// The session list as the agent answers its parts; the shared session first.
std::vector<MuxSession> arrangeSessions(std::vector<MuxSession> sessions, std::vector<Row> rows, const Json& agents,
                                        const std::string& mux, const std::string& shared);
std::string renderSessions(const std::vector<MuxSession>& sessions, int cursor, const std::string& shared,
                           const std::string& mux, bool interactive);
std::vector<Other> otherMachines();
std::string renderOthers(const std::vector<Other>& others, int selected);

int list(const Args& args);
int attach(const Args& args);
int windowFlag(const Args& args);
// Attaches this terminal; ends the command on failure.
[[noreturn]] void attachTo(const state::Agent& a, const std::string& session, int window);

using CommandLines = std::vector<std::vector<std::string>>;
struct Plan {
  CommandLines lines;
  std::string refusal;
};
Plan planAttach(const mux::Multiplexer& m, const std::string& session, const char* tmuxEnv,
                const std::function<std::string()>& socket);
CommandLines withWindow(const mux::Multiplexer& m, const std::string& session, CommandLines plan, int window);
bool samePath(const std::string& a, const std::string& b);

}  // namespace kelm::cli
