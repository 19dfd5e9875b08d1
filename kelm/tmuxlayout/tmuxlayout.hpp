#pragma once
// A window's layout as tmux reports it in #{window_layout} (or as a JSON
// document starting with "{"): the window's size and where a pane sits in it.
// Pure functions; every call parses its input afresh.

#include <string>
#include <string_view>

namespace kelm::tmuxlayout {

struct Box {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Box&) const = default;
};

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct Placement {
  Box pane;
  Box window;
  bool found = false;
  bool operator==(const Placement&) const = default;
};

// The window's width and height; (0, 0) when they cannot be read. Only the
// root cell's size is looked at.
WindowSize Size(std::string_view layout);

// Where the pane "%N" sits, and the window's own box; all zeros and not found
// when the layout does not parse or does not hold the pane.
Placement Pane(std::string_view layout, std::string_view pane_id);

// Why select-layout must not be handed the text: empty when it is a layout in
// tmux's own form (four hex digits of tmux's checksum of the rest and ",",
// then a cell "WxH,X,Y" closed by ",id" for a pane or by "{...}" or "[...]"
// of cells, no width, height or offset over 10000), else a short reason.
// tmux 3.3a's server dies on a layout that does not start with a hex number,
// or that is tens of millions of lines tall, taking every session with it.
std::string Fault(std::string_view layout);

}  // namespace kelm::tmuxlayout
