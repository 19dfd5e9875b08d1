#include "kelm/agent/run.hpp"

#include "kelm/agent/keptinfo.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>


#include "kelm/account/account.hpp"
#include "kelm/account/goodbye.hpp"
#include "kelm/agent/actionswire.hpp"
#include "kelm/agent/adminwire.hpp"
#include "kelm/agent/chatwire.hpp"
#include "kelm/agent/historywire.hpp"
#include "kelm/agent/usagewire.hpp"
#include "kelm/base/log.hpp"
#include "kelm/agent/options.hpp"
#include "kelm/pages/pages.hpp"
#include "kelm/ptys/ptys.hpp"
#include "kelm/agent/records.hpp"
#include "kelm/agent/terminalwire.hpp"
#include "kelm/agent/viewswire.hpp"
#include "kelm/agent/router.hpp"
#include "kelm/agent/routewire.hpp"
#include "kelm/mux/serverwatch.hpp"
#include "kelm/agent/watchdog.hpp"
#include "kelm/agent/watchwire.hpp"
#include "kelm/avatar/avatar.hpp"
#include "kelm/awake/awake.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/diskfree/diskfree.hpp"
#include "kelm/docs/dirs.hpp"
#include "kelm/docs/service.hpp"
#include "kelm/docs/sources.hpp"
#include "kelm/files/files.hpp"
#include "kelm/gate/auth.hpp"
#include "kelm/ghost/ghost.hpp"
#include "kelm/home/home.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/heartbeat/heartbeat.hpp"
#include "kelm/launch/launch.hpp"
#include "kelm/machines/machines.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/remote/remote.hpp"
#include "kelm/restore/keeper.hpp"
#include "kelm/route/route.hpp"
#include "kelm/quick/quick.hpp"
#include "kelm/upload/upload.hpp"
#include "kelm/watch/gates.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/keeper.hpp"
#include "kelm/orch/mail.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/orch/remote_workers.hpp"

namespace kelm::agent {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}


// What ends the share, told to the waiting main thread.
struct StopCauses {
  std::mutex mu;
  std::condition_variable cv;
  bool ttyd_exited = false;
  int ttyd_code = 0;
  bool signalled = false;
  bool revoked = false;
};

// ttyd and the moment its exit is known. The waiter marks the exit before it
// reaps, so a signal sent under the lock never reaches a reused pid.
struct TtydChild {
  Process process;
  std::mutex mu;
  bool exited = false;  // ended, maybe not yet reaped
  bool reaped = false;
  int code = 0;         // its exit status; -1 when a signal ended it
  std::function<void(int)> on_exit;
  std::thread waiter;

  void signal(int sig) {
    std::lock_guard lk(mu);
    if (!exited) ::kill(process.pid(), sig);
  }
  bool alive() {
    std::lock_guard lk(mu);
    return !exited;
  }
  // Runs f with the exit code once ttyd has ended (at once if it has).
  void onExit(std::function<void(int)> f) {
    std::unique_lock lk(mu);
    if (reaped) {
      int c = code;
      lk.unlock();
      f(c);
      return;
    }
    on_exit = std::move(f);
  }
  ~TtydChild() {
    if (waiter.joinable()) waiter.detach();
  }
};

std::shared_ptr<TtydChild> startTtyd(const std::string& bin, int port, const std::string& muxCommand,
                                     const std::string& credential) {
  RunOptions o;
  o.argv = {bin, "-i", "lo", "-p", std::to_string(port), "-W", "-O", "-P", "10", "-a", muxCommand};
  o.inherit_output = true;
  o.death_signal = SIGTERM;
  o.env["VARLITH_TTYD_CREDENTIAL"] = credential;
  auto p = start(o);
  if (!p) die("could not start ttyd: " + p.error().message());
  auto c = std::make_shared<TtydChild>();
  c->process = std::move(*p);
  proc::GuardChild(c->process.pid());
  int pid = c->process.pid();
  c->waiter = std::thread([c, pid] {
    siginfo_t si{};
    int rc;
    while ((rc = ::waitid(P_PID, id_t(pid), &si, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lk(c->mu);
      c->exited = true;
    }
    int status = c->process.wait();
    int code = 0;
    if (rc == 0 && status >= 0) code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -1 : 0;
    std::function<void(int)> f;
    {
      std::lock_guard lk(c->mu);
      c->reaped = true;
      c->code = code;
      f = std::move(c->on_exit);
    }
    if (f) f(code);
  });
  return c;
}

void killTtyd(TtydChild& c) {
  c.signal(SIGKILL);
  if (c.waiter.joinable()) c.waiter.join();
}

std::string authSummary(const Options& o) {
  std::string s;
  if (!o.accessTeam.empty() && !o.accessAud.empty()) s = "cloudflare access";
  if (!o.token.empty()) s += (s.empty() ? "" : " + ") + std::string("shared token");
  return s.empty() ? "NONE -- anything that reaches this port gets a shell" : s;
}

// What the heartbeat reports of services made after it: the watch engine's
// agents and panes, and whether the multiplexer keeper is restoring.
struct LateSources {
  std::mutex mu;
  std::shared_ptr<watch::Watcher> watcher;
  std::shared_ptr<restore::MuxKeeper> keeper;
  std::shared_ptr<watch::Watcher> watch() {
    std::lock_guard lk(mu);
    return watcher;
  }
  bool restoring() {
    std::lock_guard lk(mu);
    return keeper && keeper->Restoring();
  }
};

heartbeat::PaneRecord paneRecord(const watch::Pane& p) {
  heartbeat::PaneRecord r;
  r.id = p.id;
  r.session = p.session;
  r.window = p.window;
  r.pane = p.pane;
  r.agent = p.agent;
  r.state = p.state;
  r.phase = p.phase;
  r.since = p.since;
  r.running = p.subagents.running;
  r.done = p.subagents.done;
  r.lost = p.subagents.lost;
  for (const auto& s : p.subagents.items) r.subagents.push_back({s.type, s.state, s.startedAt});
  if (p.team) r.team = account::TeamRole{p.team->role, p.team->leadPane, p.team->ended};
  return r;
}

// The control-plane heartbeat over this agent's sources; started at once, it
// beats from the first public address on. A revoked machine signs out, closes
// its terminals and ends the share.
std::shared_ptr<heartbeat::Syncer> startHeartbeat(const std::shared_ptr<mux::Multiplexer>& m,
                                                  const std::shared_ptr<Watchdog>& watchdog, const Metrics& sampler,
                                                  bool noTelemetry, StopCauses& causes,
                                                  std::shared_ptr<std::weak_ptr<terminal::Terminals>> terminals,
                                                  std::shared_ptr<LateSources> late,
                                                  std::shared_ptr<UsageCell> usageCell) {
  heartbeat::Sources src;
  src.list = [m](const mux::Ctx& ctx) { return m->ListSessions(ctx); };
  src.agents = [late] {
    std::map<std::string, Json> out;
    if (auto w = late->watch())
      for (const auto& [name, summary] : w->Sessions()) out[name] = summary;
    return out;
  };
  src.paneAgents = [late](const std::string& pane) {
    auto w = late->watch();
    if (!w) return std::string();
    auto agents = w->PaneAgents();
    auto it = agents.find(pane);
    return it == agents.end() ? std::string() : it->second;
  };
  src.panes = [late] {
    std::vector<heartbeat::PaneRecord> out;
    if (auto w = late->watch())
      for (const auto& p : w->Panes()) out.push_back(paneRecord(p));
    return out;
  };
  src.windows = [m](const mux::Ctx& ctx, const std::vector<std::string>& names) {
    std::map<std::string, std::vector<mux::WindowInfo>> out;
    for (std::size_t i = 0; i < names.size() && i < 16 && !ctx.done(); ++i)
      out[names[i]] = m->ListWindows(ctx, names[i], "");
    return out;
  };
  src.health = [watchdog]() -> std::optional<Json> {
    auto snap = watchdog->Snapshot();
    if (!snap.at) return std::nullopt;
    return snap.to_json();
  };
  if (!noTelemetry && sampler.summary)
    src.metrics = [summary = sampler.summary]() -> std::optional<Json> {
      auto s = summary();
      if (!s) return std::nullopt;
      return s->to_json();
    };
  if (!noTelemetry) src.usage = [usageCell] { return usageCell->forHeartbeat(); };
  src.mux = [m, watchdog, late] {
    if (m->ID() == "none") return std::string("none");
    if (late->restoring()) return std::string("restoring");
    return std::string(watchdog->MuxGone() ? "down" : "ok");
  };
  src.muxName = m->ID();
  src.muxVersion = [m] { return mux::Version(mux::Ctx(), *m); };
  src.version = agentVersion();
  src.onRevoked = [&causes, terminals] {
    std::fputs("this machine was taken off the account \xe2\x80\x94 signing out and ending the share\n", stderr);
    std::fflush(stderr);
    account::Logout();
    account::NoteSignedOut();
    if (auto t = terminals->lock()) t->closeAll(terminal::kCloseSignedOut, "signed out");
    std::lock_guard lk(causes.mu);
    causes.revoked = true;
    causes.cv.notify_all();
  };
  auto syncer = heartbeat::Syncer::New(std::move(src));
  syncer->Start();
  // A machine that slept tells the control plane why it was silent.
  std::thread([weak = std::weak_ptr<heartbeat::Syncer>(syncer)] {
    watchSleep(std::stop_token(), [weak](Slept s) {
      if (auto sy = weak.lock()) sy->Resumed(unix_millis(s.from), unix_millis(s.to));
    });
  }).detach();
  return syncer;
}

// The upload, files, quick prompt and avatar services.
struct FileServices {
  std::shared_ptr<upload::Service> upload;
  std::shared_ptr<files::Service> files;
  std::shared_ptr<quick::Service> quick;
  std::shared_ptr<avatar::Service> avatar;
};

FileServices buildFileServices(const std::shared_ptr<mux::Multiplexer>& m) {
  FileServices out;
  std::string kelmHome = home::Dir();
  auto* tmux = m->ID() == "tmux" ? mux::as<mux::Tmux>(*m) : nullptr;

  upload::Options uo;
  uo.Dir = kelmHome + "/uploads";
  uo.Settings = kelmHome + "/uploads.json";
  uo.Space = [](const std::string& path) -> Result<upload::Room> {
    auto r = diskfree::Space(path);
    if (!r) return fail(r.error());
    return upload::Room{uint64_t(std::max<int64_t>(0, r->free)), uint64_t(std::max<int64_t>(0, r->total))};
  };
  if (tmux && mux::as<mux::WindowMaker>(*m))
    uo.Paste = [m](upload::Deadline d, const std::string& pane, const std::string& text) {
      return mux::as<mux::WindowMaker>(*m)->PasteText(mux::Ctx(d), pane, text);
    };
  uo = upload::WithDefaults(std::move(uo));
  out.upload = std::make_shared<upload::Service>(uo);
  std::thread([u = out.upload] { u->PruneNow(); }).detach();

  files::ServiceOptions fo;
  if (tmux)
    fo.PaneCwd = [m](files::Deadline d, const std::string& pane) {
      return mux::as<mux::Tmux>(*m)->PaneCwd(mux::Ctx(d), pane);
    };
  const char* userHome = std::getenv("HOME");
  fo.Home = userHome ? userHome : "";
  fo.AllowSecrets = [settings = kelmHome + "/files.json"] { return files::ReadSettings(settings); };
  fo.Briefs = kelmHome + "/orch";
  fo.KelmHome = kelmHome;
  out.files = std::make_shared<files::Service>(std::move(fo));

  out.quick = std::make_shared<quick::Service>(std::make_shared<quick::Store>(kelmHome + "/quick.json"));
  out.avatar = std::make_shared<avatar::Service>();
  return out;
}


// What the router itself needs: ttyd, the pages folder, the session and
// the multiplexer.
ProxyOptions routerOptions(const Options& o, const std::shared_ptr<mux::Multiplexer>& m, const std::string& dist,
                           const std::string& build, const std::string& credential, bool withRoute) {
  ProxyOptions po;
  po.TtydPort = o.ttydPort;
  po.TtydCredential = credential;
  po.DistDir = dist;
  po.DefaultSession = o.session;
  po.Mux = m;
  po.Build = build;
  po.OS = osInfoJSON;
  po.TrustForwarded = withRoute;
  return po;
}

// The gate, and the key minting that answers before it.
void wireAuth(ProxyOptions& po, const Options& o) {
  gate::AuthConfig ac;
  ac.Token = o.token;
  ac.AccessTeam = o.accessTeam;
  ac.AccessAud = o.accessAud;
  auto auth = gate::NewAuth(std::move(ac));
  po.Auth = auth;
  po.Mint = auth;
}

// Changes poke the heartbeat, and the version answer names the machine as
// the account knows it.
void wireHeartbeat(ProxyOptions& po, const std::shared_ptr<heartbeat::Syncer>& syncer) {
  po.Changed = [syncer] { syncer->Poke(); };
  po.Machine = [syncer] {
    auto id = syncer->Identity();
    return std::pair{id.Name, id.Slug};
  };
}

// The account's other machines and the control plane's records, for the pages and clients.
void wireMachines(ProxyOptions& po, const std::function<std::string()>& selfSlug) {
  po.Services.push_back(std::make_shared<machines::SettingsProxy>());
  po.Services.push_back(std::make_shared<machines::MachinesProxy>());
  machines::ElsewhereOptions eo;
  eo.Self = selfSlug;
  eo.List = machines::listMachines;
  eo.Agents = machines::remoteAgents(remote::remoteCaller(selfSlug));
  eo.Open = machines::openMachine;
  po.Services.push_back(std::make_shared<machines::Elsewhere>(std::move(eo)));
}

std::shared_ptr<pages::Pages> wirePages(const Options& o, const mux::Multiplexer& m, const std::string& dist,
                                 const std::string& build, std::shared_ptr<std::weak_ptr<Proxy>> proxyCell,
                                 std::shared_ptr<Routes> docs) {
  pages::PagesOptions pg;
  pg.Docs = std::move(docs);
  pg.DistDir = dist;
  pg.DefaultSession = o.session;
  pg.Build = build;
  pg.Config = Json{{"build", build},          {"mux", m.ID()},        {"muxLabel", m.Label()},
                   {"persistent", m.Persistent()}, {"actions", m.Actions()}, {"control", account::ControlBase()}};
  pg.SignOut = !o.token.empty();
  if (auto tc = heartbeat::telemetryConfig(heartbeat::envLookup, agentVersion())) pg.Config["telemetry"] = *tc;
  pg.Session = [proxyCell](const std::string& n) {
    if (auto p = proxyCell->lock()) return p->session(n);
    return std::pair<std::string, bool>{"", false};
  };
  return std::make_shared<pages::Pages>(std::move(pg));
}

// The hooks brought up to date, the watch engine with its loop, and the
// hooks and upgrade paths that read the same hook states.
std::shared_ptr<watch::Watcher> wireWatch(ProxyOptions& po, const std::shared_ptr<mux::Multiplexer>& m,
                                          const std::shared_ptr<hooks::HookCache>& hookCache,
                                          const std::shared_ptr<watch::Sender>& sender, bool tunnel,
                                          std::shared_ptr<GateSettledCell> settled) {
  hooks::UpdateHooksAtStart(hooks::DefaultEnv(), *hookCache, stdout);
  auto watcher = NewWatcher(m, hookCache, sender, std::move(settled));
  po.HookStates = [hookCache] { return hookCache->StatesNow(); };
  po.HookSets = [hookCache] { return hookCache->SetsJSONNow(); };
  po.HookStamp = [hookCache] { return hookCache->StampNow(); };
  WireAdmin(po, tunnel, hookCache);
  StartWatchLoop(watcher, *m);
  po.Agents = watcher;
  po.PaneAgents = [watcher](const std::string& pane) {
    auto agents = watcher->PaneAgents();
    auto it = agents.find(pane);
    return it == agents.end() ? std::string() : it->second;
  };
  return watcher;
}

// The documents store and service: its outbox loop, the critic folder, and
// every settled gate filed as a decision (those an earlier run left, once).
std::shared_ptr<docs::Service> wireDocs(const std::shared_ptr<mux::Multiplexer>& m,
                                        const std::shared_ptr<watch::Watcher>& watcher,
                                        const std::shared_ptr<watch::Sender>& sender,
                                        const std::shared_ptr<files::Service>& fileService,
                                        GateSettledCell& settled) {
  auto store = docs::Store::Open(docs::Dir());
  docs::ServiceOptions o;
  o.Store = store;
  o.Outbox = docs::OutboxDir();
  if (mux::as<mux::PaneLister>(*m))
    o.Locate = [m, watcher](const std::string& pane) -> std::optional<docs::Where> {
      auto at = mux::as<mux::PaneLister>(*m)->LocatePane(mux::Ctx().with_timeout(2s), pane);
      if (!at) return std::nullopt;
      docs::Where where{at->Session, at->WindowName, at->Window, at->Pane, "", "", ""};
      auto agents = watcher->PaneAgents();
      if (auto it = agents.find(pane); it != agents.end()) where.Agent = it->second;
      if (auto [t, ok] = watcher->Transcript(pane); ok && !where.Agent.empty() && t.Agent == where.Agent) {
        where.AgentSession = t.SessionID;
        where.AgentCwd = t.Cwd;
      }
      return where;
    };
  if (sender)
    o.Added = [sender](const docs::Meta& d) {
      watch::Pane view;
      view.id = d.paneId;
      view.session = d.session;
      view.agent = d.agent;
      sender->DocReady(view, watch::DocReadyInfo{d.id, d.title, d.size});
    };
  o.Name = [] { return account::MachineName(); };
  o.ReadFile = docs::FilesReader(fileService);
  auto service = std::make_shared<docs::Service>(std::move(o));
  std::thread([service] { service->RunOutbox(std::stop_token(), 2s); }).detach();
  if (auto r = store->EnsureCritic(); !r)
    logline(fmt::format("  kelm doc: could not make the critic folder: {}", r.error().message()));
  settled.fill([store](const Json& gate) -> Result<std::string> {
    auto d = docs::DecisionFrom(gate);
    if (!d) return fail(d.error());
    auto made = store->add(false, *d);
    if (!made) return fail(made.error());
    return made->meta.id;
  });
  std::thread([watcher] { watcher->RecordGates(); }).detach();
  return service;
}

// The watch engine's agent and state per pane.
views::PaneStatesFn paneStates(const std::shared_ptr<watch::Watcher>& watcher) {
  return [watcher] { return watcher->PaneStates(); };
}

std::shared_ptr<awake::Control> wireAwake(const std::shared_ptr<watch::Watcher>& watcher) {
  auto keeper = std::make_shared<awake::Keeper>(awake::defaultHold, [](std::string_view l) { logline(l); });
  auto control = awake::NewControl(home::Dir(), paneStates(watcher), keeper);
  FollowAwake(watcher, control);
  return control;
}

// The terminal sockets, and the live terminals for /api/clients.
std::shared_ptr<terminal::Terminals> wireTerminals(ProxyOptions& po,
                                                   const std::shared_ptr<std::weak_ptr<terminal::Terminals>>& cell) {
  auto terminals = std::make_shared<terminal::Terminals>(TerminalsFrom(po));
  *cell = terminals;
  po.Services.push_back(terminals);
  po.Clients = terminals;
  return terminals;
}

// The multiplexer views and actions, and new sessions with a coding agent.
void wireViews(ProxyOptions& po, const std::shared_ptr<watch::Watcher>& watcher,
               const std::shared_ptr<terminal::Terminals>& terminals) {
  auto finder = launch::NewFinder();
  // The first look for installed agents may ask a login shell; not on a request.
  std::thread([finder] { finder->Installed(); }).detach();
  views::ViewsOptions vo = ViewsFrom(po);
  vo.PaneStates = paneStates(watcher);
  vo.Launch = finder;
  vo.LiveTerminals = [terminals](const std::string& session) { return int(terminals->Count(session)); };
  auto views = std::make_shared<views::Views>(std::move(vo));
  po.Services.push_back(views);
  po.Starter = views;
}

// Orchestration with its mail, briefs and rebinding; none, with the reason
// in the router's options, when the session does not run tmux.
std::shared_ptr<orch::Adopter> wireOrch(ProxyOptions& po, const std::shared_ptr<mux::Multiplexer>& m,
                                        const std::shared_ptr<watch::Watcher>& watcher,
                                        const std::shared_ptr<chat::Service>& chatService,
                                        const std::function<std::string()>& selfSlug,
                                        const std::shared_ptr<restore::MuxKeeper>& keeper) {
  auto* t = mux::as<mux::Tmux>(*m);
  if (!t || m->ID() != "tmux" || t->Command().empty()) {
    po.OrchOff = "workers need tmux; this session runs " + m->ID();
    logline("orchestration: off: " + po.OrchOff);
    return nullptr;
  }
  orch::AdoptOptions ao;
  std::shared_ptr<watch::Tmux> tmuxRun = watcher->options().tmux;
  ao.Tmux = tmuxRun;
  ao.Panes = watcher->options().Panes;
  ao.Agents = [watcher] { return watcher->PaneAgents(); };
  ao.State = [watcher](const std::string& pane) { return watcher->PaneState(pane); };
  ao.Source = [watcher](const std::string& pane) { return watcher->PaneSource(pane); };
  ao.GateOpen = [watcher](const std::string& pane) {
    for (const auto& g : watcher->Gates(pane))
      if (g.status == "open") return true;
    return false;
  };
  ao.Self = selfSlug;
  ao.Submitted = [watcher](const std::string& pane) { return watcher->Submitted(pane); };
  ao.Deliver = [chatService](const mux::Ctx& c, const std::string& pane, const std::string& text) {
    return chatService->Deliver(c, pane, text);
  };
  ao.DeliverOver = [chatService](const mux::Ctx& c, const std::string& pane, const std::string& text,
                                 const std::string& over) { return chatService->DeliverOver(c, pane, text, over); };
  ao.LastAsked = [chatService](const std::string& pane) { return chatService->LastAsked(pane); };
  ao.LastTurn = [chatService](const std::string& pane) { return chatService->LastTurn(pane); };
  ao.Remote = [call = remote::remoteCaller(selfSlug)](const mux::Ctx& c, const std::string& slug,
                                                      const std::string& method, const std::string& path,
                                                      const std::optional<Json>& body)
      -> Result<orch::RemoteAnswer> {
    auto r = call(c, slug, method, path, body);
    if (r.error) return fail(*r.error);
    return orch::RemoteAnswer{int(r.status), r.body};
  };
  ao.MachineName = remote::machineName;
  auto adopter = std::make_shared<orch::Adopter>(std::move(ao));
  // Mail runs for the life of the process, in whichever agent holds the mail lock.
  std::thread([adopter] { adopter->RunMail(mux::Ctx()); }).detach();
  // Like the mail loop, only the holder of the mail lock types brief requests.
  orch::StartBriefs(adopter, std::stop_token(), orch::mailLock);
  // The multiplexer keeper rebinds after each look at tmux.
  auto rebinder = std::make_shared<orch::RebindKeeper>(
      adopter,
      [watcher] {
        std::map<std::string, std::string> convs;
        for (auto& [pane, agent] : watcher->PaneAgents())
          if (auto [t, ok] = watcher->Transcript(pane); ok && !t.SessionID.empty()) convs[pane] = t.SessionID;
        return convs;
      },
      [](const std::string& line) { logline(line); });
  if (keeper)
    keeper->SetRebind([rebinder](const mux::Ctx& c, const std::string& server,
                                 const std::function<bool(const std::string&)>& known) {
      rebinder->Pass(c, known, server);
    });
  return adopter;
}

// The multiplexer keeper (tmux only): snapshots, restores, the restore
// decision paths and the closed-session hook; told what the start found.
std::shared_ptr<restore::MuxKeeper> wireKeeper(ProxyOptions& po, const std::shared_ptr<mux::Multiplexer>& m,
                                               const std::shared_ptr<watch::Watcher>& watcher,
                                               const std::shared_ptr<watch::Sender>& sender,
                                               const restore::SessionStart& started) {
  if (m->ID() != "tmux") return nullptr;
  restore::KeeperOptions ko;
  ko.tmux = mux::RunnerFor(m);
  ko.dir = restore::SnapshotDir();
  ko.agents = [watcher] {
    std::map<std::string, restore::Agent> out;
    for (const auto& [pane, a] : watcher->PaneResume()) out[pane] = {a.kind, a.id};
    return out;
  };
  ko.keys = [] {
    auto [convs, runs] = orch::Keyed();
    restore::KeyMaps out;
    for (const auto& [key, c] : convs) out.first[key] = {c.Kind, c.Conv};
    out.second = std::move(runs);
    return out;
  };
  if (sender)
    ko.restored = [sender](const restore::Marker& mk) {
      sender->MuxRestoredEvent(
          {mk.stoppedAt, mk.sessions, mk.windows, mk.panes, mk.agents, int(mk.skipped.size())});
    };
  ko.log = [](const std::string& line) { logline(line); };
  auto keeper = std::make_shared<restore::MuxKeeper>(std::move(ko));
  keeper->Started(started.pending, started.sure);
  std::thread([keeper] { keeper->Run(std::stop_token()); }).detach();
  po.Closed = [keeper] { keeper->Closed(); };
  po.Restore = keeper;
  return keeper;
}

// The web port, and with a route the loopback origin its child reaches us
// on: the same answers, each believing only the visitor address it can.
struct Listeners {
  std::unique_ptr<httpd::Server> web;
  std::unique_ptr<httpd::Server> origin;  // none without a route
  int port = 0;
};

Listeners listenFor(const std::shared_ptr<Proxy>& proxy, const Options& o, RouteWiring& routes, bool withRoute,
                    TtydChild& ttyd) {
  httpd::ServerOptions so;
  // Each path's entry says how large its body may be, and whether it streams.
  so.body_limit = [proxy](const httpd::Request& r) { return proxy->table().bodyLimit(r); };
  so.stream_body = [proxy](const httpd::Request& r) { return proxy->table().streams(r); };
  // The same answers on two listeners that differ only in the visitor
  // address they can vouch for (VisitorAddress).
  auto serving = [proxy](const tunnel::RouteOrigin* from) {
    std::pair<httpd::Handler, httpd::InlineHandler> h;
    h.first = [proxy, from](httpd::ResponseWriter& w, httpd::Request& r) {
      VisitorAddress(r, from);
      proxy->ServeHTTP(w, r);
    };
    h.second = [proxy, from](httpd::ResponseWriter& w, httpd::Request& r) {
      VisitorAddress(r, from);
      return proxy->ServeInline(w, r);
    };
    return h;
  };
  Listeners out;
  auto [own, ownInline] = serving(nullptr);
  so.inline_handler = ownInline;
  out.web = std::make_unique<httpd::Server>(own, so);
  if (auto r = out.web->listen(o.bind, o.port, o.takeover ? 10s : 0s); !r) {
    killTtyd(ttyd);
    die(r.error().message());
  }
  out.web->start();
  out.port = out.web->port();
  if (withRoute) {
    // A taken-over child keeps the origin it was pointed at; one pointed at
    // the web port itself meets no believed header until it is replaced.
    int want = 0;
    if (o.adoptPID > 0)
      if (auto c = tunnel::ChildOrigin(o.adoptPID); c && c->port != out.port) {
        want = c->port;
        routes.origin->edge = c->edge;
      }
    auto [routed, routedInline] = serving(routes.origin.get());
    httpd::ServerOptions oso = so;
    oso.inline_handler = routedInline;
    out.origin = std::make_unique<httpd::Server>(routed, oso);
    auto r = out.origin->listen("127.0.0.1", want, want ? 10s : 0s);
    if (!r && want) r = out.origin->listen("127.0.0.1", 0);
    if (!r) {
      killTtyd(ttyd);
      die(r.error().message());
    }
    out.origin->start();
    routes.origin->port = out.origin->port();
  }
  return out;
}

// What the share runs on, once it listens; the scripts that start the agent
// read the web line.
void printBanner(const Options& o, const mux::Multiplexer& m, int port, bool bundled) {
  std::printf("\n  multiplexer %s%s\n  session     %s%s\n  ttyd        127.0.0.1:%d%s\n  web         http://%s:%d\n"
              "  auth        %s\n\n",
              m.Label().c_str(), m.Persistent() ? "" : "   NOT PERSISTENT -- the shell dies when the connection drops",
              o.session.c_str(), m.IndependentClientSize() ? "" : "   (a second client shares this session's size)",
              o.ttydPort, bundled ? "   (bundled)" : "", o.bind.c_str(), port, authSummary(o).c_str());
  // The token itself never reaches the log that standard output goes to.
  if (!o.token.empty()) std::printf("  first visit: http://%s:%d/?k=<token>\n\n", o.bind.c_str(), port);
  std::fflush(stdout);
}


// Signals are taken by one waiting thread; every thread started after this
// inherits the mask.
sigset_t blockStopSignals() {
  sigset_t stopsigs;
  sigemptyset(&stopsigs);
  sigaddset(&stopsigs, SIGINT);
  sigaddset(&stopsigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopsigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return stopsigs;
}

// The share's session and ttyd, started side by side: both take a tmux or
// process start, and a share's first screen waits for both.
struct Started {
  restore::SessionStart session;
  std::shared_ptr<TtydChild> ttyd;
  std::string credential;
  bool bundled = false;
};

Started startSessionAndTtyd(Options& o, const std::shared_ptr<mux::Multiplexer>& m) {
  trace("picking a port for ttyd");
  bool ttydPortGiven = o.ttydPort >= 1;
  // Held from the moment it is chosen until ttyd listens on it. A ttyd that
  // cannot bind beside the hold gets its last try at a port unheld.
  PortHold held;
  auto choose = [&](bool hold, int fallback) {
    held = hold ? holdPortBeside(o.port) : PortHold{};
    o.ttydPort = held.port() > 0 ? held.port() : ttydPortBeside(o.port, [&](int) { return freePort(fallback); });
  };
  if (!ttydPortGiven) choose(true, (o.port > 0 ? o.port : 7681) + 1);
  trace(fmt::format("ttyd will use {}", o.ttydPort));

  trace(fmt::format("making sure the session {} is there", o.session));
  // Not while a lost server's snapshot waits for the user, nor while tmux
  // cannot say which server runs.
  bool onTmux = m->ID() == "tmux";
  Started out;
  out.session = restore::StartSession(
      mux::Ctx(), onTmux, *mux::RunnerFor(m), restore::Store{restore::SnapshotDir(), 0},
      [m, session = o.session] { return m->CreateSession(mux::Ctx(), session); }, std::chrono::system_clock::now());
  if (out.session.pending)
    logf("snapshot {} of the tmux server before this start waits to be restored; {} is not made until then",
         out.session.pending->id, o.session);
  else if (onTmux && !out.session.sure)
    logf("tmux did not say which server is running; {} is not made until it does", o.session);

  std::string ttydBin;
  std::tie(ttydBin, out.bundled) = resolveTtyd();
  reapStaleTtyd();
  trace(fmt::format("starting ttyd ({})", ttydBin));
  // ttyd gives its token only to a caller that knows this, so another user of
  // the machine cannot open a terminal past our gate.
  out.credential = random_hex(16);
  out.ttyd = startTtyd(ttydBin, o.ttydPort, m->Command(), out.credential);
  for (int attempt = 1;; ++attempt) {
    if (ttydListening(o.ttydPort, 10s, [&] { return out.ttyd->alive(); })) break;
    killTtyd(*out.ttyd);
    if (ttydPortGiven || attempt == 3) die(fmt::format("ttyd did not start listening on {}", o.ttydPort));
    choose(attempt < 2, o.ttydPort + 1);
    std::fprintf(stderr, "ttyd could not take that port; trying %d\n", o.ttydPort);
    out.ttyd = startTtyd(ttydBin, o.ttydPort, m->Command(), out.credential);
  }
  held.release();
  trace("ttyd is listening");
  auto& fut = out.session.made;
  if (fut.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not answer while opening %s\n  Try another backend:  kelm --mux zellij\n",
                 m->ID().c_str(), o.session.c_str());
    std::_Exit(1);
  }
  if (auto r = fut.get(); !r) {
    killTtyd(*out.ttyd);
    die(r.error().message());
  }
  trace("session ready");
  return out;
}

// What the handover's finish and the stop sequence take down. Exactly one of
// the two runs; the other waits on stopGuard until the process has ended.
struct Running {
  const Options& o;
  std::shared_ptr<mux::Multiplexer> m;
  std::shared_ptr<TtydChild> ttyd;
  std::shared_ptr<heartbeat::Syncer> syncer;
  std::shared_ptr<watch::Watcher> watcher;
  std::shared_ptr<restore::MuxKeeper> keeper;
  std::shared_ptr<terminal::Terminals> terminals;
  RouteWiring& routes;
  Listeners& listeners;
  int port = 0;
  bool noTelemetry = false;
  std::mutex stopGuard;
  std::atomic<bool> handingOver{false};
};

// A newer agent asks for the share: it gets what it needs to carry on, and
// this one ends once the newer one has it.
void installHandover(Running& run) {
  run.routes.handover->install([&run] {
    const Options& o = run.o;
    tunnel::HandoverInfo info;
    info.pid = ::getpid();
    info.session = o.session;
    info.mux = run.m->ID();
    if (run.m->ID() == "none") info.command = o.command;
    if (const char* d = std::getenv("VARLITH_START_DIR")) info.startDir = d;
    info.noTelemetry = run.noTelemetry;
    std::shared_ptr<tunnel::Proc> held = run.routes.keeper ? run.routes.keeper->end() : nullptr;
    if (held && held->alive()) {
      info.tunnelPid = held->pid;
      info.url = held->URL();
    }
    std::function<void()> finish = [&run, held] {
      // The newer agent loads the saved pane state: make it current first.
      run.watcher->Flush();
      run.handingOver = true;
      std::lock_guard g(run.stopGuard);
      std::fputs("  handing over to a newer agent\n", stderr);
      run.terminals->closeAll(terminal::kCloseRestarting, "restarting");
      // The route child and its log stay for the next agent.
      if (held) held->release();
      ::unlink(RecordPath(run.port).c_str());
      if (run.listeners.origin) run.listeners.origin->shutdown(200ms);
      run.listeners.web->shutdown(1s);
      run.ttyd->signal(SIGTERM);
      for (int i = 0; i < 40 && run.ttyd->alive(); ++i) std::this_thread::sleep_for(50ms);
      run.ttyd->signal(SIGKILL);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    };
    return std::pair{info, finish};
  });
}

// Why the agent stops: ttyd's exit alone (with its code), or a signal or the
// account's revocation.
struct StopCause {
  bool byTtyd = false;
  int code = 0;
};

// Waits for ttyd's exit, a signal or the account's revocation, whichever
// comes first.
StopCause waitForStop(StopCauses& causes, const sigset_t& stopsigs) {
  std::thread sigwaiter([&causes, stopsigs] {
    int sig = 0;
    sigwait(&stopsigs, &sig);
    std::lock_guard lk(causes.mu);
    causes.signalled = true;
    causes.cv.notify_all();
  });
  sigwaiter.detach();
  std::unique_lock lk(causes.mu);
  causes.cv.wait(lk, [&] { return causes.ttyd_exited || causes.signalled || causes.revoked; });
  return {causes.ttyd_exited && !causes.signalled && !causes.revoked, causes.ttyd_code};
}

// The stop sequence: the saved pane state first, so that the next agent
// finds it current, and the last snapshot; then the goodbye beside the
// server's shutdown, each within its 2 s.
[[noreturn]] void stopAgent(Running& run, bool byTtyd) {
  run.watcher->Flush();
  if (run.keeper) run.keeper->Final();
  std::lock_guard g(run.stopGuard);
  std::shared_ptr<tunnel::Proc> held = run.routes.keeper ? run.routes.keeper->end() : nullptr;
  ::unlink(RecordPath(run.port).c_str());
  std::thread goodbye([&run, byTtyd] {
    if (!run.syncer) return;
    auto [reason, detail] = byTtyd ? std::pair<std::string, std::string>{"stop", "ttyd exited"}
                                   : account::stopReason(::getpid());
    run.syncer->leaveAs(reason, detail, run.syncer->budget);
  });
  std::thread originDown([&run] {
    if (run.listeners.origin) run.listeners.origin->shutdown(2s);
  });
  run.listeners.web->shutdown(2s);
  originDown.join();
  goodbye.join();
  run.ttyd->signal(SIGTERM);
  if (held) held->stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

bool TelemetryOff() { return heartbeat::TelemetryOff(heartbeat::envLookup); }

int Run(const std::vector<std::string>& args) {
  sigset_t stopsigs = blockStopSignals();
  raise_open_file_limit();

  Options o = parseArgs(args);
  // The shells in the panes and ttyd inherit our environment: the token stays here.
  ::unsetenv("VARLITH_TOKEN");

  if (o.adoptPID > 0 && proc::Probe(o.adoptPID) != proc::kAlive)
    die(fmt::format("the tunnel to take over (pid {}) is not running", o.adoptPID));
  // A route puts the terminal on the internet: never without a token.
  bool withRoute = o.tunnel || o.adoptPID > 0;
  if (withRoute && o.token.empty()) die("a route to the outside needs a token (--token or VARLITH_TOKEN)");

  std::string dist = distDir();
  if (!std::filesystem::exists(dist + "/sessions.html")) die("dist/ missing -- run scripts/sync-web.sh first.");

  auto resolved = mux::Resolve(mux::Ctx(), o.mux, o.command);
  if (!resolved) die(resolved.error().message());
  std::shared_ptr<mux::Multiplexer> m = *resolved;
  if (auto* none = mux::as<mux::None>(*m)) none->SetSession(o.session);
  // The agent asks tmux many questions: over one control-mode client of its own.
  if (auto* t = mux::as<mux::Tmux>(*m)) t->UseControl(o.session);

  Started started = startSessionAndTtyd(o, m);
  // Its first try found no session yet; the next would wait for a question.
  if (auto* t = mux::as<mux::Tmux>(*m)) t->ConnectControl();
  // A server that a person started with another tmux serves as it is (the
  // pack's tmux speaks its protocol): said once, so that one can tell which
  // program runs it.
  if (auto* t = mux::as<mux::Tmux>(*m))
    if (auto other = mux::ServerNotRunBy(mux::Ctx(), *t))
      logline(fmt::format("  tmux server (pid {}) was not started by {} but by {}: it is used as it is", other->pid,
                          t->Command(), other->program));
  std::shared_ptr<TtydChild> ttyd = started.ttyd;
  if (auto t = std::dynamic_pointer_cast<mux::Tmux>(m)) mux::WatchServer(t, o.session, [](const std::string& line) { logline(line); });

  StopCauses causes;
  ttyd->onExit([&causes](int code) {
    std::lock_guard lk(causes.mu);
    causes.ttyd_exited = true;
    causes.ttyd_code = code;
    causes.cv.notify_all();
  });

  std::string build = BuildIDFor(dist);
  bool noTelemetry = TelemetryOff();

  // Ghost ptys: one cache for the health counts and the ptys service.
  auto ghostOS = std::make_shared<ghost::Local>();
  auto ghostCache = ghost::Cache::New(ghostOS, std::chrono::seconds(300));
  ptys::RegisterGhostCount(ghostCache);

  auto watchdog = std::make_shared<Watchdog>(m, !noTelemetry);
  watchdog->Start();
  auto sampler = startMetrics(m);

  // With a route, the control plane hears of this machine while the user is signed in.
  std::shared_ptr<heartbeat::Syncer> syncer;
  auto terminalsCell = std::make_shared<std::weak_ptr<terminal::Terminals>>();
  auto late = std::make_shared<LateSources>();
  auto usageCell = std::make_shared<UsageCell>();
  if (withRoute) syncer = startHeartbeat(m, watchdog, *sampler, noTelemetry, causes, terminalsCell, late, usageCell);
  // With the heartbeat, the account's devices hear what the agents do, sealed for each device.
  std::shared_ptr<watch::Sender> sender;
  std::function<bool()> senderOn = [syncer] { return account::Read().has_value() && !syncer->current().empty(); };
  if (syncer)
    sender = StartSender(senderOn,
                         [terminalsCell](const std::string& session) {
                           if (auto t = terminalsCell->lock()) return t->AttachedDevices(session);
                           return std::vector<std::string>{};
                         });

  // The services, in the order of the agent's wiring: each is built from
  // what it depends on and brings its own paths to the router's table.
  ProxyOptions po = routerOptions(o, m, dist, build, started.credential, withRoute);
  wireAuth(po, o);
  po.Health = [watchdog] { return watchdog->SnapshotJSON(); };
  po.Services.push_back(sampler->routes);
  if (syncer) wireHeartbeat(po, syncer);
  std::function<std::string()> selfSlug = [syncer] { return syncer ? syncer->Identity().Slug : std::string(); };
  wireMachines(po, selfSlug);
  RouteWiring routes = wireRoute(po, o, withRoute);
  // The control plane hears of the public address as the keeper finds and loses it.
  if (routes.keeper && syncer) {
    routes.keeper->found = [syncer](const std::string& url) { syncer->Found(url); };
    routes.keeper->lost = [syncer] { syncer->lost(); };
  }
  // The pages ask the router's session check, and the router holds the pages.
  auto proxyCell = std::make_shared<std::weak_ptr<Proxy>>();
  po.Services.push_back(std::make_shared<ptys::Service>(ghostOS, ghostCache));
  auto hookCache = std::make_shared<hooks::HookCache>();
  auto gateSettled = std::make_shared<GateSettledCell>();
  auto watcher = wireWatch(po, m, hookCache, sender, routes.keeper != nullptr, gateSettled);
  auto keeper = wireKeeper(po, m, watcher, sender, started.session);
  {
    std::lock_guard lk(late->mu);
    late->watcher = watcher;
    late->keeper = keeper;
  }
  auto fileServices = buildFileServices(m);
  auto docsService = wireDocs(m, watcher, sender, fileServices.files, *gateSettled);
  po.Services.push_back(docsService);
  po.Services.push_back(wirePages(o, *m, dist, build, proxyCell, docsService));
  auto chatService = NewChat(watcher, *m);
  po.Chat = chatService;
  po.Awake = wireAwake(watcher);
  po.Upload = std::make_shared<KeptInfo>(fileServices.upload);
  po.Files = fileServices.files;
  po.Services.push_back(fileServices.quick);
  po.Services.push_back(fileServices.avatar);
  auto terminals = wireTerminals(po, terminalsCell);
  wireViews(po, watcher, terminals);
  po.Orch = wireOrch(po, m, watcher, chatService, selfSlug, keeper);
  po.Services.push_back(wireUsage(sender, senderOn, noTelemetry, *usageCell));
  po.Services.push_back(wireHistory(m, po.Changed));
  po.Services.push_back(wireActions(po, m));
  orch::StartPluginRefresh(agentVersion(), [](const std::string& line) { logline(line); });
  auto proxy = std::make_shared<Proxy>(po);
  *proxyCell = proxy;

  Listeners listeners = listenFor(proxy, o, routes, withRoute, *ttyd);
  int port = listeners.port;
  (void)WriteRecord(::getpid(), port, o.session, unix_millis(), ttyd->process.pid(), o.ttydPort);

  printBanner(o, *m, port, started.bundled);
  // A taken-over tunnel whose address is known is reported at once.
  if (o.adoptPID > 0 && syncer)
    if (std::string url = route::FindTunnelURL(o.tunnelURL); !url.empty()) syncer->Found(url);
  startRoute(routes, o, port);

  Running run{o, m, ttyd, syncer, watcher, keeper, terminals, routes, listeners, port, noTelemetry, {}, {}};
  installHandover(run);
  StopCause cause = waitForStop(causes, stopsigs);
  if (cause.byTtyd && !run.handingOver) std::fprintf(stderr, "ttyd exited (%d)\n", cause.code);
  stopAgent(run, cause.byTtyd);
}

}  // namespace kelm::agent
