// The window with the real views it hosts: the sidebar's panel in the dock
// beside the mode chip, and the chat in a terminal pane's slot and as a
// subagent's conversation.
#include <gtest/gtest.h>

#include "desktop/app/on_terminal/surface.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/views/chat/item.hpp"
#include "desktop/app/views/sidebar/panel.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/kit/theme.hpp"

namespace {

using namespace varlith;
using namespace varlith::workspace;

const bool hosted_private_home = (desk_test::program_home(), true);

using BareFrame = desk_test::FrameWorkspace;

TEST_F(BareFrame, ToggleSidebarAndModeChip) {
  varlith::sidebar::register_sidebar(t.app);
  with([&](Workspace& ws, Cx& cx) {
    host_views(ws, cx);
    ws.machine.local_agent = LocalReady{};
    add_term(ws, cx, {"bars"});
    ws.group.active = 0;
  });
  EXPECT_EQ(text_under("workspace/strip/strip-right/mode"), "UI mode");
  ASSERT_TRUE(t.click("mode"));
  EXPECT_FALSE(e->read(t.app).ui_mode);
  EXPECT_EQ(text_under("workspace/strip/strip-right/mode"), "Classic tmux");
  EXPECT_FALSE(w->find("sidebar"));
  ASSERT_TRUE(t.click("toggle-sidebar"));
  EXPECT_TRUE(e->read(t.app).dock.open);
  EXPECT_TRUE(w->find("sidebar"));
  // A settings tab has no session view: no mode chip.
  with([&](Workspace& ws, Cx&) {
    ws.group.tabs.push_back(Tab{TabId{api::ItemKey{"settings"}}, SideItem{}});
    ws.group.active = 1;
  });
  EXPECT_FALSE(w->find("mode"));
}

// The sidebar's resize edge, 6 px from 3 px inside its 1 px right border to
// 3 px beyond it, starts the drag from every pixel column it covers, also
// the columns over the terminal pane beside it.
TEST_F(BareFrame, TheSidebarsWholeResizeEdgeStartsTheDrag) {
  varlith::sidebar::register_sidebar(t.app);
  with([&](Workspace& ws, Cx& cx) {
    host_views(ws, cx);
    ws.machine.local_agent = LocalReady{};
    add_term(ws, cx, {"bars"});
    ws.group.active = 0;
    ws.dock.open = true;
    ws.dock.width = 300;
  });
  const float y = 300;
  for (int column = 0; column < 6; column++) {
    ui::Rect side = w->bounds_of("sidebar").value(), edge = w->bounds_of("sidebar-edge").value();
    ASSERT_EQ(side.w, e->read(t.app).dock.width);
    EXPECT_EQ(edge.w, 6);
    EXPECT_EQ(edge.x + edge.w, side.x + side.w - 1 + 3) << "3 px beyond the border's inside";
    ui::Point at{edge.x + float(column) + 0.5f, y};
    auto pane = w->bounds_of(ui::element_id("pane", e->read(t.app).group.tabs[0].term()->views[0].id));
    ASSERT_TRUE(pane);
    ASSERT_LT(pane->x, edge.x + edge.w) << "the terminal pane lies under the edge's outer half";
    float to = 250 + 20 * float(column);
    t.move_to(at);
    t.press(at);
    t.move_to({to, y});
    t.release({to, y});
    t.run_until_idle();
    EXPECT_EQ(e->read(t.app).dock.width, to) << "pressed at x " << at.x;
    EXPECT_EQ(settings(t.app).sidebarWidth, to) << "pressed at x " << at.x;
  }
}

struct Panes : desk_test::PaneWorkspace {
  // The chat's items registered and the window's services made, as the
  // program has them.
  void host_chat() {
    varlith::chat::register_chat_items(t.app);
    t.app.set_global(varlith::UiExecutor{&t.exec});
    with([](Workspace& ws, Cx& cx) { host_views(ws, cx); });
  }
};

TEST_F(Panes, ChatSlotsFollowTheChatPanes) {
  host_chat();
  add_term({"a", "b"}, [](auto& v) { return split(false, {0.5f, 0.5f}, {SplitNode::of(v[0]), SplitNode::of(v[1])}); });
  auto row = [](std::string id, std::string agent) {
    varlith::core::agents::AgentPane a;
    a.id = id;
    a.agent = agent;
    return a;
  };
  with([&](Workspace& ws, Cx&) {
    for (auto& v : ws.group.tabs[0].term()->views) v.agents = {row("%1", "claude"), row("%2", "codex")};
    ws.group.chat_panes.insert({LocalTarget{}, "%1"});
  });
  auto chat = [&](std::size_t i) { return ws().group.tabs[0].term()->views[i].chat(); };
  ASSERT_TRUE(chat(0));
  ASSERT_TRUE(chat(1));  // two views of one agent both show it
  EXPECT_EQ(chat(0)->key, "%1");
  EXPECT_TRUE(w->is_focused(chat(0)->focus));
  ui::FocusHandle first = chat(0)->focus;
  with([](Workspace&, Cx&) {});
  EXPECT_EQ(chat(0)->focus, first);  // nothing to change: the same slot
  EXPECT_TRUE(drawn("chat-1"));
  EXPECT_FALSE(w->find("chat-1-box"));  // the chat view itself, not a stand-in
  EXPECT_TRUE(drawn("chat-status"));
  // Drawn in the terminal's colours, and only the slot: the window's theme is its own again.
  kit::Theme derived = on_terminal::derived_theme(kit::theme(t.app), current_theme());
  ASSERT_NE(derived.background, kit::theme(t.app).background);
  EXPECT_EQ(w->find("chat-1")->element->style.background, derived.background);
  EXPECT_EQ(w->find("chat-status")->element->style.border_color, derived.border);
  EXPECT_EQ(w->find("chat-1")->element->style.rem_size, std::nullopt);
  // Following another agent that is shown as chat replaces the slot.
  with([&](Workspace& ws, Cx&) {
    ws.group.chat_panes.insert({LocalTarget{}, "%2"});
    ws.group.tabs[0].term()->views[0].agent_pane = "%2";
  });
  EXPECT_EQ(chat(0)->key, "%2");
  EXPECT_NE(chat(0)->focus, first);
  EXPECT_TRUE(w->is_focused(chat(0)->focus));
  // Back to the terminal: the slot goes, the focus returns.
  with([&](Workspace& ws, Cx& cx) { toggle_chat_view(ws, 1, cx); });
  EXPECT_FALSE(chat(0));
  EXPECT_TRUE(w->is_focused(ws().group.tabs[0].term()->views[0].view->focus));
  // Rows gone: no agent, no chat.
  with([&](Workspace& ws, Cx&) { ws.group.tabs[0].term()->views[1].agents.clear(); });
  EXPECT_FALSE(chat(1));
}

TEST_F(Panes, ASubagentsConversationIsAReadOnlyChat) {
  host_chat();
  add_term({"a"}, [](auto& v) { return SplitNode::of(v[0]); });
  auto sub = [&] { return ws().group.tabs[0].term()->views[0].sub_view(); };
  auto sub_chat = [&] { return sub() ? varlith::chat::chat_view_of(sub()->item) : std::nullopt; };
  // A machine that keeps no subagent conversations: the body stays empty.
  with([](Workspace& ws, Cx&) { ws.group.tabs[0].term()->views[0].set_sub_view(SubView{"explore", "reads", "lead", "%1/a7"}); });
  ASSERT_TRUE(sub());
  EXPECT_FALSE(sub_chat());
  poke(ws().model.machines).machines[LocalTarget{}].chatSubagents = 1;
  with([](Workspace& ws, Cx&) { ws.group.tabs[0].term()->views[0].set_sub_view(SubView{"explore", "reads", "lead", "%1/a7"}); });
  ASSERT_TRUE(sub_chat());
  const auto& chat = sub_chat()->read(t.app);
  EXPECT_EQ(chat.pane_key, "%1");
  EXPECT_EQ(chat.subagent, "a7");
  ASSERT_TRUE(w->find("chat-name"));
  EXPECT_EQ(w->find("chat-name")->element->text, "subagent of %1 · read only");
  EXPECT_FALSE(w->find("chat-input"));
}

// An item asks its host to let it go: the chat's "open the terminal" gives
// the pane its terminal back, and a tab's item closes its tab.
TEST_F(Panes, AnItemAsksToGo) {
  host_chat();
  add_term({"a"}, [](auto& v) { return SplitNode::of(v[0]); });
  with([&](Workspace& ws, Cx&) {
    varlith::core::agents::AgentPane a;
    a.id = "%1";
    a.agent = "claude";
    ws.group.tabs[0].term()->views[0].agents = {a};
    ws.group.chat_panes.insert({LocalTarget{}, "%1"});
  });
  auto* slot = ws().group.tabs[0].term()->views[0].chat();
  ASSERT_TRUE(slot && slot->item);
  auto chat = varlith::chat::chat_view_of(slot->item);
  ASSERT_TRUE(chat);
  chat->update(t.app, [](varlith::chat::ChatView&, varlith::chat::Cx& cx) { cx.emit(varlith::chat::OpenTerminal{}); });
  t.run_until_idle();
  EXPECT_FALSE(ws().group.tabs[0].term()->views[0].chat());
  EXPECT_FALSE(ws().group.chat_panes.contains({LocalTarget{}, "%1"}));
  EXPECT_FALSE(drawn("chat-1"));
  EXPECT_TRUE(w->is_focused(ws().group.tabs[0].term()->views[0].view->focus));

  api::register_item_kind(t.app, "shortcuts", [](ui::App& a, const api::ItemArgs&) {
    return api::make_item(a.focus_handle(), [](ui::AppWindow&) { return ui::div().id("shortcuts-page"); });
  });
  with([](Workspace& ws, Cx& cx) { open_tab(ws, "shortcuts", {}, cx); });
  ASSERT_EQ(ws().group.tabs.size(), 2u);
  api::ItemHandle page = std::get<SideItem>(ws().group.tabs[1].content).item;
  ASSERT_TRUE(page);
  ws().services->close_item(*page);
  t.run_until_idle();
  EXPECT_EQ(ws().group.tabs.size(), 1u);
  EXPECT_FALSE(drawn("shortcuts-page"));
}

}  // namespace
