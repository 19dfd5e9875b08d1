#include "kelm/agent/run.hpp"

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
#include "kelm/agent/auth.hpp"
#include "kelm/agent/awakeapi.hpp"
#include "kelm/agent/log.hpp"
#include "kelm/agent/options.hpp"
#include "kelm/agent/pages.hpp"
#include "kelm/agent/ptys.hpp"
#include "kelm/agent/records.hpp"
#include "kelm/agent/terminal.hpp"
#include "kelm/agent/views.hpp"
#include "kelm/agent/router.hpp"
#include "kelm/agent/watchdog.hpp"
#include "kelm/awake/awake.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/ghost/ghost.hpp"
#include "kelm/home/home.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/launch/launch.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/proc/proc.hpp"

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

}  // namespace

bool TelemetryOff() {
  const char* v = std::getenv("VARLITH_TELEMETRY");
  std::string t = to_lower(trim(v ? v : ""));
  return t == "0" || t == "no" || t == "off" || t == "false";
}

int Run(const std::vector<std::string>& args) {
  // Signals are taken by one waiting thread; every thread started from here
  // on inherits the mask.
  sigset_t stopsigs;
  sigemptyset(&stopsigs);
  sigaddset(&stopsigs, SIGINT);
  sigaddset(&stopsigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopsigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();

  Options o = parseArgs(args);
  // The shells in the panes and ttyd inherit our environment: the token stays here.
  ::unsetenv("VARLITH_TOKEN");

  if (o.adoptPID > 0 && proc::Probe(o.adoptPID) != proc::kAlive)
    die(fmt::format("the tunnel to take over (pid {}) is not running", o.adoptPID));
  // A route puts the terminal on the internet: never without a token.
  bool withRoute = o.tunnel || o.adoptPID > 0;
  if (withRoute && o.token.empty()) die("a route to the outside needs a token (--token or VARLITH_TOKEN)");

  trace("picking a port for ttyd");
  bool ttydPortGiven = o.ttydPort >= 1;
  if (!ttydPortGiven) o.ttydPort = freePort(o.port + 1);
  trace(fmt::format("ttyd will use {}", o.ttydPort));

  std::string dist = distDir();
  if (!std::filesystem::exists(dist + "/sessions.html")) die("dist/ missing -- run scripts/sync-web.sh first.");

  auto resolved = mux::Resolve(mux::Ctx(), o.mux, o.command);
  if (!resolved) die(resolved.error().message());
  std::shared_ptr<mux::Multiplexer> m = *resolved;
  if (auto* none = mux::as<mux::None>(*m)) none->SetSession(o.session);

  trace(fmt::format("making sure the session {} is there", o.session));
  // The session is made while ttyd starts: both take a tmux or process
  // start, and a share's first screen waits for both.
  auto made = std::make_shared<std::promise<Result<>>>();
  auto madeFuture = made->get_future();
  std::thread([m, session = o.session, made] { made->set_value(m->CreateSession(mux::Ctx(), session)); }).detach();

  auto [ttydBin, bundled] = resolveTtyd();
  reapStaleTtyd();
  trace(fmt::format("starting ttyd ({})", ttydBin));
  // ttyd gives its token only to a caller that knows this, so another user of
  // the machine cannot open a terminal past our gate.
  std::string credential = random_hex(16);
  std::shared_ptr<TtydChild> ttyd = startTtyd(ttydBin, o.ttydPort, m->Command(), credential);
  for (int attempt = 1;; ++attempt) {
    if (ttydListening(o.ttydPort, 10s, [&] { return ttyd->alive(); })) break;
    killTtyd(*ttyd);
    if (ttydPortGiven || attempt == 3) die(fmt::format("ttyd did not start listening on {}", o.ttydPort));
    o.ttydPort = freePort(o.ttydPort + 1);
    std::fprintf(stderr, "ttyd could not take that port; trying %d\n", o.ttydPort);
    ttyd = startTtyd(ttydBin, o.ttydPort, m->Command(), credential);
  }
  trace("ttyd is listening");
  {
    auto& fut = madeFuture;
    if (fut.wait_for(20s) != std::future_status::ready) {
      std::fprintf(stderr, "%s did not answer while opening %s\n  Try another backend:  kelm --mux zellij\n",
                   m->ID().c_str(), o.session.c_str());
      std::_Exit(1);
    }
    if (auto r = fut.get(); !r) {
      killTtyd(*ttyd);
      die(r.error().message());
    }
  }
  trace("session ready");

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
  RegisterGhostCount(ghostCache);

  auto watchdog = std::make_shared<Watchdog>(m, !noTelemetry);
  watchdog->Start();
  auto sampler = startMetrics(m);

  ProxyOptions po;
  po.TtydPort = o.ttydPort;
  po.TtydCredential = credential;
  po.DistDir = dist;
  po.DefaultSession = o.session;
  po.Mux = m;
  po.Build = build;
  AuthConfig ac;
  ac.Token = o.token;
  ac.AccessTeam = o.accessTeam;
  ac.AccessAud = o.accessAud;
  auto auth = NewAuth(std::move(ac));
  po.Auth = auth;
  po.Mint = [auth](ResponseWriter& w, Request& r) { auth->ServeMint(w, r); };
  po.Health = [watchdog] { return watchdog->SnapshotJSON(); };
  po.Metrics = sampler->routes;
  po.OS = osInfoJSON;
  po.TrustForwarded = withRoute;
  // The pages ask the router's session check, and the router holds the pages.
  auto proxyCell = std::make_shared<std::weak_ptr<Proxy>>();
  PagesOptions pg;
  pg.DistDir = dist;
  pg.DefaultSession = o.session;
  pg.Build = build;
  pg.Config = Json{{"build", build},          {"mux", m->ID()},        {"muxLabel", m->Label()},
                   {"persistent", m->Persistent()}, {"actions", m->Actions()}, {"control", account::ControlBase()}};
  pg.SignOut = !o.token.empty();
  pg.Session = [proxyCell](const std::string& n) {
    if (auto p = proxyCell->lock()) return p->session(n);
    return std::pair<std::string, bool>{"", false};
  };
  po.Pages = std::make_shared<Pages>(std::move(pg));
  po.Ptys = std::make_shared<PtysService>(ghostOS, ghostCache);
  auto keeper = std::make_shared<awake::Keeper>(awake::defaultHold, [](std::string_view l) { logline(l); });
  po.Awake = NewAwakeControl(home::Dir(), nullptr, keeper);
  auto finder = launch::NewFinder();
  // The first look for installed agents may ask a login shell; not on a request.
  std::thread([finder] { finder->Installed(); }).detach();

  auto terminals = std::make_shared<Terminals>(po);
  po.Terminals = terminals;
  po.Clients = [terminals] { return terminals->Clients(); };
  po.DropClient = [terminals](const std::string& id) { return terminals->Drop(id); };
  ViewsOptions vo = ViewsFrom(po);
  vo.Launch = finder;
  vo.LiveTerminals = [terminals](const std::string& session) { return int(terminals->Count(session)); };
  auto views = std::make_shared<Views>(std::move(vo));
  po.Views = views;
  po.SessionWithAgent = [views](ResponseWriter& w, const std::string& n, const std::string& a, const std::string& p) {
    views->sessionWithAgent(w, n, a, p);
  };
  po.InstalledAgents = [views] { return views->InstalledAgents(); };
  po.InstalledAgentsNow = [views] { return views->InstalledAgentsNow(); };
  auto proxy = std::make_shared<Proxy>(po);
  *proxyCell = proxy;

  httpd::ServerOptions so;
  so.body_limit = [](const httpd::Request& r) -> std::size_t { return r.path == "/api/sessions" ? 65536 : 1 << 20; };
  so.inline_handler = [proxy](httpd::ResponseWriter& w, httpd::Request& r) { return proxy->ServeInline(w, r); };
  httpd::Server server([proxy](httpd::ResponseWriter& w, httpd::Request& r) { proxy->ServeHTTP(w, r); }, so);
  if (auto r = server.listen(o.bind, o.port, o.takeover ? 10s : 0s); !r) {
    killTtyd(*ttyd);
    die(r.error().message());
  }
  server.start();
  int port = server.port();
  (void)WriteRecord(::getpid(), port, o.session, unix_millis(), ttyd->process.pid(), o.ttydPort);

  std::printf("\n  multiplexer %s%s\n  session     %s%s\n  ttyd        127.0.0.1:%d%s\n  web         http://%s:%d\n"
              "  auth        %s\n\n",
              m->Label().c_str(), m->Persistent() ? "" : "   NOT PERSISTENT -- the shell dies when the connection drops",
              o.session.c_str(), m->IndependentClientSize() ? "" : "   (a second client shares this session's size)",
              o.ttydPort, bundled ? "   (bundled)" : "", o.bind.c_str(), port, authSummary(o).c_str());
  // The token itself never reaches the log that standard output goes to.
  if (!o.token.empty()) std::printf("  first visit: http://%s:%d/?k=<token>\n\n", o.bind.c_str(), port);
  std::fflush(stdout);
  if (o.tunnel) std::fputs("  routes to the outside are not available yet -- serving locally only\n", stderr);

  // The wait: ttyd's exit or a signal, whichever comes first.
  std::thread sigwaiter([&] {
    int sig = 0;
    sigwait(&stopsigs, &sig);
    std::lock_guard lk(causes.mu);
    causes.signalled = true;
    causes.cv.notify_all();
  });
  sigwaiter.detach();

  bool byTtyd = false;
  int code = 0;
  {
    std::unique_lock lk(causes.mu);
    causes.cv.wait(lk, [&] { return causes.ttyd_exited || causes.signalled; });
    byTtyd = causes.ttyd_exited && !causes.signalled;
    code = causes.ttyd_code;
  }
  if (byTtyd) std::fprintf(stderr, "ttyd exited (%d)\n", code);

  // The stop sequence.
  ::unlink(RecordPath(port).c_str());
  server.shutdown(2s);
  ttyd->signal(SIGTERM);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace kelm::agent
