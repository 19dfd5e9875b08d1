/*
 * Feeds handwritten rollout lines to the decoder and checks the messages and turn reports that
 * come back. Small helpers wrap a raw JSON payload in an event or item envelope. Tests about turns
 * and tool names keep one decoder over many lines because its state is what they check, while the
 * table of injected instructions uses a new decoder for each row.
 */
#include "kelm/chat/codex.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kelm::chat {
namespace {

// The payload is spliced in as raw JSON, so it must be valid by itself. The .250 fraction is there
// to prove that milliseconds survive: the expected time ends in 250.
std::string event(const std::string& payload) {
  return R"({"timestamp":"2025-01-01T00:00:00.250Z","type":"event_msg","payload":)" + payload + "}";
}
std::string item(const std::string& payload) {
  return R"({"timestamp":"2025-01-01T00:00:01Z","type":"response_item","payload":)" + payload + "}";
}
std::string user(const std::string& id, const std::string& content) {
  // Doubled braces are literal braces for fmt. The id is put inside quotes, but the content goes
  // in as raw JSON.
  return item(fmt::format(R"({{"type":"message","role":"user","id":"{}","content":{}}})", id, content));
}

// Folds a missing report into "none", so a comparison fails with readable text and never reads an
// empty optional.
std::string state(const Decoded& d) { return d.turn ? d.turn->id + ":" + d.turn->state : "none"; }

TEST(CodexDecoder, TaskEventsDriveTurns) {
  CodexDecoder d;
  std::vector<std::string> lines = {
      event(R"({"type":"task_started","turn_id":"T1"})"),
      user("m1", R"([{"type":"input_text","text":"do it"}])"),
      event(R"({"type":"task_complete","turn_id":"T1"})"),
      event(R"({"type":"task_complete","turn_id":"T1"})"),
      event(R"({"type":"task_complete","turn_id":"T1","duration_ms":900})"),
      item(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"after"}]})"),
      user("m2", R"([{"type":"input_text","text":"next"}])"),
      event(R"({"type":"turn_aborted"})"),
  };
  std::vector<Decoded> got;
  int64_t off = 0;
  // Offsets run 10, 20, 30 and so on, which is why the sixth line, having no id of its own, is
  // expected as "o60".
  for (const auto& l : lines) got.push_back(d.decode(l, off += 10));
  EXPECT_EQ(state(got[0]), "T1:working");
  EXPECT_EQ(got[0].turn->at, 1735689600250);
  EXPECT_EQ(state(got[1]), "none");  // the task's turn, not a second one
  EXPECT_EQ(got[1].message->turn, "T1");
  EXPECT_EQ(state(got[2]), "T1:completed");
  // Repeating a completion reports nothing, but the next one adds a duration and so is reported
  // again.
  EXPECT_EQ(state(got[3]), "none");
  EXPECT_EQ(state(got[4]), "T1:completed");
  EXPECT_EQ(got[4].turn->durationMs, 900);
  EXPECT_EQ(got[5].message->turn, "T1");  // the ended turn's id stays
  EXPECT_EQ(got[5].message->id, "o60");
  // T1 has ended, so this prompt opens a turn under its own message id.
  EXPECT_EQ(state(got[6]), "m2:working");
  EXPECT_EQ(got[6].message->turn, "m2");
  ASSERT_TRUE(got[7].message);
  EXPECT_EQ(got[7].message->blocks[0].type, "interrupted");
  // The abort line names no turn; the id comes from the turn that m2 opened.
  EXPECT_EQ(state(got[7]), "m2:interrupted");
}

TEST(CodexDecoder, AbortWithoutATurnAndTurnContext) {
  CodexDecoder d;
  auto aborted = d.decode(event(R"({"type":"turn_aborted"})"), 0);
  ASSERT_TRUE(aborted.message);
  EXPECT_EQ(aborted.message->role, "system");
  // With no turn known there is nothing to report as interrupted, yet the message is still shown.
  EXPECT_FALSE(aborted.turn);

  // A reader starting mid-rollout picks the running turn up from the context.
  d.decode(R"({"type":"turn_context","payload":{"turn_id":"T7","cwd":"/w"}})", 10);
  d.decode(R"({"type":"turn_context","payload":{"turn_id":"T8"}})", 20);
  // The summary mixes an object, a plain string, an empty text and a number. Only the first two
  // give text, and the skipped ones must not leave extra newlines.
  auto msg = d.decode(item(R"({"type":"reasoning","summary":[{"text":"think"},"more",{"text":""},3]})"), 30);
  ASSERT_TRUE(msg.message);
  EXPECT_EQ(msg.message->turn, "T7");
  EXPECT_EQ(msg.message->blocks[0].type, "reasoning");
  EXPECT_EQ(msg.message->blocks[0].text, "think\nmore");
  auto done = d.decode(event(R"({"type":"task_complete"})"), 40);
  EXPECT_EQ(state(done), "T7:completed");
}

// Each row gives message content and the number of blocks that should survive. The rows cover the
// heading, outer whitespace, a space in a tag name, an unclosed skill tag in capitals, mismatched
// tags, text after the closing tag, an image beside a dropped text, and blank or unknown parts.
TEST(CodexDecoder, InstructionsInUserMessagesAreDropped) {
  struct Case {
    std::string content;
    std::size_t blocks;
  } cases[] = {
      {R"([{"type":"input_text","text":"# AGENTS.md instructions for /w\n..."}])", 0},
      {R"([{"type":"input_text","text":"  <environment_context>\n<cwd>/w</cwd>\n</environment_context>\n"}])", 0},
      {R"([{"type":"input_text","text":"<user instructions>x</user instructions>"}])", 0},
      {R"([{"type":"input_text","text":"<SKILL>use it"}])", 0},
      {R"([{"type":"input_text","text":"<a>x</b>"}])", 1},
      {R"([{"type":"input_text","text":"<a>x</a> and more"}])", 1},
      {R"([{"type":"input_text","text":"<skill>x</skill>"},{"type":"input_image"}])", 1},
      {R"([{"type":"input_text","text":"   "},{"type":"weird"}])", 0},
  };
  for (const auto& c : cases) {
    // A shared decoder would still be in the working turn of an earlier row, and a later prompt
    // would then join it without a report.
    CodexDecoder d;
    auto got = d.decode(user("m", c.content), 0);
    EXPECT_EQ(got.message ? got.message->blocks.size() : 0, c.blocks) << c.content;
    EXPECT_EQ(got.turn.has_value(), c.blocks > 0) << c.content;
    // By now the decoder may already be in a working turn, so this also checks that the answer
    // depends on the line and not on that state.
    EXPECT_EQ(d.startsTurn(user("m", c.content)), c.blocks > 0) << c.content;
  }
  CodexDecoder d;
  // Index 6 is the row with the skill text and the image; keep it in step when adding rows.
  auto img = d.decode(user("m", cases[6].content), 0);
  EXPECT_EQ(img.message->blocks[0].type, "image");
}

TEST(CodexDecoder, ToolCallsAndOutputs) {
  CodexDecoder d;
  // The arguments are a JSON string inside JSON, so this checks that they are parsed into an
  // object before the summary is made.
  auto call = d.decode(item(R"({"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"command\":[\"ls\",\"-la\"],\"workdir\":\"/w\"}"})"), 0);
  ASSERT_TRUE(call.message);
  const Block& b = call.message->blocks[0];
  EXPECT_EQ(b.type, "tool_call");
  EXPECT_EQ(b.summary, "ls -la");
  EXPECT_TRUE(b.input.is_object());
  EXPECT_EQ(call.message->role, "assistant");

  // Each output is raw JSON: a string holding JSON, a plain string, objects with different
  // members, or an array. The third row makes sure that text merely mentioning an exit code is no
  // error.
  struct Out {
    std::string output;
    std::string text;
    bool error;
  } outs[] = {
      {R"("{\"output\":\"no such file\",\"metadata\":{\"exit_code\":2}}")", "no such file", true},
      {R"("{\"output\":\"fine\",\"metadata\":{\"exit_code\":0}}")", "fine", false},
      {R"("plain text exit_code 1")", "plain text exit_code 1", false},
      {R"({"content":[{"type":"text","text":"a"}],"success":false})", "a", true},
      {R"({"output":"o","is_error":true})", "o", true},
      {R"({"other":1})", R"({"other":1})", false},
      {R"([1,"x"])", "x", false},
  };
  for (const auto& o : outs) {
    auto got = d.decode(item(R"({"type":"function_call_output","call_id":"c1","output":)" + o.output + "}"), 10);
    ASSERT_TRUE(got.message) << o.output;
    EXPECT_EQ(got.message->role, "tool");
    // All rows use the same call id, so the name must still be found after earlier results have
    // used it.
    EXPECT_EQ(got.message->blocks[0].name, "shell");
    EXPECT_EQ(got.message->blocks[0].output, o.text) << o.output;
    EXPECT_EQ(got.message->blocks[0].isError, o.error) << o.output;
  }
  auto unknown = d.decode(item(R"({"type":"custom_tool_call_output","call_id":"zz","output":"x"})"), 0);
  EXPECT_EQ(unknown.message->blocks[0].name, "");

  // The diff lines, the "Move" line and the end marker must add nothing to the summary, and the
  // spaces around b.txt must go.
  auto patch = d.decode(item(R"({"type":"custom_tool_call","name":"apply_patch","call_id":"c2","input":"*** Begin Patch\n*** Update File: src/a.rs\n@@\n-x\n+y\n*** Add File:  b.txt \n*** Move File: c\n*** End Patch"})"), 0);
  EXPECT_EQ(patch.message->blocks[0].summary, "src/a.rs, b.txt");
  auto local = d.decode(item(R"({"type":"local_shell_call","call_id":"c3","action":{"command":["git","status"]}})"), 0);
  EXPECT_EQ(local.message->blocks[0].name, "shell");
  EXPECT_EQ(local.message->blocks[0].summary, "git status");
  auto unnamed = d.decode(item(R"({"type":"function_call","arguments":"[1]"})"), 0);
  EXPECT_EQ(unnamed.message->blocks[0].name, "tool");
  EXPECT_EQ(unnamed.message->blocks[0].input, "[1]");

  // A line without a payload object is an item by itself.
  auto bare = d.decode(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]})", 0);
  ASSERT_TRUE(bare.message);
  EXPECT_EQ(bare.message->blocks[0].text, "hi");
  // Without an envelope the type is looked up among the item types, where task_started does not
  // occur, so no turn starts.
  EXPECT_FALSE(d.decode(R"({"type":"task_started"})", 0).turn);
  EXPECT_FALSE(d.decode(R"({"type":"session_meta","payload":{"cwd":"/w"}})", 0).message);
  EXPECT_FALSE(d.decode(item(R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"x"}]})"), 0).message);
}

}  // namespace
}  // namespace kelm::chat
