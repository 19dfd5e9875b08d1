// The agent's route table: every path once, with its flags, the package
// that answers it and the function that does, and every entry reached
// through the router.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kelm/actions/service.hpp"
#include "kelm/admin/admin.hpp"
#include "kelm/agent/chatwire.hpp"
#include "kelm/agent/terminalwire.hpp"
#include "kelm/agent/viewswire.hpp"
#include "kelm/agent/watchdog.hpp"
#include "kelm/agent/watchwire.hpp"
#include "kelm/avatar/avatar.hpp"
#include "kelm/awake/service.hpp"
#include "kelm/docs/service.hpp"
#include "kelm/files/files.hpp"
#include "kelm/gate/auth.hpp"
#include "kelm/history/service.hpp"
#include "kelm/ghost/ghost.hpp"
#include "kelm/machines/machines.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/orch/remote_workers.hpp"
#include "kelm/pages/pages.hpp"
#include "kelm/ptys/ptys.hpp"
#include "kelm/quick/quick.hpp"
#include "kelm/route/api.hpp"
#include "kelm/testkit/agent_router.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/tunnel/handover.hpp"
#include "kelm/upload/upload.hpp"
#include "kelm/usage/service.hpp"

using namespace kelm;
using namespace kelm::agent;

namespace {

// The services as the agent wires them, on a session without a multiplexer.
struct EveryService {
  testkit::TempUserHome user{"kelm-routes"};
  std::shared_ptr<mux::None> none = std::make_shared<mux::None>("bash");
  std::unique_ptr<Metrics> sampler;
  ProxyOptions po;

  EveryService() {
    none->SetSession("main");
    std::string dist = user.path + "/dist";
    std::filesystem::create_directories(dist + "/assets");
    std::ofstream(dist + "/terminal.html") << "<html></html>";
    std::ofstream(dist + "/sessions.html") << "<html></html>";
    po.Mux = none;
    po.DistDir = dist;
    po.Mint = gate::NewAuth(gate::AuthConfig{});
    pages::PagesOptions pg;
    pg.DistDir = dist;
    po.Services.push_back(std::make_shared<pages::Pages>(pg));
    po.Services.push_back(std::make_shared<tunnel::Handover>(""));
    admin::AdminOptions adm;
    adm.Version = "0.5.0";
    adm.Alive = [](int) { return true; };
    po.Admin = std::make_shared<admin::Admin>(adm);
    auto watcher = NewWatcher(none);
    po.Agents = watcher;
    sampler = startMetrics(none);
    po.Services.push_back(sampler->routes);
    po.Chat = NewChat(watcher, *none);
    orch::AdoptOptions ao;
    ao.Tmux = mux::RunnerOf([](const mux::Ctx&, const std::vector<std::string>&) -> Result<std::string> { return fail("no tmux"); });
    auto adopter = std::make_shared<orch::Adopter>(std::move(ao));
    po.Orch = adopter;
    auto views = std::make_shared<views::Views>(ViewsFrom(po));
    po.Services.push_back(views);
    po.Starter = views;
    files::ServiceOptions fo;
    fo.KelmHome = user.path;
    po.Files = std::make_shared<files::Service>(fo);
    po.Services.push_back(std::make_shared<quick::Service>(std::make_shared<quick::Store>(user.path + "/quick.json")));
    auto ghostOS = std::make_shared<ghost::Local>();
    po.Services.push_back(std::make_shared<ptys::Service>(ghostOS, ghost::Cache::New(ghostOS, std::chrono::minutes(5))));
    po.Services.push_back(std::make_shared<machines::SettingsProxy>());
    po.Services.push_back(std::make_shared<machines::MachinesProxy>());
    po.Services.push_back(std::make_shared<machines::Elsewhere>(machines::ElsewhereOptions{}));
    po.Services.push_back(std::make_shared<avatar::Service>());
    po.Services.push_back(std::make_shared<admin::WhatsNew>(
        "0.5.0", [](std::chrono::milliseconds) -> Result<admin::WhatsNew::Releases> { return admin::WhatsNew::Releases{}; }));
    auto terminals = std::make_shared<terminal::Terminals>(TerminalsFrom(po));
    po.Services.push_back(terminals);
    po.Clients = terminals;
    upload::Options uo;
    uo.Dir = user.path + "/uploads";
    uo.Settings = user.path + "/uploads.json";
    po.Upload = std::make_shared<upload::Service>(upload::WithDefaults(uo));
    auto keeper = std::make_shared<awake::Keeper>(
        []() -> Result<awake::Held> { return fail("no keeping awake in tests"); }, [](std::string_view) {});
    po.Awake = awake::NewControl(user.path, [] { return std::map<std::string, mux::AgentState>{}; }, keeper);
    po.Services.push_back(std::make_shared<route::RouteAPI>(std::nullopt));
    po.Services.push_back(std::make_shared<usage::Service>(usage::ServiceOptions{usage::DefaultEnv(user.path), nullptr}));
    history::ServiceOptions ho;
    ho.lister = std::make_shared<history::Lister>(history::Env{user.path + "/.claude", user.path + "/.codex"});
    po.Services.push_back(history::NewService(ho));
    po.Services.push_back(std::make_shared<actions::Service>(actions::ServiceOptions{}));
    docs::ServiceOptions dopts;
    dopts.Store = docs::Store::Open(user.path + "/docs");
    po.Services.push_back(std::make_shared<docs::Service>(std::move(dopts)));
  }
};

std::string flags(const httpd::Route& e) {
  std::string f;
  if (e.open) f += "open";
  if (e.io) f += f.empty() ? "io" : " io";
  if (std::string rules = e.rulesText(); !rules.empty()) f += (f.empty() ? "" : " ") + rules;
  return f.empty() ? "-" : f;
}

std::string listing(const httpd::Table& t) {
  std::string out;
  // Columns by the characters shown, so that a path with "…" lines up.
  auto column = [](std::string s, std::size_t width) {
    std::size_t shown = 0;
    for (unsigned char c : s) shown += (c & 0xC0) != 0x80;
    if (shown < width) s.append(width - shown, ' ');
    return s;
  };
  for (const auto& e : t.routes())
    out += column(e.methodText(), 12) + " " + column(e.pathText(), 26) + " " + column(flags(e), 24) + " " +
           column(e.owner, 9) + " " + e.handler + "\n";
  return out;
}

}  // namespace

TEST(AgentRoutes, EveryPathOnceWithItsFlagsAndOwner) {
  EveryService s;
  Proxy proxy(s.po);
  std::string table = listing(proxy.table());
  std::printf("%s", table.c_str());
  EXPECT_TRUE(proxy.table().clashes().empty()) << ::testing::PrintToString(proxy.table().clashes());
  EXPECT_EQ(table, R"(*            /healthz                   open io                  agent     Proxy::healthz
POST         /api/mint                  open                     gate      Auth::ServeMint
*            /token                     -                        terminal  TokenRoute::token
GET          /api/clients               io                       sessions  Sessions::clients
GET          /api/windows               -                        sessions  Sessions::windows
GET          /api/sessions              limit=65536              sessions  Sessions::listSessions
POST         /api/sessions              limit=65536              sessions  Sessions::createSession
DELETE       /api/clients/…             -                        sessions  Sessions::dropClient
DELETE       /api/sessions/…            -                        sessions  Sessions::killSession
GET          /api/health                io                       agent     Proxy::health
*            /api/version               io                       agent     Proxy::version
GET          /api/tunnel                io                       route     TunnelStatusRoute::tunnel
GET          /api/hooks                 json                     admin     Admin::hooks
POST         /api/hooks/auto            json                     admin     Admin::setAuto
POST         /api/hooks/install         json                     admin     Admin::installHooks
GET          /api/upgrade               json                     admin     Admin::upgradeStatus
POST         /api/upgrade               json                     admin     Admin::startUpgrade
GET          /api/agents                -                        watch     WatchAPI::serveAgents
GET          /api/agents/stream         -                        watch     WatchAPI::serveStream
GET          /api/gates                 -                        watch     GateTable::serveList
POST         /api/gates                 -                        watch     GateTable::serveOpen
POST         /api/gates/…*/cancel       -                        watch     GateTable::serveCancel
GET          /api/gates/…               -                        watch     GateTable::serveGate
POST         /api/hook                  -                        watch     WatchAPI::serveHook
GET          /api/graph                 -                        watch     WatchAPI::serveGraph
POST         /api/prompts/…*/answer     -                        watch     WatchAPI::serveAnswer
GET          /api/chat/notice           -                        chat      Service::notice
GET          /api/chat                  -                        chat      Service::transcript
GET          /api/chat/block            -                        chat      Service::blockOf
GET          /api/chat/stream           -                        chat      Service::stream
POST         /api/chat/send             -                        chat      Service::typeSend
POST         /api/chat/stop             -                        chat      Service::typeStop
GET          /api/orch/history          -                        orch      Adopter::serveHistory
GET          /api/orch/doc              -                        orch      Adopter::serveDoc
GET          /api/orch/inbox            -                        orch      Adopter::serveInbox
POST         /api/orch/inbox/ack        -                        orch      Adopter::serveAck
POST         /api/orch/reply            -                        orch      Adopter::serveReply
GET          /api/orch/trees            -                        orch      Adopter::serveTrees
GET          /api/orch/ask              -                        orch      Adopter::serveAskStage
POST         /api/orch/ask              -                        orch      Adopter::serveAsk
GET          /api/orch/diff             -                        orch      ServeChanges
POST         /api/orch/pick             -                        orch      ServePick
POST         /api/orch/adopt            -                        orch      Membership::serveAdopt
POST         /api/orch/release          -                        orch      Membership::serveRelease
POST         /api/orch/about            -                        orch      Membership::serveAbout
POST         /api/orch/name             -                        orch      Membership::serveName
GET          /api/orch/parents/…        -                        orch      serveParent
POST         /api/orch/workers          -                        orch      RemoteMembers::start
GET          /api/orch/workers/by-key/…*/send limit=2162688            orch      RemoteMembers::byKey
GET          /api/orch/workers/by-key/… -                        orch      RemoteMembers::byKey
POST         /api/orch/workers/…*/send  limit=2162688            orch      RemoteMembers::worker
GET POST     /api/orch/workers/…        -                        orch      RemoteMembers::worker
GET          /api/files/read            -                        files     Service::readFile
GET          /api/git/status            -                        files     Service::gitStatusOf
GET          /api/git/diff              -                        files     Service::gitDiffOf
POST         /api/upload                limit=524288000 streams  upload    Service::upload
POST         /api/upload/paste          -                        upload    Service::pasteKept
GET          /api/uploads               -                        upload    Service::browse
GET HEAD     /api/uploads/file          -                        upload    Service::serveFile
DELETE       /api/uploads/file          -                        upload    Service::remove
GET          /api/uploads/keep          -                        upload    Service::keep
PUT          /api/uploads/keep          -                        upload    Service::setKeep
GET          /api/awake                 -                        awake     Control::state
POST         /api/awake                 -                        awake     Control::setState
*            /api/restore               json                     restore   ServeWithoutKeeper
*            /assets/…                  open                     pages     Pages::asset
*            /icons/…*.svg              open io                  pages     Pages::iconFile
*            /                          -                        pages     Pages::terminalPage
*            /index.html                -                        pages     Pages::terminalPage
*            /sessions                  -                        pages     Pages::sessionsPage
*            /vault                     -                        pages     Pages::vaultPage
*            /vault/                    -                        pages     Pages::vaultPage
*            /s/…                       -                        pages     Pages::sessionPageFor
*            /…                         -                        pages     Pages::file
POST         /api/handover              open                     tunnel    Handover::handover
GET          /api/metrics               -                        metrics   MetricsRoutes::snapshot
GET          /api/metrics/stream        -                        metrics   MetricsRoutes::stream
GET          /api/panes                 -                        views     Views::panes
GET          /api/panes/history         -                        views     Views::paneHistory
POST         /api/view                  -                        views     Views::view
POST         /api/action                -                        views     Views::action
GET          /api/close                 -                        views     Views::closePreview
DELETE       /api/windows               -                        views     Views::closeWindow
POST         /api/windows               -                        views     Views::newWindow
GET          /api/quick                 -                        quick     Service::list
PUT          /api/quick                 -                        quick     Service::put
GET          /api/ptys                  json                     ptys      Service::list
POST         /api/ptys/clean            json                     ptys      Service::clean
GET          /api/settings              json                     machines  SettingsProxy::settings
PUT          /api/settings              json                     machines  SettingsProxy::setSettings
GET          /api/machines              json                     machines  MachinesProxy::machines
GET          /api/machines/agents       json                     machines  Elsewhere::agents
POST         /api/machines/open         json                     machines  Elsewhere::open
GET HEAD     /api/avatar                -                        avatar    Service::avatar
GET          /api/whatsnew              -                        admin     WhatsNew::changes
*            /api/diag/ws               io                       terminal  Terminals::diagSocket
*            /ws                        io                       terminal  Terminals::socket
GET          /api/relay                 -                        route     RouteAPI::relayState
PUT          /api/relay                 -                        route     RouteAPI::setRelay
DELETE       /api/relay                 -                        route     RouteAPI::resetRelay
GET          /api/route                 -                        route     RouteAPI::routeState
PUT          /api/route                 -                        route     RouteAPI::setRoute
GET          /api/usage                 -                        usage     Service::report
GET          /api/usage/guard           -                        usage     Service::guard
PUT          /api/usage/guard           -                        usage     Service::setGuard
GET          /api/history               -                        history   Service::list
POST         /api/history/resume        -                        history   Service::resume
GET          /api/actions               json                     actions   runs
GET          /api/actions/run           json                     actions   run
GET          /api/actions/log           json                     actions   failedLog
GET          /api/actions/board         json                     actions   board
GET          /api/actions/boards        json                     actions   boards
POST         /api/actions/open          json                     actions   openJob
POST         /api/actions/rerun         json                     actions   rerun
POST         /api/actions/cancel        json                     actions   cancel
PUT POST     /api/docs/vault/file/…     limit=21037056           docs      VaultAPI::write
POST         /api/docs/vault/http       limit=7121578            docs      proxyHTTP
GET          /api/docs/vault/file/…     open                     docs      VaultAPI::read
GET          /api/docs/vault            limit=1114112            docs      VaultAPI::info
GET          /api/docs/vault/snapshot   limit=1114112            docs      VaultAPI::snapshot
GET          /api/docs/vault/dir        limit=1114112            docs      VaultAPI::listDir
GET          /api/docs/vault/stat       limit=1114112            docs      VaultAPI::stat
POST         /api/docs/vault/mkdir      limit=1114112            docs      VaultAPI::operation
POST         /api/docs/vault/rename     limit=1114112            docs      VaultAPI::operation
POST         /api/docs/vault/copy       limit=1114112            docs      VaultAPI::operation
POST         /api/docs/vault/trash      limit=1114112            docs      VaultAPI::operation
GET          /api/docs/vault/plugins    limit=1114112            docs      Plugins::listPlugins
POST         /api/docs/vault/plugins    limit=1114112            docs      Plugins::installFrom
DELETE       /api/docs/vault/plugins    limit=1114112            docs      Plugins::removePlugin
GET          /api/docs/vault/settings   limit=1114112            docs      Plugins::settings
PUT PATCH    /api/docs/vault/settings   limit=1114112            docs      Plugins::saveSettings
GET          /api/docs/vault/stream     limit=1114112            docs      VaultAPI::stream
DELETE       /api/docs/vault/file/…     limit=1114112            docs      VaultAPI::remove
GET          /api/docs/vault/file/…     limit=1114112            docs      VaultAPI::read
*            /api/docs/vault/…          limit=1114112            docs      noRoute
GET          /api/docs                  limit=1114112            docs      Service::list
POST         /api/docs                  limit=1114112            docs      Service::create
GET          /api/docs/resolve          limit=1114112            docs      Service::resolve
GET          /api/docs/folders          limit=1114112            docs      Service::folders
POST         /api/docs/folders          limit=1114112            docs      Service::makeFolder
DELETE       /api/docs/folders          limit=1114112            docs      Service::removeFolder
POST         /api/docs/folders/move     limit=1114112            docs      Service::moveFolder
*            /api/docs/folders…         limit=1114112            docs      notAllowed
GET          /api/docs/…*/links         limit=1114112            docs      Service::links
GET          /api/docs/…                limit=1114112            docs      Service::document
PUT          /api/docs/…                limit=1114112            docs      Service::update
PATCH        /api/docs/…                limit=1114112            docs      Service::move
DELETE       /api/docs/…                limit=1114112            docs      Service::remove
)");
}

// Every whole path is its entry's: asked alone, each answers its own path
// rather than leaving it to the static files.
TEST(AgentRoutes, EveryWholePathIsAnswered) {
  EveryService s;
  Proxy proxy(s.po);
  struct Writer final : ResponseWriter {
    httpd::Headers h;
    int status = 0;
    httpd::Headers& header() override { return h; }
    void write_header(int st) override {
      if (!status) status = st;
    }
    void write(std::string_view) override {
      if (!status) status = 200;
    }
    bool take_over(httpd::UpgradeHandler) override { return false; }
    bool wrote_header() const override { return status != 0; }
  };
  for (const auto& e : proxy.table().routes()) {
    if (e.prefix) continue;
    Request r;
    // Nothing that would start, install or close anything.
    r.method = e.takes("GET") ? "GET" : e.methods.front();
    r.path = r.raw_path = r.target = e.path;
    r.body = "{}";
    r.remote_addr = "127.0.0.1:1";
    r.host = "127.0.0.1";
    r.owner = true;
    Writer w;
    bool answered = e.serve(w, r);
    // The chat service types only with a multiplexer runner; without one
    // its typing paths are not its to answer.
    bool typing = e.path == "/api/chat/send" || e.path == "/api/chat/stop";
    EXPECT_EQ(answered, !typing) << r.method << " " << e.path << " (" << e.owner << ")";
    if (answered) {
      EXPECT_NE(w.status, 0) << r.method << " " << e.path;
    }
  }
}

// What a path's entry asks of the server and the gate holds through the
// router as the agent serves it: its body limit, and another site's page
// refused in JSON where the service answers in JSON.
TEST(AgentRoutes, EntriesCarryTheirPathsRules) {
  EveryService s;
  testkit::AgentRouter served(s.po);
  auto tooLarge = served.call("POST", "/api/sessions", std::string(65537, ' '));
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.body, "request body too large");
  // A document's body may be larger than the 1 MiB of the other paths: the
  // documents service reads it and answers in its own words.
  std::string doc = R"({"title":"big","content":")" + std::string(1100000, 'a') + R"("})";
  auto big = served.call("POST", "/api/docs", doc);
  EXPECT_NE(big.body, "request body too large") << big.status;
  EXPECT_TRUE(big.body.starts_with("{")) << big.body;

  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/sessions", "cross-origin"},
      {"/api/ptys/clean", "{\"error\":\"cross-origin request refused\"}\n"},
      {"/api/hooks/install", "{\"error\":\"cross-origin request refused\"}\n"},
      {"/api/upgrade", "{\"error\":\"cross-origin request refused\"}\n"},
      {"/api/settings", "{\"error\":\"cross-origin request refused\"}\n"},
      {"/api/machines/open", "{\"error\":\"cross-origin request refused\"}\n"},
      {"/api/quick", "cross-origin"},
  };
  for (const auto& c : cases) {
    auto r = served.call("POST", c.path, "{}", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}
