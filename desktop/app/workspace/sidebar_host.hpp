#pragma once
// The sidebar's host over one update of the workspace: what a sidebar row's
// click asks for, carried out on the workspace's tabs and views.

#include "desktop/app/views/sidebar/host.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

class SidebarHost final : public sidebar::Host {
 public:
  SidebarHost(Workspace& ws, Cx& cx) : ws_(ws), cx_(cx) {}
  ui::App& app() override { return cx_.app(); }
  AgentTree agent_tree() override { return agent_tree_of(ws_, cx_.app()); }
  bool terminal_tab_active() override { return active_term(ws_) != nullptr; }
  void go_to_window(const SavedTarget& machine, const std::string& session, std::int64_t index) override {
    goto_session_window(ws_, machine, session, index, cx_);
  }
  void open_beside(const SavedTarget& machine, const std::string& session,
                   std::optional<std::int64_t> window) override {
    split_view(ws_, false, std::pair{machine, session}, cx_);
    if (!window) return;
    if (auto* t = active_term(ws_); t && !t->views.empty())
      for (auto& v : t->views)
        if (v.id == t->focused) v.pending_window = *window;
  }
  void rename_window(const SavedTarget& machine, const std::string& session, std::int64_t index,
                     const std::string& name) override {
    rename_window_at(ws_, machine, session, index, name, cx_);
  }
  void focus_session(const SavedTarget& machine, const std::string& session) override {
    workspace::focus_session(ws_, machine, session, cx_);
  }
  void folds_changed() override {
    refresh_unfolded_windows(ws_, true, cx_);
    cx_.notify();
  }
  void let_worker_go(const SavedTarget& machine, const varlith::core::agents::AgentPane& row, std::string name,
                     std::string parent) override {
    workspace::let_worker_go(ws_, machine, row, std::move(name), std::move(parent), cx_);
  }

 private:
  Workspace& ws_;
  Cx& cx_;
};

}  // namespace varlith::workspace
