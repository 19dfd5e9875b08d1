// `kelm hook` as the coding agents run it: the real program, in real tmux
// panes whose options are set with `tmux set -p`, with no agent, a real agent,
// and a listener that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/listener.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the real program with the environment it would find inside one tmux pane, and hands it
// the payload on standard input.
struct Hook {
  std::string home, socket, pane;
  kelm::RunResult run(const std::string& payload, std::vector<std::string> words = {"claude", "--hv", "2"},
                      std::map<std::string, std::optional<std::string>> extra = {}) {
    kelm::RunOptions o;
    o.argv = {KELM_BIN, "hook"};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    // TMUX has the form socket,pid,session. The program reads only the part before the first
    // comma, so the other two numbers are fillers. The two entries without a value matter because
    // the program acts on both variables: a set probe would end the run before any payload is
    // read.
    o.env = {{"VARLITH_HOME", home}, {"TMUX", socket + ",1,0"}, {"TMUX_PANE", pane}, {"KELM_HOOK_PROBE", std::nullopt},
             {"CLAUDE_CONFIG_DIR", std::nullopt}};
    // Applied last, so a test can replace any of the entries above.
    for (auto& [k, v] : extra) o.env[k] = v;
    o.input = payload;
    o.timeout = 20s;
    auto r = kelm::run(o);
    EXPECT_TRUE(r);
    // A program that could not be started is recorded as a failure, and the empty result lets the
    // caller go on reading its fields.
    return r ? *r : kelm::RunResult{};
  }
  std::string file(const std::string& rel) {
    auto t = kelm::read_file(home + "/" + rel);
    return t ? *t : "";
  }
};

// Gives each test a tmux server with one session and a Hook bound to that session's pane.
class HookPane : public kelm::testkit::TmuxServer {
 protected:
  Hook h;
  std::string homeDir;
  void SetUp() override {
    TmuxServer::SetUp();
    newSession("w");
    // Only named here, not created, so tests that need files under it make the folders themselves.
    homeDir = dir + "/home";
    h = Hook{homeDir, value("w", "#{socket_path}"), value("w", "#{pane_id}")};
  }
  void setOption(const std::string& name, const std::string& v) {
    // An ASSERT in a helper returns from the helper only; the test is marked as failed but keeps
    // running.
    ASSERT_TRUE(raw({"set", "-p", "-t", h.pane, name, v})) << failure;
  }
};

// The cwd of /w is what a relative path is joined to before it is judged.
std::string edit(const std::string& path) {
  return kelm::Json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Edit"}, {"cwd", "/w"},
                    {"tool_input", {{"file_path", path}, {"old_string", "a"}, {"new_string", "b"}}}}
      .dump();
}
std::string bash(const std::string& command) {
  return kelm::Json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_input", {{"command", command}}}}
      .dump();
}

TEST_F(HookPane, DecisionsInAWorkerPane) {
  setOption("@kelm-owns", "src/api");
  setOption("@kelm-root", "/w");
  auto denied = h.run(edit("/w/docs/x.md"));
  // A refusal travels as JSON on standard output; the exit code stays 0 and nothing goes to
  // standard error.
  EXPECT_EQ(denied.exit_code, 0);
  EXPECT_EQ(denied.err, "");
  // Compared in full, so it also pins the key order: compact sorts keys, which puts hookEventName
  // before permissionDecision.
  EXPECT_EQ(denied.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"kelm: this worker may change only src/api in /w; docs/x.md is another worker's or the coordinator's. Ask the coordinator in your answer instead of editing it."}})"
            "\n");
  // No output means no objection.
  EXPECT_EQ(h.run(edit("/w/src/api/x.go")).out, "");
  EXPECT_EQ(h.run(edit("src/api/y.go")).out, "");
  // A Write far beyond a mebibyte is judged all the same.
  auto big = kelm::Json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Write"}, {"cwd", "/w"},
                        {"tool_input", {{"file_path", "/w/docs/big.md"}, {"content", std::string(3 << 20, 'x')}}}};
  EXPECT_NE(h.run(big.dump()).out.find("\"permissionDecision\":\"deny\""), std::string::npos);

  // Neither -S nor -L is given, so no target can be told.
  auto kill = h.run(bash("tmux kill-server"));
  EXPECT_NE(kill.out.find("kelm: tmux kill-server without -S or -L stops the default server"), std::string::npos)
      << kill.out;
  // The quoted phrase becomes a single placeholder word, so no kill-server word is left to find.
  EXPECT_EQ(h.run(bash("echo 'tmux kill-server'")).out, "");
  // Names the very socket that Hook passes in TMUX, which is how the program knows its own server.
  auto own = h.run(bash("tmux -S " + h.socket + " kill-server"));
  EXPECT_NE(own.out.find("kelm: that is the tmux server this agent runs in"), std::string::npos) << own.out;

  // Where kelm goal set keeps a goal.
  fs::create_directories(homeDir + "/goals");
  std::string goal = homeDir + "/goals/1700000000000000000.md";
  // The blanks and the line end around the text must be gone from the reason expected below.
  ASSERT_TRUE(kelm::write_file_atomic(goal, "  ship v2\n"));
  // The goal file exists, but the pane has no option pointing at it yet, so the turn may end.
  auto none = h.run(R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(none.out, "");
  setOption("@kelm-goal", goal);
  auto stop = h.run(R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(stop.err, "");
  // The raw string needs its own delimiter, because the expected text contains a closing bracket
  // followed by a quote, which would end a plain one. The command is expected as the program's
  // full path, so that it runs whatever PATH holds.
  EXPECT_TRUE(stop.out.starts_with(
      R"j({"decision":"block","reason":"ship v2\n\n(kelm goal: this pane has a goal, so kelm kept the turn going. When the goal is met, or cannot be met, run `)j" +
      std::string(fs::canonical(KELM_BIN).string()) + R"j( goal clear` and stop.)"})j"))
      << stop.out;
}

// A Stop event asks tmux for the pane's goal only while the home holds some
// goal file: a tmux in PATH that logs each start sees none before that.
TEST_F(HookPane, AStopStartsNoTmuxClientWhileNoPaneHasAGoal) {
  // Found before the wrapper exists, since the wrapper has to hand over to the real program.
  auto real = kelm::look_path("tmux");
  ASSERT_TRUE(real);
  const std::string bin = dir + "/bin", log = dir + "/tmux-starts";
  fs::create_directories(bin);
  // Logs its arguments and then becomes the real tmux, so the hook gets true answers while each
  // start leaves a line.
  ASSERT_TRUE(kelm::write_file_atomic(bin + "/tmux", "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexec '" + *real + "' \"$@\"\n", 0755));
  // The wrapper's folder goes first, as the program takes the first tmux found in PATH.
  const std::map<std::string, std::optional<std::string>> path{{"PATH", bin + ":" + std::getenv("PATH")}};
  // A missing log reads as "", which means the wrapper has not run.
  auto starts = [&] {
    auto t = kelm::read_file(log);
    return t ? *t : std::string();
  };

  auto quiet = h.run(R"({"hook_event_name":"Stop"})", {"claude", "--hv", "2"}, path);
  EXPECT_EQ(quiet.out, "");
  fs::create_directories(homeDir + "/goals");
  // An empty folder counts as no goal. With stop_hook_active the decision goes on to the usage
  // guard instead of returning at once, and that path must not start tmux either.
  EXPECT_EQ(h.run(R"({"hook_event_name":"Stop","stop_hook_active":true})", {"claude", "--hv", "2"}, path).out, "");
  EXPECT_EQ(starts(), "") << "no goal file: tmux is not asked";

  const std::string goal = homeDir + "/goals/1700000000000000001.md";
  ASSERT_TRUE(kelm::write_file_atomic(goal, "keep going\n"));
  setOption("@kelm-goal", goal);
  auto stop = h.run(R"({"hook_event_name":"Stop"})", {"claude", "--hv", "2"}, path);
  EXPECT_TRUE(stop.out.starts_with(R"({"decision":"block","reason":"keep going)")) << stop.out;
  // The subcommand that paneOptions uses to read the goal option.
  EXPECT_NE(starts().find("display-message"), std::string::npos) << starts();
}

// A listener that stays silent must cost the hook no more than its time budget, and the event must
// end up in the spool. The probe is checked at the end because it needs neither the listener nor a
// pane.
TEST_F(HookPane, AListenerThatNeverAnswersAndTheProbe) {
  kelm::testkit::SilentListener hung;
  ASSERT_NE(hung.port, 0);
  fs::create_directories(homeDir);
  // The record from which the hook takes the port to post to.
  ASSERT_TRUE(kelm::write_json(homeDir + "/agent.json", kelm::Json{{"port", hung.port}, {"token", "t"}}));
  auto r = h.run(R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  // A pane id such as %3 has its first character replaced by an underscore, giving pane-_3.jsonl.
  EXPECT_NE(h.file("hook-spool/pane-_" + h.pane.substr(1) + ".jsonl").find(R"("event":"Stop")"), std::string::npos);
  hung.close();

  kelm::RunOptions o;
  o.argv = {KELM_BIN, "hook", "codex"};
  o.env = {{"KELM_HOOK_PROBE", "1"}};
  // The probe answers before any input is read, so it gets none.
  o.inherit_input = false;
  auto p = kelm::run(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->out, "kelm hook ok\n");
  EXPECT_EQ(p->exit_code, 0);
}

// Follows one Stop event from the spool, written while no agent runs, to the agent's pane list
// after its start. A tool event sent in the same gap is kept only as a name in the drop log.
TEST(HookAgent, SpooledWhileDownPlayedBackAfterTheStart) {
  kelm::testkit::AgentProcess agent(KELM_BIN);
  auto env = agent.env();
  kelm::RunOptions mk;
  // Not a shell: a pane back at its shell has no agent any more.
  mk.argv = {"tmux", "new-session", "-d", "-s", "s1", "sleep 100000"};
  mk.env = env;
  ASSERT_TRUE(kelm::run(mk)->ok());
  auto ask = [&](const std::string& format) {
    kelm::RunOptions o;
    o.argv = {"tmux", "display-message", "-p", "-t", "s1", format};
    o.env = env;
    return std::string(kelm::trim(kelm::run(o)->out));
  };
  Hook h{agent.home, ask("#{socket_path}"), ask("#{pane_id}")};
  std::string spool = "hook-spool/pane-_" + h.pane.substr(1) + ".jsonl";

  auto stop = h.run(R"({"hook_event_name":"Stop","cwd":"/w","transcript_path":"/w/t.jsonl"})");
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "");
  std::string line = h.file(spool);
  // One event makes exactly one line, which is what lets the file be parsed as a single JSON value
  // here.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  auto rec = kelm::parse_json(line);
  ASSERT_TRUE(rec) << line;
  std::vector<std::string> keys;
  for (auto& [k, v] : rec->items()) keys.push_back(k);
  // Compared as a list, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "pane", "socket", "event", "at", "data"}));
  // The reduction copies both paths into its data, so their absence shows that they are taken out
  // before the line is written.
  EXPECT_FALSE((*rec)["data"].contains("cwd"));
  EXPECT_FALSE((*rec)["data"].contains("transcript_path"));
  EXPECT_NE(h.file("hook-last/claude.json").find("\"spooled\""), std::string::npos);
  EXPECT_EQ(h.run(R"({"hook_event_name":"PostToolUse"})").out, "");
  EXPECT_EQ(h.file("hook-last/dropped.log"), "PostToolUse\n");
  // Written although the last note is only moments old, because the outcome changed from
  // "spooled".
  EXPECT_NE(h.file("hook-last/claude.json").find("\"dropped\""), std::string::npos);

  agent.start();
  static const RE2 dropped(R"(hook: 1 tool hooks did not reach kelm in time and were not kept \(PostToolUse 1\))");
  EXPECT_TRUE(agent.waitFor(dropped, 30s)) << agent.out;
  bool replayed = false;
  // Up to 300 tries with 100 ms between them, so about 30 seconds for the playback to show.
  for (int i = 0; i < 300 && !replayed; ++i) {
    kelm::http::Request r;
    r.method = "GET";
    r.url = agent.url("/api/agents");
    auto res = kelm::http::send(r);
    if (res && res->status == 200)
      if (auto j = kelm::parse_json(res->body); j && j->contains("panes"))
        for (auto& p : (*j)["panes"])
          if (p.value("id", "") == h.pane && p.value("state", "") == "done" && p.value("source", "") == "replay")
            replayed = true;
    if (!replayed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(replayed);
  // The spool file must go once it has been played back, or the next start would find the same
  // event again.
  EXPECT_FALSE(fs::exists(agent.home + "/" + spool));

  // With the agent up, the next event is delivered.
  ASSERT_TRUE(kelm::write_json(agent.home + "/agent.json", kelm::Json{{"port", agent.port}, {"token", ""}}));
  h.run(R"({"hook_event_name":"UserPromptSubmit"})");
  EXPECT_NE(h.file("hook-last/claude.json").find("\"delivered\""), std::string::npos) << h.file("hook-last/claude.json");
}

}  // namespace
