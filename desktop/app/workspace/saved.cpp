// The live tabs in their saved form and back, and the window's placement.
#include <cmath>
#include <filesystem>

#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/state/writer.hpp"

namespace varlith::workspace {

namespace {
// The pointer is into t.views, so it holds only until that vector is changed.
const TabView* view_by_id(const TermContent& t, std::uint32_t id) {
  for (auto& v : t.views)
    if (v.id == id) return &v;
  return nullptr;
}
// Turns a live layout into its saved form from the leaves up. A leaf that cannot be saved gives
// nothing, and its parent then drops it together with its share, so the kids and sizes stay the
// same length and in the same order.
std::optional<SavedNode> node_of(const SplitNode& node, const TermContent& t) {
  if (node.leaf) {
    const TabView* v = view_by_id(t, *node.leaf);
    // A leaf whose view is gone, or which shows a local shell, is left out of the saved layout.
    if (!v || v->local_shell) return std::nullopt;
    return SavedNode{st::SavedLeaf{v->machine, v->session, v->id == t.focused}};
  }
  std::vector<SavedNode> kids;
  std::vector<float> sizes;
  // Bounded by the shorter of the two lists: a child without a ratio is not saved.
  for (std::size_t i = 0; i < node.children.size() && i < node.ratios.size(); i++)
    if (auto k = node_of(node.children[i], t)) {
      kids.push_back(std::move(*k));
      sizes.push_back(node.ratios[i]);
    }
  if (kids.empty()) return std::nullopt;
  // A split left with one kid becomes that kid, so a saved split has at least two.
  if (kids.size() == 1) return std::move(kids[0]);
  float sum = 0;
  bool finite = true;
  for (float s : sizes) {
    finite = finite && std::isfinite(s);
    sum += s;
  }
  // Shares that cannot be divided by their sum are kept as equal ones.
  if (!finite || !std::isfinite(sum) || sum <= 0) sizes.assign(sizes.size(), 1.0f / static_cast<float>(sizes.size()));
  else
    for (float& s : sizes) s /= sum;
  // The shares add up to 1 again once kids are dropped: ratios 0.5, 0.25, 0.25 whose last leaf is
  // a local shell leave 0.5 and 0.25, saved as about 0.67 and 0.33. The direction is stored as a
  // row flag, the reverse of `vertical`; split_from_saved turns it back.
  return SavedNode{st::SavedSplit{!node.vertical, std::move(sizes), std::move(kids)}};
}
}  // namespace

std::optional<SavedNode> saved_node_of(const SplitNode& node, const Tab& tab) {
  auto* t = tab.term();
  if (!t) return std::nullopt;
  return node_of(node, *t);
}

// The item's own saved form comes first, then a terminal tab's layout, then what the tab's kind
// makes of its key. An item whose saved() gives nothing still gets the last try. A terminal tab
// with no leaf to save is not saved at all.
std::optional<SavedTab> saved_tab_of(ui::App& app, const Tab& tab) {
  if (auto* side = std::get_if<SideItem>(&tab.content); side && side->item)
    if (auto own = side->item->saved()) return own;
  if (tab.term()) {
    auto root = saved_node_of(tab.term()->layout, tab);
    if (!root) return std::nullopt;
    return st::saved_tab(st::tab::Term{std::move(*root)});
  }
  const api::ItemKind* kind = api::find_item_kind(app, tab.id.key.kind);
  if (!kind || !kind->save) return std::nullopt;
  return kind->save(tab.id.key);
}

std::vector<SavedTab> saved_tabs_of(ui::App& app, const std::vector<Tab>& tabs) {
  std::vector<SavedTab> out;
  for (auto& t : tabs)
    if (auto s = saved_tab_of(app, t)) out.push_back(std::move(*s));
  return out;
}

SavedTabs saved_tabs_with_active(ui::App& app, const PaneGroup& group) {
  SavedTabs out;
  for (std::size_t i = 0; i < group.tabs.size(); i++) {
    auto s = saved_tab_of(app, group.tabs[i]);
    if (!s) continue;
    // The active index counts saved tabs, not live ones: with three tabs, the second unsaved and
    // the third active, it is 1. When the active tab itself is not saved, `active` is left unset
    // by this loop.
    if (group.active == i) out.active = out.tabs.size();
    out.tabs.push_back(std::move(*s));
  }
  return out;
}

void save_tabs(Workspace& ws, Cx& cx) {
  // Before the restore has run, the live tabs are not yet the user's full set, and saving them
  // would replace the stored list with it. Extra windows do not write the list either.
  if (!ws.tabs_restored || ws.extra_window) return;
  st::save_saved_tabs(saved_tabs_with_active(cx.app(), ws.group), api::saved_kinds(cx.app()));
}

namespace {
// Equal shares unless the saved ones fit the kids and can be used as they are.
std::vector<float> shares_of(const st::SavedSplit& s) {
  std::size_t k = s.kids.size();
  // One share per kid, each finite and not negative, with a sum above zero. A single zero share
  // passes, so 0 and 1 are used as they are, while 0 and 0 become 0.5 each.
  bool usable = s.sizes.size() == k && k > 0;
  float sum = 0;
  for (float f : s.sizes) {
    usable = usable && std::isfinite(f) && f >= 0;
    sum += f;
  }
  usable = usable && std::isfinite(sum) && sum > 0;
  if (usable) return s.sizes;
  return std::vector<float>(k, k ? 1.0f / static_cast<float>(k) : 1.0f);
}
}  // namespace

// Builds the live layout and, on the way, opens a view for each saved leaf. The tab must already
// stand at index `tab` in the group, because the leaves put their views into it; the layout itself
// is returned for the caller to set.
SplitNode split_from_saved(Workspace& ws, std::size_t tab, const SavedNode& node, Cx& cx) {
  if (auto* s = node.split()) {
    SplitNode out{std::nullopt, !s->row, shares_of(*s), {}};
    for (auto& k : s->kids) out.children.push_back(split_from_saved(ws, tab, k, cx));
    return out;
  }
  const st::SavedLeaf& leaf = *node.leaf();
  TabView v = new_terminal_view(ws, leaf.target, leaf.session, cx);
  std::uint32_t id = v.id;
  // Looked up by index for each leaf, after the view is made, so no pointer into the tabs is held
  // across new_terminal_view.
  if (tab < ws.group.tabs.size())
    if (auto* t = ws.group.tabs[tab].term()) {
      t->views.push_back(std::move(v));
      // With more than one leaf marked as focused, the last one visited wins.
      if (leaf.focused) t->focused = id;
    }
  return SplitNode::of(id);
}

namespace {
// What the view that registered a saved tab's kind opens it with; none when
// it cannot come back, or when no view registered the kind (said once).
std::optional<api::ItemArgs> restored_args(const SavedTab& s, Cx& cx) {
  const api::ItemKind* kind = api::find_item_kind(cx.app(), s.kind);
  if (!kind) {
    warn_unregistered_kind(s.kind);
    return std::nullopt;
  }
  if (!kind->restore) return std::nullopt;
  return kind->restore(s);
}
}  // namespace

// Adds the saved tabs behind the ones already open, then activates a single tab at the end. A
// saved tab that cannot come back is skipped without stopping the rest.
void restore_tabs(Workspace& ws, SavedTabs saved, Cx& cx) {
  std::size_t n = ws.group.tabs.size();
  std::optional<std::size_t> activate;
  for (std::size_t i = 0; i < saved.tabs.size(); i++) {
    auto& s = saved.tabs[i];
    bool appended = false;
    if (auto term = st::saved_tab_as<st::tab::Term>(s)) {
      // The tab goes in with empty content first: split_from_saved finds it by its index and fills
      // its views. The layout follows once all of them exist.
      ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), TermContent{}});
      std::size_t at = ws.group.tabs.size() - 1;
      SplitNode layout = split_from_saved(ws, at, term->root, cx);
      auto* t = ws.group.tabs[at].term();
      t->layout = std::move(layout);
      // No restored leaf may carry the focus, for instance when a local shell had it and was not
      // saved. The first view takes it then.
      if (!t->views.empty() && !view_by_id(*t, t->focused)) t->focused = t->views[0].id;
      appended = true;
    } else if (auto args = restored_args(s, cx)) {
      const TabId id{api::item_key(cx.app(), s.kind, *args)};
      bool present = false;
      // A tab with the same id may be open already, or come twice in the saved list. The second
      // one is skipped, and does not become the active tab.
      for (auto& t : ws.group.tabs) present = present || t.id == id;
      if (present) continue;
      std::optional<SideItem> view = make_side_item(ws, cx, id.key, args->graph_window);
      if (!view) continue;
      ws.group.tabs.push_back(Tab{id, std::move(*view)});
      appended = true;
    }
    // `i` counts saved tabs and differs from the live index: with one tab open and saved tab 0
    // skipped, saved tab 2 lands at live index 2, after saved tab 1 at index 1.
    if (appended && saved.active == i) activate = ws.group.tabs.size() - 1;
  }
  if (ws.group.tabs.size() == n) return;
  // Without a restored active tab, the first one added, at index n, comes to the front. The return
  // above makes sure that index exists.
  activate_tab_at(ws, activate.value_or(n), cx);
}

void save_window_placement(Workspace& ws) {
  if (ws.extra_window || !ws.placement.bounds) return;
  st::save_window_placement_to(st::window_json_path(), *ws.placement.bounds);
}

void placement_changed(Workspace& ws, Placement p, Cx& cx) {
  if (ws.placement.bounds == p) return;
  ws.placement.bounds = std::move(p);
  // Only the first change of a burst starts the timer; later ones just replace the bounds it will
  // read. Moves at 0, 200 and 400 ms give one write at 500 ms, with the bounds of the last.
  // Without an executor the bounds are kept but no write is planned.
  if (ws.placement.save_pending || !ws.exec) return;
  ws.placement.save_pending = true;
  // The timer holds the workspace weakly, so a pending save does not keep it alive.
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.placement.timer = ws.exec->after(std::chrono::milliseconds(500), [weak, app] {
    weak.update(*app, [](Workspace& w, Cx&) {
      // Cleared when the timer fires, so the next change can start a new one.
      w.placement.save_pending = false;
      save_window_placement(w);
    });
  });
}

}  // namespace varlith::workspace
