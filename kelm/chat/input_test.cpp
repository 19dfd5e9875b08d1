#include "kelm/chat/input.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelm::chat {
namespace {

std::string screen(const std::string& name) {
  std::ifstream f(std::string(KELM_CHAT_SCREENS) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Captured screens, each read as one agent's: whether a box is found and
// what it holds.
TEST(ReadInput, Screens) {
  struct Case {
    const char* file;
    const char* agent;
    bool found;
    const char* text;
  } cases[] = {
      {"claude_placeholder.txt", "claude", true, ""},
      {"claude_cursor_placeholder.txt", "claude", true, ""},
      {"claude_typed_suggestion.txt", "claude", true, "fix the bug in the parser"},
      {"claude_shell.txt", "claude", true, "!"},
      {"claude_two_lines.txt", "claude", true, "first line\nsecond line"},
      {"claude_trust.txt", "claude", false, ""},
      {"grey_256.txt", "claude", true, ""},
      {"grey_rgb.txt", "claude", true, ""},
      {"grey_90.txt", "claude", true, ""},
      {"light_rgb.txt", "claude", true, "typed"},
      {"dark_rgb.txt", "claude", true, "typed"},
      {"style_next_line.txt", "claude", true, ""},
      {"codex_two_lines.txt", "codex", true, "line one\nline two"},
      {"codex_placeholder.txt", "codex", true, ""},
      {"opencode_three.txt", "opencode", false, ""},
      {"opencode_five.txt", "opencode", true, "hello there"},
      {"opencode_placeholder.txt", "opencode", true, ""},
      {"pi_box.txt", "pi", true, "do the thing"},
      {"pi_empty.txt", "pi", true, ""},
      {"pi_select.txt", "pi", false, ""},
      {"claude_far_above.txt", "claude", false, ""},
      {"claude_near_top_tall.txt", "claude", true, ""},
      {"claude_placeholder.txt", "gemini", false, ""},
      {"claude_placeholder.txt", "codex", false, ""},
  };
  for (const auto& c : cases) {
    auto got = ReadInput(screen(c.file), c.agent);
    EXPECT_EQ(got.found, c.found) << c.file << " as " << c.agent;
    EXPECT_EQ(got.text, c.text) << c.file << " as " << c.agent;
  }
}

TEST(ReadInput, StyleParameters) {
  struct Case {
    const char* params;
    bool dim, color;
  } cases[] = {
      {"38;5;245", true, true},  {"38;2;128;128;128", true, true}, {"38;2;230;230;230", false, true},
      {"38;2;40;40;40", false, true}, {"90", true, true},          {"31", false, true},
      {"2", true, false},        {"38;5", false, false},           {"48;5;245", false, false},
      {"48;2;1;2;3;90", true, true}, {"38:5:8", true, true},        {"1;4", false, false},
  };
  for (const auto& c : cases) {
    auto lines = styledLines("\x1b[" + std::string(c.params) + "mx");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].size(), 1u) << c.params;
    EXPECT_EQ(lines[0][0].dim, c.dim) << c.params;
    EXPECT_EQ(lines[0][0].color, c.color) << c.params;
  }
  // A sequence without parameters turns everything off; other sequences and
  // lone escapes leave no cells.
  auto l = styledLines("\x1b[2;7ma\x1b[mb\x1b[2Kc\x1b" "d\x07" "e");
  ASSERT_EQ(cellText(l[0]), "abcde");
  EXPECT_TRUE(l[0][0].dim);
  EXPECT_TRUE(l[0][0].cursor);
  EXPECT_FALSE(l[0][1].dim);
  EXPECT_FALSE(l[0][1].cursor);
}

}  // namespace
}  // namespace kelm::chat
