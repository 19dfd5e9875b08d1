#pragma once
// A pane: one leaf of a terminal tab's split tree and what it shows (its
// terminal, the chat over it, a subagent's conversation over either), with
// the copies of its session its header reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/workspace/api/terminal.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/session.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith::workspace {

namespace st = varlith::core::state;
using st::LocalTarget;
using st::Placement;
using st::RemoteTarget;
using st::SavedNode;
using st::SavedTab;
using st::SavedTabs;
using st::SavedTarget;

// The terminal of a view as the workspace holds it: the terminal (a
// session's or a local shell's, made by the view that registered the
// maker), its subscription, and the copies the workspace reads every frame:
// a focus handle, the session's status, the pane rows, the divider and
// pane-hint flags, the grid size and a title.
struct TerminalItem final : api::Item {
  SavedTarget machine;
  std::string machine_name, session, client;
  ui::FocusHandle focus;
  varlith::core::SessionStatus status = varlith::core::session_status::Connecting{};
  std::uint32_t retries = 0;  // retry requests sent
  // When the session this view showed live was made, as this machine lists it.
  std::optional<std::int64_t> session_created;
  std::vector<varlith::core::mux::PaneRow> panes;
  bool divider_drag = false, pane_hint_pending = false, local_shell = false;
  std::uint16_t cols = 80, rows = 24;
  api::TerminalHandle term;
  ui::Subscription events;
  std::string title() const override;  // "{machine} › {session}", a local shell's own
  ui::FocusHandle focus_handle() const override { return focus; }
  ui::Element render(api::ItemContext& cx) override;
  void retry();
  void refresh_status();
  void set_session_panes(std::vector<varlith::core::mux::PaneRow> rows_);
  void set_divider_drag(bool on);
  // The view reads the multiplexer's mouse as its own (selection mode, history).
  void set_ui_mode(bool on);
  // Refreshes the status and takes the title; whether either differs from
  // what the last call saw (output alone changes only the grid).
  bool refresh_shown();
  std::string shown_title;
};

// An item shown over a terminal pane in place of its terminal (the chat of
// a view switched to chat): the kind that made it and the key it was made
// for (its agent row's id), the focus the pane takes, and the item (none
// when no view registered the kind).
struct PaneItem {
  std::uint32_t view = 0;
  std::string kind, key;
  ui::FocusHandle focus;
  api::ItemHandle item;
};
// A read-only conversation of one of the agent's subagents or teammates,
// shown over what the pane showed (its terminal or its chat), which comes
// back when it closes; its item, of the "subagent" kind, is made when the
// pane is first drawn with it.
struct SubView {
  std::string kind, description, owner, key;
  api::ItemHandle item;
};

struct TabView {
  std::uint32_t id = 0;
  SavedTarget machine;
  std::string session, client;
  std::shared_ptr<TerminalItem> view;
  std::optional<std::int64_t> pending_window;
  std::vector<varlith::core::mux::WindowInfo> windows;
  std::vector<varlith::core::agents::AgentPane> agents;
  std::optional<std::string> active_pane, agent_pane, pending_rename;
  bool zoomed = false, unseen_activity = false, local_shell = false, bell = false;
  // What the leaf shows in place of the terminal: the chat, and a
  // subagent's conversation over the chat or the terminal.
  std::shared_ptr<PaneItem> chat_slot;
  std::optional<SubView> sub;

  // The focus the leaf takes: a subagent's conversation leaves it to the
  // chat under it, none over the terminal.
  ui::FocusHandle leaf_focus() const {
    if (chat_slot) return chat_slot->focus;
    if (sub || !view) return {};
    return view->focus;
  }
  SubView* sub_view() { return sub ? &*sub : nullptr; }
  const SubView* sub_view() const { return sub ? &*sub : nullptr; }
  // The chat, also while a subagent's conversation is over it.
  PaneItem* chat() const { return chat_slot.get(); }
  void set_chat(std::shared_ptr<PaneItem> c) { chat_slot = std::move(c); }
  void set_sub_view(SubView s) { sub = std::move(s); }
  void close_sub_view() { sub.reset(); }
  // The agent the leaf's chat is of: the one it follows, else the one it
  // was opened on, else its first; none without agents.
  const varlith::core::agents::AgentPane* chat_agent() const;
  // The index of the session's window marked active when last read.
  std::optional<std::int64_t> active_window() const {
    for (auto& w : windows)
      if (w.active) return w.index;
    return std::nullopt;
  }
};

}  // namespace varlith::workspace
