#pragma once
// The window as the host of its features' flows (desktop/app/features):
// the calls every flow makes, made here once over the workspace for one
// update, and each feature's own part of the host, made when a flow first
// asks for it.

#include <map>
#include <memory>
#include <typeindex>

#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

class WindowHost final : public api::FlowHost {
 public:
  WindowHost(Workspace& ws, Cx& cx) : ws(ws), cx(cx) {}
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  ui::App& app() override;
  const model::Model& model() const override;
  std::chrono::steady_clock::time_point now() const override;
  void notify() override;
  void focus(ui::FocusHandle h) override;
  void focus_window() override;
  core::Connector connector_for(const SavedTarget& machine) const override;
  std::string this_machine_name() const override;
  void refresh_machines() override;
  void sidebar_notice(std::string text) override;
  void ask(ui::PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons,
           Answer then) override;
  void run(core::Task<Step> job, Step dropped) override;
  ui::Timer after(std::chrono::milliseconds delay, Step step) override;
  Post poster() override;

  // What the features' parts reach the window through.
  Workspace& ws;
  Cx& cx;

 private:
  void* part_of(std::type_index part) override;

  std::map<std::type_index, std::shared_ptr<void>> parts_;
};

namespace internal {
struct WindowOf {
  WindowHost window;
};
}  // namespace internal

// One feature's host over the workspace, for one update.
template <class Part>
class Hosted : private internal::WindowOf, public api::FeatureHost<Part> {
 public:
  Hosted(Workspace& ws, Cx& cx) : internal::WindowOf{{ws, cx}}, api::FeatureHost<Part>(window) {}
};

// The feature's host in the workspace's later updates, for its loops.
template <class Part>
api::InWindow<Part> in_window(ui::App& app, ui::WeakEntity<Workspace> w) {
  return [&app, w](const std::function<void(api::FeatureHost<Part>&)>& step) {
    return w.update(app, [&](Workspace& ws, Cx& cx) {
      Hosted<Part> h{ws, cx};
      step(h);
    });
  };
}

}  // namespace varlith::workspace
