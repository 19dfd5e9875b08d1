#include "kelm/restore/resume.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace kelm::restore;
using Strings = std::vector<std::string>;

std::string join(const Strings& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(Resume, ResumeOptionsCarryWhatTheLineCanTake) {
  testkit::TempUserHome home;
  std::string t = home.path;
  std::filesystem::create_directories(t + "/a b");
  std::filesystem::create_directories(t + "/c");
  std::ofstream(t + "/c/mcp.json") << "{}";
  struct Case {
    std::string kind, args, kept, leftOut;
  } cases[] = {
      {"claude", "claude --model opus --resume abc --verbose", "--model 'opus' --verbose", ""},
      {"claude", "node /opt/lib/claude-code/cli.js --model opus", "--model 'opus'", ""},
      {"codex", "codex resume 0199 -m o3 -c model_reasoning_effort=high",
       "--model 'o3' --config 'model_reasoning_effort=high'", ""},
      {"codex", "codex -c model=\"o3\"", "", "-c"},
      {"claude", "claude --add-dir " + t + "/a b " + t + "/c", "--add-dir '" + t + "/a b' '" + t + "/c'", ""},
      {"codex", "codex --add-dir " + t + "/a b " + t + "/c", "--add-dir '" + t + "/a b'", ""},
      {"claude", "claude --add-dir " + t + "/nope", "", "--add-dir"},
      {"claude", "claude --mcp-config {\"mcpServers\":{}}", "--mcp-config '{\"mcpServers\":{}}'", ""},
      {"claude", "claude --settings " + t + "/c/mcp.json", "--settings '" + t + "/c/mcp.json'", ""},
      {"claude", "claude --allowedTools Bash(git log", "", "--allowedTools"},
      {"claude", "claude --allowedTools Bash(git) Read", "--allowedTools 'Bash(git)' 'Read'", ""},
      {"claude", "claude --model", "", "--model"},
      {"claude", "claude --foo bar", "", "--foo"},
      {"claude", "claude --verbose=1", "--verbose", "--verbose"},
      {"claude", "claude --model opus --model opus", "--model 'opus'", ""},
      {"claude", "claude --model opus --model sonnet", "--model 'opus' --model 'sonnet'", ""},
      {"claude", "claude --model it's", "--model 'it'\\''s'", ""},
      {"claude", "claude -p --session-id 123 --continue -c --fork-session --model x", "--model 'x'", ""},
      {"claude", "claude --resume=abc --model x", "--model 'x'", ""},
      {"codex", "codex --last --search -p work", "--search --profile 'work'", ""},
      {"claude", "vim notes.txt", "", ""},
      {"gemini", "gemini --model x", "", ""},
  };
  for (const auto& c : cases) {
    auto got = resumeOptions(c.kind, c.args);
    EXPECT_EQ(join(got.kept), c.kept) << c.args;
    EXPECT_EQ(join(got.leftOut), c.leftOut) << c.args;
  }
  // With "/tmp/a" there as well the shortest run wins.
  std::filesystem::create_directories(t + "/a");
  EXPECT_EQ(join(resumeOptions("claude", "claude --add-dir " + t + "/a b " + t + "/c").kept), "--add-dir '" + t + "/a'");
}

TEST(Resume, AConversationIdThatIsNotOursNeverReachesALine) {
  struct Case {
    Agent agent;
    std::string line;
  } cases[] = {
      {{"claude", "x1"}, "claude --resume x1"},
      {{"claude", ""}, "claude --continue"},
      {{"codex", ""}, "codex resume --last"},
      {{"codex", "0199-ab_C"}, "codex resume 0199-ab_C"},
      {{"claude", "x; rm -rf ~"}, "claude --continue"},
      {{"codex", "$(touch pwned)"}, "codex resume --last"},
      {{"claude", std::string(129, 'a')}, "claude --continue"},
      {{"gemini", "x1"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resumeWith(c.agent, "").line, c.line) << c.agent.id;
  Pane p;
  p.agent = Agent{"claude", "x; rm -rf ~"};
  ApplyOptions o;
  o.Resume = true;
  o.HasRecord = [](const Agent&) { return true; };
  Decision d = Decide(p, o);
  EXPECT_EQ(d.Action, "type");
  EXPECT_EQ(d.Line, "claude --continue");
  EXPECT_EQ(d.Reason, "no conversation id in the snapshot");
}

TEST(Resume, DecideAndCount) {
  auto pane = [](std::optional<Agent> a, std::string command, std::string args = "") {
    Pane p;
    p.agent = std::move(a);
    p.command = std::move(command);
    p.args = std::move(args);
    return p;
  };
  ApplyOptions on;
  on.Resume = true;
  on.HasRecord = [](const Agent& a) { return a.id == "known"; };
  ApplyOptions off = on;
  off.Resume = false;
  struct Case {
    Pane pane;
    const ApplyOptions* options;
    std::string action, line, reason;
    bool noRecord;
  } cases[] = {
      {pane(Agent{"claude", "known"}, "claude", "claude --model opus"), &on, "run", "claude --resume known --model 'opus'", "", false},
      {pane(Agent{"claude", "known"}, "claude"), &off, "type", "claude --resume known", "resuming agents is off", false},
      {pane(Agent{"codex", "other"}, "codex"), &on, "type", "codex resume other",
       "no record of conversation other on this machine", true},
      {pane(Agent{"claude", ""}, "claude"), &on, "type", "claude --continue", "no conversation id in the snapshot", false},
      {pane(Agent{"gemini", "g"}, "gemini"), &on, "", "", "", false},
      {pane(std::nullopt, "htop"), &on, "command", "", "", false},
      {pane(std::nullopt, "-zsh"), &on, "", "", "", false},
      {pane(std::nullopt, ""), &on, "", "", "", false},
      {pane(std::nullopt, "bash", "sleep 1000"), &on, "command", "", "", false},
  };
  Snapshot snap;
  snap.sessions.push_back({"s", 0, "", {{0, "w", "", true, {}, ""}}});
  for (const auto& c : cases) {
    Decision d = Decide(c.pane, *c.options);
    EXPECT_EQ(d.Action, c.action) << c.pane.command;
    EXPECT_EQ(d.Line, c.line) << c.pane.command;
    EXPECT_EQ(d.Reason, c.reason) << c.pane.command;
    EXPECT_EQ(d.NoRecord, c.noRecord) << c.pane.command;
    if (c.options == &on) snap.sessions[0].windows[0].panes.push_back(c.pane);
  }
  Counts all = CountPanes(snap, nullptr, on);
  EXPECT_EQ(all, (Counts{1, 2, 1, 2}));
  std::set<std::string> none{"other"};
  EXPECT_EQ(CountPanes(snap, &none, on), Counts{});
}

TEST(Resume, RecordPathTakesTheNewestNonEmptyRecord) {
  testkit::TempUserHome home;
  std::string projects = home.path + "/.claude/projects";
  std::filesystem::create_directories(projects + "/one");
  std::filesystem::create_directories(projects + "/two");
  std::filesystem::create_directories(projects + "/three");
  std::ofstream(projects + "/one/x1.jsonl") << "{}\n";
  std::ofstream(projects + "/two/x1.jsonl") << "{}\n";
  std::ofstream(projects + "/three/x1.jsonl");  // empty: never the record
  struct utimbuf old{1000000000, 1000000000};
  ::utime((projects + "/one/x1.jsonl").c_str(), &old);
  EXPECT_EQ(RecordPath({"claude", "x1"}), projects + "/two/x1.jsonl");
  EXPECT_TRUE(HasRecord({"claude", "x1"}));
  EXPECT_FALSE(HasRecord({"claude", "x2"}));
  EXPECT_FALSE(HasRecord({"codex", "x1"}));
  EXPECT_EQ(RecordPath({"claude", "*"}), "") << "a pattern is not an id";

  std::string day = home.path + "/.codex/sessions/2026/01/02";
  std::filesystem::create_directories(day);
  std::ofstream(day + "/rollout-2026-01-02T10-00-00-c0de.jsonl") << "{}\n";
  EXPECT_EQ(RecordPath({"codex", "c0de"}), day + "/rollout-2026-01-02T10-00-00-c0de.jsonl");

  std::string own = home.path + "/elsewhere";
  std::filesystem::create_directories(own + "/projects/p");
  std::ofstream(own + "/projects/p/x9.jsonl") << "{}\n";
  ::setenv("CLAUDE_CONFIG_DIR", own.c_str(), 1);
  EXPECT_EQ(ClaudeDir(), own);
  EXPECT_EQ(RecordPath({"claude", "x9"}), own + "/projects/p/x9.jsonl");
  EXPECT_EQ(RecordPath({"claude", "x1"}), projects + "/two/x1.jsonl") << "the home folder's records still count";
  ::unsetenv("CLAUDE_CONFIG_DIR");
}

TEST(Resume, PaneCommandNotesAndFolders) {
  testkit::TempUserHome home;
  EXPECT_EQ(dir("", home.path).folder, home.path);
  EXPECT_EQ(dir(home.path, "/h").note, "");
  auto gone = dir(home.path + "/gone", "/h");
  EXPECT_EQ(gone.folder, "/h");
  EXPECT_EQ(gone.note, "(" + home.path + "/gone is gone; this pane starts in /h)");

  Pane p;
  p.command = "sleep";
  p.args = "sleep 'x' 1000";
  p.scrollback = home.path + "/it's.txt";
  ApplyOptions o;
  std::string line = paneCommand("(note)", p, o);
  EXPECT_EQ(line, "cat -- '" + home.path + "/it'\\''s.txt' 2>/dev/null; printf '\\033[2m%s\\033[0m\\n' "
                  "'restored by kelm' '(note)' 'was running: sleep '\\''x'\\'' 1000  (not started again)'; "
                  "exec \"${SHELL:-/bin/sh}\" -l");
  // The shell reads it back as the notes themselves.
  kelm::RunOptions r;
  r.argv = {"sh", "-c", line};
  r.env["SHELL"] = "/bin/true";
  std::ofstream(p.scrollback) << "old screen\n";
  auto ran = kelm::run(r);
  ASSERT_TRUE(ran && ran->ok());
  EXPECT_EQ(ran->out, "old screen\n\x1b[2mrestored by kelm\x1b[0m\n\x1b[2m(note)\x1b[0m\n"
                      "\x1b[2mwas running: sleep 'x' 1000  (not started again)\x1b[0m\n");

  Pane agent;
  agent.command = "claude";
  agent.agent = Agent{"claude", "x1"};
  o.Stopped = std::chrono::system_clock::now();
  o.Resume = true;
  o.HasRecord = [](const Agent&) { return true; };
  std::string stopped = "restored by kelm — tmux stopped around " + internal::clockText(*o.Stopped);
  EXPECT_NE(paneCommand("", agent, o).find(shq(stopped) + " 'claude was running here; resuming it: claude --resume x1'"),
            std::string::npos);
  o.Resume = false;
  EXPECT_NE(paneCommand("", agent, o).find("its resume line is typed below — Enter runs it (resuming agents is off)"),
            std::string::npos);
  agent.agent = Agent{"gemini", ""};
  EXPECT_NE(paneCommand("", agent, o).find("'gemini was running here'"), std::string::npos);
}

}  // namespace
