// kelm ui as the person runs it: the real program in a pane of a private
// tmux server, driven with send-keys and read back with capture-pane,
// against a stand-in agent and against a real share.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/share.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/tmux.hpp"
#include "kelm/tui/attach.hpp"
#include "kelm/tui/standin_test.hpp"

namespace kelm::tui {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// `env` with the variables removed and set, as a shell line's start.
std::string envLine(const Env& env) {
  std::string line = "env";
  for (const auto& [k, v] : env)
    if (!v) line += " -u " + k;
  for (const auto& [k, v] : env)
    if (v) line += " " + k + "=" + shellQuote(*v);
  return line;
}

class UiRun : public testkit::TmuxServer {
 protected:
  // A pane of 80 by 24 running kelm ui with the words and the environment;
  // after it ends the pane shows its exit code and stays.
  void startUi(const std::string& name, const std::string& words, const Env& env) {
    std::string line = envLine(env);
    line += " " + shellQuote(KELM_BIN) + " ui " + words + "; echo \"exit=$?\"; sleep 600";
    newSession(name, {line});
  }
  std::string screen(const std::string& name) {
    return raw({"capture-pane", "-p", "-N", "-t", "=" + name + ":"}).value_or("");
  }
  std::vector<std::string> lines(const std::string& name) {
    std::vector<std::string> out;
    std::string text = screen(name);
    for (std::size_t at = 0; at < text.size();) {
      auto nl = text.find('\n', at);
      out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  bool shows(const std::string& name, const std::string& text) {
    return testkit::eventually([&] { return screen(name).find(text) != std::string::npos; });
  }
  // A frame reaches the pane in pieces: the text, and the row drawn after it
  // beginning with start.
  bool showsWith(const std::string& name, const std::string& text, std::size_t row, const std::string& start) {
    return testkit::eventually([&] {
      auto l = lines(name);
      return l.size() > row && l[row].starts_with(start) && screen(name).find(text) != std::string::npos;
    });
  }
  void keys(const std::string& name, std::vector<std::string> ks) {
    std::vector<std::string> args = {"send-keys", "-t", "=" + name + ":"};
    args.insert(args.end(), ks.begin(), ks.end());
    ASSERT_TRUE(raw(args)) << failure;
  }
};

// A process that passes for the share's agent while a stand-in answers for it.
struct AgentRecord {
  Process proc;
  std::string home = testkit::tempDir("kelm-ui-home");
  AgentRecord(int port, const std::string& session = "work") {
    RunOptions o;
    o.argv = {"/bin/sh", "-c", "sleep 600; :", "__agent"};
    auto p = start(o);
    EXPECT_TRUE(p);
    proc = std::move(*p);
    Json j{{"pid", proc.pid()}, {"port", port}, {"token", "t0k"}, {"session", session}, {"startedAt", 1}};
    EXPECT_TRUE(write_json(home + "/agent.json", j, 0600));
  }
  ~AgentRecord() {
    // The shell's sleep first: killed alone, the shell would leave it running.
    if (auto kids = read_file("/proc/" + std::to_string(proc.pid()) + "/task/" + std::to_string(proc.pid()) + "/children"))
      for (std::size_t at = 0; at < kids->size();) {
        std::size_t end = kids->find(' ', at);
        if (end == std::string::npos) end = kids->size();
        if (end > at) ::kill(std::stoi(kids->substr(at, end - at)), SIGKILL);
        at = end + 1;
      }
    proc.kill(SIGKILL);
    proc.wait();
    std::filesystem::remove_all(home);
  }
  Env env() const { return {{"VARLITH_HOME", home}, {"TMUX", std::nullopt}, {"NO_COLOR", std::nullopt}}; }
};

Result<RunResult> runUi(const AgentRecord& rec) {
  RunOptions o;
  o.argv = {KELM_BIN, "ui"};
  o.env = rec.env();
  o.timeout = 30s;
  return run(o);
}

TEST_F(UiRun, WithoutATerminalOrAnAnswerItEndsAtOnce) {
  StandIn a;
  a.quiet();
  AgentRecord rec(a.port());
  auto r = runUi(rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, "kelm ui: kelm ui needs a terminal\n");
  EXPECT_EQ(r->out, "");

  a.set("/api/sessions", {{"error", "boom"}}, 500);
  r = runUi(rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, "kelm ui: the share on this machine does not answer: boom\n");
}

TEST_F(UiRun, PollsOnItsCyclesAndShowsNamesWithoutTheirEscapes) {
  StandIn a;
  a.quiet();
  const std::string osc = "\x1b]0;pwned\x07ops";
  a.set("/api/sessions", Json::array({{{"name", "a b&c"}}, {{"name", osc}}}));
  a.set("/api/windows", Json::array({{{"index", 0}, {"id", "@1"}, {"repo", "me/app"}}}));
  a.set("/api/actions", {{"state", "ok"},
                         {"repo", "me/app"},
                         {"runs", Json::array({{{"id", 9},
                                                {"workflow", "build"},
                                                {"title", "fix \x1b]2;title\x07 it"},
                                                {"status", "completed"},
                                                {"conclusion", "success"},
                                                {"url", "https://example.test/r/9"}}})}});
  AgentRecord rec(a.port());
  startUi("ui", "--x ci", rec.env());
  ASSERT_TRUE(testkit::eventually([&] { return a.count("GET /api/sessions") >= 1; }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(shows("ui", " CI(runs)[1] ")) << screen("ui");
  EXPECT_TRUE(shows("ui", "ops:0")) << screen("ui");
  EXPECT_TRUE(shows("ui", "fix  it")) << screen("ui");
  EXPECT_NE(value("=ui:", "#{pane_title}"), "pwned");
  EXPECT_NE(value("=ui:", "#{pane_title}"), "title");
  EXPECT_GE(a.count("GET /api/windows?session=a+b%26c"), 1);

  // Idle: a cycle every 2 s, a full one (machines, CI) every fifth. A cycle
  // asks for the sessions first, so the order of the requests tells the
  // cycles apart however slowly the test looks.
  ASSERT_TRUE(testkit::within([&] { return a.count("GET /api/machines") - a.count("GET /api/machines/") >= 2; }, 60s));
  int sessions_before_second_full = 0, fulls = 0;
  for (const auto& r : a.log()) {
    if (r.starts_with("GET /api/machines") && !r.starts_with("GET /api/machines/") && ++fulls == 2) break;
    sessions_before_second_full += r.starts_with("GET /api/sessions");
  }
  EXPECT_EQ(sessions_before_second_full, 6);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s);
  // ctrl-r brings the next cycle at once: sooner after the last cycle began
  // than its 2 s wait, which begins only once that cycle has ended, allows.
  // A test too slow to press the key in time sees the timer's cycle, and
  // tries again.
  bool sooner = false;
  for (int attempt = 0; attempt < 5 && !sooner; ++attempt) {
    const int cycles = a.count("GET /api/sessions");
    ASSERT_TRUE(testkit::within([&] { return a.count("GET /api/sessions") > cycles; }, 60s));
    const int last = a.count("GET /api/sessions");
    keys("ui", {"C-r"});
    ASSERT_TRUE(testkit::within([&] { return a.count("GET /api/sessions") > last; }, 60s));
    auto at = a.times("GET /api/sessions");
    sooner = at[std::size_t(last)] - at[std::size_t(last) - 1] < 2s;
  }
  EXPECT_TRUE(sooner) << "no cycle came sooner than the timer's after ctrl-r";

  // A new size clears the screen once and the next frame fills it.
  ASSERT_TRUE(raw({"resize-window", "-t", "=ui:", "-x", "100", "-y", "30"})) << failure;
  std::string bottom = "└";
  for (int i = 0; i < 98; ++i) bottom += "─";
  bottom += "┘";
  EXPECT_TRUE(testkit::eventually([&] {
    auto l = lines("ui");
    return l.size() >= 30 && l[28] == bottom && l[23].find("─") == std::string::npos;
  })) << screen("ui");

  keys("ui", {"q"});
  EXPECT_TRUE(shows("ui", "exit=0")) << screen("ui");
}

// A signal that ends the program gives the terminal back first.
TEST_F(UiRun, ASignalLeavesTheTerminalAsItWas) {
  StandIn a;
  a.quiet();
  AgentRecord rec(a.port());
  newSession("sig", {"exec " + envLine(rec.env()) + " " + shellQuote(KELM_BIN) + " ui usage"});
  ASSERT_TRUE(raw({"set-option", "-t", "=sig:", "remain-on-exit", "on"})) << failure;
  ASSERT_TRUE(shows("sig", " Usage(plan limits)")) << screen("sig");
  EXPECT_EQ(value("=sig:", "#{alternate_on}"), "1");
  int pid = std::stoi(value("=sig:", "#{pane_pid}"));
  auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_TRUE(cmdline && cmdline->starts_with(std::string(KELM_BIN) + '\0' + "ui")) << (cmdline ? *cmdline : "");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(testkit::eventually([&] { return value("=sig:", "#{pane_dead}") == "1"; }));
  // The leave sequence came before the end (tmux's cursor mark of a dead
  // pane depends on how it noticed the end, so it is not asked).
  EXPECT_EQ(value("=sig:", "#{alternate_on}"), "0");
}

// The share of the finished command: usage from a status-line feed at 50 %.
TEST_F(UiRun, AgainstARealShare) {
  testkit::Share share(KELM_BIN, [](testkit::AgentProcess& a) {
    std::filesystem::create_directories(a.home + "/usage");
    int64_t reset = unix_millis() + 3 * 3600 * 1000 + 60000;
    Json rec{{"observedAt", unix_millis()},
             {"windows", Json::array({{{"id", "five_hour"},
                                       {"kind", "session"},
                                       {"minutes", 300},
                                       {"usedPercent", 50.0},
                                       {"resetsAt", reset}}})}};
    ASSERT_TRUE(write_file_atomic(a.home + "/usage/claude-default.json", rec.dump(), 0600));
  });
  Env env = share.env();
  env["TMUX"] = std::nullopt;
  startUi("ui", "usage", env);
  ASSERT_TRUE(showsWith("ui", " Usage(plan limits)[1] ", 23, " <usage>  ")) << screen("ui");
  auto l = lines("ui");
  ASSERT_GE(l.size(), 24u) << screen("ui");
  EXPECT_TRUE(l[0].starts_with("Host:")) << l[0];
  EXPECT_NE(l[0].find("claude 5 hours  █████░░░░░  50% "), std::string::npos) << l[0];
  EXPECT_TRUE(l[2].starts_with("Share: work · tmux")) << l[2];
  auto dashes = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "─";
    return s;
  };
  EXPECT_EQ(l[6], "┌" + dashes(27) + " Usage(plan limits)[1] " + dashes(28) + "┐");
  EXPECT_EQ(l[22], "└" + dashes(78) + "┘");
  EXPECT_TRUE(l[23].starts_with(" <usage>  ")) << l[23];

  keys("ui", {"?"});
  ASSERT_TRUE(showsWith("ui", " Help(keys)", 23, " <usage>   <help> ")) << screen("ui");
  keys("ui", {"q", "/", "c", "l"});
  ASSERT_TRUE(showsWith("ui", " /cl█", 6, " /cl█")) << screen("ui");
  keys("ui", {"Escape", "6"});
  // The sampler's first samples come within seconds.
  EXPECT_TRUE(testkit::within([&] { return screen("ui").find(" Top(last 10 minutes)[7]") != std::string::npos; }, 30s))
      << screen("ui");
  keys("ui", {"8"});
  ASSERT_TRUE(shows("ui", " CI(runs)[1] ")) << screen("ui");
  EXPECT_TRUE(shows("ui", "no CI runs in this machine's")) << screen("ui");

  keys("ui", {":", "v", "e", "r", "s", "i", "o", "n", "Enter"});
  ASSERT_TRUE(shows("ui", "press any key to go back to kelm ui")) << screen("ui");
  keys("ui", {"x"});
  ASSERT_TRUE(shows("ui", " CI(runs)[1] ")) << screen("ui");

  // Outside tmux `kelm attach` has the terminal, with no key to wait for after it.
  keys("ui", {":", "a", "t", "t", "a", "c", "h", " ", "w", "o", "r", "k", "Enter"});
  ASSERT_TRUE(shows("ui", "[work__")) << screen("ui");
  keys("ui", {"C-b", "d"});
  ASSERT_TRUE(shows("ui", " CI(runs)[1] ")) << screen("ui");

  keys("ui", {"q"});
  ASSERT_TRUE(shows("ui", "exit=0")) << screen("ui");
  EXPECT_EQ(screen("ui").find("CI(runs)"), std::string::npos);
}

// Inside tmux 3.3 the attach runs in a full-screen pop-up over the UI. A
// pop-up shows only on an attached client: an outer server's pane holds the
// client of an inner server, where the attach runs. The UI's session is not
// the shared one, and a control-mode client follows it too, attached after
// the person's (as the agent follows every session): the pop-up is the
// person's all the same.
TEST_F(UiRun, AttachesInAPopupInsideTmux) {
  testkit::Share share(KELM_BIN);
  Env env = share.env();
  env["TMUX"] = std::nullopt;
  std::string inner = envLine(env);
  std::string followed = dir + "/followed";
  std::string probe = shellQuote(ATTACH_PROBE) + " " + std::to_string(share.agent.port) + " " + testkit::Share::kToken +
                      " work; echo probe-exit=$?; sleep 600";
  std::string whenFollowed = "while [ ! -e " + shellQuote(followed) + " ]; do sleep 0.1; done; " + probe;
  inner += " tmux -L kelm-ui-inner -f /dev/null new-session -s probe " + shellQuote(whenFollowed);
  struct InnerServer {
    Env env;
    ~InnerServer() {
      RunOptions o;
      o.argv = {"tmux", "-L", "kelm-ui-inner", "kill-server"};
      o.env = env;
      (void)run(o);
    }
  } innerServer{env};
  auto innerTmux = [&](const std::vector<std::string>& args) {
    RunOptions o;
    o.argv = {"tmux", "-L", "kelm-ui-inner"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    auto r = run(o);
    return r && r->ok() ? r->out : std::string();
  };
  newSession("outer", {inner});
  ASSERT_TRUE(testkit::eventually([&] { return innerTmux({"list-clients", "-F", "#{client_control_mode}"}) == "0\n"; }));
  newSession("follower", {envLine(env) + " tmux -L kelm-ui-inner -C attach -t =probe"});
  ASSERT_TRUE(testkit::eventually([&] {
    return innerTmux({"list-clients", "-F", "#{client_control_mode}"}).find('1') != std::string::npos;
  }));
  ASSERT_TRUE(write_file_atomic(followed, ""));
  ASSERT_TRUE(shows("outer", "attaching to work — Ctrl-b d comes back to kelm ui")) << screen("outer");
  ASSERT_TRUE(shows("outer", "[work__")) << screen("outer");
  keys("outer", {"C-b", "d"});
  EXPECT_TRUE(shows("outer", "popup=1 flash=")) << screen("outer");
  EXPECT_TRUE(shows("outer", "probe-exit=0")) << screen("outer");

  // Outside tmux the terminal is handed over, after the message.
  newSession("plain", {envLine(env) + " " + probe});
  ASSERT_TRUE(shows("plain", "attaching to work — Ctrl-b d comes back to kelm ui")) << screen("plain");
  ASSERT_TRUE(shows("plain", "[work__")) << screen("plain");
  keys("plain", {"C-b", "d"});
  EXPECT_TRUE(shows("plain", "popup=0 flash=")) << screen("plain");
  EXPECT_TRUE(shows("plain", "probe-exit=0")) << screen("plain");
}

// The views on a real share: the tree it opens with, a session made and
// killed through the sessions view, down to a pane's output, the documents
// view of a share whose documents are flat, and an attach that comes back.
TEST_F(UiRun, TheViewsOnARealShare) {
  testkit::Share share(KELM_BIN);
  Env env = share.env();
  env["TMUX"] = std::nullopt;
  share.tmux({"send-keys", "-t", "=work:", "echo hello-from-the-pane", "Enter"});
  std::string host;
  {
    char buf[256] = {};
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    host = buf;
  }
  startUi("ui", "", env);
  ASSERT_TRUE(shows("ui", " Machines(tree)")) << screen("ui");
  EXPECT_TRUE(shows("ui", "▾ " + host + " (here)")) << screen("ui");
  EXPECT_TRUE(shows("ui", " └─ ▸ work ")) << screen("ui");

  keys("ui", {"1"});
  ASSERT_TRUE(shows("ui", " Sessions(this machine)")) << screen("ui");
  EXPECT_TRUE(shows("ui", "work *")) << screen("ui");
  keys("ui", {"n"});
  ASSERT_TRUE(shows("ui", "New session name")) << screen("ui");
  keys("ui", {"z", "z", "1", "Enter"});
  ASSERT_TRUE(shows("ui", "made session zz1")) << screen("ui");
  EXPECT_TRUE(share.tmux({"has-session", "-t", "=zz1"}).ok());
  ASSERT_TRUE(shows("ui", " Sessions(this machine)[2] ")) << screen("ui");
  keys("ui", {"j", "C-d"});
  ASSERT_TRUE(shows("ui", " Kill session zz1 and everything running in it? (y/N)")) << screen("ui");
  keys("ui", {"n"});
  ASSERT_TRUE(shows("ui", "cancelled")) << screen("ui");
  EXPECT_TRUE(share.tmux({"has-session", "-t", "=zz1"}).ok());
  keys("ui", {"C-d"});
  ASSERT_TRUE(shows("ui", " Kill session zz1 and everything running in it? (y/N)")) << screen("ui");
  keys("ui", {"y"});
  ASSERT_TRUE(shows("ui", "killed session zz1")) << screen("ui");
  EXPECT_FALSE(share.tmux({"has-session", "-t", "=zz1"}).ok());
  ASSERT_TRUE(shows("ui", " Sessions(this machine)[1] ")) << screen("ui");

  keys("ui", {"g", "Enter"});
  ASSERT_TRUE(shows("ui", " Windows(work)")) << screen("ui");
  keys("ui", {"Enter"});
  ASSERT_TRUE(shows("ui", " Panes(work:")) << screen("ui");
  std::string pane = share.tmux({"display-message", "-p", "-t", "=work:", "#{pane_id}"}).out;
  pane = std::string(trim(pane));
  keys("ui", {"Enter"});
  ASSERT_TRUE(shows("ui", " Output(work " + pane + ")")) << screen("ui");
  EXPECT_TRUE(shows("ui", "hello-from-the-pane")) << screen("ui");

  keys("ui", {"7"});
  ASSERT_TRUE(shows("ui", " Docs(vault)")) << screen("ui");
  // At 80 cells the note is cut where the SIZE and MODIFIED columns begin.
  EXPECT_TRUE(shows("ui", "this kelm keeps its documents flat, not as a vault yet: kel")) << screen("ui");

  // Outside tmux the attach has the terminal; back, the frame comes at once.
  keys("ui", {"1"});
  ASSERT_TRUE(shows("ui", "work *")) << screen("ui");
  keys("ui", {"a"});
  ASSERT_TRUE(shows("ui", "  attaching to work — Ctrl-b d comes back to kelm ui")) << screen("ui");
  ASSERT_TRUE(shows("ui", "[work__")) << screen("ui");
  keys("ui", {"C-b", "d"});
  ASSERT_TRUE(shows("ui", " Sessions(this machine)")) << screen("ui");
  EXPECT_EQ(screen("ui").find("press any key"), std::string::npos);

  keys("ui", {"q"});
  ASSERT_TRUE(shows("ui", "exit=0")) << screen("ui");
}

// The tree against a stand-in account: machines in their order, this one
// first whatever its name.
TEST_F(UiRun, TheTreeOrdersTheMachines) {
  StandIn a;
  a.quiet();
  a.set("/api/version",
        {{"hostname", "box1"}, {"mux", "tmux"}, {"slug", "box1"}, {"version", "1.2.3"}, {"os", {{"pretty", "Debian"}}}});
  int64_t now = unix_millis();
  a.set("/api/machines", Json::array({{{"slug", "beta"}, {"name", "beta"}, {"online", true}},
                                      {{"slug", "alpha"}, {"name", "Alpha"}, {"online", true}},
                                      {{"slug", "aard"}, {"name", "aardvark"}, {"seen", now - 3 * 3600 * 1000 - 60000}},
                                      {{"slug", "box1"}, {"hostname", "box1"}, {"online", true}}}));
  AgentRecord rec(a.port());
  startUi("ui", "", rec.env());
  ASSERT_TRUE(shows("ui", "  aardvark")) << screen("ui");
  auto l = lines("ui");
  std::vector<std::size_t> at;
  for (const char* n : {"▾ box1 (here)", "▾ Alpha", "▾ beta", "  aardvark"})
    for (std::size_t i = 0; i < l.size(); ++i)
      if (l[i].find(n) != std::string::npos) {
        at.push_back(i);
        break;
      }
  ASSERT_EQ(at.size(), 4u) << screen("ui");
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << screen("ui");
  EXPECT_EQ(at[1], at[0] + 2) << screen("ui");  // this machine's session between
  EXPECT_TRUE(shows("ui", "offline 3h")) << screen("ui");
  keys("ui", {"q"});
  ASSERT_TRUE(shows("ui", "exit=0")) << screen("ui");
}

}  // namespace
}  // namespace kelm::tui
