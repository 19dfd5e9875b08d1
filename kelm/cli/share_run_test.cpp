// Starting, showing and stopping a share as a user does it: the real kelm
// program, a real agent on real tmux (private socket folder), loopback HTTP.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Share {
  std::string dir, home, tmux;
  std::vector<kelm::Process> fakes;

  Share() {
    std::string t = kelm::testkit::tempTemplate("kelm-share");
    dir = mkdtemp(t.data());
    home = dir + "/home";
    tmux = dir + "/tmux";
    fs::create_directories(tmux);
  }
  ~Share() {
    // Whatever a test left running: the agent of the record, then tmux.
    if (auto a = kelm::read_json(home + "/agent.json"); a && a->contains("pid")) {
      int pid = (*a)["pid"];
      kelm::testkit::signalIfEnvHas(pid, "VARLITH_HOME=" + home);
    }
    for (auto& f : fakes) {
      f.kill(SIGKILL);
      f.wait();
    }
    kelm::RunOptions o;
    o.argv = {"tmux", "kill-server"};
    o.env = env();
    (void)kelm::run(o);
    kelm::testkit::endTmuxServers(tmux);
    fs::remove_all(dir);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e = {
        {"VARLITH_HOME", home},          {"TMUX_TMPDIR", tmux},        {"TMUX", std::nullopt},
        {"TMUX_PANE", std::nullopt},     {"VARLITH_TOKEN", std::nullopt}, {"VARLITH_QR_DIRECT", std::nullopt},
        {"KELM_RELAY_TOKEN", std::nullopt}, {"HOME", dir}};
    // The agent updates outdated hooks at every start: only under this HOME.
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "PI_CODING_AGENT_DIR", "KIMI_CODE_HOME",
                          "QWEN_HOME"})
      e[v] = std::nullopt;
    return e;
  }
  kelm::RunResult kelm_(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {}) {
    kelm::RunOptions o;
    o.argv = {KELM_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env();
    for (auto& [k, v] : extra) o.env[k] = v;
    o.input = "";
    o.dir = dir;
    o.timeout = 90s;
    auto r = kelm::run(o);
    EXPECT_TRUE(r);
    return r ? *r : kelm::RunResult{};
  }
  kelm::Json record() const { return kelm::read_json(home + "/agent.json").value_or(kelm::Json()); }
  // kelm started in the share's folder without waiting for it.
  kelm::Process begin(std::vector<std::string> args) const {
    kelm::RunOptions o;
    o.argv = {KELM_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env();
    o.dir = dir;
    auto p = kelm::start(o);
    EXPECT_TRUE(p);
    return p ? std::move(*p) : kelm::Process();
  }
  // A stand-in agent answering from files in its own folder; its pid, port and token.
  struct Fake {
    int pid = 0, port = 0;
    std::string token = "0123456789abcdef0123456789abcdef", dir;
  };
  Fake fakeAgent(const std::map<std::string, std::string>& answers, bool ignoreTerm = false) {
    Fake f;
    f.dir = dir + "/fake" + std::to_string(fakes.size());
    fs::create_directories(f.dir);
    for (auto& [name, body] : answers) EXPECT_TRUE(kelm::write_file_atomic(f.dir + "/" + name, body));
    if (ignoreTerm) {
      EXPECT_TRUE(kelm::write_file_atomic(f.dir + "/ignore-term", ""));
    }
    kelm::RunOptions o;
    o.argv = {FAKE_AGENT, "__agent", f.dir};
    o.env = {{"VARLITH_TOKEN", f.token}};
    auto p = kelm::start(o);
    EXPECT_TRUE(p);
    f.pid = p->pid();
    fakes.push_back(std::move(*p));
    EXPECT_TRUE(kelm::testkit::eventually([&] { return fs::exists(f.dir + "/port"); })) << "the fake agent wrote no port";
    f.port = std::stoi(kelm::read_file(f.dir + "/port").value_or("0"));
    return f;
  }
  void writeRecord(const Fake& f, const std::string& url = "") {
    kelm::Json j;
    j["pid"] = f.pid;
    j["port"] = f.port;
    j["token"] = f.token;
    if (!url.empty()) j["url"] = url;
    j["session"] = "work";
    j["startedAt"] = 1;
    fs::create_directories(home);
    ASSERT_TRUE(kelm::write_json(home + "/agent.json", j, 0600));
  }
  // Whether the fake ended (it is our child, so it must be reaped to tell).
  bool fakeEnded(std::size_t i, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(fakes[i].pid(), nullptr, WNOHANG) == fakes[i].pid()) {
        fakes.erase(fakes.begin() + std::ptrdiff_t(i));
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// What a started kelm wrote, and its wait status once it ended.
std::pair<std::string, int> finish(kelm::Process& p) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p.output_fd(), buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  return {out, p.wait()};
}

int portOf(const std::string& out) {
  static const RE2 local(R"(local\x1b\[0m  http://127\.0\.0\.1:(\d+))");
  int port = 0;
  RE2::PartialMatch(out, local, &port);
  return port;
}

std::string cmdline(int pid) {
  std::string s = kelm::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

TEST(ShareRun, StartShowStop) {
  Share s;
  auto first = s.kelm_({"--no-tunnel", "--session", "work"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  int port = portOf(first.out);
  ASSERT_GT(port, 0) << first.out;
  EXPECT_NE(first.out.find("  \x1b[1mvarlith\x1b[0m \x1b[2m·\x1b[0m session \x1b[36mwork\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(first.out.find("\x1b[33mno tunnel\x1b[0m \x1b[2m— reachable on this machine only\x1b[0m"),
            std::string::npos);
  EXPECT_NE(first.out.find("\x1b[2mkelm exit\x1b[0m    stop sharing\n"), std::string::npos);
  EXPECT_EQ(first.out.find("token"), std::string::npos);  // no token without a public address
  EXPECT_NE(first.err.find("kelm sends anonymous usage"), std::string::npos);

  auto rec = s.record();
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "token", "session", "startedAt", "runtime", "version"}));
  EXPECT_EQ(rec["port"], port);
  EXPECT_EQ(rec["session"], "work");
  std::string token = rec["token"];
  EXPECT_TRUE(RE2::FullMatch(token, "[0-9a-f]{32}")) << token;
  int pid = rec["pid"];
  struct stat st {};
  ASSERT_EQ(stat((s.home + "/agent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((s.home + "/agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The token is in neither the agent's command line nor its log.
  // The agent binds a port of the system's choosing and names it in its record.
  EXPECT_NE(cmdline(pid).find("__agent --session work --port 0"), std::string::npos);
  EXPECT_EQ(cmdline(pid).find(token), std::string::npos);
  EXPECT_EQ(kelm::read_file(s.home + "/agent.log").value_or("").find(token), std::string::npos);
  EXPECT_FALSE(fs::exists(s.home + "/starting"));

  // A second kelm shows the same share and starts nothing; the notice is not repeated.
  auto again = s.kelm_({});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(portOf(again.out), port);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(s.record()["pid"], pid);
  EXPECT_EQ(std::distance(fs::directory_iterator(s.home + "/agents"), fs::directory_iterator()), 1);

  auto url = s.kelm_({"url"});
  EXPECT_EQ(url.exit_code, 1);
  EXPECT_EQ(url.out, "");
  EXPECT_EQ(url.err, "not sharing publicly -- started with --no-tunnel\n  local  http://127.0.0.1:" +
                         std::to_string(port) + "\n");

  // With a public address on record, a pipe gets exactly the join link.
  auto withURL = rec;
  withURL["url"] = "https://blue-sky-42.trycloudflare.com";
  ASSERT_TRUE(kelm::write_json(s.home + "/agent.json", withURL, 0600));
  url = s.kelm_({"url"});
  EXPECT_EQ(url.exit_code, 0) << url.err;
  EXPECT_EQ(url.out, "https://blue-sky-42.trycloudflare.com/?k=" + token + "\n");
  auto shown = s.kelm_({});
  EXPECT_NE(shown.out.find("\x1b[2mtoken\x1b[0m  " + token), std::string::npos);
  EXPECT_NE(shown.out.find("scan, or open this once:"), std::string::npos);
  EXPECT_NE(shown.out.find("https://varlith.link/j#https://blue-sky-42.trycloudflare.com/?k=" + token),
            std::string::npos);

  auto stopped = s.kelm_({"exit"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "\n  \x1b[2mstopped\x1b[0m\n\n");
  EXPECT_FALSE(fs::exists(s.home + "/agent.json"));
  EXPECT_TRUE(fs::exists(s.home + "/stopped"));
  auto bye = kelm::read_json(s.home + "/goodbye.json");
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["pid"], pid);
  EXPECT_EQ((*bye)["reason"], "stop");
  EXPECT_EQ((*bye)["detail"], "kelm stop");
  ASSERT_EQ(stat((s.home + "/goodbye.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The agent's own stop sequence can take seconds on a loaded machine.
  for (int i = 0; i < 750 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0) << "agent " << pid << " still runs";

  auto twice = s.kelm_({"stop"});
  EXPECT_EQ(twice.exit_code, 0);
  EXPECT_EQ(twice.out, "\x1b[2m  not sharing\x1b[0m\n");

  // A new start clears the stopped marker.
  auto restart = s.kelm_({"--no-tunnel"});
  EXPECT_EQ(restart.exit_code, 0);
  EXPECT_FALSE(fs::exists(s.home + "/stopped"));
  EXPECT_EQ(s.record()["session"], "default");
  EXPECT_EQ(s.kelm_({"exit"}).exit_code, 0);
}

TEST(ShareRun, StartFailures) {
  Share s;
  auto mux = s.kelm_({"--no-tunnel", "--mux", "frob"});
  EXPECT_EQ(mux.exit_code, 1);
  EXPECT_TRUE(mux.err.starts_with("  ")) << mux.err;
  EXPECT_FALSE(fs::exists(s.home + "/agents"));

  // A record that cannot be written is a failed start: no join screen, and
  // the agent that nothing could find again is stopped.
  fs::create_directories(s.home + "/agent.json/in-the-way");
  auto unwritable = s.kelm_({"--no-tunnel"});
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_NE(unwritable.err.find("  could not write " + s.home + "/agent.json: "), std::string::npos)
      << unwritable.err;
  EXPECT_EQ(unwritable.out.find("local"), std::string::npos);
  EXPECT_TRUE(fs::exists(s.home + "/starting"));
  EXPECT_TRUE(kelm::testkit::eventually([&] { return !fs::exists(s.home + "/agents") || fs::is_empty(s.home + "/agents"); }));
}

TEST(ShareRun, TwoStartsAtOnceMakeOneShare) {
  Share s;
  std::vector<kelm::Process> starts;
  for (int i = 0; i < 2; ++i) starts.push_back(s.begin({"--no-tunnel", "--session", "both"}));
  std::vector<int> ports;
  for (auto& p : starts) {
    auto [out, st] = finish(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    ports.push_back(portOf(out));
  }
  EXPECT_GT(ports[0], 0);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(std::distance(fs::directory_iterator(s.home + "/agents"), fs::directory_iterator()), 1);
  EXPECT_EQ(s.kelm_({"exit"}).exit_code, 0);
}

// Takes loopback ports as a busy machine does: binds port 0 over and over and
// holds thousands, letting the oldest go as it takes new ones, so that a port
// someone found free and let go of is soon someone else's.
class PortHog {
 public:
  explicit PortHog(std::size_t hold)
      : loop_([hold](std::stop_token stop) {
          std::deque<int> held;
          for (unsigned n = 0; !stop.stop_requested(); ++n) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
              held.push_back(s);
            else if (s >= 0)
              ::close(s);
            // Out of descriptors, it gives one back.
            if (s < 0 && !held.empty()) {
              ::close(held.front());
              held.pop_front();
            }
            for (; held.size() > hold; held.pop_front()) ::close(held.front());
            if (n % 64 == 0) std::this_thread::sleep_for(1ms);
          }
          for (int s : held) ::close(s);
        }) {}

 private:
  std::jthread loop_;
};

TEST(ShareRun, ManySharesAtOnceBesideAProcessTakingPorts) {
  std::size_t limit = kelm::raise_open_file_limit();
  PortHog hog(std::min<std::size_t>(8000, limit > 1024 ? limit - 512 : 512));
  std::vector<std::unique_ptr<Share>> shares;
  std::vector<kelm::Process> starts;
  for (int i = 0; i < 6; ++i)
    starts.push_back(shares.emplace_back(std::make_unique<Share>())->begin({"--no-tunnel", "--session", "busy"}));
  for (std::size_t i = 0; i < starts.size(); ++i) {
    auto [out, st] = finish(starts[i]);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    int port = portOf(out);
    EXPECT_EQ(shares[i]->record()["port"], port);
    auto version = kelm::testkit::call("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/version", "",
                                       {{"x-varlith-token", shares[i]->record()["token"].get<std::string>()}});
    EXPECT_EQ(version.status, 200) << out;
  }
  for (auto& s : shares) EXPECT_EQ(s->kelm_({"exit"}).exit_code, 0);
}

TEST(ShareRun, UrlOnATerminalDrawsTheCode) {
  Share s;
  auto f = s.fakeAgent({{"GET_api_tunnel.json", R"({"state":"up","url":"https://a-b.trycloudflare.com"})"}});
  s.writeRecord(f, "https://a-b.trycloudflare.com");
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  kelm::RunOptions o;
  o.argv = {KELM_BIN, "url"};
  o.env = s.env();
  o.env["VARLITH_QR_DIRECT"] = "1";
  o.output_fd = slave;
  auto p = kelm::start(o);
  ASSERT_TRUE(p);
  ::close(slave);
  std::string out;
  char buf[4096];
  while (true) {
    pollfd pf{master, POLLIN, 0};
    if (::poll(&pf, 1, 10000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  int st = p->wait();
  ::close(master);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  std::erase(out, '\r');
  std::string link = "https://a-b.trycloudflare.com/?k=" + f.token;
  ASSERT_TRUE(out.starts_with("\n  \x1b[36m" + link + "\x1b[0m\n\n")) << out;
  // The code's rows: white on black, n + 4 cells wide, (n + 5) / 2 of them.
  std::vector<std::string> rows;
  std::size_t at = 0;
  while ((at = out.find("  \x1b[47m\x1b[30m", at)) != std::string::npos) {
    auto end = out.find("\x1b[0m\n", at);
    rows.push_back(out.substr(at + 12, end - at - 12));
    at = end;
  }
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(out.ends_with("\x1b[0m\n\n"));
  std::size_t cells = 0;
  for (std::size_t i = 0; i < rows[0].size(); ++i)
    if ((static_cast<unsigned char>(rows[0][i]) & 0xC0) != 0x80) ++cells;
  std::size_t n = cells - 4;
  EXPECT_EQ(rows.size(), (n + 5) / 2);
  EXPECT_EQ(n % 2, 1u);
}

TEST(ShareRun, ExitRefusesWhileTerminalsAreConnected) {
  Share s;
  auto f = s.fakeAgent({{"GET_api_clients.json",
                         R"([{"id":"c1","session":"work","client":"ab12","since":1,"address":"10.0.0.7",)"
                         R"("device":"","userAgent":"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Safari/604.1"}])"},
                        {"GET_api_tunnel.json", R"({"state":"off"})"}});
  s.writeRecord(f);
  auto refused = s.kelm_({"exit"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.out.starts_with("\n  \x1b[33m1 terminal still connected\x1b[0m\n\n  \x1b[2mID")) << refused.out;
  EXPECT_NE(refused.out.find("  c1        work                iPhone · Safari           \x1b[32mtmux    \x1b[0m"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(refused.out.ends_with("\x1b[2m10.0.0.7\x1b[0m\n  \x1b[2mkelm exit --force\x1b[0m to stop anyway\n\n"))
      << refused.out;
  EXPECT_TRUE(fs::exists(s.home + "/agent.json"));
  EXPECT_FALSE(fs::exists(s.home + "/goodbye.json"));

  auto forced = s.kelm_({"exit", "-f"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_TRUE(s.fakeEnded(0, 3s));
  EXPECT_FALSE(fs::exists(s.home + "/agent.json"));
  EXPECT_EQ((*kelm::read_json(s.home + "/goodbye.json"))["pid"], f.pid);
}

TEST(ShareRun, ExitKillsAnAgentThatIgnoresTerm) {
  Share s;
  auto f = s.fakeAgent({}, true);
  s.writeRecord(f);
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.kelm_({"exit", "--force"});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(s.fakeEnded(0, 2s));
  EXPECT_GE(took, 1900ms);
}

TEST(ShareRun, ExitStopsAgentsKnownOnlyByTheirRecord) {
  Share s;
  auto f = s.fakeAgent({});
  fs::create_directories(s.home + "/agents");
  kelm::Json rec{{"pid", f.pid}, {"port", f.port}, {"session", "x"}, {"startedAt", 1}};
  ASSERT_TRUE(kelm::write_file_atomic(s.home + "/agents/" + std::to_string(f.port) + ".json", rec.dump(2)));
  // A record whose pid now belongs to something that is no agent is stale.
  kelm::RunOptions o;
  o.argv = {"sleep", "30"};
  auto other = kelm::start(o);
  ASSERT_TRUE(other);
  kelm::Json stale{{"pid", other->pid()}, {"port", 1}, {"session", "y"}, {"startedAt", 1}};
  ASSERT_TRUE(kelm::write_file_atomic(s.home + "/agents/1.json", stale.dump(2)));
  auto r = s.kelm_({"exit"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\n  \x1b[2mstopped 1 agent no longer on record\x1b[0m\n\n");
  EXPECT_TRUE(s.fakeEnded(0, 3s));
  EXPECT_EQ(::kill(other->pid(), 0), 0);  // never signalled
  EXPECT_FALSE(fs::exists(s.home + "/agents/1.json"));
  EXPECT_TRUE(fs::exists(s.home + "/stopped"));
  other->kill(SIGKILL);
  other->wait();
}

// The start waits for a route that is coming, and not for one that cannot:
// none to run, or a child that ended, is the same local share at once as a
// route that never gave its address in the whole wait.
TEST(ShareRun, StartWaitsOnlyForARouteThatCanComeUp) {
  if (kelm::look_path("cloudflared")) GTEST_SKIP() << "cloudflared is installed here";
  Share s;
  std::string bin = s.dir + "/bin";
  fs::create_directories(bin);
  const char* path = std::getenv("PATH");
  std::map<std::string, std::optional<std::string>> env = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}};
  // Answers as a quick tunnel does, after the given pause.
  auto slow = [](int seconds) {
    return "#!/bin/sh\nsleep " + std::to_string(seconds) +
           "\necho 'INF |  Your quick Tunnel has been created! Visit it at:  |'\n"
           "echo 'INF |  https://kelm-start-'$$'.trycloudflare.com  |'\nexec sleep 600\n";
  };
  struct Case {
    std::string name, script;
    bool url;
  } cases[] = {
      {"no route program", "", false},
      {"a route child that ends", "#!/bin/sh\necho 'ERR failed to reach the edge' >&2\nexit 1\n", false},
      {"a route that is starting", slow(3), true},
  };
  const std::string local = "\x1b[33m  tunnel did not come up — sharing locally only\x1b[0m\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin + "/cloudflared");
    if (!c.script.empty()) {
      ASSERT_TRUE(kelm::write_file_atomic(bin + "/cloudflared", c.script, 0755));
    }
    auto began = std::chrono::steady_clock::now();
    auto r = s.kelm_({"--session", "work"}, env);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto rec = s.record();
    if (c.url) {
      EXPECT_TRUE(RE2::FullMatch(rec.value("url", ""), R"(https://kelm-start-\d+\.trycloudflare\.com)")) << rec.dump();
      EXPECT_EQ(r.err.find(local), std::string::npos) << r.err;
    } else {
      EXPECT_FALSE(rec.contains("url")) << rec.dump();
      EXPECT_NE(r.err.find(local), std::string::npos) << r.err;
      // Well short of the 25 s a route is given to show its address.
      EXPECT_LT(took, 20s);
    }
    EXPECT_EQ(s.kelm_({"exit"}, env).exit_code, 0);
  }
}

TEST(ShareRun, RouteWords) {
  Share s;
  auto bad = s.kelm_({"route", "Tailscale"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "  no route \"Tailscale\": tailscale, cloudflare, relay or cloud\n\n");
  EXPECT_TRUE(bad.out.starts_with("kelm route                       which way this machine is reached, and the others\n"));
  auto cloud = s.kelm_({"route", "cloud"});
  EXPECT_EQ(cloud.exit_code, 1);
  EXPECT_EQ(cloud.err, "  varlith cloud comes with Premium, which is not available yet\n");
  auto relay = s.kelm_({"route", "relay"});
  EXPECT_EQ(relay.err, "  no relay set yet: kelm relay set <host> --token <token>\n");
  auto cf = s.kelm_({"route", "cloudflare"});
  EXPECT_EQ(cf.exit_code, 0);
  EXPECT_EQ(cf.out, "  saved; a Cloudflare quick tunnel from the next start (kelm restart)\n");
  EXPECT_EQ(kelm::read_file(s.home + "/route.json").value_or(""), "{\"mode\":\"cloudflare\"}\n");

  auto shown = s.kelm_({"route"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_TRUE(shown.out.starts_with("  \x1b[2mvia\x1b[0m      a Cloudflare quick tunnel\n\n")) << shown.out;
  EXPECT_NE(shown.out.find("  \x1b[36m●\x1b[0m cloudflare  \x1b[2m"), std::string::npos);
  EXPECT_NE(shown.out.find("  \x1b[2m·\x1b[0m cloud       \x1b[2mvarlith cloud"), std::string::npos);

  // A relay token as an argument is taken, with a warning; the check then fails.
  auto set = s.kelm_({"relay", "set", "http://127.0.0.1:1", "--token", "secret"});
  EXPECT_EQ(set.exit_code, 1);
  EXPECT_NE(set.err.find("stays in the shell's history"), std::string::npos);
  EXPECT_NE(set.err.find("  could not reach the relay at http://127.0.0.1:1: "), std::string::npos) << set.err;
  EXPECT_EQ(set.out.find("secret"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.home + "/relay.json"));

  auto child = s.kelm_({"__relay", "--to", "127.0.0.1:1"});
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_EQ(child.err, "relay: no relay set (kelm relay set)\n");
  auto ts = s.kelm_({"__tailscale"});
  EXPECT_EQ(ts.exit_code, 1);
  EXPECT_EQ(ts.err, "tailscale: --to <host:port>\n");
}

}  // namespace
