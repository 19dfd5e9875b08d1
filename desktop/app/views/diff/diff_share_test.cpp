// The worker diff view against the real agent of this build, on a private
// home and tmux socket, with workers in real worktrees that kelm-orch made,
// through a recording proxy and desk-diff on a manual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/driver.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/orch_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace testgit = kelm::orch::testgit;

// What the tests need to reach one worker again: its tmux pane id, and the path, branch and base
// commit printed by the worktree command.
struct Member {
  std::string pane, name, path, branch, base;
};

// A test adds its workers, saves the run, commits in their worktrees, then opens the view and
// drives it by line commands. The agent is declared first, so the driver and proxy that talk to it
// are destroyed before it.
struct DiffShare : ::testing::Test {
  kelm::testkit::AgentProcess agent{KELM_BIN};
  std::optional<desk_test::RecordingProxy> proxy;
  std::optional<desk_test::LineDriver> desk;
  std::string repo;
  std::vector<Member> members;

  // The proxy forwards to agent.port, so the agent has to be started first.
  void SetUp() override {
    agent.start();
    proxy.emplace(agent.port);
    repo = testgit::repoWithCommit(agent.dir);
  }
  // The view is told to quit while its agent is still up; a test that never opened one has no
  // driver to tell.
  void TearDown() override {
    if (desk) send("quit");
    agent.cleanUp();
  }

  // A worker in a pane of its own and a worktree kelm-orch made; in a fan
  // when one is named. Saved with the run once all are added.
  Member add_worker(const std::string& name, const std::string& fan = "") {
    Member m;
    // The window is made in the background and tmux prints the new pane's id; the sleep keeps the
    // pane alive for the test.
    m.pane = agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "sleep", "600"});
    kelm::RunOptions o;
    o.argv = {KELM_ORCH, "worktree", repo, kRun, name};
    o.env = agent.env();
    auto r = kelm::run(o);
    // A gtest ASSERT needs a void function, so a failed command is only recorded here and the
    // helper goes on.
    EXPECT_TRUE(r && r->ok()) << (r ? r->out + r->err : r.error().message());
    // If the command could not be run at all, an empty object stands in and the three fields below
    // become empty strings.
    auto tree = json::parse(r ? r->out : "{}", nullptr, false);
    m.name = name;
    m.path = tree.value("path", "");
    m.branch = tree.value("branch", "");
    m.base = tree.value("base", "");
    // trees, fans and members grow together, one entry per worker; save_run pairs them by index.
    trees.push_back(tree);
    fans.push_back(fan);
    members.push_back(m);
    return members.back();
  }
  void save_run() {
    // Save runs in the test's own process, so the home is set to the agent's for the length of
    // this function.
    desk_test::ScopedEnv home("VARLITH_HOME", agent.home);
    kelm::orch::Run run;
    run.id = kRun;
    run.coordinator = "%0";
    run.session = "s1";
    run.created = kelm::orch::Now();
    for (std::size_t i = 0; i < members.size(); i++) {
      kelm::orch::Worker w;
      w.id = members[i].pane;
      w.name = members[i].name;
      w.agent = "claude";
      w.fan = fans[i];
      w.started = run.created;
      // The command's whole JSON answer is stored, not just the three fields kept in Member.
      w.worktree = trees[i];
      run.MutableWorkers().push_back(std::move(w));
    }
    auto saved = run.Save();
    // A failure here leaves save_run only; the calling test still continues.
    ASSERT_TRUE(saved) << saved.error().message();
  }
  void commit(const Member& m, const std::string& file, const std::string& text) {
    testgit::write(m.path + "/" + file, text);
    testgit::git(m.path, {"add", "-A"});
    testgit::git(m.path, {"commit", "-q", "-m", "work of " + m.name});
  }

  // Calling it again replaces the driver, so a test gets a fresh view with none of the earlier
  // one's state. The view is given the proxy's port, not the agent's, which is what lets tests
  // count, hold and refuse its requests.
  void open(const std::string& pane) {
    auto env = agent.env();
    env["VARLITH_LOG"] = std::nullopt;
    desk.emplace(std::vector<std::string>{DESK_DIFF, "--base", "http://127.0.0.1:" + std::to_string(proxy->port()),
                                          "--token", "", "--machine", "here", pane},
                 env, agent.dir);
  }
  // The command's lines up to its {"done"}; every object it printed.
  std::vector<json> lines(const std::string& cmd) {
    desk->write_line(cmd);
    std::vector<json> out;
    // One deadline for the whole command, however many objects it prints.
    auto until = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      json j = desk->next_object(until);
      if (j.is_null()) {
        ADD_FAILURE() << "no answer to " << cmd << "\n" << desk->skipped;
        return out;
      }
      if (j.contains("done")) return out;
      // An error fails the test but is still collected, so the reading goes on to the closing
      // object.
      if (j.contains("error")) ADD_FAILURE() << cmd << ": " << j.dump();
      out.push_back(j);
    }
  }
  // The last object before the closing one, or null when the command printed nothing else.
  json send(const std::string& cmd) {
    auto all = lines(cmd);
    return all.empty() ? json() : all.back();
  }
  json state() { return send("state")["state"]; }
  std::vector<std::string> texts() { return send("texts")["texts"].get<std::vector<std::string>>(); }
  static bool has(const std::vector<std::string>& all, const std::string& text) {
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  std::vector<desk_test::RecordingProxy::Seen> picks() {
    std::vector<desk_test::RecordingProxy::Seen> out;
    for (auto& s : proxy->seen())
      if (s.method == "POST" && s.target == "/api/orch/pick") out.push_back(s);
    return out;
  }
  // Bodies are compared as text, so key order matters: ordered_json keeps pane, commit, keep,
  // where plain json would sort them to commit, keep, pane.
  std::string pick_body(const std::string& pane) {
    return nlohmann::ordered_json{{"pane", pane}, {"commit", true}, {"keep", false}}.dump();
  }

  // Used both for making the worktrees and as the saved run's id, so the two belong together.
  static constexpr const char* kRun = "r-0123abcd";
  std::vector<json> trees;
  std::vector<std::string> fans;
};

TEST_F(DiffShare, AWorkersCommittedChangeAndAPaneWithoutOne) {
  auto a = add_worker("alpha");
  save_run();
  commit(a, "a.txt", "from alpha\n");
  open(a.pane);
  auto shown = texts();
  EXPECT_TRUE(has(shown, "Changes · alpha"));
  EXPECT_TRUE(has(shown, a.branch + " from " + a.base.substr(0, 8)));
  EXPECT_TRUE(has(shown, "Merge"));
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](auto& t) { return t.starts_with("diff --git"); }));
  EXPECT_TRUE(has(shown, "+from alpha"));
  send("quit");

  // This pane is in tmux but in no saved run, so the agent has no worktree to report for it.
  std::string lone = agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "sleep", "600"});
  open(lone);
  // The agent knows the path and says why: its words, not a guess at its
  // version.
  EXPECT_EQ(state()["load_error"], "Could not read its changes: no worker with a worktree there (404)");
  EXPECT_TRUE(has(texts(), "Refresh"));
}

TEST_F(DiffShare, TheTreesAreReadWhileTheDiffIsOnItsWay) {
  auto a = add_worker("alpha");
  save_run();
  commit(a, "a.txt", "from alpha\n");
  open(a.pane);
  // The trees are asked for only when the version read says there are worktrees; without that the
  // count below could never move.
  ASSERT_EQ(state()["worktrees"], true);
  std::size_t trees = proxy->count("/api/orch/trees");
  // Only the diff is held, so a trees request that arrives meanwhile cannot have waited for it.
  proxy->hold_target("/api/orch/diff");
  proxy->hold(true);
  send("click diff-refresh nowait");
  for (auto until = std::chrono::steady_clock::now() + 30s;
       proxy->count("/api/orch/trees") == trees && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proxy->count("/api/orch/trees"), trees + 1) << "the trees were read while the diff was held";
  proxy->hold(false);
  send("settle");
  EXPECT_EQ(state()["worktrees"], true);
  EXPECT_TRUE(has(texts(), "+from alpha"));
}

// Whichever of the three reads fails, the view shows what the others gave.
TEST_F(DiffShare, AFailedReadOfTheVersionTheTreesOrTheDiff) {
  auto a = add_worker("alpha");
  save_run();
  commit(a, "a.txt", "from alpha\n");
  // What is expected when one path is refused. Without the version the trees are never asked for,
  // so worktrees is false; without the trees it stays true but no reader is known; without the
  // diff the whole read fails.
  struct Case {
    std::string refused;
    bool loaded, worktrees, asks;
  };
  const Case cases[] = {
      {"/api/version", true, false, false},
      {"/api/orch/trees", true, true, true},
      {"/api/orch/diff", false, false, false},
  };
  for (auto& c : cases) {
    // A fresh view for each case: a failed read leaves earlier changes in place, which would hide
    // what this case gave.
    if (desk) send("quit");
    proxy->refuse(c.refused);
    open(a.pane);
    auto s = state();
    EXPECT_EQ(s["loaded"], c.loaded) << c.refused;
    EXPECT_EQ(s["worktrees"], c.worktrees) << c.refused;
    EXPECT_EQ(s["reader_pane"], "") << c.refused;
    EXPECT_EQ(has(texts(), "+from alpha"), c.loaded) << c.refused;
    EXPECT_EQ(has(texts(), "Ask"), c.asks) << c.refused;
    if (!c.loaded) {
      EXPECT_EQ(s["load_error"], "Could not read its changes: HTTP 500") << c.refused;
    }
  }
}

TEST_F(DiffShare, ACleanFanOfThreeMergesWithOneRequest) {
  auto a = add_worker("a", "f1");
  add_worker("b", "f1");
  add_worker("c", "f1");
  save_run();
  commit(members[0], "a.txt", "from a\n");
  open(a.pane);
  EXPECT_TRUE(has(texts(), "Use this one"));
  proxy->hold_target("/api/orch/pick");
  proxy->hold(true);
  // The first click sets merging and its pick is held at the proxy; the second must then send
  // nothing, which the single recorded pick confirms.
  send("click diff-pick nowait");
  send("click diff-pick nowait");
  EXPECT_EQ(state()["merging"], true);
  proxy->hold(false);
  send("settle");
  auto sent = picks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, pick_body(members[0].pane));
  EXPECT_EQ(state()["notice"], "Merged into main (1 commit). The other 2 closed and their worktrees removed.");
  EXPECT_FALSE(fs::exists(members[1].path));
}

TEST_F(DiffShare, ChoosingAnotherMemberReadsItsChanges) {
  auto a = add_worker("a", "f1");
  auto b = add_worker("b", "f1");
  save_run();
  commit(b, "b.txt", "from b\n");
  open(a.pane);
  EXPECT_TRUE(has(texts(), "No changes from where it started."));
  send("click fan-" + b.pane);
  auto s = state();
  EXPECT_EQ(s["pane"], b.pane);
  EXPECT_EQ(s["label"], "b");
  EXPECT_TRUE(has(texts(), "+from b"));
}

TEST_F(DiffShare, ADirtyMemberIsAskedAboutAndItsWorktreeKept) {
  auto a = add_worker("a", "f1");
  add_worker("b", "f1");
  add_worker("c", "f1");
  save_run();
  commit(members[0], "a.txt", "from a\n");
  // Written but never committed, which makes b the one member the merge has to ask about.
  testgit::write(members[1].path + "/wip.txt", "not committed\n");
  open(a.pane);
  // All objects are needed here, since the question is the first one printed.
  auto asked = lines("click diff-pick");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front()["prompt"], "b has work not committed.");
  EXPECT_EQ(asked.front()["detail"], "Merging closes it; kelm keeps the worktree.");
  // The question comes before any pick is sent; the pick goes out only after button 0, "Merge", is
  // clicked.
  EXPECT_TRUE(picks().empty());
  send("click prompt-button-0");
  auto sent = picks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, pick_body(members[0].pane));
  EXPECT_TRUE(fs::exists(members[1].path + "/wip.txt"));
  EXPECT_EQ(state()["notice"],
            "Merged into main (1 commit). The other 2 closed; 1 worktree holding work not committed was kept.");
}

TEST_F(DiffShare, AConflictingMergeSaysSoAndReadsAgain) {
  auto a = add_worker("a");
  save_run();
  // The worker and the main checkout each change README from the same starting commit, so the
  // merge cannot be made without a conflict.
  commit(a, "README", "theirs\n");
  testgit::write(repo + "/README", "ours\n");
  testgit::git(repo, {"commit", "-q", "-am", "ours"});
  open(a.pane);
  std::size_t reads = proxy->count("/api/orch/diff");
  send("click diff-pick");
  auto s = state();
  EXPECT_EQ(s["notice_kind"], "failure");
  EXPECT_TRUE(s["notice"].get<std::string>().ends_with(" (409)")) << s.dump();
  // With one read after opening, the click adds two: merge_job's check for uncommitted work and
  // apply_merge's refresh, giving 3, which is greater than 1 + 1.
  EXPECT_GT(proxy->count("/api/orch/diff"), reads + 1) << "the merge's own read, then the read after it";
}

TEST_F(DiffShare, AQuestionNeverSaidTypedGivesUpAfter140Polls) {
  // The fake agent is found under the name claude, the kind save_run gives its workers.
  fs::create_symlink(KELM_FAKEAGENT_BIN, agent.path + "/claude");
  auto a = add_worker("a");
  save_run();
  commit(a, "a.txt", "from a\n");
  // Every progress read says the question is still being typed.
  proxy->answer("/api/orch/ask?", R"({"stage":"deliver"})");
  open(a.pane);
  send("click diff-ask");
  ASSERT_EQ(state()["ask"]["state"], "typing") << state().dump();
  // Each step is one poll interval on the manual clock. The 140th poll still hears "deliver" and
  // the view gives up, so the 141st step finds nothing left to send.
  for (int i = 0; i < 141; i++) send("advance 700");
  EXPECT_EQ(proxy->count("/api/orch/ask?"), 140u);
  EXPECT_EQ(state()["ask"], (json{{"state", "failed"}, {"text", "kelm did not say the question was typed."}}));
  // More than seven further intervals, to show that the polling has ended and is not merely late.
  send("advance 5000");
  EXPECT_EQ(proxy->count("/api/orch/ask?"), 140u) << "no 141st";
}

}  // namespace
