/*
 * Adds to a host the `term` and `mods` commands and a hook that prints the events of terminal
 * views. A command finds its view through term_of; `term` then has term_json build one JSON
 * object, into which status_json and pointer_json write their own fields. What touches the
 * terminal itself, such as the cursor and the scroll offset, is read inside with_terminal. A
 * command returns an error text, or an empty string once it has done its work. The callbacks keep
 * a reference to the host, which therefore has to outlive them.
 */
#include "desktop/app/views/terminal/terminal_seams.hpp"

#include <map>
#include <memory>

#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/app/views/terminal/view.hpp"

namespace varlith::terminal {

namespace {

using nlohmann::ordered_json;
namespace tv = varlith::terminal;
using workspace::api::seams::Host;
using workspace::api::seams::say;

// Writes into the caller's object, beside the fields already there; the returned value is a copy
// of it. Which fields follow "status" depends on the state: Reconnecting adds reason and attempt,
// Ended a message, Failed a reason.
ordered_json status_json(const varlith::core::SessionStatus& s, ordered_json& j) {
  namespace ss = varlith::core::session_status;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        // The last branch takes whatever the others leave, so a new status alternative would be
        // printed as "NoFreePty" until it gets a branch here.
        if constexpr (std::is_same_v<T, ss::Connecting>) j["status"] = "Connecting";
        else if constexpr (std::is_same_v<T, ss::Live>) j["status"] = "Live";
        else if constexpr (std::is_same_v<T, ss::Reconnecting>) {
          j["status"] = "Reconnecting";
          j["reason"] = st.reason;
          j["attempt"] = st.attempt;
        } else if constexpr (std::is_same_v<T, ss::Ended>) {
          j["status"] = "Ended";
          j["message"] = st.message;
        } else if constexpr (std::is_same_v<T, ss::Failed>) {
          j["status"] = "Failed";
          j["reason"] = st.reason;
        } else {
          j["status"] = "NoFreePty";
        }
      },
      s);
  return j;
}

// No link becomes JSON null, so the key stays present in the output. Cells are written as [col,
// line], the reverse of the [line, col] order pointer_json uses for a find match.
ordered_json link_json(const std::optional<tv::TerminalLink>& l) {
  if (!l) return nullptr;
  ordered_json cells = ordered_json::array();
  for (auto& c : l->cells) cells.push_back({c.col, c.line});
  return {{"text", l->text}, {"openable", l->openable}, {"is_file", l->is_file},
          {"reason", l->reason ? ordered_json(*l->reason) : ordered_json(nullptr)}, {"cells", cells}};
}

// What the pointer left in the view: scrolling, selection mode, links, find.
void pointer_json(const tv::TerminalView& v, ui::App& app, ordered_json& j) {
  j["offset"] = v.term_session.shared->with_terminal(
      [](term::Terminal& t, term::Processor&) { return t.grid().display_offset(); });
  const auto& m = v.selection_mode;
  j["selection_mode"] = !m ? ordered_json(nullptr)
                           : ordered_json(m->kind == tv::SelectionMode::Kind::Selecting ? "Selecting" : "PendingClick");
  // The hint needs a selection under way and measured cells. Its offset comes from the selection's
  // snapshot, while "offset" above is the live grid's, so the two can differ.
  j["hint"] = m && m->kind == tv::SelectionMode::Kind::Selecting && v.cell_metrics
                  ? ordered_json(tv::selection_hint_text(m->snapshot->grid().display_offset()))
                  : ordered_json(nullptr);
  auto line = tv::link_line(v);
  j["link_line"] = line ? ordered_json(line->text) : ordered_json(nullptr);
  j["hovered_link"] = link_json(v.hovered_link);
  j["menu_link"] = link_json(v.menu_link ? std::optional(v.menu_link->link) : std::nullopt);
  j["find"] = nullptr;
  if (v.find_bar) {
    const auto& cur = v.find_bar->current;
    // The match is null while the bar is open without a current match, whereas a closed bar makes
    // the whole "find" null.
    j["find"] = {{"query", v.find_bar->input.read(app).text()},
                 {"match", cur ? ordered_json({{"start", {cur->start.line, cur->start.col}}, {"end", {cur->end.line, cur->end.col}}})
                               : ordered_json(nullptr)},
                 {"no_match", v.find_bar->no_match}};
  }
  ordered_json unusable = ordered_json::array();
  // An entry in the map is not enough: only panes that history_recently_unusable still confirms
  // are listed.
  for (auto& [pane, at] : v.history_unusable_at)
    if (tv::history_recently_unusable(v, pane)) unusable.push_back(pane);
  j["history_unusable"] = unusable;
}


// The terminal of a view by id, or of the active tab's focused view.
std::optional<std::pair<std::uint32_t, TerminalViewEntity>> term_of(Host& h, std::optional<std::uint32_t> id) {
  // Without an id the focused terminal is taken, and there may be none, hence the second check.
  if (!id) id = h.focused_terminal();
  if (!id) return std::nullopt;
  // A slot without a terminal, or one whose entity view_entity does not give, is passed over, so
  // an id that matches such a slot ends as nullopt.
  for (auto& [view, t] : h.terminals())
    if (auto e = t ? view_entity(*t) : std::nullopt; e && view == *id) return std::pair{view, *e};
  return std::nullopt;
}

ordered_json term_json(std::uint32_t view, ui::App& app, const TerminalViewEntity& e) {
  const TerminalView& v = e.read(app);
  ordered_json j;
  j["view"] = view;
  // The status fields land at the top level of the object, not under a key of their own.
  status_json(v.status(), j);
  auto size = v.term_session.shared->size();
  j["cols"] = size.columns;
  j["rows"] = size.rows;
  // Until the cells have been measured the key is left out rather than set to null.
  if (v.cell_metrics) j["cell"] = {v.cell_metrics->cell_width, v.cell_metrics->cell_height};
  j["origin"] = {v.grid_origin.x, v.grid_origin.y};
  v.term_session.shared->with_terminal([&](term::Terminal& t, term::Processor&) {
    j["cursor"] = {t.cursor().row, t.cursor().col};
  });
  j["lines"] = screen_lines(v);
  j["title"] = v.title();
  j["notice"] = v.notice ? ordered_json(*v.notice) : ordered_json(nullptr);
  auto m = terminal_mode(v);
  j["modes"] = {{"app_cursor", m.app_cursor}, {"bracketed", m.bracketed}, {"mouse", m.mouse},
                {"sgr", m.sgr},               {"alt", m.alt},             {"alt_scroll", m.alt_scroll}};
  ordered_json panes = ordered_json::array();
  for (auto& p : v.pane_boxes)
    panes.push_back({{"id", p.id}, {"left", p.left}, {"top", p.top}, {"width", p.width}, {"height", p.height},
                     {"active", p.active}});
  j["panes"] = panes;
  j["divider_drag"] = v.divider_drag;
  pointer_json(v, app, j);
  return {{"term", j}};
}

}  // namespace

void add_terminal_seams(Host& h) {
  h.add("term", "[VIEW]", 0, ui::test::kAnyCount, [&h](const ui::test::CommandLine& l) -> std::string {
    if (!h.has_workspace()) return "no workspace";
    std::optional<std::uint32_t> id;
    // Just one argument picks a view; any other count falls back to the focused one.
    if (l.arg_count() == 1) id = static_cast<std::uint32_t>(std::stoul(l.arg(0)));
    auto t = term_of(h, id);
    if (!t) return "no terminal view";
    say(term_json(t->first, h.app, t->second));
    return {};
  });
  h.add("mods", "MODS", 1, 1, [&h](const ui::test::CommandLine& l) {
    std::string err;
    auto t = term_of(h, std::nullopt);
    if (!t) err = "no terminal view";
    else
      t->second.update(h.app, [&](TerminalView& v, Vx& vx) {
        on_modifiers_changed(v, workspace::api::seams::mods_arg(l.arg(0)), vx);
      });
    // Runs also when no view was found, so the host settles before the error is returned.
    h.settle();
    return err;
  });
  // Every terminal view's events, printed as they come.
  auto watched = std::make_shared<std::map<std::uint64_t, ui::Subscription>>();
  // Subscribing from the hook picks up views that a command has just opened. The shared map lives
  // as long as the hook and holds the subscriptions.
  h.after_command.push_back([&h, watched] {
    for (auto& [view, t] : h.terminals()) {
      auto shown = t ? view_entity(*t) : std::nullopt;
      if (!shown) continue;
      auto e = *shown;
      // Keyed by the entity's id, not the view's, so a view that gets a new entity is subscribed
      // again, while a known entity is not subscribed twice and its events print once.
      if (watched->count(e.id())) continue;
      const std::uint32_t id = view;
      (*watched)[e.id()] = h.app.subscribe_raw(e.id(), typeid(TerminalEvent), [id](const void* ev, ui::App&) {
        const auto& te = *static_cast<const TerminalEvent*>(ev);
        // Changed events are dropped here and never printed.
        if (std::holds_alternative<event::Changed>(te)) return;
        // Stays null for every event but FocusPane and ClosePane, which name a pane.
        ordered_json pane = nullptr;
        if (auto* f = std::get_if<event::FocusPane>(&te)) pane = f->pane;
        if (auto* c = std::get_if<event::ClosePane>(&te)) pane = c->pane;
        say({{"term_event", {{"view", id}, {"event", event_name(te)}, {"pane", pane}}}});
      });
    }
  });
}

}  // namespace varlith::terminal
