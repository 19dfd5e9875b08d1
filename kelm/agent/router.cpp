#include "kelm/agent/router.hpp"
#include "kelm/gate/auth.hpp"
#include "kelm/httpd/netutil.hpp"
#include "kelm/pages/pages.hpp"
#include "kelm/route/api.hpp"
#include "kelm/sessions/sessions.hpp"
#include "kelm/terminal/terminal.hpp"
#include "kelm/terminal/token.hpp"
#include "kelm/views/views.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>


#include "kelm/account/control.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/httpd/stamp.hpp"
#include "kelm/mux/capability.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/restore/keeper.hpp"

namespace kelm::agent {
namespace {

bool changesState(const Request& r) {
  return !(r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS");
}

bool isUpgrade(const Request& r) { return to_lower(r.header.get("upgrade")) == "websocket"; }

}  // namespace

static std::string& versionText() {
  static std::string v = "dev";
  return v;
}
const std::string& agentVersion() { return versionText(); }
void setAgentVersion(std::string v) { versionText() = std::move(v); }

std::string BuildIDFor(const std::string& distDir) {
  auto content = read_file(distDir + "/terminal.html");
  return pages::BuildIDOf(content ? *content : std::string());
}

std::string MachineName() { return account::MachineName(); }

Proxy::Proxy(ProxyOptions opts) : opts_(std::move(opts)), versionBase_(std::make_shared<VersionBase>()) {
  if (!opts_.Auth) opts_.Auth = gate::NewAuth(gate::AuthConfig{});
  tunnel_ = std::make_shared<route::TunnelStatusRoute>(opts_.Tunnel);
  token_ = std::make_shared<terminal::TokenRoute>(opts_.TtydPort, opts_.TtydCredential);
  sessions_ = std::make_shared<sessions::Sessions>(sessions::SessionsOptions{
      opts_.Mux, opts_.DefaultSession, opts_.Changed, opts_.Closed, opts_.Clients, opts_.PaneAgents, opts_.Starter});
  routes(table_);
  for (const auto& s : {opts_.Admin, opts_.Agents, opts_.Chat, opts_.Orch, opts_.Files, opts_.Upload, opts_.Awake,
                        opts_.Restore})
    if (s) services_.push_back(s), s->routes(table_);
  if (!opts_.Restore)
    table_.add(httpd::with(httpd::exact("restore", "", "/api/restore", "ServeWithoutKeeper", restore::ServeWithoutKeeper),
                           {.jsonRefusal = true}));
  for (const auto& s : opts_.Services)
    if (s) services_.push_back(s), s->routes(table_);
}

void Proxy::healthz(ResponseWriter& w, Request&) {
  w.header().set("cache-control", "no-store");
  text(w, 200, "ok");
}

void Proxy::health(ResponseWriter& w, Request&) {
  Json h = opts_.Health ? opts_.Health() : Json::object();
  writeJSON(w, 200, h, {{"cache-control", "no-store"}});
}

bool Proxy::versionNow(ResponseWriter& w, Request&) {
  auto body = versionBody(true);
  if (!body) return false;
  w.header().set("cache-control", "no-store");
  w.header().set("content-type", "application/json;charset=utf-8");
  w.write_header(200);
  w.write(*body);
  return true;
}

void Proxy::routes(Table& t) {
  auto healthz = httpd::exact("agent", "", "/healthz", KELM_HANDLER(Proxy::healthz));
  healthz.open = healthz.io = true;
  t.add(std::move(healthz));
  if (opts_.Mint) opts_.Mint->routes(t);
  token_->routes(t);
  sessions_->routes(t);
  auto health = httpd::exact("agent", "GET", "/api/health", KELM_HANDLER(Proxy::health));
  health.io = true;
  t.add(std::move(health));
  auto version = httpd::exact("agent", "", "/api/version", KELM_HANDLER(Proxy::version));
  version.io = true;
  version.now = httpd::call(this, &Proxy::versionNow);
  t.add(std::move(version));
  tunnel_->routes(t);
}

std::pair<std::string, bool> Proxy::session(const std::string& name) const { return sessions_->session(name); }

std::string Proxy::clientIP(const Request& r) const {
  std::string peer = httpd::hostOf(r.remote_addr);
  // The forwarded address is believed only from a route's own process on
  // this machine; anyone else could write the header.
  if (opts_.TrustForwarded && httpd::isLoopbackAddr(peer)) {
    std::string fwd = r.header.get("cf-connecting-ip");
    if (!fwd.empty()) return fwd;
  }
  return peer.empty() ? r.remote_addr : peer;
}

struct Proxy::VersionBase {
  std::mutex mu;
  bool ready = false;
  nlohmann::json fixed;  // the keys that stay as they are while the agent runs
  Json os;               // in its own key order, unlike the rest
  bool wantsSocket = false;
  std::string socket;  // the tmux server's socket once known
  // What may change while the agent runs.
  struct Parts {
    std::string build, host, slug, socket;
    int chat = 0;
    bool files = false;
    std::optional<Json> awake, upload, agents, hooks, hookSets, admin, orch;
    // In place of the records of the same name, where their source stamps
    // them: the records are then asked only once a stamp moved.
    std::optional<uint64_t> hookStamp, orchStamp, awakeStamp, uploadStamp, adminStamp;
    bool operator==(const Parts& o) const {
      return build == o.build && host == o.host && slug == o.slug && socket == o.socket && chat == o.chat &&
             files == o.files && awake == o.awake && upload == o.upload && agents == o.agents &&
             hooks == o.hooks && hookSets == o.hookSets && admin == o.admin && orch == o.orch &&
             hookStamp == o.hookStamp && orchStamp == o.orchStamp && awakeStamp == o.awakeStamp &&
             uploadStamp == o.uploadStamp && adminStamp == o.adminStamp;
    }
  };
  // The last answer and what it was made of: most requests find the same.
  Parts parts;
  std::shared_ptr<const std::string> body;
  // What is read from the disk or the system (the page build, the machine's
  // name, orchestration's switches), looked at again once a second, or at
  // once when this process changed a switch.
  struct Polled {
    std::string build, host, slug;
    std::optional<uint64_t> orchStamp, orchWrites;
  };
  std::optional<Polled> polled;
  // The services' abilities, found once: they never change while the agent runs.
  struct Source {
    InfoAbility* info = nullptr;
    InfoNowAbility* now = nullptr;
    httpd::StampNowAbility* stamp = nullptr;
  };
  Source awake, admin, upload;
  InfoAbility* orchInfo = nullptr;
  httpd::StampAbility* orchStamp = nullptr;
  httpd::StampNowAbility* orchWrites = nullptr;
  LevelAbility* chat = nullptr;
  ServesAbility* files = nullptr;
  bool makesWindows = false;
  std::chrono::steady_clock::time_point polledAt{};
};

std::shared_ptr<const std::string> Proxy::versionBody(bool now) {
  VersionBase& vb = *versionBase_;
  const mux::Multiplexer& m = *opts_.Mux;
  // nlohmann::json keeps its keys sorted, which is the order this answer has.
  nlohmann::json v;
  std::string socket;
  {
    std::lock_guard lk(vb.mu);
    if (!vb.ready) {
      nlohmann::json& f = vb.fixed;
      f["mux"] = m.ID();
      f["persistent"] = m.Persistent();
      vb.os = opts_.OS ? opts_.OS() : Json::object();
      f["version"] = agentVersion();
      f["iconsVersion"] = 2;
      f["handover"] = 1;
      f["whatsNew"] = 1;
      f["diag"] = 1;
      f["streamWs"] = 1;
      if (opts_.Agents) f["agentWatch"] = 1, f["graph"] = 1;
      if (auto* c = mux::as<mux::Closer>(m)) {
        (void)c;
        auto* t = mux::as<mux::Tmux>(m);
        if (!t || !t->Command().empty()) f["close"] = 1;
      }
      if (mux::as<mux::PaneLister>(m)) f["panes"] = mux::as<mux::PaneTargeter>(m) ? 3 : 2;
      if (mux::as<mux::Viewer>(m)) {
        f["paneHistory"] = 1;
        if (m.IndependentClientSize()) f["uiMode"] = 1;
      }
      if (opts_.Chat) f["chatAgents"] = {"claude", "codex"}, f["chatSubagents"] = 1;
      for (const auto& s : services_) s->versionLevels(f);
      if (opts_.Orch) {
        if (auto* i = dynamic_cast<InfoAbility*>(opts_.Orch.get())) {
          Json levels = i->Info();
          for (auto& [k, val] : levels.items()) f[k] = nlohmann::json::parse(val.dump());
        }
      } else if (!opts_.OrchOff.empty()) {
        f["noWorkers"] = opts_.OrchOff;
      }
      vb.wantsSocket = mux::as<mux::Tmux>(m) && m.ID() == "tmux";
      auto source = [](const std::shared_ptr<Routes>& service) {
        VersionBase::Source src;
        src.info = dynamic_cast<InfoAbility*>(service.get());
        src.now = dynamic_cast<InfoNowAbility*>(service.get());
        src.stamp = dynamic_cast<httpd::StampNowAbility*>(service.get());
        return src;
      };
      vb.awake = source(opts_.Awake);
      vb.admin = source(opts_.Admin);
      vb.upload = source(opts_.Upload);
      vb.orchInfo = dynamic_cast<InfoAbility*>(opts_.Orch.get());
      vb.orchStamp = vb.orchInfo ? dynamic_cast<httpd::StampAbility*>(opts_.Orch.get()) : nullptr;
      vb.orchWrites = vb.orchStamp ? dynamic_cast<httpd::StampNowAbility*>(opts_.Orch.get()) : nullptr;
      vb.chat = dynamic_cast<LevelAbility*>(opts_.Chat.get());
      vb.files = dynamic_cast<ServesAbility*>(opts_.Files.get());
      vb.makesWindows = mux::as<mux::WindowMaker>(m) != nullptr;
      vb.ready = true;
    }
    socket = vb.socket;
  }
  if (vb.wantsSocket && socket.empty()) {
    if (now) return nullptr;
    socket = mux::as<mux::Tmux>(m)->ServerSocket(mux::Ctx().with_timeout(std::chrono::milliseconds(1500)));
    std::lock_guard lk(vb.mu);
    if (!socket.empty()) vb.socket = socket;
  }

  // What may change while the agent runs, gathered first: when it is what
  // the last answer was made of, that answer is given again as it is.
  VersionBase::Parts parts;
  // Orchestration's levels include switches read afresh (a file's presence).
  auto* orchInfo = vb.orchInfo;
  auto* orchStamp = vb.orchStamp;
  auto* orchWrites = vb.orchWrites;
  {
    std::optional<uint64_t> writes = orchWrites ? orchWrites->InfoStampNow() : std::nullopt;
    auto at = std::chrono::steady_clock::now();
    std::optional<VersionBase::Polled> p;
    {
      std::lock_guard lk(vb.mu);
      if (now && vb.polled && at - vb.polledAt < std::chrono::seconds(1) && vb.polled->orchWrites == writes)
        p = vb.polled;
    }
    if (!p) {
      // The account's name for the machine is read from its file: not here.
      if (now && opts_.Machine) return nullptr;
      p.emplace();
      p->orchWrites = writes;
      p->build = pages::currentBuild(opts_.DistDir, opts_.Build);
      if (opts_.Machine) std::tie(p->host, p->slug) = opts_.Machine();
      else p->host = MachineName();
      if (orchStamp) p->orchStamp = orchStamp->InfoStamp();
      std::lock_guard lk(vb.mu);
      vb.polled = p;
      vb.polledAt = at;
    }
    parts.build = std::move(p->build);
    parts.host = std::move(p->host);
    parts.slug = std::move(p->slug);
    parts.orchStamp = p->orchStamp;
  }
  parts.socket = socket;
  if (opts_.Chat) {
    parts.chat = vb.chat ? vb.chat->Level() : 1;
  }
  if (vb.files) parts.files = vb.files->Serves();
  // A service's record, asked without blocking when now; on the loop a
  // stamp of it stands in for it where the service gives one.
  auto info = [&](const VersionBase::Source& src, std::optional<Json>& into, std::optional<uint64_t>& stamp) {
    if (!src.info) return true;
    if (!now) {
      into = src.info->Info();
      return true;
    }
    if (src.stamp) {
      stamp = src.stamp->InfoStampNow();
      return stamp.has_value();
    }
    if (src.now) into = src.now->InfoNow();
    return into.has_value();
  };
  // The record behind a stamp, once the answer is made again.
  auto record = [&](const VersionBase::Source& src, std::optional<Json>& into, const std::optional<uint64_t>& stamp) {
    if (!stamp) return true;
    if (src.now) into = src.now->InfoNow();
    return into.has_value();
  };
  // The hook states come from memory.
  auto hookRecords = [&](VersionBase::Parts& into) {
    if (opts_.HookStates) into.hooks = opts_.HookStates();
    if (opts_.HookSets) into.hookSets = opts_.HookSets();
  };
  if (opts_.HookStamp) parts.hookStamp = opts_.HookStamp();
  else hookRecords(parts);
  if (!orchStamp && orchInfo) parts.orch = orchInfo->Info();
  if (!info(vb.awake, parts.awake, parts.awakeStamp)) return nullptr;
  // The upgrade state and the hook preferences are read from disk.
  if (!info(vb.admin, parts.admin, parts.adminStamp)) return nullptr;
  if (!info(vb.upload, parts.upload, parts.uploadStamp)) return nullptr;
  if (vb.makesWindows) {
    if (now && opts_.Starter) {
      parts.agents = opts_.Starter->InstalledAgentsNow();
      if (!parts.agents) return nullptr;
    } else {
      parts.agents = opts_.Starter ? opts_.Starter->InstalledAgents() : Json::array();
    }
  }
  {
    std::lock_guard lk(vb.mu);
    if (vb.body && vb.parts == parts) return vb.body;
    v = vb.fixed;
  }
  // The stamped records themselves, kept beside their stamps in parts.
  VersionBase::Parts given = parts;
  if (!record(vb.awake, given.awake, parts.awakeStamp)) return nullptr;
  if (!record(vb.admin, given.admin, parts.adminStamp)) return nullptr;
  if (!record(vb.upload, given.upload, parts.uploadStamp)) return nullptr;
  // The stamped records, asked after their stamps: a record newer than its
  // stamp only makes the next answer be built again.
  VersionBase::Parts records;
  if (parts.hookStamp) hookRecords(records);
  else records.hooks = parts.hooks, records.hookSets = parts.hookSets;
  if (parts.orchStamp) records.orch = orchInfo->Info();
  else records.orch = parts.orch;

  if (!socket.empty()) v["muxSocket"] = socket;
  v["build"] = parts.build;
  v["staleServer"] = parts.build != opts_.Build;
  v["hostname"] = parts.host;
  if (opts_.Chat) v["chat"] = parts.chat;
  if (parts.files) v["files"] = 1, v["git"] = 1;
  if (records.orch)
    for (auto& [k, val] : records.orch->items()) v[k] = nlohmann::json::parse(val.dump());
  if (given.awake) v["awake"] = nlohmann::json::parse(given.awake->dump());
  if (given.upload) v["upload"] = nlohmann::json::parse(given.upload->dump());
  if (!parts.slug.empty()) v["slug"] = parts.slug;
  if (records.hooks) v["hooks"] = nlohmann::json::parse(records.hooks->dump());
  if (records.hookSets) v["hookSets"] = nlohmann::json::parse(records.hookSets->dump());
  // The upgrade record keeps its own order too; its place is held here.
  if (given.admin && given.admin->contains("upgrade")) v["upgrade"] = nullptr;
  if (given.admin && given.admin->contains("hooksAuto")) v["hooksAuto"] = (*given.admin)["hooksAuto"].get<bool>();
  if (parts.agents) v["newWindow"] = {{"agents", nlohmann::json::parse(parts.agents->dump())}, {"prompt", true}};
  // The answer's keys are sorted; the os object keeps its own order.
  Json out = Json::object();
  bool osPut = false;
  for (auto& [k, val] : v.items()) {
    if (!osPut && k > "os") out["os"] = vb.os, osPut = true;
    if (k == "upgrade") out[k] = (*given.admin)["upgrade"];
    else out[k] = val;
  }
  if (!osPut) out["os"] = vb.os;
  auto body = std::make_shared<const std::string>(markupSafeJSON(out) + "\n");
  std::lock_guard lk(vb.mu);
  vb.parts = std::move(parts);
  vb.body = body;
  return body;
}

void Proxy::version(ResponseWriter& w, Request&) {
  auto body = versionBody(false);
  w.header().set("cache-control", "no-store");
  w.header().set("content-type", "application/json;charset=utf-8");
  w.write_header(200);
  w.write(*body);
}

bool Proxy::dispatch(ResponseWriter& w, Request& r, bool inline_) {
  // On the loop an entry that may wait sends the whole request to a worker,
  // which looks it up again from the start; so does one whose answer is not
  // at hand there.
  bool handed = false;
  auto ask = [&](const httpd::Route& e) {
    if (!inline_ || !e.takes(r.method)) return e.answer(w, r);
    if (e.io && (e.now ? e.now(w, r) : e.serve(w, r))) return true;
    handed = true;
    return true;
  };

  // Open paths, before authentication.
  if (table_.each(r, true, ask)) return !handed;

  // The gate runs again on a worker for what passes: its checks of a
  // request that passes change nothing, so twice is the same as once.
  if (inline_ && opts_.Auth->Blocks()) return false;
  std::string ip = clientIP(r);
  if (opts_.Auth->Handle(w, r, ip)) return true;
  r.owner = !opts_.Auth->Enabled() || opts_.Auth->ByToken(r);
  // A page of another site must not change anything here, nor open a
  // terminal through a browser that holds our cookie.
  if ((changesState(r) || isUpgrade(r)) && !sameOrigin(r)) {
    // A service that answers in JSON refuses another site's page with its
    // own JSON body; the router's refusal says the same for it.
    bool json = false;
    table_.each(r, false, [&](const httpd::Route& e) {
      json = e.rules.jsonRefusal;
      return true;
    });
    if (json) writeJSON(w, 403, Json{{"error", "cross-origin request refused"}});
    else text(w, 403, "cross-origin");
    return true;
  }

  if (table_.each(r, false, ask)) return !handed;
  if (inline_) return false;
  text(w, 404, "not found");
  return true;
}

bool Proxy::ServeInline(ResponseWriter& w, Request& r) { return dispatch(w, r, true); }

void Proxy::ServeHTTP(ResponseWriter& w, Request& r) { (void)dispatch(w, r, false); }

}  // namespace kelm::agent
