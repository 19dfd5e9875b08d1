#include "desktop/app/views/graph/graph_seams.hpp"

#include <nlohmann/json.hpp>

#include "desktop/app/views/graph/item.hpp"

namespace varlith::graph {

namespace {

using nlohmann::json;

// The graph the request comes from: the active tab's, else the first
// graph tab's (so a request can find a terminal tab in front).
std::optional<GraphViewEntity> graph_of(const std::vector<workspace::api::ItemHandle>& items) {
  for (const auto& item : items)
    if (auto view = graph_view_of(item)) return view;
  return std::nullopt;
}

std::optional<std::int64_t> window_of(const json& j) {
  if (j.contains("window") && j["window"].is_number_integer()) return j["window"].get<std::int64_t>();
  return std::nullopt;
}

// The request the JSON names, as the graph view emits it.
template <class Emit>
std::optional<std::string> emit_named(const json& j, Emit emit) {
  const std::string event = j.value("event", "");
  const std::int64_t window = window_of(j).value_or(0);
  if (event == "ShowAllSessions") emit(ShowAllSessions{});
  else if (event == "ScopeChanged") emit(ScopeChanged{window_of(j)});
  else if (event == "OpenPaneTerminal")
    emit(OpenPaneTerminal{j.value("session", ""), j.value("pane", ""), window, j.value("alt", false)});
  else if (event == "OpenRemoteWindow") emit(OpenRemoteWindow{j.value("slug", ""), j.value("session", ""), window});
  else if (event == "ReleaseElsewhere") emit(ReleaseElsewhere{j.value("parent", ""), j.value("node", "")});
  else if (event == "ShowChanges") emit(ShowChanges{j.value("pane", "")});
  else if (event == "OpenHandoffDocument") {
    workspace::api::SentDocument doc{{}, {}, {}};
    doc.id = j.value("id", "");
    doc.sha256 = j.value("sha256", "");
    if (j.contains("file")) doc.copy = workspace::api::SentDocument::File{j.value("file", "")};
    else if (j.contains("run")) doc.copy = workspace::api::SentDocument::RunCopy{j.value("run", ""), j.value("sent", "")};
    emit(OpenHandoffDocument{std::move(doc)});
  } else {
    return "no graph request is named " + event;
  }
  return std::nullopt;
}

// `call graph_event JSON`: {"event": NAME, and the request's fields}, sent
// from the graph tab as its view sends it, and carried out once settled.
std::optional<std::string> graph_event_call(workspace::api::seams::Host& s, const ui::test::CommandLine& line) {
  if (line.arg(0) != "graph_event") return std::nullopt;
  auto j = json::parse(line.arg_count() >= 2 ? line.from_word(2) : "", nullptr, false);
  if (!j.is_object()) return "the request is not a JSON object";
  if (!s.has_workspace()) return "no workspace";
  auto view = graph_of(s.items());
  if (!view) return "no graph tab";
  std::optional<std::string> error;
  view->update(s.app, [&](GraphView&, Cx& cx) {
    error = emit_named(j, [&](auto request) { cx.emit(std::move(request)); });
  });
  if (error) return error;
  s.settle();
  return std::string();
}

}  // namespace

void add_graph_seams(workspace::api::seams::Host& s) {
  s.calls.push_back([&s](const std::vector<std::string>&, const ui::test::CommandLine& line) {
    return graph_event_call(s, line);
  });
}

}  // namespace varlith::graph
