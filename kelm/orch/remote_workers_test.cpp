// Workers for other machines on real tmux panes: machine b's worker paths on a
// real loopback server, called the way another machine's agent calls them
// (no verified token, "X-Kelm-From"), and machine a's adopter reaching b
// through a Remote that speaks that wire.

#include "kelm/orch/remote_workers.hpp"

#include <gtest/gtest.h>

#include "kelm/base/format.hpp"
#include "kelm/testkit/agent_panes.hpp"
#include "kelm/orch/questions.hpp"

namespace kelm::orch::test {
namespace {

using testkit::AgentPanes;
using testkit::slurp;

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kToken = "tok-b";

// Polls pred until it holds or a minute passes: starts and typing are slow
// under load.
bool soon(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class RemoteWorkers : public AgentPanes {
 protected:
  void SetUp() override {
    AgentPanes::SetUp();
    // b types the way the chat service answers: "delivered" once typed.
    AdoptOptions o = adopter->options();
    auto typeIt = o.Deliver;
    o.Deliver = [typeIt](const mux::Ctx& c, const std::string& pane, const std::string& text) {
      auto answer = typeIt(c, pane, text);
      if (answer) (*answer)["delivered"] = true;
      return answer;
    };
    b = std::make_shared<Adopter>(o);
    httpd::ServerOptions so;
    so.body_limit = [](const httpd::Request& r) -> std::size_t {
      if (std::size_t n = RemoteBodyLimit(r)) return n;
      return 1 << 20;
    };
    // As the agent's router marks it: only the verified token is the owner.
    bServed = std::make_unique<testkit::Served>(
        [this](httpd::ResponseWriter& w, httpd::Request& r) {
          r.owner = r.header.get("x-varlith-token") == kToken;
          if (!b->ServeHTTP(w, r)) httpd::text(w, 404, "404 page not found\n");
        },
        so);
  }
  void TearDown() override {
    bServed.reset();
    a.reset();
    b.reset();
    AgentPanes::TearDown();
  }

  // Machine a's adopter: its Remote calls b's server as a's agent would.
  void makeA(std::string self) {
    AdoptOptions o = adopter->options();
    o.Self = [self] { return self; };
    o.MachineName = [](const std::string& slug) { return slug == "a" ? "Machine A" : ""; };
    o.Remote = [this, self](const mux::Ctx&, const std::string& slug, const std::string& method,
                            const std::string& path, const std::optional<Json>& body)
        -> Result<RemoteAnswer> {
      if (slug != "b") return fail("no such host");
      auto r = bServed->call(method, path, body ? body->dump() : "", from(self));
      return RemoteAnswer{int(r.status), r.body};
    };
    a = std::make_shared<Adopter>(o);
  }

  static Headers from(const std::string& machine) {
    return {{"cookie", "kelm_session=from-the-account"}, {"X-Kelm-From", machine}, {"accept", "application/json"}};
  }
  std::pair<long, Json> callB(const std::string& method, const std::string& path, const Json& body,
                              const Headers& h) {
    auto r = bServed->call(method, path, body.is_null() ? "" : body.dump(), h);
    return {r.status, Json::parse(r.body, nullptr, false)};
  }
  // Makes the pane a worker of a's pane %1 in the run, as an adoption from a does.
  std::string workerOfA(const std::string& run = "r-0000abcd") {
    std::string w = agentWindow("work", "w", dir);  // outside any repository
    auto [st, res] = callB("POST", "/api/orch/workers/" + path_escape(w) + "/adopt",
                           Json{{"parent", "a/%1"}, {"run", run}, {"tell", false}}, from("a"));
    EXPECT_EQ(st, 200) << res.dump();
    return w;
  }

  std::shared_ptr<Adopter> a, b;
  std::unique_ptr<testkit::Served> bServed;
};

TEST_F(RemoteWorkers, TheSwitchLetsInOnlyVerifiedLocalClientsWhileOff) {
  ASSERT_FALSE(AcceptRemote());
  EXPECT_EQ(b->Info()["acceptRemote"], false);
  EXPECT_EQ(b->Info()["remoteWorkers"], 1);
  Json start{{"agent", "claude"}, {"task", "Write x"}, {"parent", "a/%1"}, {"run", "r-0000abcd"}};
  Json notAccepting{{"error", "this machine does not take workers from other machines: kelm orch accept-remote on"},
                    {"reason", "not-accepting"}};
  struct Case {
    const char* what;
    Headers headers;
  } refused[] = {
      {"another machine", from("a")},
      {"a cookie without the header", {{"cookie", "kelm_session=x"}}},
      {"a wrong token beside the cookie", {{"cookie", "kelm_session=x"}, {"x-varlith-token", "guess"}}},
  };
  for (auto& c : refused) {
    auto [st, body] = callB("POST", "/api/orch/workers", start, c.headers);
    EXPECT_EQ(st, 403) << c.what;
    EXPECT_EQ(body, notAccepting) << c.what;
  }
  // b's own client passes the switch (and meets the path's own checks).
  auto [st, body] = callB("GET", "/api/orch/workers/5", Json(), {{"x-varlith-token", kToken}});
  EXPECT_EQ(st, 400);
  EXPECT_EQ(body, (Json{{"error", "bad pane"}}));

  ASSERT_TRUE(SetAcceptRemote(true));
  EXPECT_TRUE(AcceptRemote());
  EXPECT_EQ(b->Info()["acceptRemote"], true);
  auto marker = slurp(AcceptRemotePath());
  EXPECT_TRUE(marker.ends_with("\n") && marker.size() == 26) << marker;
  ASSERT_TRUE(SetAcceptRemote(false));
  ASSERT_TRUE(SetAcceptRemote(false));  // already off
  EXPECT_FALSE(AcceptRemote());
}

TEST_F(RemoteWorkers, StartsAWorkerThatTakesItsTask) {
  ASSERT_TRUE(SetAcceptRemote(true));
  // The started agent is the fake claude, found on the search path of tmux's shell.
  // tmux runs the new window's command with the search path of the client that asks.
  struct SearchPath {
    std::string was = std::getenv("PATH");
    explicit SearchPath(const std::string& first) { ::setenv("PATH", (first + ":" + was).c_str(), 1); }
    ~SearchPath() { ::setenv("PATH", was.c_str(), 1); }
  } searchPath(dir + "/bin");
  Json start{{"agent", "claude"}, {"task", "Write x…\nthe rest"}, {"parent", "a/%1"},
             {"run", "r-0000abcd"}, {"depth", 1},                    {"chain", 3},
             {"cwd", dir}};
  auto [st, rep] = callB("POST", "/api/orch/workers", start, from("a"));
  ASSERT_EQ(st, 200) << rep.dump();
  EXPECT_EQ(rep["stage"], "deliver");
  EXPECT_EQ(rep["name"], "write-x");
  std::string pane = rep["id"];
  auto where = raw({"display-message", "-p", "-t", pane, "#{session_name}:#{window_name}"});
  ASSERT_TRUE(where);
  EXPECT_EQ(trim(*where), "kelm-remote:write-x");
  EXPECT_EQ(opt(pane, "@kelm-parent"), "a/%1");
  EXPECT_EQ(opt(pane, "@kelm-role"), "worker");
  {
    std::lock_guard lk(mu);
    agents[pane] = "claude";
  }
  std::string task = RunDir("r-0000abcd") + "/write-x.md";
  std::string line = "Your task is in " + task +
                     " . Read it and do it. When you are done, run: kelm worker done --summary \"<what you did, and "
                     "how you checked it>\"";
  ASSERT_TRUE(soon([&] { return !typedInto(pane).empty(); }));
  EXPECT_EQ(typedInto(pane)[0].second, line);
  auto envOf = [&](const std::string& var) {
    auto pid = raw({"display-message", "-p", "-t", pane, "#{pane_pid}"});
    std::string env = pid ? slurp("/proc/" + std::string(trim(*pid)) + "/environ") : "";
    std::string key = var + "=";
    std::size_t at = env.find(std::string("\0", 1) + key);
    if (at == std::string::npos) return env.starts_with(key) ? env.substr(key.size(), env.find('\0') - key.size()) : "";
    at += 1 + key.size();
    return env.substr(at, env.find('\0', at) - at);
  };
  EXPECT_EQ(envOf("KELM_RUN"), "r-0000abcd");
  EXPECT_EQ(envOf("KELM_PARENT_PANE"), "a/%1");
  EXPECT_EQ(envOf("KELM_DEPTH"), "2");
  EXPECT_EQ(envOf("KELM_CHAIN"), "4");
  EXPECT_EQ(envOf("KELM_TASK_FILE"), task);
  // Typed; once its agent works the report says started.
  ASSERT_TRUE(soon(
      [&] { return callB("GET", "/api/orch/workers/" + path_escape(pane), Json(), from("a")).second["stage"] == "start"; }));
  setState(pane, "working");
  ASSERT_TRUE(soon(
      [&] {
        return callB("GET", "/api/orch/workers/" + path_escape(pane), Json(), from("a")).second["stage"] == "started";
      }));
  auto run = Load("r-0000abcd");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->coordinator, "a/%1");
  ASSERT_EQ(run->Workers().size(), 1u);
  EXPECT_EQ(run->Workers()[0].task, task);

  start["depth"] = 2;
  auto [deep, why] = callB("POST", "/api/orch/workers", start, from("a"));
  EXPECT_EQ(deep, 400);
  EXPECT_EQ(why["error"],
            "too deep: within a team workers start workers at most 2 levels below its coordinator, and the whole "
            "chain is at most 4 long");
  start["depth"] = 1;
  start["cwd"] = dir + "/nowhere";
  EXPECT_EQ(callB("POST", "/api/orch/workers", start, from("a")).second["error"],
            "no folder " + dir + "/nowhere on this machine");

  // Released, it still runs: its report says it is no one's remote worker, not that it exited.
  auto [relSt, rel] = callB("POST", "/api/orch/workers/" + path_escape(pane) + "/release", Json{{"tell", false}},
                            from("a"));
  ASSERT_EQ(relSt, 200) << rel.dump();
  auto [after, report] = callB("GET", "/api/orch/workers/" + path_escape(pane), Json(), from("a"));
  EXPECT_EQ(after, 404) << report.dump();
  EXPECT_EQ(report, (Json{{"error", pane + " is not a worker for another machine"}}));
  ASSERT_TRUE(raw({"kill-pane", "-t", pane}));
  auto [vanished, last] = callB("GET", "/api/orch/workers/" + path_escape(pane), Json(), from("a"));
  EXPECT_EQ(vanished, 200) << last.dump();
  EXPECT_EQ(last["exited"], true);
  EXPECT_EQ(last["stage"], "started");
}

TEST_F(RemoteWorkers, AnAdoptionFromAnotherMachineAndWhoMayMoveIt) {
  ASSERT_TRUE(SetAcceptRemote(true));
  std::string w = agentWindow("work", "w");
  std::string path = "/api/orch/workers/" + path_escape(w);
  auto [st, res] = callB("POST", path + "/adopt",
                         Json{{"parent", "a/%1"}, {"run", "r-0000abcd"}, {"parentName", "lead"},
                              {"parentMachine", "Machine A"}},
                         from("a"));
  ASSERT_EQ(st, 200) << res.dump();
  EXPECT_EQ(res["run"], "r-0000abcd");
  EXPECT_EQ(res["parent"], "a/%1");
  EXPECT_EQ(res["child"], w);
  EXPECT_EQ(res["name"], "w");
  EXPECT_TRUE(res["key"].get<std::string>().starts_with("k-")) << res.dump();
  EXPECT_EQ(opt(w, "@kelm-parent"), "a/%1");
  EXPECT_EQ(opt(w, "@kelm-role"), "worker");
  ASSERT_TRUE(soon([&] { return !typedInto(w).empty(); }));
  EXPECT_EQ(typedInto(w)[0].second,
            "[kelm] You are now a worker of the agent lead (a/%1) on the machine Machine A. Keep what you know. When "
            "it gives you a task and you have done it, run: kelm worker done --summary \"<what you did, and how you "
            "checked it>\". The guide: kelm skills get worker. Nothing to do now.");

  // c may not take it, nor move it to a pane of a, nor send to or release it.
  auto [takenSt, taken] = callB("POST", path + "/adopt", Json{{"parent", "c/%4"}, {"run", "r-0000abcd"}}, from("c"));
  EXPECT_EQ(takenSt, 409);
  EXPECT_EQ(taken["reason"], "taken");
  EXPECT_EQ(taken["error"], w + " is already a worker of a/%1: release it first");
  auto [movedSt, moved] = callB("POST", path + "/adopt", Json{{"parent", "a/%9"}, {"run", "r-0000abcd"}}, from("c"));
  EXPECT_EQ(movedSt, 409);
  EXPECT_EQ(moved["reason"], "taken");
  EXPECT_EQ(opt(w, "@kelm-parent"), "a/%1");
  Json notYours{{"error", w + " is not a worker of c now (it works for a/%1)"}, {"reason", "not-your-worker"}};
  for (const char* action : {"send", "release", "about", "stop"}) {
    auto [s, body] = callB("POST", path + "/" + action, Json{{"text", "hi"}, {"about", "x"}}, from("c"));
    EXPECT_EQ(s, 409) << action;
    EXPECT_EQ(body, notYours) << action;
  }
  // A cookie caller that names no machine is no one's parent.
  auto [anonSt, anon] = callB("POST", path + "/send", Json{{"text", "hi"}}, {{"cookie", "kelm_session=x"}});
  EXPECT_EQ(anonSt, 409);
  // a itself moves it to another of its panes: nothing is typed.
  std::size_t before = typedInto(w).size();
  auto [again, re] = callB("POST", path + "/adopt", Json{{"parent", "a/%8"}, {"run", "r-0000abcd"}}, from("a"));
  EXPECT_EQ(again, 200) << re.dump();
  EXPECT_EQ(opt(w, "@kelm-parent"), "a/%8");
  EXPECT_EQ(Load("r-0000abcd")->coordinator, "a/%8");
  EXPECT_EQ(typedInto(w).size(), before);
}

TEST_F(RemoteWorkers, MessagesDocumentsTheReportAndRelease) {
  ASSERT_TRUE(SetAcceptRemote(true));
  std::string w = workerOfA();
  std::string path = "/api/orch/workers/" + path_escape(w);
  auto [textSt, text] = callB("POST", path + "/send", Json{{"text", "Do the thing"}}, from("a"));
  ASSERT_EQ(textSt, 200) << text.dump();
  EXPECT_EQ(text["ok"], true);
  EXPECT_FALSE(text.contains("file"));
  EXPECT_EQ(typedInto(w).back().second, "Do the thing");

  std::string content = "# Plan\n" + std::string(1048576 - 7, 'p');
  ASSERT_EQ(content.size(), 1048576u);
  auto [docSt, doc] = callB("POST", path + "/send",
                            Json{{"doc", {{"content", content}, {"from", "the  lead"}, {"note", "read first"}}}},
                            from("a"));
  ASSERT_EQ(docSt, 200) << doc.dump().substr(0, 300);
  std::string kept = doc["file"];
  EXPECT_EQ(slurp(kept), content);
  EXPECT_TRUE(kept.starts_with(SentDir("r-0000abcd"))) << kept;
  EXPECT_EQ(typedInto(w).back().second, SentLine("the lead on a", kept, "Plan", 1048576, "read first"));
  EXPECT_FALSE(opt(w, "@kelm-sent").empty());

  auto [bigSt, big] =
      callB("POST", path + "/send", Json{{"doc", {{"content", std::string(1048577, 'x')}}}}, from("a"));
  EXPECT_EQ(bigSt, 400);
  EXPECT_EQ(big["error"], "doc: larger than 1 MB");
  EXPECT_EQ(callB("POST", path + "/send", Json{{"text", "  "}}, from("a")).second["error"], "no text");

  ASSERT_TRUE(b->set(mux::Ctx(), w, {"@kelm-done", "1", "@kelm-summary", "wrote it"}));
  auto [repSt, rep] = callB("GET", path, Json(), from("a"));
  ASSERT_EQ(repSt, 200) << rep.dump();
  EXPECT_EQ(rep["done"], true);
  EXPECT_EQ(rep["summary"], "wrote it");
  EXPECT_EQ(rep["parent"], "a/%1");
  EXPECT_EQ(rep["run"], "r-0000abcd");
  EXPECT_TRUE(rep["key"].get<std::string>().starts_with("k-"));
  EXPECT_EQ(rep["stage"], "started");

  auto [aboutSt, about] = callB("POST", path + "/about", Json{{"about", "   "}}, from("a"));
  EXPECT_EQ(aboutSt, 200);
  EXPECT_EQ(about["about"], "");

  auto [relSt, rel] = callB("POST", path + "/release", Json{{"tell", false}}, from("a"));
  ASSERT_EQ(relSt, 200) << rel.dump();
  EXPECT_EQ(opt(w, "@kelm-role"), "");
  EXPECT_EQ(opt(w, "@kelm-parent"), "");
  auto [goneSt, gone] = callB("POST", path + "/release", Json(), from("a"));
  EXPECT_EQ(goneSt, 404);
  EXPECT_EQ(gone["reason"], "not-remote-worker");
  // A pane id that never was here is reported as exited.
  auto [never, nv] = callB("GET", "/api/orch/workers/%25999999", Json(), from("a"));
  EXPECT_EQ(never, 200);
  EXPECT_EQ(nv["exited"], true);
  EXPECT_EQ(callB("POST", path, Json(), from("a")).first, 405);
}

TEST_F(RemoteWorkers, AdoptingAndReleasingFromTheCoordinatingMachine) {
  ASSERT_TRUE(SetAcceptRemote(true));
  makeA("a");
  std::string lead = agentWindow("lead", "lead");
  ASSERT_TRUE(a->set(mux::Ctx(), lead, {"@kelm-name", "lead"}));
  std::string w = agentWindow("work", "w");
  Context c;
  auto res = AdoptRemote(*a, c, lead, "b/" + w, true, "writes docs", false);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->child, "b/" + w);
  EXPECT_EQ(opt(w, "@kelm-parent"), "a/" + lead);
  auto run = Load(res->run);
  ASSERT_TRUE(run);
  const Worker* rec = run->FindWorker("b/" + w);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->machine, "b");
  EXPECT_EQ(rec->parent, lead);
  EXPECT_TRUE(rec->key.starts_with("k-"));
  ASSERT_TRUE(soon([&] { return !typedInto(lead).empty(); }));
  EXPECT_TRUE(typedInto(lead)[0].second.starts_with("[kelm] The agent \"w\" in pane " + w + " on the machine b is now"))
      << typedInto(lead)[0].second;
  EXPECT_NE(typedInto(w)[0].second.find("worker of the agent lead (a/" + lead + ") on the machine Machine A."),
            std::string::npos)
      << typedInto(w)[0].second;

  // After a restore moved the lead, the worker follows without a word.
  std::string moved = agentWindow("lead", "lead2");
  std::size_t told = typedInto(w).size();
  ASSERT_TRUE(Reparent(*a, c, res->run, "b/" + w, moved));
  EXPECT_EQ(opt(w, "@kelm-parent"), "a/" + moved);
  EXPECT_EQ(typedInto(w).size(), told);
  EXPECT_EQ(Load(res->run)->FindWorker("b/" + w)->parent, moved);

  auto rel = ReleaseRemote(*a, c, "b/" + w, false);
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(opt(w, "@kelm-role"), "");
  EXPECT_EQ(Load(res->run)->FindWorker("b/" + w), nullptr);
}

TEST_F(RemoteWorkers, OnNoAccountNothingGoesOut) {
  makeA("");
  std::string lead = agentWindow("lead", "lead");
  Context c;
  auto res = AdoptRemote(*a, c, lead, "b/%3", true, "", false);
  ASSERT_FALSE(res);
  ASSERT_TRUE(res.error().refusal);
  EXPECT_EQ(httpd::statusOf(res.error().refusal->kind()), 501);
  EXPECT_EQ(res.error().refusal->reason(), "no-account");
  EXPECT_EQ(res.error().refusal->message(),
            "this machine is not on an account, so it cannot reach other machines (kelm login)");
  // Through the adopt path the same.
  testkit::Served aServed(std::static_pointer_cast<httpd::Routes>(a));
  auto [st, body] = aServed.answer("POST", "/api/orch/adopt", Json{{"parent", lead}, {"child", "b/%3"}}.dump());
  EXPECT_EQ(st, 501);
  auto same = AdoptRemote(*a, c, lead, "bad/ref/x", true, "", false);
  EXPECT_EQ(same.error().refusal->reason(), "bad-pane");
}

}  // namespace
}  // namespace kelm::orch::test
