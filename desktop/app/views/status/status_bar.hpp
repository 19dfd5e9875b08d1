#pragma once
// The status bar's pieces along the bottom of a main window and the usage
// pop-up, drawn from a model made anew on every frame: the machine shown,
// the machines of the pop-up and what each click does. The pieces as the
// window hosts them, with the pop-up's state, are in items.hpp.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/model/status.hpp"
#include "desktop/core/os.hpp"
#include "desktop/core/records/ptys.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::workspace::api {
class Services;
}

namespace varlith::status {

using varlith::core::state::SavedTarget;
using workspace::model::MemoryStatus;

// A machine as the bar and the pop-up show it, with copies of its records.
struct MachineStatus {
  std::string name;
  SavedTarget machine;
  // The colour the machine's OS logo is drawn in.
  Hsla color;
  // What is known of its system; none draws the generic logo.
  std::optional<varlith::core::MachineOs> os;
  std::optional<varlith::core::usage::Usage> usage;
  std::optional<MemoryStatus> memory;
  std::optional<varlith::core::ptys::Ptys> ptys;
};

enum class OpenTab { metrics, ghosts, settings };

struct StatusBarModel {
  MachineStatus shown;
  // This machine's guard, whatever machine the bar shows.
  std::optional<varlith::core::usage::Guard> guard;
  bool status_popup_open = false;
  // The pop-up's machines, numbered in order (this machine first); an entry
  // with nothing to show keeps its number.
  std::vector<MachineStatus> entries;
  std::int64_t now_ms = 0;
  // The usage area: its press and its click, which toggles the pop-up.
  std::function<void(ui::App&)> press_usage, click_usage;
  // Opens the tab for the machine, closing the pop-up first when asked.
  std::function<void(ui::App&, OpenTab, const SavedTarget&, bool close_popup)> open;
  // Wraps the pop-up so that a press outside it closes it.
  std::function<ui::Element(ui::Element)> outside_press;
};

// The machine the bar shows (this machine, or the focused terminal's when
// it is another) and, with the pop-up open, this machine and the account's
// machines that are online, as the host's services tell them. The clicks
// are the piece's to fill in.
StatusBarModel status_bar_model(const workspace::api::Services& services, ui::App& app, const Palette& p,
                                bool popup_open);

// The usage area, id "status-usage": the shown machine and its agents' usage.
ui::Element render_usage_area(const StatusBarModel& m, const Palette& p);
// The guard chip, "status-guard", while the guard is on.
std::optional<ui::Element> render_guard_item(const StatusBarModel& m, const Palette& p);
// The shown machine's memory, "status-metrics", while it has any.
std::optional<ui::Element> render_memory_item(const StatusBarModel& m, const Palette& p);
// The pop-up, "status-pop", placed against the bar.
ui::Element render_status_popup(const StatusBarModel& m, const Palette& p);
// The machine's PTY badge, or none without a warning.
std::optional<ui::Element> render_ptys_badge(const StatusBarModel& m, std::string id, const MachineStatus& machine,
                                             const Palette& p);

}  // namespace varlith::status
