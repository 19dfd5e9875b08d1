#pragma once
// For tests and benchmarks: a window of the given size, shown, on an Xvfb
// of their own. Header-only, as the server's fixture is.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/platform/platform.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"

namespace ui::testing {

struct XvfbWindow {
  std::optional<Xvfb> xvfb;
  std::unique_ptr<Platform> platform;
  WindowHandler quiet;
  std::unique_ptr<Window> window;
  std::optional<NativeSurface> surface;

  // Empty when the window is up; else what failed. The server's further
  // arguments and the command it runs under are Xvfb's.
  std::string open(int w, int h, const std::string& screen = "640x480x24", const std::vector<std::string>& xvfb_args = {},
                   const std::vector<std::string>& under = {}) {
    xvfb.emplace(screen, xvfb_args, under);
    if (xvfb->display().empty()) return "Xvfb did not start";
    auto p = Platform::x11(xvfb->display());
    if (!p) return p.error().message();
    platform = std::move(*p);
    auto made = platform->open_window({"render", "io.varlith.rendertest", {0, 0, float(w), float(h)}}, quiet);
    if (!made) return made.error().message();
    window = std::move(*made);
    for (int i = 0; i < 5; i++) platform->dispatch();
    surface = window->native_surface();
    return surface ? "" : "no surface";
  }
};

}  // namespace ui::testing
