/*
 * Builds the buttons and the logo of a machine's card as styled elements, made anew from a palette
 * and plain values. A click that needs the window goes through a HostRunner: the listener keeps
 * copies of the runner and of a callback, and the runner is handed the callback to call with a
 * Host. Header buttons stop both the left press and the click from bubbling, view buttons just the
 * click. The sidebar and card buttons leave the click to their caller.
 */
#include "desktop/app/views/sidebar/machine_cards.hpp"

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/icons.hpp"
#include "desktop/app/shell/tips.hpp"

namespace varlith::sidebar {

namespace {

using ui::px;
using ui::rems;

// A control inside a header: neither its press nor its click reaches the
// header, which would fold the machine.
ui::Element&& keep_from_header(ui::Element&& e, const HostRunner& run, std::function<void(Host&)> fn) {
  // The result refers to the element passed in, so a caller has to move it into a value within the
  // same full expression, as the render functions below do by returning it at once.
  return std::move(e)
      .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                [](const ui::MouseEvent& m, ui::EventContext& ecx) {
                  // Just the left press is held back: an ancestor that listens for right presses
                  // still hears one made on the button.
                  if (m.button == ui::MouseButton::left) ecx.stop_propagation();
                })
      .on_click([run, fn = std::move(fn)](const ui::MouseEvent&, ui::EventContext& ecx) {
        ecx.stop_propagation();
        // With an empty runner the button does nothing, though the click is still kept from the
        // header.
        if (run) run(ecx.app, fn);
      });
}

ui::Element qr_look(std::string id, std::string label, std::string tip, const Palette& p) {
  return ui::div()
      .id(std::move(id))
      .grow(0)
      .shrink(0)
      .with([](ui::Style& s) { s.padding.left = s.padding.right = rems(0.25f); })
      .rounded(4)
      .border(1, color_of(p.border))
      .text_size(rems(0.75f))
      .text_color(color_of(p.muted_text))
      .cursor(ui::CursorShape::hand)
      .hover([h = color_of(p.hover), t = color_of(p.text)](ui::Style& s) {
        // Both colours were copied when the element was built, since this runs later, when the
        // palette behind the reference may be gone.
        s.background = h;
        s.text.color = t;
      })
      .tooltip(tip_builder(std::move(tip)))
      .child(ui::text(std::move(label)));
}

ui::Element machine_item_button(std::string id, std::string_view icon, std::string label, const Palette& p,
                                const HostRunner& run, std::function<void(Host&)> fn) {
  ui::Element b = ui::div()
                      .id(std::move(id))
                      .flex_row()
                      .items(ui::Align::center)
                      .gap(4)
                      .with([](ui::Style& s) {
                        s.padding.left = s.padding.right = rems(0.375f);
                        s.padding.top = s.padding.bottom = rems(0.125f);
                      })
                      .rounded(4)
                      .border(1, color_of(p.border))
                      .text_size(rems(0.75f))
                      .text_color(color_of(p.muted_text))
                      .cursor(ui::CursorShape::hand)
                      .hover([h = color_of(p.hover)](ui::Style& s) { s.background = h; })
                      .on_click([run, fn = std::move(fn)](const ui::MouseEvent&, ui::EventContext& ecx) {
                        ecx.stop_propagation();
                        if (run) run(ecx.app, fn);
                      });
  // Without an icon the button shows its label alone. The icon goes in before the label because
  // the row lays out its children in the order they are added.
  if (auto i = svg_icon(icon, color_of(p.muted_text), 12)) b.child(std::move(*i));
  return std::move(b).child(ui::text(std::move(label)));
}

}  // namespace

// Margin and padding add up: 0.5 rem of each puts the label 1 rem in from either side.
ui::Element sidebar_button(std::string id, std::string label, const Palette& p) {
  return ui::div()
      .id(std::move(id))
      .with([](ui::Style& s) {
        s.margin.left = s.margin.right = rems(0.5f);
        s.padding.left = s.padding.right = rems(0.5f);
        s.padding.top = s.padding.bottom = rems(0.25f);
      })
      .rounded(6)
      .text_size(rems(0.75f))
      .text_color(color_of(p.muted_text))
      .cursor(ui::CursorShape::hand)
      .hover([h = color_of(p.hover), t = color_of(p.text)](ui::Style& s) {
        s.background = h;
        s.text.color = t;
      })
      .child(ui::text(std::move(label)));
}

// Both kinds get a border of the same width, so switching primary does not change the button's
// size. Only the plain kind changes its fill on hover.
ui::Element card_button(std::string id, std::string label, bool primary, const CardColors& c) {
  ui::Element b = ui::div()
                      .id(std::move(id))
                      .with([](ui::Style& s) {
                        s.padding.left = s.padding.right = rems(0.5f);
                        s.padding.top = s.padding.bottom = rems(0.125f);
                      })
                      .rounded(4)
                      .text_size(rems(0.75f))
                      .cursor(ui::CursorShape::hand);
  // Built in place: a chain assigned back to `b` would move it onto itself.
  if (primary)
    (void)std::move(b).border(1, color_of(c.accent)).bg(color_of(c.accent)).text_color(color_of(c.background));
  else
    (void)std::move(b)
        .border(1, color_of(c.border))
        .text_color(color_of(c.text))
        .hover([h = color_of(c.hover)](ui::Style& s) { s.background = h; });
  return std::move(b).child(ui::text(std::move(label)));
}

ui::Element machine_os_logo(const workspace::model::Machines& machines, const SavedTarget& machine,
                            std::string_view local_slug, Hsla color, std::string_view place) {
  bool here = std::holds_alternative<LocalTarget>(machine);
  // std::get throws when the variant holds another type, so it is reached only for a machine that
  // is not local. The place keeps the ids of one machine's logos apart: slug "m1" gives
  // "os-side-m1" and "os-pop-m1".
  std::string id = fmt::format("os-{}-{}", place, here ? std::string("local") : std::get<RemoteTarget>(machine).slug);
  return os_logo_element(std::move(id), workspace::model::machine_os_of(machines, machine, local_slug), color_of(color));
}

ui::Element render_qr_button(const HostRunner& run, const Palette& p) {
  return keep_from_header(qr_look("qr", "▦ QR", "This machine's QR, to open it on a phone", p), run,
                          [](Host& h) { h.services().run_action(::workspace::ShowQr{}); });
}

ui::Element render_machine_qr_button(const HostRunner& run, std::string slug, std::string name, const Palette& p) {
  // Made in a statement of its own: the call below moves slug into the callback, and arguments are
  // evaluated in no fixed order, so an id built there could read a moved-from string.
  std::string id = "qr-" + slug;
  return keep_from_header(qr_look(std::move(id), "▦", "QR, to open it on a phone", p), run,
                          [slug = std::move(slug), name = std::move(name)](Host& h) { h.show_machine_qr(slug, name); });
}

// The key serves just the element's id and may be "local"; the slug is what the host receives. The
// current name is captured when the button is built.
ui::Element render_rename_machine_button(const HostRunner& run, const std::string& key, std::string slug,
                                         std::string current, const Palette& p) {
  ui::Element b = ui::div()
                      .id("rename-" + key)
                      .grow(0)
                      .shrink(0)
                      .with([](ui::Style& s) { s.padding.left = s.padding.right = rems(0.25f); })
                      .rounded(4)
                      .text_size(rems(0.75f))
                      .text_color(color_of(p.muted_text))
                      .cursor(ui::CursorShape::hand)
                      .hover([h = color_of(p.hover), t = color_of(p.text)](ui::Style& s) {
                        s.background = h;
                        s.text.color = t;
                      })
                      .tooltip(tip_builder("Rename"))
                      .child(ui::text("✎"));
  return keep_from_header(std::move(b), run, [slug = std::move(slug), current = std::move(current)](Host& h) {
    h.rename_machine(slug, current);
  });
}

ui::Element render_machine_items(const HostRunner& run, const SavedTarget& machine, bool docs_index, const Palette& p) {
  bool here = std::holds_alternative<LocalTarget>(machine);
  std::string key = here ? std::string("local") : std::get<RemoteTarget>(machine).slug;
  // Each button brings the machine's tab of its kind forward, opening it
  // first when the window has none.
  auto open = [machine](const char* kind) {
    // Captured by value, because the callback runs after this function has returned. Of kind only
    // the pointer is copied, so it has to be a string literal or live as long.
    return [kind, machine](Host& h) { h.services().open(kind, workspace::api::machine_args(machine)); };
  };
  // At the larger text sizes the three are wider than the sidebar: the
  // last goes to a line of its own rather than past the edge.
  ui::Element row = ui::div().flex_row().gap(4).with([](ui::Style& s) {
    s.padding.bottom = rems(0.25f);
    s.wrap = true;
  });
  // The index counts for this machine alone: a remote "m1" gets "docs-m1" and the kind "docs" even
  // with docs_index set, while here the button becomes "vault-local" and opens "doc".
  if (here && docs_index)
    row.child(machine_item_button("vault-" + key, "generic-docs", "Doc", p, run, open("doc")));
  else
    row.child(machine_item_button("docs-" + key, "generic-docs", "Documents", p, run, open("docs")));
  row.child(machine_item_button("metrics-" + key, "generic-monitor", "Metrics", p, run, open("metrics")));
  row.child(machine_item_button("agents-" + key, "generic-agent", "Agents", p, run, open("graph")));
  return row;
}

}  // namespace varlith::sidebar
