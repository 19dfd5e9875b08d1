// Multiplexer commands of the focused view and the re-reads of machine and
// session state, with the continuations that fold their answers in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/workspace/header_pieces.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/localjobs.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

kc::Connector connector_for(const Workspace& ws, const SavedTarget& machine) {
  if (is_local(machine)) return kc::local_connector();
  return kc::target_connector(ws.remote_targets, machine);
}

std::optional<kc::ApiTarget> local_target(const Workspace& ws) {
  if (auto* r = std::get_if<LocalReady>(&ws.local_agent)) return kc::loopback_target(r->record);
  return std::nullopt;
}

std::string this_machine_name(const Workspace& ws) {
  if (auto* r = std::get_if<LocalReady>(&ws.local_agent); r && !r->version.hostname.empty())
    return r->version.hostname;
  return "This machine";
}

std::optional<std::pair<SavedTarget, std::string>> focused_session(Workspace& ws) {
  TabView* v = focused_view(ws);
  if (!v || v->local_shell) return std::nullopt;
  return std::pair{v->machine, v->session};
}

void send_mux_command(Workspace& ws, std::string action, std::optional<kc::json::Value> arg, Cx& cx) {
  auto target = focused_session(ws);
  if (!target) return;
  std::string client = focused_view(ws)->client;
  run_job(ws, cx,
          mux_action_job(connector_for(ws, target->first), target->second, std::move(action), std::move(client),
                         std::move(arg)),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_action_result(w, std::move(r), c); });
}

namespace {
bool kelm_session_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}
}  // namespace

std::optional<std::string> local_client_target(std::string_view session, std::string_view client) {
  if (!kelm_session_name(session) || !kelm_session_name(client)) return std::nullopt;
  return fmt::format("={}__{}:", session, client);
}

std::optional<LocalClient> local_tmux_client(Workspace& ws) {
  auto s = focused_session(ws);
  auto* ready = std::get_if<LocalReady>(&ws.local_agent);
  if (!s || !is_local(s->first) || !ready) return std::nullopt;
  auto target = local_client_target(s->second, focused_view(ws)->client);
  if (!target) return std::nullopt;
  return LocalClient{*ready, std::move(*target)};
}

void resize_focused_pane(Workspace& ws, Direction d, Cx& cx) {
  auto local = local_tmux_client(ws);
  if (!local) {
    log_info(kTarget,
             "resizing panes on another machine needs kelm to support it; drag the border if its tmux has mouse on");
    return;
  }
  run_job(ws, cx, resize_local_pane_job(local->agent.record, local->target, d),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_tmux_result(w, std::move(r), c); });
}

void goto_window(Workspace& ws, std::size_t n, Cx& cx) {
  auto* t = active_term(ws);
  if (!t || t->views.empty()) return;
  TabView* v = focused_view(ws);
  if (v->local_shell) {
    if (n < ws.tabs.size()) activate_tab_at(ws, n, cx);
    return;
  }
  auto windows = v->windows;
  if (n < windows.size()) send_mux_command(ws, "goto-window", kc::json::Value{windows[n].index}, cx);
}

void goto_session_window(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t index,
                         Cx& cx) {
  bool shown = false;
  for (auto& tab : ws.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views) shown = shown || (v.machine == machine && v.session == session);
  focus_session(ws, machine, session, cx);
  if (shown) send_mux_command(ws, "goto-window", kc::json::Value{index}, cx);
  else if (TabView* v = focused_view(ws)) v->pending_window = index;
}

void select_pane_remote(Workspace& ws, Cx& cx) {
  auto s = focused_session(ws);
  if (!s) return;
  TabView* v = focused_view(ws);
  auto active = std::find_if(v->windows.begin(), v->windows.end(), [](auto& w) { return w.active; });
  if (active == v->windows.end()) return;
  run_job(ws, cx, previous_pane_job(connector_for(ws, s->first), s->second, v->client, active->index),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_select_pane_result(w, std::move(r), c); });
}

void flag_focused_terminal(Workspace& ws, Cx& cx) {
  TabView* v = focused_view(ws);
  if (!v || !v->view) return;
  v->view->pane_hint_pending = true;
  cx.notify();
}

namespace {
// The view of the captured tab and id while that tab is still the active one.
TabView* view_in_active(Workspace& ws, std::size_t tab, std::uint32_t id) {
  if (ws.active != tab) return nullptr;
  auto* t = active_term(ws);
  if (!t) return nullptr;
  for (auto& v : t->views)
    if (v.id == id) return &v;
  return nullptr;
}
std::optional<kc::version::Version> cached_version(const Workspace& ws, const SavedTarget& m) {
  if (auto it = ws.machines.find(m); it != ws.machines.end()) return it->second;
  return std::nullopt;
}
// Every field of the two records, nested ones included.
bool same_agents(const std::vector<kc::agents::AgentPane>& a, const std::vector<kc::agents::AgentPane>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (kc::json::to_json(a[i]) != kc::json::to_json(b[i])) return false;
  return true;
}
bool same_ptys(const kc::ptys::Ptys& a, const kc::ptys::Ptys& b) {
  return std::tie(a.max, a.used, a.approx, a.full, a.level, a.ghosts, a.ghostShells, a.ghostsAt) ==
         std::tie(b.max, b.used, b.approx, b.full, b.level, b.ghosts, b.ghostShells, b.ghostsAt);
}
}  // namespace

void refresh_active_tab_panes(Workspace& ws, Cx& cx) {
  auto* t = active_term(ws);
  if (!t) return;
  std::size_t tab = *ws.active;
  // Each view's windows are read with its own client, as its grouped
  // session sees them.
  for (auto& v : t->views) {
    if (v.local_shell) continue;
    std::uint32_t id = v.id;
    run_job(ws, cx, windows_job(connector_for(ws, v.machine), v.session, v.client),
            [tab, id](Workspace& w, kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& c) {
              apply_view_windows(w, tab, id, std::move(r), c);
            });
  }
  if (auto& h = hooks(cx.app()).apply_ui_mode_to_views) h(ws, cx);
  refresh_session_state(ws, cx);
}

void refresh_session_state(Workspace& ws, Cx& cx) {
  auto* t = active_term(ws);
  if (!t) return;
  std::size_t tab = *ws.active;
  for (auto& v : t->views) {
    if (v.local_shell) continue;
    std::uint32_t id = v.id;
    SavedTarget machine = v.machine;
    run_job(ws, cx,
            session_state_job(connector_for(ws, v.machine), v.session, v.client, cached_version(ws, v.machine),
                              ws.ui_mode),
            [tab, id, machine](Workspace& w, kc::Result<SessionState> r, Cx& c) {
              apply_session_state(w, machine, tab, id, r ? std::optional(std::move(*r)) : std::nullopt, c);
            });
  }
}

void apply_view_windows(Workspace& ws, std::size_t tab, std::uint32_t id,
                        kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& cx) {
  if (!r) return;
  TabView* view = view_in_active(ws, tab, id);
  if (!view || same_rows(view->windows, *r)) return;
  view->windows = *r;
  if (auto& h = hooks(cx.app()).fetch_avatar) h(ws, cx, std::move(*r));
  cx.notify();
}

void apply_session_windows(Workspace& ws, const std::pair<SavedTarget, std::string>& key,
                           kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& cx) {
  if (!r) return;
  auto it = ws.session_windows.find(key);
  if (it != ws.session_windows.end() && same_rows(it->second, *r)) return;
  if (auto& h = hooks(cx.app()).fetch_avatar) h(ws, cx, *r);
  ws.session_windows[key] = std::move(*r);
  cx.notify();
}

void apply_session_state(Workspace& ws, const SavedTarget& machine, std::size_t tab, std::uint32_t id,
                         std::optional<SessionState> r, Cx& cx) {
  if (!r) return;
  std::stable_sort(r->agents.begin(), r->agents.end(), [](auto& a, auto& b) { return a.pane < b.pane; });
  // Kept whether or not the view is still there: the next read reuses it.
  ws.machines[machine] = r->version;
  TabView* view = view_in_active(ws, tab, id);
  if (!view) return;
  bool windows_changed = false;
  if (r->windows && !same_rows(view->windows, *r->windows)) {
    view->windows = *r->windows;
    windows_changed = true;
  }
  bool agents_changed = !same_agents(view->agents, r->agents) || view->active_pane != r->active_pane;
  if (agents_changed) {
    view->agents = std::move(r->agents);
    view->active_pane = std::move(r->active_pane);
  }
  if (agents_changed || windows_changed) cx.notify();
  if (windows_changed)
    if (auto& h = hooks(cx.app()).fetch_avatar) h(ws, cx, std::move(*r->windows));
}

void store_machine_ptys(Workspace& ws, const SavedTarget& machine, std::optional<kc::ptys::Ptys> ptys, Cx& cx) {
  if (!ptys) {
    ws.machine_ptys.erase(machine);
    return;
  }
  auto it = ws.machine_ptys.find(machine);
  if (it != ws.machine_ptys.end() && same_ptys(it->second, *ptys)) return;
  ws.machine_ptys[machine] = std::move(*ptys);
  cx.notify();
}

void apply_machine_health(Workspace& ws, const SavedTarget& machine, kc::Result<MachineHealth> r, Cx& cx) {
  if (!r) return;
  ws.machines[machine] = r->version;
  std::optional<kc::ptys::Ptys> ptys;
  if (r->health) ptys = std::move(r->health->ptys);
  store_machine_ptys(ws, machine, std::move(ptys), cx);
}

IndexRead read_vault_index(const std::filesystem::path& path, bool with_text) {
  IndexRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat sb;
  // Only a regular file is read, and only up to 8 MiB: a fifo or a device
  // put in its place never blocks or floods the UI thread.
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return out;
  }
  out.time = VaultIndex::Time{sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
  constexpr off_t limit = off_t(8) << 20;
  if (with_text && sb.st_size <= limit) {
    std::string text;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || off_t(text.size()) + n > limit) {
        if (n == 0) out.text = std::move(text);
        break;
      }
      text.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::map<std::string, std::map<std::string, std::string>>> parse_vault_index(std::string_view text) {
  kc::json::Reader r(text);
  kc::json::Value v;
  if (!kc::json::read_value(r, v)) return std::nullopt;
  const kc::json::Value* layout = v.find("layout");
  const auto* two = layout ? std::get_if<std::uint64_t>(&layout->v) : nullptr;
  if (!two || *two != 2) return std::nullopt;
  std::map<std::string, std::map<std::string, std::string>> dirs;
  if (const kc::json::Value* d = v.find("dirs"); d && d->object())
    for (auto& [session, windows] : *d->object()) {
      auto& into = dirs[session];
      if (windows.object())
        for (auto& [window, folder] : *windows.object())
          if (folder.string()) into[window] = *folder.string();
    }
  return dirs;
}

void refresh_vault_index(Workspace& ws, const std::filesystem::path& path, Cx& cx) {
  IndexRead probe = read_vault_index(path, false);
  auto& cached = ws.vault_index;
  if (probe.time) {
    if (cached && cached->dirs && cached->time == probe.time) return;
  } else if (!cached || !cached->dirs || !cached->time) {
    return;
  }
  IndexRead read = read_vault_index(path, true);
  std::optional<VaultIndex::Time> time = probe.time ? read.time : std::nullopt;
  auto dirs = read.text ? parse_vault_index(*read.text) : std::nullopt;
  bool taken = dirs.has_value();
  cached = VaultIndex{time, std::move(dirs)};
  if (taken) cx.notify();
}

void refresh_local_machine(Workspace& ws, Cx& cx) {
  refresh_vault_index(ws, machine_vault_dir() / ".kelm" / "index.json", cx);
  auto target = local_target(ws);
  if (!target) return;
  run_job(ws, cx, local_agents_job(*target), [](Workspace& w, kc::Result<kc::agents::Agents> r, Cx& c) {
    if (!r) return;
    w.agent_rows[LocalTarget{}] = r->panes;
    w.waiting = waiting_map_of(r->panes);
    if (auto& h = hooks(c.app()).agent_rows) h(w, c, LocalTarget{}, std::move(r->panes));
    c.notify();
  });
  run_job(ws, cx, local_sessions_job(*target),
          [](Workspace& w, kc::Result<std::vector<kc::mux::SessionInfo>> r, Cx& c) {
            if (!r) return;
            w.local_sessions = std::move(*r);
            c.notify();
          });
}

namespace {
bool folded(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}
}  // namespace

namespace {
bool machine_online(const kc::machines::Machine& m) {
  bool up = m.status.state == "online" || (m.status.state.empty() && m.online);
  return up && m.status.tunnel != "down";
}
RemoteTarget remote_of(const kc::machines::Machine& m) { return RemoteTarget{m.slug, m.name}; }
std::string fold_key(const SavedTarget& machine, const std::string& session) {
  if (is_local(machine)) return "local/" + session;
  return std::get<RemoteTarget>(machine).slug + "/" + session;
}
}  // namespace

std::set<std::pair<SavedTarget, std::string>> known_sessions(const Workspace& ws) {
  std::set<std::pair<SavedTarget, std::string>> out;
  for (auto& info : ws.local_sessions) out.insert({LocalTarget{}, info.name});
  for (auto& m : ws.account_machines)
    for (auto& session : m.sessions) out.insert({remote_of(m), session.name});
  return out;
}

void refresh_unfolded_windows(Workspace& ws, bool include_others, Cx& cx) {
  const auto& s = settings(cx.app());
  std::vector<std::pair<SavedTarget, std::string>> candidates;
  auto* ready = std::get_if<LocalReady>(&ws.local_agent);
  if (ready && !folded(s.foldedMachines, "local"))
    for (auto& info : ws.local_sessions) candidates.push_back({LocalTarget{}, info.name});
  if (include_others) {
    std::string here = ready ? ready->version.slug : std::string();
    for (auto& m : ws.account_machines) {
      if (!machine_online(m) || m.slug == here || folded(s.foldedMachines, m.slug)) continue;
      for (auto& session : m.sessions) candidates.push_back({remote_of(m), session.name});
    }
  }
  auto known = known_sessions(ws);
  std::erase_if(ws.session_windows, [&](auto& e) { return !known.contains(e.first); });
  for (auto& [machine, session] : candidates) {
    if (folded(s.foldedSessions, fold_key(machine, session))) continue;
    auto key = std::pair{machine, session};
    run_job(ws, cx, windows_job(connector_for(ws, machine), session, ""),
            [key](Workspace& w, kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& c) {
              apply_session_windows(w, key, std::move(r), c);
            });
  }
}

void check_machine_health(Workspace& ws, Cx& cx) {
  std::vector<SavedTarget> wanted{LocalTarget{}};
  if (auto f = focused_session(ws); f && !is_local(f->first)) wanted.push_back(f->first);
  std::erase_if(ws.machine_ptys,
                [&](auto& e) { return std::find(wanted.begin(), wanted.end(), e.first) == wanted.end(); });
  for (auto& m : wanted) {
    if (is_local(m) && !std::holds_alternative<LocalReady>(ws.local_agent)) continue;
    run_job(ws, cx, machine_health_job(connector_for(ws, m), cached_version(ws, m), true),
            [m](Workspace& w, kc::Result<MachineHealth> r, Cx& c) { apply_machine_health(w, m, std::move(r), c); });
  }
}

std::optional<std::string> account_label(const std::optional<kc::Auth>& auth) {
  if (!auth) return std::nullopt;
  return auth->email.empty() ? auth->subject : auth->email;
}

void refresh_machines(Workspace& ws, Cx& cx) {
  auto auth = kc::load_auth();
  ws.signed_in_as = account_label(auth);
  if (!auth) {
    ws.account_machines.clear();
    ws.machines_error.reset();
    cx.notify();
    // Without a configured control plane there is nothing to be offline from.
    if (!kc::control_base()) return;
    run_job(ws, cx, kc::control_plane_reachable(), [](Workspace& w, bool up, Cx& c) {
      if (w.offline == !up) return;
      w.offline = !up;
      c.notify();
    });
    return;
  }
  run_job(ws, cx, machines_job(), [](Workspace& w, MachinesAnswer a, Cx& c) { apply_machines(w, std::move(a), c); });
}

void apply_machines(Workspace& ws, MachinesAnswer a, Cx& cx) {
  ws.offline = a.unreachable;
  Hooks& h = hooks(cx.app());
  if (a.machines) {
    ws.account_machines = std::move(*a.machines);
    if (h.sync_machine_colors) h.sync_machine_colors(ws, cx);
    ws.machines_error.reset();
    if (h.republish_agent_labels) h.republish_agent_labels(ws, cx);
  } else {
    ws.machines_error = a.machines.error().text;
  }
  fetch_account_picture(ws, cx);
  cx.notify();
}

void fetch_account_picture(Workspace& ws, Cx& cx) {
  auto auth = kc::load_auth();
  std::string address;
  if (auth) {
    ws.account_profile = kc::token_profile(*auth);
    address = ws.account_profile->picture;
  } else {
    ws.account_profile.reset();
  }
  if (address == ws.account_picture_url) return;
  ws.account_picture_url = address;
  ws.account_picture.reset();
  cx.notify();
  if (address.empty()) return;
  run_job(ws, cx, account_picture_job(address), [address](Workspace& w, kc::Result<std::string> r, Cx& c) {
    // A later profile's address has taken its place meanwhile.
    if (!r || w.account_picture_url != address) return;
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(r->data()), r->size());
    auto image = ui::decode_png(bytes);
    if (!image) return;
    w.account_picture = std::move(*image);
    c.notify();
  });
}

namespace {
void after_command(std::string_view failure_prefix, Level level, const kc::Result<void>& r) {
  if (!r) log(level, kTarget, fmt::format("{}{}", failure_prefix, r.error().chain()));
}
}  // namespace

void poll_layouts(Workspace& ws, Cx& cx) {
  if (auto& h = hooks(cx.app()).poll_local_window_layouts) h(ws, cx);
}

void apply_tmux_result(Workspace& ws, kc::Result<void> r, Cx& cx) {
  after_command("tmux: ", Level::Info, r);
  refresh_active_tab_panes(ws, cx);
  poll_layouts(ws, cx);
}
void apply_close_window_result(Workspace& ws, kc::Result<void> r, Cx& cx) {
  after_command("close window: ", Level::Info, r);
  refresh_active_tab_panes(ws, cx);
}
void apply_pending_goto_result(Workspace& ws, kc::Result<void> r, Cx& cx) {
  after_command("goto-window failed: ", Level::Warn, r);
  refresh_active_tab_panes(ws, cx);
}
void apply_action_result(Workspace& ws, kc::Result<void> r, Cx& cx) {
  after_command("action failed: ", Level::Warn, r);
  refresh_active_tab_panes(ws, cx);
}
void apply_select_pane_result(Workspace& ws, kc::Result<void> r, Cx& cx) {
  after_command("previous pane: ", Level::Info, r);
  refresh_active_tab_panes(ws, cx);
}

void refresh_panes_soon(Workspace& ws, Cx& cx) {
  if (!ws.exec) return;
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.panes_soon_timer = ws.exec->after(std::chrono::milliseconds(120), [weak, app] {
    weak.update(*app, [](Workspace& w, Cx& c) { refresh_active_tab_panes(w, c); });
  });
}

void reapply_ui_mode_soon(Workspace& ws, Cx& cx) {
  if (!ws.exec) return;
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.ui_mode_soon_timer = ws.exec->after(std::chrono::milliseconds(150), [weak, app] {
    weak.update(*app, [](Workspace& w, Cx& c) {
      if (auto& h = hooks(c.app()).apply_ui_mode_to_views) h(w, c);
      poll_layouts(w, c);
    });
  });
}

void apply_signature_check(Workspace& ws, std::optional<std::string> failure, Cx& cx) {
  if (failure) {
    log_warn(kTarget, *failure);
    if (ws.kelm_signature_note == failure) return;
    ws.kelm_signature_note = std::move(failure);
    cx.notify();
  } else if (ws.kelm_signature_note) {
    ws.kelm_signature_note.reset();
    cx.notify();
  }
}

void apply_view_open_result(Workspace& ws, ui::WeakEntity<terminal::TerminalView> view,
                            kc::Result<std::pair<std::string, std::string>> answer, Cx& cx) {
  if (!answer) {
    // A view closed meanwhile has nowhere to show it: dropped.
    std::string text = "not opened: " + answer.error().chain();
    view.update(cx.app(), [&](terminal::TerminalView& v, terminal::Vx& c) { flash_notice(v, text, c); });
    return;
  }
  ws.pending_open = std::move(*answer);
  cx.notify();
}

void apply_pane_rows(Workspace& ws, std::uint32_t id, std::vector<kc::mux::PaneRow> rows, bool zoomed, bool allowed,
                     Cx& cx) {
  auto* t = active_term(ws);
  if (!t) return;
  for (auto& v : t->views) {
    if (v.id != id) continue;
    if (v.view) {
      v.view->set_session_panes(std::move(rows));
      v.view->set_divider_drag(allowed && ws.ui_mode);
      v.view->set_ui_mode(ws.ui_mode);
    }
    if (v.zoomed != zoomed) {
      v.zoomed = zoomed;
      cx.notify();
    }
    return;
  }
}

void toggle_chat_view(Workspace& ws, std::optional<std::uint32_t> id, Cx& cx) {
  auto* t = active_term(ws);
  if (!t) return;
  TabView* v = nullptr;
  for (auto& x : t->views)
    if (x.id == id.value_or(t->focused)) v = &x;
  if (!v) return;
  if (v->agents.empty()) {
    refresh_session_state(ws, cx);
    return;
  }
  const kc::agents::AgentPane* row = nullptr;
  for (auto* want : {&v->agent_pane, &v->active_pane})
    if (!row && *want)
      for (auto& a : v->agents)
        if (a.id == **want) row = &a;
  if (!row) row = &v->agents[0];
  auto key = std::pair{v->machine, row->id};
  if (!ws.chat_panes.erase(key)) ws.chat_panes.insert(key);
  t->focused = v->id;
  cx.notify();
}

}  // namespace varlith::workspace
