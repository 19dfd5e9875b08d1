#include <nlohmann/json.hpp>

#include "desktop/app/workspace/seams/seams.hpp"

namespace varlith::workspace::seams {

namespace {

// `call open_tab KIND [JSON]`: a side tab opened as the workspace's own
// callers open one, the kind as the saved tabs name it and JSON the rest of
// the line: "machine" ("local" or {"slug","name"}), "session", "pane",
// "window", "path".
std::optional<std::string> open_tab_call(ui::App& app, const ui::test::CommandLine& line) {
  if (line.arg(0) != "open_tab" || line.arg_count() < 2) return std::nullopt;
  auto j = nlohmann::json::parse(line.arg_count() >= 3 ? line.from_word(3) : "{}", nullptr, false);
  if (!j.is_object()) return "the arguments are not a JSON object";
  api::ItemArgs args;
  if (j.contains("machine") && j["machine"].is_object())
    args.machine = RemoteTarget{j["machine"].value("slug", ""), j["machine"].value("name", "")};
  const std::string kind = line.arg(1);
  if (kind == "graph" || kind == "changes") args.scope = j.value("session", "");
  else if (kind == "diff") args.scope = j.value("pane", "");
  else if (kind == "doc") args.scope = j.value("path", "");
  if (kind == "vault") args.root = j.value("path", "");
  if (j.contains("window") && j["window"].is_number_integer()) args.window_index = j["window"].get<std::int64_t>();
  if (!api::find_item_kind(app, kind)) return "no kind of tab is named " + kind;
  const api::ItemKey k = api::item_key(app, kind, args);
  auto windows = app.windows();
  auto e = windows.empty() ? std::nullopt : workspace_of(app, windows[0]);
  if (!e) return "no workspace";
  e->update(app, [&](Workspace& ws, Cx& cx) { open_tab_for(ws, k, cx); });
  return std::string();
}

// Each tab's kind with what makes it that tab: the machine and the kind's
// own fields ("session", "pane", "window", "path"), and a graph's scope.
ordered_json tab_kinds_json(const PaneGroup& group) {
  ordered_json out = ordered_json::array();
  for (auto& tab : group.tabs) {
    const api::ItemKey& k = tab.id.key;
    ordered_json j = {{"kind", k.kind}};
    if (k.machine) j["machine"] = machine_json(*k.machine);
    if (k.scope) j[k.kind == "diff" ? "pane" : k.kind == "doc" ? "path" : "session"] = *k.scope;
    if (k.window) j["window"] = *k.window;
    if (k.root) j["path"] = k.root->string();
    if (auto* side = std::get_if<SideItem>(&tab.content); side && k.kind == "graph")
      j["scope"] = side->window ? ordered_json(*side->window) : ordered_json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

void add_tabs_seams(Seams& s) {
  s.workspace_state.push_back([](const Workspace& ws, ordered_json& state) { state["tab_kinds"] = tab_kinds_json(ws.group); });
  s.calls.push_back([&s](const std::vector<std::string>&, const ui::test::CommandLine& line) {
    return open_tab_call(s.app, line);
  });
  // As a terminal's "Review ghost shells" asks: the tab opens at the next frame.
  s.calls.push_back([&s](const std::vector<std::string>& a, const ui::test::CommandLine&) -> std::optional<std::string> {
    if (a.size() != 2 || a[0] != "ghosts_request" || a[1] != "local") return std::nullopt;
    s.with_workspace([](Workspace& ws, Cx& cx) {
      ws.group.ghosts_request = LocalTarget{};
      cx.notify();
    });
    return std::string();
  });
}

}  // namespace varlith::workspace::seams
