/*
 * Tests the proxies and the gathering of other machines through served HTTP handlers, with a fake
 * account or stub functions in place of the control plane and the machines. Request counters show
 * which calls were shared or refused early, and exact body sizes probe the limits. The last test
 * holds the stubs blocked to show that slow peers do not take up the server's worker.
 */
#include "kelm/machines/machines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/fake_account.hpp"
#include "kelm/testkit/served.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
using machines::ListedMachine;

// Parses without throwing: a body that is not JSON gives a discarded value, which then fails the
// comparison in the test.
Json body(const http::Response& r) { return Json::parse(r.body, nullptr, false); }

// The account environment is a base class, so it is set up before the two servers and torn down
// after them.
struct Forwarding : testkit::AccountEnv {
  testkit::Served settings{std::make_shared<machines::SettingsProxy>()};
  testkit::Served list{std::make_shared<machines::MachinesProxy>()};
};

TEST(Forwarding, SignedOutAnswersNotSignedInAndAsksNobody) {
  Forwarding f;
  for (auto* s : {&f.settings, &f.list}) {
    auto r = s->call("GET", s == &f.settings ? "/api/settings" : "/api/machines");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body(r), (Json{{"error", "not signed in"}}));
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  // The refusal has to come before any request leaves, so the fake must have recorded none.
  EXPECT_TRUE(f.fake.requests.empty());
}

TEST(Forwarding, SettingsBodiesAndAnswers) {
  Forwarding f;
  f.fake.signIn();
  // Sized so that the whole body is exactly 65536 bytes: the frame around it takes 22, leaving
  // 65514 for the padding. One more letter makes 65537, which is the 413 case.
  std::string pad(65536 - std::string(R"({"terminal":{},"x":""})").size(), 'a');
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"terminal":{}})", 200, ""},
      {R"({"terminal":{"font":12},"other":1})", 200, ""},
      {R"({"terminal":null})", 400, "send {\"terminal\": {...}}"},
      {R"({"terminal":"x"})", 400, "send {\"terminal\": {...}}"},
      {R"({"other":{}})", 400, "send {\"terminal\": {...}}"},
      {"not json", 400, "send {\"terminal\": {...}}"},
      {R"({"terminal":{},"x":")" + pad + R"("})", 200, ""},
      {R"({"terminal":{},"x":")" + pad + R"(a"})", 413, "request too large"},
  };
  // The order of the cases matters: the full-size body is the last one accepted, and the check
  // after the loop looks for its padding in the fake's settings.
  for (const auto& c : cases) {
    auto r = f.settings.call("PUT", "/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    if (!c.error.empty()) {
      EXPECT_EQ(body(r)["error"], c.error);
    }
  }
  // The last accepted body reached the control plane whole.
  EXPECT_EQ(f.fake.settings["x"].get<std::string>().size(), pad.size());
  // Another site's page may not change settings.
  auto cross = f.settings.call("PUT", "/api/settings", R"({"terminal":{}})", {{"origin", "https://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(body(cross)["error"], "cross-origin request refused");
  EXPECT_EQ(f.settings.call("DELETE", "/api/settings").status, 405);
  EXPECT_EQ(f.settings.call("GET", "/api/settings/").status, 404) << "not this route's path";

  // The control plane's answer passes as it came, errors included, within its limit.
  f.fake.settingsStatus = 401;
  f.fake.settingsRaw = R"({"error":"who are you"})";
  auto r = f.settings.call("GET", "/api/settings");
  // The control plane's own 401 passes through with its body, unlike a missing sign-in on this
  // side, which gives 404.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"who are you"})");
  EXPECT_EQ(r.header("content-type"), "application/json;charset=utf-8");
  f.fake.settingsStatus = 200;
  // 65535 letters and two quotes make 65537 bytes of valid JSON, so it is the size alone that
  // causes the refusal.
  f.fake.settingsRaw = "\"" + std::string(65535, 'x') + "\"";
  EXPECT_EQ(f.settings.call("GET", "/api/settings").status, 502) << "65537 bytes";
  f.fake.settingsRaw = "not json";
  EXPECT_EQ(f.settings.call("GET", "/api/settings").status, 502);
  // The machines list may be far larger.
  f.fake.machines = Json::array({std::string(65535, 'x')});
  r = f.list.call("GET", "/api/machines");
  EXPECT_EQ(r.status, 200);
  // 65535 letters, two quotes and two brackets: over the settings limit, yet well within the 2 MiB
  // allowed for the list.
  EXPECT_EQ(r.body.size(), 65539u);
}

// Stands in for the control plane's list and the other machines. The mutex is needed because
// Agents is called from several threads at once. The stubs capture this, so the object must
// outlive the routes' use of them.
struct Gathering {
  std::mutex mu;
  std::vector<ListedMachine> list;
  std::map<std::string, std::vector<Json>> panes;
  std::map<std::string, std::string> failures;
  int lists = 0, asks = 0;
  std::shared_ptr<machines::Elsewhere> routes;
  Gathering() {
    machines::ElsewhereOptions o;
    o.Self = [] { return std::string("this-box"); };
    o.List = [this](const machines::Ctx&) -> Result<std::vector<ListedMachine>> {
      std::lock_guard lk(mu);
      ++lists;
      return list;
    };
    o.Agents = [this](const machines::Ctx&, const std::string& slug) -> Result<std::vector<Json>> {
      // Keeps the gathering open long enough for the other callers to arrive during it. The sleep
      // comes before the lock so that machines asked in parallel do not wait for each other.
      std::this_thread::sleep_for(100ms);
      std::lock_guard lk(mu);
      ++asks;
      if (failures.count(slug)) return fail(failures[slug]);
      return panes[slug];
    };
    routes = std::make_shared<machines::Elsewhere>(o);
  }
};

TEST(Elsewhere, GathersOtherMachinesOnceForEveryone) {
  Gathering g;
  // One entry for each path through the gathering: itself, a machine that fails, one that answers,
  // one offline and one without a slug. The first and last must not appear in the answer.
  g.list = {{"this-box", "me", "online", false, 1},
            {"zed", "z", "online", false, 2},
            {"lap", "laptop", "online", false, 3},
            {"old", "old", "offline", false, 77},
            {"", "noslug", "online", false, 0}};
  // The prompt must turn "idle" into "waiting" without being copied, and done set to false must
  // disappear from orch.
  Json pane{{"id", "%1"}, {"session", "main"}, {"window", 0}, {"pane", 0}, {"agent", "claude"},
            {"state", "idle"}, {"prompt", {{"question", "?"}}}, {"since", 5},
            {"subagents", {{"items", {{{"type", "a"}}}}}}, {"orch", {{"run", "r1"}, {"done", false}}}};
  g.panes["lap"] = {pane};
  g.failures["zed"] = "its kelm does not watch agents";
  testkit::Served s(g.routes);
  std::vector<Json> answers(4);
  std::vector<std::thread> ts;
  for (auto& a : answers) ts.emplace_back([&] { a = body(s.call("GET", "/api/machines/agents")); });
  for (auto& t : ts) t.join();
  // Whether a caller waited for the gathering or came later and got the stored answer, it must see
  // the same JSON.
  for (auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(g.lists, 1);
  // Two asks, for lap and zed: this machine and the entry without a slug are skipped, and the
  // offline one is not contacted.
  EXPECT_EQ(g.asks, 2) << "one gathering serves every caller";
  // The machines are expected in slug order, which differs both from the list's order and from the
  // order in which answers may arrive.
  Json want = Json::parse(R"({"here":"this-box","machines":[
    {"slug":"lap","name":"laptop","online":true,"panes":[{"id":"%1","session":"main","window":0,"pane":0,
      "agent":"claude","state":"waiting","since":5,"subagents":[{"type":"a"}],"orch":{"run":"r1"}}]},
    {"slug":"old","name":"old","online":false,"since":77,"panes":[]},
    {"slug":"zed","name":"z","online":true,"panes":[],"error":"its kelm does not watch agents"}]})");
  EXPECT_EQ(answers[0], want);

  // Over the plan's limit: offline, with the panes seen before marked so.
  g.routes->fresh = 0ms;
  g.routes->listFresh = 0ms;
  g.list[2].overLimit = true;
  Json again = body(s.call("GET", "/api/machines/agents"));
  // An assertion and not an expectation, since the checks below rely on the first entry being lap.
  ASSERT_EQ(again["machines"][0]["slug"], "lap");
  EXPECT_EQ(again["machines"][0]["online"], false);
  // The pane comes from the first gathering, as an over-limit machine is not asked again. Its
  // "waiting" is replaced and its subagents are dropped.
  EXPECT_EQ(again["machines"][0]["panes"][0]["state"], "offline");
  EXPECT_FALSE(again["machines"][0]["panes"][0].contains("subagents"));
  EXPECT_EQ(s.call("POST", "/api/machines/agents").status, 405);
}

// Runs the real openMachine against the fake account, so it covers both the mapping of the control
// plane's statuses and the handler's own refusals.
TEST(Elsewhere, OpeningAnotherMachine) {
  testkit::AccountEnv env;
  machines::ElsewhereOptions o;
  o.Self = [] { return std::string("this-box"); };
  o.Open = machines::openMachine;
  testkit::Served s(std::make_shared<machines::Elsewhere>(o));
  auto open = [&](const std::string& b) {
    auto r = s.call("POST", "/api/machines/open", b);
    return std::pair{r.status, body(r)};
  };
  // Signed out.
  EXPECT_EQ(open(R"({"slug":"lap"})"), (std::pair<long, Json>{404, {{"error", "not signed in"}}}));
  env.fake.signIn();
  env.fake.opens["lap"] = {200, "https://lap.example/?k=key1&b=2"};
  auto [status, got] = open(R"({"slug":"lap","session":"main","window":2})");
  EXPECT_EQ(status, 200);
  // The query comes back sorted by key with w added, so k and b have changed places.
  EXPECT_EQ(got["location"], "https://lap.example/?b=2&k=key1&w=2");
  // The window is not sent to the control plane; it goes into the returned address alone.
  EXPECT_EQ(env.fake.openBodies.back(), (Json{{"session", "main"}}));
  // Remembered so that the refusals below can be shown to add no call.
  int calls = env.fake.openCalls;
  struct Case {
    std::string body;
    long status;
    std::string error;
  } cases[] = {
      {R"({"slug":"this-box"})", 400, "that is this machine"},
      {R"({"slug":"Bad"})", 400, "a machine is required"},
      {R"({})", 400, "a machine is required"},
      {"[1]", 400, "a machine is required"},
      {R"({"slug":"lap","session":"a b"})", 400, "no such session"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(open(c.body), (std::pair<long, Json>{c.status, {{"error", c.error}}})) << c.body;
  EXPECT_EQ(env.fake.openCalls, calls) << "refused before the control plane";
  // The fake has no entry for this slug; the client must see 409 and not the 404 that stands for
  // being signed out.
  EXPECT_EQ(open(R"({"slug":"gone"})"), (std::pair<long, Json>{409, {{"error", "offline"}}}));
  env.fake.opens["plain"] = {200, "http://lap.example/?k=1"};
  EXPECT_EQ(open(R"({"slug":"plain"})"),
            (std::pair<long, Json>{502, {{"error", "the control plane gave an address that is not https"}}}));
  env.fake.opens["paused"] = {403, ""};
  // A 403 from the control plane reaches the client as 502 with a readable reason, which keeps it
  // apart from the 403 for cross-origin requests below.
  EXPECT_EQ(open(R"({"slug":"paused"})"), (std::pair<long, Json>{502, {{"error", "the plan has paused that machine"}}}));
  auto cross = s.call("POST", "/api/machines/open", R"({"slug":"lap"})", {{"sec-fetch-site", "cross-site"}});
  EXPECT_EQ(cross.status, 403);
}

TEST(Elsewhere, ListFromTheControlPlane) {
  testkit::AccountEnv env;
  auto none = machines::listMachines({});
  ASSERT_FALSE(none);
  // The kind of error is checked and not its text, because serveAgents picks its status by that
  // kind.
  EXPECT_TRUE(none.error().is(account::ErrNotSignedIn()));
  env.fake.signIn();
  env.fake.machines = Json::array({{{"slug", "lap"}, {"name", "laptop"}, {"status", {{"state", "online"}}},
                                    {"overLimit", true}, {"seen", 9}}});
  auto got = machines::listMachines({});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].state, "online");
  EXPECT_TRUE((*got)[0].overLimit);
  // Makes the control plane's list JSON null, which must read as an empty list and not as a
  // failure.
  env.fake.machines = nullptr;
  EXPECT_TRUE(machines::listMachines({})->empty());
}

}  // namespace

namespace {

// Holds every call until released, as another machine or a control plane
// that answers late would.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = true;
  int waiting = 0;
  // The caller is counted under the lock before it blocks, so count() shows how many calls are
  // held at that moment.
  void wait() {
    std::unique_lock lk(mu);
    ++waiting;
    // The predicate lets calls that arrive after the release pass straight through, which the
    // queued requests in the test depend on.
    cv.wait(lk, [&] { return !holding; });
    --waiting;
  }
  void release() {
    std::lock_guard lk(mu);
    holding = false;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(mu);
    return waiting;
  }
};

// Sends ten requests to a server with one worker while the stubs block, then checks that an
// unrelated path is still answered.
TEST(Elsewhere, SlowMachinesAndControlPlaneHoldNoWorker) {
  // Declared first so that it outlives the server and the stubs, which refer to it.
  Held held;
  machines::ElsewhereOptions o;
  o.Self = [] { return std::string("this-box"); };
  o.List = [](const machines::Ctx&) -> Result<std::vector<ListedMachine>> {
    return std::vector<ListedMachine>{{"slow", "slow", "online", false, 1}};
  };
  o.Agents = [&](const machines::Ctx&, const std::string&) -> Result<std::vector<Json>> {
    held.wait();
    return std::vector<Json>{};
  };
  auto elsewhere = std::make_shared<machines::Elsewhere>(o);
  auto settings = std::make_shared<machines::SettingsProxy>(
      [&](const machines::Ctx&, const std::string&, const std::string&, const std::optional<Json>&,
          std::size_t) -> Result<http::Response> {
        held.wait();
        http::Response r;
        r.status = 200;
        r.body = "{}";
        return r;
      });
  httpd::ServerOptions one;
  one.workers = 1;
  testkit::Served s(
      [&](httpd::ResponseWriter& w, httpd::Request& r) {
        // Each handler reports whether the request was its own, so a path neither knows falls
        // through to the 404 used below as a sign of life.
        if (!elsewhere->ServeHTTP(w, r) && !settings->ServeHTTP(w, r)) httpd::text(w, 404, "not found");
      },
      one);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // Five requests go to each route. The five for agents share one gathering of one machine, which
  // makes one held call, while the settings lane runs two calls at a time.
  for (int i = 0; i < 10; ++i)
    ts.emplace_back([&, i] {
      if (s.call("GET", i % 2 ? "/api/settings" : "/api/machines/agents").status == 200) ++ok;
    });
  // One gathering and the forwarder's own two calls wait; the one worker
  // still answers everything else.
  ASSERT_TRUE(testkit::within([&] { return held.count() == 3; }, 30s));
  // Asked while the three calls are still held: with a single worker this could not be answered if
  // one of them occupied it.
  EXPECT_EQ(s.call("GET", "/api/other").status, 404);
  // Has to come before the joins, since the client threads cannot finish while their calls are
  // held.
  held.release();
  for (auto& t : ts) t.join();
  // The requests that were still queued at the release must succeed too, not just the ones being
  // held.
  EXPECT_EQ(ok, 10);
}

}  // namespace
