#pragma once
// A busy session of the terminal UI's benchmarks: four windows, one client,
// two agents.

#include <string>

#include "kelm/mux/records.hpp"

inline kelm::mux::SessionInfo busy_session(std::string name) {
  kelm::mux::SessionInfo si;
  si.Name = std::move(name);
  si.Windows = 4;
  si.Attached = 1;
  si.Created = 1700000000;
  si.CurrentWindow = "0";
  si.Command = "claude";
  si.Agents = 2;
  return si;
}
