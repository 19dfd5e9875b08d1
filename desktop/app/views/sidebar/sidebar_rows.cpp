// The rows of a machine's sessions: a session's section, its row, its
// windows' rows with their menu, and the role pill of a worker's window.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/app/shell/badges.hpp"
#include "desktop/app/model/dragged_rows.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/icons.hpp"
#include "desktop/app/shell/motion.hpp"
#include "desktop/app/shell/team_marks.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/shell/words.hpp"
#include "desktop/app/views/sidebar/adopt_drag.hpp"
#include "desktop/app/views/sidebar/rows.hpp"
#include "desktop/app/views/sidebar/sidebar.hpp"
#include "desktop/kit/controls.hpp"

namespace varlith::sidebar {

using namespace internal;

namespace {

using ui::px;
using ui::rems;

// The rem at which text of 0.875 rem, the size of a session's name, comes out at the sidebar font
// size in the settings: a size of 14 gives a rem of 16.
float sidebar_rem(ui::App& app) { return settings(app).sidebarFontSize / 0.875f; }
using kit::click_of;

// What a row's listener does, through the host of the update it runs in;
// a click on a control inside a row goes no further than the control.
template <class F>
ui::MouseListener with_host(const HostRunner& run, F fn) {
  // The listener keeps its own copies of the runner and the function, since it is called long
  // after the frame that built it. With an empty runner the click is still stopped, but nothing
  // else happens.
  return [run, fn = std::move(fn)](const ui::MouseEvent& e, ui::EventContext& ecx) {
    ecx.stop_propagation();
    if (run) run(ecx.app, [&](Host& h) { fn(h, e, ecx); });
  };
}

// The hover of a raised row: white (black in light appearance) at the
// raise amount.
Hsla raise_overlay(const Palette& p) {
  // The amount becomes an alpha value, so it is held to 0..1 whatever the palette gives.
  float a = std::clamp(p.row_step, 0.0f, 1.0f);
  return p.dark ? Hsla{0, 0, 1, a} : Hsla{0, 0, 0, a};
}

// Used to estimate text widths. Zero has one digit and the sign is not counted: 1234 goes through
// 123 and 12 to 1, which gives 4.
unsigned digits(std::int64_t n) {
  unsigned d = 1;
  for (n = n < 0 ? -n : n; n >= 10; n /= 10) d++;
  return d;
}

// An open prompt counts whatever the state says, so an agent whose state is working can be pending
// too and is then counted both as working and as asking in its session's row.
bool pending(const AgentPane& a) { return a.prompt.has_value() || a.state == "waiting"; }

// The window's lead as window_lead_pane picks it, through the frame's index
// of the rows when it has one; `read` holds a lead read without it.
const AgentPane* frame_lead(const SidebarFrame& f, const SavedTarget& machine, const std::string& session,
                            std::int64_t index, std::optional<AgentPane>& read) {
  // The result points either into the indexed rows or into the caller's `read`, so the caller must
  // keep `read` alive for as long as it uses the lead. Null means that the window has no lead.
  if (f.rows_index) return f.rows_index->lead(machine, session, index);
  read = window_lead_pane(f.tree, machine, session, index);
  return read ? &*read : nullptr;
}

// The team marks carry the pane header's ids; in the sidebar they are the
// sidebar's own, so an id names one element of the window.
void side_ids(ui::Element& e) {
  // The prefix is added on each call, so an element goes through here once, before it is put into
  // a row that has sidebar ids already. Elements without an id keep none.
  if (!e.id_.empty()) e.id_ = "side-" + e.id_;
  for (auto& c : e.children) side_ids(c);
}

}  // namespace

// The part of an element id that keeps equal session names on different machines apart. A target
// with slug studio and name "My Mac" gives studio_My_Mac; the slug still tells two machines apart
// when their names reduce to the same text.
std::string machine_id_part(const SavedTarget& machine) {
  if (on_this_machine(machine)) return "Local";
  const auto& r = std::get<RemoteTarget>(machine);
  // Ids are words joined by hyphens: the name keeps its letters and digits.
  std::string name;
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes beyond ASCII. Each byte that is refused becomes its own underscore.
  for (char ch : r.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return r.slug + "_" + name;
}

// This machine answers from the local view, and only once that is ready. Another machine answers
// from its entry in the machines model, and one without an entry takes no roles.
bool machine_takes_roles(const SidebarFrame& f, const SavedTarget& machine) {
  if (on_this_machine(machine)) return f.local.kind == LocalAgentView::Kind::ready && f.local.chat_subagents != 0;
  const auto& versions = f.tree.machines.machines;
  auto it = versions.find(machine);
  return it != versions.end() && it->second.chatSubagents != 0;
}

// Names a worker's coordinator. When both are here, or both are on other machines, the
// coordinator's own machine and pane serve as they are. A pair that crosses is keyed on this
// machine with the slug in front: a worker here led by %4 on studio gives this machine and
// studio/%4.
std::optional<CoordinatorKey> coordinator_key(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row) {
  auto coordinator = worker_coordinator(tree, machine, row);
  if (!coordinator) return std::nullopt;
  if (on_this_machine(machine) == on_this_machine(coordinator->machine)) return CoordinatorKey{coordinator->machine, coordinator->pane};
  // Without a slug for this machine a crossing pair gets no key, in either direction.
  if (tree.local_slug.empty()) return std::nullopt;
  std::string slug = on_this_machine(coordinator->machine) ? tree.local_slug : std::get<RemoteTarget>(coordinator->machine).slug;
  return CoordinatorKey{LocalTarget{}, slug + "/" + coordinator->pane};
}

bool worker_role_editable(const SidebarFrame& f, const SavedTarget& machine, const AgentPane& worker) {
  // What the workspace knows of a coordinator allows roles exactly when
  // the coordinator's machine takes them.
  if (coordinator_key(f.tree, machine, worker)) {
    // The coordinator is looked up again because the key can name this machine for a pane that
    // lives elsewhere. For a worker here led from studio the key says this machine, but it is
    // studio that must take roles.
    auto coordinator = worker_coordinator(f.tree, machine, worker);
    return coordinator && machine_takes_roles(f, coordinator->machine);
  }
  // Without a key there is no coordinator's machine to ask, so this machine's own ability to take
  // roles decides.
  return f.local.kind == LocalAgentView::Kind::ready && f.local.chat_subagents != 0;
}

// The caller passes the same `first` to every call for one line, so the dot goes between chips and
// never before the first. Chips do not shrink; on a tight line it is the title after them that
// gives way.
void append_dot_chip(bool& first, Hsla separator, std::vector<ui::Element>& line, std::string text, Hsla color) {
  if (!first) line.push_back(ui::div().text_color(paint(separator)).child(ui::text("·")));
  first = false;
  line.push_back(ui::div().shrink(0).text_color(paint(color)).child(ui::text(std::move(text))));
}

// Opens a documents folder from inside a row. The click goes through with_host, so it does not
// also select the row around the button. If the icon cannot be found the button is still returned,
// with its padding, tooltip and click but nothing drawn in it.
ui::Element render_docs_button(std::string id, std::string folder, std::string tooltip, const Palette& p,
                               const HostRunner& run_host) {
  ui::Element b = ui::div()
                      .id(std::move(id))
                      .grow(0)
                      .shrink(0)
                      .with([](ui::Style& s) { s.padding.left = s.padding.right = px(4); })
                      .rounded(4)
                      .cursor(ui::CursorShape::hand)
                      .hover([h = paint(p.hover)](ui::Style& s) { s.background = h; })
                      .tooltip(tip_builder(std::move(tooltip)))
                      .on_click(with_host(run_host, [folder](Host& h, const ui::MouseEvent&, ui::EventContext&) { open_docs_folder(h, folder); }));
  if (auto icon = svg_icon("generic-docs", paint(p.muted_text), 12)) b.child(std::move(*icon));
  return b;
}

// Tells whether a session's name keeps at least 48 px when the documents and close buttons stand
// in the row instead of over its end. It adds up by hand what render_session_row lays out, so a
// change to paddings, gaps, text sizes or badges there has to be made here as well.
bool session_label_fits(float w, float rem, const SessionBadges& b) {
  SidebarMetrics m = sidebar_metrics(w);
  float h = rem / 2;
  std::vector<float> widths;
  if (b.question) widths.push_back(14);
  if (b.agents > 0) {
    // An empty tally still draws one entry, with the session's own count, so it is measured as
    // one.
    float n = b.tally.size() <= 1 ? 1 : float(b.tally.size());
    unsigned d = 0;
    if (b.tally.empty()) d = digits(b.agents);
    for (auto& e : b.tally) d = std::max(d, digits(e.count));
    // Every entry is given the width of the longest count. With a rem of 16 and two kinds of one
    // digit each: 2 * (11 + 2 + 6.386) + (2 + 8) + 4, about 52.8 px.
    widths.push_back(n * (11 + rem / 8 + 6.2f * 1.03f * float(d)) + (2 + rem / 2) + (n - 1) * rem / 4);
  }
  if (b.attached > 0) widths.push_back(0.75f * rem * 1.55f * 1.03f);
  // The 13 is the fold arrow's cell, 16 px wide and pulled left by 3. A badge that is not shown
  // adds neither its width nor its gap, which is why the widths are collected in a list first.
  float keep = w - 2 - m.lead_pad - m.trail_pad - m.edge - 13 - 2 * h;
  for (float x : widths) keep -= x + h;
  // Room for the close button is taken off for every session, room for the documents button only
  // when there is a folder to open.
  keep -= 0.525f * rem + 2 * h;
  keep -= b.docs ? 24.72f : 0;
  return keep >= 48;
}

// ---- Session row

namespace {

// The hover group of one session row: the framework knows a group by its
// name alone, so rows sharing one would all show their buttons at once.
std::string session_row_group(const std::string& mid, const std::string& name) {
  // The machine part is needed as well as the name, since two machines may both have a session of
  // the same name.
  return fmt::format("session-row-{}-{}", mid, name);
}

// The machine and session are references, so the value is meant to live for one call; the row
// builders in session_section_rows make it afresh from their own copies.
struct SessionRowArgs {
  const SavedTarget& machine;
  const varlith::core::mux::SessionInfo& session;
  bool focused = false, raised = false, folded = false;
};

// Builds the row from left to right: fold arrow, name over a second line, badges, then the
// buttons. Agents are counted first, because the counts decide what the second line says, and the
// badges decide whether the buttons fit beside them.
ui::Element render_session_row(const SidebarFrame& f, const SessionRowArgs& a, const Palette& base,
                               ui::AppWindow& window) {
  ui::App& app = window.app();
  const float rem = sidebar_rem(app);
  // Only a raised row pays for its readable colours.
  std::optional<RaisedPalette> raised;
  // p refers into this optional when the row is raised, so it has to stay in scope until the row
  // is built.
  if (a.raised) raised = readable_color(base);
  const Palette& p = raised ? raised->palette : base;
  const std::string& name = a.session.name;
  const std::string mid = machine_id_part(a.machine);

  // The agents: this machine's tally as its rows give it, another's too,
  // from the frame's index of the rows (listing the rows made it).
  std::vector<AgentKindCount> tally;
  std::vector<const AgentPane*> live;
  if (auto m = f.rows_index->machines.find(a.machine); m != f.rows_index->machines.end())
    if (auto it = m->second.sessions.find(name); it != m->second.sessions.end()) {
      // The tally takes in rows without an agent, while `live` leaves them out; what follows about
      // working, asking and titles rests on `live` alone.
      tally = tally_session_agent_kinds(it->second);
      for (const AgentPane* x : it->second)
        if (!x->agent.empty()) live.push_back(x);
    }
  std::uint32_t working = 0, asking = 0, subagents = 0;
  const AgentPane* titled = nullptr;
  for (const AgentPane* x : live) {
    if (x->state == "working") working++;
    if (pending(*x)) {
      // The first pending agent in row order gives the title, and later ones do not replace it,
      // since an agent that waits for an answer matters more than one at work.
      asking++;
      if (!titled || !pending(*titled)) titled = titled && pending(*titled) ? titled : x;
    }
    if (x->subagents) subagents += x->subagents->running;
  }
  if (!titled) {
    // With nobody pending, the agent that has worked longest gives the title: the earliest start
    // of its turn, or of its state when no turn is known. On a tie the earlier row stays. Running
    // subagents alone give no title.
    auto started = [](const AgentPane* x) { return x->turn ? x->turn->startedAt : x->since; };
    for (const AgentPane* x : live)
      if (x->state == "working" && (!titled || started(x) < started(titled))) titled = x;
  }
  std::string title;
  if (titled) {
    // Leading marks before the first letter or digit and spaces at the end are cut off, so a title
    // made of marks alone can end up empty and is then left out of the line.
    std::string_view t = skip_to_alphanumeric(titled->title);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    title = clean_label(t);
  }
  const bool activity = working + asking + subagents > 0;

  std::size_t questions = 0;
  // The waiting questions are keyed by session name without a machine, so they are read for this
  // machine's sessions only; a session of the same name elsewhere would otherwise show them too.
  if (on_this_machine(a.machine))
    for (auto& [key, text] : f.model.waiting.read(app).waiting)
      if (key.first == name) questions++;

  // A raised row carries the raise in its background all the time, mixed into one colour, and so
  // gets no hover colour below.
  Hsla row_bg = a.raised ? composite(raise_overlay(p), row_depth_tint(p, 1)) : row_depth_tint(p, 1);
  ui::Element row = ui::div()
                        .id(fmt::format("row-{}-{}", mid, name))
                        .group(session_row_group(mid, name))
                        .with([](ui::Style& s) { s.padding.top = s.padding.bottom = rems(0.25f); })
                        .rounded(4)
                        .flex_row()
                        .items(ui::Align::center)
                        .gap(rem / 2)
                        .cursor(ui::CursorShape::hand)
                        .bg(paint(row_bg));
  if (!a.raised) row.hover([h = paint(row_depth_tint(p, 2))](ui::Style& s) { s.background = h; });
  // The focus bar is placed absolutely, so gaining or losing focus does not shift the rest of the
  // row.
  if (a.focused)
    row.child(ui::div().absolute().left(px(0)).top(px(4)).bottom(px(4)).w(px(3)).rounded(1.5f).bg(paint(p.focus)));
  row.child(ui::div()
                .id(fmt::format("fold-{}-{}", mid, name))
                .grow(0)
                .shrink(0)
                .w(px(16))
                .with([](ui::Style& s) { s.margin.left = px(-3); })
                .flex_row()
                .justify(ui::Justify::center)
                .rounded(rem / 4)
                .hover([h = paint(p.hover)](ui::Style& s) { s.background = h; })
                .on_click(with_host(f.run_host, [m = a.machine, name](Host& h, const ui::MouseEvent&, ui::EventContext&) {
                  toggle_session_fold(h, m, name);
                }))
                .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                          [](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); })
                .tooltip([folded = a.folded](ui::AppWindow& w) { return tip_view(w.app(), fold_tip(folded)); })
                .child(ui::div()
                           .w(px(10))
                           .text_size(rems(0.75f))
                           .text_color(paint(p.muted_text))
                           .child(ui::text(a.folded ? "▸" : "▾"))));

  // A basis and minimum width of zero let this column shrink below the length of its text. That
  // makes the ellipses work and leaves the badges after it at full size.
  ui::Element names = ui::div().flex_col().grow().shrink(1).basis(px(0)).min_w(px(0)).overflow_hidden();
  names.child(ui::div()
                  .id(fmt::format("name-{}-{}", mid, name))
                  .text_size(rems(0.875f))
                  .with([](ui::Style& s) { s.text.weight = 600; })
                  .text_color(paint(a.focused ? p.focus : p.session_color))
                  .child(ui::text(clean_label(name)).ellipsis()));
  // The command is shown only while nothing goes on in the session; otherwise the same line tells
  // of the agents.
  if (!activity && !a.session.command.empty()) {
    names.child(ui::div()
                    .text_size(rems(0.75f))
                    .text_color(paint(p.muted_text))
                    .child(ui::text(clean_label(a.session.command)).ellipsis()));
  } else if (activity) {
    std::vector<ui::Element> chips;
    bool first = true;
    if (asking > 0) append_dot_chip(first, p.muted_text, chips, fmt::format("{} asking", asking), p.attention);
    if (working > 0) append_dot_chip(first, p.muted_text, chips, fmt::format("{} working", working), p.teal_text);
    if (subagents > 0)
      append_dot_chip(first, p.muted_text, chips, fmt::format("{} subagent{}", subagents, subagents == 1 ? "" : "s"),
                      p.subagent);
    if (!title.empty()) {
      // This dot needs no `first`: a title exists only when some agent is asking or working, so at
      // least one chip stands before it.
      chips.push_back(ui::div().text_color(paint(p.muted_text)).child(ui::text("·")));
      chips.push_back(ui::div()
                          .grow()
                          .shrink(1)
                          .basis(px(0))
                          .min_w(px(0))
                          .overflow_hidden()
                          .text_color(paint(p.muted_text))
                          .child(ui::text(std::move(title)).ellipsis()));
    }
    names.child(ui::div()
                    .id(fmt::format("activity-{}-{}", mid, name))
                    .flex_row()
                    .items(ui::Align::center)
                    .gap(rem / 4)
                    .overflow_hidden()
                    .no_wrap()
                    .text_size(rems(0.75f))
                    .children_from(std::move(chips)));
  }
  row.child(std::move(names));

  if (questions > 0)
    row.child(question_badge(fmt::format("ask-session-{}", name),
                             questions == 1 ? std::string("A window waits for your answer")
                                            : fmt::format("{} windows wait for your answer", questions),
                             p));
  // The chip's presence follows the session's own count, its contents the rows. The two may
  // differ: with a count of 2 and no rows for the session, it shows the generic icon and 2.
  const std::uint32_t agents = a.session.agents;
  if (agents > 0) {
    std::vector<AgentKindCount> entries = tally;
    if (entries.empty()) entries.push_back({"", "generic-agent", agents});
    std::string tip;
    // A tally with nothing but an empty kind has no name to show, so the tip falls back to the
    // plain number.
    if (tally.empty() || (tally.size() == 1 && tally[0].kind.empty())) {
      tip = fmt::format("{} coding agents", agents);
    } else {
      auto labels = agent_kind_chip_labels(tally);
      for (std::size_t i = 0; i < labels.size(); i++) tip += (i ? " · " : "") + labels[i];
    }
    ui::Element chips = ui::div()
                            .id(fmt::format("agents-{}-{}", mid, name))
                            .grow(0)
                            .shrink(0)
                            .flex_row()
                            .items(ui::Align::center)
                            .gap(rem / 4)
                            .with([rem](ui::Style& s) { s.padding.left = s.padding.right = px(rem / 4); })
                            .rounded(rem / 4)
                            .border(1, paint(p.teal_dim))
                            .text_size(px(10))
                            .text_color(paint(p.teal_text))
                            .tooltip(tip_builder(std::move(tip)));
    for (auto& e : entries) {
      if (auto icon = svg_icon(e.icon.empty() ? "generic-agent" : e.icon, paint(p.teal_text), 11)) chips.child(std::move(*icon));
      chips.child(ui::text(std::to_string(e.count)));
    }
    row.child(std::move(chips));
  }
  if (a.session.attached > 0)
    row.child(ui::div()
                  .grow(0)
                  .shrink(0)
                  .text_size(rems(0.75f))
                  .text_color(paint(p.muted_text))
                  .child(ui::text(fmt::format("{}◉", a.session.attached))));

  // The documents and close buttons.
  std::optional<std::string> folder;
  if (on_this_machine(a.machine)) {
    // The empty window name asks for the session's own folder. An empty result, a recorded folder
    // outside the root, gets no button, the same as no result.
    auto d = window_docs_path(f.model.vault_index.read(app), a.machine, name, "");
    if (d && !d->empty()) folder = d;
  }
  ui::Element trailing = ui::div().flex_row().items(ui::Align::center).grow(0).shrink(0);
  if (folder)
    trailing.child(render_docs_button(fmt::format("vault-{}-{}", mid, name), *folder,
                                      fmt::format("Doc: {}'s documents", clean_label(name)), p, f.run_host));
  trailing.child(ui::div()
                     .id(fmt::format("kill-{}-{}", mid, name))
                     .with([rem](ui::Style& s) { s.padding.left = s.padding.right = px(rem / 4); })
                     .text_size(rems(0.75f))
                     .text_color(paint(p.muted_text))
                     .hover([d = paint(p.error)](ui::Style& s) { s.text.color = d; })
                     .cursor(ui::CursorShape::hand)
                     .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                               [](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); })
                     .on_click(with_host(f.run_host, [m = a.machine, name](Host& h, const ui::MouseEvent&, ui::EventContext&) {
                       h.close_session(m, name);
                     }))
                     .child(ui::text("✕")));
  bool hovered = f.menus.hovered_session == SessionRef{a.machine, name};
  SessionBadges badges{questions > 0, agents, a.session.attached, tally, folder.has_value()};
  // With room to spare the buttons take part in the layout while the pointer is over the row, and
  // the name shortens beside them. Without it they lie over the end of the row and cost no width.
  if (hovered && session_label_fits(f.width, rem, badges)) {
    row.child(std::move(trailing));
  } else {
    // The overlay has to match the row as it looks under the pointer, since it shows only then:
    // the level 2 tint is the row's hover colour, while a raised row keeps its one background.
    Hsla under = a.raised ? row_bg : row_depth_tint(p, 2);
    row.child(std::move(trailing)
                  .absolute()
                  .top(px(0))
                  .right(px(0))
                  .bottom(px(0))
                  .with([rem, b = paint(under)](ui::Style& s) {
                    s.padding.left = px(rem / 4);
                    s.radii.top_right = s.radii.bottom_right = 4;
                    s.background = b;
                    s.opacity = 0;
                  })
                  .group_hover(session_row_group(mid, name), [](ui::Style& s) { s.opacity = 1; }));
  }
  // What the click needs is copied here, with focus and fold as they were when the row was drawn.
  SessionRow clicked{a.machine, name, a.focused, a.folded};
  row.on_click(with_host(f.run_host, [clicked](Host& h, const ui::MouseEvent& e, ui::EventContext&) {
    session_row_clicked(h, clicked, click_of(e));
  }));
  return track_session_hover(std::move(row), f.weak, SessionRef{a.machine, name});
}

}  // namespace

// ---- Window rows

namespace {

// What a dragged window row shows under the pointer: where its drop would
// open it, read again on every frame of the drag as it moves over the panes.
ui::Element split_tip(std::string_view name, std::optional<std::uint8_t> side, const Palette& p) {
  // A missing side, or a number of 4 and up, gets the muted look; only 0 to 3 are drawn in the
  // accent colour as a place where the drop would open.
  const bool known = side && *side < 4;
  return ui::div()
      .with([](ui::Style& s) { s.padding.top = px(26); })
      .child(ui::div()
                 .id("split-tip")
                 .with([](ui::Style& s) { s.padding = {rems(0.25f), rems(0.5f), rems(0.25f), rems(0.5f)}; })
                 .rounded(6)
                 .border(1, paint(known ? p.accent : p.border))
                 .bg(paint(p.panel))
                 .text_size(rems(0.75f))
                 .text_color(paint(known ? p.text : p.muted_text))
                 .child(ui::text(split_tip_label(name, side))));
}

}  // namespace

// Returns a column with the window's row and, when its menu is open, the menu below it. `depth`
// and `nest` go into the label's width; `tree_mode` changes the dot, the badge, the background and
// whether the command is shown.
ui::Element render_window_rows(const SidebarFrame& f, const SavedTarget& machine, const std::string& session,
                               const WindowInfo& w, bool current, bool tree_mode, ui::AppWindow& window,
                               std::uint32_t depth, bool nest) {
  ui::App& app = window.app();
  const float rem = sidebar_rem(app);
  Palette base = palette(app);
  // Only the active window of the current session is raised, and it alone pays for the readable
  // colours.
  const bool raised = current && w.active;
  std::optional<RaisedPalette> rp;
  if (raised) rp = readable_color(base);
  const Palette& p = rp ? rp->palette : base;
  const std::string mid = machine_id_part(machine);
  const std::string window_label = clean_label(w.name.empty() ? w.command : w.name);
  std::optional<std::string> command;
  // The command is left out when the label already is the command. A window named api running vim
  // shows both; an unnamed one shows vim once.
  if (!w.command.empty() && w.command != (w.name.empty() ? w.command : w.name) && !tree_mode)
    command = clean_label(w.command);

  std::optional<AgentPane> read_lead;
  const AgentPane* lead = frame_lead(f, machine, session, w.index, read_lead);
  WindowRowRef ref{machine, session, w.index};
  // Under an agent's drag the row names the pane that would take it.
  const bool drop_here = f.menus.drop_hover == ref;
  std::string label = window_label;
  // The target must belong to this row and name a pane. Until it does, the row keeps the window's
  // own label even while it is hovered.
  if (drop_here && f.menus.drop_target && f.menus.drop_target->row == ref && f.menus.drop_target->pane)
    label = clean_label(pane_display_name(f.tree, PaneRef{machine, *f.menus.drop_target->pane}));
  RowBadge badge;
  const AgentTreeFrame agents = agent_tree_frame(f);
  if (lead) {
    std::size_t workers = agents.workers().workers_of(PaneRef{machine, lead->id});
    // A lead with a run gets kind 2 with its number of workers, so three workers give {2, 3}. A
    // lead without a run gets the fixed kind 1, and in tree mode only. With no workers there is no
    // badge and no width is kept for one.
    if (lead->orch && !lead->orch->run.empty() && workers > 0) badge = {2, std::uint32_t(workers), false};
    else if (tree_mode && workers > 0) badge = {1, 0, false};
  }
  SidebarMetrics m = sidebar_metrics(f.width);
  LabelWidth lw = sidebar_label_width(m, depth, nest, !w.icon.empty(), badge);
  TeamRowFlags flags;
  // The marks must be drawn in the form the label width was worked out for, or they would take
  // more or less room than was set aside.
  flags.compact = lw.compact;
  flags.sidebar_width = f.width;
  flags.workers = &agents.workers();
  std::vector<ui::Element> team = render_team_rows(f.tree, machine, session, w.index, flags, p);
  for (auto& t : team) side_ids(t);

  std::optional<std::string> folder;
  // No check of the machine is needed here, as window_docs_path gives nothing for a window on
  // another machine.
  if (auto d = window_docs_path(f.model.vault_index.read(app), machine, session, w.name); d && !d->empty()) folder = d;
  bool hovered = f.menus.hovered_window_row == ref;
  // Decides whether the window's number may stand in the row while hovered. At a 250 px sidebar
  // the indent is 12, so window 3 needs 12 + 5.768 + 34.7625, about 52.5 px, and the label must
  // have about 100.5 px to keep its 48.
  bool room = hovered && lw.width - (m.indent + 5.768f * float(digits(w.index)) + 34.7625f) -
                                 (folder ? 24.72f : 0) >= 48;

  // The leading cell: the lead agent's state dot.
  ui::Element lead_cell = ui::div().w(px(10)).grow(0).shrink(0).flex_row().justify(ui::Justify::center).items(
      ui::Align::center).text_size(rems(0.75f));
  if (lead) {
    // In tree mode every lead shows its dot; otherwise only one that works without an open prompt.
    // The cell is added even when empty, so labels line up with or without a dot.
    bool dot = tree_mode || (lead->state == "working" && !lead->prompt);
    if (dot) {
      // Outside tree mode the dot exists only for a working lead, so its colour can be fixed. In
      // tree mode a pending lead takes the agent colour in place of its state's.
      Hsla color = tree_mode && pending(*lead) ? p.agent : state_color(tree_mode ? lead->state : "working", p);
      bool pulses = lead->state == "working" && !lead->prompt;
      lead_cell.child(pulse_dot(ui::div().id(fmt::format("dot-{}-{}-{}", mid, session, w.index)).w(px(6)).h(px(6)).rounded(3),
                                color, pulses, app));
    }
  }

  ui::Element row = ui::div()
                        .id(fmt::format("winrow-{}-{}-{}", mid, session, w.index))
                        .flex_row()
                        .items(ui::Align::center)
                        .gap(rem / 4)
                        .p(rems(0.25f))
                        .rounded(4)
                        .cursor(ui::CursorShape::hand)
                        .bg(paint(tree_mode ? row_depth_tint(p, 1) : p.sidebar))
                        .hover([h = paint(raised ? raise_overlay(p) : p.hover)](ui::Style& s) { s.background = h; })
                        .child(std::move(lead_cell));
  row.child(ui::div()
                .max_w(px(std::max(lw.width, 0.0f)))
                .min_w(px(0))
                .shrink(1)
                .overflow_hidden()
                .text_size(rems(0.75f))
                .text_color(paint(raised ? p.text : w.active ? p.text : p.muted_text))
                .child(ui::text(label).ellipsis()));
  // The pen's click stops here and does not reach the row, so renaming a window does not open it
  // as well.
  row.child(ui::div()
                .id(fmt::format("winrename-{}-{}-{}", mid, session, w.index))
                .text_size(rems(0.75f))
                .text_color(paint(p.muted_text))
                .hover([t = paint(p.text)](ui::Style& s) { s.text.color = t; })
                .tooltip(tip_builder("Rename window"))
                .on_click(with_host(f.run_host, [ref, name = w.name](Host& h, const ui::MouseEvent&, ui::EventContext&) {
                  window_rename_clicked(h, WindowRow{ref.machine, ref.session, ref.index, name});
                }))
                .child(ui::text("✎")));
  if (command)
    row.child(ui::div().min_w(px(0)).shrink(1).overflow_hidden().text_size(rems(0.75f)).text_color(paint(p.faint_text)).child(
        ui::text(*command).ellipsis()));
  // The empty growing element pushes all that follows to the right edge.
  row.child(ui::div().grow());
  // The owner's avatar goes with the icon: where the width rule drops the icon, neither is drawn.
  if (lw.icon && !w.icon.empty()) {
    Hsla tone = raised ? p.text : w.active ? p.muted_text : p.faint_text;
    if (auto icon = svg_icon(w.icon, paint(tone), 13)) row.child(std::move(*icon));
    if (!w.repo.empty())
      if (auto avatar = owner_avatar(f.model.avatars.read(window.app()), w.repo)) row.child(std::move(*avatar));
  }
  if (auto chip = render_waiting_badge(f.model.waiting.read(window.app()), machine, session, w.index, p)) {
    side_ids(*chip);
    row.child(std::move(*chip));
  }
  for (auto& t : team) row.child(std::move(t));
  if (folder)
    row.child(render_docs_button(fmt::format("vault-{}-{}-{}", mid, session, w.index), *folder,
                                 fmt::format("Doc: {} › {}'s documents", clean_label(session), window_label), p, f.run_host));
  ui::Element index = ui::div()
                          .id(fmt::format("winidx-{}-{}-{}", mid, session, w.index))
                          .grow(0)
                          .shrink(0)
                          .text_size(px(10))
                          .text_color(paint(p.muted_text))
                          .with([](ui::Style& s) { s.padding.left = s.padding.right = px(4); })
                          .rounded(4)
                          .border(1, paint(p.border))
                          .child(ui::text(std::to_string(w.index)));
  if (room) {
    row.child(std::move(index));
  } else {
    // Without room the number lies over the right end of the row. It needs the row's own
    // background behind it, or the pieces it covers would show through.
    row.child(ui::div()
                  .absolute()
                  .top(px(0))
                  .right(px(0))
                  .bottom(px(0))
                  .flex_row()
                  .items(ui::Align::center)
                  .with([rem](ui::Style& s) { s.padding.left = s.padding.right = px(rem / 4); })
                  .bg(paint(tree_mode ? row_depth_tint(p, 1) : p.sidebar))
                  .child(std::move(index)));
  }

  WindowRow clicked{machine, session, w.index, w.name};
  row.on_click(with_host(f.run_host, [clicked](Host& h, const ui::MouseEvent& e, ui::EventContext&) {
    window_row_clicked(h, clicked, click_of(e));
  }));
  // A row with a lead is dragged as that agent, so it can be dropped on another row; a row without
  // one is dragged as the window. The payload holds copies, because the lead pointer is good for
  // this frame only.
  if (lead) {
    std::string name = clean_label(pane_display_name(f.tree, PaneRef{machine, lead->id}));
    // The tip is drawn beside the sidebar (drop_tip_beside): at the
    // pointer it would cover the rows the agent may still be dropped on.
    row.on_drag<DraggedAgentRow>(DraggedAgentRow{machine, session, w.index, lead->id, name},
                                 [name](const DraggedAgentRow&) { return ui::div().child(ui::text(name)); });
  } else {
    row.on_drag<DraggedWindowRow>(DraggedWindowRow{machine, session, w.index},
                                  [window_label, run = f.run_host, app = &app](const DraggedWindowRow&) {
                                    std::optional<std::uint8_t> side;
                                    // The drop side is asked of the host each time the tip is
                                    // built. If the runner does not call back, `side` stays empty
                                    // and the tip shows its muted form.
                                    run(*app, [&](Host& h) { side = h.services().drop_side(); });
                                    return split_tip(window_label, side, palette(*app));
                                  });
  }
  listen_adopt_drags(row, f.weak, f.run_host, ref);
  // Without a tip to say that the drop is allowed, the overlay shows it as not allowed.
  if (drop_here) row.child(drop_target_overlay(f.menus.drop_tip && f.menus.drop_tip->allowed, base));
  ui::Element out = ui::div().flex_col().child(
      track_window_row_hover(window_menu_on_right_press(std::move(row), f.weak, ref), f.weak, ref));
  // The menu state is shared by all rows, so it is drawn only under the one it names. It uses the
  // base palette, as a raised row's readable colours are meant for that row's background.
  if (f.menus.window_menu == ref) {
    ui::Element menu = popup_menu("win-menu", base);
    menu.child(menu_item("win-menu-rename", "Rename window…", base.text, base)
                   .on_click(with_host(f.run_host, [clicked, weak = f.weak](Host& h, const ui::MouseEvent&, ui::EventContext&) {
                     weak.update(h.app(), [](Menus& mm, MenusCx& cx) {
                       // The menu may have closed by the time the click is handled, so a redraw is
                       // asked for only when there was something to close.
                       if (close_popup(mm, Popup::window_menu)) cx.notify();
                     });
                     window_rename_clicked(h, clicked);
                   })));
    // Changes needs a worktree recorded for the lead. The diff is then opened for the lead's pane
    // on its own machine.
    if (lead && lead->orch && !lead->orch->worktree.empty())
      menu.child(menu_item("win-menu-changes", "Changes", base.text, base)
                     .on_click(with_host(f.run_host, [machine, pane = lead->id, weak = f.weak](
                                                         Host& h, const ui::MouseEvent&, ui::EventContext&) {
                       weak.update(h.app(), [](Menus& mm, MenusCx& cx) {
                         if (close_popup(mm, Popup::window_menu)) cx.notify();
                       });
                       workspace::api::ItemArgs args = workspace::api::machine_args(machine);
                       args.scope = pane;
                       h.services().open("diff", std::move(args));
                     })));
    if (lead && lead->orch && lead->orch->role == "worker" && !lead->orch->parent.empty()) {
      // A worker whose coordinator cannot be resolved to a name gets neither Release nor Set role,
      // as the second sits inside this condition.
      if (auto boss = coordinator_label(f.tree, machine, *lead)) {
        std::string text = boss->machine ? fmt::format("Release from {} ({})", clean_label(boss->name),
                                                       clean_label(*boss->machine))
                                         : fmt::format("Release from {}", clean_label(boss->name));
        menu.child(menu_item_owned("win-menu-release", std::move(text), base.text, base)
                       .on_click(with_host(f.run_host, [machine, pane = lead->id, weak = f.weak](
                                                           Host& h, const ui::MouseEvent&, ui::EventContext&) {
                         weak.update(h.app(), [&](Menus& mm, MenusCx& cx) {
                           window_release_clicked(h, mm, cx, machine, pane);
                         });
                       })));
        if (worker_role_editable(f, machine, *lead))
          menu.child(menu_item("win-menu-role", "Set role…", base.text, base)
                         .on_click(with_host(f.run_host, [ref, run = f.run_host, weak = f.weak](
                                                             Host& h, const ui::MouseEvent&, ui::EventContext& ecx) {
                           // The tree is asked of the host when the click comes, since the one in
                           // the frame describes the rows as they were when the menu was drawn.
                           AgentTree tree = h.agent_tree();
                           ui::AppWindow* win = &ecx.window;
                           weak.update(h.app(), [&](Menus& mm, MenusCx& cx) {
                             close_popup(mm, Popup::window_menu);
                             open_window_role_field(mm, tree, ref.machine, ref.session, ref.index, run, win, cx);
                           });
                         })));
      }
    }
    out.child(close_on_outside_press(std::move(menu), f.menus, f.weak, Popup::window_menu));
  }
  return out;
}

// ---- Role pill

std::optional<ui::Element> render_worker_role_pill(const SidebarFrame& f, const SavedTarget& machine,
                                                   const std::string& session, std::int64_t index,
                                                   const std::string& caption, const Palette& p,
                                                   ui::AppWindow&) {
  std::optional<AgentPane> read_lead;
  const AgentPane* lead = frame_lead(f, machine, session, index, read_lead);
  // Only a worker with a coordinator on record has a pill; other windows return nothing and add no
  // space below their row.
  if (!lead || !lead->orch || lead->orch->role != "worker" || lead->orch->parent.empty()) return std::nullopt;
  const auto& o = *lead->orch;
  bool editable = worker_role_editable(f, machine, *lead);
  std::string text;
  bool no_role = false;
  // A written role comes first. An adopted worker without one shows No role, which offers a way to
  // set it; a worker that was not adopted and has none shows nothing.
  if (!o.about.empty()) text = clean_label(o.about);
  else if (o.adopted) text = "No role", no_role = true;
  else return std::nullopt;
  ui::Element pill = ui::div()
                         .id(fmt::format("role-{}-{}-{}", machine_id_part(machine), session, index))
                         .self_align(ui::Align::start)
                         .with([](ui::Style& s) {
                           // With a rem of 16 the margin equals the row's padding, dot cell and
                           // gap, 4 + 10 + 4, so the pill starts under the window's label.
                           s.margin.left = px(18);
                           s.padding.left = s.padding.right = px(6);
                         })
                         .rounded(8)
                         .border(1, paint(faded(p.muted_text, 0.5f)))
                         .text_size(px(10))
                         .text_color(paint(p.muted_text))
                         .no_wrap()
                         .tooltip(tip_builder(agent_role_brief_text(text, o.brief, o.briefState, caption)))
                         .child(ui::text(text).with([no_role](ui::Style& s) {
                           if (no_role) s.text.italic = true;
                         }));
  // Only the missing role can be clicked, and only where roles are taken. A written one shows its
  // brief in the tooltip and lets the click through to whatever lies around it.
  if (no_role && editable)
    pill.cursor(ui::CursorShape::hand)
        .on_click(with_host(f.run_host, [machine, session, index, run = f.run_host, weak = f.weak](
                                            Host& h, const ui::MouseEvent&, ui::EventContext& ecx) {
          AgentTree tree = h.agent_tree();
          weak.update(h.app(), [&](Menus& mm, MenusCx& cx) {
            open_window_role_field(mm, tree, machine, session, index, run, &ecx.window, cx);
          });
        }));
  return pill;
}

// ---- Session section

void session_section_rows(const SidebarFrame& f, const SavedTarget& machine,
                          const varlith::core::mux::SessionInfo& session, const RowWrap& wrap,
                          std::vector<SidebarRow>& out, ui::AppWindow& window) {
  // Nothing is drawn here: each entry is a key and a function that builds its element when the
  // list wants it. These functions run after this call has returned, so they hold copies of the
  // machine and session and share the window list.
  ui::App& app = window.app();
  Palette p = palette(app);
  const std::string& name = session.name;
  bool focused = f.focused && f.focused->first == machine && f.focused->second == name;
  const auto& folded_sessions = settings(app).foldedSessions;
  std::string key = session_fold_key(machine, name);
  bool folded = std::find(folded_sessions.begin(), folded_sessions.end(), key) != folded_sessions.end();
  // The windows as listed without the fold: the focused view's, else the
  // cached list.
  static const std::vector<std::string> no_folds;
  SessionLists lists{f.tree, no_folds, f.focused, f.focused_view_windows, f.rows_index.get()};
  // The builders find their window by position in this list, so they share one unchanging copy
  // that lives as long as the last of them.
  auto windows = std::make_shared<const std::vector<WindowInfo>>(session_windows(lists, machine, name));
  bool any_active = std::any_of(windows->begin(), windows->end(), [](const WindowInfo& w) { return w.active; });
  // The session's own row is raised only when no window row below can be: when it is folded, has
  // no windows or has none active. Otherwise the active window's row is the raised one, so the
  // highlight shows once.
  bool raised = focused && (folded || windows->empty() || !any_active);
  const std::string mid = machine_id_part(machine);

  out.push_back({fmt::format("s-{}-{}", mid, name), [wrap, machine, session, focused, raised, folded](const RowCx& c) {
                   return wrap(ui::div().flex_col().with([](ui::Style& s) { s.margin.top = px(2); }).child(
                       render_session_row(c.f, SessionRowArgs{machine, session, focused, raised, folded}, c.p,
                                          c.window)));
                 }});
  if (folded || windows->empty()) return;

  // Here the real folds count: a window nests under another only if that one's session is open.
  // Under a folded coordinator session it is drawn in its own session instead of vanishing.
  SessionLists folded_lists{f.tree, folded_sessions, f.focused, f.focused_view_windows, f.rows_index.get()};
  std::vector<std::size_t> drawn;
  for (std::size_t i = 0; i < windows->size(); i++)
    if (!ancestor_window(folded_lists, machine, name, (*windows)[i].index)) drawn.push_back(i);
  // Each window with its role pill is one row of the list, in the
  // session's indented column, and each line of its lead's agent tree (or
  // in the flat case its subagents) one more; the last keeps the gap below
  // the session.
  const float width = f.width;
  // Each row draws its own stretch of the vertical line at the left, so the pieces must share
  // margin and border to join up. The space below comes only with `end`, or the line would break
  // between rows.
  auto column = [width, line = paint(faded(p.muted_text, 0.35f))](bool end) {
    return ui::div().flex_col().with([width, end, line](ui::Style& s) {
      s.border.left = 1;
      s.border_color = line;
      s.padding.left = px(width >= 300 ? 4 : 1);
      s.margin.left = px(width >= 300 ? 9 : width >= 220 ? 7 : 5);
      if (end) s.margin.bottom = px(6);
    });
  };
  // Made at most once for a frame and then shared by its sessions, because indexing goes through
  // the rows of all machines.
  if (!f.rows_index) f.rows_index = std::make_shared<RowsIndex>(index_rows(f.tree));
  // Also made on first need and kept for the windows that follow, so a session without any lead
  // does not pay for it.
  std::optional<AgentTreeFrame> agents;
  for (std::size_t k = 0; k < drawn.size(); k++) {
    std::size_t i = drawn[k];
    const WindowInfo& win = (*windows)[i];
    const bool last = k + 1 == drawn.size();
    const AgentPane* lead = f.rows_index->lead(machine, name, win.index);
    std::shared_ptr<const std::vector<TreeLine>> lines;
    bool tree_case = false;
    if (lead) {
      if (!agents) agents.emplace(agent_tree_frame(f));
      // This call also sets tree_case, which tells the window's row whether to draw in tree mode.
      // A window without a lead leaves it false and has no lines.
      lines = window_agent_lines(*agents, machine, name, win.index, *lead, p, window, &tree_case);
    }
    const std::size_t n = lines ? lines->size() : 0;
    std::string key = fmt::format("w-{}-{}-{}", mid, name, win.index);
    // The window's row closes the section only when it is the last one and no agent lines follow;
    // otherwise the last line does. The pill is part of this row, so it scrolls and is measured
    // along with it.
    out.push_back({key, [wrap, column, machine, name, windows, i, end = last && n == 0, focused, tree_case](
                            const RowCx& c) {
                     const WindowInfo& win = (*windows)[i];
                     ui::Element list = column(end);
                     list.child(render_window_rows(c.f, machine, name, win, focused, tree_case, c.window));
                     if (auto pill = render_worker_role_pill(c.f, machine, name, win.index, "", c.p, c.window))
                       list.child(std::move(*pill));
                     return wrap(std::move(list));
                   }});
    // A line builds from the lines its lead has in the frame it is drawn
    // in: the same lines while the rows, folds, width and colours are.
    for (std::size_t j = 0; j < n; j++)
      out.push_back({key + "/" + (*lines)[j].key,
                     [wrap, column, machine, name, index = win.index, j, end = last && j + 1 == n](
                         const RowCx& c) -> std::optional<ui::Element> {
                       // The lead is looked up again in the frame being drawn, as the pointer from
                       // listing time may no longer be valid. If the lead is gone or has fewer
                       // lines than before, this line yields no element.
                       const AgentPane* lead = c.f.rows_index ? c.f.rows_index->lead(machine, name, index) : nullptr;
                       if (!lead) return std::nullopt;
                       auto lines = window_agent_lines(c.agents(), machine, name, index, *lead, c.p, c.window);
                       if (j >= lines->size()) return std::nullopt;
                       return wrap(column(end).child((*lines)[j].build()));
                     }});
  }
}

}  // namespace varlith::sidebar
