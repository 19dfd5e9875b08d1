// The worker diff view's texts: agent text made safe, the line split and
// kinds, the ask sentences, the tree match and the merge notices.
#include "desktop/app/views/diff/texts.hpp"

#include <gtest/gtest.h>

namespace {

using namespace varlith::diff;
namespace kc = varlith::core;

// A parse failure is reported with its text and the test then goes on with a default Value, so a
// broken JSON literal shows as its own failure and the empty result is not dereferenced.
kc::json::Value value(std::string_view text) {
  auto v = kc::json::parse<kc::json::Value>(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : kc::json::Value{};
}

TEST(DiffTexts, AgentTextLosesControlsButTabAndLongLinesAreCut) {
  // Only the control characters go: the escape byte is dropped while the printable "[31m" after it
  // stays. "\xc2\x9b" is U+009B in UTF-8, a control of two bytes that a check for bytes below 0x20
  // would miss. The literal is split before "d" because a hex escape would otherwise take that
  // letter as one more digit.
  EXPECT_EQ(shown_text("a\x1b[31mb\tc\r\x7f\xc2\x9b" "d é"), "a[31mb\tcd é");
  std::string long_line(5000, 'x');
  // Two bytes replace two bytes, so the line stays 5000 long with "é" at 4095 and 4096. A cut at
  // 4096 would keep half of it, so the text ends at 4095 and the ellipsis follows.
  long_line.replace(4095, 2, "é");  // the cut falls inside a character
  auto cut = shown_text(long_line);
  EXPECT_EQ(cut, std::string(4095, 'x') + "…");
  // The limit itself is still allowed: 4096 bytes come back whole and without an ellipsis.
  EXPECT_EQ(shown_text(std::string(4096, 'y')), std::string(4096, 'y'));
  // A question is stricter than shown text: here the tab goes too, along with the line end.
  EXPECT_EQ(clean_question("why\tnot\x01?\n"), "whynot?");
}

TEST(DiffTexts, LinesSplitAsTheyCameAndKindsByTheirStart) {
  // The carriage return goes with its line end and the blank line stays as an empty entry, but the
  // final line end does not add another one.
  EXPECT_EQ(split_lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_TRUE(split_lines("").empty());
  // The second argument caps the number of lines, so three lines give two.
  EXPECT_EQ(split_lines("1\n2\n3\n", 2).size(), 2u);
  // The longer starts have to win over the shorter ones: "+++ b/new" also begins with "+" and
  // would otherwise count as added. "indexed" shows that the letters "index" alone do not make a
  // header.
  struct Case {
    std::string_view line;
    DiffLine kind;
  } cases[] = {{"diff --git a/x b/x", DiffLine::header}, {"index 1..2", DiffLine::header},
               {"+++ b/new", DiffLine::header},         {"--- a/old", DiffLine::header},
               {"@@ -1 +1 @@", DiffLine::hunk},         {"+added", DiffLine::added},
               {"-gone", DiffLine::removed},            {" same", DiffLine::context},
               {"", DiffLine::context},                 {"indexed", DiffLine::context}};
  // All rows share one assertion, so the line is printed to tell which row failed.
  for (auto& c : cases) EXPECT_EQ(diff_line_kind(c.line), c.kind) << c.line;
}

TEST(DiffTexts, AskStatusAndHint) {
  kc::orch::Asked a;
  a.session = "s1";
  a.window = 3;
  a.agent = "codex";
  // Works on a copy, so the rows differ in `reused` alone and `a` keeps its values.
  auto with = [&](bool reused) {
    auto x = a;
    x.reused = reused;
    return x;
  };
  // Idle gives no line at all, which differs from an empty one. In Done the first flag picks
  // between pointing at the reading window and reporting a typed question, and `reused` then tells
  // a window that was there from one just opened.
  struct Case {
    AskState state;
    std::optional<std::string> want;
  } cases[] = {
      {ask::Idle{}, std::nullopt},
      {ask::Starting{}, "Asking…"},
      {ask::Typing{false, with(true)}, "Typing it into the window already reading this worktree…"},
      {ask::Typing{false, with(false)}, "Opening codex in a window of its own, then typing the question…"},
      {ask::Done{true, with(true)}, "This is the window reading this worktree: s1 › window 3."},
      {ask::Done{true, with(false)}, "Its reader had closed, so a new one was opened: s1 › window 3."},
      {ask::Done{false, with(true)},
       "Typed into the window already reading this worktree: s1 › window 3. No new window was opened."},
      {ask::Done{false, with(false)}, "Asked codex in a new window, s1 › window 3. The worker was not interrupted."},
      {ask::Failed{"nope"}, "nope"},
  };
  for (auto& c : cases) EXPECT_EQ(ask_status_line(c.state), c.want);
  // Without an agent name the sentence says "an agent" instead of leaving a gap.
  kc::orch::Asked anonymous;
  EXPECT_EQ(ask_status_line(ask::Typing{false, anonymous}),
            "Opening an agent in a window of its own, then typing the question…");

  const std::string tail = ". It runs in a window of its own in this worktree, and nothing is typed into the worker.";
  EXPECT_EQ(ask_hint("", ""), "Opens Claude Code, in plan mode: it reads and does not write" + tail);
  // An empty agent name falls back to the same hint as "claude".
  EXPECT_EQ(ask_hint("", "claude"), ask_hint("", ""));
  EXPECT_EQ(ask_hint("", "codex"), "Opens Codex, in a read-only sandbox" + tail);
  // An agent with no known read-only mode is shown by the name given, and the hint warns that it
  // can write.
  EXPECT_EQ(ask_hint("", "gemini"),
            "Opens gemini, run as it is: kelm knows no read-only mode for it, so it can change the worktree" + tail);
  // A window already reading wins over the agent name: "codex" is passed but does not appear, and
  // the tail about a new window is left out.
  EXPECT_EQ(ask_hint("%7", "codex"),
            "An agent is already reading this worktree (%7). A question goes into that window; no new one opens.");
}

TEST(DiffTexts, ReadAndAskErrors) {
  EXPECT_EQ(read_error_text(kc::status_error(404)), kNoWorktree);
  EXPECT_EQ(read_error_text(kc::status_error(500)), "Could not read its changes: HTTP 500");
  // The causes follow the outer message, joined by a colon.
  EXPECT_EQ(read_error_text(kc::error_with_cause("error sending request", kc::Error{"refused", {}, {}})),
            "Could not read its changes: error sending request: refused");
  EXPECT_EQ(ask_error_text(kc::status_error(404)), "This kelm does not ask yet: kelm upgrade on that machine.");
  EXPECT_EQ(ask_error_text(kc::Error{"no worktree r-1/x", {}, {}}), "no worktree r-1/x");
  // The 410 stands only in the message and no status is set, so the text is shown as it came.
  EXPECT_EQ(ask_error_text(kc::Error{"its folder is gone (410)", {}, {}}), "its folder is gone (410)");
}

TEST(DiffTexts, TreeMatchesByIdElseByPaneOnlyWithoutOne) {
  std::vector<kc::orch::Tree> trees(3);
  trees[0].id = "t-other", trees[0].pane = "%5";
  trees[1].id = "t-1", trees[1].pane = "%9", trees[1].asker = "%20";
  trees[2].id = "t-1", trees[2].pane = "%5";
  kc::orch::WorkerChanges ch;
  ch.tree = "t-1";
  // Trees 1 and 2 share the id and tree 2 also has the pane asked for, yet the earlier one is
  // taken.
  EXPECT_EQ(merge_tree_changes(trees, ch, "%5")->asker, "%20") << "the first with the id, not the pane's";
  ch.tree = "t-none";
  // An id that matches nothing ends the search: the pane is not tried, although two trees have
  // "%5".
  EXPECT_FALSE(merge_tree_changes(trees, ch, "%5"));
  ch.tree = "";
  EXPECT_EQ(merge_tree_changes(trees, ch, "%5")->id, "t-other");
  EXPECT_FALSE(merge_tree_changes(trees, ch, "%1"));
}

TEST(DiffTexts, MergeNoticesCountCommitsClosedAndKept) {
  // Values of the wrong type fall back to "the checkout" and 0 commits. Closed panes are mentioned
  // only when `in_fan` is true. The kept count is closed less removed: two closed and one removed
  // leaves 1, and a null `removed` counts as none, leaving 2.
  struct Case {
    std::string_view answer;
    bool in_fan;
    std::string want;
  } cases[] = {
      {R"({"ok":true,"result":{"merge":{"into":"main","commits":1}}})", false, "Merged into main (1 commit)."},
      {R"({"result":{"merge":{"into":"main","commits":0}}})", false, "Merged into main (0 commits)."},
      {R"({"result":{"merge":{"into":7,"commits":2.5}}})", false, "Merged into the checkout (0 commits)."},
      {R"({"result":{"merge":{"into":"main","commits":3},"closed":["%2","%3"],"removed":["/a","/b"]}})", true,
       "Merged into main (3 commits). The other 2 closed and their worktrees removed."},
      {R"({"result":{"merge":{"into":"main","commits":3},"closed":["%2","%3"],"removed":["/a","/b"]}})", false,
       "Merged into main (3 commits)."},
      {R"({"result":{"merge":{"into":"main","commits":1},"closed":null,"removed":null}})", true,
       "Merged into main (1 commit)."},
      {R"({"result":{"merge":{"into":"main","commits":1},"closed":["%2","%3"],"removed":["/a"]}})", true,
       "Merged into main (1 commit). The other 2 closed; 1 worktree holding work not committed was kept."},
      {R"({"result":{"merge":{"into":"main","commits":1},"closed":["%2","%3"],"removed":null}})", true,
       "Merged into main (1 commit). The other 2 closed; 2 worktrees holding work not committed were kept."},
  };
  for (auto& c : cases) EXPECT_EQ(merged_notice(value(c.answer), c.in_fan), c.want) << c.answer;
}

TEST(DiffTexts, DirtyOthersAreAskedAbout) {
  kc::orch::WorkerChanges ch;
  ch.id = "%1";
  // "%1" is left out as the one being merged although its last flag is set, "%3" has no name and
  // so appears by its id, and "%4" is dropped because its flag is false.
  ch.members = {{"%1", "a", "", false, "", "", true}, {"%2", "b", "", false, "", "", true},
                {"%3", "", "", false, "", "", true}, {"%4", "d", "", false, "", "", false}};
  auto names = dirty_others(ch, "%1");
  EXPECT_EQ(names, (std::vector<std::string>{"b", "%3"}));
  auto q = dirty_question(names);
  EXPECT_EQ(q.message, "b and %3 have work not committed.");
  EXPECT_EQ(q.detail, "Merging closes them; kelm keeps the worktrees.");
  // With one name the verb, the pronoun and the worktree all turn singular.
  q = dirty_question({"b"});
  EXPECT_EQ(q.message, "b has work not committed.");
  EXPECT_EQ(q.detail, "Merging closes it; kelm keeps the worktree.");
}

}  // namespace
