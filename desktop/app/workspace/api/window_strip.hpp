#pragma once
// The window strip of a session pane's header: the session's windows as
// tabs, the list of all of them and "+". The view that registers it draws
// both; the window keeps what they remember between frames (each header's
// measures, which list is open) and carries out what their controls ask.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/kit/controls.hpp"
#include "desktop/kit/strip.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith {
// The window's colours, as the frame took them (the shell's).
struct Palette;
}  // namespace varlith

namespace varlith::workspace::api {

// What the window does for a header's strip; each call runs inside the
// window's update and changes nothing for a view that is gone.
class WindowStripHost {
 public:
  virtual ~WindowStripHost() = default;
  // A window's tab: one click goes to the window, a double click renames it.
  virtual void select(ui::App& app, std::uint32_t view, std::int64_t index, std::string name,
                      const kit::Click& click) = 0;
  // A window tab's "×": what closing the window would end is asked first.
  virtual void close(ui::App& app, std::uint32_t view, std::string window_id, std::string name) = 0;
  virtual void new_window(ui::App& app, std::uint32_t view) = 0;
  // A row of the list: the list closes and the window comes forward.
  virtual void pick(ui::App& app, std::uint32_t view, std::int64_t index) = 0;
  // The "more" button pressed while the list was open (or not), then clicked:
  // a click that ends a press on the open list closes it, any other toggles it.
  virtual void press_more(ui::App& app, std::uint32_t view, bool open) = 0;
  virtual void click_more(ui::App& app, std::uint32_t view) = 0;
  // The list, closed by a press outside it.
  virtual ui::Element closed_by_outside_press(ui::Element list) = 0;
};

// The header a strip is drawn in, for one frame.
struct WindowStripShown {
  std::uint32_t view = 0;  // the pane's id, in element ids
  const core::state::SavedTarget& machine;
  const std::string& session;
  const std::vector<core::mux::WindowInfo>& windows;
  const model::Model& model;
  // The agent tree the tabs' marks are read from.
  const AgentTree& tree;
  // The strip's measures, kept by the window for the view.
  kit::StripState& strip;
  // The list of all the windows is open for this view.
  bool list_open = false;
  std::shared_ptr<WindowStripHost> host;
};

struct WindowStrip {
  // The strip, in the header's left group.
  std::function<ui::Element(ui::AppWindow&, const WindowStripShown&, const Palette&)> render;
  // The list of all the windows while it is open; none while its button is not drawn.
  std::function<std::optional<ui::Element>(ui::AppWindow&, const WindowStripShown&, const Palette&)> list;
};
// A second registration replaces the first.
void register_window_strip(ui::App& app, WindowStrip strip);
// None when no view registered one: the headers show no windows.
const WindowStrip* window_strip(ui::App& app);

}  // namespace varlith::workspace::api
