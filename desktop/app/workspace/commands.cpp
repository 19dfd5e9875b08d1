// Multiplexer commands of the focused view and the re-reads of machine and
// session state, with the continuations that fold their answers in.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/badges.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/app/model/machine_agents.hpp"
#include "desktop/app/shell/machine_colors.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/workspace/account.hpp"
#include "desktop/app/workspace/colors.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/machine/localjobs.hpp"
#include "desktop/core/avatar.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/records/docs.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;
namespace json = varlith::core::json;

namespace internal {
std::atomic<std::size_t>& jobs_counter() {
  static std::atomic<std::size_t> n{0};
  return n;
}
}  // namespace internal

std::string this_machine_name(const Workspace& ws) {
  auto* r = std::get_if<LocalReady>(&ws.machine.local_agent);
  if (!r) return "This machine";
  // The name the account gives this machine comes before its host name.
  if (!r->version.slug.empty() && ws.window)
    for (auto& m : ws.model.machines.read(ws.window->app()).account_machines)
      if (m.slug == r->version.slug && !m.name.empty()) return m.name;
  if (!r->version.hostname.empty()) return r->version.hostname;
  return "This machine";
}

AgentTree agent_tree_of(const Workspace& ws, const ui::App& app) {
  std::string slug;
  if (auto* r = std::get_if<LocalReady>(&ws.machine.local_agent)) slug = r->version.slug;
  return AgentTree{ws.model.agent_rows.read(app),
                   ws.model.sessions.read(app),
                   ws.model.machines.read(app),
                   ws.model.graphs.read(app),
                   std::move(slug),
                   this_machine_name(ws),
                   [&ws](const SavedTarget& machine, const std::string& session)
                       -> const std::vector<kc::mux::WindowInfo>* {
                     for (auto& tab : ws.group.tabs)
                       if (auto* t = tab.term())
                         for (auto& v : t->views)
                           if (!v.local_shell && v.machine == machine && v.session == session && !v.windows.empty())
                             return &v.windows;
                     return nullptr;
                   }};
}

std::optional<std::pair<SavedTarget, std::string>> focused_session(PaneGroup& group) {
  TabView* v = group.focused_view();
  if (!v || v->local_shell) return std::nullopt;
  return std::pair{v->machine, v->session};
}

void send_mux_command(Workspace& ws, std::string action, std::optional<kc::json::Value> arg, Cx& cx) {
  auto target = focused_session(ws.group);
  if (!target) return;
  std::string client = ws.group.focused_view()->client;
  run_job(ws, cx,
          mux_action_job(ws.machine.connector_for(target->first), target->second, std::move(action), std::move(client),
                         std::move(arg)),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_action_result(w, std::move(r), c); });
}

std::optional<LocalClient> local_tmux_client(PaneGroup& group, const MachineSide& machines) {
  auto s = focused_session(group);
  auto* ready = machines.ready();
  if (!s || !is_local(s->first) || !ready) return std::nullopt;
  auto target = local_client_target(s->second, group.focused_view()->client);
  if (!target) return std::nullopt;
  return LocalClient{*ready, std::move(*target)};
}

void resize_focused_pane(Workspace& ws, Direction d, Cx& cx) {
  auto local = local_tmux_client(ws.group, ws.machine);
  if (!local) {
    log_info(kTarget,
             "resizing panes on another machine needs kelm to support it; drag the border if its tmux has mouse on");
    return;
  }
  run_job(ws, cx, resize_local_pane_job(local->agent.record, local->target, d),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_tmux_result(w, std::move(r), c); });
}

void goto_window(Workspace& ws, std::size_t n, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t || t->views.empty()) return;
  TabView* v = ws.group.focused_view();
  if (v->local_shell) {
    if (n < ws.group.tabs.size()) activate_tab_at(ws, n, cx);
    return;
  }
  auto windows = v->windows;
  if (n < windows.size()) send_mux_command(ws, "goto-window", kc::json::Value{windows[n].index}, cx);
}

void goto_session_window(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t index,
                         Cx& cx) {
  bool shown = false;
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views) shown = shown || (v.machine == machine && v.session == session);
  focus_session(ws, machine, session, cx);
  if (shown) send_mux_command(ws, "goto-window", kc::json::Value{index}, cx);
  else if (TabView* v = ws.group.focused_view()) v->pending_window = index;
}

void select_pane_remote(Workspace& ws, Cx& cx) {
  auto s = focused_session(ws.group);
  if (!s) return;
  TabView* v = ws.group.focused_view();
  auto active = std::find_if(v->windows.begin(), v->windows.end(), [](auto& w) { return w.active; });
  if (active == v->windows.end()) return;
  run_job(ws, cx, previous_pane_job(ws.machine.connector_for(s->first), s->second, v->client, active->index),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_select_pane_result(w, std::move(r), c); });
}

void flag_focused_terminal(PaneGroup& group, Cx& cx) {
  TabView* v = group.focused_view();
  if (!v || !v->view) return;
  v->view->pane_hint_pending = true;
  cx.notify();
}

namespace {
// The view of the captured tab and id while that tab is still the active one.
TabView* view_in_active(PaneGroup& group, std::size_t tab, std::uint32_t id) {
  if (group.active != tab) return nullptr;
  auto* t = group.active_term();
  if (!t) return nullptr;
  for (auto& v : t->views)
    if (v.id == id) return &v;
  return nullptr;
}
std::optional<kc::version::Version> cached_version(const Workspace& ws, const ui::App& app, const SavedTarget& m) {
  const auto& machines = ws.model.machines.read(app).machines;
  if (auto it = machines.find(m); it != machines.end()) return it->second;
  return std::nullopt;
}
// Every field of the two records, nested ones included.
bool same_agents(const std::vector<kc::agents::AgentPane>& a, const std::vector<kc::agents::AgentPane>& b) {
  return a == b;
}
// A machine's version as its last answer gave it; the next reads reuse it.
// Nothing is redrawn for it, as nothing ever was.
void keep_version(Workspace& ws, const SavedTarget& machine, const kc::version::Version& v, Cx& cx) {
  write_model(cx.app(), ws.model.machines, [&](model::Machines& m) {
    m.machines[machine] = v;
    return false;
  });
}
bool same_ptys(const kc::ptys::Ptys& a, const kc::ptys::Ptys& b) {
  return std::tie(a.max, a.used, a.approx, a.full, a.level, a.ghosts, a.ghostShells, a.ghostsAt) ==
         std::tie(b.max, b.used, b.approx, b.full, b.level, b.ghosts, b.ghostShells, b.ghostsAt);
}
}  // namespace

void refresh_active_tab_panes(Workspace& ws, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t) return;
  std::size_t tab = *ws.group.active;
  // Each view's windows are read with its own client, as its grouped
  // session sees them.
  for (auto& v : t->views) {
    if (v.local_shell) continue;
    std::uint32_t id = v.id;
    run_job(ws, cx, windows_job(ws.machine.connector_for(v.machine), v.session, v.client),
            [tab, id](Workspace& w, kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& c) {
              apply_view_windows(w, tab, id, std::move(r), c);
            });
  }
  emit_event(ws.model, cx.app(), events::ApplyUiMode{});
  refresh_session_state(ws, cx);
}

void refresh_session_state(Workspace& ws, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t) return;
  std::size_t tab = *ws.group.active;
  for (auto& v : t->views) {
    if (v.local_shell) continue;
    std::uint32_t id = v.id;
    SavedTarget machine = v.machine;
    run_job(ws, cx,
            session_state_job(ws.machine.connector_for(v.machine), v.session, v.client, cached_version(ws, cx.app(), v.machine),
                              ws.ui_mode),
            [tab, id, machine](Workspace& w, kc::Result<SessionState> r, Cx& c) {
              apply_session_state(w, machine, tab, id, r ? std::optional(std::move(*r)) : std::nullopt, c);
            });
  }
}

void apply_view_windows(Workspace& ws, std::size_t tab, std::uint32_t id,
                        kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& cx) {
  if (!r) return;
  TabView* view = view_in_active(ws.group, tab, id);
  if (!view || same_rows(view->windows, *r)) return;
  view->windows = *r;
  emit_event(ws.model, cx.app(), events::WindowsChanged{std::move(*r)});
  cx.notify();
}

void apply_session_windows(Workspace& ws, const std::pair<SavedTarget, std::string>& key,
                           kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& cx) {
  if (!r) return;
  const auto& known = ws.model.sessions.read(cx.app()).session_windows;
  auto it = known.find(key);
  if (it != known.end() && same_rows(it->second, *r)) return;
  emit_event(ws.model, cx.app(), events::WindowsChanged{*r});
  fetch_avatar(ws, *r, cx);
  write_model(cx.app(), ws.model.sessions, [&](model::Sessions& m) {
    m.session_windows[key] = std::move(*r);
    return true;
  });
  cx.notify();
}

void apply_session_state(Workspace& ws, const SavedTarget& machine, std::size_t tab, std::uint32_t id,
                         std::optional<SessionState> r, Cx& cx) {
  if (!r) return;
  std::stable_sort(r->agents.begin(), r->agents.end(), [](auto& a, auto& b) { return a.pane < b.pane; });
  // Kept whether or not the view is still there: the next read reuses it.
  keep_version(ws, machine, r->version, cx);
  TabView* view = view_in_active(ws.group, tab, id);
  if (!view) return;
  bool windows_changed = false;
  if (r->windows && !same_rows(view->windows, *r->windows)) {
    view->windows = *r->windows;
    windows_changed = true;
    fetch_avatar(ws, view->windows, cx);
  }
  bool agents_changed = !same_agents(view->agents, r->agents) || view->active_pane != r->active_pane;
  if (agents_changed) {
    view->agents = std::move(r->agents);
    view->active_pane = std::move(r->active_pane);
  }
  if (agents_changed || windows_changed) cx.notify();
  if (windows_changed) emit_event(ws.model, cx.app(), events::WindowsChanged{std::move(*r->windows)});
}

void store_machine_ptys(Workspace& ws, const SavedTarget& machine, std::optional<kc::ptys::Ptys> ptys, Cx& cx) {
  // A machine that no longer counts its ptys goes quietly, as it always has.
  if (!ptys) {
    write_model(cx.app(), ws.model.ptys, [&](model::MachinePtys& m) {
      m.machine_ptys.erase(machine);
      return false;
    });
    return;
  }
  const auto& known = ws.model.ptys.read(cx.app()).machine_ptys;
  auto it = known.find(machine);
  if (it != known.end() && same_ptys(it->second, *ptys)) return;
  write_model(cx.app(), ws.model.ptys, [&](model::MachinePtys& m) {
    m.machine_ptys[machine] = std::move(*ptys);
    return true;
  });
  cx.notify();
}

void apply_machine_health(Workspace& ws, const SavedTarget& machine, kc::Result<MachineHealth> r, Cx& cx) {
  if (!r) return;
  keep_version(ws, machine, r->version, cx);
  std::optional<kc::ptys::Ptys> ptys;
  if (r->health) ptys = std::move(r->health->ptys);
  store_machine_ptys(ws, machine, std::move(ptys), cx);
}

void refresh_vault_index(Workspace& ws, const std::filesystem::path& path, Cx& cx) {
  IndexRead probe = read_vault_index(path, false);
  const auto& cached = ws.model.vault_index.read(cx.app()).vault_index;
  if (probe.time) {
    if (cached && cached->dirs && cached->time == probe.time) return;
  } else if (!cached || !cached->dirs || !cached->time) {
    return;
  }
  IndexRead read = read_vault_index(path, true);
  std::string root = varlith::core::utf8_lossy(path.parent_path().parent_path().string());
  if (!read.time) {
    // The index is gone: so are its folders.
    bool had = cached && cached->dirs;
    write_model(cx.app(), ws.model.vault_index, [&](model::DocumentsIndex& m) {
      m.vault_index = VaultIndex{std::nullopt, std::nullopt, root};
      return had;
    });
    if (had) cx.notify();
    return;
  }
  // A file that cannot be read whole or does not decode gives no folders
  // (the ones read before it are stale, a part of it may be wrong) and is
  // read again at the next refresh; the log says why, once per change of it.
  std::optional<std::map<std::string, std::map<std::string, std::string>>> dirs;
  std::optional<std::string> broken;
  if (!read.text) {
    broken = "it could not be read whole";
  } else if (auto file = json::parse<kc::docs::VaultIndexFile>(*read.text); !file) {
    broken = file.error().text();
  } else if (file->layout == 2) {
    dirs = std::move(file->dirs);
  }
  if (broken && !(cached && !cached->dirs && cached->time == read.time))
    log_warn(kTarget, fmt::format("the documents index {} is not used: {}", varlith::core::utf8_lossy(path.string()),
                                  *broken));
  bool taken = dirs.has_value() || (cached && cached->dirs);
  write_model(cx.app(), ws.model.vault_index, [&](model::DocumentsIndex& m) {
    m.vault_index = VaultIndex{read.time, std::move(dirs), root};
    return taken;
  });
  if (taken) cx.notify();
}

void refresh_local_machine(Workspace& ws, Cx& cx) {
  refresh_vault_index(ws, machine_vault_dir() / ".kelm" / "index.json", cx);
  auto target = ws.machine.local_target();
  if (!target) return;
  run_job(ws, cx, local_agents_job(*target), [](Workspace& w, kc::Result<kc::agents::Agents> r, Cx& c) {
    apply_local_agent_rows(w, std::move(r), c);
  });
  run_job(ws, cx, local_sessions_job(*target),
          [](Workspace& w, kc::Result<std::vector<kc::mux::SessionInfo>> r, Cx& c) {
            apply_local_sessions(w, std::move(r), c);
          });
}

namespace {

// A view whose session ended (its tmux server went, say) opens it again by
// itself once this machine lists a session of that name made since, as
// after kelm restored tmux. The same session, still there, is left alone: a
// view that ended beside it was ended on purpose. Whether any view's status
// or session changed.
bool reopen_sessions_set_up_again(PaneGroup& group, const std::vector<kc::mux::SessionInfo>& sessions) {
  namespace ss = varlith::core::session_status;
  bool changed = false;
  for (auto& tab : group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views) {
        if (!v.view || v.local_shell || !is_local(v.machine)) continue;
        auto s = std::find_if(sessions.begin(), sessions.end(), [&](auto& i) { return i.name == v.session; });
        if (s == sessions.end()) continue;
        const auto was = v.view->status;
        const auto created = v.view->session_created;
        v.view->refresh_status();
        if (std::holds_alternative<ss::Live>(v.view->status)) {
          v.view->session_created = s->created;
        } else if (std::holds_alternative<ss::Ended>(v.view->status) && v.view->session_created &&
                   *v.view->session_created != s->created) {
          v.view->session_created = s->created;
          v.view->retry();
        }
        changed = changed || !(was == v.view->status) || created != v.view->session_created;
      }
  return changed;
}

}  // namespace

void apply_local_sessions(Workspace& ws, kc::Result<std::vector<kc::mux::SessionInfo>> r, Cx& cx) {
  // Read on every pass: the same list again redraws nothing.
  if (r) {
    bool changed = reopen_sessions_set_up_again(ws.group, *r);
    write_model(cx.app(), ws.model.sessions, [&](model::Sessions& m) {
      if (m.local_sessions == *r) return false;
      m.local_sessions = std::move(*r);
      return changed = true;
    });
    if (changed) cx.notify();
  } else if (!kc::load_agent_record()) {
    // The agent went away on its own: its record is gone with it.
    ws.machine.local_agent = LocalMessage{"kelm stopped on this machine", true};
    cx.notify();
  }
}

void apply_local_agent_rows(Workspace& ws, kc::Result<kc::agents::Agents> r, Cx& cx) {
  if (!r) return;
  auto counts = tally_agent_kinds(r->panes);
  auto waiting = waiting_map_of(r->panes);
  apply_agent_rows(ws, LocalTarget{}, std::move(r->panes), cx);
  bool changed = false;
  write_model(cx.app(), ws.model.waiting, [&](model::Waiting& m) {
    if (m.session_agent_counts == counts && m.waiting == waiting) return false;
    m.session_agent_counts = std::move(counts);
    m.waiting = std::move(waiting);
    return changed = true;
  });
  if (changed) cx.notify();
}

void refresh_after_session_end(Workspace& ws, const kc::Result<void>&, Cx& cx) {
  refresh_local_machine(ws, cx);
  refresh_machines(ws, cx);
}

void refresh_agents(Workspace& ws, const SavedTarget& machine, Cx& cx) {
  run_job(ws, cx, refresh_agents_job(ws.machine.connector_for(machine)),
          [machine](Workspace& w, kc::Result<kc::agents::Agents> r, Cx& c) {
            if (r) apply_agent_rows(w, machine, std::move(r->panes), c);
          });
}

void refresh_agents_for(Workspace& ws, bool all, Cx& cx) {
  if (!all) return;
  for (auto& m : online_remote_machines(agent_tree_of(ws, cx.app()))) refresh_agents(ws, m, cx);
}

namespace {
std::vector<std::string> color_keys(const Workspace& ws, const ui::App& app) {
  std::vector<std::string> slugs;
  for (auto& m : ws.model.machines.read(app).account_machines) slugs.push_back(m.slug);
  return machine_color_keys(slugs, machine_color_key(ws));
}
}  // namespace

std::string machine_color_key(const Workspace& ws) {
  if (auto* r = std::get_if<LocalReady>(&ws.machine.local_agent); r && !r->version.slug.empty()) return r->version.slug;
  return "local";
}

std::size_t machine_color_slot(const Workspace& ws, const SavedTarget& machine, ui::App& app) {
  std::string key = is_local(machine) ? machine_color_key(ws) : std::get<RemoteTarget>(machine).slug;
  return varlith::machine_color_slot(color_keys(ws, app), key, settings(app).machineColors);
}

Hsla machine_color(const Workspace& ws, const SavedTarget& machine, const Palette& p, ui::App& app) {
  return p.machine_colors[machine_color_slot(ws, machine, app)];
}

void sync_machine_colors(Workspace& ws, Cx& cx) {
  auto keys = color_keys(ws, cx.app());
  const auto& stored = settings(cx.app()).machineColors;
  if (!stored.empty() && keys_without_slot(keys, stored).empty()) return;
  auto slots = assign_machine_colors(keys, stored);
  std::vector<std::pair<std::string, std::uint64_t>> pairs(slots.begin(), slots.end());
  merge_machine_colors(cx.app(), pairs);
}

std::vector<SavedTarget> graph_tabs_of(const std::vector<Tab>& tabs) {
  std::vector<SavedTarget> out;
  for (auto& tab : tabs)
    if (tab.id.key.kind == "graph" && tab.id.key.machine) out.push_back(*tab.id.key.machine);
  return out;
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

std::set<std::pair<SavedTarget, std::string>> known_sessions(const model::Model& m, const ui::App& app) {
  std::set<std::pair<SavedTarget, std::string>> out;
  for (auto& info : m.sessions.read(app).local_sessions) out.insert({LocalTarget{}, info.name});
  for (auto& machine : m.machines.read(app).account_machines)
    for (auto& session : machine.sessions) out.insert({remote_of(machine), session.name});
  return out;
}

void refresh_unfolded_windows(Workspace& ws, bool include_others, Cx& cx) {
  const auto& s = settings(cx.app());
  std::vector<std::pair<SavedTarget, std::string>> candidates;
  auto* ready = std::get_if<LocalReady>(&ws.machine.local_agent);
  if (ready && !folded(s.foldedMachines, "local"))
    for (auto& info : ws.model.sessions.read(cx.app()).local_sessions) candidates.push_back({LocalTarget{}, info.name});
  if (include_others) {
    std::string here = ready ? ready->version.slug : std::string();
    for (auto& m : ws.model.machines.read(cx.app()).account_machines) {
      if (!machine_online(m) || m.slug == here || folded(s.foldedMachines, m.slug)) continue;
      for (auto& session : m.sessions) candidates.push_back({remote_of(m), session.name});
    }
  }
  auto known = known_sessions(ws.model, cx.app());
  write_model(cx.app(), ws.model.sessions, [&](model::Sessions& m) {
    std::erase_if(m.session_windows, [&](auto& e) { return !known.contains(e.first); });
    return false;
  });
  for (auto& [machine, session] : candidates) {
    if (folded(s.foldedSessions, fold_key(machine, session))) continue;
    auto key = std::pair{machine, session};
    run_job(ws, cx, windows_job(ws.machine.connector_for(machine), session, ""),
            [key](Workspace& w, kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& c) {
              apply_session_windows(w, key, std::move(r), c);
            });
  }
  refresh_agents_for(ws, include_others, cx);
}

void check_machine_health(Workspace& ws, Cx& cx) {
  std::vector<SavedTarget> wanted{LocalTarget{}};
  if (auto f = focused_session(ws.group); f && !is_local(f->first)) wanted.push_back(f->first);
  write_model(cx.app(), ws.model.ptys, [&](model::MachinePtys& m) {
    std::erase_if(m.machine_ptys,
                  [&](auto& e) { return std::find(wanted.begin(), wanted.end(), e.first) == wanted.end(); });
    return false;
  });
  for (auto& m : wanted) {
    if (is_local(m) && !std::holds_alternative<LocalReady>(ws.machine.local_agent)) continue;
    run_job(ws, cx, machine_health_job(ws.machine.connector_for(m), cached_version(ws, cx.app(), m), true),
            [m](Workspace& w, kc::Result<MachineHealth> r, Cx& c) { apply_machine_health(w, m, std::move(r), c); });
  }
}

void refresh_machines(Workspace& ws, Cx& cx) {
  auto was = ws.account.signed_in_as;
  ws.account.read_auth();
  bool changed = ws.account.signed_in_as != was;
  if (!ws.account.signed_in_as) {
    // Asked again every half minute: signed out as before redraws nothing.
    write_model(cx.app(), ws.model.machines, [&](model::Machines& m) {
      if (m.account_machines.empty() && !m.machines_error) return false;
      m.account_machines.clear();
      m.machines_error.reset();
      return changed = true;
    });
    changed = std::exchange(frame_of(ws).sidebar_notice, std::nullopt).has_value() || changed;
    if (changed) cx.notify();
    // Without a configured control plane there is nothing to be offline from.
    if (!kc::control_base()) return;
    run_job(ws, cx, kc::control_plane_reachable(), [](Workspace& w, bool up, Cx& c) {
      AccountSteps h{w, c};
      w.account.apply_reachability(h, up);
    });
    return;
  }
  run_job(ws, cx, machines_job(), [](Workspace& w, MachinesAnswer a, Cx& c) { apply_machines(w, std::move(a), c); });
}

void apply_machines(Workspace& ws, MachinesAnswer a, Cx& cx) {
  // Who keeps the machines' colours and labels observes the list here.
  write_model(cx.app(), ws.model.machines, [&](model::Machines& m) {
    m.offline = a.unreachable;
    if (a.machines) {
      m.account_machines = std::move(*a.machines);
      m.machines_error.reset();
    } else if (a.unreachable) {
      // The offline state says it: no error beside it.
      m.machines_error.reset();
    } else {
      m.machines_error = a.machines.error().text;
    }
    return true;
  });
  // Unreachable, the offline state says it all; reachable, the list's
  // failure is the notice.
  if (a.machines || a.unreachable) frame_of(ws).sidebar_notice.reset();
  else frame_of(ws).sidebar_notice = a.machines.error().text;
  if (a.machines) publish_agent_labels(ws, cx.app());
  ws.account.machines_read();
  sync_machine_colors(ws, cx);
  AccountSteps h{ws, cx};
  ws.account.fetch_picture(h);
  cx.notify();
}

void fetch_avatar(Workspace& ws, const std::vector<kc::mux::WindowInfo>& windows, Cx& cx) {
  for (auto& w : windows) {
    auto owner = kc::repo_owner(w.repo);
    if (!owner) continue;
    std::string key = *owner;
    for (auto& c : key)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (ws.model.avatars.read(cx.app()).avatars.contains(key)) continue;
    // Asked for once: an entry without a picture stays if the answer fails.
    write_model(cx.app(), ws.model.avatars, [&](model::Avatars& m) {
      m.avatars.emplace(key, nullptr);
      return false;
    });
    run_job(ws, cx, avatar_job(key),
            [key](Workspace& wk, kc::Result<std::string> r, Cx& c) { store_avatar(wk, key, std::move(r), c); });
  }
}

void store_avatar(Workspace& ws, const std::string& key, kc::Result<std::string> r, Cx& cx) {
  if (!r || !kc::image_kind(*r)) return;
  auto image = ui::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(r->data()), r->size()));
  if (!image) return;
  write_model(cx.app(), ws.model.avatars, [&](model::Avatars& m) {
    m.avatars[key] = std::make_shared<ui::Image>(std::move(*image));
    return true;
  });
  cx.notify();
}

namespace {
void after_command(std::string_view failure_prefix, Level level, const kc::Result<void>& r) {
  if (!r) log(level, kTarget, fmt::format("{}{}", failure_prefix, r.error().chain()));
}
}  // namespace

void poll_layouts(Workspace& ws, Cx& cx) {
  emit_event(ws.model, cx.app(), events::PollLayouts{});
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
  ws.loops.panes_soon_timer = ws.exec->after(std::chrono::milliseconds(120), [weak, app] {
    weak.update(*app, [](Workspace& w, Cx& c) { refresh_active_tab_panes(w, c); });
  });
}

void reapply_ui_mode_soon(Workspace& ws, Cx& cx) {
  if (!ws.exec) return;
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.loops.ui_mode_soon_timer = ws.exec->after(std::chrono::milliseconds(150), [weak, app] {
    weak.update(*app, [](Workspace& w, Cx& c) {
      emit_event(w.model, c.app(), events::ApplyUiMode{});
      poll_layouts(w, c);
    });
  });
}

void apply_signature_check(Workspace& ws, std::optional<std::string> failure, Cx& cx) {
  if (failure) {
    log_warn(kTarget, *failure);
    if (ws.machine.kelm_signature_note == failure) return;
    ws.machine.kelm_signature_note = std::move(failure);
    cx.notify();
  } else if (ws.machine.kelm_signature_note) {
    ws.machine.kelm_signature_note.reset();
    cx.notify();
  }
}

void apply_view_open_result(Workspace& ws, std::weak_ptr<api::Terminal> view,
                            kc::Result<std::pair<std::string, std::string>> answer, Cx& cx) {
  if (!answer) {
    // A view closed meanwhile has nowhere to show it: dropped.
    if (auto t = view.lock()) t->show_open_failure(answer.error().chain());
    return;
  }
  ws.pending_open = std::move(*answer);
  cx.notify();
}

void apply_pane_rows(Workspace& ws, std::uint32_t id, std::vector<kc::mux::PaneRow> rows, bool zoomed, bool allowed,
                     Cx& cx) {
  auto* t = ws.group.active_term();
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
  auto* t = ws.group.active_term();
  if (!t) return;
  TabView* v = nullptr;
  for (auto& x : t->views)
    if (x.id == id.value_or(t->focused)) v = &x;
  if (!v) return;
  if (v->agents.empty()) {
    refresh_session_state(ws, cx);
    return;
  }
  const kc::agents::AgentPane* row = v->chat_agent();
  auto key = std::pair{v->machine, row->id};
  if (!ws.group.chat_panes.erase(key)) ws.group.chat_panes.insert(key);
  t->focused = v->id;
  cx.notify();
}

}  // namespace varlith::workspace
