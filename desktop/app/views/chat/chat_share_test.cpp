// The chat view against the real agent of this build, on a private home and
// tmux socket folder, with kelm-fakeagent standing in for Claude Code in
// its pane, through desk-chat as the workspace would drive the view.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/driver.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using kelm::testkit::within;

std::string record(const std::string& uuid, const std::string& role, const json& content) {
  json r = {{"type", role},
            {"uuid", uuid},
            {"timestamp", "2026-01-02T03:04:05Z"},
            {"message", {{"role", role}, {"content", content}}}};
  return r.dump() + "\n";
}

struct ChatShare : ::testing::Test {
  kelm::testkit::AgentProcess agent{KELM_BIN};
  std::optional<desk_test::LineDriver> desk;

  void SetUp() override {
    agent.start();
    fs::create_symlink(KELM_FAKEAGENT_BIN, agent.path + "/claude");
  }
  // A fake claude pane drawing its input box; a transcript is reported by
  // its SessionStart hook when given.
  std::string pane(const std::string& transcript, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", agent.path + "/claude",
                                     "--box", "claude"};
    if (!transcript.empty()) argv.insert(argv.end(), {"--transcript", transcript});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string p = agent.runTmux(argv);
    if (!transcript.empty()) {
      std::string hook = json{{"kind", "claude"},
                              {"pane", p},
                              {"event", "SessionStart"},
                              {"at", kelm::unix_millis()},
                              {"data", {{"session_id", "conv-" + p.substr(1)}, {"transcript_path", transcript}, {"cwd", agent.dir}}}}
                             .dump();
      kelm::testkit::call("POST", agent.url("/api/hook"), hook);
    }
    return p;
  }
  void open(std::vector<std::string> args) {
    std::vector<std::string> argv = {DESK_CHAT, "--base", agent.url(""), "--token", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = agent.env();
    env["VARLITH_LOG"] = std::nullopt;
    desk.emplace(argv, env, agent.dir);
  }
  // The command's lines up to its {"done"}; the last object it printed.
  json send(const std::string& cmd) {
    desk->write_line(cmd);
    json last;
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json j = desk->next_object(until);
      if (j.is_null()) {
        ADD_FAILURE() << "no answer to " << cmd << "\n" << desk->skipped;
        return last;
      }
      if (j.contains("done")) return last;
      if (j.contains("error")) ADD_FAILURE() << cmd << ": " << j.dump();
      last = j;
    }
  }
  json state() { return send("state")["state"]; }
  // Advances the driver's clock until the state passes, within 30 s of real time.
  bool until(const std::function<bool(const json&)>& pred, json* last = nullptr) {
    json s;
    bool ok = within([&] {
      send("advance 500");
      s = state();
      return pred(s);
    }, 30s);
    if (last) *last = s;
    return ok;
  }
  static bool has(const json& ids, const std::string& id) {
    for (auto& i : ids)
      if (i == id) return true;
    return false;
  }
  // The texts drawn, one a line.
  std::string texts() {
    std::string all;
    json got = send("texts");
    for (auto& t : got["texts"]) all += t.get<std::string>() + "\n";
    return all;
  }
};

TEST_F(ChatShare, StreamsTheConversationUnfoldsToolsAndSends) {
  const std::string transcript = agent.dir + "/conv.jsonl";
  std::ofstream(transcript) << record("u1", "user", "first question") << record("a1", "assistant", "an answer")
                            << record("a2", "assistant",
                                      json::array({{{"type", "tool_use"},
                                                    {"id", "toolu_1"},
                                                    {"name", "Bash"},
                                                    {"input", {{"command", "ls -la"}, {"description", "list"}}}}}))
                            << record("t1", "user",
                                      json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "f1\nf2"}}}));
  const std::string p = pane(transcript);
  open({"agent", p, "--stream"});
  json s;
  ASSERT_TRUE(until([](const json& s) { return has(s["messages"], "a1"); }, &s)) << s.dump();
  EXPECT_EQ(s["name_line"], "claude · " + p);
  EXPECT_TRUE(s["stream_notice"].is_null()) << s.dump();

  // An answer the agent writes comes over the stream.
  std::ofstream(transcript, std::ios::app) << record("a3", "assistant", "streamed on");
  ASSERT_TRUE(until([](const json& s) { return has(s["messages"], "a3"); }, &s)) << s.dump();

  // The Bash call is a "$ Bash" row whose input unfolds on a click.
  std::string before = texts();
  EXPECT_NE(before.find("$\nBash\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("command: ls -la"), std::string::npos) << before;
  send("click call:a2:toolu_1");
  std::string after = texts();
  EXPECT_NE(after.find("command: ls -la"), std::string::npos) << after;

  // A message goes to the pane and leaves the pending list once the
  // transcript shows it.
  send("type hello");
  send("key enter");
  s = state();
  ASSERT_EQ(s["input"], "");
  EXPECT_TRUE(until([](const json& s) { return s["pending"].empty() && s["messages"].size() >= 6; }, &s)) << s.dump();
  EXPECT_TRUE(s["error"].is_null()) << s.dump();
  send("quit");
}

TEST_F(ChatShare, AskFirstBeforeReplacingWhatIsTyped) {
  const std::string transcript = agent.dir + "/conv.jsonl";
  std::ofstream(transcript) << record("u1", "user", "first") << record("a1", "assistant", "ok");
  const std::string p = pane(transcript, {"--prefill", "draft"});
  open({"agent", p, "--stream"});
  json s;
  ASSERT_TRUE(until([](const json& s) { return has(s["messages"], "a1"); }, &s)) << s.dump();
  send("type hello");
  send("key enter");
  ASSERT_TRUE(until([](const json& s) { return !s["replace_confirm"].is_null(); }, &s)) << s.dump();
  EXPECT_EQ(s["replace_confirm"]["typed"], "draft");
  EXPECT_TRUE(s["pending"].empty());
  send("click keep");
  s = state();
  EXPECT_EQ(s["input"], "hello");
  EXPECT_TRUE(s["replace_confirm"].is_null());
  send("key enter");
  ASSERT_TRUE(until([](const json& s) { return !s["replace_confirm"].is_null(); }, &s)) << s.dump();
  send("click replace");
  EXPECT_TRUE(until([](const json& s) { return s["pending"].empty() && s["messages"].size() >= 3; }, &s)) << s.dump();
  EXPECT_TRUE(s["replace_confirm"].is_null());
  send("quit");
}

TEST_F(ChatShare, EarlierMessagesPollingAndWhatCannotBeShown) {
  const std::string transcript = agent.dir + "/long.jsonl";
  {
    std::ofstream out(transcript);
    for (int i = 0; i < 72; ++i)
      out << record("m" + std::to_string(i), i % 2 ? "assistant" : "user", "line " + std::to_string(i));
  }
  const std::string p = pane(transcript);
  open({"agent", p, "--no-stream", "--no-type"});
  json s;
  ASSERT_TRUE(until([](const json& s) { return s["loaded"] == true && s["messages"].size() >= 60; }, &s)) << s.dump();
  EXPECT_EQ(s["messages"].size(), 60u);
  EXPECT_EQ(s["has_more"], true);
  EXPECT_NE(texts().find("Earlier messages"), std::string::npos);
  // Scrolled up to the control, the view stops following the end.
  send("wheel chat-scroll-" + p + " 100000");
  EXPECT_EQ(state()["follow"], false);
  send("click more");
  ASSERT_TRUE(until([](const json& s) { return s["messages"].size() == 72; }, &s)) << s.dump();
  EXPECT_EQ(s["has_more"], false);
  EXPECT_NE(texts().find("The start of the conversation"), std::string::npos);
  // Without kelm's typing the message stays in the box with the reason.
  send("type hello");
  send("key enter");
  s = state();
  EXPECT_EQ(s["error"], "This machine's kelm cannot type into the agent from here. Run `kelm upgrade` there, or type in the terminal.");
  EXPECT_EQ(s["input"], "hello");
  send("quit");
  desk.reset();

  // A pane whose transcript no hook reported.
  const std::string bare = pane("");
  open({"agent", bare, "--no-stream"});
  EXPECT_TRUE(until([](const json& s) { return !s["card"].is_null(); }, &s)) << s.dump();
  EXPECT_EQ(s["card"], "No conversation yet");
  send("quit");
}

}  // namespace
