#pragma once
// The records the multiplexer layer answers with. Their JSON keys, and the
// order of those keys, are the contract with the desktop, the web pages and
// the terminal UI.

#include <cstdint>
#include <optional>
#include <string>

#include "kelm/base/files.hpp"
#include "kelm/base/record.hpp"

namespace kelm::mux {

// The code-hosting identity of a repository.
struct Forge {
  std::string Kind;  // "github" or "gitlab"
  std::string Host;  // lower case; GitHub's without a port
  std::string Path;  // owner/repo, or group/sub/repo on gitlab
  // The owner key the avatar service accepts: kind:host/owner, lower case.
  std::string Key() const;
  bool operator==(const Forge&) const = default;
};

// One session as ListSessions gives it.
struct SessionInfo {
  std::string Name;
  int64_t Windows = 0;
  int64_t Attached = 0;  // not counting the watch engine's control clients
  int64_t Created = 0;   // Unix seconds
  std::string CurrentWindow;
  std::string Icon;
  std::string Command;
  int64_t Agents = 0;  // filled by the background agent
  std::string Pane;    // the active pane; never written
  std::string proc;    // its foreground command; never written
};

// One window as ListWindows gives it.
struct WindowInfo {
  int64_t Index = 0;
  std::string ID;
  std::string Name;
  bool Active = false;
  int64_t Width = 0;
  int64_t Panes = 0;
  bool Zoomed = false;
  std::string Icon;
  std::string Command;
  std::string Restored;
  std::string RestoredAgent;
  std::string Repo;
  std::optional<mux::Forge> Forge;
  std::string Pane;  // the active pane; never written
  std::string proc;  // its foreground command; never written
  std::string path;  // its current folder; never written
};

// The coding agent in a pane and its state, as the watch engine knows them.
struct AgentState {
  std::string Agent;
  std::string State;
};

void to_json(Json& j, const Forge& f);
void to_json(Json& j, const SessionInfo& s);
void to_json(Json& j, const WindowInfo& w);

}  // namespace kelm::mux

namespace kelm::record {

// The agent writes it for /api/sessions and kelm ui reads it back.
template <>
struct Decl<mux::SessionInfo> {
  using S = mux::SessionInfo;
  static constexpr auto fields =
      std::tuple{field("name", &S::Name),       field("windows", &S::Windows),
                 field("attached", &S::Attached), field("created", &S::Created),
                 field("currentWindow", &S::CurrentWindow), field("icon", &S::Icon, when_set),
                 field("command", &S::Command, when_set), field("agents", &S::Agents, when_set)};
};

}  // namespace kelm::record
