#pragma once
// The pages of kit-gallery, which its tests drive: each reports what its
// components do as JSON lines through say.

#include <functional>
#include <optional>
#include <string>

#include "desktop/kit/menu.hpp"
#include "desktop/kit/prompt.hpp"

namespace kit::gallery {

using Say = std::function<void(const std::string&)>;

// "controls": buttons (one with a tooltip, one disabled), a switch, a
// segmented group, a stepper, a menu, an outside button, two prompts and a
// list of 50 rows in a 200 px high scroll container.
class Controls {
 public:
  Controls(ui::App& app, ui::Executor& exec, Say say);
  ui::Element render(ui::AppWindow& w);
  // The answer of the last prompt once it came: {"prompt":N|null}.
  void poll();

 private:
  ui::App& app_;
  ui::Executor& exec_;
  Say say_;
  bool sw_ = true;
  std::optional<size_t> seg_ = 1;
  int value_ = 3;
  MenuState menu_;
  ui::FocusHandle menu_focus_;
  std::optional<ui::Receiver<int>> answer_;
};

}  // namespace kit::gallery
