#include "kelm/cli/helpers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "kelm/base/subprocess.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelm;
using namespace std::chrono_literals;

struct TempHome {
  std::string path;
  TempHome() {
    std::string t = kelm::testkit::tempTemplate("kelm-helpers");
    path = mkdtemp(t.data());
    setenv("VARLITH_HOME", path.c_str(), 1);
  }
  ~TempHome() {
    unsetenv("VARLITH_HOME");
    fs::remove_all(path);
  }
};

// A loopback agent whose answers the test sets per path.
struct FakeAgent {
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::string> seen;  // method, path, token header, body
  httpd::Server server{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    std::lock_guard lk(mu);
    seen.push_back(r.method + " " + r.path + " " + r.header.get("x-varlith-token") + " " +
                   r.header.get("content-type") + " " + r.body);
    auto it = answers.find(r.path);
    if (it == answers.end()) {
      w.write_header(404);
      return;
    }
    w.write_header(it->second.first);
    w.write(it->second.second);
  }};
  FakeAgent() {
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
    server.start();
  }
  ~FakeAgent() { server.shutdown(1s); }
  state::Agent record() {
    state::Agent a;
    a.pid = 1;
    a.port = server.port();
    a.token = "tok";
    a.session = "s";
    return a;
  }
};

TEST(Helpers, Ago) {
  int64_t now = 10'000'000'000;
  struct Case {
    int64_t back;
    std::string want;
  } cases[] = {
      {499, "0s ago"},          {500, "1s ago"},         {89'000, "1m ago"},     {90'000, "2m ago"},
      {3'599'000, "60m ago"},   {3'600'000, "1h ago"},   {86'399'000, "24h ago"}, {86'400'000, "1d ago"},
      {-5'000, "0s ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::agoAt(now - c.back, now), c.want) << c.back;
  EXPECT_EQ(cli::agoAt(0, now), std::to_string((now / 1000 + 43200) / 86400) + "d ago");
}

TEST(Helpers, UnwellLine) {
  std::string red = "\x1b[31m", yellow = "\x1b[33m", reset = "\x1b[0m";
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"at":0,"mux":"gone"})", ""},
      {R"({"at":5,"mux":"gone","memory":{"level":"critical"}})",
       red + "the multiplexer stopped answering — the sessions are gone, and a new one starts on the next `kelm`" +
           reset},
      {R"({"at":5,"mux":"ok","memory":{"level":"critical"},"note":"90 MB of memory left"})",
       red + "this machine is nearly out of memory (90 MB of memory left) — sessions can be killed without warning" +
           reset},
      {R"({"at":5,"mux":"ok","memory":{"level":"warn"},"ptys":{"max":10,"used":10,"full":true,"level":"critical"}})",
       red + "this machine is out of terminals (no free pty: terminals cannot open) — new windows and connections "
             "fail until some close" +
           reset},
      {R"({"at":5,"mux":"ok","memory":{"level":"warn"},"note":"n"})", yellow + "this machine is low on memory (n)" + reset},
      {R"({"at":5,"mux":"ok","memory":{"level":"ok"},"ptys":{"max":4096,"used":3900,"level":"warn"}})",
       yellow + "this machine is running low on terminals (3900 of 4096 ptys in use)" + reset},
      {R"({"at":5,"mux":"ok","level":"warn","note":"n"})", yellow + "this machine is low on memory (n)" + reset},
      {R"({"at":5,"mux":"ok","level":"ok"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::unwellLine(*parse_json(c.json)), c.want) << c.json;
}

TEST(Helpers, LostInLog) {
  TempHome h;
  std::string log = h.path + "/agent.log";
  std::string url = "https://a.trycloudflare.com";
  EXPECT_FALSE(cli::lostInLog(log, url));  // unreadable
  struct Case {
    std::string text;
    bool lost;
  } cases[] = {
      {"tunnel up " + url + "\n", false},
      {url + "\n  no tunnel -- serving locally only for now; trying again shortly\n", true},
      {"  no tunnel -- serving locally only for now\n" + url + "\n", false},
      {"no tunnel, serving locally only\n", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(log, c.text));
    EXPECT_EQ(cli::lostInLog(log, url), c.lost) << c.text;
  }
}

TEST(Helpers, ApiCalls) {
  FakeAgent f;
  f.answers["/api/broken"] = {500, R"({"error":"no"})"};
  f.answers["/api/fine"] = {200, R"({"a":1})"};
  f.answers["/api/route"] = {400, R"({"error":"this machine is not on a tailnet"})"};
  state::Agent a = f.record();
  Json out;
  EXPECT_FALSE(cli::api(a, "GET", "/api/broken", &out));
  EXPECT_EQ(out["error"], "no");
  EXPECT_TRUE(cli::api(a, "GET", "/api/fine", &out));
  EXPECT_EQ(out["a"], 1);
  EXPECT_FALSE(cli::api(a, "GET", "/api/missing", nullptr));

  Json body{{"mode", "tailscale"}};
  auto r = cli::apiJSON(a, "PUT", "/api/route", &body, &out);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(out["error"], "this machine is not on a tailnet");
  r = cli::apiJSON(a, "DELETE", "/api/relay", nullptr, nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.answered);  // 404: an agent that does not know the path
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.seen[3], "PUT /api/route tok application/json {\"mode\":\"tailscale\"}\n");

  state::Agent gone = a;
  gone.port = 1;
  EXPECT_FALSE(cli::api(gone, "GET", "/api/fine", nullptr));
  EXPECT_FALSE(cli::apiJSON(gone, "GET", "/api/fine", nullptr, nullptr).answered);
}

TEST(Helpers, LiveTunnel) {
  TempHome h;
  FakeAgent f;
  state::Agent a = f.record();
  struct Case {
    std::string answer, note;
  } cases[] = {
      {R"({"state":"off"})", ""},
      {R"({"state":"unreachable","url":"https://u.trycloudflare.com"})",
       "tunnel unreachable -- https://u.trycloudflare.com does not answer from outside; kelm restart for a new one"},
      {R"({"state":"connecting"})", "tunnel down -- reconnecting"},
      {R"({"state":"down"})", "tunnel down -- reconnecting"},
  };
  for (const auto& c : cases) {
    f.answers["/api/tunnel"] = {200, c.answer};
    EXPECT_EQ(cli::liveTunnel(a), c.note) << c.answer;
  }
  EXPECT_FALSE(state::Read());

  // A new address the agent reports goes into the record.
  f.answers["/api/tunnel"] = {200, R"({"state":"up","url":"https://n.trycloudflare.com","pid":4242})"};
  EXPECT_EQ(cli::liveTunnel(a), "");
  EXPECT_EQ(a.url, "https://n.trycloudflare.com");
  EXPECT_EQ(a.tunnelPid, 4242);
  ASSERT_TRUE(state::Read());
  EXPECT_EQ(state::Read()->url, "https://n.trycloudflare.com");

  // An agent too old to report: the address is found late in its log.
  state::Clear();
  f.answers.erase("/api/tunnel");
  state::Agent old = f.record();
  ASSERT_TRUE(write_file_atomic(cli::logFile(), "starting\nrelay url: https://r.example:8443\n"));
  EXPECT_EQ(cli::liveTunnel(old), "");
  EXPECT_EQ(old.url, "https://r.example:8443");
  EXPECT_EQ(state::Read()->url, "https://r.example:8443");
  // ... and lost again after it.
  ASSERT_TRUE(write_file_atomic(cli::logFile(), "relay url: https://r.example:8443\n"
                                                "  no tunnel -- serving locally only for now; trying again shortly\n"));
  EXPECT_EQ(cli::liveTunnel(old), "tunnel down -- this agent does not reconnect; kelm exit, then kelm, for a new one");

  EXPECT_EQ(cli::tunnelHeader(old, "n"), "\n  \x1b[33mn\x1b[0m\n");
  EXPECT_EQ(cli::tunnelHeader(old, ""), "\n  \x1b[2mtunnel\x1b[0m https://r.example:8443\n");
  EXPECT_EQ(cli::tunnelHeader(f.record(), ""), "");
}

TEST(Helpers, SignedOutNoticeShowsOnce) {
  TempHome h;
  EXPECT_EQ(cli::signedOutNotice(), "");
  ASSERT_TRUE(write_file_atomic(h.path + "/signed-out", "2026-03-07T09:05:00Z\n"));
  std::string n = cli::signedOutNotice();
  EXPECT_TRUE(n.starts_with("\n  \x1b[33mthis machine was taken off the account\x1b[0m \x1b[2m(7 Mar ")) << n;
  EXPECT_TRUE(n.ends_with("\x1b[36mkelm login\x1b[0m to put it back on the account.\n\n"));
  EXPECT_EQ(cli::signedOutNotice(), "");
}

TEST(Helpers, GoneAndStop) {
  EXPECT_TRUE(cli::gone(0, 0ms));
  RunOptions o;
  o.argv = {"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"};
  auto p = start(o);
  ASSERT_TRUE(p);
  int pid = p->pid();
  std::this_thread::sleep_for(200ms);  // the trap is set
  EXPECT_FALSE(cli::gone(pid, 100ms));
  // Not the process the caller means: left alone.
  cli::stopPID(pid, [](int) { return false; });
  EXPECT_EQ(::kill(pid, 0), 0);
  // Reap it as it dies, so that it counts as gone.
  std::thread reaper([&] { p->wait(); });
  auto t0 = std::chrono::steady_clock::now();
  cli::stopPID(pid, [](int) { return true; });
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  reaper.join();
  EXPECT_TRUE(cli::gone(pid, 0ms));
}

TEST(Helpers, LogoNeedsAWideTerminal) {
  // The tests' standard output is no terminal.
  if (!isatty(STDOUT_FILENO)) {
    EXPECT_FALSE(cli::logo());
  }
}

}  // namespace
