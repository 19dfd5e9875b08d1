/*
 * Tests the chat view in two layers: pure functions that turn data into text or rows, then update
 * steps applied to a live view on a headless app. The builders block, message, snapshot and
 * conversation make the transcripts for both layers. View tests share ViewFixture, whose connector
 * fails, so data reaches the view through direct calls such as on_chat_polled, apply_update or
 * apply_send_outcome. A typical view test settles background jobs, opens a window, applies an
 * update, runs the app until idle, and then reads view state or laid-out elements. That order
 * matters, since redraws and element bounds are checked after the pending work has run.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "desktop/app/shell/themes.hpp"
#include "desktop/app/views/chat/chat_view.hpp"
#include "desktop/app/views/chat/texts.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace varlith::chat {
namespace {

namespace kc = varlith::core;

// The order of arguments is type, text, name, call id. A tool result passes empty text and name to
// reach the last one, as in block("tool_result", "", "", "c1").
cc::Block block(std::string type, std::string text = "", std::string name = "", std::string call = "") {
  cc::Block b;
  b.type = std::move(type);
  b.text = std::move(text);
  b.name = std::move(name);
  b.callId = std::move(call);
  return b;
}
cc::Message message(std::string id, std::string role, std::vector<cc::Block> blocks) {
  cc::Message m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.blocks = std::move(blocks);
  return m;
}

// Durations are cut down, not rounded, and show two units at most: 90'061'000 ms is 25 h 1 min 1 s
// and reads "25h 1m", with hours not carried into days. Negative input counts as zero.
TEST(ChatTexts, DurationsAndClippedLines) {
  struct {
    std::int64_t ms;
    const char* want;
  } durations[] = {{-5, "0s"},       {999, "0s"},          {59'999, "59s"},   {60'000, "1m 0s"},
                   {61'500, "1m 1s"}, {3'599'999, "59m 59s"}, {3'600'000, "1h 0m"}, {90'061'000, "25h 1m"}};
  for (auto& d : durations) EXPECT_EQ(format_duration_ms(d.ms), d.want) << d.ms;

  struct {
    std::string text;
    std::size_t n;
    std::string kept;
    std::size_t total;
  } clips[] = {
      {"", 12, "", 0},
      {"a\r\nb\r\n", 12, "a\nb", 2},
      {"x\n", 12, "x", 1},
      {"a\n\nb", 12, "a\n\nb", 3},
      {"a\rb\n", 12, "a\rb", 1},
      {"1\n2\n3\n", 2, "1\n2", 3},
  };
  for (auto& c : clips) {
    // The total counts the lines of the whole input, not those kept: "1\n2\n3\n" clipped to 2
    // keeps "1\n2" and reports 3. A final newline ends a line without opening another, "\r\n"
    // becomes "\n", and a lone "\r" stays inside its line.
    auto r = clip_lines(c.text, c.n);
    EXPECT_EQ(r.text, c.kept) << c.text;
    EXPECT_EQ(r.total, c.total) << c.text;
  }
  std::string sixty_one;
  for (int i = 1; i <= 61; ++i) sixty_one += std::to_string(i) + "\n";
  auto r = clip_lines(sixty_one, 60);
  EXPECT_EQ(r.total, 61u);
  EXPECT_TRUE(r.text.ends_with("\n60"));

  // Arguments are the turn's time, then the present, both in milliseconds. 59'999 ms apart is
  // still under a minute, and a turn dated ahead of the present reads the same instead of giving a
  // negative age. 90'000'000 ms is 25 h, which is cut to one day.
  EXPECT_EQ(turn_age(1'000'000, 1'059'999), "just now");
  EXPECT_EQ(turn_age(2'000'000, 1'000'000), "just now");
  EXPECT_EQ(turn_age(0, 60'000), "1 min ago");
  EXPECT_EQ(turn_age(0, 3'600'000), "1 h ago");
  EXPECT_EQ(turn_age(0, 90'000'000), "1 d ago");
}

TEST(ChatTexts, FailureAndRefusalWording) {
  // 404 and 405 share one sentence, as both are read as a machine whose server does not know the
  // chat routes. A status without wording of its own falls back to its number, and an error with a
  // cause joins the two with a colon.
  EXPECT_EQ(chat_error_text(kc::status_error(404)), "this machine's kelm has no chat yet (`kelm upgrade` there)");
  EXPECT_EQ(chat_error_text(kc::status_error(405)), "this machine's kelm has no chat yet (`kelm upgrade` there)");
  EXPECT_EQ(chat_error_text(kc::status_error(401)), "signed out of that machine");
  EXPECT_EQ(chat_error_text(kc::status_error(403)), "this link can only watch");
  EXPECT_EQ(chat_error_text(kc::status_error(500)), "HTTP 500");
  EXPECT_EQ(chat_error_text(kc::error_with_cause("error sending request", kc::Error{"connection refused", {}, {}})),
            "error sending request: connection refused");

  struct {
    const char* word;
    const char* sentence;
  } refusals[] = {
      {"gone", "The pane is gone."},
      {"moved", "The conversation moved to another pane."},
      {"sending", "Still typing the last message. Try again in a moment."},
      {"no-input", "The agent's input box is not on screen (a menu or dialog is open). Look in the terminal."},
      {"no-agent", "No agent runs in this pane now."},
      {"prompt-pending", "The agent is asking something: answer it above first."},
      {"unsupported-agent", "This agent cannot be typed into from chat."},
      {"Gone", "Not sent: Gone"},
      {"HTTP 502", "Not sent: HTTP 502"},
  };
  // The match is exact, case included: "gone" has a sentence, but "Gone" is treated as an unknown
  // word and shown after "Not sent: ". That fallback keeps new or unexpected reasons readable.
  for (auto& r : refusals) EXPECT_EQ(refusal_text(r.word), r.sentence) << r.word;

  // These compare the bytes of the JSON, so key order counts as well as escaping. Option 0 and an
  // empty text are real answers and must be written out, not dropped as if unset.
  EXPECT_EQ(send_body("say \"hi\"", false), R"({"text":"say \"hi\"","mode":"send","force":false})");
  EXPECT_EQ(send_body("hello", true), R"({"text":"hello","mode":"send","force":true})");
  EXPECT_EQ(prompt_answer_body(prompt_answer::Choice{0}), R"({"option":0})");
  EXPECT_EQ(prompt_answer_body(prompt_answer::ChoiceWithText{2, "x"}), R"({"option":2,"text":"x"})");
  EXPECT_EQ(prompt_answer_body(prompt_answer::Text{""}), R"({"text":""})");
}

TEST(ChatTexts, ToolGlyphsAndInputs) {
  struct {
    const char* name;
    const char* glyph;
  } glyphs[] = {{"mcp__x", "⧉"}, {"mcp__Read", "⧉"}, {"mcp_x", "•"}, {"read", "•"}, {"Read", "▤"},
                {"Bash", "$"},    {"Task", "◇"},      {"Glob", "⌕"},   {"LS", "☰"},   {"apply_patch", "✎"},
                {"WebFetch", "◎"}, {"TodoWrite", "☑"}};
  // The "mcp__" prefix is decided before the tool's own name, so "mcp__Read" gets the prefix's
  // glyph and not the one for "Read". The prefix needs both underscores and names are case
  // sensitive; what matches nothing gets the bullet.
  for (auto& g : glyphs) EXPECT_EQ(tool_glyph(g.name), g.glyph) << g.name;

  // An object becomes one "key: value" line per field, with strings unquoted and no newline at the
  // end. Other values are written bare, and an empty object gives empty text.
  kc::json::Value obj{kc::json::Object{{"command", kc::json::Value{std::string("ls -la")}},
                                       {"timeout", kc::json::Value{std::uint64_t(5000)}}}};
  EXPECT_EQ(tool_input_text(obj), "command: ls -la\ntimeout: 5000");
  EXPECT_EQ(tool_input_text(kc::json::Value{std::string("plain")}), "plain");
  EXPECT_EQ(tool_input_text(kc::json::Value{kc::json::Object{}}), "");
  EXPECT_EQ(tool_input_text(kc::json::Value{true}), "true");

  // Escape sequences from a tool's output are drawn, never interpreted.
  EXPECT_EQ(visible_text("a\x1b[31mb\tc\n\x7f\xc2\x9b"), "a\u241b[31mb\tc\n\u2421\ufffd");
  // Ten bytes over the limit is enough to cut. The result may exceed kMaxBoxBytes a little because
  // the notice of the cut is added to the kept text; the 100 bytes allow for it.
  std::string huge(kMaxBoxBytes + 10, 'x');
  auto cut = visible_text(huge);
  EXPECT_LT(cut.size(), kMaxBoxBytes + 100);
  EXPECT_NE(cut.find("cut here"), std::string::npos);
}

// A pending send is a local echo of what was typed. It must go once the transcript holds the
// message, or the reader sees it twice, and must stay while no match is found, or the text seems
// lost.
TEST(ChatPending, TheTranscriptShowsASendOnce) {
  std::vector<cc::Message> ms = {
      message("u1", "user", {block("text", "first")}),
      message("a1", "assistant", {block("text", "hello")}),
      message("u2", "user", {block("command", "ls", "!")}),
      message("u3", "user", {block("command", "status", "git")}),
  };
  // `after` is the id of the message behind which the send's own copy is looked for; with nullopt
  // the search covers the whole transcript.
  auto pend = [](std::uint64_t id, std::string text, std::optional<std::string> after, SendState s = send_state::Sending{}) {
    return PendingSend{id, std::move(text), std::move(after), std::move(s)};
  };
  // Gives the ids of the sends still pending after reconciling with `ms`, so an empty list means
  // that they were all found.
  auto left = [&](std::vector<PendingSend> in) {
    std::vector<std::uint64_t> ids;
    for (auto& p : reconcile_pending_sends(std::move(in), ms)) ids.push_back(p.id);
    return ids;
  };
  // The typed text is compared without its surrounding whitespace, so " first\n" matches the
  // message "first".
  EXPECT_EQ(left({pend(1, " first\n", std::nullopt)}), std::vector<std::uint64_t>{});
  // Only messages after `after` count, and the agent's own never.
  EXPECT_EQ(left({pend(1, "first", "u1")}), std::vector<std::uint64_t>{1});
  // The text equals what the assistant said in a1, but a match needs a message of the user's, so
  // the entry stays.
  EXPECT_EQ(left({pend(1, "hello", std::nullopt)}), std::vector<std::uint64_t>{1});
  // Commands are matched by what was typed to run them: name "!" and text "ls" join without a
  // space to "!ls", while "git" and "status" join with one. Entries 1 and 2 are found that way and
  // 3 is left.
  EXPECT_EQ(left({pend(1, "!ls", "a1"), pend(2, "git status", "u1"), pend(3, "other", "u1")}),
            std::vector<std::uint64_t>{3});
  // An `after` no longer held keeps the entry unless its id was seen.
  EXPECT_EQ(left({pend(1, "first", "gone")}), std::vector<std::uint64_t>{1});
  // An id confirmed by the machine is enough by itself: a1 is in the transcript, so entry 1 goes
  // though its text "x" matches nothing. Entry 2 was sent without learning an id and has nothing
  // to be recognised by.
  EXPECT_EQ(left({pend(1, "x", "gone", send_state::Sent{"a1"}), pend(2, "x", "gone", send_state::Sent{std::nullopt})}),
            std::vector<std::uint64_t>{2});
}

// Writes rows as words so that a whole layout can be compared as one string: a run of calls
// carries its count, as "tools3", and a notice its text. The call ids are collected first because
// build_rows uses them to tell a result shown with its call from an orphan.
std::string rows_text(const std::vector<cc::Message>& ms) {
  std::unordered_set<std::string> ids;
  collect_tool_call_ids(ms, ids);
  std::string out;
  for (auto& r : build_rows(ms, ids)) {
    if (!out.empty()) out += " ";
    out += row_kind_name(r.kind);
    if (r.kind == RowKind::ToolRun) out += std::to_string(r.calls.size());
    if (r.kind == RowKind::Notice) out += "(" + r.notice + ")";
  }
  return out;
}

TEST(ChatRows, FlattenTheTranscript) {
  // The turn and the time are set apart, since a turn row needs both a change of turn and a time.
  // In the first case below, message 4 changes to t2 but has no time, so it follows message 3
  // without a turn row.
  auto user = [](std::string id, std::optional<std::string> turn, std::optional<std::int64_t> ts, std::vector<cc::Block> b) {
    auto m = message(std::move(id), "user", std::move(b));
    m.turn = std::move(turn);
    m.ts = ts;
    return m;
  };
  // Turns: one start per turn, only with a time; a message without a turn
  // after one with a turn starts another.
  EXPECT_EQ(rows_text({user("1", "t1", 5, {block("text", "a")}), user("2", "t1", 6, {block("text", "b")}),
                       user("3", std::nullopt, 7, {block("text", "c")}), user("4", "t2", std::nullopt, {block("text", "d")})}),
            "turn user user turn user user");
  // A first message with a time but no turn gets no turn row. Its two blocks give two rows, so
  // rows are counted by block and not by message.
  EXPECT_EQ(rows_text({user("1", std::nullopt, 1, {block("command", "ls", "!"), block("interrupted")})}),
            "command notice(Interrupted)");
  // Calls join one run across messages while their results show with them.
  EXPECT_EQ(rows_text({message("a", "assistant", {block("text", "x"), block("tool_call", "", "Bash", "c1"), block("text", "y")})}),
            "text tools1 text");
  std::vector<cc::Message> three;
  // Six messages alternate a call and the result that answers it. As the results belong to held
  // calls they make no rows of their own and do not end the run, which leaves one run of three.
  for (int i = 0; i < 3; ++i) {
    three.push_back(message("a" + std::to_string(i), "assistant", {block("tool_call", "", "Read", "c" + std::to_string(i))}));
    auto res = block("tool_result", "", "", "c" + std::to_string(i));
    three.push_back(message("t" + std::to_string(i), "tool", {res}));
  }
  EXPECT_EQ(rows_text(three), "tools3");
  // A result whose call is not held, or that names none, stands alone and breaks the run.
  EXPECT_EQ(rows_text({message("a", "assistant", {block("tool_call", "", "Read", "c1")}),
                       message("t", "tool", {block("tool_result", "", "", "elsewhere"), block("tool_result")}),
                       message("b", "assistant", {block("tool_call", "", "Read", "c2"), block("reasoning", "hm"),
                                                  block("compacted"), block("command_output", "out")})}),
            "tools1 orphan orphan tools1 thinking notice(Conversation compacted) output");

  // A folded run shows six calls: 6 hides none, 7 hides one. The flag is for an unfolded run,
  // which hides nothing.
  EXPECT_EQ(hidden_calls(6, false), 0u);
  EXPECT_EQ(hidden_calls(7, false), 1u);
  EXPECT_EQ(hidden_calls(7, true), 0u);
}

// ---- the view's update steps, on the headless platform

kc::Connector unreachable() {
  // Fails inside the coroutine, before there is a target to talk to, so the view's background poll
  // ends in an error without touching a network.
  return kc::make_connector([](bool) -> kc::Task<kc::Result<kc::ApiTarget>> { co_return kc::fail("no machine"); });
}

cc::Snapshot snapshot(std::string session, std::vector<cc::Message> ms) {
  cc::Snapshot s;
  s.sessionId = std::move(session);
  s.messages = std::move(ms);
  return s;
}

// Holds a headless app and one chat view, for the subagent "sub" of pane "%1". `t` must stay
// declared above `view`: members are initialised in order of declaration, and the view is made
// from t.app and t.exec.
struct ViewFixture : ::testing::Test {
  ui::test::TestApp t;
  ChatViewEntity view = new_chat_view(unreachable(), "%1", "sub", false, t.app, t.exec);
  template <class F>
  void with(F f) {
    // Changes go through update, which supplies the context that the update steps need to ask for
    // redraws. Assertions are made afterwards through v(), outside the update.
    view.update(t.app, [&](ChatView& v, Cx& cx) { f(v, cx); });
  }
  const ChatView& v() { return view.read(t.app); }
  // Until the view's own jobs have landed: its first poll, against the
  // unreachable machine, answers in the background whenever the runtime
  // gets to it, and its redraw would count as the test's.
  void settle() {
    // The comma expression first runs what is ready on this thread, then asks whether jobs remain,
    // so a job that has just landed is handled before the check. The sleep gives the background
    // threads time, and the 60 s deadline keeps a stuck job from hanging the test run.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         (t.run_until_idle(), workspace::api::view_jobs_in_flight() != 0) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Work may have been queued between the last pass and the end of the loop; this runs it, so
    // that it is not counted later.
    t.run_until_idle();
  }
};

// Settles first, because the test counts redraws and the view's own failed poll would add one at
// an unpredictable moment.
TEST_F(ViewFixture, PollsApplyOnlyWhatChanges) {
  settle();
  int redraws = 0;
  auto watch = t.app.observe_raw(view.id(), [&](ui::App&) { ++redraws; });
  with([](ChatView& v, Cx& cx) { on_chat_polled(v, snapshot("s", {message("m1", "user", {block("text", "hi")})}), cx); });
  EXPECT_TRUE(v().loaded);
  t.run_until_idle();
  // The first poll may redraw more than once, so the count is taken as a baseline instead of being
  // compared with a fixed number.
  int after_first = redraws;
  // Same session and same message id, other text: a poll like this is taken as nothing new, so
  // neither the stored text nor the redraw count moves. Changed text of a held message comes as a
  // Replace event instead.
  with([](ChatView& v, Cx& cx) { on_chat_polled(v, snapshot("s", {message("m1", "user", {block("text", "changed")})}), cx); });
  t.run_until_idle();
  EXPECT_EQ(redraws, after_first);
  EXPECT_EQ(v().conversation.messages[0].blocks[0].text, "hi");

  // A failed poll sets the notice, and the next one that succeeds must clear it even though it
  // brings no new message. Skipping all work for an unchanged snapshot would leave the notice
  // standing.
  with([](ChatView& v, Cx& cx) { on_chat_polled(v, kc::Result<cc::Snapshot>(kc::fail(kc::status_error(404))), cx); });
  EXPECT_EQ(v().stream_notice, "this machine's kelm has no chat yet (`kelm upgrade` there)");
  with([](ChatView& v, Cx& cx) { on_chat_polled(v, snapshot("s", {message("m1", "user", {})}), cx); });
  EXPECT_FALSE(v().stream_notice);
  with([](ChatView& v, Cx& cx) { on_chat_polled(v, std::nullopt, cx); });

  // A reset still counts as loaded: the view has its answer, which is that there is no
  // conversation, and shows the card with the reason.
  with([](ChatView& v, Cx& cx) { apply_update(v, kc::chat_event::Reset{"no-transcript"}, cx); });
  EXPECT_TRUE(v().loaded);
  EXPECT_EQ(v().conversation.unavailable, "no-transcript");
  EXPECT_EQ(card_title(v()), "No conversation to show");
  EXPECT_EQ(name_line(v()), "subagent of %1 · read only");
}

TEST_F(ViewFixture, SendOutcomesAndRefusals) {
  with([](ChatView& v, Cx& cx) {
    v.can_type = true;
    // Four sends, one for each way an outcome can end. Three stay in the list with a label; the
    // refused one leaves it, and its text returns to the input so that the user can try again.
    // Hence three entries are left and the input reads "four".
    v.pending_sends = {{1, "hello", std::nullopt, send_state::Sending{}}, {2, "again", std::nullopt, send_state::Sending{}},
                       {3, "third", std::nullopt, send_state::Sending{}}, {4, "four", std::nullopt, send_state::Sending{}}};
    apply_send_outcome(v, 1, "hello", kc::Result<kc::SendOutcome>(kc::send_outcome::NotConfirmed{true}), cx);
    // No outcome at all stands for a send that was stopped before an answer came, which is
    // different from an answer carrying an error.
    apply_send_outcome(v, 2, "again", std::nullopt, cx);
    apply_send_outcome(v, 3, "third", kc::Result<kc::SendOutcome>(kc::fail(kc::status_error(401))), cx);
    apply_send_outcome(v, 4, "four", kc::Result<kc::SendOutcome>(kc::send_outcome::Refused{"gone", ""}), cx);
  });
  ASSERT_EQ(v().pending_sends.size(), 3u);
  EXPECT_EQ(send_state_label(v().pending_sends[0].state), "Queued · the agent takes it after this turn");
  EXPECT_EQ(send_state_label(v().pending_sends[1].state), "Not sent · stopped");
  EXPECT_EQ(send_state_label(v().pending_sends[2].state), "Not sent · signed out of that machine");
  EXPECT_EQ(v().error, "The pane is gone.");
  EXPECT_EQ(v().input.read(t.app).text(), "four");

  with([](ChatView& v, Cx& cx) {
    // "busy-input" is the refusal that leads to a question instead of an error: the agent's box
    // already holds "draft", and replacing it needs the user's consent. Id 9 has no pending entry,
    // and the outcome must be handled all the same.
    apply_send_outcome(v, 9, "x", kc::Result<kc::SendOutcome>(kc::send_outcome::Refused{"busy-input", "draft"}), cx);
  });
  ASSERT_TRUE(v().replace_confirm);
  EXPECT_EQ(v().replace_confirm->typed, "draft");
  // Declining gives the unsent text back to the input, which now holds "x" where it held "four",
  // and closes the question.
  with([](ChatView& v, Cx& cx) { confirm_replace(v, false, cx); });
  EXPECT_EQ(v().input.read(t.app).text(), "x");
  EXPECT_FALSE(v().replace_confirm);

  // A stop refused while a message is typed reads the refusal's sentence.
  with([](ChatView& v, Cx& cx) {
    // Busy is set by hand as a stop under way would have it. It must be cleared on a refusal too,
    // or the view would stay busy after the stop has ended.
    v.busy = true;
    apply_stop_result(v, kc::Result<void>(kc::fail("sending")), cx);
  });
  EXPECT_FALSE(v().busy);
  EXPECT_EQ(v().error, "Could not stop it: Still typing the last message. Try again in a moment.");
}

TEST_F(ViewFixture, EarlierPagesAndWholeBlocks) {
  // Each message has a text at block 0 and a clipped tool call at block 1. The offset is its place
  // in the transcript, by which earlier pages are asked for.
  auto m = [](std::string id, std::int64_t offset) {
    auto x = message(std::move(id), "assistant", {block("text", "t"), block("tool_call", "clipped", "Bash")});
    x.offset = offset;
    return x;
  };
  with([&](ChatView& v, Cx& cx) {
    auto s = snapshot("s", {m("b", 20), m("c", 30)});
    s.hasMore = true;
    s.before = 20;
    apply_update(v, kc::chat_event::Snapshot{s}, cx);
    v.loading_earlier = true;
    // An answer for another session, as when the conversation changed while the page was loading.
    // Its messages are dropped and the cursor stays, but the loading flag is cleared so that the
    // user can ask again.
    auto other = snapshot("other", {m("z", 1)});
    apply_earlier_page(v, kc::Result<cc::Snapshot>(other), cx);
  });
  EXPECT_FALSE(v().loading_earlier);
  EXPECT_EQ(v().conversation.messages.size(), 2u);
  EXPECT_TRUE(v().conversation.hasMore);
  with([&](ChatView& v, Cx& cx) {
    // The page overlaps what is held: "b" is in both and must be kept once, so a, b, c make three
    // messages. The page does not set hasMore, which ends the paging.
    apply_earlier_page(v, kc::Result<cc::Snapshot>(snapshot("s", {m("a", 10), m("b", 20)})), cx);
    // A failure after a good page sets the error and leaves the messages already joined in place.
    apply_earlier_page(v, kc::Result<cc::Snapshot>(kc::fail(kc::status_error(404))), cx);
    cc::Block whole = block("tool_call", "the whole text");
    // Block 1 of "b" takes the whole text but keeps its name "Bash", though the block that arrived
    // has none. Index 7 is past the end of a message of two blocks and "nobody" is not held; both
    // must be ignored, since the transcript can change while a block is being fetched.
    apply_whole_block(v, "b", 1, kc::Result<cc::Block>(whole), cx);
    apply_whole_block(v, "b", 7, kc::Result<cc::Block>(whole), cx);
    apply_whole_block(v, "nobody", 0, kc::Result<cc::Block>(whole), cx);
  });
  ASSERT_EQ(v().conversation.messages.size(), 3u);
  EXPECT_EQ(v().conversation.messages[0].id, "a");
  EXPECT_FALSE(v().conversation.hasMore);
  EXPECT_EQ(v().error, "Could not read earlier messages: this machine's kelm has no chat yet (`kelm upgrade` there)");
  EXPECT_EQ(v().conversation.messages[1].blocks[1].text, "the whole text");
  EXPECT_EQ(v().conversation.messages[1].blocks[1].name, "Bash");
  // Loading again with no cursor sends nothing.
  with([](ChatView& v, Cx& cx) { load_earlier_messages(v, cx); });
  EXPECT_FALSE(v().loading_earlier);
}

TEST_F(ViewFixture, OneRefreshTickWhileTheAgentWorks) {
  // The first poll has to land before the agent is set to working, so that the redraws below are
  // the test's own.
  settle();
  agents::AgentPane working;
  working.id = "%1";
  working.state = "working";
  with([&](ChatView& v, Cx& cx) {
    v.agent_pane = working;
    cx.notify();
  });
  t.open([&](ui::AppWindow& w) { return render_chat_view(view, w); });
  // Redraws of a working agent's view, each asking for the next second's.
  for (int i = 0; i < 5; ++i) {
    // The timer must be shared between redraws. If these five each left one of their own, the next
    // second would bring several redraws, each starting more.
    with([](ChatView&, Cx& cx) { cx.notify(); });
    t.run_until_idle();
  }
  settle();
  int redraws = 0;
  auto watch = t.app.observe_raw(view.id(), [&](ui::App&) { ++redraws; });
  // Moves the executor's clock by one second without waiting for it, which makes exactly the
  // shared timer due.
  t.exec.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(redraws, 1);
}

TEST_F(ViewFixture, APendingSendIsADashedOutlineWithoutFill) {
  with([](ChatView& v, Cx& cx) {
    apply_update(v, kc::chat_event::Snapshot{snapshot("s", {message("u1", "user", {block("text", "first")})})}, cx);
    // The send comes after u1 and its text differs from it, so it is still pending when the frame
    // is drawn. Its id 1 gives the element its name, "pending-1".
    v.pending_sends = {{1, "hello", "u1", send_state::Sending{}}};
  });
  auto& w = t.open([&](ui::AppWindow& win) { return render_chat_view(view, win); });
  t.run_until_idle();
  const ui::FrameNode* bubble = w.find("pending-1");
  ASSERT_TRUE(bubble);
  EXPECT_EQ(bubble->element->style.border_style, ui::BorderStyle::dashed);
  EXPECT_EQ(bubble->element->style.border.top, 1);
  EXPECT_FALSE(bubble->element->style.background);
}

// The bytes the heap holds now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer puts its own allocator in place of malloc, so the C library's statistics would
  // not cover these allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Makes messages `from` to `from + n - 1`, so that batches can continue one another with no gap or
// repeated id. Message 3, for example, is "m3", from the assistant, 100 times 'd', at offset 300
// in turn "t1". No times are set, so these conversations have no turn rows.
std::vector<cc::Message> conversation(std::size_t n, std::size_t from = 0) {
  std::vector<cc::Message> out;
  for (std::size_t i = from; i < from + n; ++i) {
    auto m = message("m" + std::to_string(i), i % 2 ? "assistant" : "user",
                     {block("text", std::string(100, char('a' + i % 26)))});
    m.offset = std::int64_t(i) * 100;
    m.turn = "t" + std::to_string(i / 2);
    out.push_back(std::move(m));
  }
  return out;
}

// A long conversation shown in a 900×700 window: what each held message
// costs once the frames are drawn, against the 100 bytes of its text.
TEST_F(ViewFixture, AHeldMessageCostsASmallMultipleOfItsText) {
  settle();
  auto& w = t.open([&](ui::AppWindow& win) { return render_chat_view(view, win); }, {900, 700});
  // Ten messages are drawn before measuring, so that what the window and its first frames allocate
  // once is already in the baseline and is not charged to the messages.
  with([](ChatView& v, Cx& cx) { apply_update(v, kc::chat_event::Snapshot{snapshot("s", conversation(10))}, cx); });
  t.run_until_idle();
  std::size_t before = heap_in_use();
  constexpr std::size_t n = 600;
  with([](ChatView& v, Cx& cx) { apply_update(v, kc::chat_event::Snapshot{snapshot("s", conversation(n))}, cx); });
  // Several frames are drawn before the second reading, so that what the view keeps from drawing
  // is part of the cost.
  for (int i = 0; i < 3; ++i) {
    w.refresh();
    t.run_until_idle();
  }
  ASSERT_EQ(v().conversation.messages.size(), n);
  // The limit is 20 times 100 bytes, or 2000 per message, which is 1.2 MB for the 600. The type is
  // unsigned, so the subtraction relies on the heap having grown since the baseline.
  std::size_t per_message = (heap_in_use() - before) / n;
  EXPECT_LT(per_message, 20u * 100) << "bytes per held message of 100 bytes of text";
}

// `from` must be the number of messages made so far for the ids to follow on: after
// conversation(3000) the next batch starts at 3000.
kc::ChatEvent appended(std::size_t n, std::size_t from) { return kc::chat_event::Append{conversation(n, from)}; }

// The element of an assistant's text row (odd messages are the assistant's).
std::string text_id(std::size_t i) { return "chat-%1-m" + std::to_string(i) + "-0"; }

TEST_F(ViewFixture, ALongTranscriptBuildsOnlyTheRowsInViewAndFollowsItsEnd) {
  settle();
  auto& w = t.open([&](ui::AppWindow& win) { return render_chat_view(view, win); }, {900, 700});
  with([](ChatView& v, Cx& cx) { apply_update(v, kc::chat_event::Snapshot{snapshot("s", conversation(3000))}, cx); });
  t.run_until_idle();
  // A reference to the list's live figures: the checks further down read the same object after
  // later frames, without fetching it again.
  const auto& shown = v().scroll_handle.rows();
  const std::size_t rows = v().row_build.rows.size();
  EXPECT_GE(rows, 3000u);
  EXPECT_EQ(shown.count, rows + 2) << "the head, every display row, the tail";
  EXPECT_LT(shown.built, 40u);
  EXPECT_LT(w.nodes().size(), 600u);
  EXPECT_EQ(shown.last, shown.count - 1) << "at the end";
  ASSERT_TRUE(w.find(text_id(2999)));
  EXPECT_FALSE(w.find(text_id(1)));
  ui::Rect list = *w.bounds_of("chat-rows-%1");
  // The newest message must be wholly visible, not merely built: its lower edge may pass the
  // list's by half a pixel at most, to allow for rounding.
  EXPECT_LE(w.bounds_of(text_id(2999))->y + w.bounds_of(text_id(2999))->h, list.y + list.h + 0.5f);

  // New messages while at the end: the view follows them.
  with([](ChatView& v, Cx& cx) { apply_update(v, appended(10, 3000), cx); });
  t.run_until_idle();
  ASSERT_TRUE(w.find(text_id(3009)));
  EXPECT_EQ(shown.last, shown.count - 1);
  EXPECT_LT(shown.built, 40u);

  // Scrolled up, the reader stays where they are while more come.
  t.scroll("chat-scroll-%1", {0, 3000});
  EXPECT_FALSE(v().follow);
  std::optional<std::string> seen;
  // Finds the topmost assistant row that is built. `i | 1` turns an even index into the next odd
  // one, as text_id fits the assistant's messages: 0 and 1 both try m1.
  for (std::size_t i = 0; i < 3010 && !seen; ++i)
    if (w.find(text_id(i | 1))) seen = text_id(i | 1);
  ASSERT_TRUE(seen);
  float at = w.bounds_of(*seen)->y;
  with([](ChatView& v, Cx& cx) { apply_update(v, appended(100, 3010), cx); });
  t.run_until_idle();
  ASSERT_TRUE(w.find(*seen));
  // The hundred new messages are added below, so the row being read must keep its place on screen
  // and not just stay built.
  EXPECT_NEAR(w.bounds_of(*seen)->y, at, 0.5f);
  EXPECT_FALSE(w.find(text_id(3109)));
  EXPECT_LT(shown.built, 40u);

  // At the top, the earlier messages control; nothing of the end is built.
  t.scroll("chat-scroll-%1", {0, 1e7f});
  EXPECT_EQ(shown.first, 0u);
  EXPECT_FALSE(w.find(text_id(3109)));
  EXPECT_LT(shown.built, 40u);
}

// What of the view a pane shows: every element reaching into what its
// clip leaves (its place, text and colours, and the clip), and how many
// elements the pane holds.
std::pair<std::string, std::size_t> shown_in_pane(ui::AppWindow& w) {
  const ui::FrameNode* n = w.find("pane");
  if (!n) return {"none", 0};
  const auto& nodes = w.nodes();
  auto colour = [](std::optional<ui::Color> c) {
    return c ? fmt::format("{:.3f},{:.3f},{:.3f},{:.3f}", c->r, c->g, c->b, c->a) : std::string("-");
  };
  std::string out;
  // The nodes lie in one array with a parent ahead of its descendants, and `end` is one past the
  // last of them. The pane's index is got from its address, and the elements inside it are `from +
  // 1` up to `end`.
  const std::size_t from = std::size_t(n - nodes.data());
  for (std::size_t i = from + 1; i < n->end; i++) {
    const ui::Element& e = *nodes[i].element;
    const ui::Rect& b = e.bounds;
    const ui::Rect& c = nodes[i].clip;
    // Leaves out what shows nothing. Elements starting at the clip's right or lower edge are
    // skipped, but those ending exactly at its left or upper edge are kept, so that an element
    // without size in that corner is still compared.
    if (c.w <= 0 || c.h <= 0 || b.x >= c.x + c.w || b.x + b.w < c.x || b.y >= c.y + c.h || b.y + b.h < c.y) continue;
    out += fmt::format("{} '{}' {:.2f},{:.2f},{:.2f},{:.2f} clip {:.2f},{:.2f},{:.2f},{:.2f} bg {} text {}; ", e.id_, e.text,
                       b.x, b.y, b.w, b.h, c.x, c.y, c.w, c.h, colour(e.style.background), colour(e.style.text.color));
  }
  // The count includes the pane itself, as it starts at `from`. Both frames of a comparison count
  // it, so the difference is not affected.
  return {out, n->end - from};
}

TEST_F(ViewFixture, AShortPaneBuildsOnlyWhatReachesIntoIt) {
  agents::AgentPane a;
  a.id = "%1";
  a.agent = "claude";
  a.state = "idle";
  a.title = "fixing the parser";
  ChatViewEntity agent = new_chat_view_for_agent(unreachable(), "%1", true, false, a, t.app, t.exec, nullptr);
  // The fixture's with() and v() work on `view`, so it is pointed at the agent's view, the one
  // drawn in the pane.
  view = agent;
  settle();
  ui::Size pane{125, 12};
  // Whether each pass of the frame builds the view whole, as it did before
  // it learnt to build only what shows.
  bool whole = false;
  // The view in a pane that clips it, as a split's share of the window does.
  auto& w = t.open(
      [&](ui::AppWindow& win) {
        // What the view learnt about its shown parts is in `parts`. A fresh ShownParts leaves it
        // nothing to rely on, so it builds everything. `whole` and `pane` are captured by
        // reference, so changing them affects the next frame without opening another window.
        if (whole) agent.update(t.app, [](ChatView& v, Cx&) { v.parts = std::make_shared<ShownParts>(); });
        return ui::div().size(ui::px(900), ui::px(700)).child(
            ui::div().id("pane").flex_col().overflow_hidden().size(ui::px(pane.w), ui::px(pane.h)).shrink(0)
                .child(render_chat_view(agent, win)));
      },
      {900, 700});
  with([](ChatView& v, Cx& cx) { apply_update(v, kc::chat_event::Snapshot{snapshot("s", conversation(20))}, cx); });
  t.run_until_idle();
  struct Case {
    const char* name;
    ui::Size pane;
    bool fewer;  // whether it shows too little of the view for all of it to be built
  };
  // The order is part of the test, as each case starts from what the view learnt at the size
  // before. Going from {125, 6} to {800, 600} and back catches a view that trusts an old size for
  // its first frame.
  const std::vector<Case> cases = {
      {"tiny, the status bar's top", {125, 6}, true},
      {"shorter than its header", {125, 0}, true},
      {"large at once", {800, 600}, false},
      {"tiny again at once", {125, 6}, true},
      {"the status bar, the box and some transcript", {125, 110}, false},
      {"taller by a little", {125, 118}, false},
      {"the whole of the view", {125, 400}, false},
      {"wider", {400, 60}, true},
      {"narrow and tall", {90, 400}, false},
      {"tiny", {125, 6}, true},
      {"wide, the transcript shows", {300, 160}, false},
  };
  for (const Case& c : cases) {
    pane = c.pane;
    // The first frame at a new size shows what a view built whole shows, as
    // do the frames after it.
    std::vector<std::pair<std::string, std::size_t>> kept;
    // The first frame at a size has old knowledge to work from, and the later ones have what that
    // frame taught. All three are kept, to be compared with the whole build.
    for (int i = 0; i < 3; i++) {
      w.build_and_layout();
      kept.push_back(shown_in_pane(w));
    }
    // The same frame built whole; then the view goes on from what it kept.
    std::shared_ptr<ShownParts> parts = agent.read(t.app).parts;
    whole = true;
    w.build_and_layout();
    whole = false;
    auto all = shown_in_pane(w);
    agent.update(t.app, [&](ChatView& v, Cx&) { v.parts = parts; });
    // What shows must be equal in all three frames, but the saving is asked of the last one, since
    // a view may need to build more before it knows the new size.
    for (std::size_t i = 0; i < kept.size(); i++) EXPECT_EQ(kept[i].first, all.first) << c.name << ", frame " << i;
    if (c.fewer) EXPECT_LT(kept.back().second, all.second) << c.name;
    else EXPECT_EQ(kept.back().second, all.second) << c.name;
  }
}

// A storm of 100,000 appended messages, drawn as they come: what the view
// holds stays bounded, the oldest go and can be read again, and every
// frame builds only what it shows.
TEST_F(ViewFixture, AStormOfAppendsHoldsABoundedWindow) {
  settle();
  auto& w = t.open([&](ui::AppWindow& win) { return render_chat_view(view, win); }, {900, 700});
  with([](ChatView& v, Cx& cx) { apply_update(v, kc::chat_event::Snapshot{snapshot("s", conversation(10))}, cx); });
  constexpr std::size_t batch = 5000, total = 100000;
  std::size_t most = 0, last = 0;
  // Twenty batches, starting at 10, 5010 and so on up to 95'010. The last one is not cut at
  // `total`, so the newest message is number 100'009.
  for (std::size_t from = 10; from < total; from += batch) {
    last = from + batch - 1;
    with([from](ChatView& v, Cx& cx) { apply_update(v, appended(batch, from), cx); });
    t.run_until_idle();
    most = std::max(most, v().conversation.messages.size());
    ASSERT_LT(v().scroll_handle.rows().built, 40u);
  }
  // The quarter on top leaves room for dropping old messages in larger steps instead of at each
  // append.
  EXPECT_LE(most, kc::kMaxHeldMessages + kc::kMaxHeldMessages / 4);
  const auto& held = v().conversation.messages;
  EXPECT_EQ(held.back().id, "m" + std::to_string(last));
  EXPECT_TRUE(v().conversation.hasMore);
  // The cursor has to move with the dropping: it must point at the oldest message still held, or
  // loading earlier ones would leave a gap between the page and what is shown.
  EXPECT_EQ(v().conversation.before, held.front().offset);
  EXPECT_TRUE(w.find(text_id(last))) << "the newest in view";
}

// Rows built only for the messages that came, step by step, are the rows
// the whole transcript builds: runs of calls going on across appends,
// results of calls above, turns, a message replaced, a call coming after
// the result it names (in a later batch or the same one), the oldest dropped.
TEST_F(ViewFixture, RowsBuiltForNewMessagesAreThoseOfTheWholeTranscript) {
  settle();
  auto& w = t.open([&](ui::AppWindow& win) { return render_chat_view(view, win); }, {900, 700});
  // Has a time as well as a turn, unlike the messages of conversation(), so that turn rows take
  // part in the comparison.
  auto user = [](std::string id, std::string turn) {
    auto m = message(std::move(id), "user", {block("text", "q")});
    m.turn = std::move(turn);
    m.ts = 1;
    return m;
  };
  auto call = [](std::string id, std::string c) { return message(std::move(id), "assistant", {block("tool_call", "", "Bash", std::move(c))}); };
  auto result = [](std::string id, std::string c) { return message(std::move(id), "tool", {block("tool_result", "", "", std::move(c))}); };
  auto text = [](std::string id, std::string t) { return message(std::move(id), "assistant", {block("text", std::move(t))}); };
  // A new batch can change rows already built. After step 4 the result r9 is an orphan; step 6
  // brings a6 with the call c9, and the orphan row above must go. The last snapshot reuses c1 in
  // another session, where it has no result, so anything left over from r1 would show in the
  // number of results.
  std::vector<kc::ChatEvent> steps = {
      kc::chat_event::Snapshot{snapshot("s", {user("u1", "t1"), call("a1", "c1")})},
      kc::chat_event::Append{{result("r1", "c1"), call("a2", "c2")}},
      kc::chat_event::Append{{call("a3", "c3")}},
      kc::chat_event::Append{{text("a4", "done"), user("u2", "t1"), user("u3", "t2")}},
      kc::chat_event::Append{{result("r9", "c9"), text("a5", "x")}},
      kc::chat_event::Replace{{text("a5", "a longer text")}},
      kc::chat_event::Append{{call("a6", "c9")}},
      kc::chat_event::Replace{{text("a4", "changed above")}},
      kc::chat_event::Append{{}},
      kc::chat_event::Append{{call("a7", "c7"), result("r7", "c7")}},
      // A result and its call later in the same batch, then in a snapshot.
      kc::chat_event::Append{{result("r8", "c8"), text("a8", "y"), call("a9", "c8")}},
      kc::chat_event::Snapshot{snapshot("s2", {result("r0", "c0"), user("u0", "t0"), call("a0", "c0"), call("b0", "c1")})},
  };
  // Writes ids instead of indices, so that a mismatch can be read, and lists the message of each
  // call, so that a run of the right length with the wrong calls is still found.
  auto names = [](const std::vector<cc::Message>& ms, const std::vector<Row>& rows) {
    std::string out;
    for (const auto& r : rows) {
      out += std::string(row_kind_name(r.kind)) + ":" + ms[r.message].id;
      for (auto& [mi, bi] : r.calls) out += "," + ms[mi].id;
      out += " ";
    }
    return out;
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    with([&](ChatView& v, Cx& cx) { apply_update(v, steps[i], cx); });
    // Drawn after each step and not just at the end, so that the next step builds on rows and list
    // state that a frame has used.
    w.refresh();
    t.run_until_idle();
    const auto& ms = v().conversation.messages;
    std::unordered_set<std::string> ids;
    collect_tool_call_ids(ms, ids);
    EXPECT_EQ(names(ms, v().row_build.rows), names(ms, build_rows(ms, ids))) << "step " << i;
    // The list has two items more than there are rows, the head and the tail. Its own count and
    // that of its state must move together, or items would be looked up at the wrong place.
    EXPECT_EQ(v().transcript->count(), v().row_build.rows.size() + 2) << "step " << i;
    EXPECT_EQ(v().transcript->state().count(), v().transcript->count()) << "step " << i;
    EXPECT_EQ(v().row_build.results.size(), collect_call_results(ms).size()) << "step " << i;
    // Reading from message 0 into an empty build gives the keys that a full build would have.
    // Equal keys in equal order mean that the list has kept the same identity for each row as a
    // fresh one.
    RowsBuild whole;
    std::vector<std::string> keys = {"head"};
    for (auto& k : read_rows(ms, 0, whole).keys) keys.push_back(k);
    keys.emplace_back("tail");
    EXPECT_EQ(v().transcript->keys(), keys) << "step " << i;
  }
}

// The explanation card's text wraps within its width, and its button comes
// after every line of it, at any width of the view.
TEST_F(ViewFixture, TheExplanationCardsButtonFollowsItsText) {
  // An agent's own pane (a subagent's card has no button).
  ChatViewEntity agent = new_chat_view(unreachable(), "%2", "", false, t.app, t.exec);
  // Makes the view an agent's own by leaving `subagent` without a value; the button checked below
  // depends on it.
  agent.update(t.app, [](ChatView& v, Cx&) { v.subagent.reset(); });
  settle();
  // The same view is shown at three widths, as narrower ones wrap the text into more lines and
  // push the button further down.
  for (float width : {900.f, 360.f, 240.f}) {
    SCOPED_TRACE(width);
    auto& w = t.open([&](ui::AppWindow& win) { return render_chat_view(agent, win); }, {width, 600});
    agent.update(t.app, [&](ChatView& v, Cx& cx) {
      // No messages and a reason for it, which is what makes the view show the card in place of a
      // transcript.
      auto snap = snapshot("s", conversation(0));
      snap.unavailable = "no-transcript";
      apply_update(v, kc::chat_event::Snapshot{std::move(snap)}, cx);
    });
    w.refresh();
    t.run_until_idle();
    auto body = w.bounds_of("chat-card-body"), button = w.bounds_of("open-term"), card = w.bounds_of("chat-card");
    // Bounds are missing for an element that was not built, so all three are checked before they
    // are read.
    ASSERT_TRUE(body && button && card);
    EXPECT_GT(body->h, 30) << "several lines";
    EXPECT_GE(button->y, body->y + body->h - 0.01);
    EXPECT_GE(body->x, card->x - 0.01);
    EXPECT_LE(body->x + body->w, card->x + card->w + 0.01);
  }
}

// Every text of the view, the card's as the conversation's, is laid out at
// the settings' relative line height.
TEST_F(ViewFixture, EveryTextTakesTheLineHeightSetting) {
  settle();
  auto& w = t.open([&](ui::AppWindow& win) { return render_chat_view(view, win); }, {900, 700});
  struct Case {
    float line_height;
    std::string unavailable;
  };
  // Two cases show a conversation and the last one the card, as their texts are built by different
  // paths. The values differ, so a fixed line height could not pass them all.
  for (const Case& c : {Case{1.0f, ""}, Case{1.8f, ""}, Case{1.6f, "gone"}}) {
    SCOPED_TRACE(::testing::Message() << c.line_height << " " << c.unavailable);
    // Copies the current settings and changes one field, so that the others keep their values when
    // the global is replaced.
    Settings s = settings(t.app);
    s.lineHeight = c.line_height;
    t.app.set_global(std::move(s));
    with([&](ChatView& v, Cx& cx) {
      auto snap = snapshot("s", conversation(4));
      snap.unavailable = c.unavailable;
      apply_update(v, kc::chat_event::Snapshot{std::move(snap)}, cx);
    });
    w.refresh();
    t.run_until_idle();
    // Makes sure that the intended screen was drawn, or the loop below would check the texts of
    // the other one.
    ASSERT_TRUE(w.find(c.unavailable.empty() ? "chat-state" : "chat-card-title"));
    std::size_t texts = 0;
    for (const ui::FrameNode& n : w.nodes()) {
      const ui::Element& e = *n.element;
      // Text elements without a font size have nothing to multiply and are passed over.
      if (e.kind != ui::ElementKind::text || e.font_size <= 0) continue;
      ++texts;
      // The setting is a factor and the element holds pixels: a font size of 10 at 1.8 must give
      // 18.
      EXPECT_NEAR(e.line_height, e.font_size * c.line_height, 0.01f) << n.path << " " << e.font_size;
    }
    // A loop over no texts would pass without checking anything, so a least number is asked for,
    // lower for the card because it holds fewer.
    EXPECT_GE(texts, c.unavailable.empty() ? 5u : 2u);
  }
}

}  // namespace
}  // namespace varlith::chat
