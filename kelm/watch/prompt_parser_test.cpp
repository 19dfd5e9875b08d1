/*
 * Feeds literal pane screens to ParseScreen, screenLines and isRule and checks which ones count as
 * a question, how the options are labelled and which keys pick each one. Screens that must yield
 * nothing sit beside ones that must parse, so a rule that becomes too loose shows up as a false
 * question. The Keys expected here are what answerKeys later turns into steps for the pane, so
 * changing an expectation changes what is typed. The tests share no state and can run in any
 * order.
 */
#include "kelm/watch/prompt_parser.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kelm::watch;
using Keys = std::vector<std::string>;

std::vector<std::string> labels(const Parsed& p) {
  std::vector<std::string> out;
  for (const auto& o : p.Options) out.push_back(o.Label);
  return out;
}

// Only the box sides go: "│ x│" keeps its inner space as " x", and a bare "││" stays whole. The
// row "│  │" becomes an empty line that survives because "end" follows it, while the empty lines
// after "end" are dropped.
TEST(PromptParser, ScreenLines) {
  EXPECT_EQ(screenLines("a \r\nb\t\n  │ ❯ 1. Yes        │  \n│ x│\n││\n  │  │\nend\n\n  \n"),
            (std::vector<std::string>{"a", "b", " ❯ 1. Yes", " x", "││", "", "end"}));
  EXPECT_EQ(screenLines(""), std::vector<std::string>{});
}

TEST(PromptParser, Rules) {
  for (auto r : {"--------", "  ════════  ", "─────────────", "==--==--", "╌╌╌╌╌╌╌╌"})
    EXPECT_TRUE(internal::isRule(r)) << r;
  for (auto r : {"-------", "-------- x", "", "~~~~~~~~"}) EXPECT_FALSE(internal::isRule(r)) << r;
}

TEST(PromptParser, NumberedMenus) {
  struct Case {
    const char* name;
    std::string screen;
    std::vector<std::string> labels;  // empty: no question
  } cases[] = {
      {"trust question",
       "Do you trust the files in this folder?\n\n❯ 1. Yes, proceed\n  2. No, exit\n\nEnter to confirm · Esc to exit\n",
       {"Yes, proceed", "No, exit"}},
      {"a numbered list in an answer", "Steps:\n  1. build\n  2. test\n\n> ", {}},
      {"'>' is no cursor", "> 1. Yes\n  2. No\n", {}},
      {"'>' in the number column", "Proceed?\n❯ 1. Yes\n> 2. No\n", {"Yes", "No"}},
      {"a gap in the numbers", "❯ 1. Yes\n  3. No\n", {}},
      {"not starting at 1", "❯ 2. Yes\n  3. No\n", {}},
      {"a single option", "Go?\n❯ 1. Yes\n", {}},
      {"an ordinary line below", "Go?\n❯ 1. Yes\n  2. No\nthat was it\n", {}},
      {"a hint below", "Go?\n❯ 1. Yes\n  2. No\nEsc to cancel · Tab to amend\n", {"Yes", "No"}},
      {"boxed",
       "╭──────────╮\n  │ Go?            │\n  │ ❯ 1. Yes        │\n  │   2. No         │\n╰──────────╯\n",
       {"Yes", "No"}},
      {"descriptions and rules",
       "────────\nBash command\n  rm -rf build\n────────\nDo you want to proceed?\n❯ 1. Yes\n     removes build\n"
       "────────\n  2. No\n",
       {"Yes removes build", "No"}},  // a permission's descriptions join their labels
  };
  // The case name is printed on failure, since one loop covers the whole table. ASSERT_TRUE stops
  // the test before an empty parse is dereferenced.
  for (const auto& c : cases) {
    auto p = ParseScreen(c.screen, "claude");
    if (c.labels.empty()) {
      EXPECT_FALSE(p) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(labels(*p), c.labels) << c.name;
  }
  // Outside a permission dialog the indented lines stay apart from the label: both are joined by
  // one space into Description.
  auto p = ParseScreen("Go?\n❯ 1. Yes\n     removes build\n     and dist\n  2. No\n", "claude");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Options[0].Description, "removes build and dist");
  EXPECT_EQ(p->Options[0].Keys, Keys{"1"});
  EXPECT_EQ(p->Options[1].Keys, Keys{"2"});
}

// One screen is read as two agents. The "(y)" suffix leaves the label in both cases, but becomes
// the key only for "codex", where "(esc)" turns into the tmux key name "Escape". Other agents get
// the option's number.
TEST(PromptParser, CodexKeySuffixes) {
  const std::string screen =
      "Allow command?\n› 1. Yes, proceed (y)\n  2. Yes, and don't ask again (a)\n"
      "  3. No, and tell Codex what to do differently (esc)\n\nPress enter to confirm or esc to cancel\n";
  auto codex = ParseScreen(screen, "codex");
  ASSERT_TRUE(codex);
  ASSERT_EQ(codex->Options.size(), 3u);
  EXPECT_EQ(codex->Options[0].Label, "Yes, proceed");
  EXPECT_EQ(codex->Options[0].Keys, Keys{"y"});
  EXPECT_EQ(codex->Options[2].Keys, Keys{"Escape"});
  EXPECT_TRUE(codex->Options[2].Input);
  EXPECT_FALSE(codex->Options[0].Input);
  EXPECT_TRUE(codex->AllowText);
  auto other = ParseScreen(screen, "claude");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Options[0].Label, "Yes, proceed");
  EXPECT_EQ(other->Options[0].Keys, Keys{"1"});
  EXPECT_EQ(other->Options[2].Keys, Keys{"3"});
}

// Keys are counted from the cursor's row: with the cursor on the third row, the first needs two
// "Up" and an "Enter". They hold only while the cursor stays there, which is why carryOut copies
// fresh keys before typing.
TEST(PromptParser, CursorMenus) {
  auto p =
      ParseScreen("Choose a theme\n  Dark\n  Light\n❯ Solarized\n  Mono\n\nEnter to select · Esc to exit\n", "gemini");
  ASSERT_TRUE(p);
  EXPECT_EQ(labels(*p), (std::vector<std::string>{"Dark", "Light", "Solarized", "Mono"}));
  EXPECT_EQ(p->Options[0].Keys, (Keys{"Up", "Up", "Enter"}));
  EXPECT_EQ(p->Options[1].Keys, (Keys{"Up", "Enter"}));
  EXPECT_EQ(p->Options[2].Keys, (Keys{"Enter"}));
  EXPECT_EQ(p->Options[3].Keys, (Keys{"Down", "Enter"}));
  EXPECT_FALSE(ParseScreen("Theme\n  Dark\n❯ Light\n\nthanks\n", "gemini")) << "no hint below";
  EXPECT_FALSE(ParseScreen("Theme\n❯ Light\n\nEnter to select\n", "gemini")) << "a single row";
  EXPECT_FALSE(ParseScreen("Theme\n  Dark\n❯ Light\n\n\n\n\nEnter to select\n", "gemini")) << "hint too far";
}

// The typed word follows the marker: "[y/N]" gives "y", "(yes/no)" gives "yes". Blank lines and
// spaces after the marker do not hide the question, but another line of output does.
TEST(PromptParser, YesNoQuestions) {
  auto yn = ParseScreen("Overwrite? [y/N]", "");
  ASSERT_TRUE(yn);
  EXPECT_EQ(labels(*yn), (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(yn->Options[0].Keys, (Keys{"y", "Enter"}));
  EXPECT_EQ(yn->Options[1].Keys, (Keys{"n", "Enter"}));
  auto words = ParseScreen("output\n  Continue? (yes/no):  \n\n", "");
  ASSERT_TRUE(words);
  EXPECT_EQ(words->Options[0].Keys, (Keys{"yes", "Enter"}));
  EXPECT_EQ(words->Options[1].Keys, (Keys{"no", "Enter"}));
  EXPECT_FALSE(ParseScreen("Overwrite? [y/n]\nok, overwritten\n", "")) << "only the last line counts";
  EXPECT_FALSE(ParseScreen("", "claude"));
  EXPECT_FALSE(ParseScreen("╭───╮\n│ > Try \"fix the tests\" │\n╰───╯\n  ? for shortcuts\n", "claude"));
}

}  // namespace
