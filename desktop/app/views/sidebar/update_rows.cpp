/*
 * Turns a machine's update records into the chip in its header and the entry of its menu. The
 * decisions sit in functions that draw nothing and take the records, and for the chip also the
 * time, as arguments. The render functions read the records and the clock, ask those functions,
 * and wrap the answer in elements whose clicks go to the host through the frame's run_host. The
 * chips of all machines share one redraw timer, kept in the menus' upgrade_refresh slot. Text from
 * the records passes clean_label before it is shown.
 */
#include "desktop/app/views/sidebar/update_rows.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/themes.hpp"
#include "desktop/core/changelog.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/sidebar/sidebar.hpp"

namespace varlith::sidebar {

namespace model = workspace::model;
namespace us = model::upgrade_state;
using ui::px;
using ui::rems;

namespace {

// A step not in the list, an empty one included, reads as "Starting". The results are literals, so
// the returned view does not depend on how long the argument lives.
std::string_view phase_label(std::string_view state) {
  if (state == "checking") return "Checking";
  if (state == "verifying") return "Verifying";
  if (state == "switching") return "Switching";
  if (state == "downloading") return "Downloading";
  return "Starting";
}

// The bound is inclusive: an outcome shown for 10 s is already gone at an age of exactly 10 s.
// left() is above zero just when this is false.
bool older_than(model::UpgradeTime at, model::UpgradeTime now, std::chrono::seconds shown) { return now - at >= shown; }

std::chrono::milliseconds left(model::UpgradeTime at, model::UpgradeTime now, std::chrono::seconds shown) {
  // Rounded up, since a redraw that came early would still find the outcome showing: with 0.4 ms
  // left it waits 1 ms, not 0.
  return std::chrono::ceil<std::chrono::milliseconds>(at + shown - now);
}

}  // namespace

std::string machine_key(const SavedTarget& machine) {
  if (auto* r = std::get_if<varlith::core::state::RemoteTarget>(&machine)) return r->slug;
  return "local";
}

std::optional<UpdateChip> machine_update_chip(const model::Upgrades& u, const SavedTarget& machine,
                                              std::string_view name, model::UpgradeTime now) {
  UpdateChip c;
  c.id = "upg-" + machine_key(machine);
  if (auto it = u.states.find(machine); it != u.states.end()) {
    const auto& state = it->second;
    // Running is tested without the clock, so it shows for as long as the record says so.
    if (auto* r = std::get_if<us::Running>(&state)) {
      c.kind = UpdateChip::Kind::running;
      c.text = fmt::format("↻ {}…", phase_label(clean_label(r->state)));
      // A watch of an update found already running knows no target yet.
      if (!r->target.empty()) c.tooltip = upgrade_running_tip(clean_label(r->target));
      return c;
    }
    // An expired outcome is not erased from the records, just passed over here, so the machine
    // falls through to the offer below.
    if (auto* d = std::get_if<us::Done>(&state); d && !older_than(d->at, now, kDoneShown)) {
      c.kind = UpdateChip::Kind::done;
      std::string label = model::version_label(clean_label(d->version));
      c.text = "✓ " + label;
      c.tooltip = upgrade_done_tip(label);
      c.refresh = left(d->at, now, kDoneShown);
      return c;
    }
    // The age is checked before anything is written, so an expired outcome leaves the chip without
    // a refresh for the offer to fill.
    auto outcome = [&](UpdateChip::Kind kind, const std::string& message, model::UpgradeTime at) {
      if (older_than(at, now, kFailedShown)) return false;
      c.kind = kind;
      c.text = kind == UpdateChip::Kind::failed ? "Update failed" : "Cannot update";
      c.tooltip = upgrade_failed_tip(clean_label(message));
      c.refresh = left(at, now, kFailedShown);
      return true;
    };
    if (auto* f = std::get_if<us::Failed>(&state); f && outcome(UpdateChip::Kind::failed, f->message, f->at)) return c;
    if (auto* k = std::get_if<us::Cannot>(&state); k && outcome(UpdateChip::Kind::cannot, k->message, k->at)) return c;
  }
  auto kelm = model::machine_kelm_version(u, machine);
  if (!kelm) return std::nullopt;
  // The machine's own readable report goes before the app's newest: running 0.4.9 with a report of
  // 0.4.11, it is offered 0.4.11 even when the app knows 0.4.12.
  auto v = model::newer_release(*kelm, model::newest_known_release(u));
  if (!v) return std::nullopt;
  c.kind = UpdateChip::Kind::offer;
  c.version = clean_label(*v);
  std::string label = model::version_label(c.version);
  c.text = "↑ " + label;
  c.tooltip = fmt::format("Update kelm on {} to {}", clean_label(name), label);
  return c;
}

UpdateMenuEntry machine_menu_entry(const model::Upgrades& u, const SavedTarget& machine) {
  // Failed and Cannot do not block the entry, so an update can be tried again from the menu while
  // the chip still shows how the last one ended.
  if (auto it = u.states.find(machine); it != u.states.end() && std::holds_alternative<us::Running>(it->second))
    return {"Updating kelm…", false};
  auto kelm = model::machine_kelm_version(u, machine);
  // An empty version must stop here: version_label makes a bare "v" of it, and the texts below
  // would show that as the version.
  if (!kelm || kelm->version.empty()) return {"kelm's version is not known yet", false};
  auto newest = model::newest_known_release(u);
  auto v = model::newer_release(*kelm, newest);
  std::string running = model::version_label(clean_label(kelm->version));
  // Without a release from the machine or from the feed, nothing says this
  // one is the newest.
  if (!v && !newest && !(kelm->latest && varlith::core::parse_release_version(*kelm->latest)))
    return {fmt::format("kelm {}: updates are not configured", running), false};
  if (!v) return {fmt::format("kelm {} is the newest", running), false};
  return {fmt::format("Update kelm to {}…", model::version_label(clean_label(*v))), true};
}

ui::Element version_chip(Hsla color, std::string text) {
  Hsla edge = color;
  edge.a *= 0.5f;
  return ui::div()
      .shrink(0)
      .grow(0)
      .with([](ui::Style& s) { s.padding.left = s.padding.right = rems(0.25f); })
      .rounded(4)
      .border(1, color_of(edge))
      .text_size(px(10))
      .text_color(color_of(color))
      .no_wrap()
      .child(ui::text(std::move(text)));
}

std::optional<ui::Element> render_machine_update_row(const SidebarFrame& f, const SavedTarget& machine,
                                                     std::string_view name, const Palette& p, ui::AppWindow& window) {
  const auto& u = f.model.upgrades.read(window.app());
  auto chip = machine_update_chip(u, machine, name, window.now());
  if (!chip) return std::nullopt;
  auto& pending = *f.menus.upgrade_refresh;
  // For example, with a failure's redraw pending in 50 s, a done chip with 10 s left takes the
  // slot over, while a chip that expires after the pending redraw leaves it alone. Without a
  // schedule function, an expired outcome stays until something else redraws.
  if (chip->refresh && window.schedule && (!pending.timer || window.now() + *chip->refresh < pending.due)) {
    // One redraw at a time, the earliest any chip drawn needs: when it comes
    // the chips are drawn again, and each that still shows asks again. A
    // later one pending (of a chip clicked away since) gives way.
    // The slot holds the timer: the timer only looks at the slot, or the
    // two would keep each other.
    std::weak_ptr<UpgradeRefresh> slot = f.menus.upgrade_refresh;
    ui::AppWindow* w = &window;
    pending.due = window.now() + *chip->refresh;
    pending.timer = window.schedule(*chip->refresh, [slot, w] {
      auto held = slot.lock();
      if (!held) return;
      // Emptied before the redraw: a slot that still held the fired timer, with its due time past,
      // would keep the next chip from scheduling.
      held->timer.reset();
      w->refresh();
    });
  }
  using Kind = UpdateChip::Kind;
  Hsla color = chip->kind == Kind::done     ? p.success
               : chip->kind == Kind::failed ? p.error
               : chip->kind == Kind::cannot ? p.muted_text
                                            : p.accent;
  ui::Element e = version_chip(color, chip->text).id(chip->id);
  if (!chip->tooltip.empty()) e.tooltip(tip_builder(chip->tooltip));
  if (chip->kind == Kind::running || chip->kind == Kind::done) return e;
  // The handlers run after this frame is drawn, so they hold copies of the runner and the machine.
  // Whether a click starts or dismisses is fixed by the kind drawn.
  auto run = f.run_host;
  e.cursor(ui::CursorShape::hand)
      .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                [](const ui::MouseEvent& m, ui::EventContext& ecx) {
                  if (m.button == ui::MouseButton::left) ecx.stop_propagation();
                })
      .on_click([run, machine, offer = chip->kind == Kind::offer](const ui::MouseEvent&, ui::EventContext& ecx) {
        // The header under the chip folds on a click: this one is the chip's.
        ecx.stop_propagation();
        if (!run) return;
        run(ecx.app, [&](Host& h) {
          if (offer) h.start_machine_upgrade(machine);
          else h.dismiss_upgrade(machine);
        });
      });
  if (chip->kind == Kind::offer) e.hover([h = color_of(p.hover)](ui::Style& s) { s.background = h; });
  return e;
}

std::optional<ui::Element> render_machine_menu(const SidebarFrame& f, const SavedTarget& machine, const Palette& p,
                                               ui::AppWindow& window) {
  if (f.menus.machine_menu != machine) return std::nullopt;
  ui::App& app = window.app();
  // Worked out anew at each draw, so an open menu turns to the disabled text once an update runs.
  auto entry = machine_menu_entry(f.model.upgrades.read(app), machine);
  ui::Element menu = popup_menu(std::string(popup_id(Popup::machine_menu)), p).absolute().top(px(24)).left(px(24));
  // Makes 0.875 rem equal the sidebar's font size: 14 px gives a rem of 16 px, and 0.875 of that
  // is 14 again.
  menu.rem_size(settings(app).sidebarFontSize / 0.875f);
  // A click in the menu never reaches the header, which would fold.
  menu.on_click([](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); });
  if (!entry.enabled) {
    menu.child(menu_caption(std::move(entry.text), p.faint_text));
  } else {
    auto run = f.run_host;
    auto weak = f.weak;
    menu.child(menu_item_owned("machine-menu-update", std::move(entry.text), p.text, p)
                   .on_click([run, weak, machine](const ui::MouseEvent&, ui::EventContext& ecx) {
                     ecx.stop_propagation();
                     // Closing comes before the start and does not depend on run being set, so the
                     // menu goes in either case.
                     weak.update(ecx.app, [](Menus& m, MenusCx& cx) {
                       if (close_popup(m, Popup::machine_menu)) cx.notify();
                     });
                     if (run) run(ecx.app, [&](Host& h) { h.start_machine_upgrade(machine); });
                   }));
  }
  return close_on_outside_press(std::move(menu), f.menus, f.weak, Popup::machine_menu);
}

}  // namespace varlith::sidebar
