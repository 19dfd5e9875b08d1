#pragma once
// Reading a coding agent's input box from one capture of its pane (tmux
// "capture-pane -p -e": the visible screen with its style escapes): whether
// the box is on screen, and what it holds once faint or grey placeholder text
// is left out.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::chat {

// One character cell of the screen.
struct cell {
  char32_t r = 0;
  bool dim = false;     // faint or grey: placeholder or hint text
  bool color = false;   // an explicit foreground colour
  bool cursor = false;  // reverse video, how the agents draw their block cursor
};
using cellLine = std::vector<cell>;

// The style in force while a capture is read; it carries over line ends.
struct styleState {
  bool faint = false, grey = false, colored = false, reverse = false;
  // One SGR sequence's parameters (the text between "[" and "m").
  void apply(std::string_view params);
};

std::vector<cellLine> styledLines(std::string_view screen);
std::string cellText(const cellLine& line);
bool isRule(const cellLine& line);

struct InputBox {
  bool found = false;
  std::string text;  // empty when the box holds nothing or only placeholder text
};

// The input box of agent ("claude", "codex", "opencode" or "pi") on screen.
InputBox ReadInput(std::string_view screen, std::string_view agent);

// The per-agent readers; start is the first line they may look at.
InputBox readClaude(const std::vector<cellLine>& lines, std::size_t start);
InputBox readCodex(const std::vector<cellLine>& lines, std::size_t start);
InputBox readOpencode(const std::vector<cellLine>& lines, std::size_t start);
InputBox readPi(const std::vector<cellLine>& lines, std::size_t start);
// The text of a box whose first line holds the prompt.
InputBox boxText(const std::vector<cellLine>& box, std::u32string_view prompt);

}  // namespace kelm::chat
