#pragma once
// Buttons, the switch, the segmented group and the stepper. Each is built
// for one frame from its options and the theme of the moment, with an
// element id; handlers get a Click.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/window.hpp"

namespace kit {

// How a control was used: by the pointer (mouse), or from the keyboard
// (Enter or Space while it has the focus).
struct Click {
  bool mouse = true;
  uint8_t mods = 0;
  int count = 1;
};
using ClickHandler = std::function<void(const Click&, ui::EventContext&)>;
// A press of the pointer as a Click.
inline Click click_of(const ui::MouseEvent& e) { return Click{true, e.mods, e.click_count}; }

enum class Variant : uint8_t { primary, ghost, danger, plain };
enum class ButtonSize : uint8_t { xs, sm, md };

class Button {
 public:
  explicit Button(std::string id) : id_(std::move(id)) {}
  Button& label(std::string l) { label_ = std::move(l); return *this; }
  Button& icon(std::shared_ptr<const ui::SvgDocument> i) { icon_ = std::move(i); return *this; }
  Button& variant(Variant v) { variant_ = v; return *this; }
  Button& size(ButtonSize s) { size_ = s; return *this; }
  Button& disabled(bool d = true) { disabled_ = d; return *this; }
  Button& on_click(ClickHandler fn) { on_click_ = std::move(fn); return *this; }
  Button& tooltip(ui::TooltipBuilder b) { tooltip_ = std::move(b); return *this; }
  // Focusable with this handle: a ring while focused, Enter and Space press it.
  Button& focus(ui::FocusHandle h) { focus_ = h; return *this; }
  ui::Element render(ui::App& app) const;

 private:
  std::string id_, label_;
  std::shared_ptr<const ui::SvgDocument> icon_;
  Variant variant_ = Variant::plain;
  ButtonSize size_ = ButtonSize::md;
  bool disabled_ = false;
  ClickHandler on_click_;
  ui::TooltipBuilder tooltip_;
  std::optional<ui::FocusHandle> focus_;
};

// Makes e focusable with h: the focus ring while focused, and Enter or
// Space (without repeats) calling fn as a click with mouse false.
void press_on_keys(ui::Element& e, ui::FocusHandle h, const Theme& t, ClickHandler fn);

// A 28×16 track with a 12 px knob; on_change gets the new state. With a
// focus handle, Enter and Space flip it too.
ui::Element switch_control(ui::App& app, std::string id, bool on, std::function<void(bool, ui::EventContext&)> on_change,
                           bool disabled = false, std::optional<ui::FocusHandle> focus = std::nullopt);

// Options as "{id}-{n}"; none selected is allowed. focus[n], when given,
// makes option n focusable.
ui::Element segmented(ui::App& app, std::string id, const std::vector<std::string>& options, std::optional<size_t> selected,
                      std::function<void(size_t, ui::EventContext&)> on_select, const std::vector<ui::FocusHandle>& focus = {});

// "−" as "{id}-0", the value in a 56 px box, "+" as "{id}-1"; on_step gets
// -1 or +1. focus, when given, holds the handles of "−" and "+".
ui::Element stepper(ui::App& app, std::string id, std::string value, std::function<void(int, ui::EventContext&)> on_step,
                    const std::vector<ui::FocusHandle>& focus = {});

// The tooltip view: a small bordered box with the text, line feeds kept.
ui::Element tip(ui::App& app, std::string text);

}  // namespace kit
