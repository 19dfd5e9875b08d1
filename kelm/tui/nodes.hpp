/*
 * Declares table views that keep no machine data of their own: rows() and key() are given the App
 * and read its current snapshot, so an open view follows each new one. The tree and the machines
 * list have no members, while the two remote views hold only the names that lead to their machine
 * and session.
 */
#pragma once
// The account's machines: the tree kelm ui opens with (machines, their
// sessions and windows, and who works there), and the flat machines list with
// its views into another machine's sessions and windows.

#include <string>

#include "kelm/tui/view.hpp"

namespace kelm::tui {

// Being a PaneTargeter as well, it can name the agent pane behind a window row.
class NodesView : public View, public PaneTargeter {
 public:
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return "tree"; }
  std::string title() const override { return "Machines"; }
  std::optional<Target> paneTarget(App& app, const Row& row) const override;
};

class MachinesView : public View {
 public:
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return "account"; }
  std::string title() const override { return "Machines"; }
};

class RemoteSessionsView : public View {
 public:
  // Inside the initialisers the parameters hide the members of the same name, so each std::move
  // takes from the parameter.
  RemoteSessionsView(std::string slug, std::string name) : slug(std::move(slug)), name(std::move(name)) {}
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return name; }
  std::string title() const override { return "Sessions"; }

  // slug finds the machine and addresses an attach; name is only for display and may be the same
  // for two machines.
  std::string slug, name;
};

class RemoteWindowsView : public View {
 public:
  RemoteWindowsView(std::string slug, std::string name, std::string session)
      : slug(std::move(slug)), name(std::move(name)), session(std::move(session)) {}
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return name + "/" + session; }
  std::string title() const override { return "Windows"; }

  // session must match the remote session's name exactly, or rows() comes back empty.
  std::string slug, name, session;
};

}  // namespace kelm::tui
