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
  std::string Kind;             // "plan", "permission", "question" or "confirm"
  std::string Title;            // a heading, at most 120 characters
  std::string Question;         // at most 500 characters
  std::string Detail;           // further lines joined by "\n", at most 4000
  std::vector<Option> Options;  // in screen order, at least two
  bool AllowText = false;       // some option accepts typed text
  std::string Fingerprint;      // 24 hex digits naming the prompt
  std::string Body;             // the header lines without white space
  std::string Choices;          // per option label and description squeezed, each ended by a zero byte
};

// Whether two parses show the same prompt: same kind and choices, and equal
// bodies or one body (16 bytes or more) the end of the other. False when
// either is none.
bool Same(const std::optional<Parsed>& a, const std::optional<Parsed>& b);

// The texts concatenated with every white-space character removed.
std::string squeeze(const std::vector<std::string>& texts);

// A text cut to n code points: more keeps n-1 and "…".
std::string cutText(std::string_view s, std::size_t n);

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
bool isHardRule(std::string_view line);
std::string trimGutter(std::string_view line);
bool onlyQuestion(const std::vector<std::string>& lines);
std::string classify(const Parsed& p);
std::string fingerprint(const Parsed& p, std::string_view extra);
std::string choices(const std::vector<Option>& options);
// Title, question, detail and body of the lines above a numbered menu's first option.
void header(const std::vector<std::string>& lines, std::size_t first, Parsed& p);
std::optional<Parsed> parseNumbered(const std::vector<std::string>& lines, std::string_view agent);
std::optional<Parsed> parseMenu(const std::vector<std::string>& lines);
std::optional<Parsed> parseYN(const std::vector<std::string>& lines);
}  // namespace internal

}  // namespace kelm::watch
