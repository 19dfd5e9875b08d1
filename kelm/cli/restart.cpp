// `kelm restart` and the handover that moves a running share onto another
// agent process on the same port with the same token.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kelm/account/account.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/join.hpp"
#include "kelm/cli/kept.hpp"
#include "kelm/cli/preflight.hpp"
#include "kelm/cli/share.hpp"
#include "kelm/cli/upkeep.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/tunnel/handover.hpp"
#include "kelm/upgrade/upgrade.hpp"

namespace kelm::cli {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tunnel::HandoverInfo;

std::string restartShown(const std::string& v) { return v.empty() ? "an older version" : v; }
// Flushed at once, since the next step may wait many seconds, end the process or start a child
// that prints to the same terminal.
void restartOut(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}
void restartErr(const std::string& s) { std::fputs(s.c_str(), stderr); }

bool isAgent(int pid) { return state::IsAgent(pid); }
bool isAlive(int pid) { return pid != ::getpid() && proc::Alive(pid); }

// Sends this process's pid to the agent's loopback port with the share's token. moveOnto prints
// the error text after "did not hand over:", so the messages here are worded to end that sentence.
Result<HandoverInfo> askHandover(const state::Agent& a) {
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(a.port) + "/api/handover?pid=" + std::to_string(::getpid());
  req.headers = {{"x-varlith-token", a.token}};
  req.timeout = 5s;
  auto r = http::send(req);
  if (!r) return fail(r.error());
  if (r->status == 404) return fail("it is too old to hand over");
  if (r->status != 200) return fail("it answered " + std::to_string(r->status));
  auto j = parse_json(r->body);
  if (!j || !j->is_object()) return fail(j ? Error("the handover answer is not an object") : j.error());
  return HandoverInfo::from_json(*j);
}

// Asks every 250 ms. Only "up" and "off" end the wait early; a failed call or another state means
// asking again. An empty result may mean no tunnel, no address or no time left.
std::string waitForTunnel(int port, const std::string& token, std::chrono::milliseconds limit) {
  state::Agent a;
  a.port = port;
  a.token = token;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Json t;
    if (api(a, "GET", "/api/tunnel", &t) && t.is_object()) {
      std::string st = t.value("state", "");
      if (st == "up") return t.value("url", "");
      if (st == "off") return "";
    }
    std::this_thread::sleep_for(250ms);
  }
  return "";
}

std::string runtimeID() {
  const char* v = std::getenv("VARLITH_RUNTIME_ID");
  return v ? v : "";
}

// The way out when a handover fails: stops the old agent and its tunnel, starts a new agent with
// what is known and writes its record. It ends the process on each path, 0 with a share up and 1
// without, so moveOnto may use its handover answer after calling this for a missing one.
[[noreturn]] void restartWithout(const state::Agent& rec, const std::optional<HandoverInfo>& h, const std::string& mux,
                                 const std::string& reason) {
  restartOut(pf("%s  %s — restarting the share instead%s\n", kYellow, reason, kReset));
  state::NoteGoodbye(rec.pid, "upgrade", "kelm upgrade");
  stopPID(rec.pid, isAgent);
  // The answer may name other processes than the record does, so the agent and tunnel of both are
  // stopped.
  if (h) {
    stopPID(h->pid, isAgent);
    stopPID(h->tunnelPid, isAlive);
  }
  stopPID(rec.tunnelPid, isAlive);
  launchSpec spec;
  spec.session = rec.session;
  spec.port = rec.port;
  spec.token = rec.token;
  spec.mux = mux;
  if (h) {
    spec.command = h->command;
    spec.startDir = h->startDir;
    spec.noTelemetry = h->noTelemetry;
  }
  spec.takeover = true;
  // One trace of a tunnel is enough: a record with an empty address but tunnel pid 4120 still gets
  // a new tunnel.
  spec.tunnel = !rec.url.empty() || rec.tunnelPid > 0 || (h && h->tunnelPid > 0);
  std::string keptUsed;
  // A kept earlier version steps in only when this program fails its check and that version
  // differs from this one. Otherwise this program is launched all the same.
  if (auto p = preflight(15s); !p) {
    auto [path, kept] = previousWorking(version());
    if (!path.empty() && kept != version()) {
      restartOut(pf("%s  %s does not run here (%s) — starting %s instead%s\n", kYellow, version(), p.error().message(), kept,
             kReset));
      spec.program = path;
      keptUsed = path;
    }
  }
  auto child = launch(spec);
  bool up = child && waitForAgent(spec.port, *child->exited, 20s);
  // The first try wants the old port. Its child is stopped before the second try, so that two
  // agents do not run for one share.
  if (!up) {
    if (child) stopPID(child->pid, isAgent);
    // Any port now, which the agent binds itself.
    spec.port = 0;
    spec.takeover = false;
    child = launch(spec);
    if (child) spec.port = waitForAgentOn(child->pid, *child->exited, 20s);
    up = child && spec.port > 0;
  }
  if (!up) {
    restartErr(pf("agent did not come up. %s ends with:\n\n%s%s%s\n\n", logFile(), kDim, tail(logFile(), 15), kReset));
    if (child) stopPID(child->pid, isAgent);
    // The old agent was stopped above and nothing replaced it, so its record must not stay behind.
    state::Clear();
    std::exit(1);
  }
  state::Agent n;
  n.pid = child->pid;
  n.port = spec.port;
  n.token = spec.token;
  n.url = spec.tunnel ? waitForURL(25s) : "";
  n.session = spec.session;
  n.startedAt = unix_millis();
  // With a kept program the record names that program's version. The runtime id and keepSelf
  // belong to this program, so they apply only when it is the one launched.
  if (!keptUsed.empty()) {
    n.version = installedVersion(keptUsed);
  } else {
    n.runtime = runtimeID();
    n.version = version();
    keepSelf();
  }
  if (!n.url.empty()) n.link = account::Announce(n.url);
  (void)state::Write(n);
  restartOut(pf("  restarted the share on %s\n", restartShown(n.version)));
  restartOut(renderJoin(n, "", logo()));
  std::exit(0);
}

// Checks this program, asks the old agent to hand over, waits for it to go, starts an agent on the
// same port and token, then writes the record. It returns only when that agent came up; the other
// paths end the process.
void moveOnto(state::Agent rec, const std::string& verb) {
  // Comes first because nothing has been asked of the running agent yet, so a failure here leaves
  // the share as it was.
  if (auto p = preflight(15s); !p) {
    restartErr(pf("%s  %s failed: %s does not run here: %s%s\n", kYellow, verb, restartShown(version()), p.error().message(),
           kReset));
    restartErr(pf("  still on %s — the running share was not touched\n", restartShown(rec.version)));
    std::exit(1);
  }
  (void)liveTunnel(rec);
  // Asked before the handover, because without a handover answer restartWithout has no other
  // source for it.
  std::string mux;
  if (Json v; api(rec, "GET", "/api/version", &v) && v.is_object()) mux = v.value("mux", "");
  auto began = std::chrono::steady_clock::now();
  auto h = askHandover(rec);
  if (!h)
    restartWithout(rec, std::nullopt, mux,
                   pf("the running agent (%s) did not hand over: %s", restartShown(rec.version), h.error().message()));
  int old = h->pid > 0 ? h->pid : rec.pid;
  // The new agent takes the same port, so the old one gets 5 seconds to leave by itself, then is
  // killed and given one more.
  if (!gone(old, 5s)) {
    (void)proc::Kill(old);
    (void)gone(old, 1s);
  }
  launchSpec spec;
  spec.session = h->session.empty() ? rec.session : h->session;
  spec.port = rec.port;
  spec.token = rec.token;
  spec.mux = h->mux;
  spec.command = h->command;
  spec.startDir = h->startDir;
  spec.noTelemetry = h->noTelemetry;
  spec.tunnelJob = h->tunnelJob;
  spec.takeover = true;
  std::string address = h->url.empty() ? rec.url : h->url;
  // A tunnel process that is still alive is adopted together with its address. If it died, its
  // address goes with it, and a new tunnel is asked for when the share had one.
  bool survived = h->tunnelPid > 0 && proc::Probe(h->tunnelPid) == proc::kAlive;
  if (survived) {
    spec.adoptTunnel = h->tunnelPid;
    spec.tunnelURL = address;
    spec.appendLog = true;
  } else {
    spec.tunnel = h->tunnelPid > 0 || !rec.url.empty();
    address.clear();
  }
  auto child = launch(spec);
  bool up = child && waitForAgent(spec.port, *child->exited, 20s);
  if (!up) {
    bool stopped = false;
    // Before the fallback that gives up the handover, the kept copy of the old version is tried
    // with the same spec, so port, token and a living tunnel stay in use. It must pass its own
    // check first.
    std::string kept = keptVersion(rec.version);
    if (!kept.empty() && preflightOf(kept)) {
      if (child) stopPID(child->pid, isAgent);
      stopped = true;
      launchSpec again = spec;
      again.program = kept;
      auto back = launch(again);
      if (back && waitForAgent(spec.port, *back->exited, 20s)) {
        state::Agent n;
        n.pid = back->pid;
        n.port = rec.port;
        n.token = rec.token;
        n.link = rec.link;
        n.url = address;
        if (spec.tunnel || (survived && address.empty())) n.url = waitForTunnel(rec.port, rec.token, 25s);
        n.session = spec.session;
        n.startedAt = unix_millis();
        n.version = rec.version;
        if (survived) n.tunnelPid = h->tunnelPid;
        (void)state::Write(n);
        restartErr(pf("%s  %s failed: the %s agent did not come up — the share is back on %s%s\n", kYellow, verb,
               restartShown(version()), restartShown(rec.version), kReset));
        restartErr(pf("%s  %s ends with:%s\n%s%s%s\n", kDim, logFile(), kReset, kDim, tail(logFile(), 8), kReset));
        // The share runs again, but the move that was asked for failed, hence status 1.
        std::exit(1);
      }
      if (back) stopPID(back->pid, isAgent);
    }
    if (!stopped && child) stopPID(child->pid, isAgent);
    if (survived) stopPID(h->tunnelPid, isAlive);
    restartWithout(rec, *h, h->mux, "the new agent did not take over");
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Waits for a new tunnel, or for an adopted one whose address nobody reported. An adopted tunnel
  // with a known address needs no wait.
  if (spec.tunnel || (survived && address.empty())) address = waitForTunnel(rec.port, rec.token, 25s);
  state::Agent n;
  n.pid = child->pid;
  n.port = rec.port;
  n.token = rec.token;
  n.url = address;
  n.link = rec.link;
  // The link from the record stays valid for an unchanged address; only a new, non-empty one is
  // announced.
  if (!address.empty() && address != rec.url) n.link = account::Announce(address);
  n.session = spec.session;
  n.startedAt = unix_millis();
  n.runtime = runtimeID();
  n.version = version();
  if (survived) n.tunnelPid = h->tunnelPid;
  (void)state::Write(n);
  // Reached only after the new agent came up, so a version that could not start is not kept by
  // this path.
  keepSelf();
  std::string summary = verb == "restart" ? pf("restarted the share on %s", restartShown(version()))
                                          : pf("moved the running share to %s", restartShown(version()));
  char took[32];
  std::snprintf(took, sizeof took, "%.1fs", secs);
  if (survived && address == rec.url) {
    restartOut(pf("  %s — same link, phones reconnect by themselves %s(%s)%s\n", summary, kDim, took, kReset));
    return;
  }
  restartOut(pf("  %s %s(%s)%s\n", summary, kDim, took, kReset));
  // A share without a tunnel ends here: its address was empty before and is empty now, so there is
  // nothing new to show.
  if (address == rec.url) return;
  restartOut(pf("%s  the tunnel did not survive, so the address is new%s\n", kYellow, kReset));
  if (!n.link.empty() && n.link == rec.link) restartOut(pf("%s  the link on your account is unchanged%s\n", kDim, kReset));
  restartOut(renderJoin(n, "", logo()));
}

}  // namespace

// Runs program with one hidden word in a session of its own, our output its own.
bool runHidden(const std::string& program, const std::string& word) {
  // A session of its own has no controlling terminal, so closing the terminal this command was
  // typed in does not hang up the program halfway through the move.
  RunOptions o;
  o.argv = {program, word};
  o.inherit_output = true;
  o.new_session = true;
  auto p = start(o);
  if (!p) return false;
  int st = p->wait();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}


std::string installedVersion(const std::string& program) {
  RunOptions o;
  o.argv = {program, "version"};
  o.timeout = 15s;
  auto r = run(o);
  if (!r || !r->ok()) return "";
  std::string t(trim(r->out));
  // Keeps the first line: "2.4.0\nmore\n" gives "2.4.0". Without a line break find gives npos and
  // substr takes the whole text.
  return std::string(trim(t.substr(0, t.find('\n'))));
}

int restartShare(const Args& args) {
  auto rec = state::Running();
  if (!rec) {
    restartOut(pf("%s  not sharing — starting it%s\n", kDim, kReset));
    return start(args);
  }
  if (!rec->url.empty() && !account::Read())
    restartOut(pf("%s  not signed in, so this address is the only way in. It survives the\n  restart, but nothing stands "
           "behind it if that goes wrong — %skelm login%s%s\n",
           kDim, kReset, kDim, kReset));
  auto self = selfPath();
  if (!self) return restartNow({});
  return runHidden(*self, "__restart") ? 0 : 1;
}

int restartNow(const Args&) {
  auto rec = state::Running();
  if (!rec) {
    restartOut(pf("%s  not sharing — nothing to restart%s\n", kDim, kReset));
    return 0;
  }
  clearStopped();
  moveOnto(*rec, "restart");
  return 0;
}

int handover(const Args&) {
  auto rec = state::Running();
  if (!rec) {
    restartOut(pf("%s  not sharing — nothing to move%s\n", kDim, kReset));
    return 0;
  }
  if (rec->version == version()) {
    restartOut(pf("%s  sharing already runs %s%s\n", kDim, version(), kReset));
    return 0;
  }
  moveOnto(*rec, "upgrade");
  return 0;
}

void upgradedTo(const std::string& program) {
  auto rec = state::Running();
  if (!rec) return;
  std::string v = installedVersion(program);
  std::string still = pf("%s  %s%s\n", kYellow, "still sharing on the old version — `kelm restart` moves it over", kReset);
  if (v.empty()) return restartOut(still);
  if (v == rec->version) return restartOut(pf("%s  sharing already runs %s%s\n", kDim, v, kReset));
  // The installed program does the move itself, because moveOnto checks, launches and records the
  // program it runs in, which here would be the old version.
  if (!runHidden(program, "__handover")) restartOut(still);
}

int upgraded(const std::string& dir) {
  std::string installed = dir + "/kelm";
  if (::access(installed.c_str(), F_OK) != 0) installed = selfPath().value_or(installed);
  // Read before the check, since a failed check may copy the old version over this file while the
  // message still has to name the new one.
  std::string v = installedVersion(installed);
  auto check = preflightOf(installed);
  // A program that has no self check is let through; another error counts as not running here.
  if (!check && !check.error().is(ErrNoSelfCheck())) {
    std::string line = pf("%s  upgrade failed: %s does not run here: %s%s\n", kYellow, restartShown(v),
                          check.error().message(), kReset);
    std::string kept = keptVersion(version());
    if (!kept.empty() && copyFile(kept, installed))
      line += pf("  put %s back in place; still on %s", version(), version());
    else
      line += pf("  could not put %s back — `kelm rollback` from a kept copy, or reinstall %s", version(), version());
    if (state::Running()) line += ", and the running share was not touched";
    restartErr(line + "\n");
    return 1;
  }
  whatsNew(version(), v);
  upgradedTo(installed);
  return 0;
}

}  // namespace kelm::cli
