// desk-workspace's reads of the window: the workspace's state, the element tree, windows, layouts, the clipboard, the file chooser and prompts.
#include <fmt/format.h>

#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/seams/seams.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace varlith::workspace::seams {

using ui::test::CommandLine;
using ui::test::kAnyCount;


namespace {

// Recurses from the root: a leaf writes its id and nothing else, a split writes its direction,
// ratios and children in the order it holds them. A split of leaves 1 and 2 gives children
// [{"leaf": 1}, {"leaf": 2}].
ordered_json layout_json(const SplitNode& n) {
  if (n.leaf) return {{"leaf", *n.leaf}};
  ordered_json kids = ordered_json::array();
  for (auto& c : n.children) kids.push_back(layout_json(c));
  return {{"vertical", n.vertical}, {"ratios", n.ratios}, {"children", kids}};
}

// "{machine}/{session}" of each graph kept, the machine "local" or its slug.
ordered_json session_graphs_json(const Workspace& ws, const ui::App& app) {
  ordered_json out = ordered_json::array();
  for (auto& [key, graph] : ws.model.graphs.read(app).graphs)
    out.push_back((is_local(key.first) ? std::string("local") : std::get<RemoteTarget>(key.first).slug) + "/" + key.second);
  return out;
}

// A tab that is not a terminal gets its kind alone, so a reader must not count on "views" or
// "layout" being there.
ordered_json state_json(const Workspace& ws, const ui::App& app) {
  ordered_json tabs = ordered_json::array();
  for (auto& t : ws.group.tabs) {
    ordered_json j = {{"kind", t.id.key.kind}};
    if (auto* term = t.term()) {
      j["focused"] = term->focused;
      j["layout"] = layout_json(term->layout);
      ordered_json views = ordered_json::array();
      for (auto& v : term->views) {
        ordered_json agents = ordered_json::array();
        for (auto& a : v.agents) agents.push_back({{"id", a.id}, {"agent", a.agent}, {"pane", a.pane}});
        ordered_json windows = ordered_json::array();
        for (auto& w : v.windows)
          windows.push_back({{"id", w.id}, {"index", w.index}, {"name", w.name}, {"active", w.active}});
        views.push_back({{"id", v.id},
                         {"machine", machine_json(v.machine)},
                         {"session", v.session},
                         {"client", v.client},
                         {"bell", v.bell},
                         {"shell", v.local_shell},
                         {"agents", agents},
                         {"windows", windows},
                         {"chat", v.chat() ? ordered_json(v.chat()->key) : ordered_json(nullptr)}});
      }
      j["views"] = views;
    }
    tabs.push_back(j);
  }
  ordered_json local = "ready";
  // The cast only serves to call `frame_of`; nothing here writes through `f`, and a read must keep
  // it so.
  FrameState& f = frame_of(const_cast<Workspace&>(ws));
  ordered_json sessions = ordered_json::array();
  for (auto& s : ws.model.sessions.read(app).local_sessions) sessions.push_back(s.name);
  ordered_json local_kind = "ready";
  // Both fields stay "ready" unless the local agent is a message. A failed one with the text "no
  // agent" reads as local_agent "no agent" and local_agent_kind "failed", one still under way as
  // "waiting".
  if (auto* m = std::get_if<LocalMessage>(&ws.machine.local_agent)) {
    local = m->text;
    local_kind = m->failed ? "failed" : "waiting";
  }
  // What is not there is written as null rather than left out, so these keys are in every answer.
  // The three frame counters are 0 without a window.
  return {{"state",
           {{"active", ws.group.active ? ordered_json(*ws.group.active) : ordered_json(nullptr)},
            {"tabs_restored", ws.tabs_restored},
            {"local_agent", local},
            {"local_agent_kind", local_kind},
            {"ui_mode", ws.ui_mode},
            {"tab_list_open", ws.group.tab_list_open},
            {"window_list", ws.group.window_list_open ? ordered_json(ws.group.window_list_view) : ordered_json(nullptr)},
            {"sidebar_notice", f.sidebar_notice ? ordered_json(*f.sidebar_notice) : ordered_json(nullptr)},
            {"closed_tabs", ws.group.closed_tabs.size()},
            {"drop_hint", ws.group.drop_edge == kNoEdge ? ordered_json(nullptr)
                                                  : ordered_json{{"view", ws.group.drop_view}, {"zone", ws.group.drop_edge}}},
            {"sidebar_width", ws.dock.width},
            {"local_sessions", sessions},
            {"opened_file", ws.opened_file ? ordered_json{{"path", ws.opened_file->first},
                                                          {"bytes", ws.opened_file->second.size()}}
                                           : ordered_json(nullptr)},
            {"tabs", tabs},
            {"frames", ws.window ? ws.window->frames() : 0},
            {"builds", ws.window ? ws.window->builds() : 0},
            {"painted", ws.window ? ws.window->painted() : 0},
            {"pulse_loop_running", ws.loops.pulse_running},
            {"focus_flash", ws.group.focus_flash ? ordered_json(*ws.group.focus_flash) : ordered_json(nullptr)},
            {"adoption_note", ws.dock.adoption_note ? ordered_json{{"text", ws.dock.adoption_note->text}, {"ok", ws.dock.adoption_note->ok}}
                                               : ordered_json(nullptr)},
            {"session_graphs", session_graphs_json(ws, app)}}}};
}

// The clamp keeps each channel to two hex digits, and rounding picks the nearest step: 0.5 is
// 127.5, which becomes 128 and is written 80. Alpha is dropped.
std::string hex_of(ui::Color c) {
  auto ch = [](float x) { return int(std::lround(std::clamp(x, 0.0f, 1.0f) * 255)); };
  return fmt::format("#{:02x}{:02x}{:02x}", ch(c.r), ch(c.g), ch(c.b));
}

// A text element's whole text (an ellipsis or a wrap does not cut it).
std::string shown_text(const ui::Element& e) { return e.text; }

// Every element with an id, and every text without one under the path of
// its nearest ancestor with one; what is drawn invisible says so.
ordered_json dump_json(const ui::AppWindow& w) {
  const auto& nodes = w.nodes();
  // Filled in the same pass that reads it, which relies on a parent standing before its children
  // in `nodes`; a parent met later would still count as visible.
  std::vector<bool> visible(nodes.size(), true);
  ordered_json out = ordered_json::array();
  for (std::size_t i = 0; i < nodes.size(); i++) {
    const ui::FrameNode& n = nodes[i];
    const ui::Element& e = *n.element;
    // Being hidden or fully transparent passes down, so a child with an opacity of its own stays
    // invisible under such a parent.
    bool vis = !n.hidden && e.style.opacity > 0 && (n.parent < 0 || visible[std::size_t(n.parent)]);
    visible[i] = vis;
    bool text = e.kind == ui::ElementKind::text;
    if (n.path.empty() && !text) continue;
    std::string path(n.path);
    // Climbs until an ancestor has a path. A text without an id below "a/b" is listed with the
    // path "a/b" and an empty id; with no such ancestor the path stays empty.
    for (int p = n.parent; path.empty() && p >= 0; p = nodes[std::size_t(p)].parent) path = nodes[std::size_t(p)].path;
    ordered_json j = {{"id", e.id_}, {"path", path}, {"bounds", {e.bounds.x, e.bounds.y, e.bounds.w, e.bounds.h}}};
    if (text) {
      // The loop starts at the text's own node. When neither it nor an ancestor sets a colour,
      // "color" is left out.
      j["text"] = shown_text(e);
      // The colour it is drawn in: its own, else the nearest ancestor's.
      for (int at = int(i); at >= 0; at = nodes[std::size_t(at)].parent)
        if (auto color = nodes[std::size_t(at)].element->style.text.color) {
          j["color"] = hex_of(*color);
          break;
        }
    } else if (e.style.background && e.style.background->a > 0) {
      // Only for elements that are not text, and only when the background has some alpha; `hex_of`
      // does not show how much.
      j["background"] = hex_of(*e.style.background);
    }
    // Written only when false, so an element without the key is visible.
    if (!vis) j["visible"] = false;
    out.push_back(j);
  }
  // The tooltip is no part of `nodes`, so it is added as one entry: its texts joined depth first
  // with nothing between them, and the bounds of its root. Texts "Save" and "now" read as
  // "Savenow".
  if (const ui::Element* tip = w.tooltip()) {
    std::string t;
    std::function<void(const ui::Element&)> walk = [&](const ui::Element& x) {
      if (x.kind == ui::ElementKind::text) t += x.text;
      for (auto& c : x.children) walk(c);
    };
    walk(*tip);
    const ui::Rect& b = tip->bounds;
    out.push_back({{"id", "tooltip"}, {"path", "tooltip"}, {"text", t}, {"bounds", {b.x, b.y, b.w, b.h}}});
  }
  if (const ui::Element* preview = w.drag_preview()) {
    // Paths are built on the way down: id "row" at the top gives "drag-preview/row". An element
    // with neither an id nor text is not listed, but its children are still walked and keep the
    // path above it.
    std::function<void(const ui::Element&, const std::string&)> walk = [&](const ui::Element& x, const std::string& at) {
      std::string path = x.id_.empty() ? at : at + "/" + x.id_;
      ordered_json j = {{"id", x.id_}, {"path", path}, {"bounds", {x.bounds.x, x.bounds.y, x.bounds.w, x.bounds.h}}};
      if (x.kind == ui::ElementKind::text) j["text"] = x.text;
      if (!x.id_.empty() || x.kind == ui::ElementKind::text) out.push_back(j);
      for (auto& c : x.children) walk(c, path);
    };
    walk(*preview, "drag-preview");
  }
  return {{"elements", out}};
}

// Only looks at the chooser being held; it stays open until `pick`, `pick-error` or `pick-portal`
// answers it.
ordered_json picker_json(const ui::HeadlessPlatform& platform) {
  if (!platform.held_pick) return nullptr;
  const auto& h = *platform.held_pick;
  return {{"kind", h.save ? "save" : "open"}, {"prompt", h.prompt}, {"folder", h.folder}, {"name", h.name},
          {"directories", h.directories}};
}

}  // namespace

// Handlers return an empty string on success and the reason as text on failure; what was read goes
// out through `say`. They hold `s` by reference, so it has to outlive the commands.
void add_read_seams(Seams& s) {
  s.add("windows", "", 0, kAnyCount, [&s](const CommandLine&) {
    ordered_json list = ordered_json::array();
    auto displays = s.platform.displays();
    for (ui::AppWindow* w : s.app.windows()) {
      auto e = workspace_of(s.app, w);
      // Windows that hold no workspace are skipped.
      if (!e) continue;
      ui::Rect b = w->native().bounds();
      ordered_json sessions = ordered_json::array();
      for (auto& tab : e->read(s.app).group.tabs) {
        // One list for each tab, left empty for a tab that is not a terminal, so that positions
        // match the window's tabs.
        ordered_json one = ordered_json::array();
        if (auto* t = tab.term())
          for (auto& v : t->views) one.push_back(v.session);
        sessions.push_back(one);
      }
      // The display under the window's centre, or null when there is none. The far edge is
      // excluded so that a centre on a shared edge belongs to one display: with displays at 0 and
      // 1920, each 1920 wide, a window at 1820 that is 200 wide has its centre at 1920 and counts
      // for the second.
      ordered_json display = nullptr;
      for (auto& d : displays)
        if (d.bounds.x <= b.x + b.w / 2 && b.x + b.w / 2 < d.bounds.x + d.bounds.w && d.bounds.y <= b.y + b.h / 2 &&
            b.y + b.h / 2 < d.bounds.y + d.bounds.h)
          display = {d.bounds.w, d.bounds.h};
      list.push_back({{"bounds", {b.x, b.y, b.w, b.h}}, {"display", display}, {"tabs", sessions}});
    }
    say({{"windows", list}});
    return std::string();
  });
  s.add("layouts", "", 0, kAnyCount, [&s](const CommandLine&) {
    ordered_json applied = ordered_json::object(), saved = ordered_json::object();
    // Without a workspace the function is not run and both objects are printed empty. View ids
    // become strings because JSON keys must be.
    s.with_workspace([&](Workspace& ws, Cx& cx) {
      for (auto& [view, a] : panes_of(ws.group).applied_layouts)
        applied[std::to_string(view)] = {{"key", a.key}, {"layout", a.layout}, {"width", a.width}, {"height", a.height}};
      for (auto& [key, sv] : ws.model.saved_layouts.read(cx.app()).saved_layouts)
        saved[key] = {{"layout", sv.layout}, {"panes", sv.panes}, {"width", sv.width}, {"height", sv.height}};
    });
    say({{"layouts", {{"applied", applied}, {"saved", saved}}}});
    return std::string();
  });
  s.add("dump", "", 0, kAnyCount, [&s](const CommandLine&) -> std::string {
    auto* w = s.first_window();
    if (!w) return "no window";
    say(dump_json(*w));
    return {};
  });
  s.add("shot", "FILE.png", 1, 1, [&s](const CommandLine& l) -> std::string {
    auto* w = s.first_window();
    if (!w) return "no window";
    if (auto r = ui::test::TestApp::shot(*w, l.arg(0)); !r) return r.error().message();
    return {};
  });
  s.add("clipboard", "", 0, kAnyCount, [&s](const CommandLine&) {
    std::optional<std::string> text;
    // Of several items with text the last one wins; a failed read or no text prints null.
    s.platform.read_clipboard(ui::Selection::clipboard, [&](kelm::Result<std::vector<ui::ClipboardItem>> r) {
      if (r)
        for (auto& item : *r)
          if (item.text) text = item.text;
    });
    // The answer may arrive through the executor, and the callback writes to a local of this
    // handler, so it has to run before `text` is printed.
    s.exec.run_until_idle();
    say({{"clipboard", text ? ordered_json(*text) : ordered_json(nullptr)}});
    return std::string();
  });
  // The open file chooser answered: the paths chosen, none a cancel.
  s.add("pick", "PATH…", 0, kAnyCount, [&s](const CommandLine& l) -> std::string {
    std::vector<std::string> paths = l.args();
    // Left empty for a cancel, which is not the same as an empty list of paths.
    std::optional<std::vector<std::string>> chosen;
    if (!paths.empty()) chosen = std::move(paths);
    if (!s.platform.answer_pick(std::move(chosen))) return "no file chooser open";
    // The answer is dispatched before settling, so that the jobs it starts are waited for as well.
    s.platform.dispatch();
    settle(s.exec);
    return {};
  });
  s.add("pick-error", "TEXT", 1, kAnyCount, [&s](const CommandLine& l) -> std::string {
    // The chooser gets a failure here, neither a choice nor a cancel.
    if (!s.platform.answer_pick(kelm::fail(l.from_word(1)))) return "no file chooser open";
    s.platform.dispatch();
    settle(s.exec);
    return {};
  });
  // The prompt on screen (the first asked that is not answered yet).
  s.add("prompt", "", 0, 0, [&s](const CommandLine&) -> std::string {
    auto e = s.workspace();
    if (!e) return "no workspace";
    // No prompt on screen is a valid answer, printed as null; only a missing workspace is an
    // error.
    ordered_json p = nullptr;
    const auto& shown = frame_of(const_cast<Workspace&>(e->read(s.app))).prompts;
    if (!shown.empty()) {
      const auto& one = shown.front();
      std::string level = one.level == ui::PromptLevel::critical  ? "critical"
                          : one.level == ui::PromptLevel::warning ? "warning"
                                                                  : "info";
      p = {{"level", level}, {"message", one.message}, {"detail", one.detail}, {"buttons", one.buttons}};
    }
    say({{"prompt", p}});
    return {};
  });
  s.add("state", "", 0, kAnyCount, [&s](const CommandLine&) -> std::string {
    auto e = s.workspace();
    if (!e) return "no workspace";
    // Comes before the count is read: the first call starts the subscription, so the first answer
    // says 0 unless a `feed` started it earlier.
    s.count_redraws();
    ordered_json out = state_json(e->read(s.app), s.app);
    out["state"]["redraws"] = s.redraws;
    out["state"]["picker"] = picker_json(s.platform);
    // Seams over the workspace run first and the others after them, into the same object; a later
    // one that uses the same key replaces the value.
    for (auto& seam : s.workspace_state) seam(e->read(s.app), out["state"]);
    for (auto& seam : s.state) seam(out["state"]);
    say(out);
    return {};
  });
}

}  // namespace varlith::workspace::seams
