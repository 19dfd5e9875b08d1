/*
 * Jobs that ask a machine's agent, the control plane or GitHub and hand the answer back as a task.
 * Most take a Connector, await its target, make one or more calls on it and end at the first
 * error, which becomes the job's own. Where a machine may be too old for a call, its version is
 * read first, and a zero field ends the job early or skips that call. Arguments are taken by
 * value, because a task runs on after the call that made it has returned.
 */
#include "desktop/app/machine/jobs.hpp"

#include "desktop/core/avatar.hpp"
#include "desktop/core/files.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/core/channel.hpp"
#include "desktop/core/flows/layout_restore.hpp"
#include "desktop/core/http_stream.hpp"
#include "desktop/core/kelm.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/online/control.hpp"
#include "desktop/core/tmux.hpp"

namespace varlith::machine {

namespace kc = varlith::core;
using kc::Task;

namespace {
// Awaits the machine's target, then runs the call on it.
template <class T, class F>
Task<Result<T>> on_target(Connector c, F call) {
  // A failed connection ends the job here, so `call` always gets a target. `call` itself is kept
  // in this coroutine until its task has ended, which callers rely on when their lambda is a
  // coroutine with captures.
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await call(std::move(*t));
}
// The machine's version as the window holds it, else asked.
Task<Result<kc::version::Version>> version_or_ask(kc::ApiTarget t, std::optional<kc::version::Version> v) {
  // A version passed in saves a request, but it is only as recent as the caller's last read.
  if (v) co_return std::move(*v);
  co_return co_await kc::get_version(std::move(t));
}
// A checked answer's body through the parser ("{error} ({status})" or
// "HTTP {status}" outside 2xx).
template <class T>
Result<T> checked_body(const Result<kc::HttpResponse>& r, kc::json::Result<T> (*parse)(std::string_view)) {
  // The order matters: the status is judged before the body, so a refusal is reported as one, and
  // a body that broke off while being read never reaches the parser.
  if (!r) return kc::fail(r.error());
  if (auto e = kc::check_api_status(*r)) return kc::fail(*e);
  if (r->body_error) return kc::fail(*r->body_error);
  auto d = parse(r->body);
  if (!d) return kc::fail(kc::error_with_cause("error decoding response body", kc::Error{d.error().text(), {}, {}}));
  return std::move(*d);
}
}  // namespace

Task<Result<void>> mux_action_job(Connector c, std::string session, std::string action, std::string client,
                                  std::optional<kc::json::Value> arg) {
  // Captured by copy, since this function has returned by the time the lambda runs.
  return on_target<void>(std::move(c), [=](kc::ApiTarget t) { return kc::send_action(t, session, action, client, arg); });
}
Task<Result<void>> new_session_job(Connector c, std::string name) {
  return on_target<void>(std::move(c), [=](kc::ApiTarget t) { return kc::create_session(t, name); });
}
Task<Result<void>> kill_session_job(Connector c, std::string name) {
  return on_target<void>(std::move(c), [=](kc::ApiTarget t) { return kc::kill_session(t, name); });
}
Task<Result<std::string>> about_job(Connector c, std::string pane, std::string about) {
  return on_target<std::string>(std::move(c), [=](kc::ApiTarget t) { return kc::set_about(t, pane, about); });
}
Task<Result<kc::orch::Adopted>> release_worker_job(Connector c, std::string pane) {
  return on_target<kc::orch::Adopted>(std::move(c), [=](kc::ApiTarget t) { return kc::release_worker(t, pane); });
}
Task<Result<kc::orch::Adopted>> adopt_worker_job(Connector c, std::string parent, std::string child, bool cross,
                                                std::string coordinator_machine) {
  // The version question and the adoption share one target, so the machine that was checked is the
  // one that gets the request.
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  if (cross) {
    // An older kelm would take "{slug}/{pane}" for a pane of its own.
    auto v = co_await kc::get_version(*t);
    if (!v) co_return kc::fail(v.error());
    // Refused before anything is sent. The version is asked only for a worker on another machine;
    // within one machine the request goes out directly.
    if (v->remoteWorkers == 0)
      co_return kc::fail(kc::Error{fmt::format(
          "{}'s kelm cannot take a worker on another machine yet (kelm 0.3.85 or later: kelm upgrade there)",
          coordinator_machine)});
  }
  co_return co_await kc::adopt_worker(*t, std::move(parent), std::move(child));
}
Task<Result<kc::agents::Agents>> refresh_agents_job(Connector c) { return agents_job(std::move(c)); }
Task<Result<std::vector<kc::mux::WindowInfo>>> windows_job(Connector c, std::string session, std::string client) {
  return on_target<std::vector<kc::mux::WindowInfo>>(std::move(c),
                                                     [=](kc::ApiTarget t) { return kc::get_windows(t, session, client); });
}
Task<Result<void>> close_window_job(Connector c, std::string session, std::string window) {
  // This lambda is a coroutine that reads its captures after each wait. That works because
  // `on_target` holds the lambda until the task has ended; a temporary lambda called directly
  // would leave them dangling.
  return on_target<void>(std::move(c), [=](kc::ApiTarget t) -> Task<Result<void>> {
    // Both names are encoded, so that a space or an "&" in a session's name stays part of the
    // value.
    auto rq = kc::build_api_request("DELETE", t,
                                    "/api/windows?" + kc::form_encode({{"session", session}, {"window", window}}));
    rq.headers.emplace_back("accept", "application/json");
    auto r = co_await kc::http_send(std::move(rq));
    if (!r) co_return kc::fail(r.error());
    if (auto e = kc::check_api_status(*r)) co_return kc::fail(*e);
    // The body isn't read: an accepted status is the whole answer.
    co_return Result<void>{};
  });
}
Task<Result<kc::mux::ClosePreview>> close_preview_job(Connector c, std::string session,
                                                      std::optional<std::string> window) {
  return on_target<kc::mux::ClosePreview>(
      std::move(c), [=](kc::ApiTarget t) { return kc::get_close_preview(t, session, window); });
}
Task<Result<kc::graph::Graph>> session_graph_job(Connector c, std::string session) {
  return on_target<kc::graph::Graph>(std::move(c), [=](kc::ApiTarget t) { return kc::get_graph(t, session); });
}
Task<Result<kc::answers::GraphSessionList>> graph_sessions_job(Connector c) {
  return on_target<kc::answers::GraphSessionList>(std::move(c),
                                                  [](kc::ApiTarget t) { return kc::get_graph_sessions(t); });
}
// The local jobs are given a ready target, so there is no connection to await.
Task<Result<kc::agents::Agents>> local_agents_job(kc::ApiTarget t) { return kc::get_agents(std::move(t)); }
Task<Result<kc::agents::Agents>> agents_job(Connector c) {
  return on_target<kc::agents::Agents>(std::move(c), [](kc::ApiTarget t) { return kc::get_agents(std::move(t)); });
}
Task<Result<std::vector<kc::mux::SessionInfo>>> local_sessions_job(kc::ApiTarget t) {
  return kc::get_sessions(std::move(t));
}
Task<Result<kc::metrics::Metrics>> metrics_job(kc::ApiTarget t) { return kc::get_metrics(std::move(t)); }
Task<Result<kc::usage::Usage>> usage_job(kc::ApiTarget t) { return kc::get_usage(std::move(t)); }

Task<Result<kc::answers::Tunnel>> tunnel_job(kc::AgentRecord rec) {
  // The record alone leads to the agent on this machine, so no Connector is needed.
  auto rq = kc::build_api_request("GET", kc::loopback_target(rec), "/api/tunnel");
  rq.headers.emplace_back("accept", "application/json");
  co_return checked_body(co_await kc::http_send(std::move(rq)), kc::answers::parse_tunnel);
}

Task<Result<std::optional<kc::ptys::Health>>> pty_health_job(Connector c) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  auto version = co_await kc::get_version(*t);
  if (!version) co_return kc::fail(version.error());
  // An empty optional is a success: the caller can tell an agent that doesn't offer this from one
  // that failed to answer.
  if (version->ptys == 0) co_return std::optional<kc::ptys::Health>{};
  auto h = co_await kc::get_health(*t);
  if (!h) co_return kc::fail(h.error());
  co_return std::optional<kc::ptys::Health>{std::move(*h)};
}

Task<Result<PaneGeometry>> pane_geometry_job(Connector c, std::string session, std::string client,
                                             std::optional<kc::version::Version> v) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  PaneGeometry out;
  auto version = co_await version_or_ask(*t, std::move(v));
  if (!version) co_return kc::fail(version.error());
  out.version = std::move(*version);
  // The version alone is still a useful answer, so neither an agent without this feature nor a
  // session without an active window is an error.
  if (out.version.paneHistory == 0) co_return out;
  auto windows = co_await kc::get_windows(*t, session, client);
  if (!windows) co_return kc::fail(windows.error());
  auto active = std::find_if(windows->begin(), windows->end(), [](auto& w) { return w.active; });
  if (active == windows->end()) co_return out;
  auto rows = co_await kc::get_pane_rows(*t, session, active->index);
  if (!rows) co_return kc::fail(rows.error());
  std::vector<kc::mux::PaneRow> layout;
  for (auto& row : *rows) {
    // One zoomed row marks the whole window. The flag is read before the row is moved into the
    // layout.
    out.zoomed = out.zoomed || row.zoomed;
    if (row.geometry) layout.push_back(std::move(row));
  }
  // A zoomed window gives no layout, only the flag: three rows with geometry give three entries,
  // but none if one of them is zoomed.
  if (out.zoomed) layout.clear();
  out.layout = std::move(layout);
  co_return out;
}

namespace {
// The failure with whether the control plane answered at all; only a
// configured one that does not answer is offline.
Task<MachinesAnswer> machines_failure(kc::Error e) {
  bool unreachable = false;
  // Without a configured control plane there is nothing to probe, and the failure stays an
  // ordinary one. If it does answer, the error came from elsewhere, such as a missing sign-in.
  if (kc::control_base()) {
    bool up = co_await kc::control_plane_reachable();
    unreachable = !up;
  }
  co_return MachinesAnswer{kc::fail(std::move(e)), unreachable};
}
Task<Result<std::vector<kc::machines::Machine>>> read_machines() {
  auto token = co_await kc::fresh_access_token();
  if (!token) co_return kc::fail("signed out; sign in again");
  auto base = kc::control_base();
  if (!base) co_return kc::fail(base.error());
  auto url = kc::parse_url(*base + "/api/machines");
  if (!url) co_return kc::fail("could not reach the control plane");
  kc::HttpRequest rq;
  rq.url = *url;
  rq.headers = {{"authorization", "Bearer " + *token}, {"accept", "application/json"}};
  auto r = co_await kc::http_send(std::move(rq));
  if (!r) co_return kc::fail(kc::error_with_cause("could not reach the control plane", r.error()));
  // Tested before the general range, which would otherwise report a bare "HTTP 401" where signing
  // in again is what helps.
  if (r->status == 401) co_return kc::fail("signed out; sign in again");
  if (r->status < 200 || r->status > 299) co_return kc::fail(fmt::format("control plane: HTTP {}", r->status));
  if (r->body_error) co_return kc::fail(*r->body_error);
  auto list = kc::answers::parse_machine_list(r->body);
  if (!list) co_return kc::fail(list.error().text());
  co_return std::move(*list);
}
}  // namespace

Task<MachinesAnswer> machines_job() {
  auto list = co_await read_machines();
  // The reachability probe runs only after a failure, so a good read never waits for it.
  if (!list) co_return co_await machines_failure(std::move(list.error()));
  co_return MachinesAnswer{std::move(*list), false};
}

Task<Result<std::string>> avatar_job(std::string key) {
  namespace fs = std::filesystem;
  auto path = kc::avatar_file_path(key);
  std::error_code ec;
  // With an error code instead of an exception, a missing file simply counts as not cached.
  auto written = fs::last_write_time(path, ec);
  // A week old at most; a date in the future counts as fresh.
  if (!ec && fs::file_time_type::clock::now() - written < std::chrono::seconds(604800)) {
    // 604800 s is 7 × 24 × 3600. A file of the right age is still checked to be a picture;
    // otherwise it is downloaded again and replaced.
    auto cached = kc::read_file_limited(path, kc::kMaxAvatarBytes);
    if (cached.text && kc::image_kind(*cached.text)) co_return std::move(*cached.text);
  }
  auto url = kc::parse_url("https://github.com/" + key + ".png?size=64");
  if (!url) co_return kc::fail("not a picture");
  auto r = co_await kc::avatar_client().get(*url);
  if (!r) co_return kc::fail(r.error());
  if (r->status < 200 || r->status > 299) co_return kc::fail(kc::status_error(r->status));
  // Checked before the file is written, so that a page sent with status 200 isn't kept as a
  // picture for a week.
  if (!kc::image_kind(r->body)) co_return kc::fail("not a picture");
  // Kept for the next runs when it can be; a failure to keep it is no failure.
  fs::create_directories(path.parent_path(), ec);
  (void)kc::write_file_atomic(path, r->body);
  // Moved out only now, because the write above still needs the bytes.
  co_return std::move(r->body);
}

Task<Result<MachineHealth>> machine_health_job(Connector c, std::optional<kc::version::Version> v, bool health) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  MachineHealth out;
  auto version = co_await version_or_ask(*t, std::move(v));
  if (!version) co_return kc::fail(version.error());
  out.version = std::move(*version);
  // When health is asked for it is required: if that call fails, the whole job fails and the
  // version just read isn't handed over.
  if (health) {
    auto h = co_await kc::get_health(*t);
    if (!h) co_return kc::fail(h.error());
    out.health = std::move(*h);
  }
  co_return out;
}

Task<Result<SessionState>> session_state_job(Connector c, std::string session, std::string client,
                                             std::optional<kc::version::Version> v, bool ui_mode) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  SessionState out;
  auto version = co_await version_or_ask(*t, std::move(v));
  if (!version) co_return kc::fail(version.error());
  out.version = std::move(*version);
  // In UI mode an agent without chat gives its version alone; outside it the windows are still
  // read, and the job ends after them.
  if (out.version.chat == 0 && ui_mode) co_return out;
  auto windows = co_await kc::get_windows(*t, session, client);
  if (!windows) co_return kc::fail(windows.error());
  out.windows = std::move(*windows);
  if (out.version.chat == 0) co_return out;
  // Points into `out.windows`, which must not change while the pointer is in use; only the index
  // is needed after the next wait.
  const kc::mux::WindowInfo* active = nullptr;
  for (auto& w : *out.windows)
    if (w.active) {
      active = &w;
      break;
    }
  if (!active) co_return out;
  std::int64_t index = active->index;
  auto agents = co_await kc::get_agents(*t);
  if (!agents) co_return kc::fail(agents.error());
  auto& chat = out.version.chatAgents;
  // Kept are the panes of this session's active window whose agent the machine lists as able to
  // chat; the rest of the machine's agents are dropped.
  for (auto& p : agents->panes)
    if (p.session == session && p.window == index && std::find(chat.begin(), chat.end(), p.agent) != chat.end())
      out.agents.push_back(std::move(p));
  // Only two or more agents leave open which one is meant, so the panes are asked just then. A
  // failure here isn't passed on: the agents are still returned, with `active_pane` left unset.
  if (out.agents.size() >= 2) {
    auto panes = co_await kc::get_panes(*t, session);
    if (panes)
      for (auto& p : *panes)
        if (p.window == index && p.active) {
          out.active_pane = p.id;
          break;
        }
  }
  co_return out;
}

Task<Result<void>> previous_pane_job(Connector c, std::string session, std::string client, std::int64_t window) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  auto panes = co_await kc::get_panes(*t, session);
  if (!panes) co_return kc::fail(panes.error());
  std::vector<kc::mux::PaneInfo> rows;
  for (auto& p : *panes)
    if (p.window == window) rows.push_back(p);
  // With no other pane to go to, the job succeeds without sending anything.
  if (rows.size() < 2) co_return Result<void>{};
  // If no pane is marked active, k stays 0 and the step back leads to the last pane.
  std::size_t n = rows.size(), k = 0;
  for (std::size_t i = 0; i < n; i++)
    if (rows[i].active) {
      k = i;
      break;
    }
  // n is added first because the numbers are unsigned and k - 1 would wrap at 0. With three panes,
  // k = 0 gives (3 + 0 - 1) % 3 = 2, the last one, and k = 2 gives 1.
  auto& target = rows[(n + k - 1) % n];
  // Sends the pane's own index, not its place in `rows`: the two differ when the numbering doesn't
  // start at 0.
  co_return co_await kc::send_action(*t, session, "select-pane", client, kc::json::Value{std::int64_t(target.index)});
}

// Has no result to give: the caller isn't told of a failure, which goes to the debug log at most.
Task<void> ui_mode_job(Connector c, std::string session, std::string client, bool ui) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return;
  // Only a 409 is tried again, up to ten attempts with 300 ms between them, so the pauses add up
  // to 9 × 300 = 2700 ms at most. Other answers end the job at once, and a tenth 409 ends it
  // without a log line.
  for (int attempt = 0; attempt < 10; attempt++) {
    if (attempt > 0) co_await kc::sleep_ms(std::chrono::milliseconds(300));
    auto status = co_await kc::post_view(*t, session, client, ui);
    if (status && *status == 409) continue;
    std::optional<std::string> failure;
    if (!status) failure = status.error().chain();
    else if (*status < 200 || *status > 299) failure = "HTTP " + std::to_string(*status);
    if (failure) log(Level::Debug, kTarget, fmt::format("UI mode on {} there: {}", session, *failure));
    co_return;
  }
}

Task<SweepAnswer> restore_sweep_job(std::vector<SweepMachine> machines, std::chrono::milliseconds limit) {
  // Every machine is asked at once; each answer lands in its own slot.
  struct Slot {
    // Stays empty when the machine failed, ran out of time or its task ended without a value.
    std::optional<kc::flows::LayoutRestore> answer;
  };
  // Shared with the callbacks, which may still run if this job is dropped before they do.
  auto slots = std::make_shared<std::vector<Slot>>(machines.size());
  // Counts the answers still due. With no machines it starts at 0, so the wait below is skipped
  // and the answer is empty.
  auto left = std::make_shared<std::size_t>(machines.size());
  auto exec = co_await kc::current_strand();
  auto waker = kc::Waker::make(exec);
  for (std::size_t i = 0; i < machines.size(); i++) {
    // The lambda captures nothing and takes its arguments by value: the lambda object is gone at
    // the end of the loop's pass, while its coroutine is still running.
    auto ask = [](SweepMachine m, std::chrono::milliseconds limit) -> Task<std::optional<kc::flows::LayoutRestore>> {
      auto got = co_await kc::within(limit, kc::flows::restore_layout_flow(std::move(m.machine), std::move(m.connector)));
      // Two failures become one: an empty `got` means the limit passed first, an empty `*got` that
      // the restore itself failed.
      if (!got || !*got) co_return std::nullopt;
      co_return std::move(**got);
    };
    kc::spawn_task(exec, ask(machines[i], limit),
                   [slots, left, waker, i](std::optional<std::optional<kc::flows::LayoutRestore>> v) {
                     if (v) (*slots)[i].answer = std::move(*v);
                     // Counted down even when there is no value, or the job would wait forever for
                     // a task that has already ended.
                     if (--*left == 0) waker->notify();
                   });
  }
  while (*left > 0) co_await waker->wait(std::nullopt);
  // Read by index, so `pending` follows the order of `machines` and not the order in which they
  // answered.
  SweepAnswer out;
  for (std::size_t i = 0; i < machines.size(); i++) {
    auto& a = (*slots)[i].answer;
    // A machine without an answer gets no entry, which keeps it apart from one that answered with
    // no sessions and gets an empty set.
    if (!a) continue;
    out.sessions[machines[i].machine] = std::set<std::string>(a->sessions.begin(), a->sessions.end());
    if (a->pending) out.pending.emplace_back(machines[i].machine, std::move(a->pending));
  }
  co_return out;
}

Task<Result<void>> local_tmux_job(LocalReady agent, std::vector<std::string> args) {
  // Both the agent's record and the socket from its version are needed to find its tmux; if that
  // gives none, no command is run.
  auto tmux = kc::local_tmux(agent.record, agent.version.muxSocket);
  if (!tmux) co_return kc::fail("tmux is not reachable");
  // What tmux prints is dropped: the caller learns only whether the command worked.
  auto r = co_await kc::run_tmux(*tmux, std::move(args));
  if (!r) co_return kc::fail(r.error());
  co_return Result<void>{};
}

}  // namespace varlith::machine
