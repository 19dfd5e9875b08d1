#pragma once
// Orchestration runs as trees of coordinators and workers, and bringing any
// running agent into a run (adopt) or taking it out again (release).

#include <string>

#include "kelm/tui/view.hpp"

namespace kelm::tui {

class OrchView : public View, public PaneTargeter {
 public:
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return "runs"; }
  std::string title() const override { return "Orchestration"; }
  std::optional<Target> paneTarget(App& app, const Row& row) const override;
};

// The agents the child may be adopted under, coordinators first.
class ParentView : public View {
 public:
  explicit ParentView(Target child) : child(std::move(child)) {}
  std::vector<std::string> header() const override;
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return "parents"; }
  std::string title() const override { return "Adopt " + child.id + " under"; }

  Target child;
};

// o and R on a row of a view that yields pane targets.
void adoptKey(App& app, const std::optional<Target>& t);
void releaseKey(App& app, const std::optional<Target>& t);

}  // namespace kelm::tui
