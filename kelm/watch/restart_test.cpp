// The background agent stopped with SIGTERM and started again while its tmux
// server keeps running: panes whose agents kept running get back what hooks
// had told; a pane whose program was restarted in between gets nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::Json;

using kelm::testkit::call;
using kelm::testkit::within;

// GoogleTest builds a new fixture object for each test, so every test gets its own agent process.
struct Restart : ::testing::Test {
  kelm::testkit::AgentProcess agent{KELM_BIN};

  std::string tmux(const std::vector<std::string>& args) { return agent.runTmux(args); }
  void hook(const std::string& pane, const std::string& event, Json data) {
    Json e{{"kind", "claude"}, {"pane", pane}, {"event", event}, {"at", kelm::unix_millis()}, {"data", data}};
    // EXPECT records a refused hook but lets the test run on, so the later state check shows its
    // effect.
    EXPECT_EQ(call("POST", agent.url("/api/hook"), e.dump()).status, 200);
  }
  // Gives null both for an unreadable answer and for an unknown id, so callers can poll it while
  // the agent starts up.
  Json pane(const std::string& id) {
    auto all = kelm::parse_json(call("GET", agent.url("/api/agents")).body);
    if (!all) return nullptr;
    for (auto& p : (*all)["panes"])
      if (p["id"] == id) return p;
    return nullptr;
  }
};

TEST_F(Restart, PanesGetTheirStateBack) {
  agent.start();
  std::string bin = agent.dir + "/bin";
  fs::create_directories(bin);
  // The link lets the fake agent run under the name claude.
  fs::create_symlink(KELM_FAKEAGENT_BIN, bin + "/claude");
  std::string fixture = agent.dir + "/screen.txt";
  // The temporary stream closes at the end of the statement, so the fixture is complete before a
  // pane reads it.
  std::ofstream(fixture) << "fake agent screen\n";
  std::string kept = tmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "s1", bin + "/claude", fixture});
  std::string again = tmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "s1", bin + "/claude", fixture});
  ASSERT_TRUE(within([&] { return !pane(kept).is_null() && !pane(again).is_null(); }, 30s))
      << kept << " " << tmux({"list-panes", "-a", "-F", "#{pane_id} #{pane_current_command}"}) << "\n"
      << call("GET", agent.url("/api/agents")).body << agent.out;
  for (const auto& id : {kept, again}) {
    // substr(1) drops the % of the tmux pane id, so pane %3 talks as "conv-3" and each pane has
    // its own conversation.
    hook(id, "UserPromptSubmit", {{"session_id", "conv-" + id.substr(1)}});
    hook(id, "SubagentStart", {{"session_id", "conv-" + id.substr(1)}, {"agent_id", "a1"}, {"agent_type", "Explore"}});
    // The subagent ends before the turn does, so one finished item remains to be compared after
    // the restart.
    hook(id, "SubagentStop", {{"session_id", "conv-" + id.substr(1)}, {"agent_id", "a1"}});
    hook(id, "Stop", {{"session_id", "conv-" + id.substr(1)}});
  }
  Json before;
  ASSERT_TRUE(within([&] {
    before = pane(kept);
    // On a null pane the non-const [] creates an object with a null state, which is unequal to
    // "done", so polling continues without an exception.
    return before["state"] == "done";
  }, 30s)) << before.dump();
  ASSERT_EQ(before["subagents"]["items"].size(), 1u);

  // Taken before the signal, so a savedAt at or past it can only come from the save made on the
  // stop.
  int64_t stopAt = kelm::unix_millis();
  agent.proc.kill(SIGTERM);
  ASSERT_EQ(agent.exitWithin(30s), 0);
  fs::path file;
  // The last entry wins, so this counts on the pane file being alone in the directory. Its 12 hex
  // digits are the six hash bytes StatePath writes.
  for (auto& e : fs::directory_iterator(agent.home + "/watch")) file = e.path();
  ASSERT_TRUE(RE2::FullMatch(file.filename().string(), R"(panes-[0-9a-f]{12}\.json)")) << file;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = kelm::read_json(file.string());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["v"], 1);
  EXPECT_EQ((*saved)["socket"], tmux({"display-message", "-p", "#{socket_path}"}));
  EXPECT_GE((*saved)["savedAt"].get<int64_t>(), stopAt) << "the stop writes the file with its own time";

  // A new program in one pane, started well after the save.
  std::this_thread::sleep_for(3500ms);
  // The pane keeps its id and command name, so the start time has to give the restart away. The
  // 3.5 s waited exceed the 2000 ms that keepRestore tolerates after savedAt.
  tmux({"respawn-pane", "-k", "-t", again, bin + "/claude", fixture});

  agent.out.clear();
  agent.start();
  Json after;
  ASSERT_TRUE(within([&] {
    after = pane(kept);
    return after["state"] == "done";
  }, 30s)) << after.dump();
  EXPECT_EQ(after["agent"], "claude");
  // An equal since shows that the old value came back, as a state found anew would carry a later
  // time.
  EXPECT_EQ(after["since"], before["since"]);
  EXPECT_EQ(after["subagents"]["items"], before["subagents"]["items"]);
  Json fresh = pane(again);
  EXPECT_NE(fresh["state"], "done") << fresh.dump();
  EXPECT_TRUE(fresh["subagents"]["items"].empty()) << fresh.dump();
}

}  // namespace
