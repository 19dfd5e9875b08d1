// The graph page's clicks that are not its geometry: a card's click, the
// selection the details pane shows with the conversation it may embed, the
// details pane's terminals, and the history panel's toggles.
#include "desktop/app/views/graph/cards.hpp"
#include "desktop/app/views/graph/graph_view.hpp"

namespace varlith::graph {

namespace {


// True only when a details view exists and belongs to this id. Selecting the same card again then
// keeps its conversation instead of building another.
bool made_for(const GraphView& v, const std::string& id) { return v.details_view && v.details_view->id == id; }

// The factory may be unset, in which case there is no conversation to embed. The window is filled
// in here, so callers leave it out of their requests.
std::optional<Conversation> make_conversation(GraphView& v, ConversationRequest req, Cx& cx) {
  if (!v.conversations) return std::nullopt;
  req.window = v.window;
  return v.conversations(req, cx.app());
}

}  // namespace

void on_card_click(GraphView& v, const GraphNode& node, const std::string& session_label, bool alt, Cx& cx) {
  // A press that moved the card doesn't count as a click: selection, pick and terminals stay as
  // they were.
  if (v.card_moved) return;
  v.clicked_card = node.id;
  // With the history open a click picks the card instead of selecting it, and a second click on
  // the same card drops the pick. Otherwise a pane with a window opens its terminal, and the rest,
  // panes without a window included, are selected.
  if (v.history_open) {
    if (v.picked_card == node.id) v.picked_card.reset();
    else v.picked_card = node.id;
  } else if (node.kind == "pane" && node.window) {
    clear_graph_selection(v);
    if (!node.machine.empty()) cx.emit(OpenRemoteWindow{node.machine, node.session, *node.window});
    else cx.emit(OpenPaneTerminal{session_label, node.id, *node.window, alt});
  } else {
    select_graph_node(v, node, cx);
  }
  cx.notify();
}

void select_graph_node(GraphView& v, const GraphNode& node, Cx& cx) {
  v.selected_node = node.id;
  if (made_for(v, node.id)) return;
  v.details_view.reset();
  // From here on the selection stands without a conversation unless the card is a subagent of this
  // machine and the agent's version has chat for subagents.
  if (!node.machine.empty()) return;
  if (!v.agent_version || v.agent_version->chatSubagents == 0 || node.kind != "subagent") return;
  // A subagent's id is its parent's id, a slash and its own part: with the parent "%4", "%4/a7"
  // asks for "a7". An id of another shape gets no conversation.
  const std::string prefix = node.parent + "/";
  if (!node.id.starts_with(prefix)) return;
  ConversationRequest req{v.connector, node.parent, node.id.substr(prefix.size()), false, v.agent_version->streamWs != 0};
  if (auto c = make_conversation(v, std::move(req), cx)) v.details_view = GraphView::DetailsView{node.id, std::move(*c)};
}

void select_graph_node_by_id(GraphView& v, const std::string& id, Cx& cx) {
  const GraphNode* found = first_model_node(v, id);
  if (!found) return;
  // A copy, so that the steps below, which change the view, don't rest on a pointer into its
  // model.
  const GraphNode node = *found;
  if (node.kind != "pane") {
    select_graph_node(v, node, cx);
  } else {
    // Unlike a click on its card, selecting a pane by id opens no terminal but shows the pane in
    // the details.
    v.selected_node = id;
    if (!made_for(v, id)) {
      v.details_view.reset();
      if (node.machine.empty() && v.agent_version && v.agent_version->chat != 0) {
        // The agent's chat number works in steps: 0 gives no conversation, 1 gives one with the
        // fourth field false, and 2 or more sets that field.
        ConversationRequest req{v.connector, id, {}, v.agent_version->chat > 1, v.agent_version->streamWs != 0};
        if (auto c = make_conversation(v, std::move(req), cx)) v.details_view = GraphView::DetailsView{id, std::move(*c)};
      }
    }
  }
  cx.notify();
}

void clear_graph_selection(GraphView& v) {
  v.selected_node.reset();
  v.details_view.reset();
}

void toggle_graph_history(GraphView& v, Cx& cx) {
  v.history_open = !v.history_open;
  // The pick is dropped on opening and on closing, so the history starts unfiltered each time.
  // Only opening clears the selection and fetches.
  v.picked_card.reset();
  if (v.history_open) {
    clear_graph_selection(v);
    start_history_fetch(v, cx);
  }
  cx.notify();
}

void show_all_history(GraphView& v, Cx& cx) {
  v.picked_card.reset();
  cx.notify();
}

void open_own_terminal(GraphView& v, std::string session_label, std::string pane, std::int64_t window, bool alt, Cx& cx) {
  clear_graph_selection(v);
  cx.emit(OpenPaneTerminal{std::move(session_label), std::move(pane), window, alt});
  cx.notify();
}

// A machine slug decides the route: with one the window is opened remotely, and neither the pane
// nor alt is passed on; without one it is a pane's terminal on this machine.
void open_parent_terminal(GraphView& v, const ParentTarget& t, bool alt, Cx& cx) {
  clear_graph_selection(v);
  if (!t.machine_slug.empty()) cx.emit(OpenRemoteWindow{t.machine_slug, t.session, t.window});
  else cx.emit(OpenPaneTerminal{t.session, t.pane, t.window, alt});
  cx.notify();
}

}  // namespace varlith::graph
