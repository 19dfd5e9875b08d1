/*
 * Draws the status bar's pieces and the usage pop-up from a StatusBarModel. The render functions
 * keep no state: they return elements, or nothing when a piece has nothing to show, and their
 * handlers copy the model's callbacks because the model is gone by the time of a click. Clicks go
 * out through open, press_usage and click_usage, so whoever fills the model decides what they do.
 * The bar and the pop-up share the chips, meters and badge, and tell their elements apart by id.
 */
#include "desktop/app/views/status/status_bar.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/icons.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/status/memory.hpp"
#include "desktop/app/views/status/texts.hpp"
#include "desktop/core/ghosts.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith::status {

using ui::px;
using ui::rems;

namespace {

ui::Color c(Hsla h) { return color_of(h); }

// The palette's roles as the bar names them.
Hsla secondary_text(const Palette& p) { return p.muted_text; }
// The names shift by one step: what the palette calls muted is secondary here, and muted here is
// the palette's faint.
Hsla muted_text(const Palette& p) { return p.faint_text; }
Hsla critical(const Palette& p) { return p.error_text; }

// Takes the result of usage_level: 2 is the worst, 1 asks for attention, and any other value gets
// the ordinary text colour. Level 2 uses p.error, not the p.error_text that critical returns.
Hsla level_color(int level, const Palette& p) {
  if (level == 2) return p.error;
  if (level == 1) return p.attention;
  return secondary_text(p);
}

// A tooltip of lines; what it holds from other machines was cleaned
// already, and its line breaks stay.
ui::TooltipBuilder lines_tip(std::string text) {
  return [text = std::move(text)](ui::AppWindow& w) { return tip_view(w.app(), text); };
}

ui::StyleRefinement hover_bg(const Palette& p) {
  // The colour is captured by value, since the palette may be a local of the caller and the
  // refinement outlives the call.
  return [h = c(p.hover)](ui::Style& s) { s.background = h; };
}

ui::StyleRefinement pad_x(float x) {
  return [x](ui::Style& s) { s.padding = {px(0), px(x), px(0), px(x)}; };
}

// The machine's OS logo in its colour; `place` keeps the bar's and the
// pop-up's ids of one machine apart.
ui::Element logo(const MachineStatus& m, std::string_view place) {
  // Null for this machine, which gets the id "os-status-local" in the bar; a remote one is told
  // apart by its slug.
  const auto* remote = std::get_if<varlith::core::state::RemoteTarget>(&m.machine);
  return os_logo_element(fmt::format("os-{}-{}", place, remote ? remote->slug : std::string("local")), m.os, c(m.color));
}

// A bar of the given width and height filled to p percent.
ui::Element meter(float width, float height, double p, Hsla fill, const Palette& pal, std::string fill_id = {}) {
  // The fill's width is worked out in pixels: 50 percent of a 32 px meter is 16 px. p is not
  // limited here, so it should already lie between 0 and 100.
  ui::Element inner = ui::div().h(ui::pct(100)).w(px(float(p) * width / 100)).rounded(9999).bg(c(fill));
  if (!fill_id.empty()) inner.id(std::move(fill_id));
  return ui::div().size(px(width), px(height)).shrink(0).rounded(9999).bg(c(pal.border)).child(std::move(inner));
}

std::string window_line(const cu::UsageWindow& w, std::int64_t now) {
  // May be empty, in which case the line ends at "used" with no comma after it.
  std::string reset = reset_text(w.resetsAt, now);
  return fmt::format("{} {} used{}", usage_window_label(w), percent_text(clamp_percent(w.usedPercent)),
                     reset.empty() ? "" : ", " + reset);
}

// One agent in the bar: its title, a single meter for its highest use, then the figures of its
// first windows. The meter takes the level of the highest use, while each percentage is coloured
// by its own, so one red figure can stand beside a calm one.
ui::Element usage_chip(const cu::UsageAgent& a, const std::vector<double>& levels, std::size_t n, std::int64_t now,
                       const Palette& p) {
  std::string id = ui::element_id("status-usage", "chip", n);
  std::string title = usage_agent_title(a.agent);
  double top = highest_used(a);
  ui::Element chip = ui::div().id(id).flex_row().items(ui::Align::center).gap(6).no_wrap();
  chip.child(ui::text(title).text_color(c(secondary_text(p))).no_wrap());
  chip.child(meter(32, 5, top, level_color(usage_level(top, levels), p), p, id + "-fill"));
  // Only the title and plan so far; the loop adds a line for each window it draws, which keeps the
  // tooltip and the chip to the same windows.
  std::string tip = a.plan.empty() ? title : fmt::format("{} · {}", title, clean_label(a.plan));
  // At most three windows fit in a chip; usage_block keeps to the same limit.
  for (std::size_t i = 0; i < a.windows.size() && i < 3; i++) {
    const cu::UsageWindow& w = a.windows[i];
    double used = clamp_percent(w.usedPercent);
    // A dot goes between windows, so none before the first.
    if (i > 0) chip.child(ui::text("·").text_color(c(muted_text(p))));
    chip.child(ui::text(percent_text(used)).text_color(c(level_color(usage_level(used, levels), p))).no_wrap());
    chip.child(ui::text(usage_window_label(w)).text_color(c(muted_text(p))).no_wrap());
    tip += "\n" + window_line(w, now);
  }
  return chip.tooltip(lines_tip(std::move(tip)));
}

}  // namespace

ui::Element render_usage_area(const StatusBarModel& m, const Palette& p) {
  ui::Element area = ui::div()
                         .id("status-usage")
                         .flex_row()
                         .items(ui::Align::center)
                         .gap(12)
                         .with(pad_x(6))
                         .h(ui::pct(100))
                         .shrink(0)
                         .rounded(4)
                         .cursor(ui::CursorShape::hand)
                         .hover(hover_bg(p));
  // The press must be told apart from the click that follows it: by then the pop-up's own
  // outside-press handler may have closed it. UsageArea notes at the press whether it was drawn
  // open. Drawn open, press becomes true and the click leaves it closed; drawn closed, press is
  // false and the click opens it.
  area.on_mouse(ui::PointerEvent::down, ui::Phase::bubble, [press = m.press_usage](const ui::MouseEvent& e, ui::EventContext& ecx) {
    if (e.button == ui::MouseButton::left && press) press(ecx.app);
  });
  area.on_click([click = m.click_usage](const ui::MouseEvent&, ui::EventContext& ecx) {
    if (click) click(ecx.app);
  });
  // The name may come from another machine, so it passes through clean_label before it is drawn.
  area.child(ui::div()
                 .flex_row()
                 .items(ui::Align::center)
                 .gap(4)
                 .text_color(c(muted_text(p)))
                 .child(logo(m.shown, "status"))
                 .child(ui::text(clean_label(m.shown.name)).no_wrap()));
  // Numbers the chips for their ids and also tells whether one was drawn. Usage that is missing
  // and usage whose agents have no windows both leave it at 0 and bring up the placeholder text.
  std::size_t n = 0;
  if (m.shown.usage)
    for (auto* a : usage_agents_with_windows(m.shown.usage->agents))
      area.child(usage_chip(*a, m.shown.usage->levels, n++, m.now_ms, p));
  if (n == 0) area.child(ui::text("No agent usage yet").text_color(c(muted_text(p))).no_wrap());
  return area;
}

std::optional<ui::Element> render_guard_item(const StatusBarModel& m, const Palette& p) {
  // A guard that has not reported and one that is switched off both leave the item out.
  if (!m.guard || !m.guard->on) return std::nullopt;
  GuardChip chip = guard_chip(*m.guard);
  Hsla colour = chip.level == 2 ? critical(p) : chip.level == 1 ? p.attention : muted_text(p);
  // The border is always 1 px wide and merely transparent below level 2, so the chip doesn't
  // change size by its border when the level rises.
  ui::Element e = ui::div()
                      .id("status-guard")
                      .flex_row()
                      .items(ui::Align::center)
                      .grow(0)
                      .shrink(0)
                      .h(px(20))
                      .with(pad_x(6))
                      .rounded(4)
                      .border(1, chip.level == 2 ? c(colour) : ui::Color::hex(0, 0))
                      .text_size(px(12))
                      .text_color(c(colour))
                      .cursor(ui::CursorShape::hand)
                      .hover(hover_bg(p))
                      .tooltip(lines_tip(guard_tooltip(*m.guard)))
                      .child(ui::text(chip.text).no_wrap());
  if (chip.level == 2) e.with([](ui::Style& s) { s.text.weight = 600; });
  // The guard belongs to this machine, so the target is local even when the bar shows a remote
  // one.
  e.on_click([open = m.open](const ui::MouseEvent&, ui::EventContext& ecx) {
    if (open) open(ecx.app, OpenTab::settings, varlith::core::state::LocalTarget{}, true);
  });
  return e;
}

std::optional<ui::Element> render_memory_item(const StatusBarModel& m, const Palette& p) {
  if (!m.shown.memory) return std::nullopt;
  const MemoryStatus& s = *m.shown.memory;
  ui::Element e = ui::div()
                      .id("status-metrics")
                      .flex_row()
                      .items(ui::Align::center)
                      .with(pad_x(6))
                      .h(ui::pct(100))
                      .shrink(0)
                      .rounded(4)
                      .cursor(ui::CursorShape::hand)
                      .hover(hover_bg(p))
                      .tooltip(tip_builder("Memory and swap now; swap over the last ten minutes. Click for Metrics"))
                      .child(memory_status_chips(s, p, "status-metrics"));
  // The machine is captured with the callback, so the click opens the metrics of the machine that
  // was drawn, even if the focus has moved since.
  e.on_click([open = m.open, machine = m.shown.machine](const ui::MouseEvent&, ui::EventContext& ecx) {
    if (open) open(ecx.app, OpenTab::metrics, machine, false);
  });
  return e;
}

namespace {

// Lists a machine's agents, one row each. An empty result, for no usage or no agent with windows,
// lets the pop-up leave out the block, and the whole machine if nothing else is left.
std::optional<ui::Element> usage_block(const MachineStatus& e, std::size_t n, std::int64_t now, const Palette& p) {
  if (!e.usage) return std::nullopt;
  // These point into e.usage, so e must outlive the loop; the elements below copy the texts they
  // need.
  auto agents = usage_agents_with_windows(e.usage->agents);
  if (agents.empty()) return std::nullopt;
  ui::Element col = ui::div().flex_col().gap(2);
  for (std::size_t a = 0; a < agents.size(); a++) {
    const cu::UsageAgent& agent = *agents[a];
    std::string title = usage_agent_title(agent.agent);
    ui::Element row = ui::div().flex_row().items(ui::Align::center).gap(8).text_size(rems(0.75f));
    // The fixed 46 px column lines the windows up from row to row; a longer title is cut off.
    row.child(ui::text(title).w(px(46)).grow(0).shrink(0).no_wrap().overflow_hidden().text_color(c(muted_text(p))));
    for (std::size_t w = 0; w < agent.windows.size() && w < 3; w++) {
      const cu::UsageWindow& win = agent.windows[w];
      double used = clamp_percent(win.usedPercent);
      Hsla colour = level_color(usage_level(used, e.usage->levels), p);
      std::string label = usage_window_label(win), reset = reset_text(win.resetsAt, now);
      std::string tip = fmt::format("{} {} · {} used{}{}", title, label, percent_text(used),
                                    agent.plan.empty() ? "" : " · " + clean_label(agent.plan),
                                    reset.empty() ? "" : " · " + reset);
      // Machine, agent and window all go into the id, because the same agent can appear under
      // several machines in one pop-up.
      row.child(ui::div()
                    .id(ui::element_id(ui::element_id("pop-usage", n), a, w))
                    .flex_row()
                    .items(ui::Align::center)
                    .gap(4)
                    .tooltip(tip_builder(std::move(tip)))
                    .child(ui::text(label).text_color(c(muted_text(p))).no_wrap())
                    .child(meter(28, 4, used, colour, p))
                    .child(ui::text(percent_text(used)).text_color(c(colour)).no_wrap()));
    }
    col.child(std::move(row));
  }
  return ui::div().with([](ui::Style& s) { s.padding.left = px(20); }).child(std::move(col));
}

}  // namespace

// Serves both the bar and the pop-up; the caller passes the id, since the same machine can have a
// badge in both at once.
std::optional<ui::Element> render_ptys_badge(const StatusBarModel& m, std::string id, const MachineStatus& machine,
                                             const Palette& p) {
  // Only "warn" and "critical" draw a badge; any other level, or no report, gives none. The colour
  // choice below relies on this and tests for "warn" alone.
  if (!machine.ptys || (machine.ptys->level != "warn" && machine.ptys->level != "critical")) return std::nullopt;
  Hsla colour = machine.ptys->level == "warn" ? p.attention : critical(p);
  ui::Element badge = ui::div()
                          .id(std::move(id))
                          .flex_row()
                          .items(ui::Align::center)
                          .gap(4)
                          .h(px(20))
                          .with(pad_x(6))
                          .rounded(4)
                          .grow(0)
                          .shrink(0)
                          .text_color(c(colour))
                          .cursor(ui::CursorShape::hand)
                          .hover(hover_bg(p))
                          .tooltip(tip_builder(varlith::core::pty_warning_text(*machine.ptys)))
                          .child(ui::text("⚠"))
                          .child(ui::text(varlith::core::pty_short_label(*machine.ptys)).no_wrap());
  // The last argument is false, so a click on a badge inside the pop-up opens the tab and leaves
  // the pop-up open; a machine's header passes true and closes it.
  badge.on_click([open = m.open, target = machine.machine](const ui::MouseEvent&, ui::EventContext& ecx) {
    if (open) open(ecx.app, OpenTab::ghosts, target, false);
  });
  return badge;
}

// One section per machine in the order of m.entries, inside a frame that scrolls beyond 480 px. If
// no machine has anything to show, the heading stands alone.
ui::Element render_status_popup(const StatusBarModel& m, const Palette& p) {
  ui::Element frame = ui::div()
                          .id("status-pop")
                          .absolute()
                          .bottom(px(30))
                          .left(px(8))
                          .w(px(380))
                          .max_h(px(480))
                          .with([](ui::Style& s) { s.overflow_y = ui::Overflow::scroll; })
                          .p(px(12))
                          .rounded(8)
                          .bg(c(p.background))
                          .border(1, c(p.border))
                          .shadow({ui::Color::hex(0, 0.1f), {0, 10}, 15, -3})
                          .shadow({ui::Color::hex(0, 0.1f), {0, 4}, 6, -4})
                          .flex_col()
                          .gap(8)
                          .deferred(1)
                          .occlude();
  frame.child(ui::text("USAGE AND MEMORY").text_size(rems(0.75f)).text_color(c(muted_text(p))));
  ui::Element sections = ui::div().flex_col().gap(12);
  // n is the position in m.entries and counts skipped machines too: if entry 1 is skipped, entry 2
  // still gets "pop-machine" with 2.
  for (std::size_t n = 0; n < m.entries.size(); n++) {
    const MachineStatus& e = m.entries[n];
    // The badge and usage are built before the section, because whether they came out empty
    // decides if the machine is shown.
    auto badge = render_ptys_badge(m, ui::element_id("pop-ptys", n), e, p);
    auto usage = usage_block(e, n, m.now_ms, p);
    if (!e.memory && !badge && !usage) continue;
    ui::Element section = ui::div().flex_col().gap(4);
    ui::Element header = ui::div()
                             .id(ui::element_id("pop-machine", n))
                             .flex_row()
                             .items(ui::Align::center)
                             .gap(8)
                             .text_size(rems(0.875f))
                             .text_color(c(p.text))
                             .cursor(ui::CursorShape::hand)
                             .hover([a = c(p.accent)](ui::Style& s) { s.text.color = a; })
                             .child(logo(e, "pop"))
                             .child(ui::text(clean_label(e.name)).no_wrap());
    header.on_click([open = m.open, target = e.machine](const ui::MouseEvent&, ui::EventContext& ecx) {
      if (open) open(ecx.app, OpenTab::metrics, target, true);
    });
    section.child(std::move(header));
    if (e.memory)
      section.child(ui::div()
                        .with([](ui::Style& s) { s.padding.left = px(20); })
                        .child(memory_status_chips(*e.memory, p, ui::element_id("pop-metrics", n))));
    // The badge and usage were built above and are moved in here, so neither may be read again
    // after this point.
    if (badge)
      section.child(ui::div()
                        .flex_row()
                        .text_size(px(11))
                        .with([](ui::Style& s) { s.padding.left = px(16); })
                        .child(std::move(*badge)));
    if (usage) section.child(std::move(*usage));
    sections.child(std::move(section));
  }
  frame.child(std::move(sections));
  // The hook takes the finished frame and hands it back with its handler for presses outside. A
  // model without the hook gets the plain frame, which nothing here closes on such a press.
  return m.outside_press ? m.outside_press(std::move(frame)) : frame;
}

}  // namespace varlith::status
