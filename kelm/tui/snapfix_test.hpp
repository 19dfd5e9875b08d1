#pragma once
// Snapshots made in memory for the views' tests, and an app over them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelm/testkit/testkit.hpp"
#include "kelm/tui/app.hpp"

namespace kelm::tui {

// A session record in the order kelm ui's tests list its fields.
inline Session sessionOf(std::string name, int64_t windows, int64_t attached, int64_t created,
                         std::string currentWindow, std::string command, int64_t agents) {
  Session s;
  s.Name = std::move(name), s.Windows = windows, s.Attached = attached, s.Created = created;
  s.CurrentWindow = std::move(currentWindow), s.Command = std::move(command), s.Agents = agents;
  return s;
}

inline AgentPane agentAt(std::string id, std::string session, int64_t window, std::string agent, std::string state) {
  AgentPane p;
  p.id = std::move(id);
  p.session = std::move(session);
  p.window = window;
  p.agent = std::move(agent);
  p.state = std::move(state);
  return p;
}

inline OrchInfo orchOf(std::string run, std::string role, std::string parent, std::string name = "") {
  OrchInfo o;
  o.run = std::move(run);
  o.role = std::move(role);
  o.parent = std::move(parent);
  o.name = std::move(name);
  return o;
}

inline std::vector<std::string> ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

inline std::string joined(const Row& r) {
  std::string out;
  for (std::size_t i = 0; i < r.cells.size(); ++i) out += (i ? "|" : "") + r.cells[i];
  return out;
}

// An app with no terminal, talking to the agent on port (1: nobody).
struct SnapApp {
  App app;
  std::shared_ptr<Snap> s = std::make_shared<Snap>();
  explicit SnapApp(int port = 1, std::string token = "t0k")
      : app(port, std::move(token), "work", "/bin/true") {
    app.snap = s;
  }
  void show(ViewPtr v) { app.switchTo(std::move(v)); }
  std::vector<Row> rows() { return app.visibleRows(app.topPage()); }
  void keys(std::initializer_list<const char*> ks) {
    for (auto k : ks) app.onKey(k);
  }
  void type(const std::string& text) {
    for (char c : text) app.onKey(std::string(1, c));
  }
  void select(const std::string& id) { app.cursorTo(id); }
  // Runs the next step a task hands back; false when none came.
  bool settle() {
    std::optional<App::Later> op;
    if (!testkit::eventually([&] { return (op = app.later.tryPop()).has_value(); })) return false;
    (*op)(app);
    return true;
  }
};

}  // namespace kelm::tui
