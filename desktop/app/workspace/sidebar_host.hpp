/*
 * Carries out what the sidebar asks for by turning each request into a call on the workspace's own
 * functions, with the workspace and context of the current update added. The sidebar sees only the
 * abstract Host, so its rows need no knowledge of tabs, jobs or prompts. A host is made for one
 * update and then dropped, and lasting state stays in the workspace. Project and upgrade requests
 * pass through small step objects built on the spot from the same two references.
 */
#pragma once
// The sidebar's host over one update of the workspace: what a sidebar row's
// click asks for, carried out on the workspace's tabs and views.

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/views/sidebar/host.hpp"
#include "desktop/app/workspace/adoption.hpp"
#include "desktop/app/workspace/account.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/project.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/app/workspace/tree_listeners.hpp"
#include "desktop/app/workspace/upgrade.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

// Holds references only, so it is valid no longer than the update it was built in. Work that
// finishes later must not capture it.
class SidebarHost final : public sidebar::Host {
 public:
  SidebarHost(Workspace& ws, Cx& cx) : ws_(ws), cx_(cx) {}
  ui::App& app() override { return cx_.app(); }
  // A workspace that hosts no views yet (a test's bare one) serves the
  // sidebar through services of its own.
  api::Services& services() override {
    // The workspace's services come first. Otherwise a set is made on the first request and reused
    // for the rest of this host's life, so references handed out stay good that long.
    if (ws_.services) return *ws_.services;
    if (!own_) own_ = workspace_services(cx_.app(), cx_.weak_entity(), ws_);
    return *own_;
  }
  AgentTree agent_tree() override { return agent_tree_of(ws_, cx_.app()); }
  bool terminal_tab_active() override { return ws_.group.active_term() != nullptr; }
  void open_beside(const SavedTarget& machine, const std::string& session,
                   std::optional<std::int64_t> window) override {
    // The split must come first: the window is then set on the focused view of the active tab,
    // which is taken to be the one the split made. Without a window the view is left as the split
    // made it.
    split_view(ws_, false, std::pair{machine, session}, cx_);
    if (!window) return;
    if (auto* t = ws_.group.active_term(); t && !t->views.empty())
      for (auto& v : t->views)
        if (v.id == t->focused) v.pending_window = *window;
  }
  void rename_window(const SavedTarget& machine, const std::string& session, std::int64_t index,
                     const std::string& name) override {
    rename_window_at(ws_, machine, session, index, name, cx_);
  }
  void focus_session(const SavedTarget& machine, const std::string& session) override {
    // The qualifier is needed here and in the methods like it. Inside the class the bare name
    // finds the member, which hides the free function of the same name.
    workspace::focus_session(ws_, machine, session, cx_);
  }
  void folds_changed() override {
    // Folding changes which sessions show their windows, so those are refreshed before the redraw
    // is asked for.
    refresh_unfolded_windows(ws_, true, cx_);
    cx_.notify();
  }
  void let_worker_go(const SavedTarget& machine, const varlith::core::agents::AgentPane& row, std::string name,
                     std::string parent) override {
    workspace::let_worker_go(ws_, machine, row, std::move(name), std::move(parent), cx_);
  }
  void adopt_dropped(const SavedTarget& machine, const std::string& session, std::int64_t index,
                     const DraggedAgentRow& dragged, std::optional<std::string> pane) override {
    on_row_dropped(ws_, machine, session, index, dragged, std::move(pane), cx_);
  }
  void retry_local_agent() override {
    // The message replaces the old state before the connection starts, so the sidebar stops
    // showing the earlier failure while the attempt runs.
    ws_.local_agent = LocalMessage{"starting…"};
    cx_.notify();
    connect_local_agent(ws_, cx_);
  }
  void new_session(const SavedTarget& machine) override { workspace::new_session(ws_, machine, cx_); }
  void close_session(const SavedTarget& machine, const std::string& session) override {
    // The close goes through the project's archive question and not straight to the session.
    ProjectSteps h{ws_, cx_};
    ws_.project.ask_archive_before_close(h, machine, session);
  }
  void set_role(const SavedTarget& at, std::string address, std::string name, std::string role) override {
    set_about_job(ws_, at, std::move(address), std::move(name), std::move(role), cx_);
  }
  void return_focus() override {
    // With no active tab there is nothing to give the focus to, and it stays where it is.
    if (ws_.group.active) focus_tab_content(ws_, *ws_.group.active, cx_);
  }
  void reshow_note() override { reshow_adoption_note(ws_, cx_); }
  void show_machine_qr(const std::string& slug, const std::string& name) override {
    workspace::show_machine_qr(ws_, slug, name, cx_);
  }
  void rename_machine(const std::string& slug, const std::string& current) override {
    workspace::rename_machine(ws_, slug, current, cx_);
  }
  void start_machine_upgrade(const SavedTarget& machine) override {
    // Lives for this call only, like the host itself; the upgrade's state is in the workspace.
    UpgradeSteps h{ws_, cx_};
    ws_.upgrade.start(h, machine);
  }
  void dismiss_upgrade(const SavedTarget& machine) override {
    UpgradeSteps h{ws_, cx_};
    ws_.upgrade.dismiss_state(h, machine);
  }
  void open_subagent(const SavedTarget& machine, const std::string& session, std::int64_t index,
                     const std::string& lead, const std::string& id, const std::string& description) override {
    subagent_row_clicked(ws_, machine, session, index, lead, id, description, cx_);
  }

 private:
  Workspace& ws_;
  Cx& cx_;
  // Null until services() needs it, and never set when the workspace has services of its own.
  std::shared_ptr<api::Services> own_;
};

}  // namespace varlith::workspace
