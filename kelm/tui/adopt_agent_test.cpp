// Adopt and release from the agents view against the real agent: two
// kelm-fakeagent panes named claude in the share's tmux, the keys as the
// person types them, and the membership read back from the agent.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/format.hpp"
#include "kelm/base/files.hpp"
#include "kelm/testkit/share.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/tui/snapfix_test.hpp"
#include "kelm/tui/viewnames.hpp"

namespace kelm::tui {
namespace {

using namespace std::chrono_literals;

// Linear search by pane id. The pointer reaches into the given snapshot, so it holds just as long
// as that snapshot does.
const AgentPane* find(const Snap& s, const std::string& id) {
  for (const auto& p : s.agents.panes)
    if (p.id == id) return &p;
  return nullptr;
}

// The parent must be in the snapshot before the view opens, because the keys below pick panes by
// row.
TEST(AdoptAgent, AdoptThenReleaseThroughTheRealAgent) {
  testkit::Share share(KELM_BIN);
  std::string bin = share.agent.dir + "/bin";
  std::filesystem::create_symlink(KELM_FAKEAGENT_BIN, bin + "/claude");
  std::vector<std::pair<std::string, std::string>> auth = {{"x-varlith-token", testkit::Share::kToken}};
  // A pane whose hook named its transcript, so that what is typed into it
  // is seen arriving.
  auto pane = [&](const std::string& name) {
    std::string t = share.agent.dir + "/" + name + ".jsonl";
    // The transcript has to exist, if empty, before the pane and the hook are given its path.
    std::ofstream(t).flush();
    // tmux prints the new pane's id because of -P and -F, and that output is what the helper
    // returns. The "=" asks for the session named exactly work.
    std::string id = share.agent.runTmux(
        {"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=work:", bin + "/claude", "--box", "claude", "--transcript", t});
    Json hook{{"kind", "claude"},
              {"pane", id},
              {"event", "SessionStart"},
              {"at", unix_millis()},
              {"data", {{"session_id", "conv-" + name}, {"transcript_path", t}, {"cwd", share.agent.dir}}}};
    std::string q = share.agent.url("/api/chat?pane=" + query_escape(id));
    // The hook is posted again on each round, so one that came before the agent knew the pane is
    // made up for by the next. The wait ends once the chat answer names claude and holds no
    // "unavailable".
    EXPECT_TRUE(testkit::within([&] {
      testkit::call("POST", share.agent.url("/api/hook"), hook.dump(), auth);
      auto c = parse_json(testkit::call("GET", q, "", auth).body);
      return c && (*c)["agent"] == "claude" && !c->contains("unavailable");
    }, 60s)) << testkit::call("GET", q, "", auth).body;
    return id;
  };
  std::string parent = pane("lead"), child = pane("helper");
  ASSERT_FALSE(parent.empty());
  ASSERT_FALSE(child.empty());

  ::setenv("TMUX_PANE", parent.c_str(), 1);
  // TMUX_PANE names the lead by now, and the requests carry that pane as the one asking.
  SnapApp a(share.agent.port, testkit::Share::kToken);
  // Dropping the fixture's snapshot makes what follows depend on what the real agent reports.
  a.app.snap = nullptr;
  ASSERT_TRUE(testkit::within([&] {
    a.app.snap = fetch(a.app.c, nullptr, true);
    return find(*a.app.snap, parent) && find(*a.app.snap, child);
  }, 60s)) << share.agent.runTmux({"list-panes", "-a", "-F", "#{pane_id} #{pane_current_command}"})
           << a.app.c.raw("GET", "/api/agents").value_or("(no answer)");
  a.show(makeView("agents"));
  a.select(child);
  a.keys({"o"});
  ASSERT_EQ(a.app.topPage().v->title(), "Adopt " + child + " under");
  a.select(parent);
  // Enter on the parent opens the role prompt, enter after the role opens the question, and y
  // sends the request.
  a.keys({"enter"});
  a.type("review");
  a.keys({"enter"});
  ASSERT_EQ(a.app.mode, modeConfirm);
  a.keys({"y"});
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.app.flash, child + " works for " + parent + " now");
  EXPECT_FALSE(a.app.bad);

  const AgentPane* p = nullptr;
  // p points into the snapshot that a.app.snap keeps alive, so it is looked up anew after each
  // fetch.
  ASSERT_TRUE(testkit::within([&] {
    a.app.snap = fetch(a.app.c, nullptr, true);
    p = find(*a.app.snap, child);
    return p && p->orch && p->orch->parent == parent;
  }, 30s));
  // A copy, since the later fetches replace the snapshot p points into.
  std::string run = p->orch->run;
  EXPECT_FALSE(run.empty());

  // Adopting it again is refused here, before any request.
  a.select(child);
  a.keys({"o"});
  EXPECT_EQ(a.app.flash, child + " already works for " + parent + " (run " + run + "): R lets it go first");
  a.keys({"R"});
  ASSERT_EQ(a.app.mode, modeConfirm);
  a.keys({"y"});
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.app.flash, child + " is no one's worker now");
  EXPECT_FALSE(a.app.bad);
  // Either form counts as released: no membership at all, or one with an empty parent.
  ASSERT_TRUE(testkit::within([&] {
    a.app.snap = fetch(a.app.c, nullptr, true);
    p = find(*a.app.snap, child);
    return p && (!p->orch || p->orch->parent.empty());
  }, 30s));
  ::unsetenv("TMUX_PANE");
}

}  // namespace
}  // namespace kelm::tui
