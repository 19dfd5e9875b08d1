// The background agent as a whole program: real tmux on a private socket
// folder, our ttyd, real loopback HTTP.
#include <gtest/gtest.h>

#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/load.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Agent : kelm::testkit::AgentProcess {
  Agent() : AgentProcess(KELM_BIN) {}
};

kelm::http::Response runCall(const std::string& method, const std::string& url, const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  kelm::http::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  auto res = kelm::http::send(r);
  EXPECT_TRUE(res) << res.error().message();
  return res ? *res : kelm::http::Response{};
}

TEST(AgentRun, StartsServesAndStopsWhenTtydEnds) {
  Agent a;
  a.start();
  EXPECT_NE(a.out.find("  multiplexer tmux\n  session     s1\n"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("  auth        NONE -- anything that reaches this port gets a shell"), std::string::npos);

  auto rec = kelm::read_json(a.home + "/agents/" + std::to_string(a.port) + ".json");
  ASSERT_TRUE(rec);
  std::vector<std::string> keys;
  for (auto& [k, v] : rec->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "session", "startedAt", "ttydPid", "ttydPort"}));
  int ttydPid = (*rec)["ttydPid"];

  auto v = runCall("GET", a.url("/api/version"));
  EXPECT_EQ(v.status, 200);
  auto j = kelm::parse_json(v.body);
  ASSERT_TRUE(j) << v.body;
  std::vector<std::string> vkeys;
  for (auto& [k, val] : j->items()) vkeys.push_back(k);
  EXPECT_TRUE(std::is_sorted(vkeys.begin(), vkeys.end()));
  for (const char* k : {"build", "staleServer", "mux", "persistent", "hostname", "os", "handover", "whatsNew",
                        "version", "iconsVersion", "diag", "streamWs"})
    EXPECT_TRUE(j->contains(k)) << k;
  EXPECT_EQ((*j)["mux"], "tmux");
  EXPECT_EQ((*j)["agentWatch"], 1);
  // The chat service types into tmux panes, so it offers its second level.
  EXPECT_EQ((*j)["chat"], 2);
  EXPECT_EQ((*j)["chatAgents"], kelm::Json::array({"claude", "codex"}));
  EXPECT_EQ((*j)["chatSubagents"], 1);
  EXPECT_EQ(runCall("GET", a.url("/api/chat?pane=%251")).status, 200);
  // The os object keeps its own order, family first and wsl last, inside the sorted answer.
  ASSERT_TRUE((*j)["os"].is_object());
  EXPECT_EQ((*j)["os"].items().begin().key(), "family");
  std::string lastKey;
  for (auto& [k, val] : (*j)["os"].items()) lastKey = k;
  EXPECT_EQ(lastKey, "wsl");

  // The watch engine is wired: a hook event shows in the agents snapshot. The
  // event is sent again until the engine's first listing has found the pane.
  std::optional<kelm::Json> agents;
  EXPECT_TRUE(kelm::testkit::within([&] {
    auto hook = runCall("POST", a.url("/api/hook"), R"({"kind":"codex","pane":"%0","event":"UserPromptSubmit","at":1})");
    EXPECT_EQ(hook.body, "{\"ok\":true}\n");
    auto got = kelm::parse_json(runCall("GET", a.url("/api/agents")).body);
    if (got) agents = *got;
    return agents && (*agents)["panes"].size() == 1u;
  }, 30s)) << (agents ? agents->dump() : "");
  ASSERT_TRUE(agents);
  ASSERT_EQ((*agents)["panes"].size(), 1u) << agents->dump();
  EXPECT_EQ((*agents)["panes"][0]["state"], "working");
  EXPECT_EQ((*j)["orchEvents"], 1);
  EXPECT_FALSE(j->contains("noWorkers"));
  auto history = runCall("GET", a.url("/api/orch/history"));
  EXPECT_EQ(history.status, 200);
  EXPECT_EQ(history.body, "{\"events\":[],\"runs\":{}}\n");

  EXPECT_EQ(runCall("GET", a.url("/healthz")).body, "ok");
  auto made = runCall("POST", a.url("/api/sessions"), R"({"name":"w1"})");
  EXPECT_EQ(made.body, "{\"ok\":true,\"name\":\"w1\"}\n");
  kelm::RunOptions has;
  has.argv = {"tmux", "has-session", "-t", "=w1"};
  has.env = a.env();
  EXPECT_EQ(kelm::run(has)->exit_code, 0);
  auto bad = runCall("POST", a.url("/api/sessions"), R"({"name":"a b"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"name must match [A-Za-z0-9_-]{1,64}\"}\n");
  EXPECT_EQ(runCall("PUT", a.url("/api/sessions")).status, 405);

  // Without a token only loopback names are served, and no page of another site changes anything.
  EXPECT_EQ(runCall("GET", a.url("/api/version"), "", {{"Host", "evil.example:80"}}).status, 403);
  auto cross = runCall("POST", a.url("/api/sessions"), R"({"name":"w2"})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "cross-origin");
  // Where the service answers in JSON, so does the router's refusal.
  auto clean = runCall("POST", a.url("/api/ptys/clean"), R"({"all":true})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(clean.status, 403);
  EXPECT_EQ(clean.body, "{\"error\":\"cross-origin request refused\"}\n");

  ASSERT_EQ(kill(ttydPid, SIGKILL), 0);
  EXPECT_EQ(a.exitCode(), 0);
  a.waitFor(RE2("ttyd exited"), 2s);
  EXPECT_NE(a.out.find("ttyd exited (-1)"), std::string::npos) << a.out;
  EXPECT_FALSE(fs::exists(a.home + "/agents/" + std::to_string(a.port) + ".json"));
}

TEST(AgentRun, FileServicesAnswerThroughTheRouter) {
  Agent a;
  a.start();
  auto v = kelm::parse_json(runCall("GET", a.url("/api/version")).body);
  ASSERT_TRUE(v);
  for (const char* k : {"files", "git", "quick", "avatar", "upload"}) EXPECT_TRUE(v->contains(k)) << k;
  EXPECT_EQ((*v)["upload"]["max"], 20 << 20);

  // A pane in a git checkout.
  std::string repo = a.dir + "/repo";
  fs::create_directories(repo);
  ASSERT_TRUE(kelm::write_file_atomic(repo + "/README.md", "# hi\n"));
  kelm::RunOptions g;
  g.argv = {"git", "-C", repo, "init", "-q"};
  ASSERT_TRUE(kelm::run(g)->ok());
  kelm::RunOptions nw;
  nw.argv = {"tmux", "new-window", "-t", "s1", "-c", repo, "-P", "-F", "#{pane_id}"};
  nw.env = a.env();
  auto made = kelm::run(nw);
  ASSERT_TRUE(made && made->ok());
  std::string pane(made->out.substr(0, made->out.find('\n')));
  // tmux tells a pane's folder once its shell runs there: on a busy machine
  // that is a moment after new-window has answered.
  kelm::RunOptions where;
  where.argv = {"tmux", "display-message", "-p", "-t", pane, "#{pane_current_path}"};
  where.env = a.env();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    auto w = kelm::run(where);
    if (w && w->ok() && w->out.starts_with("/")) break;
  }
  std::string q = "?pane=" + pane.replace(0, 1, "%25");
  auto r = runCall("GET", a.url("/api/files/read" + q + "&path=README.md"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ((*kelm::parse_json(r.body))["root"], fs::canonical(repo).string());
  EXPECT_EQ(runCall("GET", a.url("/api/files/read" + q + "&path=.env.local")).status, 403);
  EXPECT_EQ(runCall("GET", a.url("/api/git/status" + q)).status, 200);

  EXPECT_EQ(runCall("PUT", a.url("/api/quick"), R"({"prompts":[]})").status, 428);
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(100, '\1');
  r = runCall("POST", a.url("/api/upload?name=notes.txt"), png);
  ASSERT_EQ(r.status, 200) << r.body;
  auto up = kelm::parse_json(r.body);
  EXPECT_EQ((*up)["type"], "image/png");
  EXPECT_EQ((*up)["name"], "notes.png");
  EXPECT_TRUE(std::string((*up)["path"]).starts_with(a.home + "/uploads/"));
  EXPECT_EQ(runCall("GET", a.url("/api/uploads")).status, 200);
  EXPECT_EQ(runCall("GET", a.url("/api/avatar?forge=github:github.com/nobody-seen")).status, 404);
}

TEST(AgentRun, TermSignalStopsTheShare) {
  Agent a;
  a.start();
  auto rec = kelm::read_json(a.home + "/agents/" + std::to_string(a.port) + ".json");
  ASSERT_TRUE(rec);
  int ttydPid = (*rec)["ttydPid"];
  ASSERT_EQ(kill(a.proc.pid(), SIGTERM), 0);
  EXPECT_EQ(a.exitCode(), 0);
  EXPECT_FALSE(fs::exists(a.home + "/agents/" + std::to_string(a.port) + ".json"));
  EXPECT_EQ(a.out.find("ttyd exited"), std::string::npos);
  // ttyd was told to go; once ours no more, it may linger as a zombie of
  // whatever adopted it, which counts as gone.
  auto gone = [&] {
    auto stat = kelm::read_file("/proc/" + std::to_string(ttydPid) + "/stat");
    if (!stat) return true;
    auto close = stat->rfind(')');
    return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
  };
  for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone());
}

TEST(AgentRun, ManyIdleConnectionsLeaveItAnswering) {
  // The agent inherits the usual soft limit of 1024 open files; this test
  // needs room for its own 1100 ends of the connections as well.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 2600) GTEST_SKIP() << "hard open-file limit " << rl.rlim_max;
  rl.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  kelm::raise_open_file_limit();
  Agent a;
  a.start();
  kelm::testkit::IdleConnections idle(a.port, 1100);
  ASSERT_EQ(idle.fds.size(), 1100u);
  // Every one of them accepted, not left in the queue.
  auto open = [&] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(a.proc.pid()) + "/fd")) ++n;
    return n;
  };
  for (int i = 0; i < 500 && open() < 1100; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(open(), 1100);
  auto before = kelm::testkit::cpuTime(a.proc.pid());
  kelm::http::Request r;
  r.url = a.url("/healthz");
  r.timeout = 10s;
  auto health = kelm::http::send(r);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->body, "ok");
  // A loop spinning on the idle sockets would take about all of these two
  // seconds; the agent's own polling under a sanitizer on a loaded machine
  // takes a fraction of one.
  std::this_thread::sleep_for(2s);
  EXPECT_LT(kelm::testkit::cpuTime(a.proc.pid()) - before, 1s) << "idle connections cost no CPU";
  EXPECT_EQ(idle.closedByPeer(0ms), 0);
}

TEST(AgentRun, StartFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--mux", "frob"}, "unknown multiplexer"},
      {{"--tunnel"}, "a route to the outside needs a token"},
      {{"--adopt-tunnel", "999999999", "--token", "t"}, "the tunnel to take over (pid 999999999) is not running"},
  };
  for (const auto& c : cases) {
    Agent a;
    kelm::RunOptions o;
    o.argv = {KELM_BIN, "__agent", "--port", "0"};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.env = a.env();
    auto r = kelm::run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_NE(r->err.find(c.want), std::string::npos) << r->err;
  }
}

}  // namespace

namespace {

// Unversioned kelm commands under Claude Code's twelve version-1 events: the
// agent's start brings them to version 2 with a backup and says so, records
// the update, and its agents answer shows the hooks as installed.
TEST(AgentRun, StartUpdatesOutdatedHooksUnderItsOwnHome) {
  Agent a;
  const char* events[] = {"UserPromptSubmit", "Stop",         "StopFailure",  "PermissionRequest",
                          "Notification",     "SubagentStart", "SubagentStop", "SessionStart",
                          "SessionEnd",       "TeammateIdle",  "TaskCreated",  "TaskCompleted"};
  kelm::Json hooks = kelm::Json::object();
  for (const char* e : events)
    hooks[e] = kelm::Json::array({{{"hooks", kelm::Json::array({{{"type", "command"}, {"command", "/usr/bin/kelm hook claude"}}})}}});
  std::string settings = a.dir + "/.claude/settings.json";
  fs::create_directories(a.dir + "/.claude");
  ASSERT_TRUE(kelm::write_json(settings, kelm::Json{{"hooks", hooks}}));
  a.start();
  static const RE2 line(R"(  agent watch: Claude Code hooks updated from v1 to v2 \(backup ([^)]+)\))");
  std::string bak;
  ASSERT_TRUE(a.waitFor(line, 30s, &bak)) << a.out;
  EXPECT_TRUE(bak.starts_with(settings + ".kelm-backup-")) << bak;
  EXPECT_TRUE(fs::exists(bak));
  auto text = kelm::read_file(settings);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("hook claude --hv 2"), std::string::npos);
  EXPECT_EQ(text->find("/usr/bin/kelm hook claude\""), std::string::npos);
  auto prefs = kelm::read_json(a.home + "/hooks.json");
  ASSERT_TRUE(prefs);
  EXPECT_EQ((*prefs)["consent"], true);
  EXPECT_EQ((*prefs)["lastAuto"]["changes"][0]["from"], 1);
  EXPECT_EQ((*prefs)["lastAuto"]["changes"][0]["to"], 2);
  auto r = runCall("GET", a.url("/api/agents"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = kelm::parse_json(r.body);
  ASSERT_TRUE(j) << r.body;
  EXPECT_EQ((*j)["hooks"]["claude"], true) << r.body;
  EXPECT_EQ((*j)["hookSets"]["claude"]["state"], "installed") << r.body;
}

}  // namespace

namespace {

// Runs tmux on the agent's server; whether it succeeded.
bool tmuxOK(const Agent& a, const std::vector<std::string>& args) {
  kelm::RunOptions o;
  o.argv = {"tmux"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = a.env();
  auto r = kelm::run(o);
  return r && r->ok();
}

TEST(AgentRun, ALostTmuxServerIsNoticedAndTheSessionMadeAgain) {
  Agent a;
  a.start();
  std::string pid = a.runTmux({"display-message", "-p", "#{pid}"});
  ASSERT_FALSE(pid.empty());
  // Debian's tmux 3.3a ends with a segmentation fault on a new window while
  // the global window size is manual: what a crash of the server looks like
  // (the pack's tmux carries a fix for it).
  (void)tmuxOK(a, {"set-option", "-g", "window-size", "manual"});
  (void)tmuxOK(a, {"new-window", "-d", "-t", "=s1:"});
  if (tmuxOK(a, {"has-session", "-t", "=s1"}) && a.runTmux({"display-message", "-p", "#{pid}"}) == pid) {
    // A tmux without that fault: the server is ended the hard way instead.
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  }
  EXPECT_TRUE(a.waitFor(RE2("tmux server ended unexpectedly -- making session s1 again"), 20s)) << a.out;
  EXPECT_TRUE(kelm::testkit::within([&] { return tmuxOK(a, {"has-session", "-t", "=s1"}); }, 20s));
  EXPECT_NE(a.runTmux({"display-message", "-p", "#{pid}"}), pid);
  EXPECT_EQ(a.runTmux({"show-options", "-gv", "window-size"}), "latest") << "the new server is prepared as the first was";
  auto sessions = kelm::parse_json(runCall("GET", a.url("/api/sessions")).body);
  ASSERT_TRUE(sessions && sessions->is_array());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0]["name"], "s1");
}

}  // namespace
