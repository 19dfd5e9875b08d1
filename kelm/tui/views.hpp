#pragma once
// This machine's multiplexer as it is built: its sessions, the windows of a
// session, the panes of a session or a window, and every coding agent.

#include <string>

#include "kelm/tui/view.hpp"

namespace kelm::tui {

// "coordinator r-1a2b3c4d" for a coordinator, else its name or role, with
// " ✓" once done; empty without an orchestration record.
std::string orchText(const AgentPane& p);
// The agent session of that name, or none.
const AgentSession* agentSession(const Snap& s, const std::string& name);
// The agent pane with that id in the snapshot, or none.
const AgentPane* agentPane(const Snap& s, const std::string& id);

class SessionsView : public View {
 public:
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return "this machine"; }
  std::string title() const override { return "Sessions"; }
};

class WindowsView : public View {
 public:
  explicit WindowsView(std::string session) : session(std::move(session)) {}
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return session; }
  std::string title() const override { return "Windows"; }

  std::string session;
};

class PanesView : public View, public PaneTargeter {
 public:
  // window is a window id, or empty for every window of the session.
  PanesView(std::string session, std::string window, std::string windowName)
      : session(std::move(session)), window(std::move(window)), windowName(std::move(windowName)) {}
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return window.empty() ? session : session + ":" + windowName; }
  std::string title() const override { return "Panes"; }
  std::optional<Target> paneTarget(App& app, const Row& row) const override;

  std::string session, window, windowName;
};

class AgentsView : public View, public PaneTargeter {
 public:
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return "this machine"; }
  std::string title() const override { return "Agents"; }
  std::optional<Target> paneTarget(App& app, const Row& row) const override;
};

// The target of the agent pane with the row's id on this machine.
std::optional<Target> localTarget(const App& app, const std::string& id);

}  // namespace kelm::tui
