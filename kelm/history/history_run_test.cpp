// The history service in the real agent: past sessions of fixture agent
// folders listed over loopback, and one resumed into a window of the agent's
// own tmux server, where a `claude` stand-in logs how it was started.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/history/history.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/agent_standins.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/transcripts.hpp"

namespace kelm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each file is written with a clock value one higher than the file before it, so the newest-first
// listing comes out as the reverse of the order of writing.
struct Fixture {
  std::string home;
  int64_t clock = 1'800'000'000;
  void write(const std::string& path, const std::vector<Json>& lines) { testkit::writeLines(path, lines, clock++); }
  // The folder name comes from the same encoder the lister's code declares, so a fixture lands
  // where Claude Code would keep a session of that cwd.
  void claude(const std::string& cwd, const std::string& id, const std::vector<Json>& lines) {
    write(home + "/.claude/projects/" + history::internal::encodeProject(cwd) + "/" + id + ".jsonl", lines);
  }
};

// The line carries no timestamp of its own, which leaves the clock given to the file to order the
// sessions.
Json prompt(const std::string& text, const std::string& cwd) {
  return Json{{"type", "user"}, {"cwd", cwd}, {"message", {{"content", text}}}};
}

TEST(HistoryRun, TheAgentListsAndResumesPastSessions) {
  testkit::AgentProcess a(KELM_BIN);
  testkit::AgentStandIns standins(a.dir);
  // A shell with a line editor is ready to be typed at as soon as it shows it.
  if (fs::exists("/bin/bash")) a.extraEnv["SHELL"] = "/bin/bash";
  Fixture f;
  f.home = a.dir;
  std::string work = a.dir + "/work", gone = a.dir + "/gone";
  fs::create_directories(work);
  fs::create_directories(gone);
  f.claude(work, "aaaaaaaa-1111", {prompt("fix the build", work)});
  // The only turn of this file is marked isMeta, so no prompt of a user is in it and the session
  // must stay out of the listing.
  f.claude(work, "aaaaaaaa-2222", {Json{{"type", "user"}, {"isMeta", true}, {"cwd", work}, {"message", {{"content", "x"}}}}});
  f.claude(gone, "aaaaaaaa-3333", {prompt("in a folder that went", gone)});
  // The folder goes only after the session naming it is written, and before the agent starts, so
  // each listing sees a recorded cwd that is no longer a folder.
  fs::remove_all(gone);
  std::string rollouts = a.dir + "/.codex/sessions/2026/03/07/";
  // This rollout does hold a user message, so its absence from the listing rests on the
  // thread_source of its first line alone.
  f.write(rollouts + "rollout-a.jsonl",
          {Json{{"type", "session_meta"}, {"payload", {{"id", "bbbbbbbb-1111"}, {"cwd", work}, {"thread_source", "subagent"}}}},
           Json{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "sub"}}}}});
  f.write(rollouts + "rollout-b.jsonl",
          {Json{{"type", "session_meta"}, {"payload", {{"id", "bbbbbbbb-2222"}, {"cwd", work}}}},
           Json{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "add tests"}}}}});
  a.start();

  Json version = Json::parse(testkit::call("GET", a.url("/api/version")).body);
  EXPECT_EQ(version["history"], 1);
  EXPECT_EQ(version["historyResume"], 1);

  auto list = testkit::call("GET", a.url("/api/history"));
  ASSERT_EQ(list.status, 200) << list.body;
  Json j = Json::parse(list.body);
  EXPECT_EQ(j["resume"], true);
  std::vector<std::string> ids;
  for (const auto& s : j["sessions"]) ids.push_back(s["id"]);
  // The five files got clock values ending in 0 to 4 in the order written. Those ending in 1 (meta
  // turn) and 3 (subagent) are left out, so 4, 2 and 0 remain, newest first.
  EXPECT_EQ(ids, (std::vector<std::string>{"bbbbbbbb-2222", "aaaaaaaa-3333", "aaaaaaaa-1111"}));
  EXPECT_EQ(j["sessions"][0]["agent"], "codex");
  EXPECT_EQ(j["sessions"][0]["title"], "add tests");
  EXPECT_EQ(j["sessions"][1]["gone"], true);
  EXPECT_EQ(j["sessions"][2]["title"], "fix the build");
  EXPECT_EQ(j["sessions"][2]["titleFrom"], "prompt");
  // The key is left out for a folder that still exists, so a reader has to take a missing "gone"
  // as false.
  EXPECT_FALSE(j["sessions"][2].contains("gone"));

  struct Case {
    std::string method, target, body;
    long status;
    std::string error;
  } cases[] = {
      {"GET", "/api/history?limit=0", "", 400, "bad limit"},
      {"GET", "/api/history?cwd=rel", "", 400, "cwd is an absolute path"},
      {"GET", "/api/history?agent=x", "", 400, "agent is claude or codex"},
      {"POST", "/api/history", "{}", 405, "method not allowed"},
      {"POST", "/api/history/resume", R"({"agent":"claude","id":"aaaaaaaa-9999","session":"s1"})", 404, "no such session"},
      {"POST", "/api/history/resume", R"({"agent":"claude","id":"aaaaaaaa-1111","session":"nope"})", 404,
       "no such tmux session"},
  };
  // The two 404 cases of resume stop at different steps: the unknown id fails in the lister before
  // tmux is asked, while the known id gets as far as the has-session check.
  for (const auto& c : cases) {
    auto r = testkit::call(c.method, a.url(c.target), c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, (Json{{"error", c.error}}.dump() + "\n")) << c.target;
  }

  // The refusals above made no window, so this is the first request that does.
  auto r = testkit::call("POST", a.url("/api/history/resume"), R"({"agent":"claude","id":"aaaaaaaa-1111","session":"s1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json made = Json::parse(r.body);
  EXPECT_EQ(made["line"], "claude --resume aaaaaaaa-1111");
  EXPECT_EQ(made["cwd"], work);
  EXPECT_TRUE(made["window"].is_number_integer());
  std::string pane = made["paneId"];
  EXPECT_TRUE(RE2::FullMatch(pane, "%[0-9]+")) << pane;
  // tmux reads a pane's folder off its process, a moment after the window.
  auto named = [&] { return a.runTmux({"display-message", "-p", "-t", pane, "#{window_name} #{pane_current_path}"}); };
  // The window's name is the agent's name, passed with -n, and the path shows that the window
  // opened in the session's folder.
  EXPECT_TRUE(testkit::within([&] { return named() == "claude " + work; }, 60s)) << named();
  EXPECT_TRUE(testkit::within([&] { return standins.logged().find("claude --resume aaaaaaaa-1111") != std::string::npos; },
                              30s))
      << standins.logged();
}

}  // namespace
}  // namespace kelm
