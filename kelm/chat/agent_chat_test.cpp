// The chat service inside the whole background agent: a kelm-fakeagent pane
// named claude, its transcript told by a hook, a send through the router
// that types into its box and is confirmed from the transcript it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(AgentChat, SendsIntoAFollowedPane) {
  kelm::testkit::AgentProcess agent{KELM_BIN};
  agent.start();
  std::string bin = agent.dir + "/bin", transcript = agent.dir + "/conv-1.jsonl";
  fs::create_symlink(KELM_FAKEAGENT_BIN, bin + "/claude");
  std::ofstream(transcript).flush();
  kelm::RunOptions o;
  o.argv = {"tmux", "new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "s1",
            bin + "/claude", "--box", "claude", "--transcript", transcript};
  o.env = agent.env();
  auto made = kelm::run(o);
  ASSERT_TRUE(made && made->ok());
  std::string pane(kelm::trim(made->out));

  Json hook{{"kind", "claude"},
            {"pane", pane},
            {"event", "SessionStart"},
            {"at", kelm::unix_millis()},
            {"data", {{"session_id", "conv-1"}, {"transcript_path", transcript}, {"cwd", agent.dir}}}};
  std::string q = "pane=" + kelm::query_escape(pane);
  // The watch loop lists the pane within a round or two; the hook then names its transcript.
  ASSERT_TRUE(within([&] {
    call("POST", agent.url("/api/hook"), hook.dump());
    auto s = kelm::parse_json(call("GET", agent.url("/api/chat?" + q)).body);
    return s && (*s)["agent"] == "claude" && !s->contains("unavailable");
  }, 30s)) << call("GET", agent.url("/api/chat?" + q)).body;

  // The fake agent draws its input box a moment after it starts; until then
  // a send is refused with "no-input" and types nothing, so it is asked again.
  auto r = call("POST", agent.url("/api/chat/send?" + q), R"({"text":"hello from the test"})");
  ASSERT_TRUE(within([&] {
    if (r.status != 409 || r.body.find("\"no-input\"") == std::string::npos) return true;
    r = call("POST", agent.url("/api/chat/send?" + q), R"({"text":"hello from the test"})");
    return false;
  }, 30s)) << r.body;
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = kelm::parse_json(r.body);
  ASSERT_TRUE(a) << r.body;
  EXPECT_EQ((*a)["delivered"], true) << r.body;
  EXPECT_TRUE(a->contains("messageId")) << r.body;
  auto snap = kelm::parse_json(call("GET", agent.url("/api/chat?" + q)).body);
  ASSERT_TRUE(snap);
  ASSERT_EQ((*snap)["messages"].size(), 1u) << snap->dump();
  EXPECT_EQ((*snap)["messages"][0]["blocks"][0]["text"], "hello from the test");
}

// A Codex pane's rollout whose last messages begin at the prompt of a task:
// the snapshot's messages carry the turn the task reported, as the stream's
// decoding does, not one made from the prompt's place in the file.
TEST(AgentChat, ACodexTailNamesTheReportedTurn) {
  kelm::testkit::AgentProcess agent{KELM_BIN};
  agent.start();
  std::string rollout = agent.dir + "/rollout-conv-2.jsonl";
  auto line = [](const std::string& type, Json payload) {
    return Json{{"timestamp", "2026-12-16T10:00:00.000Z"}, {"type", type}, {"payload", std::move(payload)}}.dump() +
           "\n";
  };
  auto message = [&](const std::string& role, const std::string& kind, const std::string& text) {
    return line("response_item", {{"type", "message"}, {"role", role}, {"content", {{{"type", kind}, {"text", text}}}}});
  };
  std::ofstream(rollout) << line("session_meta", {{"id", "conv-2"}, {"cwd", agent.dir}})
                         << line("event_msg", {{"type", "task_started"}, {"turn_id", "turn-1"}})
                         << message("user", "input_text", "first")
                         << message("assistant", "output_text", "one")
                         << line("event_msg", {{"type", "task_complete"}, {"turn_id", "turn-1"}})
                         << line("event_msg", {{"type", "task_started"}, {"turn_id", "turn-2"}})
                         << line("turn_context", {{"turn_id", "turn-2"}, {"cwd", agent.dir}})
                         << message("user", "input_text", "fix the parser")
                         << line("event_msg", {{"type", "user_message"}, {"message", "fix the parser"}})
                         << message("assistant", "output_text", "fixed")
                         << line("event_msg", {{"type", "task_complete"}, {"turn_id", "turn-2"}, {"duration_ms", 1200}});
  std::string pane = agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "sleep 600"});
  Json hook{{"kind", "codex"},
            {"pane", pane},
            {"event", "SessionStart"},
            {"at", kelm::unix_millis()},
            {"data", {{"session_id", "conv-2"}, {"transcript_path", rollout}, {"cwd", agent.dir}}}};
  std::string q = "/api/chat?tail=2&pane=" + kelm::query_escape(pane);
  Json snap;
  ASSERT_TRUE(within([&] {
    call("POST", agent.url("/api/hook"), hook.dump());
    snap = kelm::parse_json(call("GET", agent.url(q)).body).value_or(Json());
    return snap.is_object() && snap["agent"] == "codex" && snap["messages"].size() == 2;
  }, 30s)) << call("GET", agent.url(q)).body;
  EXPECT_EQ(snap["turn"]["id"], "turn-2") << snap.dump();
  EXPECT_EQ(snap["turn"]["state"], "completed");
  for (const Json& m : snap["messages"]) EXPECT_EQ(m["turn"], "turn-2") << m.dump();
  EXPECT_EQ(snap["messages"][0]["blocks"][0]["text"], "fix the parser");
  EXPECT_EQ(snap["hasMore"], true);
}

}  // namespace
