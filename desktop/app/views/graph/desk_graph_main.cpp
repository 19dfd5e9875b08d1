// desk-graph graph [--session S] [--window N] [--label L] [--remote SLUG]:
// one graph view of this machine's agent (or, with --remote, of the
// account's machine of that slug, opened on the control plane) in an active 1280×800 window of the headless
// platform on a manual clock, driven by commands on standard input
// (ui/test/view_commands.hpp, and `state`, `drop`, `wheel`, `call`); each is
// answered by its lines, then {"done":WORD}. The view's requests to its
// owner print {"event":NAME}.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/runlog_label.hpp"
#include "desktop/app/shell/words.hpp"
#include "desktop/app/views/graph/adoption.hpp"
#include "desktop/app/views/graph/cards.hpp"
#include "desktop/app/views/graph/geometry.hpp"
#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/app/views/graph/history_panel.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/online/control.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/ui/test/view_commands.hpp"

using nlohmann::ordered_json;
using namespace varlith;
using namespace varlith::graph;
using ui::test::CommandLine;

namespace {

ordered_json opt(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// The rows the history panel lists, as it words them now.
ordered_json history_json(const GraphView& v) {
  ordered_json rows = ordered_json::array();
  for (const auto& r : history_rows(v, wall_now_ms()))
    rows.push_back({{"time", r.time}, {"parties", r.parties}, {"kind", r.kind}, {"what", r.what}});
  return rows;
}

ordered_json state_json(const GraphView& v) {
  ordered_json positions = ordered_json::object();
  for (auto& [id, p] : v.card_positions) positions[id] = {p.x, p.y};
  ordered_json nodes = ordered_json::array();
  if (v.model)
    for (auto& n : v.model->nodes) nodes.push_back({{"id", n.id}, {"label", n.label}, {"state", n.state}});
  ordered_json edges = ordered_json::array();
  if (v.model)
    for (auto& e : v.model->edges) edges.push_back({{"from", e.from}, {"to", e.to}, {"kind", e.kind}});
  return {{"machine_label", v.machine_label},
          {"session_name", v.session_name},
          {"window_scope", v.window_scope ? ordered_json(*v.window_scope) : ordered_json(nullptr)},
          {"graph_error", opt(v.graph_error)},
          {"nodes", nodes},
          {"edges", edges},
          {"card_positions", positions},
          {"zoom", v.zoom},
          {"pan", {v.pan.x, v.pan.y}},
          {"fit_pending", v.fit_pending},
          {"agent_version", v.agent_version ? ordered_json(v.agent_version->version) : ordered_json(nullptr)},
          {"title", graph_title(v)},
          {"selected_node", opt(v.selected_node)},
          {"details_view", v.details_view ? ordered_json(v.details_view->id) : ordered_json(nullptr)},
          {"clicked_card", opt(v.clicked_card)},
          {"history_open", v.history_open},
          {"picked_card", opt(v.picked_card)},
          {"drop_target", opt(v.drop_target)},
          {"drop_hint", v.drop_hint ? ordered_json{{"text", v.drop_hint->text}, {"adoptable", v.drop_hint->adoptable}}
                                    : ordered_json(nullptr)},
          {"role_editor", v.role_editor ? ordered_json{{"pane", v.role_editor->pane}, {"name", v.role_editor->name}}
                                        : ordered_json(nullptr)},
          {"history_open", v.history_open},
          {"history_runs", v.history_runs},
          {"history_state", std::visit([](const auto& h) -> std::string {
             using H = std::decay_t<decltype(h)>;
             if constexpr (std::is_same_v<H, history::Reading>) return "Reading";
             else if constexpr (std::is_same_v<H, history::Failed>) return "Failed: " + h.text;
             else if constexpr (std::is_same_v<H, history::NotGiven>) return "NotGiven";
             else if constexpr (std::is_same_v<H, history::NoHistoryCommand>) return "NoHistoryCommand";
             else return "Loaded";
           }, v.history_state)},
          {"history", history_json(v)},
          {"history_status", [&] {
             auto st = history_status(v);
             return st ? ordered_json(st->text) : ordered_json(nullptr);
           }()},
          {"flash", v.flash ? ordered_json{{"text", v.flash->text}, {"ok", v.flash->ok}} : ordered_json(nullptr)},
          {"kept", layout_key(v)}};
}

std::vector<GraphNode> nodes_of(const nlohmann::json& a) {
  std::vector<GraphNode> out;
  for (auto& n : a.value("nodes", nlohmann::json::array())) {
    GraphNode g;
    g.id = n.is_string() ? n.get<std::string>() : n.value("id", "");
    out.push_back(std::move(g));
  }
  return out;
}
std::vector<GraphEdge> edges_of(const nlohmann::json& a) {
  std::vector<GraphEdge> out;
  for (auto& e : a.value("edges", nlohmann::json::array()))
    out.push_back({e.value("from", ""), e.value("to", ""), e.value("kind", "orch")});
  return out;
}

// The pure functions, by name, with their arguments as one JSON object.
std::optional<ordered_json> call(const std::string& op, const nlohmann::json& a, std::string& err) {
  auto point = [](const nlohmann::json& p) { return ui::Point{p.at(0).get<float>(), p.at(1).get<float>()}; };
  auto size = [](const nlohmann::json& s) { return ui::Size{s.at(0).get<float>(), s.at(1).get<float>()}; };
  auto zp = [](const ZoomPan& z) { return ordered_json{{"zoom", z.zoom}, {"pan", {z.pan.x, z.pan.y}}}; };
  if (op == "fit") {
    std::vector<CardBox> boxes;
    for (auto& c : a.value("cards", nlohmann::json::array())) boxes.push_back({point(c["at"]), c.value("height", 74.0f)});
    auto f = fit(boxes, size(a["viewport"]));
    return f ? zp(*f) : ordered_json(nullptr);
  }
  if (op == "zoom") {
    ZoomPan z{a.value("zoom", 1.0f), a.contains("pan") ? point(a["pan"]) : ui::Point{}};
    ordered_json steps = ordered_json::array();
    for (int i = 0; i < a.value("steps", 1); ++i) steps.push_back(zp(z = zoom_step(z, a.value("factor", 1.25f), size(a["viewport"]))));
    return steps;
  }
  if (op == "layout") {
    auto nodes = nodes_of(a);
    auto l = layout_nodes(nodes, edges_of(a));
    ordered_json out = ordered_json::object();
    for (auto& n : nodes) {
      auto at = node_point(n.id, {}, l, a.value("tallest", 74.0f));
      out[n.id] = {{"slot", l[n.id].slot}, {"depth", l[n.id].depth}, {"x", at->x}, {"y", at->y}};
    }
    return out;
  }
  if (op == "adoption_refusal_reason") {
    Graph g;
    g.nodes = nodes_of(a);
    g.edges = edges_of(a);
    auto why = adoption_refusal_reason(a.value("dragged", ""), a.value("target", ""), g);
    if (!why) return ordered_json(nullptr);
    return ordered_json{{"code", int(*why)},
                        {"text", adoption_refusal_text(*why, a.value("dragged", ""), a.value("target", ""))}};
  }
  if (op == "adoption_result_text") {
    core::orch::Adopted answer;
    if (a.contains("told")) answer.told = a["told"].get<std::unordered_map<std::string, std::string>>();
    return adoption_result_text(answer, a.value("coordinator", ""), a.value("coordinator_name", ""),
                                a.value("worker", ""), a.value("worker_name", ""));
  }
  // The run log's, an event given as kelm writes it.
  auto event = [&]() -> core::OrchEvent {
    auto e = core::decode_orch_event(a.value("event", nlohmann::json::object()).dump());
    if (!e) throw std::invalid_argument(e.error().text());
    return *e;
  };
  auto names = [&](const char* key) { return a.value(key, runlog::Names{}); };
  if (op == "event_detail") return runlog::event_detail(event(), a.value("now", std::int64_t(0)));
  if (op == "event_kind_label") return runlog::event_kind_label(event());
  if (op == "handoff_label") return runlog::handoff_label(event(), names("pane_names"), names("machine_names"));
  if (op == "party_label")
    return runlog::party_label(a.value("pane", ""), a.value("name", ""),
                               a.contains("machine") ? std::optional<std::string>(a["machine"].get<std::string>())
                                                     : std::nullopt,
                               names("pane_names"), names("machine_names"));
  if (op == "format_event_time")
    return runlog::format_event_time(a.value("at", std::int64_t(0)), a.value("now", std::int64_t(0)));
  if (op == "runlog_label") return runlog_label(a.value("run", ""), names("objectives"));
  if (op == "elapsed_text") return elapsed_text(a.value("at", std::int64_t(0)), a.value("now", std::int64_t(0)));
  if (op == "state_label") return state_label(a.value("state", ""));
  err = "unknown function " + op;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [] {
    std::fprintf(stderr, "usage: desk-graph graph [--session S] [--window N] [--label L] [--remote SLUG]\n");
    return 2;
  };
  if (args.empty() || args[0] != "graph") return usage();
  std::string session, label = "This machine", remote;
  std::optional<std::int64_t> window_scope;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--session") session = args[i + 1];
    else if (args[i] == "--label") label = args[i + 1];
    else if (args[i] == "--window") window_scope = std::stoll(args[i + 1]);
    else if (args[i] == "--remote") remote = args[i + 1];
    else return usage();
  }
  open_log(core::varlith_home() / "desktop");

  ui::test::TestApp t;
  kit::init(t.app);
  std::optional<GraphViewEntity> view;
  ui::AppWindow& window = t.open(
      [&](ui::AppWindow& w) {
        ui::Element root = ui::div().size(ui::pct(100), ui::pct(100)).flex_col();
        if (view) root.child(render_graph_page(*view, w));
        return root;
      },
      {1280, 800});
  window.on_focus(true);
  core::Connector connector = remote.empty() ? core::local_connector()
                                             : core::target_connector(core::new_remote_target_cache(),
                                                                      core::state::RemoteTarget{remote, label});
  view = new_graph_view(label, session, window_scope, connector, t.app, t.exec, &window);
  view->update(t.app, [local = remote.empty()](GraphView& v, Cx&) { v.is_local = local; });
  auto say_event = [](const char* name) {
    return [name](const void*, ui::App&) { ui::test::ViewDriver::say({{"event", name}}); };
  };
  auto all = t.app.subscribe_raw(view->id(), typeid(ShowAllSessions), say_event("ShowAllSessions"));
  auto scope = t.app.subscribe_raw(view->id(), typeid(ScopeChanged), say_event("ScopeChanged"));
  auto pane_terminal = t.app.subscribe_raw(view->id(), typeid(OpenPaneTerminal), [](const void* e, ui::App&) {
    const auto& o = *static_cast<const OpenPaneTerminal*>(e);
    ui::test::ViewDriver::say(
        {{"event", "OpenPaneTerminal"}, {"session", o.session}, {"pane", o.pane}, {"window", o.window}, {"alt", o.alt}});
  });
  auto remote_window = t.app.subscribe_raw(view->id(), typeid(OpenRemoteWindow), [](const void* e, ui::App&) {
    const auto& o = *static_cast<const OpenRemoteWindow*>(e);
    ui::test::ViewDriver::say(
        {{"event", "OpenRemoteWindow"}, {"machine_slug", o.machine_slug}, {"session", o.session}, {"window", o.window}});
  });
  auto elsewhere = t.app.subscribe_raw(view->id(), typeid(ReleaseElsewhere), [](const void* e, ui::App&) {
    const auto& o = *static_cast<const ReleaseElsewhere*>(e);
    ui::test::ViewDriver::say({{"event", "ReleaseElsewhere"}, {"parent", o.parent}, {"node", o.node}});
  });
  auto changes = t.app.subscribe_raw(view->id(), typeid(ShowChanges), [](const void* e, ui::App&) {
    ui::test::ViewDriver::say({{"event", "ShowChanges"}, {"pane", static_cast<const ShowChanges*>(e)->pane}});
  });

  auto handoff = t.app.subscribe_raw(view->id(), typeid(OpenHandoffDocument), [](const void* e, ui::App&) {
    const auto& o = *static_cast<const OpenHandoffDocument*>(e);
    ordered_json copy = nullptr;
    using Sent = workspace::api::SentDocument;
    if (auto* f = std::get_if<Sent::File>(&o.doc.copy)) copy = {{"file", f->path}};
    else if (auto* r = std::get_if<Sent::RunCopy>(&o.doc.copy)) copy = {{"run", r->run}, {"sent", r->file}};
    ui::test::ViewDriver::say({{"event", "OpenHandoffDocument"}, {"doc", o.doc.id}, {"sha256", o.doc.sha256}, {"copy", copy}});
  });

  ui::test::ViewDriver driver{t, window, [] { return workspace::api::view_jobs_in_flight(); }};
  driver.settle();
  ui::test::CommandTable table;
  driver.add_to(table);
  table.add("state", "", 0, 0, [&](const CommandLine&) {
    t.run_until_idle();
    ui::test::ViewDriver::say({{"state", state_json(view->read(t.app))}});
    return std::string();
  });
  table.add("drop", "ID ON_ID", 2, 2, [&](const CommandLine& l) -> std::string {
    t.run_until_idle();
    if (!t.drag(l.arg(0), l.arg(1), &window)) return "no element " + l.arg(0) + " or " + l.arg(1);
    driver.settle();
    return {};
  });
  table.add("wheel", "ID DX DY [ctrl]", 3, 4, [&](const CommandLine& l) -> std::string {
    t.run_until_idle();
    const ui::FrameNode* at = nullptr;
    for (const ui::FrameNode& n : window.nodes())
      if (n.element->id_ == l.arg(0)) at = &n;
    if (!at) return "no element " + l.arg(0);
    ui::ScrollEvent e;
    e.position = {at->element->bounds.x + at->element->bounds.w / 2, at->element->bounds.y + at->element->bounds.h / 2};
    e.pixels = {std::stof(l.arg(1)), std::stof(l.arg(2))};
    e.precise = true;
    if (l.arg(3) == "ctrl") e.mods = ui::mod_control;
    t.platform.send_scroll(0, e);
    driver.settle();
    return {};
  });
  table.add("call", "FUNCTION JSON", 1, ui::test::kAnyCount, [&](const CommandLine& l) -> std::string {
    auto a = nlohmann::json::parse(l.arg_count() >= 2 ? l.after_word(1) : "{}", nullptr, false);
    if (!a.is_object()) return "the arguments are not a JSON object";
    std::string err;
    std::optional<ordered_json> r;
    try {
      r = call(l.arg(0), a, err);
    } catch (const std::exception& x) {
      return std::string("bad argument: ") + x.what();
    }
    if (!r) return err;
    ui::test::ViewDriver::say({{"result", *r}});
    return {};
  });
  driver.run(table);
  return 0;
}
