/*
 * Builds a window-sized flex column that centres the card and hides what lies beneath from the
 * pointer.
 */
#include "desktop/kit/layer.hpp"

namespace kit {

ui::Element card_layer(std::string id, ui::Element card, ui::MouseListener press) {
  return ui::div()
      .id(std::move(id))
      .absolute()
      .top(ui::px(0))
      .left(ui::px(0))
      .size(ui::pct(100), ui::pct(100))
      .bg(ui::Color::hex(0, 0.45f))
      .flex_col()
      .items(ui::Align::center)
      .justify(ui::Justify::center)
      .deferred(2)
      .occlude()
      .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                [press = std::move(press)](const ui::MouseEvent& e, ui::EventContext& ecx) {
                  // Stopped even when press is empty. Presses on the card bubble up here too,
                  // unless it stops them.
                  ecx.stop_propagation();
                  if (press) press(e, ecx);
                })
      .child(std::move(card));
}

}  // namespace kit
