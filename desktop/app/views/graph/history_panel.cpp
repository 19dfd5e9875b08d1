/*
 * Draws the side panel that tells what the runs handed to whom, from the history answer kept in
 * the view. render_graph_history builds the header and, with a card picked, a filter row;
 * history_status then decides between a single message and the list. For the list, history_listing
 * gathers the events newest first, sync_history_list brings the kept row state in line with them,
 * and history_row words a row only when the list asks for it. Clicks go back into the view: a
 * document is emitted to the owner, while a typed line folds out in place through `expanded_line`.
 */
#include "desktop/app/views/graph/history_panel.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/app/shell/agent_text.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/runlog_label.hpp"
#include "desktop/app/views/graph/cards.hpp"
#include "desktop/app/views/graph/details.hpp"
#include "desktop/app/views/graph/handlers.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith::graph {

namespace {

using ui::px;
using ui::rems;

// With no facts, because no read has ended yet or the version could not be read, the notice is
// chosen without a capability.
std::optional<runlog::AgentCapability> capability_of(const std::optional<HistoryAgentFacts>& f) {
  if (!f) return std::nullopt;
  return runlog::AgentCapability{f->version, f->records_events, f->this_machine};
}

ui::Element history_message(std::string text, Hsla colour) {
  return ui::text(std::move(text))
      .with([](ui::Style& s) { s.padding = {rems(0.5f), rems(0.75f), rems(0.5f), rems(0.75f)}; })
      .text_size(rems(0.75f))
      .text_color(color_of(colour));
}

// It neither grows nor shrinks, so in a narrow row the filling_text beside it gives way and the
// label stays whole.
ui::Element quiet_text_button(std::string id, std::string label, Hsla colour, const Palette& p) {
  return ui::text(std::move(label))
      .id(std::move(id))
      .grow(0)
      .shrink(0)
      .text_color(color_of(colour))
      .cursor(ui::CursorShape::hand)
      .hover([t = color_of(p.text)](ui::Style& s) { s.text.color = t; });
}

// A row of the panel's head: items centred, `v` rem above and below, a
// line under it.
ui::Element head_row(float v, const Palette& p) {
  return ui::div()
      .flex_row()
      .items(ui::Align::center)
      .gap(8)
      .with([v, c = color_of(p.border)](ui::Style& s) {
        s.padding = {rems(v), rems(0.75f), rems(v), rems(0.75f)};
        s.border.bottom = 1;
        s.border_color = c;
      })
      .text_size(rems(0.75f));
}

// One line that takes the rest of its row, clipped with an ellipsis.
ui::Element filling_text(std::string text, Hsla colour) {
  // Zero basis with grow takes the width left over, and the zero minimum lets the text become
  // narrower than its words so that the ellipsis can show.
  return ui::text(std::move(text)).grow(1).shrink(1).basis(px(0)).min_w(px(0)).ellipsis().text_color(color_of(colour));
}

// Null stands for an event with nothing to open; its row then gets no hand cursor, hover colour or
// tooltip.
const char* tooltip_of(const runlog::EventLink& a, bool expanded) {
  if (std::holds_alternative<runlog::link::Doc>(a)) return "Open it in Documents";
  if (std::holds_alternative<runlog::link::ToTarget>(a)) return "Open the copy kelm kept, read only";
  if (std::holds_alternative<runlog::link::TypedLine>(a)) return expanded ? "Hide the line" : "The line typed, in full";
  return nullptr;
}

// The list's rows follow the listed events: newer events on top of the
// rows drawn before keep the rows below in place; a row folded out or in is
// measured again; any other change starts the list afresh.
void sync_history_list(GraphView::HistoryList& list, const HistoryListing& l) {
  std::vector<std::string> ids;
  ids.reserve(l.listed.size());
  for (const auto* e : l.listed) ids.push_back(e->id);
  if (ids != list.ids) {
    // True when the old ids are the tail of the new ones: old c, b, a against new e, d, c, b, a
    // compares the last three and leaves two to insert. The size test has to come first, since
    // with fewer new ids the iterator would start before the beginning. An answer that gains d but
    // loses a fails the test and resets the list.
    bool on_top = ids.size() >= list.ids.size() && std::equal(list.ids.begin(), list.ids.end(),
                                                               ids.end() - std::ptrdiff_t(list.ids.size()));
    // Splicing is right only if the list state counts as many rows as the kept ids; otherwise the
    // inserted rows would not add up to the new total.
    if (on_top && list.rows.count() == list.ids.size()) list.rows.splice(0, 0, ids.size() - list.ids.size());
    else list.rows.reset(ids.size());
    list.ids = std::move(ids);
  }
  // This follows the id update so that the indexes are those of the new rows. Both the row folded
  // in and the one folded out change height; an empty optional equals no id.
  if (list.expanded != l.expanded) {
    for (std::size_t i = 0; i < list.ids.size(); ++i)
      if (list.ids[i] == list.expanded || list.ids[i] == l.expanded) list.rows.remeasure(i);
    list.expanded = l.expanded;
  }
}

ui::Element history_row_element(HistoryRow r, std::size_t i, const Palette& p, ui::WeakEntity<GraphView> weak) {
  ui::Element first = ui::div().flex_row().gap(8).min_w(px(0));
  first.child(ui::text(r.time).grow(0).shrink(0).text_color(color_of(p.faint_text)));
  first.child(filling_text(r.parties, p.text).id(ui::element_id("graph-history-parties", i)));
  ui::Element second = ui::div().flex_row().gap(6).min_w(px(0));
  // Failure wins over completion: a "done" event whose `ok` is false is drawn in the error colour.
  second.child(ui::text(r.kind)
                   .id(ui::element_id("graph-history-kind", i))
                   .grow(0)
                   .shrink(0)
                   .text_color(color_of(r.failed ? p.error_text : r.done ? p.success : p.muted_text)));
  if (!r.why.empty()) second.child(filling_text(r.why, p.error_text));
  // A folded-out line leaves this row and is drawn below in full, without the ellipsis.
  if (!r.what.empty() && !r.expanded) {
    ui::Element what =
        ui::text(r.what).id(ui::element_id("graph-history-what", i)).min_w(px(0)).ellipsis().text_color(color_of(p.muted_text));
    // Alone, the detail fills the row. Beside a reason it takes at most 75 percent and does not
    // grow, so the reason gets what is left.
    if (r.why.empty()) what.grow(1).shrink(1).basis(px(0));
    else what.grow(0).shrink(1).max_w(ui::pct(75));
    second.child(std::move(what));
  }
  ui::Element row = ui::div()
                        .id(ui::element_id("graph-history-row", i))
                        .flex_col()
                        .gap(2)
                        .with([c = color_of(p.border)](ui::Style& s) {
                          s.padding = {rems(0.375f), rems(0.75f), rems(0.375f), rems(0.75f)};
                          s.border.bottom = 1;
                          s.border_color = c;
                        })
                        .text_size(rems(0.75f));
  row.child(std::move(first));
  row.child(std::move(second));
  if (r.expanded)
    row.child(ui::text(r.what)
                  .id(ui::element_id("graph-history-line", i))
                  .with([](ui::Style& s) { s.padding.top = rems(0.125f); })
                  .text_color(color_of(p.muted_text)));
  // The tooltip closure keeps only the pointer, so tooltip_of must go on returning string literals
  // or other text that outlives the row.
  if (const char* tip = tooltip_of(r.attachment, r.expanded))
    row.cursor(ui::CursorShape::hand)
        .hover([h = color_of(p.hover)](ui::Style& s) { s.background = h; })
        .tooltip([tip](ui::AppWindow&) { return ui::text(tip); });
  // The element ids above go by position, but the click carries the event's own id and link, so it
  // acts on the event that was drawn even if newer ones have since moved it down.
  row.on_click(on_view(weak, [id = r.id, a = r.attachment](GraphView& g, const ui::MouseEvent& m, Cx& cx) {
    if (m.button == ui::MouseButton::left) open_history_attachment(g, id, a, cx);
  }));
  return row;
}

}  // namespace

// Walks the events backwards, so the last one comes first: a to b, b to c, c to a, with card a
// picked, gives c to a, then a to b. No card lets every event through; an empty card id matches
// none, since it would otherwise pick up events with an empty end. The pointers lead into `events`
// and last only as long as it is left unchanged.
std::vector<const core::OrchEvent*> events_for_card(const std::vector<core::OrchEvent>& events,
                                                    const std::optional<std::string>& card) {
  std::vector<const core::OrchEvent*> out;
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (!card || (!card->empty() && (it->from == *card || it->to == *card))) out.push_back(&*it);
  return out;
}

runlog::Names collect_machine_names(const std::vector<MachineAgents>& machines) {
  runlog::Names out;
  // If two machines share a slug, the later one's name is kept.
  for (const auto& m : machines) out.insert_or_assign(m.slug, m.name);
  return out;
}

// An empty result means there are rows to list; otherwise the message takes the list's place, and
// `true` draws it in the error colour.
std::optional<HistoryStatus> history_status(const GraphView& v) {
  const bool runs = !v.history_runs.empty();
  auto cap = capability_of(v.agent_facts);
  return std::visit(
      [&](const auto& h) -> std::optional<HistoryStatus> {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, history::Reading>) {
          return HistoryStatus{"Reading the history…", false};
        } else if constexpr (std::is_same_v<H, history::Failed>) {
          return HistoryStatus{"Could not read the history: " + h.text, true};
        } else if constexpr (std::is_same_v<H, history::NotGiven>) {
          return HistoryStatus{"That machine's kelm does not give its runs' history: its orchestration is off, or it "
                               "is older than this tab (`kelm upgrade` there).",
                               false};
        } else if constexpr (std::is_same_v<H, history::NoHistoryCommand>) {
          // Only the AgentTooOld text stands as a message by itself; for other notices it is set
          // into the sentence below.
          auto n = runlog::history_notice(runlog::state::NoHistoryCommand{h.version}, runs, 0, cap);
          if (n.notice == runlog::Notice::AgentTooOld) return HistoryStatus{n.text, true};
          return HistoryStatus{fmt::format("The kelm this app reads with ({}) has no kelm orch history. `kelm upgrade` "
                                           "brings it, and with it this tab.",
                                           n.text),
                               true};
        } else {
          auto listed = events_for_card(h.events, v.picked_card);
          // Passes both whether the runs have events at all and how many are left after the pick,
          // so an idle run can be told from a card without events. With five events and none for
          // the picked card that is true and 0.
          auto n = runlog::history_notice(runlog::state::Loaded{!h.events.empty()}, runs, listed.size(), cap);
          switch (n.notice) {
            case runlog::Notice::NoRun:
              return HistoryStatus{"No kelm run here. When a coordinator (kelm orch start) hands work to its workers, "
                                   "each handoff shows here.",
                                   false};
            case runlog::Notice::NothingYet: return HistoryStatus{"Nothing has been handed over in this run yet.", false};
            case runlog::Notice::NothingShown:
              return HistoryStatus{
                  shown_text(fmt::format("Nothing went to or from {}.", node_display_label(v, v.picked_card.value_or("")))),
                  false};
            case runlog::Notice::AgentTooOld: return HistoryStatus{n.text, true};
            // Every other notice leaves the panel to the list.
            default: return std::nullopt;
          }
        }
      },
      v.history_state);
}

// All rows share one `now_ms`, so their times are worded against the same moment. `listed` points
// into the view's stored events, so a listing must not be used once apply_history_result has
// replaced them.
HistoryListing history_listing(const GraphView& v, std::int64_t now_ms) {
  HistoryListing l;
  l.now_ms = now_ms;
  l.expanded = v.expanded_line;
  auto* loaded = std::get_if<history::Loaded>(&v.history_state);
  if (!loaded) return l;
  l.listed = events_for_card(loaded->events, v.picked_card);
  // Names come from all events, not just the listed ones, so a pane named only in a filtered-out
  // event still gets its name.
  l.pane_names = runlog::collect_pane_names(loaded->events);
  l.machine_names = collect_machine_names(v.machines);
  return l;
}

HistoryRow history_row(const HistoryListing& l, std::size_t i) {
  // `i` is not checked here; callers must keep it below the number of listed events.
  const core::OrchEvent& e = *l.listed[i];
  HistoryRow r;
  r.id = e.id;
  r.time = runlog::format_event_time(e.ts, l.now_ms);
  // Other machines' words: no control reaches the shaper.
  r.parties = shown_text(runlog::handoff_label(e, l.pane_names, l.machine_names));
  r.kind = shown_text(runlog::event_kind_label(e));
  r.why = shown_text(e.why);
  r.what = shown_text(runlog::event_detail(e, l.now_ms));
  r.attachment = runlog::event_link(e);
  // An event without an `ok` value does not count as failed.
  r.failed = e.ok && !*e.ok;
  r.done = e.kind == "done";
  // Matching the id is not enough: only a typed line folds out, so other links stay on one line.
  r.expanded = l.expanded == e.id && std::holds_alternative<runlog::link::TypedLine>(r.attachment);
  return r;
}

// Words every row at once, unlike the panel, which asks for rows one at a time.
std::vector<HistoryRow> history_rows(const GraphView& v, std::int64_t now_ms) {
  auto l = history_listing(v, now_ms);
  std::vector<HistoryRow> rows;
  for (std::size_t i = 0; i < l.listed.size(); ++i) rows.push_back(history_row(l, i));
  return rows;
}

std::string history_runs_text(const GraphView& v) {
  // A static empty map lets the reference below bind to a lasting object without copying the
  // objectives. Until an answer is loaded, the runs are labelled without them.
  static const std::map<std::string, std::string> none;
  auto* loaded = std::get_if<history::Loaded>(&v.history_state);
  const auto& objectives = loaded ? loaded->runs : none;
  std::string out;
  for (const auto& run : v.history_runs) {
    if (!out.empty()) out += ", ";
    out += runlog_label(run, objectives);
  }
  return shown_text(out);
}

ui::Element history_tooltip(ui::AppWindow&) {
  return ui::text("What the runs here handed to whom, and when (kelm orch history)");
}

namespace {

// What the documents tab is asked to show for a row's attachment.
workspace::api::SentDocument sent_document(std::string doc, std::string sha256, const std::optional<runlog::Target>& target) {
  workspace::api::SentDocument sent{std::move(doc), std::move(sha256), {}};
  // Without a target, or with one of another kind, `copy` keeps its initial value.
  if (target) {
    if (auto* f = std::get_if<runlog::FileTarget>(&*target)) sent.copy = workspace::api::SentDocument::File{f->path};
    else if (auto* r = std::get_if<runlog::SentTarget>(&*target))
      sent.copy = workspace::api::SentDocument::RunCopy{r->run, r->sent};
  }
  return sent;
}

}  // namespace

void open_history_attachment(GraphView& v, const std::string& event_id, const runlog::EventLink& attachment, Cx& cx) {
  if (auto* d = std::get_if<runlog::link::Doc>(&attachment)) {
    cx.emit(OpenHandoffDocument{sent_document(d->doc, d->sha256, d->target)});
  } else if (auto* t = std::get_if<runlog::link::ToTarget>(&attachment)) {
    // There is no document id or hash to give here, so the request rests on the kept copy alone.
    cx.emit(OpenHandoffDocument{sent_document("", "", t->target)});
  } else if (std::holds_alternative<runlog::link::TypedLine>(attachment)) {
    // `expanded_line` holds one id, so a second click folds the line in and a click on another
    // line moves the fold there. This branch alone changes the view, hence the redraw.
    if (v.expanded_line == event_id) v.expanded_line.reset();
    else v.expanded_line = event_id;
    cx.notify();
  }
}

ui::Element render_graph_history(const GraphViewEntity& entity, const KeptGraph& kept, const Palette& p,
                                 ui::AppWindow& window) {
  // `v` serves this frame only; the click handlers run later and go through the weak handle.
  const GraphView& v = entity.read(window.app());
  auto weak = entity.downgrade();

  ui::Element header = head_row(0.5f, p);
  header.child(ui::text("History").grow(0).shrink(0).text_size(rems(0.875f)).text_color(color_of(p.text)));
  header.child(filling_text(history_runs_text(v), p.faint_text).id("graph-history-runs"));
  header.child(quiet_text_button("graph-history-close", "✕", p.faint_text, p)
                   .text_size(rems(0.75f))
                   .on_click(on_view(weak, [](GraphView& g, const ui::MouseEvent&, Cx& cx) { toggle_graph_history(g, cx); })));

  ui::Element panel = side_panel("graph-history", 340, p).child(std::move(header));

  if (v.picked_card) {
    ui::Element filter = head_row(0.375f, p);
    filter.child(filling_text(shown_text(fmt::format("Only {}", node_display_label(v, *v.picked_card))), p.text)
                     .id("graph-history-only"));
    // The Terminal button needs the picked card to be a pane of this machine with a window. The
    // window is fixed when the button is drawn, the session label is looked up at the click, and
    // the break keeps a repeated node from adding a second button.
    for (const auto& n : kept.nodes)
      if (n.id == *v.picked_card && n.kind == "pane" && n.machine.empty() && n.window) {
        filter.child(quiet_text_button("graph-history-open", "Terminal", p.muted_text, p)
                         .on_click(on_view(weak, [id = n.id, w = *n.window](GraphView& g, const ui::MouseEvent& m, Cx& cx) {
                           cx.emit(OpenPaneTerminal{node_session_label(g, id), id, w, bool(m.mods & ui::mod_alt)});
                         })));
        break;
      }
    filter.child(quiet_text_button("graph-history-all", "Show all", p.muted_text, p)
                     .on_click(on_view(weak, [](GraphView& g, const ui::MouseEvent&, Cx& cx) { show_all_history(g, cx); })));
    panel.child(std::move(filter));
  }

  auto* loaded = std::get_if<history::Loaded>(&v.history_state);
  // The hint shows only while there are events to narrow down and no card is picked.
  if (!v.picked_card && loaded && !loaded->events.empty())
    panel.child(ui::text("Pick a card to see only its events.")
                    .with([](ui::Style& s) { s.padding = {rems(0.25f), rems(0.75f), rems(0.25f), rems(0.75f)}; })
                    .text_size(rems(0.75f))
                    .text_color(color_of(p.faint_text)));

  if (auto status = history_status(v)) {
    // The message box takes the same id and the same flexible space as the list it stands in for.
    panel.child(ui::div()
                    .id("graph-history-list")
                    .grow(1)
                    .shrink(1)
                    .basis(px(0))
                    .min_h(px(0))
                    .flex_col()
                    .child(history_message(status->text, status->danger ? p.error_text : p.muted_text)
                               .id("graph-history-status")));
    return panel;
  }
  // Shared because the list's closure keeps the listing after this function returns and words rows
  // from it on demand.
  auto listing = std::make_shared<HistoryListing>(history_listing(v, wall_now_ms()));
  // Must run before the list is built, so that the row count and the fold match this listing.
  sync_history_list(*v.history_list, *listing);
  ui::Element list = ui::list(window, "graph-history-list", v.history_list->rows,
                              [weak, listing, p](std::size_t i) -> std::optional<ui::Element> {
                                // The guard history_row relies on: an index past the listed events
                                // gives no row.
                                if (i >= listing->listed.size()) return std::nullopt;
                                return history_row_element(history_row(*listing, i), i, p, weak);
                              });
  panel.child(std::move(list).grow(1).shrink(1).basis(px(0)).min_h(px(0)));
  return panel;
}

}  // namespace varlith::graph
