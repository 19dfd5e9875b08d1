#pragma once
// The pane group of a window: its tabs in order with their history, the
// closed ones that can come back, the split tree of each terminal tab and
// the bounds it was laid out at, and what is being dropped on its panes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/app/workspace/api/pane_decoration.hpp"
#include "desktop/app/workspace/api/status_item.hpp"
#include "desktop/app/workspace/pane.hpp"
#include "desktop/app/workspace/pane_drags.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::workspace {

// ---- The split layout of a terminal tab

struct SplitNode {
  std::optional<std::uint32_t> leaf;  // set for a leaf: the view's id
  bool vertical = false;              // a split's children stacked top to bottom
  std::vector<float> ratios;
  std::vector<SplitNode> children;

  static SplitNode of(std::uint32_t view) { return SplitNode{view, false, {}, {}}; }
  bool operator==(const SplitNode&) const = default;
};

// A split made deeper than this is refused, so the saved form stays well
// inside the reader's nesting budget.
inline constexpr std::size_t kMaxSplitDepth = 32;
std::size_t split_depth(const SplitNode& n);

bool insert_split(SplitNode& node, std::uint32_t target, std::uint32_t added, bool vertical, bool before);
void equalize_views(SplitNode& node);
bool remove_view_leaf(SplitNode& node, std::uint32_t view);
std::vector<std::uint32_t> layout_view_ids(const SplitNode& node);

// 0 left, 1 right, 2 top, 3 bottom; 255 none.
inline constexpr std::uint8_t kNoEdge = 255;
std::uint8_t drop_edge(float left, float top, float width, float height, float x, float y);

struct SplitKey {
  std::uint64_t layout = 0;
  std::vector<std::uint64_t> path;
  bool operator==(const SplitKey&) const = default;
};
struct SplitKeyHash {
  std::size_t operator()(const SplitKey& k) const;
};
using SplitBounds = std::unordered_map<SplitKey, ui::Rect, SplitKeyHash>;
// The callback the pane area hands each split it lays out: the bounds it
// is given are the split's, recorded again at each paint (a split's box is
// kept from frame to frame while the window's size changes).
class SplitBoundsRecorder {
 public:
  SplitBoundsRecorder(std::shared_ptr<SplitBounds> map, SplitKey key) : map_(std::move(map)), key_(std::move(key)) {}
  void operator()(ui::Rect b);

 private:
  std::shared_ptr<SplitBounds> map_;
  SplitKey key_;
};
SplitBoundsRecorder record_split_bounds(std::shared_ptr<SplitBounds> map, std::uint64_t layout,
                                        std::vector<std::uint64_t> path);

// The content of a tab that is not a terminal tab: the item the view that
// registered its kind made (none draws an empty tab) and, for a graph, the
// window it is scoped to.
struct SideItem {
  api::ItemHandle item;
  std::optional<std::int64_t> window;
  ui::FocusHandle focus() const { return item ? item->focus_handle() : ui::FocusHandle{}; }
};

struct TermContent {
  std::vector<TabView> views;
  SplitNode layout;
  std::uint32_t focused = 0;
  TabView* view(std::uint32_t id) {
    for (auto& v : views)
      if (v.id == id) return &v;
    return nullptr;
  }
  const TabView* view(std::uint32_t id) const { return const_cast<TermContent*>(this)->view(id); }
  // The focused view, else the first; none in a tab without views.
  TabView* focused_view() {
    if (auto* v = view(focused)) return v;
    return views.empty() ? nullptr : &views.front();
  }
};

// Which tab a tab is: a terminal tab by its number, any other by its
// item's key.
struct TabId {
  api::ItemKey key;
  std::uint64_t term = 0;
  bool operator==(const TabId&) const = default;
};
inline TabId term_tab_id(std::uint64_t n) { return TabId{api::ItemKey{"term"}, n}; }

struct Tab {
  TabId id;
  std::variant<TermContent, SideItem> content;
  TermContent* term() { return std::get_if<TermContent>(&content); }
  const TermContent* term() const { return std::get_if<TermContent>(&content); }
};

class PaneGroup {
 public:
  std::vector<Tab> tabs;
  std::optional<std::size_t> active;
  std::uint64_t next_tab_id = 1;
  std::uint32_t next_view_id = 1;
  std::vector<TabId> tab_history;
  std::vector<SavedTab> closed_tabs;
  bool tab_list_open = false;
  // The window list of one pane's header: open, and for which view.
  bool window_list_open = false;
  std::uint32_t window_list_view = 0;
  // The view whose "more" was pressed while its list was open: the press
  // closed the list on its way, and the click must not open it again.
  std::optional<std::uint32_t> window_list_press;
  // The pane just focused, outlined for a moment.
  std::optional<std::uint32_t> focus_flash;
  ui::Timer flash_timer;
  // What a terminal view asked that the next render carries out: its
  // machine's ghost shells shown, its shell closed.
  std::optional<SavedTarget> ghosts_request;
  std::optional<std::uint32_t> close_shell_request;
  // The agents whose panes show their chat: (machine, agent row id).
  std::set<std::pair<SavedTarget, std::string>> chat_panes;
  std::shared_ptr<SplitBounds> split_bounds = std::make_shared<SplitBounds>();
  // The pane a drag is over and the edge it would drop at.
  std::uint32_t drop_view = 0;
  std::uint8_t drop_edge = kNoEdge;
  // The pane area's drag under way and its views' layouts and strips.
  PaneState drags;
  // What the views registered to draw over each pane, made for this window.
  std::vector<api::PaneDecorationHandle> decorations;
  // The item last told it is the active one.
  std::weak_ptr<api::Item> active_item;

  // This window's pane decorations, one from each maker registered.
  void host(ui::App& app, const api::ItemArgs& args);
  Tab* active_tab();
  const Tab* active_tab() const;
  TermContent* active_term();
  const TermContent* active_term() const;
  TabView* focused_view();
  // The view of the active terminal tab with the id; none for a stale id.
  TabView* active_tab_view(std::uint32_t view);
  // The split at the path of the tab's tree; none when the walk leaves the tree.
  SplitNode* split_at(std::size_t tab, const std::vector<std::uint64_t>& path);
  // The drop hint follows a drag at p over the view's pane; whether it changed.
  bool track_drop(std::uint32_t view, ui::Rect pane, ui::Point p);
  // The edge a drop on the view lands at (the right one without a hint);
  // the hint goes.
  std::uint8_t take_drop_edge(std::uint32_t view);
  void clear_drop() { drop_edge = kNoEdge; }
  // The item of the active tab is told it is, the one before that it no
  // longer is; what the status bar is told the active tab shows now.
  api::ActiveItem note_active_item();
  // The chat slots of the active tab's views kept in line with the agents
  // shown as chat, made by the "chat" and "subagent" kinds; the window's
  // focus follows the focused view's slot.
  void sync_chat_slots(ui::AppWindow& window, api::Services* services);
  // A chat's item asked to close: its agent shows its terminal again;
  // whether the item was a chat.
  bool close_chat(const api::Item* item);
};

}  // namespace varlith::workspace
