// Decision gates inside the whole background agent: a kelm-fakeagent pane
// named claude with its input box, a gate opened for it, answered through the
// prompt-answer path, and the answer typed into its box as its next message;
// open gates kept in orch/gates.json across a restart of the agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::Json;

using kelm::testkit::call;
using kelm::testkit::within;

struct AgentGates : ::testing::Test {
  kelm::testkit::AgentProcess agent{KELM_BIN};

  // A fake Claude Code with its input box in a new window; its pane id.
  std::string boxPane(const std::string& transcript) {
    std::string claude = agent.path + "/claude";
    if (!fs::exists(claude)) fs::create_symlink(KELM_FAKEAGENT_BIN, claude);
    std::ofstream(transcript).flush();
    return agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "s1", claude, "--box", "claude",
                          "--transcript", transcript});
  }
  // Tells the agent where the pane's conversation is recorded, until the
  // watch loop has listed the pane and chat can read it.
  void follow(const std::string& pane, const std::string& transcript) {
    Json hook{{"kind", "claude"},
              {"pane", pane},
              {"event", "SessionStart"},
              {"at", kelm::unix_millis()},
              {"data", {{"session_id", "conv-" + pane.substr(1)}, {"transcript_path", transcript}, {"cwd", agent.dir}}}};
    std::string q = "pane=" + kelm::query_escape(pane);
    ASSERT_TRUE(within([&] {
      call("POST", agent.url("/api/hook"), hook.dump());
      auto s = kelm::parse_json(call("GET", agent.url("/api/chat?" + q)).body);
      return s && (*s)["agent"] == "claude" && !s->contains("unavailable");
    }, 30s)) << call("GET", agent.url("/api/chat?" + q)).body;
  }
  std::string openGate(const std::string& pane, const std::string& question) {
    Json body{{"pane", pane}, {"title", ""}, {"question", question}, {"options", {"A", "B"}}, {"allowText", true}};
    auto r = call("POST", agent.url("/api/gates"), body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto g = kelm::parse_json(r.body);
    return g && g->contains("id") ? (*g)["id"].get<std::string>() : "";
  }
  // The user messages the box submitted, in order.
  static std::vector<std::string> typed(const std::string& transcript) {
    std::vector<std::string> out;
    std::ifstream f(transcript);
    for (std::string line; std::getline(f, line);)
      if (auto j = kelm::parse_json(line); j && j->contains("message")) {
        const Json& c = (*j)["message"]["content"];
        out.push_back(c.is_string() ? c.get<std::string>() : c.dump());
      }
    return out;
  }
  Json gate(const std::string& id) {
    auto r = call("GET", agent.url("/api/gates/" + id));
    auto j = kelm::parse_json(r.body);
    return r.status == 200 && j ? *j : Json(nullptr);
  }
};

TEST_F(AgentGates, AnAnswerIsTypedIntoTheAskingPane) {
  agent.start();
  std::string transcript = agent.dir + "/conv-1.jsonl";
  std::string pane = boxPane(transcript);
  ASSERT_NO_FATAL_FAILURE(follow(pane, transcript));
  std::string id = openGate(pane, "Which way?");
  ASSERT_FALSE(id.empty());

  auto r = call("POST", agent.url("/api/prompts/" + id + "/answer"), R"({"option":1,"text":"soon"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = kelm::parse_json(r.body);
  ASSERT_TRUE(a) << r.body;
  EXPECT_EQ((*a)["answer"], "B — soon");
  EXPECT_EQ((*a)["told"], "ok") << r.body;
  EXPECT_EQ(typed(transcript),
            std::vector<std::string>{"Decision gate " + id + " answered: B — soon. Carry on with that."});
  EXPECT_EQ(gate(id)["told"], "ok");
}

TEST_F(AgentGates, OpenGatesSurviveARestart) {
  agent.start();
  std::string t1 = agent.dir + "/conv-1.jsonl", t2 = agent.dir + "/conv-2.jsonl";
  std::string p1 = boxPane(t1), p2 = boxPane(t2);
  ASSERT_NO_FATAL_FAILURE(follow(p1, t1));
  ASSERT_NO_FATAL_FAILURE(follow(p2, t2));
  std::string g1 = openGate(p1, "First?"), g2 = openGate(p2, "Second?");
  ASSERT_FALSE(g1.empty());
  ASSERT_FALSE(g2.empty());

  agent.proc.kill(SIGTERM);
  ASSERT_EQ(agent.exitWithin(30s), 0);
  auto saved = kelm::read_json(agent.home + "/orch/gates.json");
  ASSERT_TRUE(saved && saved->is_array());
  std::set<std::string> ids;
  for (const auto& g : *saved) ids.insert(g.value("id", ""));
  EXPECT_EQ(ids, (std::set<std::string>{g1, g2}));

  agent.out.clear();
  agent.start();
  for (const auto& [id, pane] : {std::pair{g1, p1}, std::pair{g2, p2}}) {
    Json g = gate(id);
    EXPECT_EQ(g["status"], "open") << id << " " << g.dump();
    EXPECT_EQ(g["pane"], pane) << g.dump();
  }
  // The pane shows its gate as its question again, and the gate takes its answer.
  ASSERT_NO_FATAL_FAILURE(follow(p1, t1));
  ASSERT_NO_FATAL_FAILURE(follow(p2, t2));
  ASSERT_TRUE(within([&] {
    auto all = kelm::parse_json(call("GET", agent.url("/api/agents")).body);
    if (!all) return false;
    for (auto& p : (*all)["panes"])
      if (p["id"] == p1) return p.contains("prompt") && p["prompt"]["id"] == g1 && p["state"] == "waiting";
    return false;
  }, 30s)) << call("GET", agent.url("/api/agents")).body;

  auto r1 = call("POST", agent.url("/api/prompts/" + g1 + "/answer"), R"({"option":0})");
  ASSERT_EQ(r1.status, 200) << r1.body;
  EXPECT_EQ(kelm::parse_json(r1.body).value_or(Json())["told"], "ok") << r1.body;
  auto r2 = call("POST", agent.url("/api/prompts/" + g2 + "/answer"), R"({"text":"neither"})");
  ASSERT_EQ(r2.status, 200) << r2.body;
  EXPECT_EQ(typed(t1), std::vector<std::string>{"Decision gate " + g1 + " answered: A. Carry on with that."});
  EXPECT_EQ(typed(t2), std::vector<std::string>{"Decision gate " + g2 + " answered: neither. Carry on with that."});

  // Both stay in the file, under their ids, answered.
  saved = kelm::read_json(agent.home + "/orch/gates.json");
  ASSERT_TRUE(saved && saved->is_array());
  ASSERT_EQ(saved->size(), 2u) << saved->dump();
  for (const auto& g : *saved) {
    EXPECT_TRUE(g["id"] == g1 || g["id"] == g2) << g.dump();
    EXPECT_EQ(g["status"], "answered") << g.dump();
  }
}

}  // namespace
