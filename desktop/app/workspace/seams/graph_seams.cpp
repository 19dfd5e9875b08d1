#include <nlohmann/json.hpp>

#include "desktop/app/views/graph/item.hpp"
#include "desktop/app/workspace/seams/seams.hpp"

namespace varlith::workspace::seams {

namespace {

namespace g = varlith::graph;
using nlohmann::json;

// The graph the request comes from: the active tab's, else the first
// graph tab's (so a request can find a terminal tab in front).
std::optional<g::GraphViewEntity> graph_of(const Workspace& ws) {
  std::vector<std::size_t> order;
  if (ws.active) order.push_back(*ws.active);
  for (std::size_t i = 0; i < ws.tabs.size(); i++) order.push_back(i);
  for (std::size_t i : order)
    if (i < ws.tabs.size())
      if (auto* side = std::get_if<SideItem>(&ws.tabs[i].content))
        if (auto view = g::graph_view_of(side->item)) return view;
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
  if (event == "ShowAllSessions") emit(g::ShowAllSessions{});
  else if (event == "ScopeChanged") emit(g::ScopeChanged{window_of(j)});
  else if (event == "OpenPaneTerminal")
    emit(g::OpenPaneTerminal{j.value("session", ""), j.value("pane", ""), window, j.value("alt", false)});
  else if (event == "OpenRemoteWindow") emit(g::OpenRemoteWindow{j.value("slug", ""), j.value("session", ""), window});
  else if (event == "ReleaseElsewhere") emit(g::ReleaseElsewhere{j.value("parent", ""), j.value("node", "")});
  else if (event == "ShowChanges") emit(g::ShowChanges{j.value("pane", "")});
  else if (event == "OpenHandoffDocument") {
    workspace::api::SentDocument doc{{}, {}, {}};
    doc.id = j.value("id", "");
    doc.sha256 = j.value("sha256", "");
    if (j.contains("file")) doc.copy = workspace::api::SentDocument::File{j.value("file", "")};
    else if (j.contains("run")) doc.copy = workspace::api::SentDocument::RunCopy{j.value("run", ""), j.value("sent", "")};
    emit(g::OpenHandoffDocument{std::move(doc)});
  } else {
    return "no graph request is named " + event;
  }
  return std::nullopt;
}

// `call graph_event JSON`: {"event": NAME, and the request's fields}, sent
// from the graph tab as its view sends it, and carried out once settled.
std::optional<std::string> graph_event_call(Seams& s, const ui::test::CommandLine& line) {
  if (line.arg(0) != "graph_event") return std::nullopt;
  auto j = json::parse(line.arg_count() >= 2 ? line.from_word(2) : "", nullptr, false);
  if (!j.is_object()) return "the request is not a JSON object";
  auto e = s.workspace();
  if (!e) return "no workspace";
  auto view = graph_of(e->read(s.app));
  if (!view) return "no graph tab";
  std::optional<std::string> error;
  view->update(s.app, [&](g::GraphView&, g::Cx& cx) {
    error = emit_named(j, [&](auto request) { cx.emit(std::move(request)); });
  });
  if (error) return error;
  settle(s.exec);
  return std::string();
}

}  // namespace

void add_graph_seams(Seams& s) {
  s.calls.push_back([&s](const std::vector<std::string>&, const ui::test::CommandLine& line) {
    return graph_event_call(s, line);
  });
}

}  // namespace varlith::workspace::seams
