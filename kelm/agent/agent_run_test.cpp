// The background agent as a whole program: real tmux on a private socket
// folder, our ttyd, real loopback HTTP.
#include <gtest/gtest.h>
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
#include "kelm/testkit/load.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Agent {
  std::string dir, home, tmux;
  kelm::Process proc;
  std::string out;  // everything the agent printed so far
  int port = 0;

  Agent() {
    char t[] = "/tmp/kelm-agentrun-XXXXXX";
    dir = mkdtemp(t);
    home = dir + "/home";
    tmux = dir + "/tmux";
    fs::create_directories(tmux);
  }
  ~Agent() {
    proc.kill(SIGKILL);
    proc.wait();
    kelm::RunOptions o;
    o.argv = {"tmux", "kill-server"};
    o.env = env();
    (void)kelm::run(o);
    fs::remove_all(dir);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"VARLITH_HOME", home}, {"TMUX_TMPDIR", tmux}, {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt},
            {"VARLITH_TOKEN", std::nullopt}};
  }
  // Reads output until the pattern matches or the time runs out.
  bool waitFor(const RE2& re, std::chrono::milliseconds limit, std::string* capture = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (capture ? RE2::PartialMatch(out, re, capture) : RE2::PartialMatch(out, re)) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{proc.output_fd(), POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(proc.output_fd(), buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, std::size_t(n));
    }
  }
  void start(std::vector<std::string> extra = {}) {
    kelm::RunOptions o;
    o.argv = {KELM_BIN, "__agent", "--port", "0", "--session", "s1"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env = env();
    o.dir = dir;
    auto p = kelm::start(o);
    ASSERT_TRUE(p) << p.error().message();
    proc = std::move(*p);
    std::string port_text;
    static const RE2 web(R"(web\s+http://127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(waitFor(web, 30s, &port_text)) << out;
    port = std::stoi(port_text);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  int exitCode() {
    int st = proc.wait();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

kelm::http::Response call(const std::string& method, const std::string& url, const std::string& body = "",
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

  auto v = call("GET", a.url("/api/version"));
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

  EXPECT_EQ(call("GET", a.url("/healthz")).body, "ok");
  auto made = call("POST", a.url("/api/sessions"), R"({"name":"w1"})");
  EXPECT_EQ(made.body, "{\"ok\":true,\"name\":\"w1\"}\n");
  kelm::RunOptions has;
  has.argv = {"tmux", "has-session", "-t", "=w1"};
  has.env = a.env();
  EXPECT_EQ(kelm::run(has)->exit_code, 0);
  auto bad = call("POST", a.url("/api/sessions"), R"({"name":"a b"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"name must match [A-Za-z0-9_-]{1,64}\"}\n");
  EXPECT_EQ(call("PUT", a.url("/api/sessions")).status, 405);

  // Without a token only loopback names are served, and no page of another site changes anything.
  EXPECT_EQ(call("GET", a.url("/api/version"), "", {{"Host", "evil.example:80"}}).status, 403);
  auto cross = call("POST", a.url("/api/sessions"), R"({"name":"w2"})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "cross-origin");

  ASSERT_EQ(kill(ttydPid, SIGKILL), 0);
  EXPECT_EQ(a.exitCode(), 0);
  a.waitFor(RE2("ttyd exited"), 2s);
  EXPECT_NE(a.out.find("ttyd exited (-1)"), std::string::npos) << a.out;
  EXPECT_FALSE(fs::exists(a.home + "/agents/" + std::to_string(a.port) + ".json"));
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
  std::this_thread::sleep_for(1s);
  EXPECT_LT(kelm::testkit::cpuTime(a.proc.pid()) - before, 300ms) << "idle connections cost no CPU";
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
