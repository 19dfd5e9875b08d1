// The kelm-chat driver run as a program, on fixture transcripts and folder
// trees: what scripts see.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/chat/testgen.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a folder of its own under root, and runs the built program as a child process,
// so argument handling, output and exit status are tested together.
class KelmChat : public ::testing::Test {
 protected:
  void SetUp() override { root = testkit::tempDir("kelm-chat-cli"); }
  void TearDown() override { fs::remove_all(root); }

  // Creates missing parent folders, so a test can name a deep tree in one call. Binary mode keeps
  // the bytes as given, which the offsets in the expected output count on. The temporary stream
  // closes at the end of its statement, so the body is on disk before a child process reads it.
  std::string file(const std::string& name, const std::string& body) {
    std::string p = root + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  // Sets access and modification time alike, to the nanosecond, for tests where the newer file
  // wins. The count is split into whole seconds and a remainder, which is right for times after
  // 1970.
  void touch(const std::string& p, std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  // Runs kelm-chat; out is its standard output, code its exit status.
  std::string chat(std::vector<std::string> args, int* code = nullptr,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions o;
    o.argv = {KELM_CHAT_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.timeout = 60s;
    o.max_output = 64 << 20;
    auto r = run(o);
    EXPECT_TRUE(r);
    // A test that passes code judges the exit status itself; otherwise anything but 0 fails, with
    // both output streams shown.
    if (code) *code = r->exit_code;
    else EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    return r->out;
  }
  Json chatJSON(std::vector<std::string> args, int* code = nullptr) {
    // Output that is no JSON fails the test here and comes back as a null value, so the empty
    // result is not read.
    auto parsed = parse_json(chat(std::move(args), code));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : Json();
  }

  std::string root;
};

TEST_F(KelmChat, DecodeClaudeFourLineFixture) {
  std::string p = file("four.jsonl",
                       R"({"type":"user","uuid":"u1","timestamp":"2026-01-02T03:04:05.678Z","message":{"role":"user","content":"<pasted_content>\nhello\nworld\n</pasted_content>"}})" "\n"
                       R"({"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2026-01-02T03:04:06Z","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"description":"list","command":"ls -la\npwd"}}],"stop_reason":"tool_use"}})" "\n"
                       R"({"type":"user","uuid":"r1","parentUuid":"a1","timestamp":"2026-01-02T03:04:07Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"file\n"}]}})" "\n"
                       R"({"type":"system","subtype":"turn_duration","durationMs":4200,"timestamp":"2026-01-02T03:04:09Z"})" "\n");
  std::string out = chat({"decode", "claude", p});
  auto j = parse_json(out);
  ASSERT_TRUE(j);
  auto& ms = (*j)["messages"];
  ASSERT_EQ(ms.size(), 3u);
  // The prompt, unwrapped, with its keys in the records' order.
  EXPECT_EQ(ms[0].dump(),
            R"({"id":"u1","role":"user","blocks":[{"type":"text","text":"hello\nworld"}],"turn":"u1","ts":1767323045678,"agent":"","offset":0})");
  // The summary is the first line of the command; the ellipsis, here as UTF-8 bytes, tells that
  // "pwd" was left out.
  EXPECT_EQ(ms[1]["blocks"][0]["summary"], "ls -la\xE2\x80\xA6");
  // The keys of the input come out sorted: the fixture has description before command.
  EXPECT_EQ(ms[1]["blocks"][0]["input"].dump(), R"({"command":"ls -la\npwd","description":"list"})");
  EXPECT_EQ(ms[2]["role"], "tool");
  // The result record names only the call id t1; "Bash" comes from the assistant record before it.
  EXPECT_EQ(ms[2]["blocks"][0]["name"], "Bash");
  EXPECT_EQ(ms[2]["blocks"][0]["output"], "file\n");
  // The turn_duration record makes no message but closes turn u1, at its own timestamp of
  // 03:04:09.
  EXPECT_EQ((*j)["turns"].back().dump(), R"({"id":"u1","state":"completed","at":1767323049000,"durationMs":4200})");
}

TEST_F(KelmChat, DecodeClaudeInjectedTextInterruptionsAndSideChains) {
  std::string p = file("misc.jsonl",
                       R"({"type":"user","uuid":"u1","message":{"content":"go"}})" "\n"
                       R"({"type":"user","uuid":"h1","message":{"content":"<system-reminder>ignore</system-reminder>"}})" "\n"
                       R"({"type":"user","uuid":"s1","isSidechain":true,"message":{"content":"side task"}})" "\n"
                       R"({"type":"user","uuid":"i1","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})" "\n");
  Json main = chatJSON({"decode", "claude", p});
  // Four records give two messages: the reminder is injected text, and the side chain does not
  // belong to the main transcript.
  ASSERT_EQ(main["messages"].size(), 2u);
  // The offset is where the record starts in bytes: the three lines before it take 55, 94 and 81
  // with their line feeds, 230 in all.
  EXPECT_EQ(main["messages"][1].dump(),
            R"({"id":"i1","role":"system","blocks":[{"type":"interrupted"}],"turn":"u1","agent":"","offset":230})");
  EXPECT_EQ(main["turns"].dump(), R"([{"id":"u1","state":"working"},{"id":"u1","state":"interrupted"}])");

  // The same file read as a subagent's transcript keeps the side chain record, between the prompt
  // and the interruption.
  Json sub = chatJSON({"decode", "claude/subagent", p});
  ASSERT_EQ(sub["messages"].size(), 3u);
  EXPECT_EQ(sub["messages"][1]["id"], "s1");

  int code = 0;
  Json err = chatJSON({"decode", "gemini", p}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.dump(), R"({"error":"unsupported agent"})");
  err = chatJSON({"decode", "claude", root + "/missing.jsonl"}, &code);
  EXPECT_EQ(code, 1);
  // Only the presence of an error is checked, as its wording comes from the failed open.
  EXPECT_TRUE(err.contains("error"));
}

TEST_F(KelmChat, DecodeCodexShellCallWithAFailedExit) {
  std::string p = file("rollout.jsonl",
                       R"({"timestamp":"2025-05-01T10:00:00Z","type":"session_meta","payload":{"id":"s","cwd":"/w"}})" "\n"
                       R"({"timestamp":"2025-05-01T10:00:01Z","type":"event_msg","payload":{"type":"task_started","turn_id":"T1"}})" "\n"
                       R"({"timestamp":"2025-05-01T10:00:02Z","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"command\":[\"ls\",\"-la\"]}"}})" "\n"
                       R"({"timestamp":"2025-05-01T10:00:03Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"{\"output\":\"ls: cannot access\",\"metadata\":{\"exit_code\":2}}"}})" "\n"
                       R"({"timestamp":"2025-05-01T10:00:04Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"T1","duration_ms":3100}})" "\n");
  Json j = chatJSON({"decode", "codex", p});
  // Only the call and its output become messages; the session record and the two task events do
  // not.
  ASSERT_EQ(j["messages"].size(), 2u);
  // The arguments are JSON inside a JSON string, and the command in them is an array, joined with
  // spaces for the summary.
  EXPECT_EQ(j["messages"][0]["blocks"][0]["summary"], "ls -la");
  // The output is unpacked in the same way: its inner text is shown, and exit code 2 sets isError.
  // With no id of its own, the message is named after its offset, 91 + 105 + 170 = 366.
  EXPECT_EQ(j["messages"][1].dump(),
            R"({"id":"o366","role":"tool","blocks":[{"type":"tool_result","name":"shell","callId":"c1","output":"ls: cannot access","isError":true}],"turn":"T1","ts":1746093603000,"agent":"","offset":366})");
  EXPECT_EQ(j["turns"].back().dump(), R"({"id":"T1","state":"completed","at":1746093604000,"durationMs":3100})");
}

TEST_F(KelmChat, TailPagesBackPastAHugeLine) {
  // 300 messages in 75 turns, with a 3 MiB record in the middle.
  std::string body;
  for (int i = 0; i < 75; ++i) {
    body += testgen::claudeTurn(i, 40);
    if (i == 37)
      body += R"({"type":"user","uuid":"BIG","message":{"content":")" + std::string(3 << 20, 'b') + "\"}}\n";
  }
  std::string p = file("big.jsonl", body);
  Json page = chatJSON({"tail", "claude", p, "200"});
  // At four messages a turn, the last 200 span turns 25 to 74. The huge record follows turn 37, so
  // this first page must already get past it, and does not count it.
  ASSERT_EQ(page["messages"].size(), 200u);
  EXPECT_TRUE(page["more"].get<bool>());
  EXPECT_EQ(page["turn"]["state"], "completed");
  // The end is the file size in bytes, the place from which a reader can go on.
  EXPECT_EQ(page["end"], static_cast<int64_t>(body.size()));

  std::set<std::string> ids;
  // Walks back page by page until nothing more is left. The set catches a message given twice, and
  // the bound of ten ends the loop even if a page made no progress; 300 messages need two pages.
  for (int n = 0; n < 10; ++n) {
    for (const auto& m : page["messages"]) EXPECT_TRUE(ids.insert(m["id"].get<std::string>()).second) << m["id"];
    if (!page["more"].get<bool>()) break;
    page = chatJSON({"tail", "claude", p, "200", std::to_string(page["first"].get<int64_t>())});
  }
  EXPECT_FALSE(page["more"].get<bool>());
  EXPECT_EQ(page["first"], 0);
  // Together the pages hold each message once, without gaps, and the huge record is left out and
  // not cut short.
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_FALSE(ids.contains("BIG"));

  Json dflt = chatJSON({"tail", "claude", p});
  EXPECT_EQ(dflt["messages"].size(), 40u);

  int code = 0;
  // Byte 3 lies inside the first record. A before must be a line start, such as the "first" of an
  // earlier page.
  Json err = chatJSON({"tail", "claude", p, "10", "3"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.dump(), R"({"error":"not the start of a record"})");
  // This one fails sooner, in the driver's own check for digits.
  err = chatJSON({"tail", "claude", p, "ten"}, &code);
  EXPECT_EQ(code, 1);

  // An empty transcript is a normal answer with exit status 0; its turn is null and not absent.
  std::string empty = file("empty.jsonl", "");
  EXPECT_EQ(chatJSON({"tail", "codex", empty}).dump(),
            R"({"messages":[],"more":false,"first":0,"turn":null,"end":0})");
}

TEST_F(KelmChat, LocateClaudeAndCodex) {
  auto now = std::chrono::system_clock::now();
  // HOME points into the fixture, so the default folders of both agents are looked for under root.
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", root + "/home"}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}};
  // One session id in two project folders: the file modified last wins, so touching the other one
  // further down turns the answer round.
  std::string older = file("home/.claude/projects/-a/sess-1.jsonl", "{}\n");
  std::string newer = file("home/.claude/projects/-b/sess-1.jsonl", "{}\n");
  touch(older, now - 10s);
  touch(newer, now - 5s);
  EXPECT_EQ(chat({"locate", "claude", "--session", "sess-1"}, nullptr, env), newer + "\n");
  touch(older, now);
  EXPECT_EQ(chat({"locate", "claude", "--session", "sess-1"}, nullptr, env), older + "\n");
  // This id would lead to an existing file if joined to the projects folder, yet an id with a
  // slash finds nothing.
  EXPECT_EQ(chat({"locate", "claude", "--session", "-a/sess-1"}, nullptr, env), "\n");
  EXPECT_EQ(chat({"locate", "claude", "--session", "nope"}, nullptr, env), "\n");
  EXPECT_EQ(chat({"locate", "claude", "--path", newer}, nullptr, env), newer + "\n");

  // Codex: the later day of one session; by working folder within 60 s of since.
  std::string meta = R"({"type":"session_meta","payload":{"cwd":"/proj"}})" "\n";
  std::string day1 = file("home/.codex/sessions/2025/06/01/rollout-2025-06-01T23-59-00-s-9.jsonl", meta);
  std::string day2 = file("home/.codex/sessions/2025/06/02/rollout-2025-06-02T00-10-00-s-9.jsonl", meta);
  // The times run against the dates on purpose: day2 is an hour older on disk but still wins, so
  // for a Codex session the day in the path decides.
  touch(day1, now);
  touch(day2, now - 1h);
  EXPECT_EQ(chat({"locate", "codex", "--session", "s-9"}, nullptr, env), day2 + "\n");
  EXPECT_EQ(chat({"locate", "codex", "--session", "s/9"}, nullptr, env), "\n");

  // Modified at the same moment as day1, so only the working folder in its first record rules it
  // out. For day2 it is the other way round: right folder, but an hour too old.
  std::string other = file("home/.codex/sessions/2025/06/03/rollout-x.jsonl", R"({"type":"session_meta","payload":{"cwd":"/else"}})" "\n");
  touch(other, now);
  // Gives a moment back seconds ago as Unix milliseconds; a negative value lies in the future, so
  // since(-61s) is 61 seconds after now.
  auto since = [&](std::chrono::seconds back) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>((now - back).time_since_epoch()).count());
  };
  // day1 was modified at now: within 60 s of a since of now, too old for since + 61 s.
  EXPECT_EQ(chat({"locate", "codex", "--cwd", "/proj", "--since", since(0s)}, nullptr, env), day1 + "\n");
  EXPECT_EQ(chat({"locate", "codex", "--cwd", "/proj", "--since", since(-61s)}, nullptr, env), "\n");
  EXPECT_EQ(chat({"locate", "codex", "--cwd", "/proj", "--since", since(-59s)}, nullptr, env), day1 + "\n");

  // HOME now leads nowhere, so only CODEX_HOME can bring the file; it names the .codex folder
  // itself, not its parent.
  env["CODEX_HOME"] = root + "/home/.codex";
  env["HOME"] = root + "/nowhere";
  EXPECT_EQ(chat({"locate", "codex", "--session", "s-9"}, nullptr, env), day2 + "\n");

  int code = 0;
  // Output that does not parse becomes null, which contains no "error", so the test fails below
  // and does not crash.
  Json err = parse_json(chat({"locate", "codex", "--since", "soon"}, &code, env)).value_or(Json());
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.contains("error"));
}

}  // namespace
}  // namespace kelm::chat
