// The worker paths of a whole agent, called the way another machine's agent
// calls them: with the login cookie that agent holds (taken here with the
// first-visit key), "X-Kelm-From" and the remote client's headers. Who is
// local is the router's verified token alone. Then two agents as two machines
// of one account: a coordinator on the signed-in one starts, hears from,
// releases and adopts a worker on the other.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/remote/remote.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/signed_in_agent.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRemoteToken = "0123456789abcdef0123456789abcdef";
using Headers = std::vector<std::pair<std::string, std::string>>;

http::Response remoteCall(const std::string& method, const std::string& url, const std::string& body, Headers headers) {
  http::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  r.timeout = 60s;
  auto res = http::send(r);
  EXPECT_TRUE(res) << res.error().message();
  return res ? *res : http::Response{};
}

Json remoteBody(const http::Response& r) { return Json::parse(r.body, nullptr, false); }

struct WorkerMachine : testkit::AgentProcess {
  std::string cookie;
  WorkerMachine() : AgentProcess(KELM_BIN) {
    extraEnv = {{"VARLITH_TOKEN", kRemoteToken}};
    fs::create_symlink(KELM_FAKEAGENT_BIN, path + "/claude");
    start({}, "work");
    // The first-visit key hands out the login cookie another machine's agent holds.
    auto r = remoteCall("GET", url("/?k=" + kRemoteToken), "", {});
    std::string set = r.header("set-cookie");
    cookie = set.substr(0, set.find(';'));
    EXPECT_FALSE(cookie.empty()) << r.status;
  }
  // As the account's remote client calls: cookie, accept, X-Kelm-From, origin, content-type.
  http::Response from(const std::string& machine, const std::string& method, const std::string& target,
                      const Json& payload = Json()) {
    Headers h{{"cookie", cookie}, {"accept", "application/json"}, {"X-Kelm-From", machine}, {"origin", url("")}};
    if (!payload.is_null()) h.emplace_back("content-type", "application/json");
    return remoteCall(method, url(target), payload.is_null() ? "" : payload.dump(), h);
  }
};

TEST(AgentRemoteWorkers, TheSwitchTheStartAndADocument) {
  WorkerMachine b;
  Json start{{"agent", "claude"}, {"task", "Write x…\nthen stop"}, {"parent", "a/%1"},
             {"run", "r-0000abcd"}, {"depth", 1},                    {"chain", 3}};
  Headers local{{"x-varlith-token", kRemoteToken}};
  auto version = [&] { return remoteBody(remoteCall("GET", b.url("/api/version"), "", local)); };
  EXPECT_EQ(version()["acceptRemote"], false);
  EXPECT_EQ(version()["remoteWorkers"], 1);

  auto refused = b.from("a", "POST", "/api/orch/workers", start);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(remoteBody(refused)["reason"], "not-accepting");
  // A cookie alone, or beside a token that is not ours, is another machine's.
  Headers noName{{"cookie", b.cookie}, {"origin", b.url("")}, {"content-type", "application/json"}};
  EXPECT_EQ(remoteCall("POST", b.url("/api/orch/workers"), start.dump(), noName).status, 403);
  Headers guess = noName;
  guess.emplace_back("x-varlith-token", "guess");
  auto guessed = remoteCall("POST", b.url("/api/orch/workers"), start.dump(), guess);
  EXPECT_NE(guessed.status, 200);
  EXPECT_NE(remoteBody(guessed)["reason"], "bad body");
  // b's own token is let in (and meets the path's own check).
  auto own = remoteCall("POST", b.url("/api/orch/workers"), "[]", {{"x-varlith-token", kRemoteToken}});
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(remoteBody(own), (Json{{"error", "bad body"}}));

  fs::create_directories(b.home + "/orch");
  std::ofstream(b.home + "/orch/accept-remote") << "2026-12-16T04:00:00+00:00\n";
  // The switch another program wrote shows within the agent's next look at the disk.
  EXPECT_TRUE(testkit::eventually([&] { return version()["acceptRemote"] == true; }));

  auto started = b.from("a", "POST", "/api/orch/workers", start);
  ASSERT_EQ(started.status, 200) << started.body;
  Json rep = remoteBody(started);
  EXPECT_EQ(rep["stage"], "deliver");
  EXPECT_EQ(rep["name"], "write-x");
  std::string pane = rep["id"];
  auto report = remoteBody(b.from("a", "GET", "/api/orch/workers/" + path_escape(pane)));
  EXPECT_EQ(report["parent"], "a/%1");
  EXPECT_EQ(report["name"], "write-x");
  EXPECT_EQ(report["task"], "Write x…");
  auto deep = start;
  deep["depth"] = 2;
  EXPECT_EQ(b.from("a", "POST", "/api/orch/workers", deep).status, 400);

  // A document of exactly 1 MiB passes the server's limit and is kept whole,
  // whatever the typing into the stand-in agent gives.
  std::string content = "# Notes\n" + std::string(1048576 - 8, 'n');
  auto sent = b.from("a", "POST", "/api/orch/workers/" + path_escape(pane) + "/send",
                     Json{{"doc", {{"content", content}, {"from", "lead"}}}});
  Json answer = remoteBody(sent);
  ASSERT_TRUE(answer.contains("file")) << sent.status << " " << sent.body.substr(0, 300);
  EXPECT_EQ(read_file(answer["file"].get<std::string>()).value_or(""), content);
  // Another machine may neither message nor stop it.
  auto other = b.from("c", "POST", "/api/orch/workers/" + path_escape(pane) + "/stop");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(remoteBody(other)["reason"], "not-your-worker");
  auto stopped = b.from("a", "POST", "/api/orch/workers/" + path_escape(pane) + "/stop");
  EXPECT_EQ(stopped.status, 200) << stopped.body;

  // A worker whose program runs no agent and then ends: the task is refused
  // while its pane lives, and the start fails in the chat service's words.
  std::ofstream(b.path + "/pi") << "#!/bin/sh\nexec sleep 3\n";
  fs::permissions(b.path + "/pi", fs::perms::owner_all);
  auto gone = start;
  gone["agent"] = "pi";
  gone["name"] = "short-lived";
  auto began = b.from("a", "POST", "/api/orch/workers", gone);
  ASSERT_EQ(began.status, 200) << began.body;
  std::string brief = remoteBody(began)["id"];
  Json failed;
  EXPECT_TRUE(testkit::within([&] {
    failed = remoteBody(b.from("a", "GET", "/api/orch/workers/" + path_escape(brief)));
    return failed.is_object() && failed["stage"] == "failed";
  }, 60s)) << failed.dump();
  EXPECT_EQ(failed["error"], "the worker's agent exited before taking the task: no agent runs in that pane");
}

// --- two machines --------------------------------------------------------------

const std::string kCoordToken = "fedcba9876543210fedcba9876543210";

// "claude" on the agent's search path: kelm-fakeagent drawing Claude Code's
// box, each submitted line a user record of the transcript.
std::string standIn(const testkit::AgentProcess& a) {
  std::string agents = a.dir + "/agents", transcript = a.dir + "/conv.jsonl";
  fs::create_directories(agents);
  fs::create_symlink(KELM_FAKEAGENT_BIN, agents + "/claude");
  std::ofstream(transcript).flush();
  std::string script = a.path + "/claude";
  std::ofstream(script) << "#!/bin/sh\nexec " << agents << "/claude --box claude --transcript " << transcript << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return transcript;
}

std::vector<std::string> typedInto(const std::string& transcript) {
  std::vector<std::string> out;
  std::istringstream in(read_file(transcript).value_or(""));
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "user") out.push_back(j["message"]["content"].get<std::string>());
  }
  return out;
}

bool typed(const std::string& transcript, const std::string& line) {
  auto all = typedInto(transcript);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// A hook event of the pane's Claude Code, as kelm hook posts it.
void hook(const testkit::AgentProcess& a, const std::string& token, const std::string& pane, const std::string& event,
          const std::string& transcript = "") {
  Json h{{"kind", "claude"}, {"pane", pane}, {"event", event}, {"at", unix_millis()}};
  if (!transcript.empty()) h["data"] = {{"session_id", "conv-" + pane.substr(1)}, {"transcript_path", transcript}};
  auto r = remoteCall("POST", a.url("/api/hook"), h.dump(), {{"x-varlith-token", token}, {"content-type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
}

// Until the agent follows the pane as Claude Code with its transcript.
bool followed(const testkit::AgentProcess& a, const std::string& token, const std::string& pane,
              const std::string& transcript) {
  return testkit::within([&] {
    hook(a, token, pane, "SessionStart", transcript);
    auto s = remoteBody(remoteCall("GET", a.url("/api/chat?pane=" + query_escape(pane)), "", {{"x-varlith-token", token}}));
    return s.is_object() && s["agent"] == "claude" && !s.contains("unavailable");
  }, 60s);
}

// The kelm home whose runs and sign-in this process uses, and the account's
// services, as the command line of that machine would.
struct AsCommandLineOf {
  AsCommandLineOf(const std::string& home, const testkit::FakeAccount& fake) {
    ::setenv("VARLITH_HOME", home.c_str(), 1);
    fake.useEnv();
  }
  ~AsCommandLineOf() {
    for (const char* v : {"VARLITH_HOME", "VARLITH_ISSUER", "VARLITH_CONTROL", "SSL_CERT_FILE"}) ::unsetenv(v);
  }
};

// A run saved in the command line's home, with pane %0 of the agent as its
// coordinator; no id when it could not be saved.
orch::Run coordinatorRun(testkit::SignedInAgent& a, const std::string& objective) {
  orch::Run run;
  run.id = orch::NewID();
  run.objective = objective;
  run.coordinator = "%0";
  run.session = "s1";
  run.created = orch::Now();
  if (!run.Save()) return {};
  a.agent.runTmux({"set-option", "-p", "-t", "%0", "@kelm-run", run.id});
  a.agent.runTmux({"set-option", "-p", "-t", "%0", "@kelm-role", "coordinator"});
  return run;
}

// Two machines of one account, this-box signed in with the coordinator's
// pane and other-box where its worker runs, up to the worker's first prompt.
struct CoordinatorAndRemoteWorker {
  testkit::AgentProcess b{KELM_BIN};  // other-box, where the worker runs
  std::string workerTranscript;
  testkit::SignedInAgent a{KELM_BIN, kCoordToken};  // this-box, the coordinator's
  std::string coordTranscript;
  Headers aAuth{{"x-varlith-token", kCoordToken}, {"content-type", "application/json"}};
  // This process is the coordinator's command line: its run, and its calls to
  // the other machine through the account's session.
  std::optional<AsCommandLineOf> commandLine;
  orch::Run run;
  remote::Caller toB = remote::remoteCaller([] { return std::string("this-box"); });
  std::string pane, name, ref;

  std::pair<int, Json> onB(const std::string& method, const std::string& path,
                           const std::optional<Json>& req = std::nullopt) {
    auto r = toB(mux::Ctx().with_timeout(60s), "other-box", method, path, req);
    EXPECT_FALSE(r.error) << r.error->message();
    return std::pair{r.status, Json::parse(r.body, nullptr, false)};
  }
  std::vector<orch::Worker> workers() {
    auto r = orch::Load(run.id);
    EXPECT_TRUE(r);
    return r ? r->Workers() : std::vector<orch::Worker>{};
  }

  void start() {
    // The worker's window runs "claude" through tmux's shell, dash here, which
    // hands the pane to it.
    b.extraEnv = {{"VARLITH_TOKEN", kRemoteToken}, {"SHELL", "/bin/sh"}};
    workerTranscript = standIn(b);
    b.start({}, "work");
    {
      std::lock_guard lk(a.fake.mu);
      a.fake.machines = Json::array({{{"slug", "this-box"}, {"name", "agent-box"}, {"status", {{"state", "online"}}}},
                                     {{"slug", "other-box"}, {"name", "other"}, {"status", {{"state", "online"}}}}});
      a.fake.opens["other-box"] = {200, b.url("/?k=" + kRemoteToken)};
    }
    coordTranscript = standIn(a.agent);
    a.start();
    ASSERT_TRUE(testkit::within([&] {
      return remoteBody(remoteCall("GET", a.agent.url("/api/version"), "", aAuth))["slug"] == "this-box";
    }, 60s)) << a.agent.out;
    a.agent.runTmux(
        {"respawn-pane", "-k", "-t", "%0", a.agent.dir + "/agents/claude", "--box", "claude", "--transcript", coordTranscript});
    ASSERT_TRUE(followed(a.agent, kCoordToken, "%0", coordTranscript)) << a.agent.out;

    commandLine.emplace(a.agent.home, a.fake);
    run = coordinatorRun(a, "count the files");
    ASSERT_FALSE(run.id.empty());
    std::string task = "Count the files\nin the home folder, and say how many.";
    Json start{{"agent", "claude"}, {"task", task}, {"parent", "this-box/%0"}, {"run", run.id}};
    auto [refusedStatus, refused] = onB("POST", "/api/orch/workers", start);
    EXPECT_EQ(refusedStatus, 403);
    EXPECT_EQ(refused["reason"], "not-accepting");
    fs::create_directories(b.home + "/orch");
    std::ofstream(b.home + "/orch/accept-remote") << "2026-12-16T06:00:00+00:00\n";
    auto [startStatus, startAnswer] = onB("POST", "/api/orch/workers", start);
    ASSERT_EQ(startStatus, 200) << startAnswer.dump() << b.out;
    const Json started = startAnswer;
    EXPECT_EQ(started["stage"], "deliver");
    EXPECT_EQ(started["parent"], "this-box/%0");
    EXPECT_EQ(started["run"], run.id);
    pane = started["id"];
    name = started["name"];
    ref = "other-box/" + pane;
    EXPECT_EQ(name, "count-the-files");
    ASSERT_TRUE(orch::Update(run.id, [&](orch::Run& r) -> Result<> {
      orch::Worker w;
      w.id = ref;
      w.name = name;
      w.agent = "claude";
      w.task = started["task"];
      w.window = started["window"];
      w.started = orch::Now();
      w.machine = "other-box";
      w.parent = "%0";
      r.MutableWorkers().push_back(w);
      return {};
    }));

    // The new agent is told where its task is, in the worker's environment.
    std::string taskFile = started["task"];
    EXPECT_TRUE(read_file(taskFile).value_or("").starts_with(task + "\n"));
    ASSERT_TRUE(followed(b, kRemoteToken, pane, workerTranscript)) << b.out;
    std::string told = "Your task is in " + taskFile +
                       " . Read it and do it. When you are done, run: kelm worker done --summary \"<what you did, and "
                       "how you checked it>\"";
    ASSERT_TRUE(testkit::within([&] { return typed(workerTranscript, told); }, 90s))
        << Json(typedInto(workerTranscript)) << onB("GET", "/api/orch/workers/" + path_escape(pane)).second;
    std::string pid = b.runTmux({"display-message", "-p", "-t", pane, "#{pane_pid}"});
    std::string environ = read_file("/proc/" + pid + "/environ").value_or("");
    for (std::string kv : {"KELM_RUN=" + run.id, std::string("KELM_PARENT_PANE=this-box/%0"), std::string("KELM_DEPTH=1"),
                           std::string("KELM_CHAIN=1"), "KELM_TASK_FILE=" + taskFile})
      EXPECT_NE(environ.find(kv + '\0'), std::string::npos) << kv;
    hook(b, kRemoteToken, pane, "UserPromptSubmit");
    Json report;
    ASSERT_TRUE(testkit::within([&] {
      report = onB("GET", "/api/orch/workers/" + path_escape(pane)).second;
      return report["stage"] == "started" || report["stage"] == "failed";
    }, 60s)) << report.dump();
    EXPECT_EQ(report["stage"], "started") << report.dump();
    EXPECT_EQ(report["agent"], "claude");
    EXPECT_EQ(report["state"], "working");
    EXPECT_EQ(report["task"], "Count the files");
  }
};

TEST(AgentRemoteWorkers, ACoordinatorHearsOfAWorkersTurnOnAnotherMachine) {
  CoordinatorAndRemoteWorker m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  auto& b = m.b;
  auto& a = m.a;
  const std::string &coordTranscript = m.coordTranscript, &pane = m.pane, &ref = m.ref;
  const orch::Run& run = m.run;
  // Its turn ends without a done report: the coordinator's machine pulls
  // that from the other and types it into the coordinator.
  hook(b, kRemoteToken, pane, "Stop");
  std::string heard;
  ASSERT_TRUE(testkit::within([&] {
    for (const auto& t : typedInto(coordTranscript))
      if (t.find("ended its turn without kelm worker done") != std::string::npos) heard = t;
    return !heard.empty();
  }, 90s)) << Json(typedInto(coordTranscript)) << a.agent.out;
  EXPECT_NE(heard.find(ref), std::string::npos) << heard;
  EXPECT_TRUE(heard.starts_with("[kelm] ")) << heard;
  std::vector<orch::Event> evs = orch::ReadEvents(run.id);
  auto idle = std::find_if(evs.begin(), evs.end(), [&](const orch::Event& e) { return e.kind == "idle"; });
  ASSERT_NE(idle, evs.end());
  EXPECT_EQ(idle->from, ref);
  EXPECT_EQ(idle->to, "%0");
  EXPECT_EQ(idle->machine, "other-box");
  EXPECT_EQ(idle->stopReason, "end_turn");

}

TEST(AgentRemoteWorkers, ACoordinatorReleasesAdoptsAndFollowsAWorkerOnAnotherMachine) {
  CoordinatorAndRemoteWorker m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  auto& a = m.a;
  const std::string &workerTranscript = m.workerTranscript, &coordTranscript = m.coordTranscript;
  const std::string &pane = m.pane, &name = m.name, &ref = m.ref;
  const orch::Run& run = m.run;
  auto& aAuth = m.aAuth;
  auto onB = [&](const std::string& method, const std::string& path) { return m.onB(method, path); };
  auto workers = [&] { return m.workers(); };
  Json report;
  // Its turn has ended, so both are told there is nothing to do now.
  hook(m.b, kRemoteToken, pane, "Stop");
  // Released through the coordinator's agent: gone from the run here, no
  // longer a worker there, and both agents told.
  auto released = remoteCall("POST", a.agent.url("/api/orch/release"), Json{{"pane", ref}}.dump(), aAuth);
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(remoteBody(released)["child"], ref);
  EXPECT_EQ(remoteBody(released)["parent"], "%0");
  EXPECT_EQ(remoteBody(released)["run"], run.id);
  EXPECT_TRUE(workers().empty());
  auto [gone, goneBody] = onB("GET", "/api/orch/workers/" + path_escape(pane));
  EXPECT_EQ(gone, 404);
  EXPECT_EQ(goneBody["error"], pane + " is not a worker for another machine");
  EXPECT_TRUE(testkit::within([&] {
    return typed(coordTranscript, "[kelm] " + ref + " (\"" + name + "\", on other (other-box)) is no longer your worker: " +
                                      "do not send it work. Nothing to do now.");
  }, 60s)) << Json(typedInto(coordTranscript));
  EXPECT_TRUE(testkit::within([&] {
    return typed(workerTranscript,
                 "[kelm] You are no longer a worker of pane this-box/%0: no need to report to it. Nothing to do now.");
  }, 60s)) << Json(typedInto(workerTranscript));

  // Adopted again, the running agent keeps its conversation and its name.
  auto adopted = remoteCall("POST", a.agent.url("/api/orch/adopt"),
                      Json{{"parent", "%0"}, {"child", ref}, {"noBrief", true}}.dump(), aAuth);
  ASSERT_EQ(adopted.status, 200) << adopted.body;
  EXPECT_EQ(remoteBody(adopted)["child"], ref);
  EXPECT_EQ(remoteBody(adopted)["run"], run.id);
  EXPECT_EQ(remoteBody(adopted)["name"], name);
  auto now = workers();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].id, ref);
  EXPECT_EQ(now[0].machine, "other-box");
  EXPECT_EQ(now[0].parent, "%0");
  EXPECT_TRUE(now[0].adopted);
  report = onB("GET", "/api/orch/workers/" + path_escape(pane)).second;
  EXPECT_EQ(report["parent"], "this-box/%0");
  EXPECT_EQ(report["run"], run.id);
  EXPECT_TRUE(testkit::within([&] {
    return typed(workerTranscript,
                 "[kelm] You are now a worker of the agent this-box/%0 on the machine agent-box. Keep what you know. "
                 "When it gives you a task and you have done it, run: kelm worker done --summary \"<what you did, and "
                 "how you checked it>\". The guide: kelm skills get worker. Nothing to do now.");
  }, 60s)) << Json(typedInto(workerTranscript));
  EXPECT_TRUE(testkit::within([&] {
    return typed(coordTranscript, "[kelm] The agent \"" + name + "\" in pane " + pane +
                                      " on the machine other (other-box) is now your worker, with its own conversation "
                                      "so far. Give it work: kelm worker send " + ref + " \"<task>\". Its answer: kelm "
                                      "worker read " + ref + ". Wait for it: kelm worker wait " + ref +
                                      ". Nothing to do now unless the user asked for it.");
  }, 60s)) << Json(typedInto(coordTranscript));

  // A restore brings the coordinator back in another pane with its options:
  // the keeper re-points the worker there, and the worker is told nothing.
  std::string key = a.agent.runTmux({"show-options", "-pqv", "-t", "%0", "@kelm-key"});
  ASSERT_FALSE(key.empty());
  // The keeper follows the coordinator by the key its run holds, once a pass has written it there.
  ASSERT_TRUE(testkit::within([&] {
    auto r = orch::Load(run.id);
    return r && r->coordinatorKey == key;
  }, 60s));
  std::string back = a.agent.runTmux(
      {"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "s1", a.agent.dir + "/agents/claude", "--box", "claude"});
  for (auto [opt, value] : {std::pair{"@kelm-key", key}, {"@kelm-run", run.id}, {"@kelm-role", "coordinator"}})
    a.agent.runTmux({"set-option", "-p", "-t", back, opt, value});
  std::size_t toldWorker = typedInto(workerTranscript).size();
  a.agent.runTmux({"kill-pane", "-t", "%0"});
  ASSERT_TRUE(testkit::within([&] {
    report = onB("GET", "/api/orch/workers/" + path_escape(pane)).second;
    return report["parent"] == "this-box/" + back;
  }, 60s)) << report.dump();
  EXPECT_TRUE(testkit::within([&] { return workers().size() == 1 && workers()[0].parent == back; }, 30s));
  EXPECT_EQ(typedInto(workerTranscript).size(), toldWorker);
}

// Another machine's agent that takes calls and answers only when let go.
struct SilentMachine {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = true;
  int waiting = 0;
  testkit::Served served{[this](httpd::ResponseWriter& w, httpd::Request&) {
    std::unique_lock lk(mu);
    ++waiting;
    cv.wait(lk, [&] { return !holding; });
    --waiting;
    lk.unlock();
    httpd::writeJSON(w, 409, Json{{"error", "that pane is taken"}, {"reason", "taken-elsewhere"}});
  }};
  ~SilentMachine() { release(); }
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

TEST(AgentRemoteWorkers, ASilentMachineLeavesTheApiAnswering) {
  SilentMachine far;
  testkit::SignedInAgent a(KELM_BIN, kCoordToken);
  {
    std::lock_guard lk(a.fake.mu);
    a.fake.machines = Json::array({{{"slug", "this-box"}, {"name", "agent-box"}, {"status", {{"state", "online"}}}},
                                   {{"slug", "slow-box"}, {"name", "slow"}, {"status", {{"state", "online"}}}}});
  }
  // A session with the other machine taken already, so every call goes to it.
  fs::create_directories(a.agent.home + "/remote");
  std::ofstream(a.agent.home + "/remote/slow-box.json")
      << Json{{"base", far.served.url("")}, {"cookie", "kelm_session=x"}, {"at", unix_millis()}}.dump();
  std::string transcript = standIn(a.agent);
  a.start();
  Headers auth{{"x-varlith-token", kCoordToken}, {"content-type", "application/json"}};
  ASSERT_TRUE(testkit::within([&] {
    return remoteBody(remoteCall("GET", a.agent.url("/api/version"), "", auth))["slug"] == "this-box";
  }, 60s)) << a.agent.out;
  a.agent.runTmux(
      {"respawn-pane", "-k", "-t", "%0", a.agent.dir + "/agents/claude", "--box", "claude", "--transcript", transcript});
  ASSERT_TRUE(followed(a.agent, kCoordToken, "%0", transcript)) << a.agent.out;
  AsCommandLineOf commandLine(a.agent.home, a.fake);
  orch::Run run = coordinatorRun(a, "wait on a slow machine");
  ASSERT_FALSE(run.id.empty());

  std::atomic<int> answered{0}, busy{0};
  std::vector<std::thread> adopts;
  for (int i = 0; i < 8; ++i)
    adopts.emplace_back([&, i] {
      Json req{{"parent", "%0"}, {"child", "slow-box/%" + std::to_string(i + 1)}, {"tell", false}};
      http::Request r{"POST", a.agent.url("/api/orch/adopt"), auth, req.dump(), 200s};
      auto res = http::send(r);
      if (res) ++answered;
      if (res && res->status == 503) ++busy;
    });
  EXPECT_TRUE(testkit::within([&] { return far.count() >= 2; }, 60s)) << far.count() << a.agent.out;
  auto sessions = http::send({"GET", a.agent.url("/api/sessions"), auth, "", 10s});
  EXPECT_EQ(sessions ? sessions->status : 0, 200) << (sessions ? "" : sessions.error().message());
  // The calls to other machines have a limit of their own, well below the server's workers.
  EXPECT_LE(far.count(), 2);
  far.release();
  for (auto& t : adopts) t.join();
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(busy, 0);
}

}  // namespace
