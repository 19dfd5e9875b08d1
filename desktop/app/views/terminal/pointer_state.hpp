#pragma once
// What the view keeps for the pointer: links under it, the find bar, and
// the selection mode over a pane's history with the press waiting for it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/text_input.hpp"
#include "desktop/term/search.hpp"
#include "desktop/term/terminal.hpp"

namespace varlith::terminal {

// A cell of the grid: column and the terminal core's line (negative in
// the scrollback).
struct LinkCell {
  int col = 0, line = 0;
  bool operator==(const LinkCell&) const = default;
};

struct TerminalLink {
  std::string text;
  std::vector<LinkCell> cells;
  bool openable = false, is_file = false;
  std::optional<std::string> reason;
  bool operator==(const TerminalLink&) const = default;
};

// A link with where the pointer was (window coordinates) and its cell.
struct AnchoredLink {
  TerminalLink link;
  ui::Point position;
  int col = 0, row = 0;
};

struct FindBar {
  std::optional<term::Match> current;
  ui::Entity<kit::TextInput> input;
  std::vector<ui::Subscription> events;
  bool no_match = false;
  // Searches a long history off the UI thread; made at the first such find.
  std::shared_ptr<term::Finder> finder;
};

// A grid point as the mouse sees it.
struct GridPoint {
  int col = 0, line = 0, row = 0;
  bool right = false;
  bool operator==(const GridPoint&) const = default;
};

struct PaneRect {
  std::uint16_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const PaneRect&) const = default;
  bool contains(int col, int row) const { return col >= left && col < left + width && row >= top && row < top + height; }
};

struct SelectionMode {
  enum class Kind : std::uint8_t { Selecting, PendingClick } kind = Kind::Selecting;
  int press_col = 0, press_row = 0;
  std::string pane;
  PaneRect rect;
  std::shared_ptr<term::Terminal> snapshot;
  bool dragging = false;
};

struct PendingPanePress {
  enum class Kind : std::uint8_t { click, scroll } kind = Kind::click;
  std::string pane;
  PaneRect rect;
  bool moved = false, released = false;
  std::int32_t scroll_total = 0;
  int click_count = 1;
  GridPoint press, current;
  std::uint64_t request = 0;  // tells this press's answer from a replaced one's
};

}  // namespace varlith::terminal
