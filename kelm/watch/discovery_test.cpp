// Pane discovery, control-mode output, state reports and psmux panes: the
// pure parts against tables, the loop against a real tmux server on a
// private socket with kelm-fakeagent standing in for the coding agents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/testkit/tmux.hpp"
#include "kelm/watch/psmux.hpp"
#include "kelm/watch/watcher.hpp"
#include "kelm/watch/watcher_testing.hpp"

namespace kelm::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string row(std::vector<std::string> f) {
  std::string s;
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "|~|" : "") + f[i];
  return s;
}

TEST(Discovery, ParsePanes) {
  std::string out = row({"%1", "main__ab12", "main", "0", "0", "zsh", "w", "/dev/pts/1", "", "t"}) + "\n" +
                    row({"%1", "main", "main", "0", "0", "zsh", "w", "/dev/pts/1", "", "t"}) + "\n" +
                    row({"%2", "main", "main", "x", "1", "claude", "w", "/dev/pts/2", "", "a |~| b"}) + "\n" +
                    row({"3", "bad"}) + "\n" + row({"%4", "s", "", "1", "2", "vim", "w", "only title"}) + "\n";
  auto rows = parsePanes(out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "%1");
  EXPECT_EQ(rows[0].session, "main");
  EXPECT_EQ(rows[1].window, 0);
  EXPECT_EQ(rows[1].title, "a |~| b");
  EXPECT_EQ(rows[2].title, "only title");
  EXPECT_EQ(rows[2].tty, "");

  EXPECT_EQ(watchTargets("b|~|\na|~|g\na__x1|~|g\nz|~|g\nc-mobile|~|c\nc|~|c\n|~|\nnosep\n"),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Discovery, OrchAgentsAndShells) {
  std::vector<std::string> parts{"r-1", "worker", "%3", "", "1", "", "", "", "", "", "", "", "", "", ""};
  std::string f;
  for (std::size_t i = 0; i < parts.size(); ++i) f += (i ? "|^|" : "") + parts[i];
  auto o = parseOrch(f);
  ASSERT_TRUE(o);
  EXPECT_EQ(Json(*o).dump(), R"({"run":"r-1","role":"worker","parent":"%3","done":true})");
  EXPECT_FALSE(parseOrch(f.substr(0, f.rfind("|^|"))));
  EXPECT_FALSE(parseOrch("|^|worker" + std::string(13 * 3, '|')));
  parts[13] = "one\\ntwo";
  parts[12] = "12x";
  f.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) f += (i ? "|^|" : "") + parts[i];
  EXPECT_EQ(parseOrch(f)->brief, "one\ntwo");
  EXPECT_EQ(parseOrch(f)->briefAt, 0);

  struct Case {
    const char* command;
    const char* agent;
    bool shell;
  } cases[] = {{"2.0.31", "claude", false},     {"codex-aarch64-unknown-linux-musl", "codex", false},
               {"Claude.exe", "claude", false}, {"CLAUDE.EXE", "", false},
               {"kimi-code", "kimi", false},    {"-zsh", "", true},
               {"bash", "", true},              {"vim", "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(AgentFor(c.command), c.agent) << c.command;
    EXPECT_EQ(isShell(c.command), c.shell) << c.command;
  }
}

TEST(ControlMode, UnescapeAndScan) {
  EXPECT_EQ(unescape(R"(ab\015\012c)"), "ab\r\nc");
  EXPECT_EQ(unescape(R"(a\\b\9\01)"), "a\\b\\9\\01");
  EXPECT_EQ(unescape(R"(\777)"), "\xff");

  struct Case {
    std::vector<std::string> chunks;
    bool bell;
    int notifications;
    std::string report;  // the state of the one report found, or empty
  } cases[] = {
      {{"\033]7501;state=working:progress=42\a"}, false, 0, "working"},
      {{"\033]7501;state=blocked:kind=permission\033\\"}, false, 0, "blocked"},
      {{"\033]75", "01;state=idle\a"}, false, 0, "idle"},
      {{"\033\033]7501;state=idle\a"}, true, 0, ""},
      {{"\033\033x]7501;state=idle\a"}, true, 0, ""},
      {{"plain \a bell"}, true, 0, ""},
      {{"\033]9;4;1;50\a"}, false, 0, ""},
      {{"\033]9;done\a\033]777;notify;build;done\a"}, false, 2, ""},
      {{"\033]7501;state=working\033x"}, false, 0, ""},
  };
  for (const auto& c : cases) {
    oscScanner s;
    oscScanner::Found all;
    for (const auto& ch : c.chunks) {
      auto f = s.scan(ch);
      all.bell |= f.bell;
      for (auto& n : f.notifications) all.notifications.push_back(n);
      for (auto& r : f.reports) all.reports.push_back(r);
    }
    EXPECT_EQ(all.bell, c.bell) << c.chunks[0];
    EXPECT_EQ(int(all.notifications.size()), c.notifications) << c.chunks[0];
    EXPECT_EQ(all.reports.empty() ? "" : all.reports[0].report.state, c.report) << c.chunks[0];
  }
}

TEST(StateReports, Grammar) {
  struct Case {
    std::string payload;
    bool ok;
    std::string json;  // the report without `at`
  } cases[] = {
      {"state=working:progress=42", true, R"({"state":"working","progress":42,"at":0})"},
      {"state=working:kind=permission", true, R"({"state":"working","at":0})"},
      {"state=blocked:kind=auth:app=my-tool", true, R"({"state":"blocked","kind":"auth","app":"my-tool","at":0})"},
      {"state=done:progress=101", true, R"({"state":"done","at":0})"},
      {"state=working:progress=7x", true, R"({"state":"working","at":0})"},
      {"state=working:progress=007", true, R"({"state":"working","progress":7,"at":0})"},
      {"state=idle:title=YnVpbGQ=", true, R"({"state":"idle","title":"build","at":0})"},
      {"state=idle:title=YnVpbGQ", true, R"({"state":"idle","title":"build","at":0})"},
      {"state=idle:title=YQpi", false, ""},
      {"state=paused", false, ""},
      {"state=working:abcdefghijklmnopq=1", false, ""},
      {"state=working:id=a//b", false, ""},
      {"?", false, ""},
      {"state = done : junk", true, R"({"state":"done","at":0})"},
  };
  for (const auto& c : cases) {
    auto r = parseStatus(c.payload);
    EXPECT_EQ(bool(r), c.ok) << c.payload;
    if (r && c.ok) {
      EXPECT_EQ(Json(r->report).dump(), c.json) << c.payload;
    }
  }
  EXPECT_EQ(parseStatus("state=working:id=job/1")->id, "job/1");
  EXPECT_TRUE(validID("a/b.c/D-1"));
  EXPECT_FALSE(validID(std::string(33, 'a')));
  EXPECT_FALSE(validID("a/b/c/d/e/f/g/h/i"));
}

TEST(Screens, BusyMarkers) {
  std::string rule;
  for (int i = 0; i < 30; ++i) rule += "─";
  struct Case {
    std::string screen, agent, title;
    bool busy, stopHooks, inputBox;
  } cases[] = {
      {"• Working (12s • esc to interrupt)\n", "codex", "", true, false, false},
      {"• Working (12s • esc to interrupt)\n", "claude", "", false, false, false},
      {"✻ Running stop hooks… \n", "claude", "", true, true, false},
      {"✻ Thinking…\n", "claude", "", true, false, false},
      {"esc to interrupt\n" + rule + "\n❯ \n" + rule + "\nok\n", "claude", "", false, false, true},
      {rule + "\n❯ \n" + rule + "\n  esc to interrupt\n", "claude", "", true, false, true},
      {"hello\n", "claude", "◐ working", true, false, false},
      {"⬝⬝⬝⬝ esc interrupt\n", "opencode", "", true, false, false},
  };
  for (const auto& c : cases) {
    auto r = readScreen(c.screen, c.title, c.agent);
    EXPECT_EQ(r.busy, c.busy) << c.screen;
    EXPECT_EQ(r.stopHooks, c.stopHooks) << c.screen;
    EXPECT_EQ(r.inputBox, c.inputBox) << c.screen;
  }
}

// Plays recorded psmux listings back and records what it was asked.
struct StandIn final : Tmux {
  mutable std::mutex mu;
  mutable std::vector<std::vector<std::string>> calls;
  std::string listing;
  Result<std::string> Run(const Ctx&, const std::vector<std::string>& args) const override {
    std::lock_guard lk(mu);
    calls.push_back(args);
    if (args.size() >= 4 && args[0] == "list-panes") return listing;
    return fail("not recorded");
  }
};

TEST(Psmux, StandIn) {
  EXPECT_EQ(PsmuxArgs({"send-keys", "-t", "work:%3", "-l", "--", "-l", "hello"}),
            (std::vector<std::string>{"send-keys", "-t", mux::PsmuxTarget("work:%3"), "-l", "-", "l", "hello"}));
  EXPECT_EQ(PsmuxArgs({"capture-pane", "-p", "-t", "work:%3"}),
            (std::vector<std::string>{"capture-pane", "-p", "-t", mux::PsmuxTarget("work:%3")}));
  EXPECT_EQ(psmuxCommand(R"("C:\Program Files\Git\bin\bash.exe" --login -i)"), "bash");
  EXPECT_EQ(psmuxCommand("pwsh -NoLogo"), "pwsh");
  EXPECT_EQ(psmuxCommand(R"(C:\tools\codex.EXE)"), "codex");
  EXPECT_EQ(psmuxServer("/tmp/psmux-4242/default"), "4242");
  EXPECT_EQ(psmuxServer("/tmp/psmux-x/default"), "");

  auto sr = std::make_shared<StandIn>();
  sr->listing = "11|~|" + row({"%1", "a", "", "0", "0", R"(C:\bin\codex.exe)", "w", "/dev/x", "", "t"}) + "\r\n" +
                "22|~|" + row({"%1", "b", "", "0", "0", "pwsh -NoLogo", "w", "/dev/y", "", "t"}) + "\n";
  auto [rows, servers] = parsePsmuxPanes(sr->listing);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "a:%1");
  EXPECT_EQ(rows[1].id, "b:%1");
  EXPECT_EQ(rows[0].command, "codex");
  EXPECT_EQ(rows[0].tty, "");
  EXPECT_EQ(servers, (std::map<std::string, std::string>{{"11", "a"}, {"22", "b"}}));

  Options o;
  o.tmux = sr;
  o.Psmux = true;
  auto w = New(o);
  auto follow = w->poll(Ctx());
  ASSERT_TRUE(follow);
  EXPECT_TRUE(follow->empty());
  auto agents = w->PaneAgents();
  EXPECT_EQ(agents, (std::map<std::string, std::string>{{"a:%1", "codex"}}));
  // Hooks name their server by its socket; an unknown server is asked for once.
  w->Hook("codex", "%1", "/tmp/psmux-22/default", "UserPromptSubmit", 1, Json::object(), false, false);
  EXPECT_EQ(w->PaneState("b:%1").first, "working");
  w->Hook("codex", "%2", "/tmp/psmux-4242/default", "UserPromptSubmit", 1, Json::object(), false, false);
  EXPECT_EQ(w->PaneState("main:%2").first, "");
  sr->listing += "4242|~|main\n";
  w->Hook("codex", "%2", "/tmp/psmux-4242/default", "UserPromptSubmit", 1, Json::object(), false, false);
  EXPECT_EQ(w->PaneState("main:%2").first, "working");
  w->Hook("codex", "main:%2", "", "Stop", 2, Json::object(), false, false);
  EXPECT_EQ(w->PaneState("main:%2").first, "done");
}

TEST(ControlMode, CapturesFollowOutput) {
  auto sr = std::make_shared<StandIn>();
  auto clock = std::make_shared<ManualClock>();
  Options o;
  o.tmux = sr;
  o.clock = clock;
  auto w = New(o);
  auto captures = [&](const std::string& pane) {
    std::lock_guard lk(sr->mu);
    return std::count_if(sr->calls.begin(), sr->calls.end(),
                         [&](auto& c) { return c[0] == "capture-pane" && c.back() == pane; });
  };
  w->Hook("claude", "%1", "", "SessionStart", 1, Json::object(), false, false);
  w->Hook("claude", "%2", "", "SessionStart", 1, Json::object(), false, false);
  clock->advance(5s);  // whatever the hooks asked for is done
  // Steady output every 100 ms for 3 s: one capture each second it flows
  // (it never pauses the 400 ms a capture waits for), never one per output.
  auto first = captures("%1");
  for (int i = 0; i < 30; ++i) {
    w->controlLine("%output %1 working\\015\\012");
    clock->advance(100ms);
  }
  clock->advance(600ms);
  EXPECT_EQ(captures("%1") - first, 3);
  // One output: one capture, once the output settled for 400 ms.
  auto before = captures("%2");
  w->controlLine("%output %2 once");
  clock->advance(399ms);
  EXPECT_EQ(captures("%2"), before);
  clock->advance(1ms);
  EXPECT_EQ(captures("%2"), before + 1);
  // Output of a pane no round has listed yet only asks for a round.
  w->controlLine("%output %3 x");
  EXPECT_EQ(w->Panes().size(), 2u);
}

// The real runner, or one that times out while broken is set (only the
// session listing while sessionsBroken is).
struct Switch final : Tmux {
  restore::Exec real;
  std::atomic<bool> broken{false};
  std::atomic<bool> sessionsBroken{false};
  mutable std::atomic<int> sessionListings{0};
  // Armed for a thread, that thread's next listing of the panes is taken at
  // once and handed back when another listing starts beside it, or after
  // the time another would have taken to start: a round that lists before
  // another and would merge after it. Every listing of the panes counts
  // toward the most that ran at once.
  void holdNextListingOfThisThread() {
    std::lock_guard lk(holdMu);
    holdFor = std::this_thread::get_id();
  }
  bool holding() const {
    std::lock_guard lk(holdMu);
    return held;
  }
  int mostListingsAtOnce() const {
    std::lock_guard lk(holdMu);
    return most;
  }
  explicit Switch(restore::Exec e) : real(std::move(e)) {}
  Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const override {
    if (broken) return fail("list-panes -a: timed out");
    if (!args.empty() && args[0] == "list-panes") {
      bool hold = false;
      {
        std::lock_guard lk(holdMu);
        most = std::max(most, ++listing);
        hold = holdFor == std::this_thread::get_id();
        if (hold) holdFor.reset();
      }
      holdCv.notify_all();
      auto out = real.Run(ctx, args);
      std::unique_lock lk(holdMu);
      if (hold) {
        held = true;
        holdCv.wait_for(lk, std::chrono::seconds(2), [&] { return listing > 1; });
        held = false;
      }
      --listing;
      return out;
    }
    if (!args.empty() && args[0] == "list-sessions") {
      ++sessionListings;
      if (sessionsBroken) return fail("list-sessions: timed out");
    }
    return real.Run(ctx, args);
  }

 private:
  mutable std::mutex holdMu;
  mutable std::condition_variable holdCv;
  mutable std::optional<std::thread::id> holdFor;
  mutable bool held = false;
  mutable int listing = 0, most = 0;
};

// A Watcher following a private tmux server, its loop running.
class Loop : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    bin = dir + "/bin";
    fs::create_directories(bin);
  }
  void TearDown() override {
    loop.request_stop();
    if (loop.joinable()) loop.join();
    w.reset();
    TmuxServer::TearDown();
  }
  Timings timings;  // the loop's, as start() makes it
  std::shared_ptr<Clock> clock;  // the machine's when none
  void start(std::string tmuxBin = "tmux", bool shared = false) {
    Options o;
    o.timings = timings;
    o.clock = clock;
    runner = std::make_shared<Switch>(restore::Exec(tmuxBin, std::vector<std::string>{"-L", socket}));
    o.tmux = runner;
    if (shared)
      o.Panes = [t = tmux](const Ctx& c, const std::string& format, std::chrono::milliseconds fresh) {
        return t->Listing().panes(c, format, fresh);
      };
    o.Retired = [this](const std::string& run) {
      std::lock_guard lk(retiredMu);
      return retired.contains(run);
    };
    w = New(o);
    loop = std::jthread([this, tmuxBin](std::stop_token st) { w->Run(st, tmuxBin, {"-L", socket}); });
  }
  // kelm-fakeagent under another name.
  std::string agentNamed(const std::string& name) {
    std::string p = bin + "/" + name;
    fs::create_symlink(KELM_FAKEAGENT_BIN, p);
    return p;
  }
  // The loop started with rounds only when asked, and a pane whose shell
  // runs under tmux's name, waiting for a line on the pipe `go` to become
  // sleep, listed and then reporting work.
  void reportUnderTmuxsName(const std::string& go, std::string& id) {
    timings.round = 1h;
    newSession("s", {"/bin/sh"});
    start();
    std::string fork = dir + "/fork/tmux";
    std::filesystem::create_directories(dir + "/fork");
    ASSERT_EQ(::symlink("/bin/sh", fork.c_str()), 0);
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    auto made = raw({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s:", fork, "-c",
                     "read x < " + go + "; exec sleep 3600"});
    ASSERT_TRUE(made);
    id = trim(*made);
    ASSERT_TRUE(commandIs(id, "tmux"));
    ASSERT_TRUE(w->poll(Ctx()).has_value());
    WatcherTest::output(*w, id, "\033]7501;state=working:progress=5\a");
    ASSERT_TRUE(w->poll(Ctx()).has_value());
  }
  std::optional<Pane> pane(const std::string& id) {
    for (auto& p : w->Panes())
      if (p.id == id) return p;
    return std::nullopt;
  }
  std::string paneOf(const std::string& target) { return value(target, "#{pane_id}"); }
  bool commandIs(const std::string& target, const std::string& cmd) {
    bool ok = testkit::eventually([&] { return value(target, "#{pane_current_command}") == cmd; });
    if (!ok) ADD_FAILURE() << target << " runs " << value(target, "#{pane_current_command} #{pane_dead}") << failure;
    return ok;
  }

  std::string bin;
  std::shared_ptr<Switch> runner;
  std::shared_ptr<Watcher> w;
  std::jthread loop;
  // The runs the archive holds, as the engine is told.
  std::mutex retiredMu;
  std::set<std::string> retired;
};

TEST_F(Loop, AgentPanesAreListed) {
  std::string fixture = dir + "/screen.txt";
  std::ofstream(fixture) << "fake agent screen\n";
  newSession("s", {agentNamed("2.0.31"), fixture});
  ASSERT_TRUE(raw({"split-window", "-t", "s", "/bin/sh"}));
  ASSERT_TRUE(raw({"split-window", "-t", "s", agentNamed("CLAUDE.EXE"), fixture}));
  ASSERT_TRUE(commandIs("s:0.0", "2.0.31"));
  start();
  std::string id = paneOf("s:0.0");
  ASSERT_TRUE(testkit::eventually([&] { return pane(id).has_value(); }));
  Pane p = *pane(id);
  EXPECT_EQ(p.agent, "claude");
  EXPECT_EQ(p.command, "2.0.31");
  EXPECT_EQ(p.state, "idle");
  EXPECT_EQ(p.source, "screen");
  EXPECT_EQ(p.session, "s");
  EXPECT_EQ(w->Panes().size(), 1u);
}

// As the agent runs it: the round's listing is the shared one, and the
// sessions to follow come from it too, so a round asks tmux once.
TEST_F(Loop, AgentPanesAreListedFromTheSharedListing) {
  std::string fixture = dir + "/screen.txt";
  std::ofstream(fixture) << "fake agent screen\n";
  newSession("s", {agentNamed("codex"), fixture});
  ASSERT_TRUE(commandIs("s:0.0", "codex"));
  start("tmux", true);
  std::string id = paneOf("s:0.0");
  ASSERT_TRUE(testkit::eventually([&] { return pane(id).has_value() && pane(id)->agent == "codex"; }));
  EXPECT_EQ(pane(id)->session, "s");
  // The follower of the session came from the same listing.
  ASSERT_TRUE(testkit::eventually([&] {
    auto clients = raw({"list-clients", "-F", "#{client_control_mode}|#{session_name}"});
    return clients && clients->find("1|s") != std::string::npos;
  }));
  auto mail = tmux->Listing().panes(ctx, "#{pane_id}\t#{session_name}", 10s);
  ASSERT_TRUE(mail);
  EXPECT_NE(mail->find(id + "\ts\n"), std::string::npos) << *mail;
}

TEST_F(Loop, StateReportsBellsAndOrchestration) {
  newSession("s", {"/bin/sh"});
  std::string shell = paneOf("s:0.0");
  std::string cue = dir + "/cue";
  std::ofstream(cue).close();
  ASSERT_TRUE(raw({"split-window", "-t", "s", agentNamed("buildtool"), "--cue", cue}));
  std::string tool = paneOf("s:0.1");
  ASSERT_TRUE(raw({"split-window", "-t", "s", agentNamed("codex"), "--cue", cue + "2"}));
  std::string agent = paneOf("s:0.2");
  ASSERT_TRUE(commandIs("s:0.1", "buildtool"));
  start();
  ASSERT_TRUE(testkit::eventually([&] { return pane(agent).has_value(); }));
  // Output is seen once the control-mode client is attached.
  ASSERT_TRUE(testkit::eventually([&] {
    auto c = raw({"list-clients", "-F", "#{client_control_mode}"});
    return c && c->find('1') != std::string::npos;
  }));
  auto sub = w->Subscribe();

  // A report from a shell lists the pane and holds its state against hooks.
  ASSERT_TRUE(raw({"send-keys", "-t", shell, "printf '\\033]7501;state=working:progress=42\\007'", "Enter"}));
  ASSERT_TRUE(testkit::eventually([&] { return pane(shell).has_value(); }));
  Json j = *pane(shell);
  EXPECT_EQ(j["state"], "working");
  EXPECT_EQ(j["source"], "report");
  EXPECT_EQ(j["reported"], true);
  EXPECT_EQ(j["report"]["state"], "working");
  EXPECT_EQ(j["report"]["progress"], 42);
  EXPECT_TRUE(j["report"]["at"].is_number_integer());
  w->Hook("claude", shell, "", "Stop", unix_millis(), Json::object(), false, false);
  EXPECT_EQ(pane(shell)->state, "working");
  ASSERT_TRUE(raw({"send-keys", "-t", shell, "printf '\\033]7501;state=clear\\007'", "Enter"}));
  ASSERT_TRUE(testkit::eventually([&] { return pane(shell) && !pane(shell)->reported; }));

  // A progress bar of another terminal is no notification; a bell is.
  std::ofstream(cue, std::ios::app) << "osc9 4;1;50\n";
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(pane(tool).has_value());
  std::ofstream(cue, std::ios::app) << "bell\n";
  ASSERT_TRUE(testkit::eventually([&] { return pane(tool).has_value(); }));
  EXPECT_EQ(pane(tool)->agent, "");

  for (auto [k, v] : {std::pair{"@kelm-run", "r-1"}, {"@kelm-role", "worker"}, {"@kelm-parent", "%M"},
                      {"@kelm-done", "1"}})
    ASSERT_TRUE(raw({"set", "-p", "-t", agent, k, v}));
  w->askPoll();
  // A round already under way may have read the first option alone: wait for
  // the round that sees all four.
  const std::string whole = R"({"run":"r-1","role":"worker","parent":"%M","done":true})";
  testkit::eventually([&] { return pane(agent) && pane(agent)->orch && Json(*pane(agent)->orch).dump() == whole; });
  ASSERT_TRUE(pane(agent) && pane(agent)->orch);
  EXPECT_EQ(Json(*pane(agent)->orch).dump(), whole);

  // A mark alone that changes on a listed pane reaches its followers too,
  // not only those who ask for the list.
  while (sub.queue->try_next()) {
  }
  ASSERT_TRUE(raw({"set", "-p", "-t", agent, "@kelm-summary", "parsed"}));
  w->askPoll();
  bool told = false;
  for (int i = 0; i < 3000 && !told; ++i) {
    auto e = sub.queue->try_next();
    if (!e) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    told = e->Name == "pane" && e->Data["id"] == agent && e->Data.contains("orch") &&
           e->Data["orch"].value("summary", "") == "parsed";
  }
  EXPECT_TRUE(told) << "no pane event carried the changed mark";

  ASSERT_TRUE(raw({"kill-pane", "-t", agent}));
  bool removed = false;
  for (int i = 0; i < 400 && !removed; ++i) {
    auto e = sub.queue->try_next();
    if (!e) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    if (e->Name == "pane-removed" && e->Data["id"] == agent) {
      EXPECT_EQ(e->Data, (Json{{"id", agent}, {"session", "s"}}));
      removed = true;
    }
  }
  EXPECT_TRUE(removed);
  sub.cancel();
}

// A retired run's panes keep their marks, and are listed as no run's
// members from the round that finds the run in the archive; a live run's
// stay members.
TEST_F(Loop, ARetiredRunsPanesAreNoMembers) {
  std::string fixture = dir + "/screen.txt";
  std::ofstream(fixture) << "fake agent screen\n";
  newSession("s", {agentNamed("claude"), fixture});
  ASSERT_TRUE(raw({"split-window", "-t", "s", agentNamed("codex"), fixture}));
  ASSERT_TRUE(commandIs("s:0.1", "codex"));
  std::string archived = paneOf("s:0.0"), live = paneOf("s:0.1");
  for (auto [pane, run] : {std::pair{archived, "r-1"}, {live, "r-2"}})
    for (auto [k, v] : {std::pair<std::string, std::string>{"@kelm-run", run}, {"@kelm-role", "worker"},
                        {"@kelm-worktree", "kelm/helper"}})
      ASSERT_TRUE(raw({"set", "-p", "-t", pane, k, v}));
  start();
  auto member = [&](const std::string& id) { return pane(id) && pane(id)->orch.has_value(); };
  ASSERT_TRUE(testkit::eventually([&] { return member(archived) && member(live); }));
  {
    std::lock_guard lk(retiredMu);
    retired.insert("r-1");
  }
  w->askPoll();
  EXPECT_TRUE(testkit::eventually([&] { return !member(archived); })) << "the retired run's pane is still a member";
  EXPECT_TRUE(member(live));
  EXPECT_EQ(value(archived, "#{@kelm-run}"), "r-1") << "the marks stay";
}

// A program that reports at once does so while the engine still knows its
// pane by the shell it was started from; the listing that then names the
// program keeps the report, and the program's exit ends it.
TEST_F(Loop, AReportInAProgramsFirstMomentOutlivesTheListingThatNamesIt) {
  timings.round = 300ms;
  newSession("s", {"/bin/sh"});
  std::string shell = paneOf("s:0.0");
  std::string cue = dir + "/cue";
  std::ofstream(cue) << "osc7501 state=working:progress=7\n";
  std::string tool = agentNamed("buildtool");
  start();
  // A round has listed the shell once its session is followed.
  ASSERT_TRUE(testkit::eventually([&] {
    auto c = raw({"list-clients", "-F", "#{client_control_mode}"});
    return c && c->find('1') != std::string::npos;
  }));
  ASSERT_TRUE(raw({"send-keys", "-t", shell, tool + " --cue " + cue, "Enter"}));
  ASSERT_TRUE(commandIs(shell, "buildtool"));
  // A round whose listing names the program, and the report still there.
  ASSERT_TRUE(testkit::eventually([&] { return pane(shell) && pane(shell)->command == "buildtool"; }))
      << "the report was dropped";
  EXPECT_TRUE(pane(shell)->reported);
  EXPECT_EQ(pane(shell)->state, "working");
  EXPECT_EQ(pane(shell)->source, "report");

  std::ofstream(cue, std::ios::app) << "quit\n";
  ASSERT_TRUE(testkit::eventually([&] { return !pane(shell) || !pane(shell)->reported; }));
}

// A program that reports its state once, right at its start, does so before
// any round has listed its pane: the report waits for the listing and shows
// with it, also when other panes that are never listed report meanwhile.
TEST_F(Loop, AReportBeforeThePanesFirstListingShowsWithIt) {
  timings.round = 1h;  // rounds only when something asks for one
  newSession("s", {"/bin/sh"});
  start();
  // A program that writes nothing itself: the chunks below are all its output.
  auto made = raw({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s:", "sleep", "3600"});
  ASSERT_TRUE(made);
  std::string later(trim(*made));
  // Its command settled: the pane's first moments name the programs that
  // start it, and a report goes with the command it was taken under.
  ASSERT_TRUE(commandIs(later, "sleep"));
  WatcherTest::output(*w, later, "\033]7501;state=work");
  for (int i = 0; i < 100; ++i) WatcherTest::output(*w, "%" + std::to_string(9000 + i), "\033]7501;state=done\a");
  WatcherTest::output(*w, later, "ing:progress=5\a");
  ASSERT_TRUE(w->poll(Ctx()).has_value());
  // The listing publishes the pane; its readers see it once that is out.
  ASSERT_TRUE(testkit::eventually([&] { return pane(later).has_value(); })) << "the report was lost";
  auto p = pane(later);
  EXPECT_EQ(p->state, "working");
  EXPECT_EQ(p->source, "report");
  EXPECT_TRUE(p->reported);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(pane("%" + std::to_string(9000 + i)).has_value());
}

// Between the server's fork and the program's exec a new pane's process
// still carries tmux's own name, and a listing can catch it there, also
// after the program's first report on a busy machine. The report goes with
// the program the next listing names: that name is no change of command.
TEST_F(Loop, AReportTakenUnderTmuxsOwnNameIsTheNextProgramsReport) {
  const std::string go = dir + "/go";
  std::string later;
  ASSERT_NO_FATAL_FAILURE(reportUnderTmuxsName(go, later));
  std::ofstream(go) << "go\n";
  ASSERT_TRUE(commandIs(later, "sleep"));
  ASSERT_TRUE(w->poll(Ctx()).has_value());
  ASSERT_TRUE(testkit::eventually([&] { return pane(later).has_value(); })) << "the report was dropped";
  EXPECT_EQ(pane(later)->state, "working");
  EXPECT_EQ(pane(later)->source, "report");
}

// A round that listed the panes before the program's exec, and is slow to
// merge, takes back nothing a later round saw: rounds do not overlap.
TEST_F(Loop, ARoundListedBeforeAnotherDoesNotMergeAfterIt) {
  const std::string go = dir + "/go";
  std::string later;
  ASSERT_NO_FATAL_FAILURE(reportUnderTmuxsName(go, later));
  // The first round lists the pane under tmux's name and holds its listing.
  std::jthread first([&] {
    runner->holdNextListingOfThisThread();
    (void)w->poll(Ctx());
  });
  ASSERT_TRUE(testkit::eventually([&] { return runner->holding(); }));
  std::ofstream(go) << "go\n";
  ASSERT_TRUE(commandIs(later, "sleep"));
  std::jthread second([&] { (void)w->poll(Ctx()); });
  first.join();
  second.join();
  EXPECT_EQ(runner->mostListingsAtOnce(), 1) << "two rounds listed at once";
  ASSERT_TRUE(pane(later)) << "the report was dropped";
  EXPECT_EQ(pane(later)->command, "sleep");
  EXPECT_EQ(pane(later)->source, "report");
}

TEST_F(Loop, TmuxWithoutControlModeFlag) {
  std::string fake = bin + "/tmux";
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -C ] && { echo 'unknown flag -f' >&2; exit 1; }; "
                         "done\nexec "
                      << tmux->Command() << " \"$@\"\n";
  ::chmod(fake.c_str(), 0755);
  for (const char* s : {"a", "b", "c"}) newSession(s, {agentNamed(std::string("codex-") + s), "--log", "/dev/null"});
  ASSERT_TRUE(commandIs("c:0.0", "codex-c"));
  testing::internal::CaptureStderr();
  start(fake);
  ASSERT_TRUE(testkit::eventually([&] { return w->Panes().size() == 3; }));
  std::this_thread::sleep_for(4500ms);  // rounds that could start clients again
  std::string err = testing::internal::GetCapturedStderr();
  std::string line = "  agent watch: this tmux has no control-mode -f ignore-size (tmux 3.2+); reading screens only\n";
  auto first = err.find(line);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
  EXPECT_EQ(w->Panes().size(), 3u);
}

TEST_F(Loop, PaneOfAHookAloneIsKeptForAWhile) {
  timings.hookGrace = 1500ms;
  auto manual = std::make_shared<ManualClock>();
  clock = manual;
  newSession("s", {"/bin/sh"});
  start();
  // A hook for a pane no listing shows (another server's, or one just gone).
  // The grace counts from the hook's time.
  w->Hook("codex", "%99", "", "UserPromptSubmit", manual->ms(), Json::object(), false, false);
  ASSERT_TRUE(pane("%99").has_value());
  manual->advance(1499ms);
  ASSERT_TRUE(w->poll(Ctx()).has_value());
  EXPECT_TRUE(pane("%99").has_value()) << "inside the grace";
  manual->advance(1ms);
  ASSERT_TRUE(w->poll(Ctx()).has_value());
  EXPECT_FALSE(pane("%99").has_value()) << "once the grace is over";
}

TEST_F(Loop, SlowListingKeepsThePanes) {
  newSession("s", {agentNamed("codex"), "--log", "/dev/null"});
  ASSERT_TRUE(commandIs("s:0.0", "codex"));
  start();
  ASSERT_TRUE(testkit::eventually([&] { return w->Panes().size() == 1; }));
  w->Hook("codex", paneOf("s:0.0"), "", "UserPromptSubmit", unix_millis(), Json::object(), false, false);
  // A round whose listing fails for another reason than a gone server merges
  // nothing: the pane keeps its turn.
  runner->broken = true;
  EXPECT_FALSE(w->poll(Ctx()).has_value());
  EXPECT_EQ(w->Panes().at(0).state, "working");
  runner->broken = false;
  // When no server runs, the panes are really gone.
  raw({"kill-server"});
  ASSERT_TRUE(testkit::eventually([&] { return w->Panes().empty(); }));
}

TEST_F(Loop, FailedSessionListingKeepsTheControlClient) {
  timings.round = 200ms;
  newSession("s", {"/bin/sh"});
  start();
  auto controlPids = [&] {
    std::vector<std::string> pids;
    if (auto c = raw({"list-clients", "-F", "#{client_control_mode}|#{client_pid}"})) {
      std::istringstream in(*c);
      for (std::string l; std::getline(in, l);)
        if (l.starts_with("1|")) pids.push_back(l.substr(2));
    }
    return pids;
  };
  ASSERT_TRUE(testkit::eventually([&] { return controlPids().size() == 1; }));
  const std::string pid = controlPids().at(0);
  // Rounds whose session listing times out on a busy server, then good ones:
  // the one client stays attached throughout, never stopped and made again.
  for (bool broken : {true, false}) {
    runner->sessionsBroken = broken;
    int from = runner->sessionListings;
    ASSERT_TRUE(testkit::eventually([&] { return runner->sessionListings >= from + 3; }));
    EXPECT_EQ(controlPids(), std::vector<std::string>{pid}) << (broken ? "failing" : "good") << " listings";
  }
}

}  // namespace
}  // namespace kelm::watch
