/*
 * Lists the agents under a window's lead in the sidebar (workers, teammates, subagents and workers
 * whose coordinator is gone) and draws their rows. Each AgentTreeFrame reaches a shared Gathered
 * store that fills on demand: machine rows first, then the worker index, the orphans, a tree per
 * lead and a list of lines per lead. A line is a key plus a closure that builds its element later,
 * so a listing can outlive the frame it was made in. When rows change, refresh_gathered_rows
 * patches the store or drops it, and listed_lines_hold then tells whether the listed keys still
 * stand.
 */
#include "desktop/app/views/sidebar/agent_tree_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/icons.hpp"
#include "desktop/app/shell/motion.hpp"
#include "desktop/app/shell/sidebar_marks.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/sidebar/sidebar.hpp"
#include "desktop/app/views/sidebar/sidebar_geometry.hpp"

namespace varlith::sidebar {

namespace {

using ui::px;
using ui::rems;
using varlith::core::agents::SubagentItem;

ui::Color col(Hsla h) { return color_of(h); }
// A line at full strength while its agent works, else faded.
Hsla line_of(Hsla h, std::string_view state) { return state == "working" || state == "running" ? h : internal::faded(h, 0.55f); }
bool is_here(const SavedTarget& m) { return std::holds_alternative<LocalTarget>(m); }
// An open prompt counts as waiting whatever the state text says, so a pane that reports "working"
// while it holds a prompt is treated as waiting too.
bool waits(const AgentPane& a) { return a.prompt.has_value() || a.state == "waiting"; }
// The sidebar's font size is taken as 0.875 rem, so a size of 14 gives 16 px to the rem.
float rem_px(ui::App& app) { return settings(app).sidebarFontSize / 0.875f; }

// A click that goes no further than the control, carried out by the host.
template <class F>
ui::MouseListener through_host(const HostRunner& run, F fn) {
  return [run, fn = std::move(fn)](const ui::MouseEvent&, ui::EventContext& ecx) {
    // Rows hold smaller controls that are clickable themselves; without this a click on the inner
    // one would also fire the row around it.
    ecx.stop_propagation();
    // An empty runner leaves the click without effect, though it is still stopped here.
    if (run) run(ecx.app, [&](Host& h) { fn(h); });
  };
}

// A square whose corner radius is half its side, which makes a circle. With an empty id the
// element gets none; the callers in these rows pass "" since the row around the dot has its own
// id.
ui::Element dot(std::string id, Hsla color, bool pulses, float size, ui::App& app) {
  ui::Element d = ui::div().w(px(size)).h(px(size)).rounded(size / 2).shrink(0);
  if (!id.empty()) d.id(std::move(id));
  return pulse_dot(std::move(d), color, pulses, app);
}
// A fixed 10 px column, so names line up whether the dot inside is 5 or 6 px wide.
ui::Element dot_cell(ui::Element d) {
  return ui::div().w(px(10)).grow(0).shrink(0).flex_row().justify(ui::Justify::center).items(ui::Align::center).child(
      std::move(d));
}
// The second line of a row: 28 px in, one clipped line of 10 px text.
ui::Element caption_line(std::string text, Hsla color) {
  return ui::div()
      .with([](ui::Style& s) {
        s.padding.left = px(28);
        s.padding.bottom = rems(0.125f);
      })
      .overflow_hidden()
      .text_size(px(10))
      .text_color(col(color))
      .child(ui::text(std::move(text)).ellipsis());
}
// Grows from a basis of zero, so the name takes whatever width the row's fixed parts leave over
// and is cut with an ellipsis, but does not shrink below min_width.
ui::Element name_cell(std::string text, const Palette& p, float min_width) {
  return ui::div()
      .grow(1)
      .shrink(1)
      .basis(px(0))
      .min_w(px(min_width))
      .overflow_hidden()
      .text_size(rems(0.75f))
      .text_color(col(p.text))
      .child(ui::text(std::move(text)).ellipsis());
}
ui::Element first_line(float gap) {
  return ui::div()
      .flex_row()
      .items(ui::Align::center)
      .gap(gap)
      .with([](ui::Style& s) {
        s.padding.left = s.padding.right = rems(0.25f);
        s.padding.top = s.padding.bottom = rems(0.125f);
      });
}
ui::Element small_badge(std::string label, Hsla color, float padding) {
  return ui::div()
      .shrink(0)
      .grow(0)
      .with([padding](ui::Style& s) { s.padding.left = s.padding.right = px(padding); })
      .rounded(3)
      .border(1, col(color))
      .text_size(px(9))
      .text_color(col(color))
      .no_wrap()
      .child(ui::text(std::move(label)));
}
// Empty parts are skipped rather than joined, so no separator is left dangling: {"done", "", "fix
// tests"} gives "done · fix tests", and all-empty input gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (auto& s : parts) {
    if (s.empty()) continue;
    if (!out.empty()) out += " · ";
    out += s;
  }
  return out;
}

// The guide beside an open group's head.
ui::Element group_head(ui::Element head, std::optional<Hsla> guide) {
  // The guide sits 8.5 px in, the same place tree_branch puts its stem, so the line beside an open
  // head runs on into the branches below it. No guide is passed for a closed group, which has
  // nothing beneath to connect to.
  ui::Element column = ui::div().flex_col().child(std::move(head));
  if (guide) column.child(ui::div().absolute().left(px(8.5f)).top(px(0)).bottom(px(0)).w(px(1)).bg(col(*guide)));
  return column;
}

// The window rows a session lists, the focused view's when it shows it.
struct WindowPick {
  // Empty when neither list knows the window; callers then make up a record from the pane itself.
  std::optional<WindowInfo> record;
  // True as soon as the session is the one in the focused view, even if the window was not found
  // in it.
  bool current = false;
};
// Looks in the session's listed windows first, then lets the focused view have its say. The view
// decides the active flag; the other fields stay as listed unless the session list had no such
// window, in which case the view's record is taken whole.
WindowPick window_record(const AgentTreeFrame& f, const SavedTarget& machine, const std::string& session,
                         std::int64_t index) {
  WindowPick out;
  auto find = [index](const std::vector<WindowInfo>& list) -> const WindowInfo* {
    for (auto& w : list)
      if (w.index == index) return &w;
    return nullptr;
  };
  const auto& listed = f.tree.sessions.session_windows;
  if (auto it = listed.find({machine, session}); it != listed.end())
    if (auto* w = find(it->second)) out.record = *w;
  if (f.focused && f.focused_view_windows && f.focused->first == machine && f.focused->second == session) {
    out.current = true;
    const WindowInfo* w = find(*f.focused_view_windows);
    // A window that the focused view does not list is marked inactive here, even if the session
    // list called it active.
    if (out.record) out.record->active = w && w->active;
    else if (w) out.record = *w;
  }
  return out;
}

}  // namespace

// ---- The frame's gathered rows

namespace {

// What the lines build with once in view: the frame's, set anew each
// frame the lines are listed in (held by whoever lists them, not here: the
// frame holds the store that holds the lines).
struct LineCx {
  // A plain pointer, good only while the frame it was last set to lives. All lines of a lead share
  // one LineCx, so setting it once moves every one of them to the new frame.
  const AgentTreeFrame* f = nullptr;
  Palette p;
  ui::AppWindow* window = nullptr;
};

// A lead's lines and what they were made under. They point into the
// lead's row and its collected tree.
struct LeadLines {
  std::shared_ptr<LineCx> cx;
  // Shared with whoever listed the lines, so a listing already handed out stays whole when the
  // store replaces its own.
  std::shared_ptr<const std::vector<TreeLine>> lines;
  // Null for a lead that has just subagents. Otherwise it must be held as long as the lines are,
  // since their closures keep plain pointers to the nodes and orphans inside it.
  std::shared_ptr<const AgentTreeFrame::LeadTree> tree;
  // Compared by address, not by content: a copy of the same pane does not match and causes the
  // lines to be made again.
  const AgentPane* lead = nullptr;
  // A copy of the whole fold map, so a fold toggled under any other lead also makes these lines
  // stale.
  std::map<std::string, bool> folds;
  float width = 0;
  bool window_rows = false, role_pills = false;
  // Tells whether cached lines may be used again for this frame. The palette is not compared
  // because it is read through cx when a line builds, and the two callbacks count just by whether
  // they are set, since worker and teammate rows choose their form by that. Changed row contents
  // are not noticed here; refresh_trees lets such lines go instead.
  bool made_for(const AgentTreeFrame& f, const AgentPane& l) const {
    return lead == &l && width == f.width && window_rows == bool(f.window_row) && role_pills == bool(f.role_pill) &&
           folds == f.folds;
  }
};

}  // namespace

// The store behind a frame. Each field is derived from the ones gathered before it, so dropping
// one means dropping what was made from it as well: rows feed the worker index, the index feeds
// orphans and trees, and trees feed the lines. An empty optional or a missing map entry means not
// gathered yet.
struct AgentTreeFrame::Gathered {
  std::optional<std::vector<MachineRow>> rows;
  std::optional<std::vector<PlacedOrphan>> orphans;
  // Where each pane that takes orphans finds them among `orphans`, in
  // their order: asking every orphan of every lead grew as their product.
  std::optional<std::map<std::pair<SavedTarget, std::string>, std::vector<std::size_t>>> orphans_placed;
  // Made from `rows` and kept through a refresh in place, but reset whenever the rows are gathered
  // anew.
  std::optional<WorkerIndex> workers;
  // Keyed by machine and pane id together, since a pane id alone is matched along with its machine
  // throughout. Refreshing a tree depends on how many owners it has, so another long-lived holder
  // makes it be collected again.
  std::map<std::pair<SavedTarget, std::string>, std::shared_ptr<const LeadTree>> trees;
  // Each lead's lines, made again when its rows, the folds, the width or
  // the colours change.
  std::map<std::pair<SavedTarget, std::string>, std::shared_ptr<LeadLines>> lines;
  // The lines the last refresh let go of, as they were made, or that it
  // let go of them all: what was listed from them is held against them.
  std::vector<std::pair<std::pair<SavedTarget, std::string>, std::shared_ptr<LeadLines>>> let_go;
  // Set by anything that clears `lines` wholesale. The old lines are then no longer there to
  // compare with, so listed_lines_hold answers false at once.
  bool all_let_go = false;
  std::vector<MachineRow> spare;  // the rows last gathered, to gather over
};
// Fills the spare vector and moves it into place, so the storage of the previous gathering can
// serve the next one.
const std::vector<MachineRow>& gather_rows(AgentTreeFrame::Gathered& g, const AgentTree& tree) {
  if (!g.rows) {
    all_pane_rows_sorted(tree, g.spare);
    g.rows = std::move(g.spare);
    // A moved-from vector has no promised contents, so it is put back to a known empty state.
    g.spare = {};
  }
  return *g.rows;
}

// Looks without gathering: null until something has asked for the rows, and again after they were
// renewed.
const std::vector<MachineRow>* gathered_rows(const AgentTreeFrame::Gathered& g) {
  return g.rows ? &*g.rows : nullptr;
}

// Makes the store itself if the frame was given none, so the other accessors go through here
// before they touch `gathered`.
const std::vector<MachineRow>& AgentTreeFrame::rows() const {
  if (!gathered) gathered = std::make_shared<Gathered>();
  return gather_rows(*gathered, tree);
}
const WorkerIndex& AgentTreeFrame::workers() const {
  // This call comes first for two reasons: it makes sure `gathered` exists, and the index is built
  // from the rows it returns.
  const auto& all = rows();
  if (!gathered->workers) gathered->workers = index_workers(tree, all);
  return *gathered->workers;
}
const std::vector<PlacedOrphan>& AgentTreeFrame::orphans() const {
  const WorkerIndex& index = workers();
  if (!gathered->orphans) gathered->orphans = collect_orphaned_workers(index);
  return *gathered->orphans;
}

std::shared_ptr<AgentTreeFrame::Gathered> new_gathered_rows() { return std::make_shared<AgentTreeFrame::Gathered>(); }

// Drops everything derived and keeps just the storage of the rows. This is the fallback whenever a
// change cannot be patched in, as it is right after any change at all.
void renew_gathered_rows(AgentTreeFrame::Gathered& g) {
  g.trees.clear();
  g.lines.clear();
  g.let_go.clear();
  g.all_let_go = true;
  g.workers.reset();
  g.orphans.reset();
  g.orphans_placed.reset();
  if (g.rows) g.spare = std::move(*g.rows);
  g.rows.reset();
}

// Whether two versions of a row sit at the same spot in the tree. State, prompt, title, icon and
// subagents are left out, so a pane that merely went from working to waiting still matches and can
// be written over in place, while a difference in orch or team means the tree may be shaped
// differently.
bool same_place(const AgentPane& a, const AgentPane& b) {
  return a.id == b.id && a.session == b.session && a.window == b.window && a.pane == b.pane && a.agent == b.agent &&
         a.orch == b.orch && a.team == b.team;
}

namespace {

// The tree's copies of the changed rows written over; false where two
// copies could be the one.
bool rewrite_copies(AgentTreeFrame::LeadTree& t, const std::vector<ChangedRow>& changed, bool& any) {
  // Counts how many copies each changed row was written to. Zero is fine, as the row is simply not
  // in this tree; two or more makes the result false. The copies are already overwritten by then,
  // so a caller that gets false must discard the tree.
  std::vector<int> matched(changed.size(), 0);
  auto rewrite = [&](const SavedTarget& machine, AgentPane& copy) {
    for (std::size_t i = 0; i < changed.size(); i++)
      if (copy.id == changed[i].row->id && machine == *changed[i].machine && same_place(copy, *changed[i].row)) {
        copy = *changed[i].row;
        matched[i]++;
      }
  };
  // A lambda cannot name itself, so it is handed itself as the first argument to go down through
  // the workers of workers.
  auto walk = [&](auto& self, std::vector<WorkerNode>& nodes) -> void {
    for (auto& n : nodes) {
      rewrite(n.machine, n.pane);
      self(self, n.workers);
    }
  };
  walk(walk, t.nodes);
  for (auto& o : t.orphans) rewrite(o.machine, o.pane);
  any = std::any_of(matched.begin(), matched.end(), [](int n) { return n > 0; });
  return std::all_of(matched.begin(), matched.end(), [](int n) { return n <= 1; });
}

// The lead's lines made again when next asked for, kept aside as they
// were for what was listed from them.
void let_lines_go(AgentTreeFrame::Gathered& g, const std::pair<SavedTarget, std::string>& lead) {
  auto it = g.lines.find(lead);
  if (it == g.lines.end()) return;
  // The lines are moved, not destroyed, so the tree they hold stays alive and the pointers inside
  // them stay good until the comparison is done.
  g.let_go.emplace_back(it->first, std::move(it->second));
  g.lines.erase(it);
}

// Each lead's tree brought up to the changed rows; one that something
// still reads, or whose copies cannot be matched, is collected again when
// next asked for. The lines of a lead that changed, or whose tree holds a
// changed row, are made again; all of them when a changed row is in a team
// (a lead's teammates are read from the rows).
void refresh_trees(AgentTreeFrame::Gathered& g, const std::vector<ChangedRow>& changed) {
  // Done before the trees are looked at. Lines moved to let_go still own their tree, so the tree
  // of a lead whose own row changed has one owner more than expected below and is collected again.
  for (auto& c : changed) let_lines_go(g, {*c.machine, c.row->id});
  if (std::any_of(changed.begin(), changed.end(), [](const ChangedRow& c) { return c.row->team.has_value(); })) {
    g.lines.clear();
    g.all_let_go = true;
  }
  for (auto it = g.trees.begin(); it != g.trees.end();) {
    bool any = false;
    // Held by the store and by its lead's lines, if any, alone.
    auto held = g.lines.find(it->first);
    // One owner for the store, plus one if the lead's current lines hold this same tree. With
    // both, the count is 2 and the tree may be written to; a third holder makes it 3, and the tree
    // is left untouched for that reader and replaced.
    const bool alone = it->second.use_count() == 1 + (held != g.lines.end() && held->second->tree == it->second);
    // lead_tree creates these objects as non-const and shares them as const, so casting the const
    // away to write is allowed. When the tree is not alone the rewrite is skipped and `any` stays
    // false.
    const bool kept = alone && rewrite_copies(const_cast<AgentTreeFrame::LeadTree&>(*it->second), changed, any);
    // A kept tree without a changed row leaves its lines as they are, and that is the case that
    // saves work. Being rewritten in place, its nodes also keep their addresses, which those lines
    // point to.
    if (!kept || any) let_lines_go(g, it->first);
    // An erased tree may live on in the lines just let go; the store makes a new one in lead_tree.
    if (kept) ++it;
    else it = g.trees.erase(it);
  }
}

}  // namespace

void refresh_gathered_rows(AgentTreeFrame::Gathered& g, const workspace::model::AgentRows& rows,
                           const std::vector<ChangedRow>& changed) {
  // What was let go describes one refresh at a time, so leftovers from an earlier one are cleared
  // before any of the early returns.
  g.let_go.clear();
  g.all_let_go = false;
  // With nothing gathered there is nothing to patch. Renewing also marks all lines as let go, so
  // no earlier listing is taken to hold.
  if (!g.rows) return renew_gathered_rows(g);
  // Where each machine's rows start among the gathered ones: machines in
  // the order all_pane_rows_sorted gives them.
  std::vector<std::pair<const SavedTarget*, std::size_t>> machines;
  for (auto& [machine, list] : rows.agent_rows) machines.emplace_back(&machine, list.size());
  // Has to be the order the gathered rows are in, otherwise the starts worked out below would
  // point into another machine's rows.
  std::stable_sort(machines.begin(), machines.end(),
                   [](const auto& a, const auto& b) { return machine_ref_order(*a.first, *b.first); });
  std::map<SavedTarget, std::size_t> starts;
  std::size_t start = 0;
  // A running sum of list sizes: with 3 rows on the first machine and 2 on the second the starts
  // are 0 and 3, and the change at position 1 of the second lands on gathered row 4.
  for (auto& [machine, size] : machines) starts.emplace(*machine, start), start += size;
  auto& all = *g.rows;
  // Another total means rows were added or removed, so positions no longer line up and everything
  // is gathered again.
  if (start != all.size()) return renew_gathered_rows(g);
  for (auto& c : changed) {
    auto s = starts.find(*c.machine);
    if (s == starts.end()) return renew_gathered_rows(g);
    // c.at is the row's position within its own machine's list and has to lie inside it, since it
    // is used as an index directly.
    MachineRow& r = all[s->second + c.at];
    // Confirms that the computed position really holds this row before it is overwritten. Changed
    // rows handled earlier in the loop may already be written; that does not matter, because
    // renewing discards all of it.
    if (!(r.machine == *c.machine) || !same_place(r.row, *c.row)) return renew_gathered_rows(g);
    // Written in place: the vector is not resized, so its elements keep their addresses and the
    // worker index stays in use.
    r.row = *c.row;
  }
  refresh_trees(g, changed);
  // An orphan is a copy of its row: matched by machine and pane, or
  // gathered again where two could be the one.
  if (!g.orphans) return;
  for (auto& c : changed) {
    // Remembered rather than written at once, because a second match means it is unclear which
    // orphan the row belongs to.
    PlacedOrphan* match = nullptr;
    for (auto& o : *g.orphans) {
      // The pane first: told apart by it, the machines' texts are not read.
      if (o.orphan.pane.id != c.row->id || !(o.orphan.machine == *c.machine) || !same_place(o.orphan.pane, *c.row))
        continue;
      if (match) {
        // orphans_placed holds positions into `orphans`, and the trees hold copies of them, so all
        // of these go together.
        g.orphans.reset();
        g.orphans_placed.reset();
        g.trees.clear();
        g.lines.clear();
        g.all_let_go = true;
        return;
      }
      match = &o;
    }
    if (match) match->orphan.pane = *c.row;
  }
}

// Tells whether a listing made before the last refresh still has the same lines in the same order.
// It needs refresh_gathered_rows to have run first, uses up let_go, and expects f.gathered to be
// set. On true the listing can stay and its lines just build anew; on false it has to be listed
// again. The new lines it asks for stay in the store for the next caller.
bool listed_lines_hold(const AgentTreeFrame& f, const RowsIndex& index, const std::vector<ChangedRow>& changed,
                       const Palette& p, ui::AppWindow& window) {
  AgentTreeFrame::Gathered& g = *f.gathered;
  if (g.all_let_go) return false;
  // Each lead to look at with its lines as they were; a changed row had
  // none unless they were let go.
  std::vector<std::pair<std::pair<SavedTarget, std::string>, std::shared_ptr<LeadLines>>> was = std::move(g.let_go);
  // Moved from above; cleared so that it is surely empty for the next refresh.
  g.let_go.clear();
  for (const auto& c : changed) {
    std::pair<SavedTarget, std::string> key{*c.machine, c.row->id};
    // A changed row that had no lines may have some now, for example after its first subagent
    // started, so it is checked with null standing for an empty listing.
    if (std::none_of(was.begin(), was.end(), [&](const auto& w) { return w.first == key; }))
      was.emplace_back(std::move(key), nullptr);
  }
  for (const auto& [key, old] : was) {
    const AgentPane* lead = index.pane(key.first, key.second);
    // Lines belong to the lead of a window. A changed row that is not one lists nothing itself,
    // which is a difference just when it had lines before.
    if (!lead || index.lead(key.first, lead->session, lead->window) != lead) {
      if (old) return false;
      continue;
    }
    bool tree = false;
    auto now = window_agent_lines(f, key.first, lead->session, lead->window, *lead, p, window, &tree);
    // Compared apart from the keys, because a lead with a tree and one with just subagents are
    // listed by different functions.
    if (tree != (old && old->tree)) return false;
    static const std::vector<TreeLine> none;
    const auto& before = old ? *old->lines : none;
    // Keys alone decide. A new state changes what a line draws, not which line it is, while a
    // member moving to Completed or a fold opening changes the sequence. The four-iterator form
    // also gives false when the lengths differ.
    if (!std::equal(before.begin(), before.end(), now->begin(), now->end(),
                    [](const TreeLine& a, const TreeLine& b) { return a.key == b.key; }))
      return false;
  }
  return true;
}

// The two callbacks capture the SidebarFrame by reference, so the returned frame must not be used
// after f is gone.
AgentTreeFrame agent_tree_frame(const SidebarFrame& f) {
  AgentTreeFrame t{f.tree, f.width, f.menus.tree_folds, f.weak, f.run_host, f.now, f.focused, f.focused_view_windows};
  t.window_row = [&f](const SavedTarget& machine, const std::string& session, const WindowInfo& w, bool current,
                      std::uint32_t depth, bool nest, ui::AppWindow& window) {
    return render_window_rows(f, machine, session, w, current, true, window, depth, nest);
  };
  t.role_pill = [&f](const SavedTarget& machine, const std::string& session, std::int64_t index,
                     const std::string& caption, ui::AppWindow& window) {
    return render_worker_role_pill(f, machine, session, index, caption, palette(window.app()), window);
  };
  // Gathered when a tree first needs them, once for the whole frame.
  if (!f.tree_rows) f.tree_rows = std::make_shared<AgentTreeFrame::Gathered>();
  // The store is shared with f, so every tree frame made from the same SidebarFrame sees the same
  // gathered rows and lines.
  t.gathered = f.tree_rows;
  return t;
}

// ---- Folds

bool fold_open(const std::map<std::string, bool>& folds, const std::string& key, bool default_open) {
  // The map stores departures and later choices; a group that was not toggled has no entry and
  // follows its default, which may itself change as agents start and finish.
  auto it = folds.find(key);
  return it == folds.end() ? default_open : it->second;
}

void toggle_tree_fold(Menus& m, const std::string& key, bool default_open, MenusCx& cx) {
  // default_open must be the one the head was drawn with. With no entry and a default of open this
  // stores false, closing the group; with the wrong default the first click would store the state
  // already shown.
  m.tree_folds[key] = !fold_open(m.tree_folds, key, default_open);
  cx.notify();
}

// ---- Pieces

ui::Element tree_branch(std::uint32_t depth, ui::Element child, bool last, bool tall, Hsla color, float indent) {
  // Past this depth rows are no longer indented or joined by lines. framed stops indenting the
  // lines below a branch at the same depth, so both must change together.
  if (depth >= 5) return child;
  // How far down the horizontal piece meets the stem; the taller value is for a child drawn as a
  // card.
  const float elbow = tall ? 17.5f : 12.0f;
  ui::Element stem = ui::div().absolute().left(px(8.5f)).top(px(0)).w(px(1)).bg(col(color));
  // The last child's stem stops just past the elbow, at 13 px or 18.5 px, which covers the elbow's
  // own 1 px. Others run to the bottom to meet the next sibling.
  if (last) stem.h(px(elbow + 1));
  else stem.bottom(px(0));
  return ui::div()
      .flex_col()
      .with([indent](ui::Style& s) { s.padding.left = px(indent); })
      .child(std::move(stem))
      .child(ui::div()
                 .absolute()
                 .left(px(8.5f))
                 .top(px(elbow))
                 .h(px(1))
                 .w(px(std::max(indent + 2 - 8.5f, 1.0f)))
                 .bg(col(color)))
      .child(std::move(child));
}

ui::Element render_fold_head(const AgentTreeFrame& f, const std::string& key, std::string label, bool default_open,
                             std::optional<ui::Element> mark, float margin_left, const Palette& p,
                             ui::AppWindow& window) {
  const bool open = fold_open(f.folds, key, default_open);
  // Built here because the label is moved into its text element further down.
  std::string tip = fmt::format("{}, {}", label, open ? "expanded" : "collapsed");
  ui::Element row = ui::div()
                        .id("head-" + key)
                        .flex_row()
                        .grow(0)
                        .shrink(0)
                        .items(ui::Align::center)
                        .gap(rem_px(window.app()) / 4)
                        .with([margin_left](ui::Style& s) {
                          s.margin.left = px(margin_left);
                          s.margin.top = s.margin.bottom = rems(0.125f);
                          s.padding.left = s.padding.right = rems(0.25f);
                        })
                        .rounded(4)
                        .text_size(px(10))
                        .text_color(col(p.muted_text))
                        .cursor(ui::CursorShape::hand)
                        .hover([h = col(p.hover), t = col(p.text)](ui::Style& s) {
                          s.background = h;
                          s.text.color = t;
                        })
                        .tooltip(tip_builder(std::move(tip)))
                        .on_click([weak = f.weak, key, default_open](const ui::MouseEvent&, ui::EventContext& ecx) {
                          // The handler keeps its own copies of the weak handle, key and default,
                          // not a reference to the frame, since the click comes after the frame
                          // was drawn.
                          ecx.stop_propagation();
                          weak.update(ecx.app, [&](Menus& m, MenusCx& cx) { toggle_tree_fold(m, key, default_open, cx); });
                        })
                        .child(ui::div().w(px(8)).grow(0).shrink(0).child(ui::text(open ? "⌄" : "›")))
                        .child(ui::div().min_w(px(0)).shrink(1).overflow_hidden().child(ui::text(std::move(label)).ellipsis()));
  if (mark) row.child(std::move(*mark));
  return row;
}

// ---- Worker nodes

namespace {

// A worker on another machine, or deep in the tree: two lines that go to
// its window.
ui::Element compact_entry(const AgentTreeFrame& f, const std::string& session, const WorkerNode& node,
                          std::uint32_t depth, bool same_machine, const Palette& p, ui::AppWindow& window) {
  ui::App& app = window.app();
  const AgentPane& a = node.pane;
  // The second line lists what the first cannot show: the agent, the session if it differs, the
  // window, the machine if it is another, and for deep rows the coordinator. Names go through
  // clean_label before they are shown.
  const SidebarMetrics m = sidebar_metrics(f.width);
  const bool remote = !is_here(node.machine);
  std::string name = clean_label(pane_display_name(f.tree, PaneRef{node.machine, a.id}));
  std::string machine_name = clean_label(machine_display_name(f.tree, node.machine));
  std::vector<std::string> parts{clean_label(a.agent)};
  // The session is named just for a worker on the section's own machine; for one elsewhere the
  // machine name at the end tells them apart.
  if (same_machine && a.session != session) parts.push_back(clean_label(a.session));
  parts.push_back(fmt::format("window {}", a.window));
  if (remote) parts.push_back(machine_name);
  // Beyond depth 4 tree_branch draws no indent, so position no longer shows whose worker this is
  // and the caption says it in words.
  if (depth > 4) {
    auto up = worker_coordinator(f.tree, node.machine, a);
    parts.push_back("› " + (up ? clean_label(pane_display_name(f.tree, *up)) : std::string()));
  }
  const std::string id = fmt::format("line-child-{}-{}", machine_id_part(node.machine), a.id);
  std::optional<std::size_t> leads;
  // Left empty for a pane without a run or with no workers, so neither the badge nor the width set
  // aside for it appears.
  if (a.orch && !a.orch->run.empty())
    if (auto n = f.workers().workers_of(PaneRef{node.machine, a.id}); n > 0) leads = n;
  RowBadge badge;
  if (leads) badge = RowBadge{2, std::uint32_t(*leads), false};
  LabelWidth lw = sidebar_label_width(m, depth, !node.workers.empty(), !a.icon.empty(), badge);

  ui::Element line = first_line(m.gap);
  // A waiting agent gets its own colour ahead of the one for its state, and a pane with a prompt
  // does not pulse even while its state is "working".
  line.child(dot_cell(dot("", waits(a) ? p.agent : state_color(a.state, p), a.state == "working" && !a.prompt, 6, app)));
  if (lw.icon && !a.icon.empty())
    if (auto icon = svg_icon(a.icon, col(p.muted_text), 13)) line.child(std::move(*icon));
  line.child(name_cell(std::move(name), p, 40));
  if (remote) line.child(machine_mark(id + "-mark", "On another machine", p));
  if (leads) line.child(team_badge(id + "-team", *leads, lw.compact, p, m.badge_pad));
  return ui::div()
      .id(id)
      .flex_col()
      .cursor(ui::CursorShape::hand)
      .hover([h = col(p.hover)](ui::Style& s) { s.background = h; })
      .tooltip(tip_builder(remote ? fmt::format("On {}: opens its window there", machine_name)
                                  : std::string("Opens its window")))
      .on_click(through_host(f.run_host, [machine = node.machine, s = a.session, w = a.window](Host& h) {
        h.services().go_to_window(machine, s, w);
      }))
      .child(std::move(line))
      .child(caption_line(joined(parts), p.faint_text));
}

}  // namespace

// ---- Orphaned workers

ui::Element render_orphaned_worker_row(const AgentTreeFrame& f, const OrphanedWorker& orphan, const Palette& p,
                                       ui::AppWindow& window) {
  const AgentPane& a = orphan.pane;
  const float rem = rem_px(window.app());
  std::string machine_name = clean_label(machine_display_name(f.tree, orphan.machine));
  std::string coordinator_machine = clean_label(machine_display_name(f.tree, orphan.coordinator.machine));
  std::string name = clean_label(pane_display_name(f.tree, PaneRef{orphan.machine, a.id}));
  // The coordinator's pane id is shown as it is, since the pane it named is no longer there.
  std::string gone = clean_label(orphan.coordinator.pane);
  const std::string id = fmt::format("orphan-{}-{}", machine_id_part(orphan.machine), a.id);
  std::string caption = fmt::format("{} · window {} · {} · its coordinator {} is gone", clean_label(a.agent), a.window,
                                    machine_name, gone);
  std::string tip = fmt::format(
      "Worker of {} on {}, a pane that is not there now (its panes were renumbered, or it ended). Release it, or "
      "adopt it again by dragging its row onto an agent.",
      gone, coordinator_machine);

  // Sits inside a row that is clickable as a whole. The press is stopped as well as the click, so
  // using the button does not also begin something on the row.
  ui::Element release =
      ui::div()
          .id(id + "-release")
          .shrink(0)
          .with([](ui::Style& s) { s.padding.left = s.padding.right = rems(0.25f); })
          .rounded(rem / 4)
          .border(1, col(p.border))
          .text_size(px(10))
          .text_color(col(p.muted_text))
          .cursor(ui::CursorShape::hand)
          .hover([h = col(p.hover), t = col(p.text)](ui::Style& s) {
            s.background = h;
            s.text.color = t;
          })
          .tooltip(tip_builder("Make it no one's worker"))
          .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                    [](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); })
          .on_click(through_host(f.run_host, [machine = orphan.machine, row = a, name](Host& h) {
            h.let_worker_go(machine, row, name, row.orch ? row.orch->parent : std::string());
          }))
          .child(ui::text("Release"));

  ui::Element line = ui::div()
                         .flex_row()
                         .items(ui::Align::center)
                         .gap(rem / 2)
                         .with([](ui::Style& s) {
                           s.padding.left = s.padding.right = rems(0.25f);
                           s.padding.top = s.padding.bottom = rems(0.125f);
                         });
  line.child(ui::div().w(px(10)).grow(0).shrink(0).flex_row().justify(ui::Justify::center).text_size(px(10)).text_color(
      col(p.attention)).child(ui::text("⚠")));
  if (auto icon = svg_icon(a.icon, col(p.muted_text), 13)) line.child(std::move(*icon));
  // The name is moved away here, so the release button, which copies it, has to be made earlier.
  line.child(name_cell(std::move(name), p, 40));
  if (!is_here(orphan.machine)) line.child(machine_mark(id + "-mark", "On another machine", p));
  line.child(std::move(release));
  return ui::div()
      .id(id)
      .flex_col()
      .cursor(ui::CursorShape::hand)
      .hover([h = col(p.hover)](ui::Style& s) { s.background = h; })
      .tooltip(tip_builder(std::move(tip)))
      .on_click(through_host(f.run_host, [machine = orphan.machine, s = a.session, w = a.window](Host& h) {
        h.services().go_to_window(machine, s, w);
      }))
      .child(std::move(line))
      .child(caption_line(std::move(caption), internal::faded(p.attention, 0.85f)));
}

ui::Element render_unplaced_orphan(const AgentTreeFrame& f, const OrphanedWorker& orphan, const Palette& p,
                                   ui::AppWindow& window) {
  return ui::div()
      .flex_col()
      .with([](ui::Style& s) { s.padding.left = rems(0.25f); })
      .child(render_orphaned_worker_row(f, orphan, p, window));
}

std::vector<ui::Element> render_unplaced_orphans(const AgentTreeFrame& f, const SavedTarget& machine, const Palette& p,
                                                 ui::AppWindow& window) {
  std::vector<ui::Element> out;
  // Orphans that have a place are drawn under that pane through lead_tree; these are the rest, so
  // no orphan appears in both.
  for (auto& o : f.orphans())
    if (!o.place && o.orphan.machine == machine) out.push_back(render_unplaced_orphan(f, o.orphan, p, window));
  return out;
}

// ---- Subagents

namespace {

ui::Element subagent_row(const AgentTreeFrame& f, const SavedTarget& machine, const std::string& session,
                         std::int64_t index, const AgentPane& lead, const SubagentItem& item, std::uint32_t depth,
                         bool done, std::int64_t now, const Palette& p, ui::AppWindow& window) {
  const SidebarMetrics m = sidebar_metrics(f.width);
  // The indent left before the tree's limit of four steps. With an indent of 14, depth 1 allows 42
  // px and depth 4 or more allows none; the min keeps the unsigned depth from going below zero in
  // the subtraction.
  const float g = m.indent, cap = float(4 - std::min(depth, 4u)) * g;
  LabelWidth lw = sidebar_label_width(m, depth, true, false, RowBadge{3, 0, done});
  std::string type = clean_label(item.type);
  if (type.empty()) type = "subagent";
  std::string description = clean_label(item.description);
  std::string full = description.empty() ? type : fmt::format("{}: {}", type, description);
  std::string state = clean_label(item.state);
  auto elapsed = subagent_elapsed(item, now);
  Hsla tone = done ? p.success : item.state == "running" ? p.teal : p.faint_text;
  // Finished rows go one step deeper since they hang under the Completed head. With an indent of
  // 14 and depth 1 that is 24 px against 12 px; at depth 4 the cap brings both to 0.
  const float pad = std::max(std::min(done ? 2 * g - 4 : g - 2, cap), 0.0f);

  ui::Element line = first_line(m.gap);
  line.child(dot_cell(dot("", tone, item.state == "running", 6, window.app())));
  line.child(ui::div().min_w(px(0)).shrink(1).overflow_hidden().text_size(rems(0.75f)).text_color(col(p.text)).child(
      ui::text(type).ellipsis()));
  line.child(small_badge("subagent", p.subagent, m.badge_pad));
  // The elapsed time is shown once: on the first line where the width allows it, else as part of
  // the caption. Without a known time it is in neither.
  const bool on_line = lw.mark && elapsed;
  if (on_line) line.child(ui::div().shrink(0).text_size(px(10)).text_color(col(p.faint_text)).child(ui::text(*elapsed)));
  std::vector<std::string> caption{state};
  if (elapsed && !on_line) caption.push_back(*elapsed);
  caption.push_back(description);
  return ui::div()
      .id(fmt::format("sub-{}-{}-{}-{}", machine_id_part(machine), lead.id, clean_label(item.id), index))
      .flex_col()
      .with([pad](ui::Style& s) {
        s.padding.left = px(pad);
        s.padding.right = rems(0.25f);
      })
      .cursor(ui::CursorShape::hand)
      .hover([h = col(p.hover)](ui::Style& s) { s.background = h; })
      // Its parts are cleaned already; the line break is the tip's own.
      .tooltip([tip = fmt::format("{}\nIn the agent's own process: opens its window", full)](ui::AppWindow& w) {
        return tip_view(w.app(), tip);
      })
      .on_click(through_host(f.run_host, [machine, session, index, lead = lead.id, sub = item.id, description](Host& h) {
        h.open_subagent(machine, session, index, lead, sub, description);
      }))
      .child(std::move(line))
      .child(caption_line(joined(caption), p.faint_text));
}

}  // namespace


// ---- Teammates

ui::Element render_teammate_row(const AgentTreeFrame& f, const SavedTarget& section, const SavedTarget& lead_machine,
                                const AgentPane& lead, const std::string& lead_name, const TeammateEntry& entry,
                                std::uint32_t depth, bool last, const Palette& p, ui::AppWindow& window) {
  const SidebarMetrics m = sidebar_metrics(f.width);
  std::string name = clean_label(teammate_name(entry));
  // A teammate with a window of its own in the lead's session is drawn as a normal window row. One
  // that shares the lead's window, lives in another session or machine section, has no pane or
  // sits too deep gets the two-line row below.
  if (entry.pane && section == lead_machine && entry.pane->session == lead.session && depth <= 3 &&
      entry.pane->window != lead.window && f.window_row) {
    const AgentPane& a = *entry.pane;
    WindowPick pick = window_record(f, section, a.session, a.window);
    WindowInfo record;
    if (pick.record) record = *pick.record;
    else {
      record.index = a.window;
      record.name = teammate_name(entry);
      record.icon = a.icon;
    }
    // Returned as it is, without tree_branch around it; the depth is passed on instead and `last`
    // has no part in this form.
    return f.window_row(section, a.session, record, pick.current, depth, false, window);
  }
  const std::string state = teammate_state(entry);
  const bool ended = team_ended(entry);
  const bool busy = state == "working" || state == "running";
  Hsla tone = ended ? p.attention : state_color(state, p);
  // Kept still while the pane holds a prompt, as for workers.
  const bool pulses = busy && !(entry.pane && entry.pane->prompt);
  // A teammate without a pane has no id, so its lead and name stand in for one. agent_tree_lines
  // makes its line keys in the same way.
  std::string key = entry.pane ? entry.pane->id : fmt::format("{}/tm-{}", entry.lead, entry.name);
  std::vector<std::string> parts{ended ? std::string("team ended") : clean_label(state)};
  if (entry.pane && entry.pane->session != lead.session)
    parts.push_back(fmt::format("{} · window {}", clean_label(entry.pane->session), entry.pane->window));
  if (!entry.pane) parts.push_back("in its lead's process");
  std::string tip = entry.pane ? fmt::format("{}, {}'s teammate: opens its window", name, lead_name)
                               : fmt::format("{}, {}'s teammate in its own process: opens {}'s window", name,
                                             lead_name, lead_name);
  ui::Element line = first_line(m.gap);
  line.child(dot_cell(dot("", tone, pulses, 6, window.app())));
  line.child(name_cell(depth >= 5 ? "› " + name : name, p, 48));
  line.child(small_badge("teammate", p.teammate, m.badge_pad));
  // A teammate running inside its lead's process has no window, so the click goes to the lead's.
  SavedTarget go_machine = lead_machine;
  std::string go_session = entry.pane ? entry.pane->session : lead.session;
  std::int64_t go_window = entry.pane ? entry.pane->window : lead.window;
  ui::Element row = ui::div()
                        .id(fmt::format("mate-{}-{}", machine_id_part(lead_machine), clean_label(key)))
                        .flex_col()
                        .cursor(ui::CursorShape::hand)
                        .hover([h = col(p.hover)](ui::Style& s) { s.background = h; })
                        .tooltip(tip_builder(std::move(tip)))
                        .on_click(through_host(f.run_host, [go_machine, go_session, go_window](Host& h) {
                          h.services().go_to_window(go_machine, go_session, go_window);
                        }))
                        .child(std::move(line))
                        .child(caption_line(joined(parts), p.faint_text));
  return tree_branch(depth, std::move(row), last, false, line_of(p.teammate, state), m.indent);
}


// ---- The agent tree, line by line

namespace {

// A group's colour, or a branch's: the workers' or the teammates', at
// full strength while one works, else faded.
struct Tint {
  // Flags rather than a finished colour, because lines are kept from frame to frame and have to
  // take their colour from the palette of the moment they are built.
  bool teammate = false, strong = false;
  Hsla of(const Palette& p) const {
    Hsla h = teammate ? p.teammate : p.worker;
    return strong ? h : internal::faded(h, 0.55f);
  }
};
bool busy_state(std::string_view state) { return state == "working" || state == "running"; }

// What a worker node draws beside every line of its own and of its
// subtree: the branch from its parent's stem, or inside that the card of a
// leading worker. Its first and last line are where the branch's elbow and
// the card's rounded ends fall.
struct Around {
  // Links outward to what encloses this layer. Held by shared ownership because the closures of
  // the lines outlive the functions that list them.
  std::shared_ptr<Around> up;
  // Positions in Lines::out. `last` is not known until the whole subtree has been listed, and
  // worker_node_lines fills it in afterwards; the closures see it because they share the object.
  std::size_t first = 0, last = 0;
  bool card = false;
  std::uint32_t depth = 0;
  bool last_branch = false, tall = false, wide = false;
  Tint line;  // of the branch; a card is tinted for its depth
  float indent = 0;
};

// Line `at` within everything drawn around it, innermost first.
ui::Element framed(ui::Element e, const Around* a, std::size_t at, const Palette& p) {
  // A worker's card is linked inside its branch, so going outward wraps the line in the card first
  // and then in the indent and stem, and so on through each enclosing worker.
  for (; a; a = a->up.get()) {
    const bool first = at == a->first, end = at == a->last;
    if (a->card) {
      // Each line paints its own strip of the card. Only the first and last get the 2 px margin
      // and rounded corners, so strips in between join without a gap; a card of one line gets both
      // ends.
      e = ui::div()
              .flex_col()
              .with([first, end, wide = a->wide](ui::Style& s) {
                if (first) s.margin.top = px(2), s.radii.top_left = s.radii.top_right = 5;
                if (end) s.margin.bottom = px(2), s.radii.bottom_left = s.radii.bottom_right = 5;
                s.margin.right = px(wide ? 6 : 0);
              })
              .bg(col(row_depth_tint(p, a->depth + 1)))
              .child(std::move(e));
    } else if (first) {
      // Just the first line of a subtree carries the elbow; the lines after it merely continue the
      // stem.
      e = tree_branch(a->depth, std::move(e), a->last_branch, a->tall, a->line.of(p), a->indent);
    } else if (a->depth < 5) {
      // Below the elbow the stem goes on to a later sibling, if one follows.
      ui::Element wrap = ui::div().flex_col().with([indent = a->indent](ui::Style& s) { s.padding.left = px(indent); });
      if (!a->last_branch) wrap.child(ui::div().absolute().left(px(8.5f)).top(px(0)).bottom(px(0)).w(px(1)).bg(col(a->line.of(p))));
      e = std::move(wrap).child(std::move(e));
    }
  }
  return e;
}

struct Lines {
  std::shared_ptr<const LineCx> cx;
  std::vector<TreeLine> out;
  const AgentTreeFrame& f() const { return *cx->f; }
  ui::AppWindow& window() const { return *cx->window; }
  // The content is called as content(frame, palette, window) at build time, with whatever cx holds
  // then. It should capture by value, or point to things that live as long as the lines.
  template <class F>
  void add(std::string key, const std::shared_ptr<Around>& around, F content) {
    // `at` takes the size before the push, which is the index this line is about to get and what
    // Around's first and last are compared with.
    out.push_back({std::move(key), [cx = cx, around, at = out.size(), content = std::move(content)] {
                     return framed(content(*cx->f, cx->p, *cx->window), around.get(), at, cx->p);
                   }});
  }
};

// Declared ahead because it and worker_node_lines call each other for workers that lead workers.
void agent_tree_lines(Lines& l, const SavedTarget& section, const SavedTarget& lead_machine, const AgentPane& lead,
                      const std::vector<WorkerNode>& nodes, const std::vector<OrphanedWorker>* orphans,
                      std::uint32_t depth, const std::shared_ptr<Around>& around);

void subagent_lines(Lines& l, const SavedTarget& machine, const std::string& session, std::int64_t index,
                    const AgentPane& lead, std::uint32_t depth, const std::shared_ptr<Around>& around) {
  if (!lead.subagents || lead.subagents->items.empty()) return;
  const AgentTreeFrame& f = l.f();
  const float g = sidebar_metrics(f.width).indent, cap = float(4 - std::min(depth, 4u)) * g;
  // The groups point to items inside lead.subagents, and the closures below keep those pointers,
  // so the lead's row must stay where it is while the lines are in use.
  SubagentGroups groups = split_subagents(*lead.subagents);
  std::string key = agent_fold_key(f.tree, machine, lead, "subs");
  // Open while something runs and folded once nothing does, unless the user has chosen otherwise.
  const bool default_open = groups.running > 0;
  const bool open = fold_open(f.folds, key, default_open);
  std::string label = group_label("Subagents", {{"running", groups.running}, {"lost", groups.lost}, {"done", groups.done.size()}},
                                  groups.active.size() + groups.done.size());
  // A closed group hides its pulsing rows, so the head shows a small dot in their place.
  const bool marked = !open && groups.running > 0;
  // The same clamped indent as the rows have, plus 12 px. At depth 0 with an indent of 14 the cap
  // is 56, giving 12 + 12 = 24 px.
  const float head_margin = std::max(std::min(g - 2, cap), 0.0f) + 12;
  l.add("head/" + key, around,
        [key, label = std::move(label), default_open, marked, head_margin](const AgentTreeFrame& f, const Palette& p,
                                                                           ui::AppWindow& window) {
          std::optional<ui::Element> mark;
          if (marked) mark = dot("", p.teal, true, 5, window.app());
          return render_fold_head(f, key, label, default_open, std::move(mark), head_margin, p, window);
        });
  if (!open) return;
  const std::string row_key = fmt::format("sub/{}/{}/", machine_id_part(machine), lead.id);
  auto rows = [&](const std::vector<const SubagentItem*>& items, bool done) {
    for (auto* item : items)
      l.add(row_key + item->id, around,
            [machine, session, index, lead = &lead, item, depth, done](const AgentTreeFrame& f, const Palette& p,
                                                                        ui::AppWindow& window) {
              // The clock is read when the row is built, so the elapsed time moves on without the
              // lines being listed again. Without a clock 0 is passed.
              return subagent_row(f, machine, session, index, *lead, *item, depth, done, f.now ? f.now() : 0, p, window);
            });
  };
  rows(groups.active, false);
  if (groups.done.empty()) return;
  std::string done_key = agent_fold_key(f.tree, machine, lead, "subs", true);
  const float done_margin = std::max(std::min(2 * g - 4, cap), 0.0f) + 12;
  l.add("head/" + done_key, around,
        [done_key, n = groups.done.size(), done_margin](const AgentTreeFrame& f, const Palette& p, ui::AppWindow& window) {
          return render_fold_head(f, done_key, fmt::format("Completed ({})", n), false, std::nullopt, done_margin, p,
                                  window);
        });
  if (fold_open(f.folds, done_key, false)) rows(groups.done, true);
}

// A worker's own line: its window's row with the role pill or caption
// below, the stem of its workers beside them; else its compact entry.
ui::Element worker_line(const AgentTreeFrame& f, const SavedTarget& section, const std::string& session,
                        const WorkerNode& node, std::uint32_t depth, const Palette& p, ui::AppWindow& window) {
  const AgentPane& a = node.pane;
  const bool leads = !node.workers.empty();
  const bool same = node.machine == section;
  ui::Element body = ui::div().flex_col();
  // Full window rows are for workers in this section's machine down to depth 3, and need the
  // callback; everything else gets the two-line form.
  if (!(same && depth <= 3 && f.window_row)) return std::move(body).child(compact_entry(f, session, node, depth, same, p, window));
  WindowPick pick = window_record(f, section, a.session, a.window);
  WindowInfo record;
  if (pick.record) record = *pick.record;
  else {
    record.index = a.window;
    // Stands in when the window is in neither list: the name given in orch if there is one, else
    // the pane's title.
    record.name = a.orch && !a.orch->name.empty() ? a.orch->name : a.title;
    record.icon = a.icon;
  }
  body.child(f.window_row(section, a.session, record, pick.current, depth, leads, window));
  ui::Element box = ui::div().flex_col();
  if (leads) {
    bool busy = std::any_of(node.workers.begin(), node.workers.end(), [](const WorkerNode& w) {
      return w.pane.state == "working" || w.pane.state == "running";
    });
    // The box holds the pill or caption, and this stem beside it bridges the height between the
    // worker's row and the branches of its own workers.
    box.child(ui::div().absolute().left(px(8.5f)).top(px(0)).bottom(px(0)).w(px(1)).bg(
        col(busy ? p.worker : internal::faded(p.worker, 0.55f))));
  }
  // The session is added to the caption just when it differs from the lead's.
  auto caption = lead_window_caption(f.tree, section, a.session, a.window, a.session != session ? clean_label(a.session) : "");
  std::optional<ui::Element> pill;
  if (f.role_pill) pill = f.role_pill(section, a.session, a.window, caption.value_or(""), window);
  // The pill was already given the caption text, so the plain caption is drawn just when no pill
  // came back.
  if (pill) box.child(std::move(*pill));
  else if (caption) box.child(caption_line(*caption, p.faint_text));
  return std::move(body).child(std::move(box));
}

// Lists each worker followed by its whole subtree, then the orphans. more_follow says that a
// Completed head comes after this group, which keeps the last stem from ending early. `session` is
// captured by address, so it must belong to the lead's row and not be a temporary.
void worker_node_lines(Lines& l, const SavedTarget& section, const std::string& session,
                       const std::vector<const WorkerNode*>& nodes, const std::vector<OrphanedWorker>* orphans,
                       std::uint32_t depth, bool more_follow, const std::shared_ptr<Around>& around) {
  const AgentTreeFrame& f = l.f();
  const SidebarMetrics m = sidebar_metrics(f.width);
  // Orphans are siblings too: with 2 nodes and 1 orphan the total is 3, so the second node is not
  // last and its stem runs on to the orphan.
  const std::size_t total = nodes.size() + (orphans ? orphans->size() : 0);
  for (std::size_t i = 0; i < nodes.size(); i++) {
    const WorkerNode& node = *nodes[i];
    const bool leads = !node.workers.empty();
    const bool card = depth < 3 && leads;
    // Made before the line is added, so that first is the index of the worker's own line. A worker
    // that leads others gets its branch in the teammate colour, the rest in the worker colour.
    auto branch = std::make_shared<Around>(Around{.up = around,
                                                  .first = l.out.size(),
                                                  .depth = depth,
                                                  .last_branch = i + 1 == total && !more_follow,
                                                  .tall = card,
                                                  .line = {leads, busy_state(node.pane.state)},
                                                  .indent = m.indent});
    // Without a card this is the branch itself; with one, the card goes inside the branch so the
    // stem stays outside the tinted area.
    std::shared_ptr<Around> inner = branch;
    if (card)
      inner = std::make_shared<Around>(Around{.up = branch,
                                              .first = l.out.size(),
                                              .card = true,
                                              .depth = depth,
                                              .wide = f.width >= 300});
    l.add(fmt::format("node/{}/{}", machine_id_part(node.machine), node.pane.id), inner,
          [section, session = &session, node = &node, depth](const AgentTreeFrame& f, const Palette& p, ui::AppWindow& window) {
            return worker_line(f, section, *session, *node, depth, p, window);
          });
    // Null for the orphans, as the ones collected with a tree belong to its root. Passing inner
    // makes all lines of the subtree draw inside this worker's branch and card.
    agent_tree_lines(l, section, node.machine, node.pane, node.workers, nullptr, depth + 1, inner);
    // Now that the subtree is listed, the end is known: a worker at index 4 with three lines below
    // it leaves the size at 8, so last is 7. Its own line was added, so the size is not zero here.
    branch->last = inner->last = l.out.size() - 1;
  }
  if (!orphans) return;
  for (std::size_t j = 0; j < orphans->size(); j++) {
    const OrphanedWorker& o = (*orphans)[j];
    l.add(fmt::format("orphan/{}/{}", machine_id_part(o.machine), o.pane.id), around,
          [o = &o, depth, last = j + 1 == orphans->size() && !more_follow, indent = m.indent](
              const AgentTreeFrame& f, const Palette& p, ui::AppWindow& window) {
            return tree_branch(depth, render_orphaned_worker_row(f, *o, p, window), last, false,
                               line_of(p.worker, o->pane.state), indent);
          });
  }
}

// The head of a group's finished members, folded at first; whether it is open.
bool completed_line(Lines& l, const std::string& key, std::size_t n, std::uint32_t depth, Tint group,
                    const std::shared_ptr<Around>& around) {
  const bool open = fold_open(l.f().folds, key, false);
  l.add("head/" + key, around, [key, n, depth, group, open](const AgentTreeFrame& f, const Palette& p, ui::AppWindow& window) {
    // While folded this head is the last thing in its group and its stem stops at the elbow; when
    // open the stem runs on to the rows below.
    return tree_branch(depth, render_fold_head(f, key, fmt::format("Completed ({})", n), false, std::nullopt, 0, p, window),
                       !open, false, internal::faded(group.of(p), 0.55f), sidebar_metrics(f.width).indent);
  });
  return open;
}

// Everything below a lead: Workers, Teammates, then its subagents.
void agent_tree_lines(Lines& l, const SavedTarget& section, const SavedTarget& lead_machine, const AgentPane& lead,
                      const std::vector<WorkerNode>& nodes, const std::vector<OrphanedWorker>* orphans,
                      std::uint32_t depth, const std::shared_ptr<Around>& around) {
  const AgentTreeFrame& f = l.f();
  const std::size_t orphan_count = orphans ? orphans->size() : 0;
  if (!nodes.empty() || orphan_count) {
    std::vector<const WorkerNode*> active, done;
    // Pointers into `nodes`, which belong to the lead's tree, so they stay good as long as the
    // tree is held.
    for (auto& n : nodes) (n.pane.orch && n.pane.orch->done ? done : active).push_back(&n);
    // What the label and the mark count: the active nodes and the orphans.
    std::vector<const AgentPane*> counted;
    for (auto* n : active) counted.push_back(&n->pane);
    if (orphans)
      for (auto& o : *orphans) counted.push_back(&o.pane);
    std::size_t working = std::count_if(counted.begin(), counted.end(), [](auto* a) { return a->state == "working"; });
    std::string key = agent_fold_key(f.tree, lead_machine, lead, "workers");
    const bool open = fold_open(f.folds, key, true);
    enum class Mark { none, question, dot } mark = Mark::none;
    // An open group shows its members' dots, so the mark is for a closed one. A waiting member
    // comes before a working one, since it needs the user.
    if (!open) {
      if (std::any_of(counted.begin(), counted.end(), [](auto* a) { return waits(*a); })) mark = Mark::question;
      else if (std::any_of(counted.begin(), counted.end(), [](auto* a) { return a->state == "working" && !a->prompt; }))
        mark = Mark::dot;
    }
    const bool busy = std::any_of(active.begin(), active.end(), [](const WorkerNode* n) {
      return n->pane.state == "working" || n->pane.state == "running";
    });
    const Tint group{false, busy};
    // The total includes the finished: 2 active workers, 1 orphan and 4 done gives 7.
    std::string label = group_label("Workers", {{"working", working}, {"done", done.size()}}, counted.size() + done.size());
    l.add("head/" + key, around,
          [key, label = std::move(label), mark, open, group](const AgentTreeFrame& f, const Palette& p, ui::AppWindow& window) {
            std::optional<ui::Element> m;
            if (mark == Mark::question) m = ui::div().text_color(col(p.attention)).child(ui::text("?"));
            else if (mark == Mark::dot) m = dot("", p.accent, true, 5, window.app());
            return group_head(render_fold_head(f, key, label, true, std::move(m), 26, p, window),
                              open ? std::optional(group.of(p)) : std::nullopt);
          });
    if (open) {
      // Orphans go with the active workers and not below Completed, and the stem is told to go on
      // when that head follows.
      worker_node_lines(l, section, lead.session, active, orphans, depth, !done.empty(), around);
      if (!done.empty() &&
          completed_line(l, agent_fold_key(f.tree, lead_machine, lead, "workers", true), done.size(), depth, group, around))
        worker_node_lines(l, section, lead.session, done, nullptr, depth, false, around);
    }
  }

  const auto* machine_rows = [&]() -> const std::vector<AgentPane>* {
    auto it = f.tree.rows.agent_rows.find(lead_machine);
    return it == f.tree.rows.agent_rows.end() ? nullptr : &it->second;
  }();
  // The entries are made here and belong to no row, so each teammate line captures this shared
  // vector to keep the entry it points to alive.
  auto mates = std::make_shared<const std::vector<TeammateEntry>>(
      machine_rows ? teammates_of(lead, *machine_rows) : std::vector<TeammateEntry>{});
  if (!mates->empty()) {
    std::vector<const TeammateEntry*> active, done;
    for (auto& e : *mates) (teammate_done(e) ? done : active).push_back(&e);
    std::string key = agent_fold_key(f.tree, lead_machine, lead, "mates");
    // Folded by default once every teammate is done.
    const bool default_open = !active.empty();
    const bool open = fold_open(f.folds, key, default_open);
    const bool busy = std::any_of(active.begin(), active.end(), [](auto* e) {
      std::string s = teammate_state(*e);
      return s == "working" || s == "running";
    });
    const Tint group{true, busy};
    std::string label = group_label("Teammates", {{"active", active.size()}, {"done", done.size()}}, mates->size());
    l.add("head/" + key, around,
          [key, label = std::move(label), default_open, open, group](const AgentTreeFrame& f, const Palette& p,
                                                                     ui::AppWindow& window) {
            return group_head(render_fold_head(f, key, label, default_open, std::nullopt, 26, p, window),
                              open ? std::optional(group.of(p)) : std::nullopt);
          });
    if (open) {
      auto rows = [&](const std::vector<const TeammateEntry*>& entries, bool last_group) {
        for (std::size_t i = 0; i < entries.size(); i++) {
          const TeammateEntry* e = entries[i];
          std::string mate = e->pane ? e->pane->id : fmt::format("{}/tm-{}", e->lead, e->name);
          l.add(fmt::format("mate/{}/{}/{}", machine_id_part(lead_machine), lead.id, mate), around,
                [section, lead_machine, lead = &lead, mates, e, depth,
                 last = i + 1 == entries.size() && last_group](const AgentTreeFrame& f, const Palette& p, ui::AppWindow& window) {
                  // Looked up at build time, so a renamed lead shows its new name without new
                  // lines.
                  std::string lead_name = clean_label(pane_display_name(f.tree, PaneRef{lead_machine, lead->id}));
                  return render_teammate_row(f, section, lead_machine, *lead, lead_name, *e, depth, last, p, window);
                });
        }
      };
      // The active group ends the stem just when there is no Completed head after it.
      rows(active, done.empty());
      if (!done.empty() &&
          completed_line(l, agent_fold_key(f.tree, lead_machine, lead, "mates", true), done.size(), depth, group, around))
        rows(done, true);
    }
  }

  // Subagents sit one step further out than the groups, so the lead at depth 1 lists them at 0,
  // just as window_agent_lines does for a lead without a tree. The test keeps the unsigned depth
  // from wrapping round at 0.
  subagent_lines(l, lead_machine, lead.session, lead.window, lead, depth == 0 ? 0 : depth - 1, around);
}

std::vector<ui::Element> built(const std::vector<TreeLine>& lines) {
  std::vector<ui::Element> out;
  out.reserve(lines.size());
  for (auto& line : lines) out.push_back(line.build());
  return out;
}

}  // namespace

std::vector<ui::Element> render_subagent_rows(const AgentTreeFrame& f, const SavedTarget& machine,
                                              const std::string& session, std::int64_t index, const AgentPane& lead,
                                              std::uint32_t depth, const Palette& p, ui::AppWindow& window) {
  // Not kept in the store: the lines are built before this returns, so pointing at the caller's
  // frame and window is enough.
  Lines l{std::make_shared<const LineCx>(LineCx{&f, p, &window}), {}};
  subagent_lines(l, machine, session, index, lead, depth, nullptr);
  return built(l.out);
}

namespace {
// Grows when lead_tree really collects a tree and not when it hands out a stored one, so a
// difference between two readings shows how much was reused.
thread_local std::size_t trees_collected = 0;
}  // namespace

std::size_t AgentTreeFrame::trees_collected_on_this_thread() { return trees_collected; }

std::shared_ptr<const AgentTreeFrame::LeadTree> AgentTreeFrame::lead_tree(const SavedTarget& machine,
                                                                          const std::string& pane) const {
  // Asking for the index and the orphans first also makes sure `gathered` exists before its maps
  // are used below.
  const WorkerIndex& index = workers();
  const auto& placed = orphans();
  auto& slot = gathered->trees[{machine, pane}];
  if (!slot) {
    auto t = std::make_shared<LeadTree>();
    const PaneRef key{machine, pane};
    // The limit of 4 keeps the collecting, and the recursion that lists the tree, bounded.
    t->nodes = collect_worker_tree(index, key, 4);
    // Built once by the first lead that asks and then shared by all. If orphans 0 and 2 belong to
    // the same pane, its entry is [0, 2], which keeps them in their gathered order.
    if (!gathered->orphans_placed) {
      auto& at = gathered->orphans_placed.emplace();
      for (std::size_t k = 0; k < placed.size(); k++)
        if (const auto& place = placed[k].place) at[{place->machine, place->pane}].push_back(k);
    }
    if (auto it = gathered->orphans_placed->find({machine, pane}); it != gathered->orphans_placed->end())
      for (std::size_t k : it->second) t->orphans.push_back(placed[k].orphan);
    // Stored when complete, so the slot does not hold a half-filled tree.
    slot = std::move(t);
    trees_collected++;
  }
  return slot;
}

// Teammates are searched for just when the index counts no workers, and a machine without rows has
// none.
bool lead_has_tree(const AgentTreeFrame& f, const SavedTarget& machine, const AgentPane& lead) {
  if (f.workers().workers_of(PaneRef{machine, lead.id}) > 0) return true;
  auto it = f.tree.rows.agent_rows.find(machine);
  return it != f.tree.rows.agent_rows.end() && !teammates_of(lead, it->second).empty();
}

// Returns the stored lines of a lead, or lists them first if they are missing or were made under
// other conditions. `lead` must be the row at its lasting address, since the closures and made_for
// both keep that address, and lines may be built just while f and window live.
std::shared_ptr<const std::vector<TreeLine>> window_agent_lines(const AgentTreeFrame& f,
                                                                 const SavedTarget& machine, const std::string& session,
                                                                 std::int64_t index, const AgentPane& lead,
                                                                 const Palette& p, ui::AppWindow& window,
                                                                 bool* has_tree) {
  static const auto none = std::make_shared<const std::vector<TreeLine>>();
  const bool tree = lead_has_tree(f, machine, lead);
  if (has_tree) *has_tree = tree;
  // Most panes without agents below them end here, sharing one empty list and taking no slot in
  // the store.
  if (!tree && (!lead.subagents || lead.subagents->items.empty())) return none;
  // The store exists by now, because lead_has_tree asked for the workers. The reference stays good
  // while lead_tree runs, as that fills another map.
  std::shared_ptr<LeadLines>& slot = f.gathered->lines[{machine, lead.id}];
  if (!slot || !slot->made_for(f, lead)) {
    auto made = std::make_shared<LeadLines>();
    made->cx = std::make_shared<LineCx>();
    // Kept in LeadLines before the listing starts, since the lines will point into it.
    made->tree = tree ? f.lead_tree(machine, lead.id) : nullptr;
    made->lead = &lead;
    made->folds = f.folds;
    made->width = f.width;
    made->window_rows = bool(f.window_row);
    made->role_pills = bool(f.role_pill);
    made->cx->f = &f, made->cx->p = p, made->cx->window = &window;
    Lines l{made->cx, {}};
    // The two ways of listing: just subagents at depth 0, or the full tree with its groups at
    // depth 1, where both the section and the lead's machine are this one.
    if (!tree) subagent_lines(l, machine, session, index, lead, 0, nullptr);
    else agent_tree_lines(l, machine, machine, lead, made->tree->nodes, &made->tree->orphans, 1, nullptr);
    made->lines = std::make_shared<const std::vector<TreeLine>>(std::move(l.out));
    slot = std::move(made);
  }
  // The lines build with this frame's frame and window.
  slot->cx->f = &f;
  // Set again on every call, also for lines taken from the store, so a change of colours reaches
  // them without a new listing.
  slot->cx->p = p;
  slot->cx->window = &window;
  return slot->lines;
}

std::vector<ui::Element> render_window_agents(const AgentTreeFrame& f, const SavedTarget& machine,
                                              const std::string& session, std::int64_t index, const AgentPane& lead,
                                              const Palette& p, ui::AppWindow& window) {
  // Builds all lines at once, for callers that want the elements and not the lines to build one by
  // one as they come into view.
  return built(*window_agent_lines(f, machine, session, index, lead, p, window));
}

}  // namespace varlith::sidebar
