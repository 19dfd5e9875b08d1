/*
 * Edits the split trees of terminal tabs and keeps a window's drop hint, active item and chat
 * slots in step with its tabs. The free functions work on a bare tree and know nothing of tabs or
 * views' contents; the group's methods find the right tab first and give null or do nothing when
 * it is missing or of another kind. A drag stores its hint through track_drop, and the drop uses
 * it up through take_drop_edge. Chats follow chat_panes: close_chat only edits that set, and the
 * slot itself goes when sync_chat_slots next runs on the tab.
 */
#include <algorithm>
#include <cmath>

#include "desktop/app/workspace/pane_group.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

std::size_t split_depth(const SplitNode& n) {
  // A lone leaf has depth 0 and a split of leaves depth 1, so the result counts the splits on the
  // longest way down.
  std::size_t d = 0;
  for (auto& c : n.children) d = std::max(d, split_depth(c));
  return n.leaf ? 0 : d + 1;
}

// Puts the added view next to the target, and returns false with the tree unchanged when the
// target is not in it. A split already running in the wanted direction takes the view as another
// child, so repeated splits one way widen the tree instead of deepening it; otherwise the target's
// leaf becomes a split of two.
bool insert_split(SplitNode& node, std::uint32_t target, std::uint32_t added, bool vertical, bool before) {
  if (node.leaf) {
    if (*node.leaf != target) return false;
    SplitNode a = SplitNode::of(target), b = SplitNode::of(added);
    node = SplitNode{std::nullopt, vertical, {0.5f, 0.5f}, {}};
    node.children = before ? std::vector<SplitNode>{b, a} : std::vector<SplitNode>{a, b};
    return true;
  }
  if (node.vertical == vertical) {
    for (std::size_t i = 0; i < node.children.size(); i++) {
      if (node.children[i].leaf != target) continue;
      node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(before ? i : i + 1),
                           SplitNode::of(added));
      // The whole split is evened out, not just the target's share: 0.7 and 0.3 become three
      // children of a third each.
      node.ratios.assign(node.children.size(), 1.0f / static_cast<float>(node.children.size()));
      return true;
    }
  }
  for (auto& c : node.children)
    if (insert_split(c, target, added, vertical, before)) return true;
  return false;
}

void equalize_views(SplitNode& node) {
  if (node.leaf) return;
  if (node.children.empty()) node.ratios = {1.0f};
  else node.ratios.assign(node.children.size(), 1.0f / static_cast<float>(node.children.size()));
  for (auto& c : node.children) equalize_views(c);
}

// Removes the view's leaf and closes the gap. A tree that is itself one leaf is left alone and
// gives false, so a caller must deal with a tab's last view on its own.
bool remove_view_leaf(SplitNode& node, std::uint32_t view) {
  if (node.leaf) return false;
  for (std::size_t i = 0; i < node.children.size(); i++) {
    if (node.children[i].leaf != view) continue;
    node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(i));
    float share = 0;
    if (i < node.ratios.size()) {
      share = node.ratios[i];
      node.ratios.erase(node.ratios.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!node.ratios.empty()) {
      // The freed share is spread equally, keeping the sum: removing 0.5 from 0.5, 0.3, 0.2 leaves
      // 0.55 and 0.45.
      float each = share / static_cast<float>(node.ratios.size());
      for (auto& r : node.ratios) r += each;
    }
    // A split left with one child is replaced by that child. The child is moved out first, because
    // assigning to the node destroys the list that holds it.
    if (node.children.size() == 1) {
      SplitNode only = std::move(node.children[0]);
      node = std::move(only);
    }
    return true;
  }
  for (auto& c : node.children)
    if (remove_view_leaf(c, view)) return true;
  return false;
}

namespace {
void collect_ids(const SplitNode& n, std::vector<std::uint32_t>& out) {
  if (n.leaf) out.push_back(*n.leaf);
  for (auto& c : n.children) collect_ids(c, out);
}
// NaN, infinities and negatives become 0, so the comparisons in drop_edge work on numbers from 0
// to 1.
float unit(float v) { return std::isfinite(v) && v > 0 ? std::min(v, 1.0f) : 0.0f; }
}  // namespace

std::vector<std::uint32_t> layout_view_ids(const SplitNode& node) {
  std::vector<std::uint32_t> out;
  collect_ids(node, out);
  return out;
}

// Picks the edge nearest to the point by share of the pane's size, not by pixels. At (150, 20) in
// a 200 by 100 pane the right edge is 0.25 away and the top 0.2, so the answer is 2. Comparisons
// are strict, so the exact centre gives 0, and a pane of no size is divided by 1.
std::uint8_t drop_edge(float left, float top, float width, float height, float x, float y) {
  float rx = unit((x - left) / std::max(width, 1.0f)), ry = unit((y - top) / std::max(height, 1.0f));
  std::uint8_t edge = rx > 1 - rx ? 1 : 0;
  float best = std::min(rx, 1 - rx);
  if (ry < best) {
    edge = 2;
    best = ry;
  }
  if (1 - ry < best) edge = 3;
  return edge;
}

std::size_t SplitKeyHash::operator()(const SplitKey& k) const {
  std::size_t h = std::hash<std::uint64_t>()(k.layout);
  for (auto i : k.path) h = h * 1099511628211ull ^ std::hash<std::uint64_t>()(i);
  return h;
}

void SplitBoundsRecorder::operator()(ui::Rect b) {
  if (map_) (*map_)[key_] = b;
}

SplitBoundsRecorder record_split_bounds(std::shared_ptr<SplitBounds> map, std::uint64_t layout,
                                        std::vector<std::uint64_t> path) {
  return SplitBoundsRecorder(std::move(map), SplitKey{layout, std::move(path)});
}


void PaneGroup::host(ui::App& app, const api::ItemArgs& args) {
  // Cleared first, so hosting again replaces the decorations instead of doubling them.
  decorations.clear();
  for (auto& make : api::pane_decoration_makers(app))
    if (auto d = make(app, args)) decorations.push_back(std::move(d));
}

Tab* PaneGroup::active_tab() { return active && *active < tabs.size() ? &tabs[*active] : nullptr; }
const Tab* PaneGroup::active_tab() const { return active && *active < tabs.size() ? &tabs[*active] : nullptr; }

TermContent* PaneGroup::active_term() {
  Tab* t = active_tab();
  return t ? t->term() : nullptr;
}
const TermContent* PaneGroup::active_term() const {
  const Tab* t = active_tab();
  return t ? t->term() : nullptr;
}

TabView* PaneGroup::active_tab_view(std::uint32_t id) {
  auto* t = active_term();
  return t ? t->view(id) : nullptr;
}

TabView* PaneGroup::focused_view() {
  auto* t = active_term();
  return t ? t->focused_view() : nullptr;
}

// Each path entry is a child index, and an empty path means the root. Ending on a leaf also gives
// null. The pointer goes stale once the tree is restructured.
SplitNode* PaneGroup::split_at(std::size_t tab, const std::vector<std::uint64_t>& path) {
  if (tab >= tabs.size()) return nullptr;
  auto* t = tabs[tab].term();
  if (!t) return nullptr;
  SplitNode* n = &t->layout;
  for (auto i : path) {
    if (n->leaf || i >= n->children.size()) return nullptr;
    n = &n->children[i];
  }
  return n->leaf ? nullptr : n;
}

bool PaneGroup::track_drop(std::uint32_t view, ui::Rect pane, ui::Point p) {
  bool inside = pane.x <= p.x && p.x <= pane.x + pane.w && pane.y <= p.y && p.y <= pane.y + pane.h;
  if (!inside) {
    // Only the pane that holds the hint may clear it; otherwise a move reported to another pane
    // would wipe it.
    if (drop_view != view || drop_edge == kNoEdge) return false;
    drop_edge = kNoEdge;
    return true;
  }
  std::uint8_t edge = workspace::drop_edge(pane.x, pane.y, pane.w, pane.h, p.x, p.y);
  if (drop_view == view && drop_edge == edge) return false;
  drop_view = view;
  drop_edge = edge;
  return true;
}

std::uint8_t PaneGroup::take_drop_edge(std::uint32_t view) {
  // A hint left on a different view does not count here, yet it is cleared all the same.
  std::uint8_t edge = drop_view == view && drop_edge != kNoEdge ? drop_edge : 1;
  drop_edge = kNoEdge;
  return edge;
}

api::ActiveItem PaneGroup::note_active_item() {
  api::ActiveItem shown;
  api::ItemHandle now;
  if (const Tab* t = active_tab()) {
    shown.kind = t->id.key.kind;
    if (auto* side = std::get_if<SideItem>(&t->content)) now = side->item;
  }
  // Held weakly, so an item already destroyed reads as null and is not told. A terminal tab has no
  // side item, so switching to one only deactivates the earlier item.
  api::ItemHandle before = active_item.lock();
  if (before != now) {
    active_item = now;
    if (before) before->activated(false);
    if (now) now->activated(true);
  }
  shown.item = now.get();
  return shown;
}

// ---- The chat slots

namespace {

// One planned slot change, holding the view's id and a copy of the agent row rather than pointers.
struct ChatChange {
  std::uint32_t view = 0;
  std::optional<varlith::core::agents::AgentPane> create;  // none: a drop
};

// The chat slot of the view on the row, with the item the "chat" kind makes
// of it; without one the slot keeps a focus of its own.
std::shared_ptr<PaneItem> make_chat_slot(ui::AppWindow& window, api::Services* services, std::uint32_t view,
                                         const SavedTarget& machine, const varlith::core::agents::AgentPane& row) {
  ui::App& app = window.app();
  auto slot = std::make_shared<PaneItem>(PaneItem{view, "chat", row.id, {}, nullptr});
  if (const api::ItemKind* kind = api::find_item_kind(app, "chat")) {
    api::ItemArgs args = api::machine_args(machine);
    args.window = &window;
    args.services = services;
    args.scope = row.id;
    args.agent = row;
    slot->item = kind->make(app, args);
  } else {
    warn_unregistered_kind("chat");
  }
  slot->focus = slot->item ? slot->item->focus_handle() : app.focus_handle();
  return slot;
}

// A subagent's conversation over a view gets its item once.
void sync_sub_view(ui::AppWindow& window, api::Services* services, TabView& v) {
  auto* sub = v.sub_view();
  if (!sub || sub->item) return;
  ui::App& app = window.app();
  const api::ItemKind* kind = api::find_item_kind(app, "subagent");
  // The item stays empty here, so the next sync tries again.
  if (!kind) return warn_unregistered_kind("subagent");
  api::ItemArgs args = api::machine_args(v.machine);
  args.window = &window;
  args.services = services;
  args.scope = sub->key;
  sub->item = kind->make(app, args);
}

}  // namespace

// Works in two passes: the first compares each view's slot with chat_panes, the second makes,
// replaces or drops slots.
void PaneGroup::sync_chat_slots(ui::AppWindow& window, api::Services* services) {
  auto* t = active_term();
  if (!t) return;
  std::vector<ChatChange> changes;
  for (auto& v : t->views) {
    sync_sub_view(window, services, v);
    const auto* agent = v.chat_agent();
    bool shown = agent && chat_panes.contains({v.machine, agent->id});
    if (!v.chat()) {
      if (shown) changes.push_back({v.id, *agent});
    } else if (!shown) {
      changes.push_back({v.id, std::nullopt});
    } else if (v.chat()->key != agent->id) {
      // The view now follows another agent that is also shown as chat, so its slot is remade for
      // that one.
      changes.push_back({v.id, *agent});
    }
  }
  for (auto& ch : changes) {
    std::shared_ptr<PaneItem> slot;
    TabView* v = nullptr;
    for (auto& x : t->views)
      if (x.id == ch.view) v = &x;
    if (!v) continue;
    if (ch.create) slot = make_chat_slot(window, services, ch.view, v->machine, *ch.create);
    v->set_chat(std::move(slot));
    // Only a change in the focused view moves the window's focus; a chat opening in another pane
    // must not take the keyboard.
    if (v->id != t->focused) continue;
    if (v->chat()) window.focus(v->chat()->focus);
    else if (v->view) window.focus(v->view->focus);
  }
}

// Searches every terminal tab, not just the active one.
bool PaneGroup::close_chat(const api::Item* item) {
  for (auto& tab : tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (v.chat() && v.chat()->item.get() == item) {
          // The entry names the agent, not the view, so other views showing the same agent's chat
          // lose theirs too when synced.
          chat_panes.erase({v.machine, v.chat()->key});
          return true;
        }
  return false;
}

}  // namespace varlith::workspace
