/*
 * Takes the answers of a window's jobs into the models its views read. Most methods compare an
 * answer with what is stored, write only a difference, and return whether something changed so
 * that the caller can react. The bool a write_model callback returns says whether that write
 * counts as a change; some housekeeping writes answer false on purpose. What is kept per machine
 * or session is pruned here too, against lists of what is still known or shown. References read
 * from a model are used before the write that replaces their content.
 */
#include "desktop/app/machine/state.hpp"

#include <algorithm>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "desktop/app/model/machine_agents.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/badges.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/machine_colors.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/avatar.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/records/docs.hpp"
#include "desktop/ui/render/image.hpp"

namespace varlith::machine {

namespace kc = varlith::core;
namespace json = varlith::core::json;
using model::write_model;

// The first that exists wins: the account's name for this machine's slug, the host name, then the
// fixed text. An account entry with an empty name is passed over, so the host name still gets its
// turn.
std::string this_machine_name(const MachineSide& side, const model::Machines& machines) {
  auto* r = side.ready();
  if (!r) return "This machine";
  // The name the account gives this machine comes before its host name.
  if (!r->version.slug.empty())
    for (auto& m : machines.account_machines)
      if (m.slug == r->version.slug && !m.name.empty()) return m.name;
  if (!r->version.hostname.empty()) return r->version.hostname;
  return "This machine";
}

// This machine answers from its ready agent, another one from the version kept by keep_version. A
// machine with no kept version therefore takes no roles until a version arrives.
bool machine_takes_roles(const MachineSide& side, const model::Machines& machines, const SavedTarget& machine) {
  if (is_local(machine)) {
    auto* r = side.ready();
    return r && r->version.chatSubagents != 0;
  }
  auto it = machines.machines.find(machine);
  return it != machines.machines.end() && it->second.chatSubagents != 0;
}

namespace {
// The status text decides, and the plain online flag counts only when that text is empty. A tunnel
// that is "down" overrules both: an empty state with online true and the tunnel down is offline.
bool machine_online(const kc::machines::Machine& m) {
  bool up = m.status.state == "online" || (m.status.state.empty() && m.online);
  return up && m.status.tunnel != "down";
}
RemoteTarget remote_of(const kc::machines::Machine& m) { return RemoteTarget{m.slug, m.name}; }
// Gives the form in which settings list folded sessions: session "desk" is "local/desk" here and
// "<slug>/desk" on another machine.
std::string fold_key(const SavedTarget& machine, const std::string& session) {
  if (is_local(machine)) return "local/" + session;
  return std::get<RemoteTarget>(machine).slug + "/" + session;
}
bool folded(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}
// Decides whether store_ptys writes at all. A field added to Ptys has to join both ties, or a
// change in it alone would go unnoticed.
bool same_ptys(const kc::ptys::Ptys& a, const kc::ptys::Ptys& b) {
  return std::tie(a.max, a.used, a.approx, a.full, a.level, a.ghosts, a.ghostShells, a.ghostsAt) ==
         std::tie(b.max, b.used, b.approx, b.full, b.level, b.ghosts, b.ghostShells, b.ghostsAt);
}
}  // namespace

// Gathers the local sessions and those of the account's machines, online or not. unfolded_sessions
// drops the window lists of sessions missing from this set.
std::set<SessionKey> known_sessions(const model::Model& m, const ui::App& app) {
  std::set<SessionKey> out;
  for (auto& info : m.sessions.read(app).local_sessions) out.insert({LocalTarget{}, info.name});
  for (auto& machine : m.machines.read(app).account_machines)
    for (auto& session : machine.sessions) out.insert({remote_of(machine), session.name});
  return out;
}

// ---- versions and ptys

std::optional<kc::version::Version> MachineState::cached_version(const SavedTarget& machine) const {
  // The version is handed out as a copy, so it stays valid after keep_version or forget_versions
  // changes the map.
  const auto& machines = model_.machines.read(app_).machines;
  if (auto it = machines.find(machine); it != machines.end()) return it->second;
  return std::nullopt;
}

void MachineState::keep_version(const SavedTarget& machine, const kc::version::Version& v) {
  write_model(app_, model_.machines, [&](model::Machines& m) {
    m.machines[machine] = v;
    return false;
  });
}

// Until versions are kept again, machine_takes_roles says no for other machines and cached_version
// gives none.
void MachineState::forget_versions() {
  write_model(app_, model_.machines, [](model::Machines& m) {
    m.machines.clear();
    return false;
  });
}

// None removes the machine's entry and reports no change, even if there was one. Figures equal to
// the stored ones are not written again.
bool MachineState::store_ptys(const SavedTarget& machine, std::optional<kc::ptys::Ptys> ptys) {
  if (!ptys) {
    write_model(app_, model_.ptys, [&](model::MachinePtys& m) {
      m.machine_ptys.erase(machine);
      return false;
    });
    return false;
  }
  const auto& known = model_.ptys.read(app_).machine_ptys;
  auto it = known.find(machine);
  if (it != known.end() && same_ptys(it->second, *ptys)) return false;
  write_model(app_, model_.ptys, [&](model::MachinePtys& m) {
    m.machine_ptys[machine] = std::move(*ptys);
    return true;
  });
  return true;
}

// A failed answer leaves version and ptys as they were. An answer without health does more: its
// version is kept and the stored ptys are removed.
bool MachineState::take_health(const SavedTarget& machine, Result<MachineHealth> r) {
  if (!r) return false;
  keep_version(machine, r->version);
  std::optional<kc::ptys::Ptys> ptys;
  if (r->health) ptys = std::move(r->health->ptys);
  return store_ptys(machine, std::move(ptys));
}

// Removes the figures of machines that are not wanted, without counting it as a change.
void MachineState::keep_ptys_of(const std::vector<SavedTarget>& wanted) {
  write_model(app_, model_.ptys, [&](model::MachinePtys& m) {
    std::erase_if(m.machine_ptys,
                  [&](auto& e) { return std::find(wanted.begin(), wanted.end(), e.first) == wanted.end(); });
    return false;
  });
}

// ---- this machine

bool MachineState::refresh_vault_index(const std::filesystem::path& path) {
  // Only the time of this first read is used, to find out whether the index has to be read at all.
  model::IndexRead probe = model::read_vault_index(path, false);
  const auto& cached = model_.vault_index.read(app_).vault_index;
  if (probe.time) {
    // The same time is enough only when folders were decoded from that file. An index that gave
    // none is read again although its time has not moved.
    if (cached && cached->dirs && cached->time == probe.time) return false;
  } else if (!cached || !cached->dirs || !cached->time) {
    // Without an index file there is work left only if folders from an earlier one are still held.
    return false;
  }
  // Time and text are taken from this one read, since the file may have changed or gone after the
  // probe.
  model::IndexRead read = model::read_vault_index(path, true);
  // Two levels above the index file: /a/b/index.json gives /a.
  std::string root = kc::utf8_lossy(path.parent_path().parent_path().string());
  if (!read.time) {
    // The index is gone: so are its folders.
    bool had = cached && cached->dirs;
    write_model(app_, model_.vault_index, [&](model::DocumentsIndex& m) {
      m.vault_index = model::VaultIndex{std::nullopt, std::nullopt, root};
      return had;
    });
    return had;
  }
  // A file that cannot be read whole or does not decode gives no folders
  // (the ones read before it are stale, a part of it may be wrong) and is
  // read again at the next refresh; the log says why, once per change of it.
  std::optional<std::map<std::string, std::map<std::string, std::string>>> dirs;
  std::optional<std::string> broken;
  if (!read.text) {
    broken = "it could not be read whole";
  } else if (auto file = json::parse<kc::docs::VaultIndexFile>(*read.text); !file) {
    // Only a text that does not decode is called broken. A decoded file with a layout other than 2
    // gives no folders either, but nothing is logged for it.
    broken = file.error().text();
  } else if (file->layout == 2) {
    dirs = std::move(file->dirs);
  }
  // A cached entry without folders at the same time means this state of the file was met before,
  // so the line is not logged again at each refresh.
  if (broken && !(cached && !cached->dirs && cached->time == read.time))
    log_warn(kTarget, fmt::format("the documents index {} is not used: {}", kc::utf8_lossy(path.string()), *broken));
  // Worked out before the write, because cached refers into the model about to be replaced. Losing
  // folders counts like gaining them: broken after good is a change, broken after broken is not.
  bool taken = dirs.has_value() || (cached && cached->dirs);
  write_model(app_, model_.vault_index, [&](model::DocumentsIndex& m) {
    m.vault_index = model::VaultIndex{read.time, std::move(dirs), root};
    return taken;
  });
  return taken;
}

bool MachineState::take_local_sessions(std::vector<kc::mux::SessionInfo> sessions) {
  bool changed = false;
  write_model(app_, model_.sessions, [&](model::Sessions& m) {
    // The comparison sits inside the write. Where the lists differ, the assignment in the return
    // sets the outer flag and answers true to write_model at once.
    if (m.local_sessions == sessions) return false;
    m.local_sessions = std::move(sessions);
    return changed = true;
  });
  return changed;
}

bool MachineState::take_local_sessions_failure() {
  // While the agent's record still loads, the failed listing is taken as passing and the status
  // stays as it is.
  if (kc::load_agent_record()) return false;
  // The agent went away on its own: its record is gone with it.
  side_.local_agent = LocalMessage{"kelm stopped on this machine", true};
  return true;
}

// Both maps come from the same panes and go in with one write, so a reader never sees counts from
// one answer beside waiting marks from another.
bool MachineState::take_local_tally(const std::vector<kc::agents::AgentPane>& panes) {
  auto counts = tally_agent_kinds(panes);
  auto waiting = waiting_map_of(panes);
  bool changed = false;
  write_model(app_, model_.waiting, [&](model::Waiting& m) {
    if (m.session_agent_counts == counts && m.waiting == waiting) return false;
    m.session_agent_counts = std::move(counts);
    m.waiting = std::move(waiting);
    return changed = true;
  });
  return changed;
}

bool MachineState::take_agent_rows(const SavedTarget& machine, std::vector<kc::agents::AgentPane> rows) {
  // Every field of every row, in order: a reordered answer, or one whose
  // subagents or prompt moved on, is a change.
  const auto& known = model_.agent_rows.read(app_).agent_rows;
  // A machine without an entry counts as changed even when its first answer has no rows.
  if (auto it = known.find(machine); it != known.end() && it->second == rows) return false;
  write_model(app_, model_.agent_rows, [&](model::AgentRows& m) {
    m.agent_rows[machine] = std::move(rows);
    return true;
  });
  return true;
}

// A failure is logged each time, but only a text that differs from the kept note is a change. None
// means the check passed.
bool MachineState::take_signature_check(std::optional<std::string> failure) {
  if (failure) {
    log_warn(kTarget, *failure);
    if (side_.kelm_signature_note == failure) return false;
    side_.kelm_signature_note = std::move(failure);
    return true;
  }
  // Clears the note and tells in one step whether there was one to clear.
  return std::exchange(side_.kelm_signature_note, std::nullopt).has_value();
}

// A failed read clears the stored usage. The guard is taken only when the usage carries one, there
// is a target to reach it by and the user is signed in; otherwise an empty one is handed on.
void MachineState::take_usage(Result<kc::usage::Usage> usage, std::optional<kc::ApiTarget> guard_target,
                              bool signed_in) {
  std::optional<kc::usage::Usage> next;
  if (usage) next = std::move(*usage);
  std::optional<kc::usage::Guard> guard;
  if (next && next->guard && guard_target && signed_in) guard = *next->guard;
  store_local_guard(app_, std::move(guard), std::move(guard_target));
  write_model(app_, model_.status, [&](model::LocalStatus& s) {
    if (s.usage == next) return false;
    s.usage = std::move(next);
    return true;
  });
}

// A failed read and samples with nothing to show end alike: the memory status is cleared.
void MachineState::take_memory(Result<kc::metrics::Metrics> metrics) {
  std::optional<model::MemoryStatus> next;
  if (metrics)
    if (auto s = model::memory_status_from_samples(*metrics); model::shows_memory(s)) next = std::move(s);
  write_model(app_, model_.status, [&](model::LocalStatus& s) {
    if (s.memory_status == next) return false;
    s.memory_status = std::move(next);
    return true;
  });
}

// An agent listed without windows has no figures, so one agent with at least one window is needed.
bool MachineState::usage_has_figures() const {
  const auto& usage = model_.status.read(app_).usage;
  return usage && std::any_of(usage->agents.begin(), usage->agents.end(),
                              [](const kc::usage::UsageAgent& a) { return !a.windows.empty(); });
}

// ---- sessions' windows and pictures

std::vector<SessionKey> MachineState::unfolded_sessions(bool include_others) {
  const auto& s = settings(app_);
  std::vector<SessionKey> candidates;
  // Sessions of this machine are candidates only while its agent is ready and the machine is not
  // folded.
  auto* ready = side_.ready();
  if (ready && !folded(s.foldedMachines, "local"))
    for (auto& info : model_.sessions.read(app_).local_sessions) candidates.push_back({LocalTarget{}, info.name});
  if (include_others) {
    // The account lists this machine as well. Skipping its slug keeps its sessions from appearing
    // twice, once as local and once as remote.
    std::string here = ready ? ready->version.slug : std::string();
    for (auto& m : model_.machines.read(app_).account_machines) {
      if (!machine_online(m) || m.slug == here || folded(s.foldedMachines, m.slug)) continue;
      for (auto& session : m.sessions) candidates.push_back({remote_of(m), session.name});
    }
  }
  // Pruning goes by all known sessions and not by the candidates, so a folded session keeps its
  // window list for when it is unfolded.
  auto known = known_sessions(model_, app_);
  write_model(app_, model_.sessions, [&](model::Sessions& m) {
    std::erase_if(m.session_windows, [&](auto& e) { return !known.contains(e.first); });
    return false;
  });
  std::erase_if(candidates, [&](const SessionKey& k) { return folded(s.foldedSessions, fold_key(k.first, k.second)); });
  return candidates;
}

bool MachineState::take_session_windows(const SessionKey& key, const std::vector<kc::mux::WindowInfo>& rows) {
  const auto& known = model_.sessions.read(app_).session_windows;
  auto it = known.find(key);
  if (it != known.end() && same_rows(it->second, rows)) return false;
  // Emitted before the write, while the model still holds the previous rows.
  emit_event(model_, app_, workspace::events::WindowsChanged{rows});
  write_model(app_, model_.sessions, [&](model::Sessions& m) {
    m.session_windows[key] = rows;
    return true;
  });
  return true;
}

// Gives the owners whose picture has not been asked for yet. Keys are lower-cased, so windows with
// owners "Acme" and "acme" ask once, for "acme": the first puts the entry in and the second finds
// it.
std::vector<std::string> MachineState::avatars_to_ask(const std::vector<kc::mux::WindowInfo>& windows) {
  std::vector<std::string> out;
  for (auto& w : windows) {
    auto owner = kc::repo_owner(w.repo);
    if (!owner) continue;
    std::string key = *owner;
    for (auto& c : key)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (model_.avatars.read(app_).avatars.contains(key)) continue;
    // Asked for once: an entry without a picture stays if the answer fails.
    write_model(app_, model_.avatars, [&](model::Avatars& m) {
      m.avatars.emplace(key, nullptr);
      return false;
    });
    out.push_back(std::move(key));
  }
  return out;
}

// Bytes that are no known image kind or do not decode are dropped like a failed answer. The empty
// entry from avatars_to_ask then stays, so the picture is not asked for again.
bool MachineState::take_avatar(const std::string& key, Result<std::string> r) {
  if (!r || !kc::image_kind(*r)) return false;
  auto image = ui::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(r->data()), r->size()));
  if (!image) return false;
  write_model(app_, model_.avatars, [&](model::Avatars& m) {
    m.avatars[key] = std::make_shared<ui::Image>(std::move(*image));
    return true;
  });
  return true;
}

// ---- the account's machines and their colours

bool MachineState::take_signed_out() {
  bool changed = false;
  // Asked again every half minute: signed out as before changes nothing.
  write_model(app_, model_.machines, [&](model::Machines& m) {
    if (m.account_machines.empty() && !m.machines_error) return false;
    m.account_machines.clear();
    m.machines_error.reset();
    return changed = true;
  });
  return changed;
}

void MachineState::take_machines(MachinesAnswer a) {
  // Who keeps the machines' colours and labels observes the list here.
  write_model(app_, model_.machines, [&](model::Machines& m) {
    // The offline flag follows every answer. Without a list, the machines from the last good
    // answer stay, whether the failure shows as offline or as an error text.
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
}

namespace {
std::vector<std::string> color_keys(const model::Model& model, const MachineSide& side, const ui::App& app) {
  std::vector<std::string> slugs;
  for (auto& m : model.machines.read(app).account_machines) slugs.push_back(m.slug);
  return machine_color_keys(slugs, machine_color_key(side));
}
}  // namespace

// Once the agent gives a slug, this machine shares the colour key of its account entry. Until
// then, or without an account, it is "local".
std::string machine_color_key(const MachineSide& side) {
  if (auto* r = side.ready(); r && !r->version.slug.empty()) return r->version.slug;
  return "local";
}

std::size_t machine_color_slot(const model::Model& m, const MachineSide& side, const SavedTarget& machine,
                               ui::App& app) {
  // The slot is looked up among all current keys, not for this one alone, so the same set that
  // sync_colors assigns from is used.
  std::string key = is_local(machine) ? machine_color_key(side) : std::get<RemoteTarget>(machine).slug;
  return varlith::machine_color_slot(color_keys(m, side, app), key, settings(app).machineColors);
}

// Does nothing when slots are stored and every current key has one. Otherwise the new assignment
// starts from the stored slots and is merged into the settings.
void MachineState::sync_colors() {
  auto keys = color_keys(model_, side_, app_);
  const auto& stored = settings(app_).machineColors;
  if (!stored.empty() && keys_without_slot(keys, stored).empty()) return;
  auto slots = assign_machine_colors(keys, stored);
  std::vector<std::pair<std::string, std::uint64_t>> pairs(slots.begin(), slots.end());
  merge_machine_colors(app_, pairs);
}

// ---- graphs

bool MachineState::forget_graphs_except(const std::vector<SavedTarget>& shown) {
  // The maps below are keyed by machine and session, so e.first.first is the machine. Staleness is
  // looked for first, which spares the write when nothing has to go.
  auto unfollowed = [&](const SavedTarget& m) { return std::find(shown.begin(), shown.end(), m) == shown.end(); };
  const model::Graphs& known = model_.graphs.read(app_);
  bool stale = std::any_of(known.graph_read.begin(), known.graph_read.end(), unfollowed) ||
               std::any_of(known.graph_summaries.begin(), known.graph_summaries.end(),
                           [&](const auto& e) { return unfollowed(e.first.first); });
  if (!stale) return false;
  write_model(app_, model_.graphs, [&](model::Graphs& g) {
    std::erase_if(g.graph_read, unfollowed);
    std::erase_if(g.graph_summaries, [&](const auto& e) { return unfollowed(e.first.first); });
    std::erase_if(g.graphs, [&](const auto& e) { return unfollowed(e.first.first); });
    return true;
  });
  return true;
}

// Replaces one machine's summaries when they differ and drops its full graphs of sessions not in
// shown. A 404, or any error from this machine, is treated as an empty answer and clears the
// summaries; other errors return early as ignored.
MachineState::GraphsTaken MachineState::take_graph_summaries(const SavedTarget& machine,
                                                             const Result<kc::answers::GraphSessionList>& r,
                                                             const std::set<std::string>& shown) {
  // A machine whose kelm has no graph, or this machine's stopped agent,
  // answers with nothing; another machine that cannot be reached keeps
  // what it last told.
  if (!r && !is_local(machine) && r.error().status != std::optional<std::uint16_t>(404)) return {.ignored = true};
  const bool answered = r.has_value();
  std::map<std::string, kc::graph::GraphSummary> fresh;
  if (r)
    for (auto& s : r->sessions) fresh[s.session] = s;
  const model::Graphs& known = model_.graphs.read(app_);
  // Points into the model instead of copying. The pointers are used only for the comparison,
  // before write_model erases what they point to.
  std::map<std::string, const kc::graph::GraphSummary*> old;
  for (auto& [key, sum] : known.graph_summaries)
    if (key.first == machine) old[key.second] = &sum;
  // Comparing sizes catches most additions and removals, and the loop catches the rest: with a and
  // b stored and a and c fresh, the sizes agree but c is not found.
  bool changed = known.graph_read.contains(machine) != answered || old.size() != fresh.size();
  for (auto it = fresh.begin(); !changed && it != fresh.end(); ++it) {
    auto o = old.find(it->first);
    changed = o == old.end() || !(*o->second == it->second);
  }
  bool pruned = false;
  // Runs even when the summaries are unchanged, because a session that is no longer shown must
  // still lose its graph.
  write_model(app_, model_.graphs, [&](model::Graphs& m) {
    if (changed) {
      if (answered) m.graph_read.insert(machine);
      else m.graph_read.erase(machine);
      std::erase_if(m.graph_summaries, [&](const auto& e) { return e.first.first == machine; });
      for (auto& [session, sum] : fresh) m.graph_summaries.emplace(std::pair{machine, session}, sum);
    }
    pruned = std::erase_if(m.graphs, [&](const auto& e) {
               return e.first.first == machine && !shown.contains(e.first.second);
             }) > 0;
    return changed || pruned;
  });
  return {.changed = changed || pruned};
}

bool MachineState::take_session_graph(const SavedTarget& machine, const std::string& session,
                                      Result<kc::graph::Graph> r) {
  // A failed read keeps the graph last taken.
  if (!r) return false;
  bool changed = false;
  write_model(app_, model_.graphs, [&](model::Graphs& m) {
    // The fresh flag makes a first graph count as a change even if it equals the empty one
    // try_emplace has just put in.
    auto [it, fresh] = m.graphs.try_emplace({machine, session});
    if (!fresh && it->second == *r) return false;
    it->second = std::move(*r);
    return changed = true;
  });
  return changed;
}

// Looks through the kept rows of all machines and stops at the first running item. Panes without
// subagent data are skipped.
bool MachineState::subagent_running() const {
  for (auto& [machine, panes] : model_.agent_rows.read(app_).agent_rows)
    for (auto& p : panes)
      if (p.subagents)
        for (auto& item : p.subagents->items)
          if (item.state == "running") return true;
  return false;
}

}  // namespace varlith::machine
