#pragma once
// Operations over decoded records that decide which of them a view or
// job goes on with, and in which order. No state, no input or output.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/docs.hpp"
#include "desktop/core/records/graph.hpp"

namespace varlith::core::records {

// The panes of one window of one session whose agent the chat supports, in
// their order; the others are dropped. Texts compare byte for byte.
std::vector<agents::AgentPane> keep_window_chat_panes(std::vector<agents::AgentPane> panes, std::string_view session,
                                                      std::int64_t window, const std::vector<std::string>& kinds);

// The input of the UI-mode task of one terminal view: its own copies of the
// local agent's record and socket, so the tasks share nothing.
template <class AgentRecord>
struct UiModeTaskInput {
  AgentRecord agent;
  std::string socket;
  std::string session;    // the session the view shows
  std::string client_id;  // the view's own session is session + "__" + client_id
  bool classic = false;   // give the session back tmux's own status bar and mouse
};
template <class AgentRecord>
UiModeTaskInput<AgentRecord> build_job_item(const AgentRecord& agent, const std::string& socket,
                                            std::pair<std::string, std::string> view, bool classic) {
  return {agent, socket, std::move(view.first), std::move(view.second), classic};
}

// The runs of the nodes drawn for this machine, in node order, repeats kept.
std::vector<std::string> collect_node_runs(const std::vector<graph::GraphNode>& nodes);

// One node of the documents view's folder tree; `docs` are positions in the
// view's list of DocMeta.
struct DocFolder {
  std::string path, name;
  std::vector<DocFolder> folders;
  std::vector<std::uint64_t> docs;
};
// At every depth: folders by lower-cased name, documents by lower-cased
// title then newest first; both stable, keys compared as UTF-8 bytes.
void sort_rows_then_index(DocFolder& folder, const std::vector<docs::DocMeta>& docs);
// The documents' rule of that sort: whether the document at position a
// comes before the one at b (lower-cased title ascending, then the larger
// createdAt first).
bool folder_doc_order(const std::vector<docs::DocMeta>& docs, std::uint64_t a, std::uint64_t b);
// The positions sorted stably in folder_doc_order, each title lower-cased
// once rather than at every comparison.
void sort_folder_docs(const std::vector<docs::DocMeta>& docs, std::vector<std::uint64_t>& positions);

// The `to` of every "orch" edge whose `from` is the node, in edge order,
// repeats kept; ids and the kind compare byte for byte.
std::vector<std::string> direct_workers_of(const graph::Graph& graph, std::string_view node);

// Full Unicode lower-casing (a character may become several; a final
// capital sigma becomes the final small sigma).
std::string lowercase_full(std::string_view text);

}  // namespace varlith::core::records
