#include "kelm/mux/control.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "kelm/mux/connect_gate.hpp"
#include "kelm/mux/runner.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;
using kelm::testkit::eventually;
using namespace std::chrono_literals;

TEST(ControlLine, WritesProcessArgumentsAsOneLineOrLeavesThemToAProcess) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> line;  // none: runs as a process
    std::size_t commands = 0;
    bool reads = true;
  };
  const std::vector<Case> cases{
      {{"list-panes", "-a", "-F", "#{pane_id}"}, R"(list-panes "-a" "-F" "#{pane_id}")", 1, true},
      {{"has-session", "-t", "=a", ";", "display-message", "-p", "#{pid}"},
       R"(has-session "-t" "=a" ; display-message "-p" "#{pid}")", 2, true},
      // A final ";" ends a command; "\;" stands for a ";" of the argument.
      {{"set-buffer", "--", "a\\;"}, R"(set-buffer "--" "a;")", 1, false},
      {{"list-sessions;", "list-windows"}, R"(list-sessions ; list-windows)", 2, true},
      {{"set-buffer", "--", "$HOME ~ \"q\" \\ #{x}\n\tz"}, R"(set-buffer "--" "\$HOME \~ \"q\" \\ #{x}\012\011z")", 1,
       false},
      {{"capture-pane", "-p", "-t", "%1"}, R"(capture-pane "-p" "-t" "%1")", 1, true},
      {{"capture-pane", "-t", "%1"}, R"(capture-pane "-t" "%1")", 1, false},
      {{"new-window", "-t", "=a:", "-c", "/tmp"}, R"(new-window "-t" "=a:" "-c" "/tmp")", 1, false},
      // The asking client's folder, status line or time would differ.
      {{"new-window", "-t", "=a:"}, std::nullopt},
      {{"display-message", "hello"}, std::nullopt},
      {{"run-shell", "true"}, std::nullopt},
      {{"list-sessions", ";", "wait-for", "x"}, std::nullopt},
      {{"attach-session", "-t", "=a"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = internal::controlLine(c.args);
    ASSERT_EQ(got.has_value(), c.line.has_value()) << (c.args.empty() ? "" : c.args[0]);
    if (!got) continue;
    EXPECT_EQ(got->text, *c.line);
    EXPECT_EQ(got->commands, c.commands) << *c.line;
    EXPECT_EQ(got->reads, c.reads) << *c.line;
  }
}

TEST(ControlLine, OnlyLinesThatReadLeaveTheConnectGateOpen) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases{
      {{"list-panes", "-a", "-F", "#{pane_id}"}, false},
      {{"has-session", "-t", "=a", ";", "display-message", "-p", "#{pid}"}, false},
      {{"capture-pane", "-p", "-t", "%1"}, false},
      {{"capture-pane", "-t", "%1", ";", "list-panes"}, true},  // into a buffer
      {{"list-panes", ";", "capture-pane"}, true},
      {{"list-sessions;", "kill-session", "-t", "=a"}, true},
      {{"display-message", "-p", "a\\;", "kill-server"}, false},  // "\;" is the argument's own
      {{"new-session", "-d", "-s", "v", "-t", "=a"}, true},
      {{"select-window", "-t", "=a:1"}, true},
      {{"bogus-command"}, true},
  };
  for (const auto& [args, changes] : cases) EXPECT_EQ(ConnectGate::Changes(args), changes) << args[0];
}

TEST(ControlLine, PicksTheSessionToAttachTo) {
  EXPECT_EQ(internal::controlSession("main|main\nmain__ab12|main\nwork|\n", "work"), "work");
  EXPECT_EQ(internal::controlSession("main__ab12|main\nmain|main\n", "gone"), "main");
  EXPECT_EQ(internal::controlSession("main__ab12|main\nmain|main\n", ""), "main");
  EXPECT_EQ(internal::controlSession("", "main"), "");
}

class Control : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    newSession("main", {"-x", "100", "-y", "30"});
    ASSERT_TRUE(raw({"set-option", "-g", "window-size", "latest"}));
    ASSERT_TRUE(raw({"rename-window", "-t", "=main:0", "first"}));
    plain = NewTmux({socket});
    tmux->UseControl("main");
    connect();
  }
  void connect() {
    // The first question starts the connection; until it is up, processes answer.
    ASSERT_TRUE(eventually([&] {
      (void)tmux->HasSession(ctx, "main");
      return tmux->ControlPID() > 0;
    }));
  }
  std::shared_ptr<Tmux> plain;  // the same server, always by process
};

TEST_F(Control, AnswersAsAProcessWould) {
  ASSERT_TRUE(raw({"new-window", "-d", "-t", "=main:", "-n", "two words"}));
  ASSERT_TRUE(raw({"send-keys", "-t", "=main:0", "-l", "printf 'caf\\303\\251 | ; x\\n'"}));
  ASSERT_TRUE(raw({"send-keys", "-t", "=main:0", "Enter"}));
  ASSERT_TRUE(eventually([&] { return raw({"capture-pane", "-p", "-t", "=main:0"})->find("café |") != std::string::npos; }));
  const std::vector<std::vector<std::string>> lines{
      {"list-sessions", "-F", "#{session_name}|#{session_windows}"},
      {"list-panes", "-a", "-F", "#{pane_id}|#{window_name}|#{pane_width}"},
      {"list-windows", "-t", "=main:", "-F", "#{window_index}|#{window_name}"},
      {"display-message", "-p", "-t", "=main:1", "#{window_name}"},
      {"capture-pane", "-p", "-e", "-J", "-t", "=main:0"},
      {"has-session", "-t", "=nope"},
      {"display-message", "-p", "a", ";", "has-session", "-t", "=nope", ";", "display-message", "-p", "b"},
      {"set-buffer", "-b", "kelm-t", "--", internal::literalArg("$HOME ~ \"q\" \\ #{x} é\n\tend;")},
      {"show-buffer", "-b", "kelm-t"},  // a process shows it as it is; a control client, escaped
      {"show-options", "-gv", "window-size"},
      {"bogus-command"},
  };
  for (const auto& args : lines) {
    auto want = plain->shErr(ctx, args);
    auto got = tmux->shErr(ctx, args);
    EXPECT_EQ(got.ok, want.ok) << args[0];
    EXPECT_EQ(got.out, want.out) << args[0];
    EXPECT_EQ(got.err, want.err) << args[0];
  }
  EXPECT_GT(tmux->ControlPID(), 0);
}

TEST_F(Control, NeverResizesCountsOrLosesTheServer) {
  auto sizes = [&] { return raw({"list-windows", "-t", "=main:", "-F", "#{window_width}x#{window_height}"}).value_or("gone"); };
  // What the agent does at start and for new windows, with the client attached.
  ASSERT_TRUE(tmux->CreateSession(ctx, "main"));
  ASSERT_TRUE(tmux->CreateSession(ctx, "other"));
  ASSERT_TRUE(tmux->NewWindowPane(ctx, "main", ""));
  ASSERT_TRUE(raw({"new-window", "-d", "-t", "=main:"}));
  EXPECT_EQ(sizes(), "100x30\n100x30\n100x30\n");
  for (const auto& s : tmux->ListSessions(ctx))
    if (s.Name == "main") {
      EXPECT_EQ(s.Attached, 0);
    }
  EXPECT_GT(tmux->ControlPID(), 0);
}

TEST_F(Control, LosesNoRequestWhenItsClientIsKilled) {
  ASSERT_TRUE(raw({"new-window", "-d", "-t", "=main:", "-n", "second"}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, asked{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i)
    askers.emplace_back([&, i] {
      std::string target = "=main:" + std::to_string(i % 2);
      std::string want = i % 2 ? "second" : "first";
      while (!stop) {
        if (tmux->ask(ctx, target, "#{window_name}").value_or("") != want) ++wrong;
        ++asked;
      }
    });
  ASSERT_TRUE(eventually([&] { return asked > 50; }));
  int first = tmux->ControlPID();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  // The calls go on as processes, and the connection comes back by itself.
  EXPECT_TRUE(eventually([&] { return tmux->ControlPID() > 0 && tmux->ControlPID() != first; }));
  int before = asked;
  ASSERT_TRUE(eventually([&] { return asked > before + 50; }));
  stop = true;
  for (auto& t : askers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(tmux->ListWindows(ctx, "main", "").size(), 2u);
}

// The agent's callers at once, as its pollers, chat and orchestration ask:
// changes and the reads that follow them, failures, lines of several
// commands, typing and the shared listing. Each caller gets its own answer,
// before and after the client is killed under them.
TEST_F(Control, ManyKindsOfCallersEachGetTheirOwnAnswer) {
  ASSERT_TRUE(raw({"new-window", "-d", "-t", "=main:", "-n", "second", "cat"}));
  std::string pane = raw({"display-message", "-p", "-t", "=main:1", "#{pane_id}"}).value_or("");
  pane = std::string(trim(pane));
  ASSERT_FALSE(pane.empty());
  std::shared_ptr<const Multiplexer> m = tmux;
  auto run = RunnerFor(m);
  auto panes = PanesFor(m);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  auto bad = [&](std::string what) {
    std::lock_guard lk(mu);
    if (wrong.size() < 20) wrong.push_back(std::move(what));
  };
  // A change on its way when the client is killed may have run: it is
  // reported failed, never made again. Reads always get their answer.
  auto cut = [](const Result<std::string>& r) {
    return !r && r.error().message().find("went before it answered") != std::string::npos;
  };
  std::vector<std::function<void(std::size_t, int)>> kinds{
      // A change, then a read of it.
      [&](std::size_t i, int n) {
        std::string opt = "@kelm-t" + std::to_string(i), v = std::to_string(n);
        auto set = run->Run(ctx, {"set-option", "-p", "-t", pane, opt, v});
        if (cut(set)) return;
        if (!set || !set->empty()) return bad("set-option: " + (set ? *set : set.error().message()));
        auto got = run->Run(ctx, {"display-message", "-p", "-t", pane, "#{" + opt + "}"});
        if (!got || *got != v + "\n") bad("display-message: " + (got ? *got : got.error().message()));
      },
      [&](std::size_t, int n) {
        std::string name = "nope" + std::to_string(n);
        auto r = run->Run(ctx, {"has-session", "-t", "=" + name});
        if (r || r.error().message().find(name) == std::string::npos)
          bad("has-session: " + (r ? *r : r.error().message()));
      },
      [&](std::size_t, int n) {
        std::string a = "a" + std::to_string(n);
        // The runner keeps a ";" in its argument; the backend's own calls
        // send lines of several commands.
        auto r = tmux->Call(ctx, 5s, {"display-message", "-p", a, ";", "has-session", "-t", "=gone", ";",
                                      "display-message", "-p", "b"});
        if (r || r.error().message().find("gone") == std::string::npos)
          bad("a line of three: " + (r ? *r : r.error().message()));
        auto two = tmux->Call(ctx, 5s, {"display-message", "-p", a, ";", "display-message", "-p", "b"});
        if (!two || *two != a + "\nb\n") bad("a line of two: " + (two ? *two : two.error().message()));
      },
      [&](std::size_t, int) {
        auto r = run->Run(ctx, {"show-options", "-pqv", "-t", pane, "@kelm-never"});
        if (!r || !r->empty()) bad("show-options: " + (r ? *r : r.error().message()));
        auto k = run->Run(ctx, {"send-keys", "-t", pane, "-l", "--", "x"});
        if (!cut(k) && (!k || !k->empty())) bad("send-keys: " + (k ? *k : k.error().message()));
      },
      [&](std::size_t, int) {
        auto l = panes(ctx, "#{pane_id}|#{window_name}", 0ms);
        if (!l || l->find(pane + "|second\n") == std::string::npos || std::count(l->begin(), l->end(), '\n') != 2)
          bad("list-panes: " + (l ? *l : l.error().message()));
      },
  };
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < 2 * kinds.size(); ++i)
    callers.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        kinds[i % kinds.size()](i, n);
        ++rounds;
      }
    });
  ASSERT_TRUE(eventually([&] { return rounds > 200; }));
  int first = tmux->ControlPID();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return tmux->ControlPID() > 0 && tmux->ControlPID() != first; }));
  int before = rounds;
  ASSERT_TRUE(eventually([&] { return rounds > before + 200; }));
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// The client is killed while a change and a read wait for their answers:
// tmux had them in hand, so the change is reported failed and never run
// again as a process; the read is simply asked again. A command of the
// test's own, written to the client's input ahead of them, holds them in
// the client's queue, so neither ever runs there.
TEST_F(Control, AChangeWhoseAnswerWasLostIsNotRunAgain) {
  ASSERT_TRUE(raw({"new-window", "-d", "-t", "=main:", "-n", "second", "cat"}));
  std::string pane(trim(raw({"display-message", "-p", "-t", "=main:1", "#{pane_id}"}).value_or("")));
  int server = std::stoi(raw({"display-message", "-p", "#{pid}"}).value_or("0"));
  int client = tmux->ControlPID();
  ASSERT_TRUE(!pane.empty() && server > 0 && client > 0);
  std::shared_ptr<const Multiplexer> m = tmux;
  auto run = RunnerFor(m);
  const std::vector<std::string> type{"send-keys", "-t", pane, "-l", "--", "typed-once"};
  const std::vector<std::string> read{"display-message", "-p", "-t", pane, "#{window_name}"};
  std::size_t typeLine = internal::controlLine(type)->text.size() + 1,
              readLine = internal::controlLine(read)->text.size() + 1;
  std::string proc = "/proc/" + std::to_string(client) + "/fd/";
  int input = ::open((proc + "0").c_str(), O_WRONLY | O_NONBLOCK);
  int output = ::open((proc + "1").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(input, 0);
  ASSERT_GE(output, 0);
  auto holds = [](int fd, std::size_t bytes) {
    return [fd, bytes] {
      int n = 0;
      return ::ioctl(fd, FIONREAD, &n) == 0 && std::size_t(n) >= bytes;
    };
  };
  auto empty = [](int fd) {
    return [fd] {
      int n = 1;
      return ::ioctl(fd, FIONREAD, &n) == 0 && n == 0;
    };
  };
  const std::string hold = "wait-for kelm-test-hold\n";
  ASSERT_EQ(::write(input, hold.data(), hold.size()), ssize_t(hold.size()));
  // tmux took it and began it (a process's question is answered after),
  // and the connection read its opening, which answers none of ours.
  ASSERT_TRUE(eventually(empty(input)));
  ASSERT_TRUE(raw({"display-message", "-p", "x"}));
  ASSERT_TRUE(eventually(empty(output)));

  // Nothing between the stop and the continuation may end the test early.
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  Result<std::string> typed = fail("not run"), asked = fail("not run");
  std::thread typer([&] { typed = run->Run(ctx, type); });
  bool both = eventually(holds(input, typeLine));
  std::thread reader([&] { asked = run->Run(ctx, read); });
  both = both && eventually(holds(input, typeLine + readLine));
  ::close(input);
  ::close(output);
  ::kill(client, SIGKILL);
  ::kill(server, SIGCONT);
  typer.join();
  reader.join();
  ASSERT_TRUE(both) << "the two lines wait in the client's input";

  ASSERT_FALSE(typed) << "a change whose answer was lost is reported failed";
  EXPECT_NE(typed.error().message().find("went before it answered"), std::string::npos) << typed.error().message();
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(*asked, "second\n");
  // Whatever was typed before the marker shows before it.
  ASSERT_TRUE(raw({"send-keys", "-t", pane, "-l", "--", "|end"}));
  std::string shown;
  ASSERT_TRUE(eventually([&] {
    shown = raw({"capture-pane", "-p", "-t", pane}).value_or("");
    return shown.find("|end") != std::string::npos;
  }));
  std::size_t times = 0;
  for (std::size_t at = 0; (at = shown.find("typed-once", at)) != std::string::npos; at += 10) ++times;
  EXPECT_LE(times, 1u) << shown;
}

TEST_F(Control, AnswersReachTheirAskersThroughHooksAndAClosedSession) {
  // A hook's commands answer in blocks of their own, which are not ours.
  ASSERT_TRUE(raw({"set-hook", "-g", "after-select-window", "display-message -p hooked"}));
  ASSERT_TRUE(raw({"new-window", "-d", "-t", "=main:", "-n", "w1"}));
  EXPECT_TRUE(tmux->sh(ctx, {"select-window", "-t", "=main:1"}).ok);
  EXPECT_EQ(tmux->ask(ctx, "=main:", "#{window_name}").value_or(""), "w1");
  // Its session going takes the client with it; the next one attaches elsewhere.
  newSession("spare");
  int first = tmux->ControlPID();
  ASSERT_TRUE(tmux->KillSession(ctx, "main"));
  EXPECT_TRUE(eventually([&] {
    (void)tmux->HasSession(ctx, "spare");
    return tmux->ControlPID() > 0 && tmux->ControlPID() != first;
  }));
  EXPECT_TRUE(tmux->HasSession(ctx, "spare"));
  EXPECT_FALSE(tmux->HasSession(ctx, "main"));
}

// tmux 3.3a crashes when a notice reaches a control client that is still
// identifying itself: clients of ours coming and going while sessions are
// made and closed did that within a few rounds.
TEST_F(Control, ClientsComingAndGoingAmidSessionChangesLeaveTheServerUp) {
  auto pid = raw({"display-message", "-p", "#{pid}"});
  ASSERT_TRUE(pid);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      (void)plain->sh(ctx, {"new-session", "-d", "-s", "churn", "-t", "=main"});
      (void)plain->sh(ctx, {"select-window", "-t", "=main:0"});
      (void)plain->sh(ctx, {"kill-session", "-t", "=churn"});
    }
  });
  std::atomic<bool> gone{false};
  auto comeAndGo = [&](int rounds) {
    for (int i = 0; i < rounds && !gone; ++i) {
      auto t = NewTmux({socket});
      t->UseControl("main");
      EXPECT_TRUE(eventually([&] {
        if (!t->HasSession(ctx, "main")) gone = !raw({"has-session", "-t", "=main"});
        return gone || t->ControlPID() > 0;
      }));
    }
  };
  std::thread other([&] { comeAndGo(25); });
  comeAndGo(25);
  other.join();
  stop = true;
  churn.join();
  EXPECT_EQ(raw({"display-message", "-p", "#{pid}"}), pid) << "the same server, still up";
}

}  // namespace
