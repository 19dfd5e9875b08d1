// status, ls, attach, set and ptys as a user runs them: the real kelm program,
// a real agent on real tmux (private socket folder), real terminals, and a
// second agent standing in for another machine of the account.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/fake_account.hpp"
#include "kelm/testkit/share.hpp"
#include "kelm/testkit/testkit.hpp"

extern char** environ;

namespace {

using namespace kelm;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

RunResult kelm_(const Env& env, std::vector<std::string> args, std::optional<std::string> input = "") {
  RunOptions o;
  o.argv = {KELM_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.input = std::move(input);
  o.timeout = 60s;
  auto r = run(o);
  EXPECT_TRUE(r);
  return r ? *r : RunResult{};
}

// A share of this machine: a real agent with its record in agent.json.
struct CommandsShare : testkit::Share {
  CommandsShare() : testkit::Share(KELM_BIN) {}
};

// kelm on a terminal of its own (a pty), typed at and read from.
struct OnTerminal {
  int master = -1;
  pid_t pid = -1;
  std::string out;
  OnTerminal(const Env& env, std::vector<std::string> args) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      std::string name = v.substr(0, v.find('='));
      if (!env.contains(name)) vars.push_back(v);
    }
    for (const auto& [k, v] : env)
      if (v) vars.push_back(k + "=" + *v);
    args.insert(args.begin(), KELM_BIN);
    winsize ws{30, 100, 0, 0};
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& v : vars) envp.push_back(v.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  void type(std::string_view s) { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
  bool readUntil(const std::string& want, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return out.find(want) != std::string::npos;
      out.append(buf, std::size_t(n));
    }
    return true;
  }
  // The exit code once kelm has ended, reading what it prints meanwhile.
  int exitWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        readUntil("\x01never", 200ms);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      readUntil("\x01never", 50ms);
    }
    return -2;
  }
};

TEST(CommandsRun, StatusWithoutAndWithAShare) {
  testkit::TempHome home("kelm-status");
  auto idle = kelm_({{"VARLITH_HOME", home.path}}, {"status"});
  EXPECT_EQ(idle.exit_code, 0);
  EXPECT_NE(idle.out.find("  terminals    "), std::string::npos) << idle.out;
  EXPECT_NE(idle.out.find("  multiplexer  \x1b[2mnot sharing\x1b[0m\n"), std::string::npos) << idle.out;
  EXPECT_NE(idle.out.find("  uploads      0 B in 0 files"), std::string::npos) << idle.out;

  CommandsShare s;
  // The agent's first health sample comes a moment after its start; until
  // then status has no word on the multiplexer.
  RunResult r;
  EXPECT_TRUE(testkit::eventually([&] {
    r = kelm_(s.env(), {"status", "--exact"});
    return r.out.find("  multiplexer  ") != std::string::npos;
  })) << r.out;
  EXPECT_EQ(r.exit_code, 0);
  for (const char* want : {"  terminals    ", "  memory       ", "  multiplexer  answering  \x1b[32mok\x1b[0m\n",
                           "  uploads      ", "kept until removed\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

TEST(CommandsRun, LsPlainAndAttachHere) {
  CommandsShare s;
  ASSERT_TRUE(s.tmux({"new-session", "-d", "-s", "aaa"}).ok());
  ASSERT_TRUE(s.tmux({"new-window", "-d", "-t", "work:3"}).ok());
  auto ls = kelm_(s.env(), {"ls", "--plain"});
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  auto shared = ls.out.find("\n  \x1b[36m*\x1b[0m work ");
  auto other = ls.out.find("\n    aaa ");
  ASSERT_NE(shared, std::string::npos) << ls.out;
  ASSERT_NE(other, std::string::npos) << ls.out;
  EXPECT_LT(shared, other);

  auto bad = kelm_(s.env(), {"attach", "a b"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "  not a session name: a b\n");
  auto window = kelm_(s.env(), {"attach", "--window", "x"});
  EXPECT_EQ(window.exit_code, 1);
  EXPECT_EQ(window.err, "  --window takes a window number: x\n");

  // On a real terminal the client opens on window 3 of its own view.
  OnTerminal t(s.env(), {"attach", "--window", "3"});
  // The agent's own control clients are listed too; ours is on the view for "local".
  std::string clients;
  ASSERT_TRUE(kelm::testkit::within([&] {
    clients = "\n" + s.tmux({"list-clients", "-F", "#{session_name} #{window_index}"}).out;
    return clients.find("\nwork__local ") != std::string::npos;
  }, 30s)) << clients << t.out;
  EXPECT_NE(clients.find("\nwork__local 3\n"), std::string::npos) << clients;
  ASSERT_TRUE(s.tmux({"detach-client", "-s", "work__local"}).ok());
  EXPECT_EQ(t.exitWithin(30s), 0) << t.out;
}

TEST(CommandsRun, AttachOnAnotherMachineLeavesWithTildeDot) {
  testkit::AccountEnv env;
  env.fake.signIn();
  testkit::AgentProcess other{KELM_BIN};
  const std::string otherKey = "fedcba9876543210fedcba9876543210";
  other.extraEnv = {{"VARLITH_TOKEN", otherKey}};
  other.start({}, "work");
  {
    std::lock_guard lk(env.fake.mu);
    env.fake.machines = Json::array(
        {{{"slug", "other-box"}, {"name", "other"}, {"online", true}, {"seen", 5}},
         {{"slug", "off-box"}, {"name", "off"}, {"online", false}}});
    env.fake.opens["other-box"] = {200, other.url("/?k=" + otherKey)};
  }
  Env e = {{"VARLITH_HOME", env.home.path}, {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}};

  auto offline = kelm_(e, {"attach", "off/work"});
  EXPECT_EQ(offline.exit_code, 1);
  EXPECT_EQ(offline.err, "  off is offline\n");
  auto unknown = kelm_(e, {"attach", "nowhere/work"});
  EXPECT_EQ(unknown.err, "  nowhere: no machine of that name on this account (kelm machines)\n");
  auto piped = kelm_(e, {"attach", "other/work"});
  EXPECT_EQ(piped.err, "  kelm attach needs a terminal\n");

  OnTerminal t(e, {"attach", "other/work"});
  t.type("echo remote-$((6*7))\r");
  ASSERT_TRUE(t.readUntil("remote-42", 60s)) << t.out;
  // The device shows on the other machine under this terminal's label.
  Json clients;
  ASSERT_TRUE(kelm::testkit::within([&] {
        RunOptions o;
        o.argv = {"curl", "-s", "-H", "x-varlith-token: " + otherKey, other.url("/api/clients")};
        auto r = run(o);
        auto j = r ? parse_json(r->out) : Result<Json>(fail("no answer"));
        if (!j || !j->is_array() || j->empty()) return false;
        clients = *j;
        return true;
      }, 30s));
  EXPECT_TRUE((*clients.begin())["device"].get<std::string>().starts_with("kelm attach")) << clients.dump();
  t.type("~.");
  EXPECT_EQ(t.exitWithin(30s), 0) << t.out;
  EXPECT_NE(t.out.find("  work on other: left (~.)"), std::string::npos) << t.out;
}

TEST(CommandsRun, SetWritesOwnerOnlyAndMasksTheToken) {
  testkit::TempHome home("kelm-set");
  Env e = {{"VARLITH_HOME", home.path}};
  auto fresh = kelm_(e, {"set"});
  EXPECT_EQ(fresh.exit_code, 0);
  EXPECT_NE(fresh.out.find("uploads-keep \x1b[0m forever\n"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("via\x1b[0m          a Cloudflare quick tunnel\n"), std::string::npos) << fresh.out;

  for (const char* v : {"7d", "7", "7 days"}) {
    auto r = kelm_(e, {"set", "uploads-keep", v});
    EXPECT_EQ(r.exit_code, 0) << v;
    EXPECT_EQ(r.out, "  \x1b[2muploads-keep\x1b[0m 7 days — older day folders go at the next upload\n");
    EXPECT_EQ((*read_json(home.path + "/uploads.json"))["keepDays"], 7) << v;
  }
  auto refused = kelm_(e, {"set", "uploads-keep", "3651"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "  \x1b[31muploads-keep is a number of days (1 to 3650) or forever\x1b[0m\n");
  EXPECT_EQ((*read_json(home.path + "/uploads.json"))["keepDays"], 7);
  EXPECT_EQ(kelm_(e, {"set", "uploads-keep", "0"}).out,
            "  \x1b[2muploads-keep\x1b[0m forever — uploads stay until they are removed\n");

  auto token = kelm_(e, {"set", "relay-token", "-"}, "  s3cret-relay-token \n");
  EXPECT_EQ(token.exit_code, 0) << token.err;
  EXPECT_NE(token.out.find("  relay-token = ••••••••oken\n"), std::string::npos) << token.out;
  EXPECT_NE(token.out.find("until relay-url is set"), std::string::npos) << token.out;
  auto listed = kelm_(e, {"set"});
  EXPECT_EQ(listed.out.find("s3cret"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("the relay needs both halves"), std::string::npos) << listed.out;
  struct stat st{};
  ASSERT_EQ(::stat((home.path + "/relay.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kelm_(e, {"set", "relay-token", "-"}, "").err, "  \x1b[31mnothing came in on standard input\x1b[0m\n");
  auto unknown = kelm_(e, {"set", "colour", "red"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "  \x1b[31mno setting called colour\x1b[0m\n");
  EXPECT_EQ(kelm_(e, {"set", "--reset"}).exit_code, 1);
}

TEST(CommandsRun, PtysListsAndCleanNeedsNames) {
  testkit::TempHome home("kelm-ptys");
  Env e = {{"VARLITH_HOME", home.path}};
  auto listed = kelm_(e, {"ptys"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(listed.out.find("ghosts") != std::string::npos) << listed.out;
  auto usage = kelm_(e, {"ptys", "clean"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_TRUE(usage.err.starts_with("kelm ptys — terminals (ptys) nobody can use any more, and ending them\n"));
  // Our own terminal is no ghost: nothing is ended.
  auto mine = kelm_(e, {"ptys", "clean", "/dev/pts/999999", "--yes"});
  EXPECT_EQ(mine.exit_code, 0) << mine.err;
  EXPECT_EQ(mine.out, "  \x1b[2mpts/999999 is not a ghost; left alone\x1b[0m\n  0 ptys back\n");
}

}  // namespace
