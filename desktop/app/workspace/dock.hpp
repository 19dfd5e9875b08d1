#pragma once
// The dock beside a window's tabs: the panels the views registered, made for
// this window, whether it is open and how wide it stands (copies of the
// person's settings), and the agents' note its panels show.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/workspace/api/panel.hpp"
#include "desktop/app/workspace/api/strip.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::workspace {

// A note of the adoption steps, in the sidebar for a few seconds.
struct AdoptionNote {
  std::string text;
  bool ok = true;
  bool operator==(const AdoptionNote&) const = default;
};

class Dock {
 public:
  bool open = true;
  float width = 440;
  std::vector<api::PanelHandle> panels;
  // The strips across the bottom of the content column, top to bottom.
  std::vector<api::StripHandle> strips;
  // The note of an adoption step ("Letting {} go…", its outcome), cleared
  // again a while after it was shown.
  std::optional<AdoptionNote> adoption_note;
  ui::Timer adoption_note_timer;
  // The wall clock the views' times read (the sidebar's subagent times),
  // Unix milliseconds; none reads the system's (desk-workspace sets its own).
  std::function<std::int64_t()> wall_clock;

  // This window's panels and strips, one from each maker registered; the
  // ones before are dropped.
  void host(ui::App& app, const api::ItemArgs& args);
  // The wall clock, read once per group of rows drawn.
  std::int64_t now_ms() const;
  // How much of the window's width the dock takes now: none while closed.
  float shown_width() const { return open ? width : 0.0f; }
  // Flips it open or closed; whether it is open now.
  bool toggle();
  // Opens it; whether it was closed.
  bool reveal();
  // The width a drag of its edge to x gives, kept within 180 and 480.
  void drag_to(float x);
  // The column of the panels on the side while open, with the edge that
  // resizes the left one (`listen_edge` makes it listen); none while closed
  // or with no panel there.
  std::optional<ui::Element> render(api::PanelPosition side, api::ItemContext& cx, const Palette& p,
                                    const std::function<void(ui::Element&)>& listen_edge) const;
  // Whether a panel keeps the agents' note past its time.
  bool holds_note() const;
  // The strips with something to say, for a window this wide.
  std::vector<ui::Element> render_strips(api::ItemContext& cx, float window_width) const;
};

}  // namespace varlith::workspace
