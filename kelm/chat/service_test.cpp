// The chat service's reading side: snapshots, blocks, streams, and the last
// turn and question, on transcript files of its own.

#include "kelm/chat/service.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kelm/chat/testgen.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::chat {
namespace {

std::string user(const std::string& id, const std::string& text) {
  return Json{{"type", "user"}, {"uuid", id}, {"timestamp", "2026-01-01T00:00:00Z"},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}
std::string assistant(const std::string& id, const std::vector<std::string>& texts, bool error = false,
                      const std::string& tool = "") {
  Json content = Json::array();
  for (const auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
  if (!tool.empty()) content.push_back({{"type", "tool_use"}, {"id", tool}, {"name", "Bash"}, {"input", {{"command", "ls"}}}});
  Json j{{"type", "assistant"}, {"uuid", id}, {"timestamp", "2026-01-01T00:00:01Z"},
         {"message", {{"role", "assistant"}, {"content", content}}}};
  if (error) j["isApiErrorMessage"] = true;
  return j.dump() + "\n";
}
std::string interrupted(const std::string& id) { return user(id, "[Request interrupted by user]"); }

class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testkit::tempDir("kelm-chat");
    path = dir + "/session.jsonl";
    std::ofstream(path).flush();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void write(const std::string& text, bool append = false) {
    std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    f << text;
  }

  std::shared_ptr<Service> service() {
    Options o;
    o.Source = [this](const std::string& pane) -> std::optional<PaneSource> {
      if (pane == "%2") return std::nullopt;
      PaneSource p;
      p.Source.Agent = agent;
      p.Source.SessionID = "s1";
      p.Source.Path = path;
      if (pane == "%3") p.MovedTo = "%9";
      return p;
    };
    return Service::New(std::move(o));
  }

  std::string dir, path, agent = "claude";
};

TEST_F(Chat, LastTurn) {
  struct Case {
    const char* name;
    std::string transcript;
    std::string answer, error;
    bool interrupted;
  } cases[] = {
      {"text, tool, text", user("u1", "go") + assistant("a1", {"first"}, false, "t1") + assistant("a2", {"second"}),
       "first\n\nsecond", "", false},
      {"two blocks", user("u1", "go") + assistant("a1", {"one", "two"}), "one\ntwo", "", false},
      {"interrupted", user("u1", "go") + assistant("a1", {"partial"}) + interrupted("i1"), "partial", "", true},
      {"api error", user("u1", "go") + assistant("a1", {"fine"}) + assistant("a2", {"API Error: 529"}, true),
       "fine\n\nAPI Error: 529", "API Error: 529", false},
      {"only the last turn", user("u0", "old") + assistant("a0", {"old answer"}) + user("u1", "new"), "", "", false},
  };
  auto svc = service();
  for (auto& c : cases) {
    write(c.transcript);
    auto t = svc->LastTurn("%1");
    EXPECT_TRUE(t.Known) << c.name;
    EXPECT_EQ(t.Answer, c.answer) << c.name;
    EXPECT_EQ(t.Error, c.error) << c.name;
    EXPECT_EQ(t.Interrupted, c.interrupted) << c.name;
  }
  auto none = svc->LastTurn("%2");
  EXPECT_TRUE(none.Known);
  EXPECT_EQ(none.Answer, "");
}

TEST_F(Chat, LastAsked) {
  std::string hundred(100, 'h'), eighty(80, 'e');
  struct Case {
    std::string transcript, want;
  } cases[] = {
      {user("u1", "fix the parser") + user("u2", "[kelm] mail from w1: kelm worker read"), "fix the parser"},
      {user("u1", "line one\nline two\nline three"), "line one"},
      {user("u1", hundred), std::string(79, 'h') + "…"},
      {user("u1", eighty), eighty},
      {user("u1", "<task-notification>done</task-notification>"), ""},
      {assistant("a1", {"hello"}), ""},
  };
  auto svc = service();
  for (auto& c : cases) {
    write(c.transcript);
    EXPECT_EQ(svc->LastAsked("%1"), c.want);
  }
}

}  // namespace
}  // namespace kelm::chat
