// The renderer's own grammar, byte for byte: blocks, lists, inline styles,
// wrapping, indents that carry escape codes, and cell widths.
#include "kelm/termmd/termmd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelm::termmd::Options;
using kelm::termmd::Render;
using kelm::termmd::Width;

const std::string B = "\x1b[1m", D = "\x1b[2m", I = "\x1b[3m", U = "\x1b[4m", Y = "\x1b[33m", C = "\x1b[36m",
                  R = "\x1b[0m";

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Built by a call: gcc 12 at -O3 takes a braced Options in a table for an
// uninitialised string.
Options O(int width, bool color, std::string indent) { return Options{width, color, std::move(indent)}; }

struct Case {
  const char* name;
  std::string text;
  Options o;
  std::string want;
};

void check(const Case& c) { EXPECT_EQ(Render(c.text, c.o), c.want) << c.name; }

TEST(TermMdRender, Blocks) {
  Options plain = O(80, false, "");
  const std::vector<Case> cases = {
      {"empty", "", plain, "\n"},
      {"blank lines first and between", "\n\n# T\n\n\n\npara", plain, "T\n\npara\n"},
      {"heading with indent and colour", "# Title", O(80, true, "  "), "  " + B + C + "Title" + R + "\n"},
      {"level three is bold only", "### x", O(80, true, ""), B + "x" + R + "\n"},
      {"closing hashes dropped", "## Head ##  ", plain, "Head\n"},
      {"no blank after the hash", "#Title", plain, "#Title\n"},
      {"indented hash", " # x", plain, "# x\n"},
      {"seven hashes", "####### x", plain, "####### x\n"},
      {"rule at width 30", "***", O(30, false, ""), times("─", 30) + "\n"},
      {"rule is dim and at most 40", "- - -", O(80, true, ""), D + times("─", 40) + R + "\n"},
      {"rule under a paragraph joins it", "para\n***", plain, "para ***\n"},
      {"three dashes under a paragraph join it", "para\n---", plain, "para ---\n"},
      {"spaced dashes under a paragraph are an item", "para\n- - -", plain, "para\n\n• - -\n"},
      {"setext underline is text", "Title\n===", plain, "Title ===\n"},
      {"quote", "> a\n> > b\nc", plain, "│ a > b\n\nc\n"},
      {"quote in colour", "> a", O(80, true, ""), D + "│" + R + " " + D + "a" + R + "\n"},
      {"tilde fence", "~~~\na  \n\n```\nb\n~~~ \nafter", plain, "  a\n  \n  ```\n  b\n\nafter\n"},
      {"fence never closed", "```go\nx\n\ny", plain, "  x\n  \n  y\n"},
      {"code lines are yellow", "```\nx\n\n```", O(80, true, ""), "  " + Y + "x" + R + "\n  \n"},
      {"crlf", "a\r\nb", plain, "a b\n"},
      {"bytes that are not UTF-8 pass", "a\xff" "b", plain, "a\xff" "b\n"},
      {"indent of width 12 leaves 20, not 18", "aaaa bbbb cccc dddd eeee", O(30, false, std::string(12, ' ')),
       std::string(12, ' ') + "aaaa bbbb cccc dddd\n" + std::string(12, ' ') + "eeee\n"},
      {"a separator keeps a bar indent without its trailing space", "a\n\nb", O(30, false, "  \x1b[2m\x1b[36m│\x1b[0m "),
       "  \x1b[2m\x1b[36m│\x1b[0m a\n  \x1b[2m\x1b[36m│\x1b[0m\n  \x1b[2m\x1b[36m│\x1b[0m b\n"},
  };
  for (const auto& c : cases) check(c);
}

TEST(TermMdRender, Lists) {
  Options plain = O(80, false, "");
  const std::vector<Case> cases = {
      {"blank between items of one kind keeps one list; another kind starts one", "- a\n\n- b\n\n1. c", plain,
       "• a\n• b\n\n1. c\n"},
      {"numbers as written", "1) one\n3. two", plain, "1) one\n3. two\n"},
      {"ten digits are text", "1234567890. x", plain, "1234567890. x\n"},
      {"another kind right after stays in the pass", "- a\n1. b", plain, "• a\n1. b\n"},
      {"continuation lines", "- a\n  b\nc", plain, "• a b\n\nc\n"},
      {"nested item keeps its even indent", "- a\n   - b", plain, "• a\n  • b\n"},
      {"a tab is four", "\t- a", plain, "    • a\n"},
      {"marker in cyan", "- a", O(80, true, ""), C + "•" + R + " a\n"},
      {"deep item wraps at 10", std::string(16, ' ') + "- aaaa bbbb cccc", O(20, false, ""),
       std::string(16, ' ') + "• aaaa bbbb\n" + std::string(18, ' ') + "cccc\n"},
      {"wrapped item lines up under its text", "12. aaaaaaaaa bbbbbbbbb", O(20, false, ""),
       "12. aaaaaaaaa\n    bbbbbbbbb\n"},
  };
  for (const auto& c : cases) check(c);
}

TEST(TermMdRender, Inline) {
  Options plain = O(80, false, ""), colour = O(80, true, "");
  const std::vector<Case> cases = {
      {"bold then plain", "**bold** text", colour, B + "bold" + R + " text\n"},
      {"underscore pair is bold", "__b__", colour, B + "b" + R + "\n"},
      {"italic", "_it_ x", colour, I + "it" + R + " x\n"},
      {"underscore inside a word", "snake_case_name", colour, "snake_case_name\n"},
      {"escaped asterisks", "\\*x\\* \\q", colour, "*x* \\q\n"},
      {"unclosed backtick is plain", "a ` b", colour, "a ` b\n"},
      {"code span", "`x y`", colour, Y + "x y" + R + "\n"},
      {"link with its url", "[a b](u)", colour, U + "a b" + R + " " + D + "(u)" + R + "\n"},
      {"link whose label is its url", "[http://y](http://y)", colour, U + "http://y" + R + "\n"},
      {"link without colour", "[x](http://y)", plain, "x (http://y)\n"},
      {"image keeps its bang", "![p](i.png)", plain, "!p (i.png)\n"},
      {"italic glued to letters is one word", std::string(16, 'a') + " *it*alic", O(20, false, ""),
       std::string(16, 'a') + "\nitalic\n"},
      {"a code span is never split", "`aaaaaaaaaa bbbbbbbbbbbb`", O(20, false, ""), "aaaaaaaaaa bbbbbbbbbbbb\n"},
      {"a code span in bold splits like text", "**`aaaaaaaaaa bbbbbbbbbbbb`**", O(20, false, ""),
       "aaaaaaaaaa\nbbbbbbbbbbbb\n"},
      {"bold code keeps both styles", "**`x`**", colour, B + Y + "x" + R + "\n"},
      {"runs of spaces collapse", "a    b", plain, "a b\n"},
      {"a wide word alone on its line", "a " + std::string(25, 'x') + " b", O(20, false, ""),
       "a\n" + std::string(25, 'x') + "\nb\n"},
      {"wide characters wrap by cells", "日本語日本語日本語 日本", O(20, false, ""), "日本語日本語日本語\n日本\n"},
  };
  for (const auto& c : cases) check(c);
}

TEST(TermMdWidth, Cells) {
  struct {
    std::string s;
    int want;
  } cases[] = {
      {"", 0},
      {"\x1b[31mab\x1b[0m", 2},
      {"日本", 4},
      {"e\xcc\x81", 1},
      {"a\x1b(Bxyz", 1},
      {"\x1b]0;title\x07" "ab", 2},
      {"\x1b]8;;u\x1b\\ab", 2},
      {"\x1b[", 0},
      {"\xff\xfe", 2},
      {"🙂", 2},
      {"a\xe2\x80\x8d" "b", 2},
      {"한", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.s), c.want) << c.s;
}

}  // namespace
