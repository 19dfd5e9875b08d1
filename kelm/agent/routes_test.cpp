// The agent's route table: every path once, with its flags and the package
// that answers it, and every entry reached through the router.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kelm/actions/service.hpp"
#include "kelm/admin/admin.hpp"
#include "kelm/agent/awakeapi.hpp"
#include "kelm/agent/chatwire.hpp"
#include "kelm/agent/pages.hpp"
#include "kelm/agent/ptys.hpp"
#include "kelm/agent/terminal.hpp"
#include "kelm/agent/views.hpp"
#include "kelm/agent/watchdog.hpp"
#include "kelm/agent/watchwire.hpp"
#include "kelm/avatar/avatar.hpp"
#include "kelm/docs/service.hpp"
#include "kelm/files/files.hpp"
#include "kelm/history/service.hpp"
#include "kelm/ghost/ghost.hpp"
#include "kelm/machines/machines.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/orch/remote_workers.hpp"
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
    po.Mint = [](ResponseWriter& w, Request&) { text(w, 401, "unauthorized"); };
    PagesOptions pg;
    pg.DistDir = dist;
    po.Services.push_back(std::make_shared<Pages>(pg));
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
    auto views = std::make_shared<Views>(ViewsFrom(po));
    po.Services.push_back(views);
    po.Starter = views;
    files::ServiceOptions fo;
    fo.KelmHome = user.path;
    po.Files = std::make_shared<files::Service>(fo);
    po.Services.push_back(std::make_shared<quick::Service>(std::make_shared<quick::Store>(user.path + "/quick.json")));
    auto ghostOS = std::make_shared<ghost::Local>();
    po.Services.push_back(std::make_shared<PtysService>(ghostOS, ghost::Cache::New(ghostOS, std::chrono::minutes(5))));
    po.Services.push_back(std::make_shared<machines::SettingsProxy>());
    po.Services.push_back(std::make_shared<machines::MachinesProxy>());
    po.Services.push_back(std::make_shared<machines::Elsewhere>(machines::ElsewhereOptions{}));
    po.Services.push_back(std::make_shared<avatar::Service>());
    po.Services.push_back(std::make_shared<admin::WhatsNew>(
        "0.5.0", [](std::chrono::milliseconds) -> Result<admin::WhatsNew::Releases> { return admin::WhatsNew::Releases{}; }));
    auto terminals = std::make_shared<Terminals>(po);
    po.Services.push_back(terminals);
    po.Clients = terminals;
    upload::Options uo;
    uo.Dir = user.path + "/uploads";
    uo.Settings = user.path + "/uploads.json";
    po.Upload = std::make_shared<upload::Service>(upload::WithDefaults(uo));
    auto keeper = std::make_shared<awake::Keeper>(
        []() -> Result<awake::Held> { return fail("no keeping awake in tests"); }, [](std::string_view) {});
    po.Awake = NewAwakeControl(user.path, [] { return std::map<std::string, mux::AgentState>{}; }, keeper);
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
    out += column(e.methodText(), 12) + " " + column(e.pathText(), 26) + " " + column(flags(e), 24) + " " + e.owner +
           "\n";
  return out;
}

}  // namespace

TEST(AgentRoutes, EveryPathOnceWithItsFlagsAndOwner) {
  EveryService s;
  Proxy proxy(s.po);
  std::string table = listing(proxy.table());
  std::printf("%s", table.c_str());
  EXPECT_TRUE(proxy.table().clashes().empty()) << ::testing::PrintToString(proxy.table().clashes());
  EXPECT_EQ(table, R"(*            /healthz                   open io                  agent
POST         /api/mint                  open                     agent
*            /token                     -                        agent
GET          /api/clients               io                       agent
GET          /api/windows               -                        agent
GET          /api/health                io                       agent
*            /api/version               io                       agent
GET          /api/tunnel                io                       agent
*            /api/sessions              limit=65536              agent
DELETE       /api/clients/…             -                        agent
DELETE       /api/sessions/…            -                        agent
*            /api/hooks                 json                     admin
*            /api/hooks/auto            json                     admin
*            /api/hooks/install         json                     admin
*            /api/upgrade               json                     admin
GET          /api/agents                -                        watch
GET          /api/agents/stream         -                        watch
*            /api/gates…                -                        watch
POST         /api/hook                  -                        watch
*            /api/graph                 -                        watch
*            /api/prompts/…             -                        watch
GET          /api/chat/notice           -                        chat
*            /api/chat                  -                        chat
*            /api/chat/block            -                        chat
*            /api/chat/stream           -                        chat
*            /api/chat/send             -                        chat
*            /api/chat/stop             -                        chat
*            /api/orch/history          -                        orch
*            /api/orch/doc              -                        orch
*            /api/orch/inbox            -                        orch
*            /api/orch/inbox/ack        -                        orch
*            /api/orch/reply            -                        orch
*            /api/orch/trees            -                        orch
*            /api/orch/ask              -                        orch
*            /api/orch/diff             -                        orch
*            /api/orch/pick             -                        orch
*            /api/orch/adopt            -                        orch
*            /api/orch/release          -                        orch
*            /api/orch/about            -                        orch
*            /api/orch/name             -                        orch
*            /api/orch/parents/…        -                        orch
*            /api/orch/workers          -                        orch
*            /api/orch/workers/…*/send  limit=2162688            orch
*            /api/orch/workers/…        -                        orch
*            /api/files/read            -                        files
*            /api/git/status            -                        files
*            /api/git/diff              -                        files
POST         /api/upload                limit=524288000 streams  upload
*            /api/upload                -                        upload
*            /api/upload/paste          -                        upload
*            /api/uploads               -                        upload
*            /api/uploads/file          -                        upload
*            /api/uploads/keep          -                        upload
*            /api/awake                 -                        agent
*            /api/restore               json                     restore
*            /assets/…                  open                     agent
*            /icons/…*.svg              open io                  agent
*            /                          -                        agent
*            /index.html                -                        agent
*            /sessions                  -                        agent
*            /vault                     -                        agent
*            /vault/                    -                        agent
*            /s/…                       -                        agent
*            /…                         -                        agent
*            /api/handover              open                     tunnel
*            /api/metrics               -                        metrics
*            /api/metrics/stream        -                        metrics
GET          /api/panes                 -                        agent
GET          /api/panes/history         -                        agent
POST         /api/view                  -                        agent
POST         /api/action                -                        agent
GET          /api/close                 -                        agent
DELETE       /api/windows               -                        agent
POST         /api/windows               -                        agent
*            /api/quick                 -                        quick
*            /api/ptys                  json                     agent
*            /api/ptys/clean            json                     agent
*            /api/settings              json                     machines
*            /api/machines              json                     machines
*            /api/machines/agents       json                     machines
*            /api/machines/open         json                     machines
*            /api/avatar                -                        avatar
GET          /api/whatsnew              -                        admin
*            /api/diag/ws               io                       agent
*            /ws                        io                       agent
*            /api/relay                 -                        route
*            /api/route                 -                        route
*            /api/usage                 -                        usage
*            /api/usage/guard           -                        usage
*            /api/history…              -                        history
*            /api/actions               json                     actions
*            /api/actions/run           json                     actions
*            /api/actions/log           json                     actions
*            /api/actions/board         json                     actions
*            /api/actions/boards        json                     actions
*            /api/actions/open          json                     actions
*            /api/actions/rerun         json                     actions
*            /api/actions/cancel        json                     actions
PUT POST     /api/docs/vault/file/…     limit=21037056           docs
POST         /api/docs/vault/http       limit=7121578            docs
GET          /api/docs/vault/file/…     open                     docs
*            /api/docs                  limit=1114112            docs
*            /api/docs/…                limit=1114112            docs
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
