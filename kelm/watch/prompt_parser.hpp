#pragma once
// Finds the question a coding agent shows near the bottom of a captured pane
// screen: a numbered menu with a cursor marker ("❯ 1. Yes"), a menu moved with
// the arrow keys, or a line ending in a yes/no marker ("[y/n]"). A pure
// function of the screen text and the agent kind; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/watch/records.hpp"

namespace kelm::watch {

// A question found on a screen.
struct Parsed {
  std::vector<Option> Options;  // in screen order, at least two
  bool AllowText = false;       // some option accepts typed text
};

// The question on the screen, tried as a numbered menu, a cursor menu and a
// yes/no line in that order; none when the screen asks nothing. agent is the
// pane's agent kind ("claude", "codex", ...).
std::optional<Parsed> ParseScreen(std::string_view screen, std::string_view agent);

// A captured screen as lines: carriage returns gone, trailing white space
// cut, box sides ("│ ... │") taken off, empty lines at the end dropped.
std::vector<std::string> screenLines(std::string_view screen);

namespace internal {
// A horizontal rule: eight or more line-drawing characters and nothing else.
bool isRule(std::string_view line);
std::optional<Parsed> parseNumbered(const std::vector<std::string>& lines, std::string_view agent);
std::optional<Parsed> parseMenu(const std::vector<std::string>& lines);
std::optional<Parsed> parseYN(const std::vector<std::string>& lines);
}  // namespace internal

}  // namespace kelm::watch
