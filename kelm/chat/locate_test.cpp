#include "kelm/chat/locate.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/testkit/testkit.hpp"

namespace kelm::chat {
namespace {

namespace fs = std::filesystem;

// Writes a file (and its folders) and sets its modification time to t.
void put(const std::string& path, const std::string& body, Clock::time_point t) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << body;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string meta(const std::string& cwd) {
  return R"({"type":"session_meta","payload":{"id":"x","cwd":")" + cwd + "\"}}\n{\"type\":\"event_msg\"}\n";
}

class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override { root = testkit::tempDir("kelm-locate"); }
  void TearDown() override { fs::remove_all(root); }
  std::string root;
  Clock::time_point now = Clock::now();
};

TEST_F(LocateTest, ClaudeSessionNewestAcrossProjectFolders) {
  std::string dirA = root + "/claudeA", dirB = root + "/claudeB";
  put(dirA + "/projects/-work-one/s1.jsonl", "{}\n", now - std::chrono::seconds(30));
  put(dirA + "/projects/-work-two/s1.jsonl", "{}\n", now - std::chrono::seconds(10));
  put(dirB + "/projects/-work-three/s1.jsonl", "{}\n", now - std::chrono::seconds(10));  // as new: no win
  fs::create_directories(dirA + "/projects/-work-four/s1.jsonl");                         // a folder
  Source s;
  s.Agent = "claude";
  s.SessionID = "s1";
  s.ClaudeDirs = {dirA, dirB};
  EXPECT_EQ(Locate(s), dirA + "/projects/-work-two/s1.jsonl");

  // Unusable reported paths are ignored in favour of the search.
  for (std::string bad : {std::string("rel/s1.jsonl"), dirA + "/projects/-work-one/s1.json",
                          dirA + "/projects/-work-four/s1.jsonl", root + "/missing.jsonl"}) {
    s.Path = bad;
    EXPECT_EQ(Locate(s), dirA + "/projects/-work-two/s1.jsonl") << bad;
  }
  s.Path = dirA + "/projects/-work-one/s1.jsonl";
  EXPECT_EQ(Locate(s), s.Path);
  s.Agent = "gemini";
  EXPECT_EQ(Locate(s), s.Path);  // a usable path whatever the kind
  s.Path.clear();
  EXPECT_EQ(Locate(s), "");

  s.Agent = "claude";
  for (std::string id : {std::string("../s1"), std::string("s*"), std::string(129, 'a'), std::string("")}) {
    s.SessionID = id;
    EXPECT_EQ(Locate(s), "") << id;
  }
  EXPECT_TRUE(validSessionID(std::string(128, 'a')));
}

TEST_F(LocateTest, ClaudeDefaultFolderFromTheEnvironment) {
  put(root + "/conf/projects/p/s2.jsonl", "{}\n", now);
  put(root + "/home/.claude/projects/p/s3.jsonl", "{}\n", now);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (root + "/conf").c_str(), 1);
  Source s;
  s.Agent = "claude";
  s.SessionID = "s2";
  EXPECT_EQ(Locate(s), root + "/conf/projects/p/s2.jsonl");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  s.SessionID = "s3";
  EXPECT_EQ(Locate(s), root + "/home/.claude/projects/p/s3.jsonl");
}

TEST_F(LocateTest, CodexBySessionIdPrefersTheLaterDay) {
  std::string home = root + "/codex";
  std::string id = "0199a-b2";
  put(home + "/sessions/2025/09/30/rollout-2025-09-30T10-00-00-" + id + ".jsonl", meta("/w"), now);
  put(home + "/sessions/2025/10/01/rollout-2025-10-01T09-00-00-" + id + ".jsonl", meta("/w"), now - std::chrono::hours(5));
  put(home + "/sessions/2025/10/01/rollout-2025-10-01T08-00-00-" + id + ".jsonl", meta("/w"), now - std::chrono::hours(6));
  put(home + "/sessions/2025/10/01/rollout-2025-10-01T08-00-00-other.jsonl", meta("/w"), now);
  put(home + "/sessions/2025/10/01/notes.txt", "", now);
  Source s;
  s.Agent = "codex";
  s.SessionID = id;
  s.CodexHome = home;
  EXPECT_EQ(Locate(s), home + "/sessions/2025/10/01/rollout-2025-10-01T08-00-00-" + id + ".jsonl");

  auto all = codexRollouts(home, [](std::string_view) { return true; });
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], home + "/sessions/2025/10/01/rollout-2025-10-01T08-00-00-" + id + ".jsonl");
  EXPECT_EQ(all[3], home + "/sessions/2025/09/30/rollout-2025-09-30T10-00-00-" + id + ".jsonl");

  ::setenv("CODEX_HOME", home.c_str(), 1);
  s.CodexHome.clear();
  EXPECT_NE(Locate(s), "");
  ::unsetenv("CODEX_HOME");
  ::setenv("HOME", root.c_str(), 1);
  EXPECT_EQ(Locate(s), "");  // ~/.codex does not exist
}

TEST_F(LocateTest, CodexByWorkingFolderSinceTheConversationBegan) {
  std::string home = root + "/codex";
  std::string day = home + "/sessions/2025/10/02/";
  put(day + "rollout-a.jsonl", meta("/proj"), now - std::chrono::seconds(61));
  put(day + "rollout-b.jsonl", meta("/proj"), now - std::chrono::seconds(59));
  put(day + "rollout-c.jsonl", meta("/proj"), now - std::chrono::seconds(20));
  put(day + "rollout-d.jsonl", meta("/other"), now);
  put(day + "rollout-e.jsonl", R"({"type":"turn_context","payload":{"cwd":"/proj"}})" "\n", now);
  Source s;
  s.Agent = "codex";
  s.SessionID = "no/such";
  s.Cwd = "/proj";
  s.Since = now;
  s.CodexHome = home;
  EXPECT_EQ(Locate(s), day + "rollout-c.jsonl");
  fs::remove(day + "rollout-c.jsonl");
  EXPECT_EQ(Locate(s), day + "rollout-b.jsonl");
  fs::remove(day + "rollout-b.jsonl");
  EXPECT_EQ(Locate(s), "");  // 61 s before is too old
  s.Since = {};
  put(day + "rollout-b.jsonl", meta("/proj"), now);
  EXPECT_EQ(Locate(s), "");  // no since: no search by folder

  EXPECT_EQ(codexCwd(day + "rollout-d.jsonl"), "/other");
  EXPECT_EQ(codexCwd(day + "rollout-e.jsonl"), "");
  EXPECT_EQ(codexCwd(day + "missing.jsonl"), "");
}

TEST_F(LocateTest, CodexExaminesOnlyTheFirstFiftyRecentRollouts) {
  std::string home = root + "/codex";
  // The newest day holds 50 recent rollouts of another folder; the match
  // lies in an older day folder, beyond them in walk order.
  for (int i = 0; i < 50; ++i)
    put(home + "/sessions/2025/10/03/rollout-" + std::to_string(100 + i) + ".jsonl", meta("/other"), now);
  put(home + "/sessions/2025/10/02/rollout-match.jsonl", meta("/proj"), now + std::chrono::seconds(5));
  Source s;
  s.Agent = "codex";
  s.Cwd = "/proj";
  s.Since = now;
  s.CodexHome = home;
  EXPECT_EQ(Locate(s), "");
  fs::remove(home + "/sessions/2025/10/03/rollout-100.jsonl");
  EXPECT_EQ(Locate(s), home + "/sessions/2025/10/02/rollout-match.jsonl");
}

TEST_F(LocateTest, Subagents) {
  std::string session = root + "/projects/p/s.jsonl";
  put(session, "{}\n", now);
  EXPECT_EQ(LocateSubagent(session, "a1"), "");
  put(root + "/projects/p/s/subagents/agent-a1.jsonl", "{}\n", now);
  EXPECT_EQ(LocateSubagent(session, "a1"), root + "/projects/p/s/subagents/agent-a1.jsonl");
  EXPECT_EQ(LocateSubagent(session, "../a1"), "");
  EXPECT_EQ(LocateSubagent(root + "/projects/p/s.json", "a1"), "");
}

}  // namespace
}  // namespace kelm::chat
