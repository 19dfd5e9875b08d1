#pragma once
// Discovery reads the multiplexer's pane list: one row per pane, the
// sessions to watch, and what a pane's command says of the agent in it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/watch/records.hpp"

namespace kelm::watch {

// One listed pane.
struct paneRow {
  std::string id, session, group;
  int window = 0, pane = 0;
  std::string command, wname, tty, title, orch;
};
// The pane list's format: ten fields joined by "|~|".
extern const char* const kPaneFormat;
std::vector<paneRow> parsePanes(std::string_view out);
std::vector<std::string> watchTargets(std::string_view out);
std::optional<Orch> parseOrch(std::string_view field);
std::string AgentFor(std::string_view command);
bool isShell(std::string_view command);

}  // namespace kelm::watch
