/*
 * Checks the hook client from its single steps up to whole runs: reducing a payload, judging a
 * tmux command, composing permission and stop answers, and then Run itself with a pipe as input
 * and a temporary file as output. The whole-run tests share HookEnv, which points the pane
 * variables at a tmux socket that does not exist. Their results are mostly read back from files in
 * the test's home: the spool, the dropped log and the last-run record. Environment variables
 * belong to the whole process, so a test that sets one itself has to unset it before it ends.
 */
#include "kelm/hookclient/hookclient.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/restore/socket.hpp"
#include "kelm/testkit/listener.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::hookclient {
namespace {

namespace fs = std::filesystem;

// The environment of a hook run in a pane, restored afterwards.
struct HookEnv {
  testkit::TempHome home{"kelm-hook"};
  // The default pane "%3" is what later appears as pane-_3 in spool file names. The unset calls
  // keep variables of the calling shell out of the run; a KELM_HOOK_PROBE left set, for one, would
  // make Run answer without reading the payload.
  HookEnv(const char* pane = "%3") {
    ::setenv("TMUX_PANE", pane, 1);
    ::setenv("TMUX", "/tmp/kelm-no-such-socket,1,0", 1);
    ::unsetenv("KELM_HOOK_PROBE");
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CLAUDE_CODE_SESSION_KIND");
  }
  ~HookEnv() {
    ::unsetenv("TMUX_PANE");
    ::unsetenv("TMUX");
  }
  // One run with the payload on standard input; what it printed.
  std::string run(std::vector<std::string> words, const std::string& payload) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The whole payload is written before Run reads, so it has to fit into the pipe's buffer; a
    // larger one would block here for good. Closing the write end afterwards gives Run its end of
    // input.
    EXPECT_EQ(::write(fds[1], payload.data(), payload.size()), ssize_t(payload.size()));
    ::close(fds[1]);
    std::FILE* out = std::tmpfile();
    hookclient::Run(words, fds[0], out);
    ::close(fds[0]);
    // A stream switched from writing to reading has to be repositioned first; this also starts the
    // read at the first byte Run printed.
    std::rewind(out);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    std::fclose(out);
    return text;
  }
  // A missing file reads as "", the same as an empty one, so tests that care about the difference
  // ask the file system instead.
  std::string file(const std::string& rel) {
    auto t = read_file(home.path + "/" + rel);
    return t ? *t : "";
  }
};

TEST(Reduce, KeepsOnlyWhatTheWatchEngineNeeds) {
  std::string longMsg(600, 'a');
  // 499 bytes plus a two-byte character make 501, so a plain cut at 500 would split the é. The
  // expected title therefore drops the character whole and keeps 499 bytes before the ellipsis.
  std::string multi = std::string(499, 'b') + "\xC3\xA9";  // é across byte 500
  // A null session_id has to survive as null. The path and folder here fail on form alone: one
  // does not end in .jsonl, the other is relative. The second round below changes just these two
  // and expects both to be kept.
  Json p = {{"hook_event_name", "Notification"}, {"message", longMsg}, {"title", multi}, {"session_id", nullptr},
            {"transcript_path", "/t/x.json"}, {"cwd", "rel/dir"}, {"other", 1}, {"stop_hook_active", true}};
  auto r = Reduce("claude", p.dump());
  ASSERT_TRUE(r.data);
  EXPECT_EQ(r.event, "Notification");
  // The limit counts the kept text only; the three bytes of the ellipsis come on top, 503 in all.
  EXPECT_EQ((*r.data)["message"], std::string(500, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ((*r.data)["title"], std::string(499, 'b') + "\xE2\x80\xA6");
  EXPECT_TRUE((*r.data)["session_id"].is_null());
  EXPECT_EQ((*r.data)["stop_hook_active"], true);
  for (const char* k : {"transcript_path", "cwd", "other"}) EXPECT_FALSE(r.data->contains(k)) << k;
  p["transcript_path"] = "/t/x.jsonl";
  p["cwd"] = "/w";
  r = Reduce("claude", p.dump());
  EXPECT_EQ((*r.data)["transcript_path"], "/t/x.jsonl");
  EXPECT_EQ((*r.data)["cwd"], "/w");
  EXPECT_FALSE(Reduce("claude", "[1]").data);
  EXPECT_FALSE(Reduce("claude", "not json").data);
  // An array gives no data at any depth; 5000 levels check that such nesting is turned down
  // without exhausting the stack.
  EXPECT_FALSE(Reduce("claude", std::string(5000, '[') + std::string(5000, ']')).data);
}

TEST(Reduce, TaskCallsLoseThePromptAndGainTheirSummary) {
  std::string desc = "  Look   into\tthe " + std::string(100, 'x');
  Json p = {{"hook_event_name", "PreToolUse"},
            {"tool_name", "Task"},
            {"tool_input", {{"prompt", std::string(2000, 'p')}, {"description", desc}, {"subagent_type", "explore"},
                            {"b", "<&>"}}},
            {"tool_response", {{"agentId", "ag1"}}},
            {"prompt", "  <task-notification> done"}};
  auto r = Reduce("claude", p.dump());
  ASSERT_TRUE(r.data);
  auto& d = *r.data;
  std::string input = d["tool_input"];
  EXPECT_EQ(input.find("ppp"), std::string::npos);
  // "b" was put in last but comes out first, which shows that the keys are sorted. The "<&>" stays
  // as it is, since this text is not escaped for HTML.
  EXPECT_TRUE(input.starts_with(R"({"b":"<&>","description":)")) << input;
  EXPECT_EQ(d["tool_summary"], desc);
  // The summary keeps the description's blanks, while this field has them squeezed and is cut to
  // 80 characters with the ellipsis counted: 14 for "Look into the ", 65 times x, and the
  // ellipsis.
  std::string got = d["agent_desc"];
  EXPECT_EQ(utf8_length(got), 80u);
  EXPECT_TRUE(got.starts_with("Look into the xxx"));
  EXPECT_TRUE(got.ends_with("\xE2\x80\xA6"));
  EXPECT_EQ(d["agent_subtype"], "explore");
  EXPECT_EQ(d["agent_ref"], "ag1");
  // A prompt that starts with the notification tag, leading blanks aside, leaves only this flag
  // behind; its text is not kept.
  EXPECT_EQ(d["task_notification"], true);
  EXPECT_FALSE(d.contains("prompt"));
  // The summary joins only the strings of a command list, so the number 1 is missing there but
  // still present in tool_input.
  auto list = Reduce("claude", R"({"tool_input":{"command":["ls",1,"-l"]}})");
  EXPECT_EQ((*list.data)["tool_summary"], "ls -l");
  EXPECT_EQ((*list.data)["tool_input"], R"({"command":["ls",1,"-l"]})");
  auto codex = Reduce("codex", R"({"type":"agent-turn-complete","turn-id":"t1"})");
  // Codex names its event in "type". The same payload under claude gives an empty event name,
  // because the agent decides which key is read.
  EXPECT_EQ(codex.event, "agent-turn-complete");
  EXPECT_EQ(Reduce("claude", R"({"type":"agent-turn-complete"})").event, "");
}

TEST(TmuxGuard, Commands) {
  auto dir = testkit::tempDir("kelm-guard");
  std::string own = restore::socketIn(dir, "work");
  ::setenv("TMUX_TMPDIR", dir.c_str(), 1);
  // TMUX_TMPDIR points at dir, so "-L work" resolves to the agent's own socket and is refused,
  // while the row with its own TMUX_TMPDIR prefix resolves the same name elsewhere and passes.
  // Text inside quotes or a here-document is data and passes too. A command word that is an
  // unexpanded variable is refused before kill-server, whereas an unexpanded socket after -S
  // passes.
  struct Case {
    std::string command;
    std::string starts;  // "" passes
  } cases[] = {
      {"tmux kill-server", "tmux kill-server without -S or -L"},
      {"tmux -S /tmp/other.sock kill-server", ""},
      {"tmux -S $SOCK kill-server", ""},
      {"tmux -L work kill-server", "that is the tmux server this agent runs in"},
      {"tmux -L play kill-server", ""},
      {"TMUX_TMPDIR=/tmp/kelm-none-such tmux -L work kill-server", ""},
      {"tmux -S " + own + " kill-server", "that is the tmux server"},
      {"sudo pkill -f tmux", "pkill/killall of tmux"},
      {"killall tmux", "pkill/killall of tmux"},
      {"pkill node", ""},
      {"echo 'tmux kill-server'", ""},
      {"cat <<EOF\ntmux kill-server\nEOF\necho ok", ""},
      {"cat <<'END' > f\ntmux kill-server\n  END\ntmux kill-server", "tmux kill-server without"},
      {"ls; tmux kill-server", "tmux kill-server without"},
      {"ls \\; tmux kill-server", "tmux kill-server without"},
      {"kill-server", ""},
      {"$TMUX_BIN kill-server", "tmux kill-server without"},
  };
  for (const auto& c : cases) {
    std::string why = tmuxKillReason(c.command, own);
    if (c.starts.empty()) EXPECT_EQ(why, "") << c.command;
    else EXPECT_TRUE(why.starts_with(c.starts)) << c.command << " gave " << why;
  }
  ::unsetenv("TMUX_TMPDIR");
  fs::remove_all(dir);
  // The word with a quoted blank comes out as "_", an empty quoted word stays as an empty word,
  // and the escaped semicolon remains part of its word. Only the pipe starts a second segment.
  EXPECT_EQ(segments("a 'b c'd \"\" e\\;f | g"),
            (std::vector<std::vector<std::string>>{{"a", "_", "", "e;f"}, {"g"}}));
}

TEST(Decisions, AnswersAreSortedCompactAndEscaped) {
  // The path is relative, so it is judged from cwd: docs/x.md under /w lies outside src/api and is
  // denied.
  Json edit = {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "docs/x.md"}}}, {"cwd", "/w"}};
  auto owns = [] { return std::optional<Owns>(Owns{{"src/api"}, "/w"}); };
  EXPECT_EQ(ownsCheck("claude", "PreToolUse", edit, owns),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"kelm: this worker may change only src/api in /w; docs/x.md is another worker's or the coordinator's. Ask the coordinator in your answer instead of editing it."}})");
  EXPECT_EQ(ownsCheck("codex", "PreToolUse", edit, owns), "");
  bool asked = false;
  Json read = {{"tool_name", "Read"}, {"tool_input", {{"file_path", "/w/docs/x.md"}}}};
  EXPECT_EQ(ownsCheck("claude", "PreToolUse", read, [&] { asked = true; return owns(); }), "");
  EXPECT_FALSE(asked) << "tmux is asked only for editing tools";
  auto noGoal = [] { return std::string(); };
  auto stop = [] { return std::optional<Verdict>(Verdict{true, "low <5%> & falling"}); };
  // The guard's stop is answered here only if something keeps the agent going, either
  // stop_hook_active or a goal on the pane. With neither, the answer is empty and the agent stops
  // by itself.
  EXPECT_EQ(stopDecision("claude", "Stop", Json::object(), noGoal, stop), "");
  EXPECT_EQ(stopDecision("claude", "Stop", {{"stop_hook_active", true}}, noGoal, stop),
            R"({"continue":false,"stopReason":"kelm usage guard: low \u003c5%\u003e \u0026 falling. The loop is stopped: kelm usage guard off to go on anyway."})");
  auto goal = [] { return std::string("ship v2"); };
  EXPECT_TRUE(stopDecision("claude", "Stop", Json::object(), goal, stop).starts_with(R"({"continue":false)"));
  // With no verdict from the guard the goal decides, and the stop is blocked with the goal's text
  // as the reason.
  std::string block = stopDecision("claude", "Stop", Json::object(), goal, [] { return std::optional<Verdict>(); });
  EXPECT_TRUE(block.starts_with(R"j({"decision":"block","reason":"ship v2\n\n(kelm goal: this pane has a goal)j")) << block;
  EXPECT_TRUE(block.ends_with(R"j( goal clear` and stop.)"})j")) << block;
}

TEST(HookRun, SpoolsKeptEventsAndCountsDroppedOnes) {
  HookEnv h;
  EXPECT_EQ(h.run({"claude", "--hv", "2"}, R"({"hook_event_name":"Stop","cwd":"/w","transcript_path":"/t/a.jsonl"})"), "");
  auto line = parse_json(h.file("hook-spool/pane-_3.jsonl"));
  ASSERT_TRUE(line) << h.file("hook-spool/pane-_3.jsonl");
  std::vector<std::string> keys;
  for (auto& [k, v] : line->items()) keys.push_back(k);
  // This is the order in which marshalEvent adds the keys. "replay" and "background" are missing
  // because they are written only when true.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "pane", "socket", "event", "at", "data"}));
  EXPECT_EQ((*line)["pane"], "%3");
  // The socket is the part of TMUX before the first comma.
  EXPECT_EQ((*line)["socket"], "/tmp/kelm-no-such-socket");
  // The payload's cwd and transcript_path are well formed, so Reduce keeps them; it is Spool that
  // takes them out before writing.
  EXPECT_FALSE((*line)["data"].contains("cwd"));
  EXPECT_FALSE((*line)["data"].contains("transcript_path"));
  EXPECT_EQ(ReadLast(h.home.path, "claude")->outcome, "spooled");
  struct stat st{};
  ASSERT_EQ(::stat((h.home.path + "/hook-spool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((h.home.path + "/hook-spool/pane-_3.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A tool event is not spooled when it cannot be delivered; only its name is logged.
  h.run({"claude"}, R"({"hook_event_name":"PostToolUse"})");
  EXPECT_EQ(h.file("hook-last/dropped.log"), "PostToolUse\n");
  EXPECT_EQ(ReadLast(h.home.path, "claude")->outcome, "dropped");
  h.run({"claude"}, "not json");
  EXPECT_EQ(ReadLast(h.home.path, "claude")->outcome, "unreadable");

  // Removing the folder while no agent runs does not stop later spooling.
  fs::remove_all(h.home.path + "/hook-spool");
  h.run({"claude"}, R"({"hook_event_name":"SessionEnd"})");
  EXPECT_NE(h.file("hook-spool/pane-_3.jsonl").find("SessionEnd"), std::string::npos);

  // Codex takes its payload from the last argument, claude from its input.
  h.run({"codex", "--hv", "3", R"({"type":"agent-turn-complete","turn-id":"t9"})"}, "");
  EXPECT_NE(h.file("hook-spool/pane-_3.jsonl").find(R"("event":"agent-turn-complete")"), std::string::npos);
  EXPECT_NE(h.file("hook-spool/pane-_3.jsonl").find(R"("turn-id":"t9")"), std::string::npos);
}

TEST(HookRun, LimitsOfTheSpoolAndTheDroppedLog) {
  HookEnv h;
  ASSERT_TRUE(make_dirs(h.home.path + "/hook-spool", 0700));
  std::string spool = SpoolFile(h.home.path, "%3");
  // Gives a file an exact size without writing its content, so the limits can be tested to the
  // byte.
  auto sized = [](const std::string& path, std::size_t n) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(fd, off_t(n)), 0);
    ::close(fd);
  };
  sized(spool, 5 << 20);
  Spool(h.home.path, "claude", "%3", "", "Stop", 1, Json::object(), false, false);
  EXPECT_EQ(fs::file_size(spool), 5u << 20);
  // One byte below the limit the whole line is still appended, so the file ends up larger than the
  // limit.
  sized(spool, (5 << 20) - 1);
  Spool(h.home.path, "claude", "%3", "", "Stop", 1, Json::object(), false, false);
  EXPECT_GT(fs::file_size(spool), 5u << 20);
  Spool(h.home.path, "claude", "%3", "", "PreToolUse", 1, Json::object(), false, false);
  Spool(h.home.path, "claude", "%3", "", "", 1, Json::object(), false, false);

  // 65 characters is one too many, and a line break would turn one name into two entries. Both are
  // turned down before the folder is made, so no log exists afterwards.
  noteDropped(h.home.path, std::string(65, 'x'));
  noteDropped(h.home.path, "a\nb");
  EXPECT_FALSE(fs::exists(h.home.path + "/hook-last/dropped.log"));
  ASSERT_TRUE(make_dirs(h.home.path + "/hook-last", 0700));
  sized(h.home.path + "/hook-last/dropped.log", 65536);
  noteDropped(h.home.path, "PreToolUse");
  EXPECT_EQ(fs::file_size(h.home.path + "/hook-last/dropped.log"), 65536u);
}

TEST(HookRun, LastRunsAreThrottledAndNamedSafely) {
  testkit::TempHome home;
  noteRun(home.path, "claude", 1000, "Stop", "spooled", "%1");
  // The same outcome 19000 after the last record is not written, so at stays 1000. A changed
  // outcome is written at once, and the same outcome 40000 later is written again.
  noteRun(home.path, "claude", 20000, "Stop", "spooled", "%1");
  EXPECT_EQ(ReadLast(home.path, "claude")->at, 1000);
  noteRun(home.path, "claude", 20000, "Stop", "delivered", "%1");
  EXPECT_EQ(ReadLast(home.path, "claude")->outcome, "delivered");
  noteRun(home.path, "claude", 60000, "Stop", "delivered", "%1");
  EXPECT_EQ(ReadLast(home.path, "claude")->at, 60000);
  // Used as a file name, "../x" would lead out of hook-last to x.json in the home itself. The
  // 33-character id is refused for its length.
  noteRun(home.path, "../x", 1, "", "spooled", "");
  noteRun(home.path, std::string(33, 'a'), 1, "", "spooled", "");
  EXPECT_FALSE(fs::exists(home.path + "/x.json"));
  EXPECT_FALSE(ReadLast(home.path, std::string(33, 'a')));
  struct stat st{};
  ASSERT_EQ(::stat((home.path + "/hook-last/claude.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HookRun, OutsideTmuxAndProbe) {
  HookEnv h;
  ::unsetenv("TMUX_PANE");
  EXPECT_EQ(h.run({"claude"}, R"({"hook_event_name":"Stop"})"), "");
  // The run is still recorded, so it can be told from a hook that never ran, but without a pane
  // nothing is spooled.
  EXPECT_EQ(ReadLast(h.home.path, "claude")->outcome, "outside-tmux");
  EXPECT_FALSE(fs::exists(h.home.path + "/hook-spool"));
  EXPECT_EQ(h.run({}, "{}"), "");

  // The probe answers without reading its input: a pipe never closed would block a read.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::setenv("KELM_HOOK_PROBE", "1", 1);
  std::FILE* out = std::tmpfile();
  hookclient::Run({"codex"}, fds[0], out);
  ::unsetenv("KELM_HOOK_PROBE");
  std::rewind(out);
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, std::fread(buf, 1, sizeof buf, out)), "kelm hook ok\n");
  std::fclose(out);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(HookRun, AListenerThatNeverAnswersLeadsToTheSpool) {
  HookEnv h;
  testkit::SilentListener hung;
  ASSERT_NE(hung.port, 0);
  int port = hung.port;
  // Run finds the agent's port and token through this file; without it the event would be spooled
  // with no connection tried.
  ASSERT_TRUE(write_json(h.home.path + "/agent.json", Json{{"port", port}, {"token", "t"}}));
  EXPECT_EQ(Post(port, "t", "{}", 300), 0);
  h.run({"claude"}, R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(ReadLast(h.home.path, "claude")->outcome, "spooled");
  hung.close();
  // A refused connection and an answer that never comes look the same to the caller: status 0.
  EXPECT_EQ(Post(port, "t", "{}", 300), 0) << "a refused connection";
}

}  // namespace
}  // namespace kelm::hookclient
