#pragma once
// The history panel beside the canvas: the runs shown, the card it is
// narrowed to, and one row per handoff, newest first, or the one line that
// says why there are none. Everything is derived from the view's stored
// answer on every frame.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/graph/runlog.hpp"
#include "desktop/app/views/graph/geometry.hpp"
#include "desktop/app/views/graph/graph_view.hpp"

namespace varlith::graph {

// The events walked from the last to the first; with a card only those from
// or to it (an empty card keeps none).
std::vector<const core::OrchEvent*> events_for_card(const std::vector<core::OrchEvent>& events,
                                                    const std::optional<std::string>& card);
// Slug → name, a later row winning.
runlog::Names collect_machine_names(const std::vector<MachineAgents>& machines);

// The line the list shows instead of rows; none when it shows rows.
struct HistoryStatus {
  std::string text;
  bool danger = false;
  bool operator==(const HistoryStatus&) const = default;
};
std::optional<HistoryStatus> history_status(const GraphView& v);

struct HistoryRow {
  std::string id, time, parties, kind, why, what;
  runlog::EventLink attachment;
  bool failed = false, done = false, expanded = false;
};
// The listed events and what their rows need of the whole history, made
// once a frame; a row is worded only when it is drawn.
struct HistoryListing {
  std::vector<const core::OrchEvent*> listed;
  runlog::Names pane_names, machine_names;
  std::int64_t now_ms = 0;
  std::optional<std::string> expanded;
};
HistoryListing history_listing(const GraphView& v, std::int64_t now_ms);
HistoryRow history_row(const HistoryListing& l, std::size_t i);
// Every listed row, as the panel draws them at `now_ms`.
std::vector<HistoryRow> history_rows(const GraphView& v, std::int64_t now_ms);
// The runs asked for, each by its label, joined with ", ".
std::string history_runs_text(const GraphView& v);

ui::Element history_tooltip(ui::AppWindow& window);
ui::Element render_graph_history(const GraphViewEntity& view, const KeptGraph& kept, const Palette& p,
                                 ui::AppWindow& window);

// A row's click: a document or kept copy asks the owner to open it, a typed
// line folds out or in, anything else does nothing.
void open_history_attachment(GraphView& v, const std::string& event_id, const runlog::EventLink& attachment, Cx& cx);

}  // namespace varlith::graph
