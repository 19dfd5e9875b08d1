/*
 * Holds the parts of the multiplexer layer that do not belong to one backend: the action list, the
 * checks on names and client ids, the agent icons, the version lookup and the JSON form of the
 * records. Version asks the backend for its program and id, runs the program and hands the output
 * to parseVersion. The icon functions change the caller's records in place.
 */
#include "kelm/mux/mux.hpp"

#include "kelm/mux/exec.hpp"
#include "kelm/mux/icon.hpp"

namespace kelm::mux {

const std::vector<Action>& AllActions() {
  static const std::vector<Action> all = {
      "next-window", "prev-window", "new-window", "close-window", "goto-window", "rename-window",
      "next-pane",   "zoom",        "split-right", "split-down",  "close-pane",  "scroll-up",
      "scroll-down", "scroll-end",  "detach",      "zoom-pane",   "select-pane", "unzoom",
  };
  return all;
}

namespace {
bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!lowerOrDigit(c) && !(c >= 'A' && c <= 'Z') && c != '_' && c != '-') return false;
  return true;
}

bool ValidClient(std::string_view id) {
  if (id.empty() || id.size() > 16) return false;
  for (char c : id)
    if (!lowerOrDigit(c)) return false;
  return true;
}

void AgentIcons(std::vector<WindowInfo>& windows, const AgentOf& agentOf) {
  if (!agentOf) return;
  for (auto& w : windows) {
    std::string agent = agentOf(w.Pane);
    // A window without a pane keeps its icon even if the callback answers for an empty id.
    if (agent.empty() || w.Pane.empty()) continue;
    auto r = resolveAgent(agent, w.proc);
    w.Icon = std::move(r.icon);
    w.Command = std::move(r.command);
  }
}

void AgentSessionIcons(std::vector<SessionInfo>& sessions, const AgentOf& agentOf) {
  if (!agentOf) return;
  for (auto& s : sessions) {
    std::string agent = agentOf(s.Pane);
    if (agent.empty() || s.Pane.empty()) continue;
    auto r = resolveAgent(agent, s.proc);
    s.Icon = std::move(r.icon);
    s.Command = std::move(r.command);
  }
}

std::string parseVersion(std::string_view id, std::string_view output) {
  // Fallback: the second word of the earliest line that has two. A line starting with id wins even
  // when it comes later, so "something 1.2" followed by "tmux 3.5" gives 3.5.
  std::optional<std::string> first;
  for (const auto& line : internal::lines(output)) {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (true) {
      auto b = rest.find_first_not_of(" \t\r\v\f");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      auto e = rest.find_first_of(" \t\r\v\f");
      // On the last word e is npos, and substr then takes all that is left.
      fields.push_back(rest.substr(0, e));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
    if (fields.size() < 2) continue;
    if (!first) first = std::string(fields[1]);
    if (fields[0] == id) return std::string(fields[1]);
  }
  // No fallback for psmux: only a line that names it counts, so "something 1.2" gives an empty
  // version.
  if (id == "psmux") return "";
  return first.value_or("");
}

std::string Version(const Ctx& ctx, const Multiplexer& backend) {
  std::string bin = backend.Command();
  std::string id = backend.ID();
  if (bin.empty() || id == "none") return "";
  auto r = internal::runEnv(ctx, internal::kVersionTimeout, {}, bin, {id == "zellij" ? "--version" : "-V"});
  if (!r.ok) return "";
  return parseVersion(id, r.out);
}

void to_json(Json& j, const Forge& f) {
  j = Json::object();
  j["kind"] = f.Kind;
  j["host"] = f.Host;
  j["path"] = f.Path;
}

void to_json(Json& j, const SessionInfo& s) { j = record::write(s); }

// index, name, active and width are always written. The other keys appear only when they hold
// something, so a reader must take a missing key as zero, false or empty.
void to_json(Json& j, const WindowInfo& w) {
  j = Json::object();
  j["index"] = w.Index;
  if (!w.ID.empty()) j["id"] = w.ID;
  j["name"] = w.Name;
  j["active"] = w.Active;
  j["width"] = w.Width;
  if (w.Panes != 0) j["panes"] = w.Panes;
  if (w.Zoomed) j["zoomed"] = true;
  if (!w.Icon.empty()) j["icon"] = w.Icon;
  if (!w.Command.empty()) j["command"] = w.Command;
  if (!w.Restored.empty()) j["restored"] = w.Restored;
  if (!w.RestoredAgent.empty()) j["restoredAgent"] = w.RestoredAgent;
  if (!w.Repo.empty()) j["repo"] = w.Repo;
  if (w.Forge) j["forge"] = *w.Forge;
}

}  // namespace kelm::mux
