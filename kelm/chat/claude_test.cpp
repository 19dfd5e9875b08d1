/*
 * Feeds hand-written transcript lines to ClaudeDecoder and checks the message and the turn report
 * that come back for each. A decoder remembers the current turn, the state last reported and the
 * names of tool calls, so the order of the lines is part of a test: a result or an end record is
 * read in the light of what came before. Small helpers build the records and run a list of them on
 * one decoder. The text functions in the claude namespace need no such state and are also called
 * directly.
 */
#include "kelm/chat/claude.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kelm::chat {
namespace {

// The ellipsis as its three UTF-8 bytes, so the comparison does not hang on the encoding of the
// source file.
const std::string kClaudeTestEll = "\xE2\x80\xA6";

// Decodes lines in order on one decoder, offsets 100 apart.
std::vector<Decoded> run(Decoder& d, const std::vector<std::string>& lines) {
  std::vector<Decoded> out;
  int64_t off = 0;
  for (const auto& l : lines) {
    // One result for each line, empty ones included, so got[i] belongs to lines[i] and has offset
    // 100 * i, whatever the length of the line.
    out.push_back(d.decode(l, off));
    off += 100;
  }
  return out;
}

// The text goes through the JSON writer, so quotes, line feeds and escape bytes in it stay valid
// JSON. The doubled braces are literal ones to fmt. The timestamp is a number of seconds, which
// the decoder turns into milliseconds: 1700000000 becomes 1700000000000.
std::string prompt(const std::string& uuid, const std::string& text) {
  return fmt::format(R"({{"type":"user","uuid":"{}","timestamp":1700000000,"message":{{"content":{}}}}})", uuid,
                     Json(text).dump());
}

// Here content and stop go in as raw JSON: a stop reason must bring its own quotes, as
// "\"end_turn\"", while null goes without.
std::string claudeTestAssistant(const std::string& uuid, const std::string& content, const std::string& stop) {
  return fmt::format(R"({{"type":"assistant","uuid":"{}","message":{{"content":{},"stop_reason":{}}}}})", uuid, content,
                     stop);
}

TEST(ClaudeDecoder, SidechainRecordsOnlyInSubagentMode) {
  std::string line = R"({"type":"user","uuid":"s1","isSidechain":true,"message":{"content":"do the thing"}})";
  // The same line goes to both decoders; only the constructor flag differs.
  ClaudeDecoder main(false), sub(true);
  EXPECT_FALSE(main.decode(line, 0).message);
  auto got = sub.decode(line, 0);
  ASSERT_TRUE(got.message);
  EXPECT_EQ(got.message->role, "user");
  EXPECT_EQ(got.message->blocks[0].text, "do the thing");
}

TEST(ClaudeDecoder, InterruptionsEndTheTurnWhenOneIsCurrent) {
  // The leading space is deliberate: the marker is found in spite of it.
  std::string interrupted = R"({"type":"user","uuid":"i1","message":{"content":[{"type":"text","text":" [Request interrupted by user]"}]}})";
  ClaudeDecoder fresh(false);
  auto alone = fresh.decode(interrupted, 0);
  ASSERT_TRUE(alone.message);
  EXPECT_EQ(alone.message->role, "system");
  EXPECT_EQ(alone.message->blocks[0].type, "interrupted");
  // No prompt came before, so there is no turn to end: the message is given without a report.
  EXPECT_FALSE(alone.turn);

  ClaudeDecoder d(false);
  // The third record is an interruption through its interruptedMessageId alone; its text says
  // nothing of the kind.
  auto got = run(d, {prompt("u1", "go"), interrupted,
                     R"({"type":"user","uuid":"i2","interruptedMessageId":"x","message":{"content":"whatever"}})"});
  ASSERT_TRUE(got[1].turn);
  EXPECT_EQ(toJson(*got[1].turn).dump(), R"({"id":"u1","state":"interrupted"})");
  ASSERT_TRUE(got[2].message);
  EXPECT_EQ(got[2].message->blocks[0].type, "interrupted");
}

TEST(ClaudeDecoder, InjectedTextCommandsAndShellEscapes) {
  ClaudeDecoder d(false);
  // All on one decoder, because the turn of a later record depends on the command or prompt before
  // it.
  auto got = run(d, {
                        prompt("u1", "hello"),
                        prompt("r1", "<SYSTEM-REMINDER>\nbe nice</system-reminder>"),
                        prompt("c1", "<command-message>review</command-message>\n<command-name> /review </command-name>\n"
                                     "<command-args> src/ </command-args>"),
                        prompt("b1", "<bash-input>ls -la</bash-input>"),
                        prompt("o1", "<bash-stdout>\x1b[1mbold\x1b[0m out</bash-stdout><bash-stderr>oops\x07</bash-stderr>"),
                        prompt("n1", "No response requested."),
                        R"({"type":"system","subtype":"local_command","uuid":"l1","content":"<local-command-stdout>done</local-command-stdout>"})",
                        R"({"type":"system","subtype":"compact_boundary","uuid":"k1"})",
                        R"({"type":"system","subtype":"other","uuid":"x1"})",
                    });
  EXPECT_TRUE(got[0].turn);
  // Injected text is dropped even though its opening tag is in capitals here.
  EXPECT_FALSE(got[1].message);

  ASSERT_TRUE(got[2].message);
  // Name and arguments are taken out of their tags and trimmed, " src/ " to "src/". The command
  // opens a turn under its own id, c1, and no longer belongs to u1.
  EXPECT_EQ(toJson(*got[2].message).dump(),
            R"({"id":"c1","role":"system","blocks":[{"type":"command","text":"src/","name":"/review"}],"turn":"c1",)"
            R"("ts":1700000000000,"agent":"","offset":200})");
  EXPECT_FALSE(got[2].turn);  // a command starts a turn without reporting it

  ASSERT_TRUE(got[3].message);
  // A shell escape is shown as a command with the name "!" and also opens a turn of its own.
  EXPECT_EQ(got[3].message->blocks[0].name, "!");
  EXPECT_EQ(got[3].message->blocks[0].text, "ls -la");
  EXPECT_EQ(got[3].message->turn, "b1");

  ASSERT_TRUE(got[4].message);
  EXPECT_EQ(got[4].message->blocks[0].type, "command_output");
  // Both streams are joined with a line feed, after colour codes and the bell are removed.
  EXPECT_EQ(got[4].message->blocks[0].text, "bold out\noops");
  // The stderr part makes it an error; the output of the local command below has only stdout and
  // is none.
  EXPECT_TRUE(got[4].message->blocks[0].isError);
  EXPECT_EQ(got[4].message->turn, "b1");  // output stays in the shell escape's turn

  // This fixed reply counts as injected although it has no tag.
  EXPECT_FALSE(got[5].message);
  ASSERT_TRUE(got[6].message);
  EXPECT_EQ(got[6].message->blocks[0].text, "done");
  EXPECT_FALSE(got[6].message->blocks[0].isError);
  ASSERT_TRUE(got[7].message);
  EXPECT_EQ(got[7].message->blocks[0].type, "compacted");
  // A system record with an unknown subtype gives nothing.
  EXPECT_FALSE(got[8].message);
}

TEST(ClaudeDecoder, MetaRecordsKeepOnlyToolResultsAndMixedResultsAreUserMessages) {
  ClaudeDecoder d(false);
  auto got = run(d, {
      R"({"type":"user","uuid":"m1","isMeta":true,"message":{"content":"Caveat text"}})",
      R"({"type":"user","uuid":"m2","isMeta":true,"message":{"content":[{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"t9","content":[{"type":"text","text":"a"},"b",{"content":"c"},{"x":1}]}]}})",
      R"({"type":"user","uuid":"m3","message":{"content":[{"type":"tool_result","tool_use_id":"t9","content":{"k":"<v>"},"is_error":true},{"type":"text","text":"and this"}]}})",
  });
  EXPECT_FALSE(got[0].message);
  ASSERT_TRUE(got[1].message);
  EXPECT_EQ(got[1].message->role, "tool");
  // The text beside the result is dropped, because the record is meta; only the result is left.
  ASSERT_EQ(got[1].message->blocks.size(), 1u);
  // The parts of a result are joined by line feeds: a text block, a bare string and an object with
  // a content string each give a line, and {"x":1} gives none.
  EXPECT_EQ(got[1].message->blocks[0].output, "a\nb\nc");
  EXPECT_EQ(got[1].message->blocks[0].name, "");  // a call never seen
  ASSERT_TRUE(got[2].message);
  // Text beside a result in an ordinary record makes it a user message, yet it answers a call and
  // so starts no turn.
  EXPECT_EQ(got[2].message->role, "user");
  EXPECT_FALSE(got[2].turn);
  // Content that is neither text nor a list is written out as JSON, with angle brackets escaped.
  EXPECT_EQ(got[2].message->blocks[0].output, R"({"k":"\u003cv\u003e"})");
  EXPECT_TRUE(got[2].message->blocks[0].isError);
}

TEST(ClaudeDecoder, EditResultsGetADiffOfAtMost40Hunks) {
  Json patch = Json::array();
  // 45 hunks against a limit of 40, with awkward values: a fractional start, a count given as
  // text, a line that is a number, and one of 1202 bytes.
  for (int i = 0; i < 45; ++i)
    patch.push_back({{"oldStart", i * 10 + 0.7}, {"oldLines", "2"}, {"newStart", i * 10}, {"newLines", 3},
                     {"lines", Json::array({"-a", 5, "+b" + std::string(1200, 'x')})}});
  // It has no lines, so it neither appears nor uses up one of the 40 places: hunks[0] is the one
  // made with i = 0.
  patch.insert(patch.begin(), Json{{"oldStart", "1"}, {"newStart", 1}, {"lines", Json::array()}});  // skipped
  Json rec = {{"type", "user"},
              {"uuid", "e1"},
              {"toolUseResult", {{"filePath", "/src/a.go"}, {"structuredPatch", patch}}},
              {"message",
               {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}},
                                         {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", "ok2"}}})}}}};
  ClaudeDecoder d(false);
  // Makes the name of call t1 known. Without this line the first result would have an empty name.
  d.decode(claudeTestAssistant("a1", R"([{"type":"tool_use","id":"t1","name":"Edit","input":{"file_path":"/src/a.go"}}])", "\"tool_use\""), 0);
  auto got = d.decode(rec.dump(), 100);
  ASSERT_TRUE(got.message);
  const auto& bs = got.message->blocks;
  // Two results and one diff: the patch belongs to the record as a whole and is put after the
  // first result only.
  ASSERT_EQ(bs.size(), 3u);
  EXPECT_EQ(got.message->role, "tool");
  EXPECT_EQ(bs[0].name, "Edit");
  EXPECT_EQ(bs[1].type, "diff");
  EXPECT_EQ(bs[1].path, "/src/a.go");
  ASSERT_EQ(bs[1].hunks.size(), 40u);
  // The start 10.7 loses its fraction.
  EXPECT_EQ(bs[1].hunks[1].oldStart, 10);
  EXPECT_EQ(bs[1].hunks[0].oldLines, 2);
  EXPECT_EQ(bs[1].hunks[0].newLines, 3);
  // The number 5 among the lines is left out; the two strings stay.
  ASSERT_EQ(bs[1].hunks[0].lines.size(), 2u);
  // "+b" and 1200 more make 1202 bytes, cut to 1000.
  EXPECT_EQ(bs[1].hunks[0].lines[1].size(), 1000u);
  EXPECT_EQ(bs[2].callId, "t2");
}

TEST(ClaudeDecoder, AssistantTurnStates) {
  ClaudeDecoder d(false);
  auto got = run(d, {
      claudeTestAssistant("a0", R"([{"type":"text","text":"before any prompt"}])", "null"),
      prompt("u1", "fix it"),
      claudeTestAssistant("a1", R"([{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/x"}}])", "\"tool_use\""),
      claudeTestAssistant("a2", R"([{"type":"text","text":"done"}])", "null"),
      claudeTestAssistant("a3", R"([{"type":"tool_use","id":"t2","name":"Bash","input":{"command":"make"}}])", "null"),
      R"({"type":"system","subtype":"turn_duration","durationMs":"1500","timestamp":"2023-11-14T22:13:20Z"})",
      claudeTestAssistant("a4", R"([{"type":"text","text":"again"}])", "\"end_turn\""),
      claudeTestAssistant("a5", R"([{"type":"text","text":"and again"}])", "\"end_turn\""),
      claudeTestAssistant("a6", R"([])", "\"end_turn\""),
  });
  // Assistant text before the first prompt has no turn to belong to, so it is a message with an
  // empty turn and no report.
  EXPECT_FALSE(got[0].turn);
  EXPECT_EQ(got[0].message->turn, "");
  // Gives "none" where a line reported no state, so the checks below read as a sequence. Index 0
  // is a0, 1 the prompt, 5 the turn_duration record.
  auto state = [&](int i) { return got[i].turn ? got[i].turn->state : std::string("none"); };
  EXPECT_EQ(state(1), "working");
  EXPECT_EQ(state(2), "none");  // still working: not reported twice
  // With a null stop reason the blocks decide: text alone completes the turn, and the tool call in
  // the next record sets it working again.
  EXPECT_EQ(state(3), "completed");
  EXPECT_EQ(state(4), "working");
  EXPECT_EQ(state(5), "completed");
  // The duration is text in the record and is still read as a number.
  EXPECT_EQ(got[5].turn->durationMs, 1500);
  EXPECT_EQ(got[5].turn->at, 1700000000000);
  // The turn is already reported as completed, so further end_turn records bring no new report.
  EXPECT_EQ(state(6), "none");
  EXPECT_EQ(state(7), "none");
  // Empty content gives no message at all.
  EXPECT_FALSE(got[8].message);
  EXPECT_EQ(got[3].message->turn, "u1");
}

TEST(ClaudeDecoder, PastedPromptsAreUnwrappedOnlyWhenWhole) {
  // The wrapper is removed only if the opening tag has its line to itself and the matching end
  // tag, with the same id, is the last line. If the same end tag also occurs inside, as in the
  // third case, the text stays as it is. In the fourth the inner tag has another id, so the outer
  // pair is clear and is taken off.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<pasted_content>\nline one\nline two\n</pasted_content>", "line one\nline two"},
      {"  <pasted_content id=\"p-1\">\r\nbody\r\n</pasted_content id=\"p-1\">\n", "body"},
      {"<pasted_content>\nouter <pasted_content>\ninner\n</pasted_content>\n</pasted_content>",
       "<pasted_content>\nouter <pasted_content>\ninner\n</pasted_content>\n</pasted_content>"},
      {"<pasted_content id=\"a\">\nx <pasted_content id=\"b\">\n</pasted_content id=\"a\">",
       "x <pasted_content id=\"b\">"},
      {"<pasted_content>\nno final line feed</pasted_content>", "<pasted_content>\nno final line feed</pasted_content>"},
      {"<pasted_content>same line\n</pasted_content>", "<pasted_content>same line\n</pasted_content>"},
      {"<pasted_content id=\"a\">\nx\n</pasted_content>", "<pasted_content id=\"a\">\nx\n</pasted_content>"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(claude::unwrapPasted(c.in), c.want) << c.in;

  // The same through decode: the unwrapped text is what reaches the message.
  ClaudeDecoder d(false);
  auto got = d.decode(prompt("u1", cases[0].in), 0);
  ASSERT_TRUE(got.message);
  EXPECT_EQ(got.message->blocks[0].text, "line one\nline two");
}

TEST(ClaudeDecoder, HarnessTextAndPlain) {
  // A known tag counts only at the start, after white space, in upper or lower case, and even if
  // it is cut off. A longer name such as bash-stdoutx is not the known one. Some fixed opening
  // sentences count without a tag.
  struct Case {
    std::string text;
    bool harness;
  } cases[] = {
      {"<system-reminder>x</system-reminder>", true},
      {"\n\t <Task-Notification attr=1>", true},
      {"<command-name>", true},
      {"<bash-stdout", true},
      {"<bash-stdoutx>", false},
      {"<div>hello</div>", false},
      {"<channel source=\"x\">", true},
      {"This session is being continued from a previous conversation that ran out", true},
      {"a message arrived from bob", true},
      {"look at <system-reminder>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(claude::harnessText(c.text), c.harness) << c.text;

  // Colour codes go, as do title and link sequences, whether ended by a bell or by escape and
  // backslash, and the two-byte escape D. Carriage return and delete are dropped too, while tab
  // and line feed stay. The literal is split before "Dd" because D and d are hex digits and would
  // be read into the \x1b escape.
  EXPECT_EQ(claude::plain("a\x1b[31;1mred\x1b[0m\x1b]0;title\x07 b\x1b]8;;x\x1b\\c\x1b" "Dd\r\t\x7f\n"), "ared bcd\t\n");
  // The first pair wins; without an end tag the body runs to the end of the text, and without an
  // opening tag there is no value.
  EXPECT_EQ(claude::tagBody("<a>x</a><a>y</a>", "a").value(), "x");
  EXPECT_EQ(claude::tagBody("<a>open", "a").value(), "open");
  EXPECT_FALSE(claude::tagBody("<b>x</b>", "a"));
}

TEST(ClaudeDecoder, SubagentsAndRecordIds) {
  ClaudeDecoder d(false);
  auto got = run(d, {
      prompt("u1", "go"),
      claudeTestAssistant("a1",
                R"([{"type":"tool_use","id":"t1","name":"Task","input":{"subagent_type":"explorer","description":"find the bug\nsecond line"}}])",
                "\"tool_use\""),
      R"({"type":"user","uuid":"r1","toolUseResult":{"agentId":"ag7"},"message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"found"}]}})",
      R"({"type":"user","message":{"content":"no uuid"}})",
  });
  ASSERT_TRUE(got[1].message->subagent);
  // At the time of the call only type and description are known, the latter cut to its first line;
  // there is no id yet.
  EXPECT_EQ(toJson(*got[1].message->subagent).dump(), R"({"type":"explorer","description":"find the bug)" + kClaudeTestEll + "\"}");
  ASSERT_TRUE(got[2].message->subagent);
  // The id arrives with the result, in toolUseResult, and reaches the subagent through the call id
  // t1.
  EXPECT_EQ(got[2].message->subagent->id, "ag7");
  EXPECT_EQ(got[2].message->blocks[0].name, "Task");
  // A record without uuid is named after its offset; this is the fourth line, so 300.
  EXPECT_EQ(got[3].message->id, "o300");

  auto at512 = ClaudeDecoder(false).decode(R"({"type":"user","message":{"content":"hi"}})", 512);
  EXPECT_EQ(at512.message->id, "o512");
}

TEST(ClaudeDecoder, ToolNamesAreForgottenPastTheLimit) {
  ClaudeDecoder d(false);
  // The bound is inclusive, so 1026 calls are made, t0 to t1025, more than the decoder keeps names
  // for.
  for (int i = 0; i <= 1025; ++i)
    d.decode(claudeTestAssistant("a" + std::to_string(i),
                       fmt::format(R"([{{"type":"tool_use","id":"t{}","name":"Read","input":{{}}}}])", i), "\"tool_use\""),
             i);
  // Sends a result for call i and gives the tool name found for it. A forgotten call still makes a
  // message, only with an empty name, so the message can be read unchecked.
  auto result = [&](int i) {
    return d.decode(fmt::format(R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"t{}"}}]}}}})", i), 0)
        .message->blocks[0]
        .name;
  };
  // An early call is forgotten while the latest is still known, so old names go and new ones are
  // not refused.
  EXPECT_EQ(result(3), "");
  EXPECT_EQ(result(1025), "Read");
}

TEST(ClaudeDecoder, NothingInALineIsAnError) {
  ClaudeDecoder d(false);
  // Empty, broken or oddly typed lines must get through without an exception and without a turn
  // report. Whether one gives a message is left open here.
  for (std::string line : {"", "not json", "[1,2]", R"({"type":7})", R"({"type":"user","message":"text"})",
                           R"({"type":"user","message":{"content":5}})", R"({"type":"assistant","message":[1]})",
                           R"({"type":"user","toolUseResult":"Error","message":{"content":[{"type":"tool_result","content":null}]}})",
                           R"({"type":"summary","summary":"x"})"}) {
    auto got = d.decode(line, 0);
    EXPECT_FALSE(got.turn) << line;
  }
  // Only what a person typed starts a turn; injected text in a user record and assistant text do
  // not.
  EXPECT_TRUE(d.startsTurn(prompt("u", "real prompt")));
  EXPECT_FALSE(d.startsTurn(prompt("u", "<system-reminder>x")));
  EXPECT_FALSE(d.startsTurn(claudeTestAssistant("a", R"([{"type":"text","text":"x"}])", "null")));
}

}  // namespace
}  // namespace kelm::chat
