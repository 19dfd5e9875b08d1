#pragma once
// What the sidebar's rows ask of the window that docks them, in the
// sidebar's own words: the panel answers each with the window's services
// (panel.cpp), the sidebar's tests with what they record. One is made for
// each listener that runs.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/model/dragged_rows.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::sidebar {

class Host {
 public:
  virtual ~Host() = default;
  virtual ui::App& app() = 0;
  // What the window offers every view: tabs opened by kind, its actions,
  // the window of a session brought forward.
  virtual workspace::api::Services& services() = 0;
  // The agent tree over the model; it lives no longer than this update.
  virtual AgentTree agent_tree() = 0;
  // Whether the active tab is a terminal tab.
  virtual bool terminal_tab_active() = 0;
  // The session in a new view beside the focused one, pinned to the window
  // when one is given.
  virtual void open_beside(const SavedTarget& machine, const std::string& session,
                           std::optional<std::int64_t> window) = 0;
  // The rename card on the window's name.
  virtual void rename_window(const SavedTarget& machine, const std::string& session, std::int64_t index,
                             const std::string& name) = 0;
  // The session comes to the front.
  virtual void focus_session(const SavedTarget& machine, const std::string& session) = 0;
  // The folds changed: the unfolded sessions' windows (of every machine)
  // are read again and the window redrawn.
  virtual void folds_changed() = 0;
  // The worker released from the coordinator the parent reference names,
  // with the notes of the adoption step.
  virtual void let_worker_go(const SavedTarget& machine, const varlith::core::agents::AgentPane& row, std::string name,
                             std::string parent) = 0;
  // This machine's kelm started again after it failed.
  virtual void retry_local_agent() = 0;
  // A new multiplexer session on the machine.
  virtual void new_session(const SavedTarget& machine) = 0;
  // What closing the session would end, asked before anything closes.
  virtual void close_session(const SavedTarget& machine, const std::string& session) = 0;
  // The role saved on the machine `at`, which names the pane `address`,
  // with the notes of the adoption step.
  virtual void set_role(const SavedTarget& at, std::string address, std::string name, std::string role) = 0;
  // The focus back where it was before the role field took it, and the
  // adoption note shown again for its time.
  virtual void return_focus() = 0;
  virtual void reshow_note() = 0;
  // An agent row dropped on a window row: the dragged agent made a worker
  // of the pane the drag chose there (none: the window's lead).
  virtual void adopt_dropped(const SavedTarget& machine, const std::string& session, std::int64_t index,
                             const DraggedAgentRow& dragged, std::optional<std::string> pane) {
    (void)machine, (void)session, (void)index, (void)dragged, (void)pane;
  }
  // Another machine's page of the control plane as a QR card.
  virtual void show_machine_qr(const std::string& slug, const std::string& name) { (void)slug, (void)name; }
  // The rename card on a machine of the account, prefilled with its name.
  virtual void rename_machine(const std::string& slug, const std::string& current) { (void)slug, (void)current; }
  // kelm on the machine updated (after its card asks), and the outcome
  // its chip shows taken away.
  virtual void start_machine_upgrade(const SavedTarget& machine) { (void)machine; }
  virtual void dismiss_upgrade(const SavedTarget& machine) { (void)machine; }
  // A subagent of the window's lead: its window in front and, where the
  // machine serves subagent conversations, the conversation in the view
  // that shows the session. Without a host that can, only the window.
  virtual void open_subagent(const SavedTarget& machine, const std::string& session, std::int64_t index,
                             const std::string& lead, const std::string& id, const std::string& description) {
    (void)lead, (void)id, (void)description;
    services().go_to_window(machine, session, index);
  }
};

}  // namespace varlith::sidebar
