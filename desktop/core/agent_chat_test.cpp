// Chat, its stream, git diffs, the start-up restore flow and the
// orchestration history against the real agent of this build, on a private
// home and tmux socket folder, through desk-core as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/core/agent.hpp"
#include "desktop/core/chat.hpp"
#include "desktop/core/files.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::testkit::within;

struct Desk {
  kelm::testkit::AgentProcess& agent;
  // desk-core with the agent's home; standard output and error.
  std::pair<std::string, std::string> operator()(std::vector<std::string> args,
                                                 std::map<std::string, std::optional<std::string>> extra = {}) const {
    kelm::RunOptions o;
    // The agent trusts loopback callers without a token, as it does kelm's own.
    o.argv = {DESK_CORE, "--base", agent.url(""), "--token", ""};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = agent.env();
    o.env["VARLITH_LOG"] = std::nullopt;
    for (auto& [k, v] : extra) o.env[k] = v;
    o.timeout = 60s;
    auto r = kelm::run(o);
    EXPECT_TRUE(r) << args[0];
    return r ? std::pair{r->out, r->err} : std::pair<std::string, std::string>{};
  }
};

varlith::core::ApiTarget target_of(const kelm::testkit::AgentProcess& agent) {
  return varlith::core::ApiTarget{*varlith::core::parse_url(agent.url("")), varlith::core::TokenAuth{""}};
}

std::string line(const std::string& uuid, const std::string& role, const std::string& text) {
  return R"({"type":")" + role + R"(","uuid":")" + uuid + R"(","timestamp":"2026-01-02T03:04:05Z","message":{"role":")" +
         role + R"(","content":")" + text + "\"}}\n";
}

TEST(AgentChat, MessagesAndTheStreamOfAClaudePane) {
  kelm::testkit::AgentProcess agent{KELM_BIN};
  agent.start();
  Desk desk{agent};
  const std::string transcript = agent.dir + "/conv-1.jsonl";
  std::ofstream(transcript) << line("u1", "user", "hello") << line("a1", "assistant", "hi there");
  // A pane whose program is named claude, as the watch engine tells agents apart.
  fs::create_symlink(KELM_FAKEAGENT_BIN, agent.path + "/claude");
  const std::string pane = agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", agent.path + "/claude",
                                          "--box", "claude", "--transcript", transcript});
  const std::string hook = R"({"kind":"claude","pane":")" + pane + R"(","event":"SessionStart","at":)" +
                           std::to_string(kelm::unix_millis()) + R"(,"data":{"session_id":"conv-1","transcript_path":")" +
                           transcript + R"(","cwd":")" + agent.dir + "\"}}";
  std::string got;
  ASSERT_TRUE(within([&] {
    kelm::testkit::call("POST", agent.url("/api/hook"), hook);
    got = desk({"get_chat", pane, "50"}).first;
    return got.find("\"id\":\"a1\"") != std::string::npos;
  }, 30s)) << got;
  EXPECT_NE(got.find("\"agent\":\"claude\""), std::string::npos) << got;
  EXPECT_NE(got.find("\"id\":\"u1\""), std::string::npos) << got;
  EXPECT_LT(got.find("\"id\":\"u1\""), got.find("\"id\":\"a1\""));

  // The stream's snapshot first, then an append for a line added to the transcript.
  auto t = target_of(agent);
  auto rx = varlith::core::run_blocking(varlith::core::open_chat_stream(t, varlith::core::ChatRef{pane, std::nullopt}, 50));
  ASSERT_TRUE(rx && *rx) << (*rx).error().chain();
  varlith::core::Receiver<varlith::core::ChatEvent> events = std::move(**rx);
  auto first = varlith::core::run_blocking(events.recv());
  ASSERT_TRUE(first && *first);
  auto* snap = std::get_if<varlith::core::chat_event::Snapshot>(&**first);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->snapshot.messages.size(), 2u);
  std::ofstream(transcript, std::ios::app) << line("a2", "assistant", "one more");
  bool appended = false;
  for (int i = 0; i < 10 && !appended; ++i) {
    auto ev = varlith::core::run_blocking(events.recv());
    ASSERT_TRUE(ev && *ev);
    if (auto* a = std::get_if<varlith::core::chat_event::Append>(&**ev))
      appended = a->messages.size() == 1 && a->messages[0].id == "a2";
  }
  EXPECT_TRUE(appended);

  EXPECT_NE(desk({"get_chat", "%999", "5"}).first.find("\"unavailable\":\"no-agent\""), std::string::npos);
}

TEST(AgentChat, GitDiffsOfPanes) {
  kelm::testkit::AgentProcess agent{KELM_BIN};
  agent.start();
  Desk desk{agent};
  const std::string repo = agent.dir + "/repo", plain = agent.dir + "/plain";
  fs::create_directories(repo);
  fs::create_directories(plain);
  auto git = [&](std::vector<std::string> args) {
    kelm::RunOptions o;
    o.argv = {"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@e"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = agent.env();
    auto r = kelm::run(o);
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : "");
  };
  git({"init", "-q"});
  std::ofstream(repo + "/notes.txt") << "one\n";
  git({"add", "notes.txt"});
  git({"commit", "-q", "-m", "first"});
  std::ofstream(repo + "/notes.txt", std::ios::app) << "two\n";

  const std::string in_repo = agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-c", repo, "-t", "=s1:", "sleep 600"});
  const std::string elsewhere =
      agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-c", plain, "-t", "=s1:", "sleep 600"});
  std::string diff;
  ASSERT_TRUE(within([&] {
    diff = desk({"get_git_diff", in_repo}).first;
    return diff.find("\"path\":\"notes.txt\"") != std::string::npos;
  }, 30s)) << diff << desk({"get_git_diff", in_repo}).second;
  EXPECT_TRUE(diff.starts_with("{\"diff\":")) << diff;
  EXPECT_EQ(desk({"get_git_diff", in_repo, "--staged"}).first.find("notes.txt"), std::string::npos);
  EXPECT_EQ(desk({"get_git_diff", elsewhere}).first, "{\"not_a_checkout\":{\"cwd\":\"" + plain + "\"}}\n");
  EXPECT_EQ(desk({"get_git_diff", "%999"}).second, "no such pane (404)\n");
}

void log_event(const std::string& home, const std::string& run, const std::string& event) {
  fs::create_directories(home + "/orch/" + run);
  std::ofstream(home + "/orch/" + run + "/events.jsonl", std::ios::app) << event << "\n";
}

TEST(AgentChat, RestoreFlowAndHistoryOverTheApi) {
  kelm::testkit::AgentProcess agent{KELM_BIN};
  agent.start();
  Desk desk{agent};
  auto [flow, logged] = desk({"restore_layout_flow"}, {{"VARLITH_LOG", "1"}});
  EXPECT_EQ(flow, "{\"machine\":\"local\",\"sessions\":[\"s1\"],\"pending\":null}\n") << logged;
  EXPECT_EQ(logged, "") << "this kelm answers GET /api/restore: no pending snapshot, nothing logged";

  const std::string a = "r-0000aaaa", b = "r-0000bbbb";
  fs::create_directories(agent.home + "/orch/" + a);
  std::ofstream(agent.home + "/orch/" + a + "/run.json") << R"({"id":")" << a << R"(","objective":"fix the parser"})";
  log_event(agent.home, a, R"({"v":1,"run":"r-0000aaaa","id":"e1","ts":1000,"kind":"start"})");
  log_event(agent.home, a, R"({"v":1,"run":"r-0000aaaa","id":"e3","ts":3000,"kind":"send"})");
  log_event(agent.home, b, R"({"v":1,"run":"r-0000bbbb","id":"e2","ts":2000,"kind":"ask"})");
  log_event(agent.home, b, R"({"v":1,"run":"r-0000bbbb","id":"e3","ts":3000,"kind":"send"})");
  auto [history, err] = desk({"orch_history_via_api", a, b, "--limit", "50"});
  std::vector<std::string> order;
  for (std::size_t at = 0; (at = history.find("\"id\":\"", at)) != std::string::npos; at += 6)
    order.push_back(history.substr(at + 6, history.find('"', at + 6) - at - 6));
  EXPECT_EQ(order, (std::vector<std::string>{"e1", "e2", "e3"})) << history << err;
  EXPECT_NE(history.find("\"objectives\":{\"r-0000aaaa\":\"fix the parser\""), std::string::npos) << history;
  EXPECT_EQ(desk({"orch_history_via_api", "nope", "--limit", "5"}).first, "{\"missing\":true}\n");
}

}  // namespace
