// The pane model and the turn model, driven the way hook ingestion drives
// them, with a Sink that records what the account's devices would get.
#include "kelm/watch/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kelm/base/format.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::watch {
namespace {

using namespace std::chrono_literals;

struct Recorder final : Sink {
  std::mutex mu;
  std::vector<std::string> notices;  // "done <result> <done>/<lost>", "delegated <running>"
  int changes = 0;
  void PromptCleared(const Pane&, const std::string&, const std::string&) override {}
  void PromptOpened(const Pane&, const Prompt&) override {}
  void StateChanged(const std::vector<SessionSummary>&, const Pane&) override {
    std::lock_guard lk(mu);
    ++changes;
  }
  void TurnDelegated(const Pane&, int running, int64_t) override {
    std::lock_guard lk(mu);
    notices.push_back("delegated " + std::to_string(running));
  }
  void TurnDone(const Pane&, int64_t, const std::string& result, const TurnSubagents& sub) override {
    std::lock_guard lk(mu);
    notices.push_back("done " + result + " " + std::to_string(sub.done) + "/" + std::to_string(sub.lost));
  }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    return notices;
  }
};

// The turn tests run on a clock moved by hand, with the engine's own
// timings: a hold checks the screen every 250 ms and lets its notice go once
// the screen was quiet for 1.5 s (3 s after finished subagents), at most 20 s.
class Turns : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Recorder> sink = std::make_shared<Recorder>();
  std::shared_ptr<Watcher> w;
  void SetUp() override {
    Options o;
    o.sink = sink;
    o.clock = clock;
    w = New(o);
  }
  // One live hook event for pane %1, at now unless given.
  void hook(const std::string& event, Json data = Json::object(), int64_t at = 0, bool replay = false,
            const std::string& kind = "claude") {
    w->Hook(kind, "%1", "", event, at ? at : clock->ms(), data, replay, false);
  }
  Pane pane() {
    for (auto& p : w->Panes())
      if (p.id == "%1") return p;
    return Pane{};
  }
  // What the hold sent once the clock moved on by d.
  std::vector<std::string> after(std::chrono::milliseconds d) {
    clock->advance(d);
    return sink->got();
  }
};

TEST_F(Turns, DelegatedNoticeDroppedWhenSubagentsFinishInsideTheHold) {
  hook("UserPromptSubmit");
  hook("SubagentStart", {{"agent_id", "a"}});
  hook("SubagentStart", {{"agent_id", "b"}});
  hook("Stop");
  EXPECT_EQ(pane().phase, "subagents");
  hook("SubagentStop", {{"agent_id", "a"}});
  EXPECT_EQ(pane().state, "working");
  hook("SubagentStop", {{"agent_id", "b"}});
  EXPECT_EQ(pane().state, "done");
  // Finished subagents hold the notice 3 s; the delegated one never goes.
  EXPECT_TRUE(after(2750ms).empty());
  EXPECT_EQ(after(250ms), (std::vector<std::string>{"done done 2/0"}));
  EXPECT_EQ(after(30s).size(), 1u);
}

TEST_F(Turns, ToolEventInsideTheHoldReopensTheSameTurn) {
  hook("UserPromptSubmit");
  int64_t started = pane().turn->startedAt;
  hook("Stop");
  EXPECT_EQ(pane().state, "done");
  clock->advance(1s);
  hook("PreToolUse", Json::object(), clock->ms());
  ASSERT_TRUE(pane().turn);
  EXPECT_EQ(pane().turn->startedAt, started);
  EXPECT_EQ(pane().state, "working");
  EXPECT_TRUE(after(30s).empty());
  hook("Stop", Json::object(), clock->ms());
  // Quiet from the first check (250 ms) for 1.5 s.
  EXPECT_TRUE(after(1500ms).empty());
  EXPECT_EQ(after(250ms), (std::vector<std::string>{"done done 0/0"}));
}

TEST_F(Turns, NewPromptInsideTheHoldDropsTheNotice) {
  hook("UserPromptSubmit");
  hook("Stop");
  hook("UserPromptSubmit");
  EXPECT_EQ(pane().state, "working");
  EXPECT_TRUE(after(30s).empty());
}

TEST_F(Turns, StaleToolEventAndSecondStop) {
  hook("UserPromptSubmit");
  int64_t stop = clock->ms() + 1000;
  hook("Stop", Json::object(), stop);
  hook("PreToolUse", Json::object(), stop);
  EXPECT_EQ(pane().state, "done");
  EXPECT_EQ(after(1750ms).size(), 1u);
  hook("Stop", Json::object(), stop + 1);
  hook("StopFailure", Json::object(), stop + 2);
  EXPECT_EQ(pane().state, "error");
  EXPECT_EQ(after(30s).size(), 1u);
}

TEST_F(Turns, Replays) {
  hook("UserPromptSubmit");
  int64_t live = clock->ms();
  hook("PreToolUse", Json::object(), live);
  // Older than the last live hook: ignored.
  hook("Stop", Json::object(), live - 1000, true);
  EXPECT_EQ(pane().state, "working");
  // Not a turn-ending kind: ignored, agent kind too.
  w->Hook("codex", "%1", "", "UserPromptSubmit", live + 10, Json::object(), true, false);
  EXPECT_EQ(pane().agent, "claude");
  hook("Stop", Json::object(), live + 20, true);
  EXPECT_EQ(pane().state, "done");
  EXPECT_EQ(pane().source, "replay");
  EXPECT_TRUE(after(30s).empty());
}

TEST_F(Turns, Notifications) {
  hook("UserPromptSubmit");
  hook("Notification", {{"notification_type", "auth_success"}});
  EXPECT_EQ(pane().state, "working");
  hook("Notification", {{"notification_type", "permission_prompt"}});
  EXPECT_EQ(pane().state, "waiting");
  hook("Stop");
  hook("Notification", {{"notification_type", "idle_prompt"}});
  EXPECT_EQ(pane().state, "idle");
  // On a delegated pane an idle prompt changes nothing.
  hook("UserPromptSubmit");
  hook("SubagentStart", {{"agent_id", "a"}});
  hook("Stop");
  hook("Notification", {{"notification_type", "idle_prompt"}});
  EXPECT_EQ(pane().state, "working");
  EXPECT_EQ(pane().phase, "subagents");
}

TEST_F(Turns, InterruptAndSessionEnd) {
  hook("UserPromptSubmit", Json::object(), 0, false, "codex");
  hook("Interrupt", Json::object(), 0, false, "codex");
  EXPECT_EQ(pane().state, "idle");
  EXPECT_EQ(pane().source, "interrupt");
  hook("UserPromptSubmit");
  hook("SubagentStart", {{"agent_id", "a"}});
  hook("SessionEnd");
  // The agent was only known from its hooks: the pane leaves the list.
  EXPECT_TRUE(w->Panes().empty());
  EXPECT_EQ(w->PaneState("%1"), (std::pair<std::string, int64_t>{"", 0}));
  EXPECT_TRUE(after(30s).empty());
}

// The other agents' event names meet Claude Code's in one turn model; a
// name outside an agent's own list keeps its agent.
TEST(WatcherModel, EventKeys) {
  struct Case {
    const char *kind, *event, *key;
  } cases[] = {
      {"claude", "Stop", "claude:Stop"},
      {"codex", "UserPromptSubmit", "claude:UserPromptSubmit"},
      {"codex", "agent-turn-complete", "codex:agent-turn-complete"},
      {"codex", "Notification", "codex:Notification"},
      {"opencode", "StopFailure", "claude:StopFailure"},
      {"pi", "PermissionRequest", "claude:PermissionRequest"},
      {"pi", "SubagentStart", "pi:SubagentStart"},
      {"kimi", "TurnStarted", "claude:PreToolUse"},
      {"kimi", "PostToolUseFailure", "claude:PostToolUseFailure"},
      {"kimi", "Notification", "kimi:Notification"},
      {"qwen", "Notification", "claude:Notification"},
      {"qwen", "TurnStarted", "claude:PreToolUse"},
      {"gemini", "BeforeTool", "gemini:BeforeTool"},
  };
  for (const auto& c : cases) EXPECT_EQ(eventKey(c.kind, c.event), c.key) << c.kind << " " << c.event;
}

TEST(WatcherModel, SetStateAndReports) {
  auto w = New(Options{});
  paneState ps;
  EXPECT_TRUE(w->setState(ps, "working", "hook", 10));
  EXPECT_FALSE(w->setState(ps, "working", "screen", 20));
  EXPECT_EQ(ps.pub.since, 10);
  EXPECT_EQ(ps.pub.source, "screen");
  ps.reported = true;
  EXPECT_FALSE(w->setState(ps, "done", "hook", 30));
  EXPECT_EQ(ps.pub.state, "working");
  EXPECT_EQ(ps.pub.source, "screen");
  EXPECT_TRUE(w->setState(ps, "done", "report", 40));
}

TEST(WatcherModel, SortAndRollUp) {
  auto mk = [](std::string s, int win, int pane, std::string state, std::string phase = "main", int64_t since = 0) {
    Pane p;
    p.session = std::move(s);
    p.window = win;
    p.pane = pane;
    p.state = std::move(state);
    p.phase = std::move(phase);
    p.since = since;
    return p;
  };
  std::vector<Pane> ps{mk("b", 0, 0, "idle"), mk("a", 2, 0, "working"), mk("a", 1, 3, "done")};
  sortPanes(ps);
  EXPECT_EQ(ps[0].window, 1);
  EXPECT_EQ(ps[1].window, 2);
  EXPECT_EQ(ps[2].session, "b");

  struct Case {
    std::vector<Pane> panes;
    std::string state, phase;
    int64_t since;
  } cases[] = {
      {{mk("s", 0, 0, "working", "main", 5), mk("s", 0, 1, "waiting", "main", 3)}, "waiting", "main", 3},
      {{mk("s", 0, 0, "working", "subagents", 5), mk("s", 0, 1, "working", "subagents", 7)}, "working", "subagents", 7},
      {{mk("s", 0, 0, "working", "subagents", 5), mk("s", 0, 1, "working", "main", 7)}, "working", "main", 7},
      {{mk("s", 0, 0, "whatever", "main", 5)}, "unknown", "main", 0},
  };
  for (const auto& c : cases) {
    auto s = Summarize(c.panes);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].state, c.state);
    EXPECT_EQ(s[0].phase, c.phase);
    EXPECT_EQ(s[0].since, c.since);
  }
}

TEST(WatcherModel, RecordsLeaveOutWhatTheySay) {
  Json item = SubagentItem{"a", "", "", "running", 5, std::nullopt};
  EXPECT_EQ(item.dump(), R"({"id":"a","type":"","description":"","state":"running","startedAt":5,"endedAt":null})");
  Json prompt = Prompt{"id1", "confirm", "", "", "", {}, false, 1, "", "", {}};
  EXPECT_EQ(prompt["options"], Json::array());
  EXPECT_EQ(prompt["agent"], "other");
  EXPECT_FALSE(prompt.contains("tool"));
  Report r{"working", "", 0, "", "", "", 9};
  EXPECT_EQ(Json(r).dump(), R"({"state":"working","progress":0,"at":9})");
  r.progress.reset();
  EXPECT_EQ(Json(r).dump(), R"({"state":"working","at":9})");
  Orch o;
  o.run = "r-1";
  o.role = "worker";
  o.parent = "%M";
  o.done = true;
  EXPECT_EQ(Json(o).dump(), R"({"run":"r-1","role":"worker","parent":"%M","done":true})");
  EXPECT_EQ(Json(AgentResume{"codex", ""}).dump(), R"({"kind":"codex"})");
  std::string id = newID();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, newID());
}

TEST(WatcherModel, SubscribeThenReceive) {
  auto w = New(Options{});
  w->Hook("claude", "%1", "", "SessionStart", 1, Json::object(), false, false);
  auto sub = w->Subscribe();
  w->Hook("claude", "%1", "", "UserPromptSubmit", 2, Json::object(), false, false);
  auto e = sub.queue->try_next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "pane");
  EXPECT_EQ(e->Seq, sub.snapshot.seq + 1);
  // A subscriber that falls 256 events behind is let go, never waited for.
  for (int i = 0; i < 200; ++i) w->Hook("claude", "%1", "", "PreToolUse", 3 + i, Json::object(), false, false);
  EXPECT_TRUE(sub.queue->closed());
  EXPECT_EQ(w->subscriberCount(), 0u);
  sub.cancel();
}

TEST(WatcherModel, SubagentsAgeOutAndComeBack) {
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point(1'000'000ms));
  Options o;
  o.clock = clock;
  auto w = New(o);
  auto hook = [&](const std::string& ev, Json data) { w->Hook("claude", "%1", "", ev, clock->ms(), data, false, false); };
  auto pane = [&] { return w->Panes().at(0); };
  // The watch loop ticks every 2 s; a longer gap counts as a pause.
  auto pass = [&](int minutes) {
    for (int i = 0; i < minutes * 3; ++i) {
      clock->advance(20s);
      w->tick();
    }
  };
  hook("UserPromptSubmit", Json::object());
  hook("SubagentStart", {{"agent_id", "quiet"}});  // never heard: never ages
  hook("SubagentStart", {{"agent_id", "tool"}});
  hook("SubagentStart", {{"agent_id", "idle"}});
  hook("PreToolUse", {{"agent_id", "tool"}});
  hook("PostToolUse", {{"agent_id", "idle"}});
  hook("Stop", Json::object());
  w->tick();
  hook("Notification", Json::object());  // waiting: nothing ages
  pass(11);
  EXPECT_EQ(pane().subagents.running, 3);
  hook("UserPromptSubmit", Json::object());
  EXPECT_EQ(pane().state, "working");
  pass(11);
  Pane p = pane();
  EXPECT_EQ(p.subagents.running, 2);
  EXPECT_EQ(p.subagents.lost, 1);
  // The lost one is heard from again.
  hook("PostToolUse", {{"agent_id", "idle"}});
  EXPECT_EQ(pane().subagents.running, 3);
  EXPECT_EQ(pane().subagents.lost, 0);
  // A pause of the machine does not count against them.
  clock->advance(1h);
  w->tick();
  EXPECT_EQ(pane().subagents.running, 3);
}

}  // namespace
}  // namespace kelm::watch
