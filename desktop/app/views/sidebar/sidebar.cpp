#include "desktop/app/views/sidebar/sidebar.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/badges.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/kit/keyed_rows.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/sidebar/adopt_drag.hpp"
#include "desktop/app/views/sidebar/machine_cards.hpp"
#include "desktop/app/views/sidebar/rows.hpp"
#include "desktop/app/views/sidebar/update_rows.hpp"

namespace varlith::sidebar {

using namespace internal;

namespace {

using ui::px;
using ui::rems;


std::string fold_key(const SavedTarget& m) { return on_this_machine(m) ? "local" : std::get<RemoteTarget>(m).slug; }
bool machine_folded(ui::App& app, const SavedTarget& m) {
  const auto& folded = settings(app).foldedMachines;
  return std::find(folded.begin(), folded.end(), fold_key(m)) != folded.end();
}

ui::Element status_line(const SidebarFrame& f, bool offline, const Palette& p) {
  std::string text;
  Hsla color = p.faint_text;
  switch (f.local.kind) {
    case LocalAgentView::Kind::ready:
      text = fmt::format("kelm {} · {} · {}", f.local.version, f.local.mux,
                         offline ? "offline" : !f.local.url.empty() ? "shared" : "local only");
      if (offline) color = p.attention;
      break;
    case LocalAgentView::Kind::waiting:
      text = clean_label(f.local.message);
      color = p.attention;
      break;
    case LocalAgentView::Kind::failed:
      text = clean_label(f.local.message);
      color = p.error;
      break;
  }
  return ui::div()
      .id("side-status")
      .with([](ui::Style& s) { s.padding.left = px(32); })
      .text_size(rems(0.75f))
      .text_color(paint(color))
      .child(ui::text(std::move(text)));
}

// The header of a machine: fold arrow, name, state; a click folds it, a
// right press opens its menu.
ui::Element machine_header(const SidebarFrame& f, const SavedTarget& m, std::string name, bool online, Hsla tint,
                           std::string state, const Palette& p, ui::AppWindow& window) {
  ui::App& app = window.app();
  const bool here = on_this_machine(m);
  Hsla logo = online && f.services ? p.machine_colors[f.services->machine_color_slot(m)] : p.muted_text;
  bool folded = machine_folded(app, m);
  std::string id = on_this_machine(m) ? "machine-local" : "machine-" + std::get<RemoteTarget>(m).slug;
  ui::Element row = ui::div()
                        .flex_row()
                        .items(ui::Align::center)
                        .gap(8)
                        .child(ui::div()
                                   .w(px(10))
                                   .shrink(0)
                                   .text_size(rems(0.75f))
                                   .text_color(paint(tint))
                                   .child(ui::text(folded ? "▸" : "▾")))
                        .child(machine_os_logo(f.model.machines.read(app), m, f.tree.local_slug, logo, "side"))
                        .child(ui::div()
                                   .grow()
                                   .shrink(1)
                                   .basis(px(0))
                                   .min_w(px(0))
                                   .overflow_hidden()
                                   .text_size(rems(1))
                                   .text_color(paint(online ? p.text : p.muted_text))
                                   .with([](ui::Style& s) { s.text.weight = 700; })
                                   .child(ui::text(clean_label(name)).ellipsis()));
  if (!state.empty())
    row.child(ui::div().text_size(rems(0.75f)).text_color(paint(p.muted_text)).child(ui::text(clean_label(state))));
  if (online) {
    if (f.pieces.update_row) {
      if (auto e = f.pieces.update_row(m)) row.child(std::move(*e));
    } else if (auto e = render_machine_update_row(f, m, name, p, window)) {
      row.child(std::move(*e));
    }
  }
  if (here) {
    if (online) row.child(render_qr_button(f.run_host, p));
    // This machine is renamed on the account under its slug, once it has one.
    if (f.signed_in_as && !f.tree.local_slug.empty())
      row.child(render_rename_machine_button(f.run_host, "local", f.tree.local_slug, name, p));
  } else {
    const auto& r = std::get<RemoteTarget>(m);
    row.child(render_machine_qr_button(f.run_host, r.slug, name, p));
    row.child(render_rename_machine_button(f.run_host, r.slug, r.slug, name, p));
  }
  ui::Element header = ui::div()
                           .id(id)
                           .flex_col()
                           .with([](ui::Style& s) {
                             s.margin.top = s.margin.left = s.margin.right = rems(0.5f);
                           })
                           .p(rems(0.25f))
                           .rounded(6)
                           .cursor(ui::CursorShape::hand)
                           .bg(paint(row_depth_tint(p, 2)))
                           .hover([h = paint(row_depth_tint(p, 3))](ui::Style& s) { s.background = h; })
                           .child(std::move(row))
                           .on_click([run = f.run_host, key = fold_key(m)](const ui::MouseEvent&, ui::EventContext& ecx) {
                             toggle_folded_machine(ecx.app, key);
                             if (run) run(ecx.app, [](Host& h) { h.folds_changed(); });
                           });
  if (auto menu = render_machine_menu(f, m, p, window)) header.child(std::move(*menu));
  return machine_menu_on_right_press(std::move(header), f.weak, m);
}

// The view buttons of a machine, unless the host draws its own.
ui::Element machine_items(const SidebarFrame& f, const SavedTarget& m, const Palette& p, ui::App& app) {
  if (f.pieces.machine_items)
    if (auto e = f.pieces.machine_items(m)) return std::move(*e);
  bool docs_index = false;
  if (on_this_machine(m)) {
    const auto& index = f.model.vault_index.read(app).vault_index;
    docs_index = index && index->dirs;
  }
  return render_machine_items(f.run_host, m, docs_index, p);
}

// The block under an unfolded machine, indented by the sidebar's width.
ui::Element indented_block(float w, const Palette& p) {
  float left = w < 220 ? 8 : w < 300 ? 12 : 16, right = w >= 300 ? 8 : 0, pad = w >= 300 ? 4 : 1;
  return ui::div().flex_col().with([&, line = paint(faded(p.muted_text, 0.35f))](ui::Style& s) {
    s.border.left = 1;
    s.border_color = line;
    s.margin.left = px(left);
    s.margin.right = px(right);
    s.padding.left = px(pad);
  });
}

ui::Element small_text(std::string text, Hsla color, const Palette&) {
  return ui::div()
      .with([](ui::Style& s) {
        s.padding.left = s.padding.right = rems(0.75f);
        s.padding.top = s.padding.bottom = rems(0.25f);
      })
      .text_size(rems(0.75f))
      .text_color(paint(color))
      .child(ui::text(std::move(text)));
}

// The rows of the list as they are listed, and the wrap of the block they
// go in.
struct Rows {
  std::vector<SidebarRow>& out;
  template <class F>
  void add(std::string key, F build) {
    out.push_back({std::move(key), [build = std::move(build)](const RowCx& c) -> std::optional<ui::Element> {
                     return build(c);
                   }});
  }
};

RowWrap block_wrap(float width, const Palette& p) {
  return [width, p](ui::Element e) { return indented_block(width, p).child(std::move(e)); };
}

// What an unfolded machine shows above its sessions: the orphans that no
// pane of their run takes, each a row. A row finds its orphan where the
// listing did: the orphans are gathered in the same order while the rows
// that decide them stay the same.
void orphan_rows(const SidebarFrame& f, const SavedTarget& m, const RowWrap& wrap, const std::string& mid,
                 Rows& rows) {
  const AgentTreeFrame agents = agent_tree_frame(f);
  const auto& orphans = agents.orphans();
  std::size_t shown = 0;
  for (std::size_t k = 0; k < orphans.size(); k++) {
    if (orphans[k].place || !(orphans[k].orphan.machine == m)) continue;
    rows.add(fmt::format("orphan-{}-{}", mid, shown++), [wrap, m, k](const RowCx& c) -> std::optional<ui::Element> {
      const auto& now = c.agents().orphans();
      if (k >= now.size() || now[k].place || !(now[k].orphan.machine == m)) return std::nullopt;
      return wrap(render_unplaced_orphan(c.agents(), now[k].orphan, c.p, c.window));
    });
  }
}

// A host's piece above a machine's sessions. A sidebar given pieces is
// listed anew every frame (they are the host's to change), so the piece is
// asked for once a listing and the row hands it over.
void above_sessions_row(const SidebarFrame& f, const SavedTarget& m, std::string key, const RowWrap& wrap,
                        Rows& rows) {
  if (!f.pieces.above_sessions) return;
  auto e = f.pieces.above_sessions(m);
  if (!e) return;
  auto held = std::make_shared<std::optional<ui::Element>>(wrap(std::move(*e)));
  rows.add(std::move(key), [held](const RowCx&) {
    std::optional<ui::Element> out = std::move(*held);
    held->reset();
    return out;
  });
}

void other_machine_sections(const SidebarFrame& f, Rows& rows, bool offline, const Palette& p,
                            ui::AppWindow& window) {
  const auto& machines = f.model.machines.read(window.app());
  rows.add("others", [offline](const RowCx& c) {
    ui::Element head = ui::div().flex_row().items(ui::Align::center).gap(8).with([](ui::Style& s) {
      s.padding.right = rems(0.75f);
    });
    head.child(ui::div()
                   .with([](ui::Style& s) {
                     s.padding.left = s.padding.right = s.padding.top = rems(0.75f);
                     s.padding.bottom = rems(0.25f);
                   })
                   .text_size(rems(0.75f))
                   .text_color(paint(c.p.muted_text))
                   .child(ui::text("OTHER MACHINES")));
    if (offline)
      head.child(ui::div().with([](ui::Style& s) { s.padding.top = rems(0.5f); }).child(render_offline_badge(c.p)));
    return head;
  });
  std::optional<LocalIdentity> here;
  if (f.local.kind == LocalAgentView::Kind::ready) here = LocalIdentity{f.tree.local_slug, f.local.hostname};
  auto others = other_machines(machines, here);
  if (offline) {
    rows.add("others-note",
             [](const RowCx& c) { return small_text("No connection. These come back when it does.", c.p.text, c.p); });
    return;
  }
  if (others.empty() && !machines.machines_error) {
    rows.add("others-note", [](const RowCx& c) {
      return small_text("No other machines on this account. Run `kelm login` on one.", c.p.muted_text, c.p);
    });
    return;
  }
  for (const auto& m : others) {
    SavedTarget ref = RemoteTarget{m.slug, m.name};
    const std::string mid = machine_id_part(ref);
    bool online = (m.status.state == "online" || (m.status.state.empty() && m.online)) && m.status.tunnel != "down";
    std::string state = !m.status.state.empty() ? m.status.state : m.online ? "online" : "offline";
    rows.add("machine-" + mid, [ref, name = m.name, online, state](const RowCx& c) {
      return machine_header(c.f, ref, name, online, c.p.muted_text, state, c.p, c.window);
    });
    if (machine_folded(window.app(), ref)) continue;
    RowWrap wrap = block_wrap(f.width, p);
    rows.add("items-" + mid, [ref, wrap](const RowCx& c) { return wrap(machine_items(c.f, ref, c.p, c.window.app())); });
    above_sessions_row(f, ref, "above-" + mid, wrap, rows);
    orphan_rows(f, ref, wrap, mid, rows);
    for (const auto& s : m.sessions) {
      varlith::core::mux::SessionInfo info;
      info.name = s.name;
      info.windows = s.windows;
      info.attached = s.attached;
      info.command = s.command;
      info.agents = s.agents.working + s.agents.waiting + s.agents.idle + s.agents.done + s.agents.error;
      session_section_rows(f, ref, info, wrap, rows.out, window);
    }
  }
}

}  // namespace

// What every frame would otherwise gather again from all the machines'
// agent rows: the trees' sorted rows, workers and orphans, and the index
// of panes and window leads over those rows. What was gathered reads the
// rows, this machine's slug and the account's machines (slugs name them),
// so it holds while those stay the same; the gathered rows are also what
// the next frame's rows are compared with.
struct RowsMemo {
  // The updates the model's rows and machines had when this was gathered,
  // when the frame's tree reads the model's own.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> updates;
  std::string local_slug;
  std::vector<std::pair<std::string, std::string>> machines;  // slug, name
  std::shared_ptr<RowsIndex> index;
  std::shared_ptr<AgentTreeFrame::Gathered> gathered;
};

namespace {

// Beyond this many changed rows gathering anew costs no more than
// matching each one to its copies.
constexpr std::size_t max_rows_changed_in_place = 64;

// The gathered rows that differ from the tree's, when the memo still holds
// but for those, each in the same place (same_place); none when anything
// else changed: a machine, a row added or gone, a row moved or too many.
std::optional<std::vector<ChangedRow>> changed_in_place(const RowsMemo& m, const AgentTree& tree) {
  const auto& account = tree.machines.account_machines;
  if (m.local_slug != tree.local_slug || m.machines.size() != account.size()) return std::nullopt;
  for (std::size_t i = 0; i < account.size(); i++)
    if (m.machines[i].first != account[i].slug || m.machines[i].second != account[i].name) return std::nullopt;
  const std::vector<MachineRow>* own = gathered_rows(*m.gathered);
  if (!own) return std::nullopt;
  // The tree's machines in the order the rows were gathered in.
  std::vector<const std::pair<const SavedTarget, std::vector<AgentPane>>*> machines;
  std::size_t count = 0;
  for (const auto& e : tree.rows.agent_rows) machines.push_back(&e), count += e.second.size();
  if (count != own->size()) return std::nullopt;
  std::stable_sort(machines.begin(), machines.end(),
                   [](const auto* a, const auto* b) { return machine_ref_order(a->first, b->first); });
  std::vector<ChangedRow> changed;
  std::size_t k = 0;
  for (const auto* e : machines)
    for (std::size_t i = 0; i < e->second.size(); i++, k++) {
      const MachineRow& was = (*own)[k];
      const AgentPane& now = e->second[i];
      if (!(was.machine == e->first)) return std::nullopt;
      if (was.row == now) continue;
      if (!same_place(was.row, now) || changed.size() == max_rows_changed_in_place) return std::nullopt;
      changed.push_back({&e->first, i, &now});
    }
  return changed;
}

// The updates of the model's rows and machines, when the frame's tree is
// the model's: none when it reads rows of its own.
std::optional<std::pair<std::uint64_t, std::uint64_t>> model_rows_updates(const SidebarFrame& f, const ui::App& app) {
  if (&f.tree.rows != &f.model.agent_rows.read(app) || &f.tree.machines != &f.model.machines.read(app))
    return std::nullopt;
  return std::pair{f.model.agent_rows.updates(app), f.model.machines.updates(app)};
}

// Whether the changed rows' texts the index views kept their storage as
// the gathered rows were written over.
struct IndexedTexts {
  std::vector<std::pair<const AgentPane*, std::pair<const char*, const char*>>> rows;
  IndexedTexts(const RowsIndex& index, const std::vector<ChangedRow>& changed) {
    for (const auto& c : changed)
      if (const AgentPane* p = index.pane(*c.machine, c.row->id)) rows.push_back({p, {p->id.data(), p->session.data()}});
  }
  bool kept(std::size_t changed) const {
    if (rows.size() != changed) return false;
    for (const auto& [p, texts] : rows)
      if (p->id.data() != texts.first || p->session.data() != texts.second) return false;
    return true;
  }
};

// What the memo took from the model's rows in this frame: the rows that
// changed in place, none when it gathered them anew, and the updates of
// the model's rows it held before.
struct RowsTaken {
  std::optional<std::vector<ChangedRow>> in_place;
  std::uint64_t since = 0;
};

std::shared_ptr<const RowsMemo> rows_memo(const SidebarFrame& f, const ui::App& app, RowsTaken& taken) {
  std::shared_ptr<const RowsMemo>& slot = *f.menus.rows_memo;
  // Nothing has touched the rows since they were gathered: nothing to
  // compare, so a frame with nothing new costs nothing per row.
  const auto updates = model_rows_updates(f, app);
  if (slot && updates && slot->updates == updates && slot->local_slug == f.tree.local_slug) return slot;
  std::optional<std::vector<ChangedRow>> changed;
  if (slot) changed = changed_in_place(*slot, f.tree);
  if (changed && slot->updates) taken.since = slot->updates->first;
  if (changed && changed->empty()) {
    std::const_pointer_cast<RowsMemo>(slot)->updates = updates;
    taken.in_place = std::move(changed);
    return slot;
  }
  const bool alone =
      slot && slot.use_count() == 1 && slot->index.use_count() == 1 && slot->gathered.use_count() == 1;
  // A poll that changed one agent's state changes only that agent's rows:
  // they are written over the gathered copies and every index kept, since
  // none reads what changed. The index views the rows' ids and sessions,
  // which keep their storage when the same text is written over them.
  if (changed && alone) {
    auto m = std::const_pointer_cast<RowsMemo>(slot);
    IndexedTexts texts(*m->index, *changed);
    refresh_gathered_rows(*m->gathered, f.tree.rows, *changed);
    if (const auto* rows = gathered_rows(*m->gathered)) {
      if (!texts.kept(changed->size())) *m->index = index_rows(*rows);
      m->updates = updates;
      taken.in_place = std::move(changed);
      return slot;
    }
    // The store could not match a row to its copy and let its rows go:
    // the index went with them, so all is gathered again below.
  }
  // Held by nothing else (no frame is being drawn from it), the memo is
  // gathered again over its own storage: copying the rows into the strings
  // they had and freeing nothing cost less than half of a new memo.
  std::shared_ptr<RowsMemo> m;
  if (alone) {
    m = std::const_pointer_cast<RowsMemo>(slot);
    renew_gathered_rows(*m->gathered);
  } else {
    m = std::make_shared<RowsMemo>();
    m->index = std::make_shared<RowsIndex>();
    m->gathered = new_gathered_rows();
  }
  m->local_slug = f.tree.local_slug;
  m->updates = updates;
  m->machines.clear();
  for (const auto& a : f.tree.machines.account_machines) m->machines.emplace_back(a.slug, a.name);
  *m->index = index_rows(gather_rows(*m->gathered, f.tree));
  slot = m;
  return slot;
}

}  // namespace

// What decides the list's rows, their keys and what their builds were
// given when listed. A row's build reads everything else from the frame it
// is drawn in. The model's entities count by their updates; a frame whose
// tree is not the model's, or that carries a host's pieces, is never the
// same as another.
struct ListedFrom {
  bool holds = false;
  std::uint64_t sessions = 0, machines = 0, agent_rows = 0, graphs = 0;
  std::vector<std::string> folded_machines, folded_sessions;
  Palette palette;
  float width = 0;
  std::optional<std::pair<SavedTarget, std::string>> focused;
  std::optional<std::vector<WindowInfo>> focused_windows;
  LocalAgentView local;
  std::optional<AdoptionNote> note;
  bool no_utf8 = false, role_field = false;
  std::optional<std::string> signed_in_as, notice;
  std::map<std::string, bool> tree_folds;
  std::string local_slug, local_name;
  bool operator==(const ListedFrom&) const = default;
};

// The list's rows as last listed, and from what.
struct SidebarListing {
  ListedFrom from;
  std::vector<SidebarRow> rows;
};

namespace {

thread_local std::size_t listings = 0;

ListedFrom listed_from(const SidebarFrame& f, const Palette& p, ui::App& app) {
  ListedFrom in;
  const auto& m = f.model;
  in.holds = &f.tree.rows == &m.agent_rows.read(app) && &f.tree.sessions == &m.sessions.read(app) &&
             &f.tree.machines == &m.machines.read(app) && &f.tree.graphs == &m.graphs.read(app) &&
             !f.pieces.above_sessions && !f.pieces.machine_items && !f.pieces.update_row;
  in.sessions = m.sessions.updates(app), in.machines = m.machines.updates(app);
  in.agent_rows = m.agent_rows.updates(app), in.graphs = m.graphs.updates(app);
  const auto& settings_now = settings(app);
  in.folded_machines = settings_now.foldedMachines;
  in.folded_sessions = settings_now.foldedSessions;
  in.palette = p;
  in.width = f.width;
  in.focused = f.focused;
  if (f.focused_view_windows) in.focused_windows = *f.focused_view_windows;
  in.local = f.local;
  in.note = f.note;
  in.no_utf8 = f.no_utf8;
  in.role_field = f.menus.role_field != nullptr;
  in.signed_in_as = f.signed_in_as;
  in.notice = f.notice;
  in.tree_folds = f.menus.tree_folds;
  in.local_slug = f.tree.local_slug;
  in.local_name = f.tree.local_name;
  return in;
}

// Every row the sidebar has, each built only while in view.
std::vector<SidebarRow> list_rows(const SidebarFrame& f, const Palette& p, ui::AppWindow& window) {
  listings++;
  ui::App& app = window.app();
  const bool offline = f.model.machines.read(app).offline;
  const bool ready = f.local.kind == LocalAgentView::Kind::ready;
  std::vector<SidebarRow> all;
  Rows rows{all};
  if (f.note)
    rows.add("note", [](const RowCx& c) {
      const AdoptionNote& note = *c.f.note;
      Hsla fill = note.ok ? c.p.success : c.p.error;
      return ui::div()
          .id("adoption-note")
          .text_size(rems(0.75f))
          .rounded(6)
          .with([](ui::Style& s) {
            s.padding.left = s.padding.right = rems(0.5f);
            s.padding.top = s.padding.bottom = rems(0.25f);
            s.margin.left = s.margin.right = rems(0.5f);
            s.margin.bottom = rems(0.25f);
          })
          .bg(paint(faded(fill, 0.12f)))
          .text_color(paint(note.ok ? c.p.text : c.p.error))
          .child(ui::text(clean_label(note.text)));
    });
  if (f.menus.role_field)
    rows.add("role-field", [](const RowCx& c) {
      return ui::div()
          .with([note = c.f.note.has_value()](ui::Style& s) {
            s.margin.left = s.margin.right = rems(0.5f);
            s.margin.bottom = rems(0.25f);
            if (!note) s.margin.top = rems(0.5f);
          })
          .child(render_role_field(*c.f.menus.role_field, c.f.weak, "side-role-field", c.p, c.window));
    });

  const SavedTarget here = LocalTarget{};
  rows.add("machine-Local", [here, ready](const RowCx& c) {
    return machine_header(c.f, here, c.f.tree.local_name, ready, ready ? c.p.accent : c.p.muted_text, "", c.p,
                          c.window);
  });
  bool folded = machine_folded(app, here);
  if (!folded) rows.add("status", [offline](const RowCx& c) { return status_line(c.f, offline, c.p); });
  if (f.local.kind == LocalAgentView::Kind::failed)
    rows.add("start-local", [](const RowCx& c) {
      return ui::div()
          .with([](ui::Style& s) { s.padding.left = px(32); })
          .flex_row()
          .child(sidebar_button("start-local", "Start kelm", c.p)
                     .with([](ui::Style& s) { s.margin.left = s.margin.right = px(0); })
                     .on_click([run = c.f.run_host](const ui::MouseEvent&, ui::EventContext& ecx) {
                       if (run) run(ecx.app, [](Host& h) { h.retry_local_agent(); });
                     }));
    });
  if (!folded) {
    RowWrap wrap = block_wrap(f.width, p);
    if (f.no_utf8)
      rows.add("no-utf8", [wrap](const RowCx& c) {
        return wrap(ui::div()
                        .id("no-utf8")
                        .text_size(rems(0.75f))
                        .text_color(paint(c.p.attention))
                        .border(1, paint(c.p.attention))
                        .rounded(6)
                        .with([](ui::Style& s) {
                          s.padding.left = s.padding.right = rems(0.5f);
                          s.padding.top = s.padding.bottom = rems(0.375f);
                          s.margin.top = s.margin.bottom = rems(0.25f);
                        })
                        .child(ui::text("kelm here was started without a UTF-8 locale, so Korean and line "
                                        "characters show as _. Run `kelm restart` once in a terminal app; new "
                                        "panes already get UTF-8.")));
      });
    if (ready)
      rows.add("items-Local", [here, wrap](const RowCx& c) { return wrap(machine_items(c.f, here, c.p, c.window.app())); });
    above_sessions_row(f, here, "above-Local", wrap, rows);
    orphan_rows(f, here, wrap, "Local", rows);
    // A copy: what lists the rows may update the model it reads.
    std::vector<varlith::core::mux::SessionInfo> sessions = f.model.sessions.read(app).local_sessions;
    for (const auto& s : sessions) session_section_rows(f, here, s, wrap, all, window);
    auto compact = [](ui::Element&& e) -> ui::Element {
      return std::move(e).with([](ui::Style& s) {
        s.margin.left = s.margin.right = px(0);
        s.padding.left = s.padding.right = rems(0.25f);
      });
    };
    if (ready)
      rows.add("new-local", [wrap, compact](const RowCx& c) {
        return wrap(compact(sidebar_button("new-local", "+ New session", c.p))
                        .on_click([run = c.f.run_host](const ui::MouseEvent&, ui::EventContext& ecx) {
                          if (run) run(ecx.app, [](Host& h) { h.new_session(LocalTarget{}); });
                        }));
      });
    rows.add("new-shell", [wrap, compact](const RowCx& c) {
      return wrap(compact(sidebar_button("new-shell", "+ New shell (no tmux)", c.p))
                      .tooltip(tip_builder("A plain shell in a new tab: ends with its tab, not seen from other "
                                           "devices (Ctrl+Alt+Shift+N)"))
                      .on_click([run = c.f.run_host](const ui::MouseEvent&, ui::EventContext& ecx) {
                        if (run) run(ecx.app, [](Host& h) { h.services().run_action(::workspace::NewShell{}); });
                      }));
    });
  }
  if (f.signed_in_as) other_machine_sections(f, rows, offline, p, window);
  if (f.notice)
    rows.add("notice", [](const RowCx& c) {
      return small_text(clean_label(*c.f.notice), c.p.attention, c.p).id("sidebar-notice");
    });
  // The room below the last row.
  rows.add("end", [](const RowCx&) { return ui::div().h(rems(0.5f)); });
  return all;
}

}  // namespace

std::size_t sidebar_listings_on_this_thread() { return listings; }

ui::Element render_sidebar(const SidebarFrame& f, ui::AppWindow& window) {
  ui::App& app = window.app();
  const Palette p = palette(app);
  const float rem = settings(app).sidebarFontSize / 0.875f;
  RowsTaken taken;
  if (!f.rows_index || !f.tree_rows) {
    std::shared_ptr<const RowsMemo> memo = rows_memo(f, app, taken);
    if (!f.rows_index) f.rows_index = memo->index;
    if (!f.tree_rows) f.tree_rows = memo->gathered;
    // The index and the trees' rows are the memo's alone when the change
    // is checked against what they list.
    if (f.rows_index != memo->index || f.tree_rows != memo->gathered) taken.in_place.reset();
  }

  // The rows are listed again only when what decides them changed: a
  // frame with nothing new builds the rows in view and nothing else.
  std::shared_ptr<SidebarListing>& slot = *f.menus.listing;
  ListedFrom from = listed_from(f, p, app);
  // Rows that changed in place since the listing (a poll's new states,
  // titles, prompts) leave its rows as they are unless the lines of a tree
  // they stand in changed: only those are made again to tell.
  if (slot && from.holds && taken.in_place && slot->from.agent_rows == taken.since) {
    ListedFrom was = slot->from;
    was.agent_rows = from.agent_rows;
    if (was == from && listed_lines_hold(agent_tree_frame(f), *f.rows_index, *taken.in_place, p, window))
      slot->from.agent_rows = from.agent_rows;
  }
  if (!slot || !from.holds || !(slot->from == from)) {
    auto listing = std::make_shared<SidebarListing>();
    listing->rows = list_rows(f, p, window);
    std::vector<std::string> keys;
    keys.reserve(listing->rows.size());
    for (const auto& r : listing->rows) keys.push_back(r.key);
    f.menus.rows->set(std::move(keys));
    listing->from = std::move(from);
    slot = std::move(listing);
  }
  // Held for the frame: a row's build may list the rows anew.
  std::shared_ptr<const SidebarListing> listing = slot;
  RowCx cx{f, p, window};
  // One row beyond the view each way: every line of an agent tree is a row
  // of its own, so a row is never much taller than a window's.
  ui::Element list = ui::list(
                         window, "sidebar-list", f.menus.rows->state(),
                         [&listing, &cx](std::size_t i) -> std::optional<ui::Element> {
                           return i < listing->rows.size() ? listing->rows[i].build(cx) : std::nullopt;
                         },
                         ui::ListOptions{.margin = 1})
                         .grow()
                         .shrink(1)
                         .basis(px(0))
                         .min_h(px(0));

  ui::Element side = ui::div()
                        .id("sidebar")
                        .flex_col()
                        .w(px(f.width))
                        .grow(0)
                        .shrink(0)
                        .h(ui::pct(100))
                        .rem_size(rem)
                        .bg(paint(p.sidebar))
                        .with([b = paint(p.border)](ui::Style& s) {
                          s.border.right = 1;
                          s.border_color = b;
                        })
                        .child(std::move(list))
                        .child(render_account_footer(f.account, f.menus, f.weak, f.run_host, p, app));
  if (f.menus.drop_tip) side.child(drop_tip_beside(*f.menus.drop_tip, p));
  return side;
}

}  // namespace varlith::sidebar
