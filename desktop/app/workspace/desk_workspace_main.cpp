// desk-workspace: the app's start on the headless platform with a manual
// clock, its main window's workspace driven by commands on standard input.
// Each command is answered by its lines, then {"done":"<command>"}, after
// {"error":TEXT} when it failed; `help` lists the commands. Settings and
// state come from VARLITH_HOME; jobs run on the real kelm-net. With
// --offline no agent is asked for or started and no job runs: the saved tabs
// are restored as they are.
#include <charconv>
#include <fstream>
#include <cstdio>
#include <map>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/core/home.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/main/views.hpp"
#include "desktop/app/views/docs/docs_seams.hpp"
#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/project.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/pane_header.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/app/views/terminal/view.hpp"
#include "desktop/core/files.hpp"
#include "desktop/app/workspace/workspace_app.hpp"
#include "desktop/app/workspace/seams/seams.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/motion.hpp"
#include "desktop/ui/core/keymap.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/driver.hpp"
#include "desktop/ui/test/testkit.hpp"

using nlohmann::ordered_json;
using namespace varlith;
using namespace varlith::workspace;
using namespace std::chrono_literals;
using varlith::workspace::seams::machine_json;
using varlith::workspace::seams::say;
using varlith::workspace::seams::settle;

namespace {

ordered_json layout_json(const SplitNode& n) {
  if (n.leaf) return {{"leaf", *n.leaf}};
  ordered_json kids = ordered_json::array();
  for (auto& c : n.children) kids.push_back(layout_json(c));
  return {{"vertical", n.vertical}, {"ratios", n.ratios}, {"children", kids}};
}

// The status bar's records: this machine's usage, memory and guard.
ordered_json usage_json(const std::optional<varlith::core::usage::Usage>& u) {
  if (!u) return nullptr;
  ordered_json agents = ordered_json::array();
  for (auto& a : u->agents) {
    ordered_json windows = ordered_json::array();
    for (auto& w : a.windows) windows.push_back({{"id", w.id}, {"usedPercent", w.usedPercent}});
    agents.push_back({{"agent", a.agent}, {"state", a.state}, {"windows", windows}});
  }
  return {{"agents", agents}, {"levels", u->levels}, {"guard", u->guard.has_value()}};
}
ordered_json memory_json(const std::optional<varlith::workspace::model::MemoryStatus>& m) {
  if (!m) return nullptr;
  static constexpr const char* levels[] = {"ok", "warn", "critical"};
  return {{"mem_percent", m->mem_percent ? ordered_json(*m->mem_percent) : ordered_json(nullptr)},
          {"swap_percent", m->swap_percent ? ordered_json(*m->swap_percent) : ordered_json(nullptr)},
          {"no_swap", m->no_swap},
          {"level", m->level ? ordered_json(levels[int(*m->level)]) : ordered_json(nullptr)},
          {"points", m->swap_points.size()}};
}
ordered_json guard_json(ui::App& app) {
  const auto* g = app.try_global<varlith::LocalGuard>();
  if (!g) return {{"on", nullptr}, {"busy", false}, {"message", nullptr}, {"target", false}};
  return {{"on", g->report ? ordered_json(g->report->on) : ordered_json(nullptr)},
          {"busy", g->busy},
          {"message", g->message ? ordered_json(*g->message) : ordered_json(nullptr)},
          {"target", g->target.has_value()}};
}
// "{machine}/{session}" of each graph kept, the machine "local" or its slug.
ordered_json session_graphs_json(const Workspace& ws, const ui::App& app) {
  ordered_json out = ordered_json::array();
  for (auto& [key, graph] : ws.model.graphs.read(app).graphs)
    out.push_back((is_local(key.first) ? std::string("local") : std::get<RemoteTarget>(key.first).slug) + "/" + key.second);
  return out;
}

ordered_json state_json(const Workspace& ws, const ui::App& app) {
  ordered_json tabs = ordered_json::array();
  for (auto& t : ws.tabs) {
    ordered_json j = {{"kind", tab_kind_name(t.kind)}};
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
  FrameState& f = frame_of(const_cast<Workspace&>(ws));
  ordered_json sessions = ordered_json::array();
  for (auto& s : ws.model.sessions.read(app).local_sessions) sessions.push_back(s.name);
  ordered_json local_kind = "ready";
  if (auto* m = std::get_if<LocalMessage>(&ws.local_agent)) {
    local = m->text;
    local_kind = m->failed ? "failed" : "waiting";
  }
  ordered_json card = nullptr;
  if (f.rename_card) {
    ordered_json target;
    if (auto* w = std::get_if<WindowTarget>(&f.rename_card->target)) target = {{"view", w->view}, {"index", w->index}};
    else target = {{"slug", std::get<MachineTarget>(f.rename_card->target).slug}};
    card = {{"target", target},
            {"name", f.rename_card->current},
            {"saving", f.rename_card->saving},
            {"error", f.rename_card->error ? ordered_json(*f.rename_card->error) : ordered_json(nullptr)}};
  }
  auto prompt_machine = [](const PromptMachine& m) -> ordered_json {
    if (std::holds_alternative<LocalPrompt>(m)) return "local";
    auto& r = std::get<RemotePrompt>(m).machine;
    return {{"slug", r.slug}, {"name", r.name}};
  };
  ordered_json restore_card = nullptr, restore_queue = ordered_json::array();
  if (const auto& rc = ws.restore_card) {
    std::string status = std::holds_alternative<prompt_status::Idle>(rc->status)   ? "idle"
                         : std::holds_alternative<prompt_status::Busy>(rc->status) ? "busy"
                                                                                   : "failed";
    restore_card = {{"machine", prompt_machine(rc->machine)},
                    {"id", rc->pending.id},
                    {"status", status},
                    {"notice", rc->notice ? ordered_json(*rc->notice) : ordered_json(nullptr)}};
  }
  for (auto& q : ws.restore_queue) restore_queue.push_back({{"machine", prompt_machine(q.machine)}, {"id", q.pending.id}});
  ordered_json qr = nullptr;
  if (ws.qr_card)
    qr = {{"name", ws.qr_card->name},
          {"link", ws.qr_card->link ? ordered_json(*ws.qr_card->link) : ordered_json(nullptr)},
          {"message", ws.qr_card->message},
          {"width", ws.qr_card->code.width}};
  return {{"state",
           {{"active", ws.active ? ordered_json(*ws.active) : ordered_json(nullptr)},
            {"tabs_restored", ws.tabs_restored},
            {"local_agent", local},
            {"local_agent_kind", local_kind},
            {"ui_mode", ws.ui_mode},
            {"tab_list_open", ws.tab_list_open},
            {"rename_card", card},
            {"window_list", ws.window_list_open ? ordered_json(ws.window_list_view) : ordered_json(nullptr)},
            {"sidebar_notice", f.sidebar_notice ? ordered_json(*f.sidebar_notice) : ordered_json(nullptr)},
            {"closed_tabs", ws.closed_tabs.size()},
            {"drop_hint", ws.drop_edge == kNoEdge ? ordered_json(nullptr)
                                                  : ordered_json{{"view", ws.drop_view}, {"zone", ws.drop_edge}}},
            {"sidebar_width", ws.sidebar_width},
            {"local_sessions", sessions},
            {"opened_file", ws.opened_file ? ordered_json{{"path", ws.opened_file->first},
                                                          {"bytes", ws.opened_file->second.size()}}
                                           : ordered_json(nullptr)},
            {"tabs", tabs},
            {"status_popup_open", ws.status_popup_open},
            {"frames", ws.window ? ws.window->frames() : 0},
            {"builds", ws.window ? ws.window->builds() : 0},
            {"pulse_loop_running", ws.pulse_loop_running},
            {"focus_flash", ws.focus_flash ? ordered_json(*ws.focus_flash) : ordered_json(nullptr)},
            {"usage", usage_json(ws.model.status.read(app).usage)},
            {"memory_status", memory_json(ws.model.status.read(app).memory_status)},
            {"restore", {{"card", restore_card}, {"queue", restore_queue}}},
            {"qr", qr},
            {"adoption_note", ws.adoption_note ? ordered_json{{"text", ws.adoption_note->text}, {"ok", ws.adoption_note->ok}}
                                               : ordered_json(nullptr)},
            {"session_graphs", session_graphs_json(ws, app)},
            {"sign_in", ws.sign_in_card ? ordered_json(ws.sign_in_card->user_code) : ordered_json(nullptr)},
            {"signed_in_as", ws.signed_in_as ? ordered_json(*ws.signed_in_as) : ordered_json(nullptr)}}}};
}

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
  std::vector<bool> visible(nodes.size(), true);
  ordered_json out = ordered_json::array();
  for (std::size_t i = 0; i < nodes.size(); i++) {
    const ui::FrameNode& n = nodes[i];
    const ui::Element& e = *n.element;
    bool vis = !n.hidden && e.style.opacity > 0 && (n.parent < 0 || visible[std::size_t(n.parent)]);
    visible[i] = vis;
    bool text = e.kind == ui::ElementKind::text;
    if (n.path.empty() && !text) continue;
    std::string path = n.path;
    for (int p = n.parent; path.empty() && p >= 0; p = nodes[std::size_t(p)].parent) path = nodes[std::size_t(p)].path;
    ordered_json j = {{"id", e.id_}, {"path", path}, {"bounds", {e.bounds.x, e.bounds.y, e.bounds.w, e.bounds.h}}};
    if (text) {
      j["text"] = shown_text(e);
      // The colour it is drawn in: its own, else the nearest ancestor's.
      for (int at = int(i); at >= 0; at = nodes[std::size_t(at)].parent)
        if (auto color = nodes[std::size_t(at)].element->style.text.color) {
          j["color"] = hex_of(*color);
          break;
        }
    } else if (e.style.background && e.style.background->a > 0) {
      j["background"] = hex_of(*e.style.background);
    }
    if (!vis) j["visible"] = false;
    out.push_back(j);
  }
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
  return {{"elements", out}};
}

std::optional<ui::Point> centre_of(const ui::AppWindow& w, const std::string& id) {
  auto b = w.bounds_of(id);
  if (!b) return std::nullopt;
  return ui::Point{b->x + b->w / 2, b->y + b->h / 2};
}


namespace tv = varlith::terminal;

// The terminal of a view by id, or of the active tab's focused view.
std::optional<tv::TerminalViewEntity> term_of(Workspace& ws, std::optional<std::uint32_t> id) {
  for (auto& tab : ws.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if ((id ? v.id == *id : (ws.active && &tab == &ws.tabs[*ws.active] && v.id == t->focused)) && v.view &&
            v.view->term)
          return v.view->term;
  return std::nullopt;
}

std::optional<std::uint32_t> view_id_of(Workspace& ws, const tv::TerminalViewEntity& e) {
  for (auto& tab : ws.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (v.view && v.view->term && v.view->term->id() == e.id()) return v.id;
  return std::nullopt;
}

ordered_json status_json(const varlith::core::SessionStatus& s, ordered_json& j) {
  namespace ss = varlith::core::session_status;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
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
    j["find"] = {{"query", v.find_bar->input.read(app).text()},
                 {"match", cur ? ordered_json({{"start", {cur->start.line, cur->start.col}}, {"end", {cur->end.line, cur->end.col}}})
                               : ordered_json(nullptr)},
                 {"no_match", v.find_bar->no_match}};
  }
  ordered_json unusable = ordered_json::array();
  for (auto& [pane, at] : v.history_unusable_at)
    if (tv::history_recently_unusable(v, pane)) unusable.push_back(pane);
  j["history_unusable"] = unusable;
}

// "ctrl", "shift-ctrl", "none"…
std::uint8_t mods_of(const std::string& s) {
  std::uint8_t m = 0;
  if (s.find("ctrl") != std::string::npos) m |= ui::mod_control;
  if (s.find("shift") != std::string::npos) m |= ui::mod_shift;
  if (s.find("alt") != std::string::npos) m |= ui::mod_alt;
  if (s.find("super") != std::string::npos) m |= ui::mod_super;
  return m;
}

ordered_json term_json(Workspace& ws, ui::App& app, const tv::TerminalViewEntity& e) {
  const tv::TerminalView& v = e.read(app);
  ordered_json j;
  j["view"] = view_id_of(ws, e).value_or(0);
  status_json(v.status(), j);
  auto size = v.term_session.shared->size();
  j["cols"] = size.columns;
  j["rows"] = size.rows;
  if (v.cell_metrics) j["cell"] = {v.cell_metrics->cell_width, v.cell_metrics->cell_height};
  j["origin"] = {v.grid_origin.x, v.grid_origin.y};
  v.term_session.shared->with_terminal([&](term::Terminal& t, term::Processor&) {
    j["cursor"] = {t.cursor().row, t.cursor().col};
  });
  j["lines"] = tv::screen_lines(v);
  j["title"] = v.title();
  j["notice"] = v.notice ? ordered_json(*v.notice) : ordered_json(nullptr);
  auto m = tv::terminal_mode(v);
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

// A text with the escapes \e \r \n \t \\ and \xHH.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case 'e': out += '\x1b'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        auto hexv = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexv(s[i + 1]), lo = hexv(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// A key event for a keystroke ("ctrl-shift-v", "alt-é"), typing its
// character when no ctrl or alt is held.
std::optional<ui::KeyEvent> key_event_of(std::string_view stroke) {
  ui::KeyEvent e;
  auto dash = stroke.rfind('-');
  std::string_view last = dash == std::string_view::npos || dash + 1 == stroke.size() ? stroke : stroke.substr(dash + 1);
  if (!last.empty() && static_cast<unsigned char>(last[0]) >= 0x80) {
    auto mods = ui::Keystroke::parse(std::string(stroke.substr(0, dash == std::string_view::npos ? 0 : dash)) + (dash == std::string_view::npos ? "a" : "-a"));
    if (!mods) return std::nullopt;
    e.mods = mods->mods;
    e.key = std::string(last);
  } else {
    auto k = ui::Keystroke::parse(stroke);
    if (!k) return std::nullopt;
    e.key = k->key;
    e.mods = k->mods;
  }
  if ((e.key.size() == 1 || static_cast<unsigned char>(e.key[0]) >= 0x80) && !(e.mods & (ui::mod_control | ui::mod_alt | ui::mod_super)))
    e.text = e.key;
  if (e.key == "space") e.text = " ";
  return e;
}

std::string call(ui::App& app, const std::vector<std::string>& a) {
  if (a.size() == 2 && a[0] == "set_usage_guard" && (a[1] == "on" || a[1] == "off")) {
    varlith::set_usage_guard(app, a[1] == "on");
    return {};
  }
  auto windows = app.windows();
  if (windows.empty()) return "no window";
  auto e = workspace_of(app, windows[0]);
  if (!e) return "no workspace";
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  auto number = [&](size_t i) -> std::optional<std::uint64_t> {
    try {
      return std::stoull(arg(i));
    } catch (...) {
      return std::nullopt;
    }
  };
  std::string err;
  const std::string& op = arg(0);
  e->update(app, [&](Workspace& ws, Cx& cx) {
    if (op == "focus_session" && arg(1) == "local" && a.size() == 3) {
      focus_session(ws, LocalTarget{}, arg(2), cx);
    } else if (op == "open_session_in_tabs" && a.size() >= 4 && a.size() <= 6) {
      // MACHINE ("local" or "slug:name") SESSION WINDOW [PANE] [beside]
      std::optional<SavedTarget> machine;
      if (arg(1) == "local") machine = LocalTarget{};
      else if (auto colon = arg(1).find(':'); colon != std::string::npos && colon > 0)
        machine = RemoteTarget{arg(1).substr(0, colon), arg(1).substr(colon + 1)};
      bool beside = a.back() == "beside";
      std::string pane = a.size() >= 5 && arg(4) != "beside" ? arg(4) : "";
      std::optional<std::int64_t> window;
      try {
        window = std::stoll(arg(3));
      } catch (...) {
      }
      if (!machine || !window) err = "usage: open_session_in_tabs MACHINE SESSION WINDOW [PANE] [beside]";
      else open_session_in_tabs(ws, *machine, arg(2), *window, pane, cx, beside);
    } else if (op == "send_mux_command" && (a.size() == 2 || a.size() == 3)) {
      std::optional<varlith::core::json::Value> v;
      if (a.size() == 3) {
        varlith::core::json::Reader r(arg(2));
        varlith::core::json::Value value;
        if (!varlith::core::json::read_value(r, value)) {
          err = "the argument is not JSON";
          return;
        }
        v = std::move(value);
      }
      send_mux_command(ws, arg(1), std::move(v), cx);
    } else if (op == "put_notes_in_draft" && a.size() == 5 && arg(1) == "local") {
      // local SESSION WINDOW NOTES, as a changes view hands them over.
      std::optional<std::int64_t> window;
      try {
        window = std::stoll(arg(3));
      } catch (...) {
      }
      if (!window) err = "usage: put_notes_in_draft local SESSION WINDOW NOTES";
      else put_notes_in_draft(ws, LocalTarget{}, arg(2), *window, "", arg(4), cx);
    } else if (op == "split_view" && (arg(1) == "right" || arg(1) == "down")) {
      split_view(ws, arg(1) == "down", std::nullopt, cx);
    } else if (op == "close_view" && number(1)) {
      close_view(ws, static_cast<std::uint32_t>(*number(1)), cx);
    } else if (op == "close_tab_at" && number(1)) {
      close_tab_at(ws, *number(1), cx);
    } else if (op == "activate_tab_at" && number(1)) {
      activate_tab_at(ws, *number(1), cx);
    } else if (op == "new_shell" && a.size() == 1) {
      new_shell(ws, cx);
    } else if (op == "split_local_shell" && (arg(1) == "right" || arg(1) == "down")) {
      split_local_shell(ws, arg(1) == "down", cx);
    } else if (op == "dispatch_shell_action" && a.size() == 2) {
      if (!dispatch_shell_action(ws, arg(1), cx)) err = "not for a local shell";
    } else if (op == "confirm_close_local_pane" && number(1)) {
      confirm_close_local_pane(ws, static_cast<std::uint32_t>(*number(1)), cx);
    } else if (op == "retry" && number(1)) {
      bool found = false;
      for (auto& tab : ws.tabs)
        if (auto* t = tab.term())
          for (auto& v : t->views)
            if (v.id == *number(1) && v.view) {
              v.view->retry();
              found = true;
            }
      if (!found) err = "no such view";
    } else if (op == "rename_save" && a.size() == 2) {
      if (!frame_of(ws).rename_card) err = "no rename card";
      else save_rename_card(ws, arg(1), cx);
    } else if (op == "close_view_pane" && number(1) && a.size() == 3) {
      on_view_pane_close(ws, static_cast<std::uint32_t>(*number(1)), arg(2), cx);
    } else if (op == "close_window" && number(1) && a.size() == 4) {
      close_window_tab(ws, static_cast<std::uint32_t>(*number(1)), arg(2), arg(3), cx);
    } else if (op == "end_session" && a.size() == 3) {
      std::optional<SavedTarget> machine;
      if (arg(1) == "local") machine = LocalTarget{};
      else if (auto colon = arg(1).find(':'); colon != std::string::npos && colon > 0)
        machine = RemoteTarget{arg(1).substr(0, colon), arg(1).substr(colon + 1)};
      if (!machine) err = "usage: end_session MACHINE SESSION";
      else ask_archive_before_close(ws, *machine, arg(2), cx);
    } else if (op == "close_local_pane" && number(1)) {
      close_local_pane(ws, static_cast<std::uint32_t>(*number(1)), cx);
    } else {
      err = "unknown call " + op;
    }
  });
  return err;
}

// The action by its name, with its JSON (the rest of the line) when given,
// raised in the window as a key binding raises it.
std::string run_action(ui::App& app, ui::Executor& exec, const std::string& name, std::string json) {
  auto windows = app.windows();
  if (windows.empty()) return "no window";
  if (json.empty()) json = "null";
  ui::ActionBox a;
  if (name == ::workspace::RevealMachine::action_name || name == ::workspace::OpenVaultAt::action_name) {
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_string()) return "the argument is not a JSON string";
    if (name == ::workspace::RevealMachine::action_name) a = ui::box_action<::workspace::RevealMachine>(j.get<std::string>());
    else a = ui::box_action<::workspace::OpenVaultAt>(j.get<std::string>());
  } else {
    auto registry = ui::ActionRegistry::from_static();
    if (!registry) return registry.error().message();
    auto built = registry->build(name, json);
    if (!built) return built.error().message();
    a = std::move(*built);
  }
  if (!windows[0]->dispatch_action(*a)) return "nothing took " + name;
  settle(exec);
  return {};
}

using ui::test::CommandLine;
using ui::test::kAnyCount;

// The app headless with its first window's workspace, and the commands
// that drive it.
class Driver {
 public:
  Driver(ui::HeadlessPlatform& platform, ui::Executor& exec, ui::App& app)
      : platform_(platform), exec_(exec), app_(app), seams_(platform, exec, app, table_) {
    // A file chooser waits for the test's pick or pick-error.
    platform_.hold_picks = true;
    add_commands();
  }

  // Runs standard input's commands until it ends or one says quit.
  void serve(std::istream& in) {
    loop_.serve(in, [&](const CommandLine& line) {
      const std::string& cmd = line.name();
      // Input goes to what the last frame showed: draw what changed first.
      if (cmd == "type" || cmd == "paste" || cmd == "key" || cmd == "drop") exec_.run_until_idle();
      std::string err = table_.run(line);
      if (!loop_.quitting()) watch_terms();
      return err;
    });
  }

 private:
  ui::AppWindow* first_window() {
    auto windows = app_.windows();
    return windows.empty() ? nullptr : windows[0];
  }
  std::optional<WorkspaceEntity> workspace() {
    ui::AppWindow* w = first_window();
    return w ? workspace_of(app_, w) : std::nullopt;
  }
  void with_workspace(const std::function<void(Workspace&, Cx&)>& fn) {
    if (auto e = workspace()) e->update(app_, fn);
  }
  static std::chrono::milliseconds ms(const CommandLine& l) {
    return std::chrono::milliseconds(l.arg_count() >= 1 ? std::stoll(l.arg(0)) : 0);
  }
  static ui::Point point(const CommandLine& l, std::size_t at) { return {std::stof(l.arg(at)), std::stof(l.arg(at + 1))}; }
  void click_at(ui::Point p, std::uint8_t mods = 0) {
    platform_.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::left, p, mods});
    exec_.run_until_idle();
    platform_.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::left, p, mods});
  }

  // Every terminal view's events, printed as they come.
  void watch_terms() {
    auto e = workspace();
    if (!e) return;
    const Workspace& ws = e->read(app_);
    for (auto& tab : ws.tabs)
      if (auto* t = tab.term())
        for (auto& v : t->views) {
          if (!v.view || !v.view->term || watched_.count(v.view->term->id())) continue;
          const std::uint32_t id = v.id;
          watched_[v.view->term->id()] = app_.subscribe_raw(
              v.view->term->id(), typeid(tv::TerminalEvent), [id](const void* ev, ui::App&) {
                const auto& te = *static_cast<const tv::TerminalEvent*>(ev);
                if (std::holds_alternative<tv::event::Changed>(te)) return;
                ordered_json pane = nullptr;
                if (auto* f = std::get_if<tv::event::FocusPane>(&te)) pane = f->pane;
                if (auto* c = std::get_if<tv::event::ClosePane>(&te)) pane = c->pane;
                say({{"term_event", {{"view", id}, {"event", tv::event_name(te)}, {"pane", pane}}}});
              });
        }
  }

  // The item the active tab shows, when it is not a terminal tab.
  varlith::workspace::api::ItemHandle active_item() {
    auto e = workspace();
    if (!e) return nullptr;
    const Workspace& ws = e->read(app_);
    if (!ws.active || *ws.active >= ws.tabs.size()) return nullptr;
    auto* side = std::get_if<SideItem>(&ws.tabs[*ws.active].content);
    return side ? side->item : nullptr;
  }

  void add(std::string name, std::string usage, std::size_t min, std::size_t max,
           std::function<std::string(const CommandLine&)> run, std::function<bool(const CommandLine&)> accepts = {}) {
    table_.add({std::move(name), std::move(usage), min, max, std::move(run), std::move(accepts)});
  }

  ordered_json picker_json() const {
    if (!platform_.held_pick) return nullptr;
    const auto& h = *platform_.held_pick;
    return {{"kind", h.save ? "save" : "open"}, {"prompt", h.prompt}, {"folder", h.folder}, {"name", h.name},
            {"directories", h.directories}};
  }

  void add_commands() {
    table_.failed = [](const std::exception& x) { return std::string("bad argument: ") + x.what(); };
    add_timing();
    add_window();
    add_pointer();
    add_reads();
    seams::add_sidebar_seams(seams_);
    seams::add_compose_seams(seams_);
    seams::add_ci_seams(seams_);
    seams::add_card_seams(seams_);
    seams::add_update_seams(seams_);
    seams::add_upgrade_seams(seams_);
    seams::add_tabs_seams(seams_);
    seams::add_portal_seams(seams_);
    seams::add_graph_seams(seams_);
    varlith::docs::add_docs_seams(table_, app_, [this] { return active_item(); },
                                  [](const std::string& s) { say(ordered_json::parse(s)); });
    add("help", "", 0, 0, [this](const CommandLine&) {
      say({{"help", table_.help()}});
      return std::string();
    });
  }

  // The clock, the loop and the workspace's own functions.
  void add_timing() {
    // A JSON argument keeps its spaces: everything after the action word.
    // What is typed into the card keeps its spaces: the rest of the line.
    add("call", "FUNCTION ARGS…", 0, kAnyCount, [this](const CommandLine& l) {
      std::vector<std::string> a = l.args();
      if (a.size() >= 1 && a[0] == "rename_save") {
        std::string rest = l.text().substr(l.text().find("rename_save") + std::string_view("rename_save").size());
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        a = {a[0], rest};
      } else if (a.size() >= 3 && a[0] == "send_mux_command") {
        a = {a[0], a[1], l.from_word(3)};
      }
      for (auto& seam : seams_.calls)
        if (auto done = seam(a, l)) return *done;
      return call(app_, a);
    });
    add("advance", "MS", 0, kAnyCount, [this](const CommandLine& l) {
      exec_.advance(ms(l));
      settle(exec_);
      return std::string();
    });
    add("settle", "", 0, kAnyCount, [this](const CommandLine&) {
      settle(exec_);
      return std::string();
    });
    add("wait", "MS", 0, kAnyCount, [this](const CommandLine& l) {
      loop_.wait(ms(l));
      return std::string();
    });
    add("action", "NAME [JSON]", 1, kAnyCount,
        [this](const CommandLine& l) { return run_action(app_, exec_, l.arg(0), l.from_word(2)); });
  }

  // The window as the window system moves, sizes, focuses and closes it.
  void add_window() {
    add("activate", "on|off", 1, 1, [this](const CommandLine& l) {
      if (auto* w = first_window()) w->on_focus(l.arg(0) == "on");
      exec_.run_until_idle();
      return std::string();
    });
    add("move", "X Y W H", 4, 4, [this](const CommandLine& l) {
      std::string err;
      if (!first_window()) err = "no window";
      else platform_.set_bounds(0, ui::Rect{std::stof(l.arg(0)), std::stof(l.arg(1)), std::stof(l.arg(2)), std::stof(l.arg(3))});
      exec_.run_until_idle();
      return err;
    });
    add("maximize", "on|off", 1, 1, [this](const CommandLine& l) {
      std::string err;
      if (auto* w = first_window()) w->native().set_maximized(l.arg(0) == "on");
      else err = "no window";
      exec_.run_until_idle();
      return err;
    });
    add("close", "", 0, kAnyCount, [this](const CommandLine&) {
      std::string err;
      if (!first_window()) err = "no window";
      else platform_.request_close(0);
      exec_.run_until_idle();
      return err;
    });
    add("quit", "", 0, kAnyCount, [this](const CommandLine&) {
      app_.quit();
      exec_.run_until_idle();
      loop_.quit();
      return std::string();
    });
    add("shown", "true|false", 1, 1, [this](const CommandLine& l) -> std::string {
      if (l.arg(0) != "true" && l.arg(0) != "false") return "bad value " + l.arg(0);
      platform_.set_visible(0, l.arg(0) == "true");
      settle(exec_);
      return std::string();
    });
    add("resize", "W H", 2, 2, [this](const CommandLine& l) {
      platform_.resize(0, {std::stof(l.arg(0)), std::stof(l.arg(1))});
      settle(exec_);
      return std::string();
    });
  }

  // Keys, text and the pointer, as the window system hands them over.
  void add_pointer() {
    add("key", "KEYSTROKE", 1, 1, [this](const CommandLine& l) -> std::string {
      auto e = key_event_of(l.arg(0));
      if (!e) return "bad key " + l.arg(0);
      platform_.send_key(0, *e);
      settle(exec_);
      return {};
    });
    // COUNT presses at one spot on one instant: a double click is 2; MODS
    // ("shift", "ctrl+shift"…) held through them.
    add("click", "ID COUNT [MODS]", 2, 3, [this](const CommandLine& l) -> std::string {
      auto* w = first_window();
      auto p = w ? centre_of(*w, l.arg(0)) : std::nullopt;
      int count = std::stoi(l.arg(1));
      std::uint8_t mods = l.arg_count() == 3 ? mods_of(l.arg(2)) : 0;
      if (!p) return "no element " + l.arg(0);
      if (count < 1) return "bad count " + l.arg(1);
      platform_.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, *p, mods});
      exec_.run_until_idle();
      for (int i = 0; i < count; i++) {
        click_at(*p, mods);
        exec_.run_until_idle();
      }
      settle(exec_);
      return {};
    });
    // A right press and release at the element's centre.
    add("rclick", "ID", 1, 1, [this](const CommandLine& l) -> std::string {
      auto* w = first_window();
      auto p = w ? centre_of(*w, l.arg(0)) : std::nullopt;
      if (!p) return "no element " + l.arg(0);
      platform_.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, *p});
      exec_.run_until_idle();
      platform_.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::right, *p});
      exec_.run_until_idle();
      platform_.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::right, *p});
      settle(exec_);
      return {};
    });
    for (std::string name : {"click", "hover", "answer"})
      add(name, name == "answer" ? "BUTTON" : "ID", 1, 1, [this, name](const CommandLine& l) -> std::string {
        std::string id = name == "answer" ? "prompt-button-" + l.arg(0) : l.arg(0);
        auto* w = first_window();
        auto p = w ? centre_of(*w, id) : std::nullopt;
        if (!p) return "no element " + id;
        platform_.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, *p});
        exec_.run_until_idle();
        // The tooltip shows once the pointer has rested.
        if (name == "hover") exec_.advance(std::chrono::milliseconds(600));
        else click_at(*p);
        settle(exec_);
        return {};
      });
    // A click whose answer is not waited for: what it started is still under way.
    add("tap", "ID COUNT", 2, 2, [this](const CommandLine& l) -> std::string {
      auto* w = first_window();
      auto p = w ? centre_of(*w, l.arg(0)) : std::nullopt;
      if (!p) return "no element " + l.arg(0);
      platform_.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, *p});
      exec_.run_until_idle();
      for (int i = 0; i < std::stoi(l.arg(1)); i++) {
        click_at(*p);
        exec_.run_until_idle();
      }
      return {};
    });
    for (std::string name : {"press", "release", "move"})
      add(name, name == "press" ? "X Y [MODS [COUNT]]" : "X Y [MODS]", 2, name == "move" ? 3 : kAnyCount,
          [this, name](const CommandLine& l) {
            const ui::Point p = point(l, 0);
            const std::uint8_t mods = l.arg_count() >= 3 ? mods_of(l.arg(2)) : 0;
            const int count = name == "press" && l.arg_count() >= 4 ? std::stoi(l.arg(3)) : 1;
            for (int i = 1; i < count; i++) {
              platform_.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::left, p, mods});
              platform_.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::left, p, mods});
            }
            const auto kind = name == "press"     ? ui::PointerEvent::down
                              : name == "release" ? ui::PointerEvent::up
                                                  : ui::PointerEvent::move;
            platform_.send_pointer(0, {kind, ui::MouseButton::left, p, mods});
            settle(exec_);
            return std::string();
          });
    add("wheel", "X Y DY [MODS]", 3, kAnyCount, [this](const CommandLine& l) {
      const std::uint8_t mods = l.arg_count() >= 4 ? mods_of(l.arg(3)) : 0;
      platform_.send_scroll(0, ui::ScrollEvent{point(l, 0), {0, std::stof(l.arg(2))}, {}, false, mods});
      settle(exec_);
      return std::string();
    });
    add("mods", "MODS", 1, 1, [this](const CommandLine& l) {
      std::string err;
      std::optional<tv::TerminalViewEntity> t;
      with_workspace([&](Workspace& ws, Cx&) { t = term_of(ws, std::nullopt); });
      if (!t) err = "no terminal view";
      else t->update(app_, [&](tv::TerminalView& v, tv::Vx& vx) { tv::on_modifiers_changed(v, mods_of(l.arg(0)), vx); });
      settle(exec_);
      return err;
    });
    // A left press at the element's centre, moved by dx, dy and released.
    for (std::string name : {"drag", "press"})
      add(name, name == "drag" ? "ID DX DY" : "ID", name == "drag" ? 3 : 1, name == "drag" ? 3 : 1,
          [this, name](const CommandLine& l) -> std::string {
            auto* w = first_window();
            auto p = w ? centre_of(*w, l.arg(0)) : std::nullopt;
            if (!p) return "no element " + l.arg(0);
            platform_.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, *p});
            exec_.run_until_idle();
            platform_.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::left, *p});
            exec_.run_until_idle();
            if (name == "drag") {
              ui::Point to{p->x + std::stof(l.arg(1)), p->y + std::stof(l.arg(2))};
              for (int step = 1; step <= 4; step++) {
                float t = float(step) / 4;
                platform_.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left,
                                           {p->x + (to.x - p->x) * t, p->y + (to.y - p->y) * t}});
                exec_.run_until_idle();
              }
              platform_.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::left, to});
            }
            settle(exec_);
            return {};
          });
    add("pointer-move", "X Y", 2, 2, [this](const CommandLine& l) {
      platform_.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, point(l, 0)});
      settle(exec_);
      return std::string();
    });
    // A screen point: the window's own position is taken off.
    add("release-outside", "X Y", 2, 2, [this](const CommandLine& l) -> std::string {
      auto* w = first_window();
      if (!w) return "no window";
      ui::Rect b = w->native().bounds();
      ui::Point at{std::stof(l.arg(0)) - b.x, std::stof(l.arg(1)) - b.y};
      platform_.send_pointer(0, {ui::PointerEvent::move, ui::MouseButton::left, at});
      exec_.run_until_idle();
      platform_.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::left, at});
      settle(exec_);
      return {};
    });
    add("type", "TEXT", 0, kAnyCount, [this](const CommandLine& l) { return type(l, false); });
    add("paste", "TEXT", 0, kAnyCount, [this](const CommandLine& l) { return type(l, true); });
    add("drop", "X Y PATHS_JSON", 3, kAnyCount, [this](const CommandLine& l) {
      std::string err;
      ui::AppWindow* w = first_window();
      auto paths = nlohmann::json::parse(l.after_word(2), nullptr, false);
      if (!w) err = "no window";
      else if (!paths.is_array()) err = "the paths are not a JSON list";
      else {
        std::vector<std::string> list;
        for (auto& p : paths)
          if (p.is_string()) list.push_back(p.get<std::string>());
        if (!w->on_drop_paths(point(l, 0), list)) err = "nothing took the drop";
      }
      exec_.run_until_idle();
      return err;
    });
  }

  std::string type(const CommandLine& l, bool paste) {
    std::string err;
    auto text = paste ? unescape(l.after_word(0)) : std::optional<std::string>(l.after_word(0));
    ui::AppWindow* w = first_window();
    if (!text) err = "bad escape";
    else if (!w) err = "no window";
    else if (!paste) w->on_ime_commit(*text);
    else {
      platform_.write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{*text, {}}});
      w->dispatch_action(::terminal::Paste{});
    }
    exec_.run_until_idle();
    return err;
  }

  void add_reads() {
    add("windows", "", 0, kAnyCount, [this](const CommandLine&) {
      ordered_json list = ordered_json::array();
      auto displays = platform_.displays();
      for (ui::AppWindow* w : app_.windows()) {
        auto e = workspace_of(app_, w);
        if (!e) continue;
        ui::Rect b = w->native().bounds();
        ordered_json sessions = ordered_json::array();
        for (auto& tab : e->read(app_).tabs) {
          ordered_json one = ordered_json::array();
          if (auto* t = tab.term())
            for (auto& v : t->views) one.push_back(v.session);
          sessions.push_back(one);
        }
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
    add("layouts", "", 0, kAnyCount, [this](const CommandLine&) {
      ordered_json applied = ordered_json::object(), saved = ordered_json::object();
      with_workspace([&](Workspace& ws, Cx& cx) {
        for (auto& [view, a] : panes_of(ws).applied_layouts)
          applied[std::to_string(view)] = {{"key", a.key}, {"layout", a.layout}, {"width", a.width}, {"height", a.height}};
        for (auto& [key, sv] : ws.model.saved_layouts.read(cx.app()).saved_layouts)
          saved[key] = {{"layout", sv.layout}, {"panes", sv.panes}, {"width", sv.width}, {"height", sv.height}};
      });
      say({{"layouts", {{"applied", applied}, {"saved", saved}}}});
      return std::string();
    });
    add("dump", "", 0, kAnyCount, [this](const CommandLine&) -> std::string {
      auto* w = first_window();
      if (!w) return "no window";
      say(dump_json(*w));
      return {};
    });
    add("shot", "FILE.png", 1, 1, [this](const CommandLine& l) -> std::string {
      auto* w = first_window();
      if (!w) return "no window";
      if (auto r = ui::test::TestApp::shot(*w, l.arg(0)); !r) return r.error().message();
      return {};
    });
    add("clipboard", "", 0, kAnyCount, [this](const CommandLine&) {
      std::optional<std::string> text;
      platform_.read_clipboard(ui::Selection::clipboard, [&](kelm::Result<std::vector<ui::ClipboardItem>> r) {
        if (r)
          for (auto& item : *r)
            if (item.text) text = item.text;
      });
      exec_.run_until_idle();
      say({{"clipboard", text ? ordered_json(*text) : ordered_json(nullptr)}});
      return std::string();
    });
    add("term", "[VIEW]", 0, kAnyCount, [this](const CommandLine& l) -> std::string {
      auto e = workspace();
      if (!e) return "no workspace";
      std::optional<std::uint32_t> id;
      if (l.arg_count() == 1) id = static_cast<std::uint32_t>(std::stoul(l.arg(0)));
      std::optional<tv::TerminalViewEntity> t;
      e->update(app_, [&](Workspace& ws, Cx&) { t = term_of(ws, id); });
      if (!t) return "no terminal view";
      e->update(app_, [&](Workspace& ws, Cx&) { say(term_json(ws, app_, *t)); });
      return {};
    });
    // The open file chooser answered: the paths chosen, none a cancel.
    add("pick", "PATH…", 0, kAnyCount, [this](const CommandLine& l) -> std::string {
      std::vector<std::string> paths = l.args();
      std::optional<std::vector<std::string>> chosen;
      if (!paths.empty()) chosen = std::move(paths);
      if (!platform_.answer_pick(std::move(chosen))) return "no file chooser open";
      platform_.dispatch();
      settle(exec_);
      return {};
    });
    add("pick-error", "TEXT", 1, kAnyCount, [this](const CommandLine& l) -> std::string {
      if (!platform_.answer_pick(kelm::fail(l.from_word(1)))) return "no file chooser open";
      platform_.dispatch();
      settle(exec_);
      return {};
    });
    // The prompt on screen (the first asked that is not answered yet).
    add("prompt", "", 0, 0, [this](const CommandLine&) -> std::string {
      auto e = workspace();
      if (!e) return "no workspace";
      ordered_json p = nullptr;
      const auto& shown = frame_of(const_cast<Workspace&>(e->read(app_))).prompts;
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
    add("state", "", 0, kAnyCount, [this](const CommandLine&) -> std::string {
      auto e = workspace();
      if (!e) return "no workspace";
      seams_.count_redraws();
      ordered_json s = state_json(e->read(app_), app_);
      s["state"]["redraws"] = seams_.redraws;
      s["state"]["guard"] = guard_json(app_);
      s["state"]["picker"] = picker_json();
      for (auto& seam : seams_.state) seam(e->read(app_), s["state"]);
      s["state"]["archived_runs"] = frame_of(const_cast<Workspace&>(e->read(app_))).archived_runs;
      say(s);
      return {};
    });
  }

  ui::HeadlessPlatform& platform_;
  ui::Executor& exec_;
  ui::App& app_;
  ui::test::CommandTable table_;
  std::map<std::uint64_t, ui::Subscription> watched_;
  ui::test::DriverLoop loop_{exec_};
  varlith::workspace::seams::Seams seams_;
};

}  // namespace

int main(int argc, char** argv) {
  bool offline = false;
  for (int i = 1; i < argc; i++) {
    if (std::string_view(argv[i]) != "--offline") {
      std::fprintf(stderr, "usage: desk-workspace [--offline] < commands\n");
      return 2;
    }
    offline = true;
  }
  // The log as the program keeps it, for tests that read what it says.
  open_log(varlith::core::varlith_home() / "desktop");
  ui::HeadlessPlatform platform;
  ui::ManualClock clock;
  ui::Executor exec(&platform, &clock);
  ui::App app(platform);
  // Offline the app's own checks (kelm's project files, the changelog) have
  // no UI loop to answer to, and so never start.
  if (!offline) app.set_global(UiPoster{exec.poster()});
  register_views(app);
  // The pulsing dots and the redraw pacing keep the driver's time.
  varlith::set_motion_clock([&clock] {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  });
  app.link_opener = varlith::open_link;
  ui::install_timers(app, exec);
  install(app, exec, offline);
  if (!app_start(app)) {
    std::fprintf(stderr, "desk-workspace: could not open a window\n");
    return 1;
  }
  if (!app.windows().empty()) {
    ui::AppWindow* w = app.windows()[0];
    w->on_focus(true);
  }
  Driver driver(platform, exec, app);
  driver.serve(std::cin);
  return 0;
}
