/*
 * Turns pane and window records into JSON, checks and rewrites pane ids, and works out what
 * closing a session would end. Most functions work on their arguments alone; the shared state is a
 * handful of function-local statics, built on first use. SplitPaneID and ValidPaneID are the base
 * on which PsmuxTarget rests. PaneAgents and Preview both put a known agent's icon and command,
 * from resolveAgent, over those of the listing.
 */
#include "kelm/mux/capability.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

#include "kelm/base/format.hpp"
#include "kelm/mux/icon.hpp"

namespace kelm::mux {

// Callers compare by identity, so each call must hand out the same static object; an Error built
// afresh from this text would not match.
const Error& ErrNoSuchPane() {
  static const Error e = Error::sentinel("no such pane");
  return e;
}

const Error& ErrNoSuchWindow() {
  static const Error e = Error::sentinel("no such window");
  return e;
}

std::string PaneHistory::String() const {
  return fmt::format("{} {}x{} alt={} mouse={} history={}", Pane, Width, Height, Alt, Mouse, HistorySize);
}

void to_json(Json& j, const PaneGeometry& g) {
  j = Json::object();
  j["left"] = g.Left;
  j["top"] = g.Top;
  j["width"] = g.Width;
  j["height"] = g.Height;
  j["windowWidth"] = g.WindowWidth;
  j["windowHeight"] = g.WindowHeight;
}

// Keys come out in the order they are assigned. Empty strings, a missing geometry and a false
// zoomed are left out, so a reader must take an absent key as unset.
void to_json(Json& j, const PaneRow& r) {
  j = Json::object();
  j["window"] = r.Window;
  j["windowId"] = r.WindowID;
  j["windowName"] = r.WindowName;
  j["index"] = r.Index;
  j["id"] = r.ID;
  j["active"] = r.Active;
  if (!r.Command.empty()) j["command"] = r.Command;
  if (!r.Icon.empty()) j["icon"] = r.Icon;
  if (!r.Agent.empty()) j["agent"] = r.Agent;
  if (!r.State.empty()) j["state"] = r.State;
  if (r.Geometry) j["geometry"] = *r.Geometry;
  if (r.Zoomed) j["zoomed"] = true;
}

void to_json(Json& j, const PaneLocation& l) {
  j = Json::object();
  j["session"] = l.Session;
  j["window"] = l.Window;
  j["windowName"] = l.WindowName;
  j["pane"] = l.Pane;
  j["paneId"] = l.ID;
}

void to_json(Json& j, const PaneResult& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["window"] = r.Window;
  j["pane"] = r.Pane;
  j["zoomed"] = r.Zoomed;
  if (r.Unknown) j["unknown"] = true;
}

void to_json(Json& j, const mux::Running& r) {
  j = Json::object();
  j["pane"] = r.Pane;
  j["command"] = r.Command;
  if (!r.Icon.empty()) j["icon"] = r.Icon;
  if (!r.Agent.empty()) j["agent"] = r.Agent;
  if (!r.State.empty()) j["state"] = r.State;
}

void to_json(Json& j, const PreviewWindow& w) {
  j = Json::object();
  j["id"] = w.ID;
  j["index"] = w.Index;
  j["name"] = w.Name;
  j["panes"] = w.Panes;
  // Starting from an explicit array makes a window with nothing running give [] instead of lacking
  // the key.
  j["running"] = Json::array();
  for (const auto& r : w.Running) j["running"].push_back(r);
}

void to_json(Json& j, const ClosePreview& p) {
  j = Json::object();
  j["session"] = p.Session;
  j["processes"] = p.Processes;
  j["clients"] = p.Clients;
  j["windows"] = Json::array();
  for (const auto& w : p.Windows) j["windows"].push_back(w);
}

void to_json(Json& j, const mux::PaneHistory& h) {
  j = Json::object();
  j["pane"] = h.Pane;
  j["width"] = h.Width;
  j["height"] = h.Height;
  j["alt"] = h.Alt;
  j["mouse"] = h.Mouse;
  j["inMode"] = h.InMode;
  j["historySize"] = h.HistorySize;
  j["cursorX"] = h.CursorX;
  j["cursorY"] = h.CursorY;
  j["text"] = h.Text;
}

std::pair<std::string, std::string> SplitPaneID(std::string_view pane) {
  auto colon = pane.rfind(':');
  if (colon == std::string_view::npos) return {"", std::string(pane)};
  return {std::string(pane.substr(0, colon)), std::string(pane.substr(colon + 1))};
}

// A target such as 1.0 or an already qualified work:%3 does not start with "%", so it passes
// through and never gets a second session.
std::string QualifyPane(std::string_view session, std::string_view pane) {
  if (session.empty() || pane.empty() || !pane.starts_with('%')) return std::string(pane);
  return std::string(session) + ":" + std::string(pane);
}

bool ValidPaneID(std::string_view pane) {
  static const RE2 re("^(?:[A-Za-z0-9_-]{1,64}:)?%[0-9]{1,9}$");
  return RE2::FullMatch(pane, re);
}

bool ValidPaneTarget(std::string_view target) {
  static const RE2 re(R"(^(?:(?:[A-Za-z0-9_-]{1,64}:)?%[0-9]{1,9}|[0-9]{1,6}\.[0-9]{1,6})$)");
  return RE2::FullMatch(target, re);
}

std::string PsmuxTarget(std::string_view target) {
  auto [session, pane] = SplitPaneID(target);
  // A target already rewritten, work:.%3, splits into work and .%3; the second half fails the "%"
  // test, so a repeated call changes nothing.
  if (session.empty() || session.ends_with('.') || !pane.starts_with('%') || !ValidPaneID(target))
    return std::string(target);
  return session + ":." + pane;
}

void PaneAgents(std::vector<PaneRow>& rows, const AgentOf& agentOf, const StateOf& stateOf) {
  for (auto& r : rows) {
    if (agentOf) {
      std::string agent = agentOf(r.ID);
      if (!agent.empty()) {
        r.Agent = agent;
        auto icon = resolveAgent(agent, r.proc);
        r.Icon = std::move(icon.icon);
        r.Command = std::move(icon.command);
      }
    }
    // Unlike the agent, an empty state is stored too, which clears a stale one.
    if (stateOf) r.State = stateOf(r.ID);
  }
}

bool IsShell(std::string_view command) {
  static const std::set<std::string, std::less<>> shells = {
      "bash", "zsh", "fish",  "sh",     "dash",  "ksh",  "mksh",       "tcsh",
      "csh",  "nu",  "xonsh", "elvish", "login", "pwsh", "powershell", "cmd",
  };
  std::string c(trim(command));
  if (c.empty()) return true;
  // Backslashes become slashes first, so one search for the last slash handles both path styles:
  // C:\Windows\System32\cmd.exe gives cmd.exe, then cmd.
  for (auto& ch : c)
    if (ch == '\\') ch = '/';
  if (auto slash = c.rfind('/'); slash != std::string::npos) c = c.substr(slash + 1);
  // Login shells carry one leading dash, so only one goes: -zsh matches, --zsh does not.
  if (c.starts_with('-')) c.erase(0, 1);
  c = to_lower(c);
  if (c.size() > 3 && c.ends_with(".exe")) c.resize(c.size() - 4);
  return c.empty() || shells.contains(c);
}

ClosePreview Preview(const std::string& session, const std::vector<PaneInfo>& panes, bool processes,
                     const std::map<std::string, AgentState>& states) {
  ClosePreview p;
  p.Session = session;
  p.Processes = processes;
  for (const auto& pane : panes) {
    // Looked up again for every pane, because adding a window may move the vector's elements and
    // leave an older pointer dangling.
    PreviewWindow* w = nullptr;
    for (auto& have : p.Windows)
      if (have.ID == pane.Window) w = &have;
    if (!w) {
      p.Windows.push_back({pane.Window, pane.WindowIndex, pane.WindowName, 0, {}});
      w = &p.Windows.back();
    }
    // An entry without a pane id still creates its window above, but adds nothing to the pane
    // count.
    if (pane.ID.empty()) continue;
    ++w->Panes;
    // This comes before the state lookup, so a pane without a command is counted but never listed
    // as running, even when an agent is known for it.
    if (pane.Command.empty()) continue;
    mux::Running r{pane.ID, pane.Command, pane.Icon, "", ""};
    if (auto it = states.find(pane.ID); it != states.end() && !it->second.Agent.empty()) {
      r.Agent = it->second.Agent;
      r.State = it->second.State;
      auto icon = resolveAgent(r.Agent, pane.Proc);
      r.Icon = std::move(icon.icon);
      r.Command = std::move(icon.command);
    }
    w->Running.push_back(std::move(r));
  }
  return p;
}

}  // namespace kelm::mux
