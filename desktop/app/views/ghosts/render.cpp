// The ghost shells page: the title and its explanation, the machine's
// pseudo-terminal use, the rows grouped by folder, the confirmation dialog
// and the notice of the last clean-up.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/ghosts/ghosts_view.hpp"
#include "desktop/app/views/ghosts/render.hpp"

namespace varlith::ghosts {

namespace kc = varlith::core;

namespace {

ui::Color c(Hsla h) { return color_of(h); }
// The alpha is scaled, not replaced: 0.14 on an opaque color gives 0.14, on a half transparent one
// 0.07.
Hsla with_alpha(Hsla h, float a) { return Hsla{h.h, h.s, h.l, h.a * a}; }

ui::Element txt(std::string s, Hsla color) { return ui::text(std::move(s)).text_color(c(color)); }

using Op = std::function<void(GhostsView&, Gx&)>;
// Wraps an operation on the view as a click handler. The click stops here, so a button inside a
// row does not also fold the row, and Cancel does not also reach the scrim behind it. The view is
// held weakly so that drawn elements do not keep it alive.
ui::MouseListener raise(ui::WeakEntity<GhostsView> weak, Op op) {
  return [weak, op = std::move(op)](const ui::MouseEvent&, ui::EventContext& ecx) {
    ecx.stop_propagation();
    weak.update(ecx.app, [&](GhostsView& v, Gx& cx) { op(v, cx); });
  };
}

// Keeps the mouse press on a button from bubbling to the clickable row or folder head around it.
// raise does the same for the click, which is a separate event.
ui::Element stop_press(ui::Element&& e) {
  return std::move(e).on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                               [](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); });
}

// Sets only the looks; the caller adds the click handler.
ui::Element small_button(std::string id, std::string label, const Palette& p) {
  return ui::div()
      .id(std::move(id))
      .rounded(4)
      .with([](ui::Style& st) { st.padding.left = st.padding.right = ui::rems(0.25f); })
      .text_color(c(p.muted_text))
      .cursor(ui::CursorShape::hand)
      .hover([b = c(p.hover), t = c(p.text)](ui::Style& st) {
        st.background = b;
        st.text.color = t;
      })
      .child(ui::text(std::move(label)).no_wrap());
}

std::string used_text(const kp::Ptys& p) { return p.approx ? fmt::format("about {}", p.used) : std::to_string(p.used); }
// Any level other than the two named ones, an unknown one included, is drawn as normal text.
Hsla pty_color(const kp::Ptys& p, const Palette& pal) {
  return p.level == "warn" || p.level == "critical" ? pal.attention : pal.text;
}

}  // namespace

// Mixes the color toward `target` to get a contrast of 4.5 against the background. The background
// passed in has to be the opaque color really drawn, or the contrast is measured against the wrong
// one.
Hsla readable_color(Hsla color, Hsla target, Hsla background) {
  Rgb3 back = q8(hsl_to_rgb(background));
  return rgb_to_hsl(mix_for_contrast(hsl_to_rgb(color), hsl_to_rgb(target), back, 4.5f));
}

// Draws the red-tinted button used for rows, folders, the whole list and the dialog. `enabled`
// changes only the looks: callers attach their click handler either way, and it is begin_clean
// that turns a click down while another request is under way.
ui::Element ghost_clean_button(std::string id, std::string label, bool enabled, const Palette& p) {
  // The tints are flattened onto the panel color first, since readable_color needs the resulting
  // color and not a transparent one. The hover tint is stronger, so its text color is worked out
  // separately below.
  Hsla back = composite(with_alpha(p.error, 0.14f), p.panel);
  Hsla hover = composite(with_alpha(p.error, 0.22f), p.panel);
  ui::Element b = ui::div()
                      .id(std::move(id))
                      .shrink(0)
                      .h(ui::px(24))
                      .flex_row()
                      .items(ui::Align::center)
                      .rounded(6)
                      .with([](ui::Style& st) { st.padding.left = st.padding.right = ui::px(10); })
                      .bg(c(back))
                      .text_color(c(readable_color(p.error, p.text, back)))
                      .child(ui::text(std::move(label)).no_wrap());
  // A disabled button returns before the hand cursor and the hover colors are added.
  if (!enabled) return std::move(b).opacity(0.5f);
  return std::move(b).cursor(ui::CursorShape::hand).hover([hb = c(hover), ht = c(readable_color(p.error, p.text, hover))](
                                                               ui::Style& st) {
    st.background = hb;
    st.text.color = ht;
  });
}

// Draws one shell as a line of fixed height, with its details below when open. The cleaned tty
// serves for display and element ids, while the raw g.tty is the key into open_rows, stuck_rows
// and `busy`; mixing the two would miss entries whenever cleaning changes the name.
ui::Element render_ghost_row(const GhostsState& s, const kp::Ghost& g, bool group_busy, const Palette& p,
                             const std::string& font, ui::WeakEntity<GhostsView> weak) {
  const std::string tty = clean_label(g.tty);
  bool open = s.open_rows.contains(g.tty), stuck = s.stuck_rows.contains(g.tty);
  // The row dims for its own request or for one covering its folder or the whole list, which the
  // caller passes as group_busy.
  bool busy = group_busy || s.busy == "row:" + g.tty;
  std::string age = ghost_age_text(g.ageSec), start = ghost_start_text(g.startedAt);

  ui::Element line = ui::div()
                         .id("ghost-row-" + tty)
                         .group("ghost-" + tty)
                         .h(ui::px(28))
                         .flex_row()
                         .items(ui::Align::center)
                         .gap(8)
                         .rounded(4)
                         .with([](ui::Style& st) { st.padding.left = st.padding.right = ui::px(8); })
                         .cursor(ui::CursorShape::hand)
                         .hover([h = c(p.hover)](ui::Style& st) { st.background = h; })
                         .on_click(raise(weak, [tty = g.tty](GhostsView& v, Gx& cx) {
                           toggle_row(v.s, tty);
                           cx.notify();
                         }));
  if (open) line.bg(c(p.selection));
  // With a zero basis and growth of 1 the command takes whatever width the fixed cells leave. It
  // is cut with an ellipsis and does not go below 60 pixels.
  line.child(ui::text(clean_label(kc::describe_shell_command(g.argv)))
                 .font(font)
                 .text_color(c(p.text))
                 .ellipsis()
                 .grow(1)
                 .shrink(1)
                 .basis(ui::px(0))
                 .min_w(ui::px(60))
                 .overflow_hidden());
  // The number leaves one process out: 3 processes show as "+2", while 1 shows nothing.
  if (g.procs >= 2) line.child(txt(fmt::format("+{}", g.procs - 1), p.faint_text).no_wrap().shrink(0));
  if (stuck) line.child(txt("Didn't stop", p.error).no_wrap().shrink(0));
  line.child(txt(tty, p.faint_text).font(font).no_wrap().w(ui::px(64)).shrink(0));
  ui::Element age_cell = ui::div()
                             .id("ghost-age-" + tty)
                             .min_w(ui::px(34))
                             .flex_row()
                             .justify(ui::Justify::end)
                             .text_color(c(p.muted_text))
                             .child(ui::text(age).no_wrap());
  // An empty start means the time could not be shown as a date, so there is no tooltip rather than
  // an empty one.
  if (!start.empty()) age_cell.tooltip(tip_builder(start));
  line.child(std::move(age_cell));
  // stop_press and raise together keep a click on this button from also opening or closing the
  // row. The handler copies the ghost, as the list that `g` refers to may be rebuilt by a scan
  // before the click comes.
  ui::Element button = stop_press(
      ghost_clean_button("ghost-clean-" + tty, stuck ? "Try again" : "Clean up", !s.busy, p)
          .on_click(raise(weak, [g](GhostsView& v, Gx& cx) {
            ask_clean(v, clean_target::Row{g}, "row:" + g.tty, cx);
          })));
  // On a closed row the button shows only while the pointer is over the line, which is what the
  // shared group name is for. It is made transparent rather than left out, so the layout stays
  // still. The hover opacity replaces the button's own, so the dimming for a disabled button has
  // to be repeated here.
  if (!open && !stuck)
    button.opacity(0).group_hover("ghost-" + tty, [enabled = !s.busy](ui::Style& st) {
      st.opacity = enabled ? 1.0f : 0.5f;
    });
  // A fixed width keeps the ages lined up between rows reading "Clean up" and rows reading "Try
  // again".
  line.child(ui::div().w(ui::px(76)).shrink(0).flex_row().justify(ui::Justify::end).child(std::move(button)));

  ui::Element outer = ui::div().flex_col();
  if (busy) outer.opacity(0.45f);
  outer.child(std::move(line));
  if (open) {
    std::string pids;
    for (auto pid : g.pids) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
    // With a known start this reads "started Mar 3, 14:05 (3h ago)"; without one only the age,
    // "3h", is left.
    std::string when = start.empty() ? age : fmt::format("started {} ({} ago)", start, age);
    ui::Element details = ui::div().flex_col().gap(4).text_color(c(p.muted_text)).with([](ui::Style& st) {
      st.padding.left = ui::px(34);
      st.padding.right = ui::px(8);
      st.padding.bottom = ui::rems(0.5f);
    });
    details.child(ui::text(fmt::format("{} · pids {}", when, pids)).font(font));
    // An empty folder and "/" both count as no folder, and then there is no path to copy.
    bool folder = !g.cwd.empty() && g.cwd != "/";
    ui::Element where = ui::div().flex_row().items(ui::Align::center).gap(8);
    where.child(ui::text(folder ? clean_label(g.cwd) : std::string("No folder (/)")).font(font));
    // The handler passes on the raw ghost: the text beside the button went through clean_label,
    // while copy_path does its own filtering on the real path.
    if (folder)
      where.child(small_button("ghost-copy-" + tty, "Copy path", p).on_click(
          [g](const ui::MouseEvent&, ui::EventContext& ecx) { copy_path(g, ecx.app); }));
    details.child(std::move(where));
    outer.child(std::move(details));
  }
  return outer;
}

namespace {

// The page's head: the title down to the scan's time, with the gaps the
// page puts between them.
ui::Element page_head(const GhostsState& s, const Palette& p, std::int64_t now_ms, ui::WeakEntity<GhostsView> weak) {
  ui::Element page = ui::div().flex_col().gap(12);
  page.child(txt("Ghost shells · " + clean_label(s.machine_name), p.text).text_size(ui::rems(1.125f)));
  // Points into the state, so it is valid only while this call builds the head. It is null when
  // there is no answer yet or the answer has no terminal figures.
  const kp::Ptys* ptys = s.answer && s.answer->ptys ? &*s.answer->ptys : nullptr;
  if (s.explain_open) {
    // A missing or zero maximum puts "limited" into the sentence where a number such as 512 would
    // stand.
    std::string max = ptys && ptys->max != 0 ? std::to_string(ptys->max) : std::string("limited");
    page.child(txt(fmt::format("Shells kelm started for windows that are gone. Nothing can type into them any more, "
                               "but each still holds one of this computer's {} terminals; when they run out, new "
                               "windows can't open.",
                               max),
                   p.muted_text)
                   .max_w(ui::px(640)));
  } else {
    page.child(ui::text("What is this?")
                   .id("ghost-what")
                   .text_color(c(p.muted_text))
                   .cursor(ui::CursorShape::hand)
                   .hover([t = c(p.text)](ui::Style& st) { st.text.color = t; })
                   .on_click(raise(weak, [](GhostsView& v, Gx& cx) {
                     v.s.explain_open = true;
                     cx.notify();
                   })));
  }
  // The error comes before the answer is looked at, because after a failed scan both can be
  // present: the reason on top, the older list below.
  if (s.error) page.child(txt(clean_label(*s.error), p.attention).text_size(ui::rems(0.875f)));
  // Before the first good answer the head ends here. "Looking…" gives way to the error once a scan
  // has failed.
  if (!s.answer) {
    if (!s.error) page.child(txt("Looking…", p.muted_text).text_size(ui::rems(0.875f)));
    return page;
  }
  const kp::PtysAnswer& a = *s.answer;
  ui::Element summary = ui::div().flex_row().items(ui::Align::center).gap(8).text_size(ui::rems(0.875f));
  // An answer has three forms: a list with shells, an empty list, and no list at all. The last
  // means that the machine replied but could not tell, so it must not read as "no ghosts".
  if (a.ghosts && !a.ghosts->ttys.empty()) {
    // The two counts are separate and each takes its own plural, as in "1 ghost shell · 2
    // processes".
    std::size_t n = a.ghosts->ttys.size();
    std::uint32_t shells = a.ghosts->shells;
    summary.child(txt(fmt::format("{} ghost shell{} · {} process{}", n, n == 1 ? "" : "s", shells,
                                  shells == 1 ? "" : "es"),
                      p.text));
    if (ptys) summary.child(txt(fmt::format("· PTY {} of {}", used_text(*ptys), ptys->max), pty_color(*ptys, p)));
    summary.child(ui::div().grow(1));
    // The label changes only while the whole list is being handled, the dry run included; a
    // request for one row or folder merely dims this button. Its target carries no shells, so the
    // list is read at the time of the click.
    summary.child(ghost_clean_button("ghost-clean-all",
                                     s.busy == "all" ? std::string("Cleaning up…") : fmt::format("Clean up all {}", n),
                                     !s.busy, p)
                      .on_click(raise(weak, [](GhostsView& v, Gx& cx) {
                        ask_clean(v, clean_target::All{}, "all", cx);
                      })));
  } else if (a.ghosts) {
    summary.child(txt(kc::no_ghosts_text(a.ptys), p.text));
  } else {
    summary.child(txt("Couldn't check for ghost shells.", p.error));
    if (ptys) summary.child(txt(fmt::format("PTY {} of {}", used_text(*ptys), ptys->max), pty_color(*ptys, p)));
  }
  page.child(std::move(summary));
  // The machine's own reason is added only when it sent no list.
  if (!a.ghosts && !a.error.empty()) page.child(txt(clean_label(a.error), p.faint_text));
  ui::Element check = ui::div().flex_row().items(ui::Align::center).gap(8).text_color(c(p.faint_text));
  // A scan time of zero or below is not shown, as it would come out as an age of many thousand
  // days.
  if (a.ghosts && a.ghosts->scannedAt >= 1) check.child(ui::text(checked_text(now_ms, a.ghosts->scannedAt)));
  // The button keeps its looks during a scan and only the label changes; start_scan ignores the
  // extra clicks.
  check.child(small_button("ghost-again", s.checking ? "Checking…" : "Check again", p)
                  .on_click(raise(weak, [](GhostsView& v, Gx& cx) { start_scan(v, cx); })));
  page.child(std::move(check));
  // The folders follow a page's gap below.
  if (a.ghosts) page.with([](ui::Style& st) { st.padding.bottom = ui::px(12); });
  return page;
}

// Draws a folder's head line, whose click folds it and whose button cleans it. As with the rows,
// the raw key goes into the state and into `busy`, and the cleaned one only into element ids.
ui::Element group_head(const GhostsState& s, const varlith::core::GhostGroup& g, const std::string& home,
                       const Palette& p, ui::WeakEntity<GhostsView> weak) {
  std::string key = group_key(g);
  std::string id_key = clean_label(key);
  // `busy` here changes just the button's label; the shells below are dimmed by their own rows.
  bool collapsed = group_collapsed(s, key), busy = s.busy == "folder:" + key;
  ui::Element head = ui::div()
                         .id("ghost-group-" + id_key)
                         .h(ui::px(28))
                         .flex_row()
                         .items(ui::Align::center)
                         .gap(8)
                         .rounded(4)
                         .with([](ui::Style& st) { st.padding.left = st.padding.right = ui::rems(0.25f); })
                         .cursor(ui::CursorShape::hand)
                         .hover([h = c(p.hover)](ui::Style& st) { st.background = h; })
                         .on_click(raise(weak, [key](GhostsView& v, Gx& cx) {
                           toggle_group(v.s, key);
                           cx.notify();
                         }));
  head.child(txt(collapsed ? "›" : "⌄", p.muted_text).w(ui::px(10)).shrink(0));
  head.child(txt(clean_label(kc::ghost_folder_label(g, home)), p.text).text_size(ui::rems(0.875f)).no_wrap().shrink(0));
  // The parent path is the part that gives way in a narrow window: it may shrink to 20 pixels with
  // an ellipsis, while the folder's name before it does not shrink. An empty parent is left out.
  if (auto parent = kc::ghost_folder_parent(g, home, 48); !parent.empty())
    head.child(txt(clean_label(parent), p.faint_text).min_w(ui::px(20)).ellipsis().shrink(1));
  head.child(txt(fmt::format("{} · {}", g.rows.size(), kc::ghost_age_range(g.rows)), p.muted_text).no_wrap().shrink(0));
  head.child(ui::div().grow(1));
  // The group is copied into the handler, so the request asks for the shells counted on the button
  // even if a scan changes the list meanwhile.
  head.child(stop_press(
      ghost_clean_button("ghost-clean-group-" + id_key,
                         busy ? std::string("Cleaning up…") : fmt::format("Clean up {}", g.rows.size()), !s.busy, p)
          .on_click(raise(weak, [g, key](GhostsView& v, Gx& cx) {
            ask_clean(v, clean_target::Folder{g}, "folder:" + key, cx);
          }))));
  return head;
}

}  // namespace

ui::Element render_ghosts_page(const GhostsState& s, GhostsRows& list, ui::AppWindow& window, const Palette& p,
                               const std::string& font, std::int64_t now_ms, ui::WeakEntity<GhostsView> weak) {
  // The page is one list of rows (its head, then each folder's head and its
  // shells), so that of thousands of shells only those in view are built.
  if (!list.page || list.built_for != &s || list.rows_rev != s.rows_rev) {
    auto made = std::make_shared<GhostsRows::Page>();
    // Keys and list positions match one to one: the head at 0, the page's rows from 1, the end
    // last. One open folder with 3 shells and one folded folder make 5 rows and 7 keys, with the
    // end at 6. A key added without its row, or the reverse, would shift every row after it.
    std::vector<std::string> keys{"head"};
    if (const kp::GhostList* ghosts = s.answer && s.answer->ghosts ? &*s.answer->ghosts : nullptr) {
      made->home = kc::common_home_folder(ghosts->ttys).value_or("");
      made->groups = kc::group_ghosts_by_folder(ghosts->ttys);
      // Room for all folders open plus the head and the end; folded folders use less.
      keys.reserve(ghosts->ttys.size() + made->groups.size() + 2);
      for (std::size_t gi = 0; gi < made->groups.size(); gi++) {
        const auto& g = made->groups[gi];
        std::string key = group_key(g);
        made->rows.push_back({gi, -1});
        keys.push_back("folder:" + key);
        // A folded folder keeps its head row, which is where it is opened again.
        if (group_collapsed(s, key)) continue;
        for (std::size_t ri = 0; ri < g.rows.size(); ri++) {
          made->rows.push_back({gi, std::ptrdiff_t(ri)});
          // The key is the tty and not the position, so a shell has the same key after a scan that
          // adds or removes others.
          keys.push_back("shell:" + g.rows[ri].tty);
        }
      }
    }
    keys.push_back("end");
    list.set(std::move(keys));
    list.page = std::move(made);
    // Both marks are set after the rows are in place, and together they make the next frame skip
    // this block.
    list.built_for = &s;
    list.rows_rev = s.rows_rev;
  }
  // The row builder below holds its own share of the page, so a later rebuild that replaces
  // list.page does not free rows it still reads.
  std::shared_ptr<const GhostsRows::Page> page = list.page;
  ui::Element head = page_head(s, p, now_ms, weak).with([](ui::Style& st) { st.padding.top = ui::rems(1.25f); });
  // `s`, `p` and `font` are captured by reference and must outlive the list's use of this
  // function. The head is built once up front and copied out, so the list may ask for position 0
  // more than once.
  auto render_row = [&s, &p, &font, now_ms, weak, page, head = std::make_shared<ui::Element>(std::move(head))](
                        std::size_t i) -> std::optional<ui::Element> {
    if (i == 0) return *head;
    // Past the last row comes only the end, a blank space. With 5 rows, position 5 is still
    // rows[4] and position 6 lands here.
    if (i > page->rows.size()) return ui::div().h(ui::rems(1.25f));
    auto [gi, ri] = page->rows[i - 1];
    const auto& g = page->groups[gi];
    ui::Element row = ui::div().flex_col();
    // Stale dims folders and shells but not the head, whose text and buttons stay at full
    // strength.
    if (s.stale) row.opacity(0.5f);
    if (ri < 0) {
      // The first folder needs no gap of its own, since the head already ends with padding.
      if (gi > 0) row.with([](ui::Style& st) { st.padding.top = ui::px(4); });
      return std::move(row).child(group_head(s, g, page->home, p, weak));
    }
    // A request for the folder or for everything dims all of its shells; one for a single shell is
    // matched inside render_ghost_row.
    bool busy = s.busy == "folder:" + group_key(g) || s.busy == "all";
    return std::move(row)
        .with([](ui::Style& st) { st.padding.left = ui::px(18); })
        .child(render_ghost_row(s, g.rows[std::size_t(ri)], busy, p, font, weak));
  };
  return ui::list(window, "ghosts", list.state(), std::move(render_row))
      .w(ui::pct(100))
      .h(ui::pct(100))
      .max_w(ui::px(860))
      .with([](ui::Style& st) { st.padding.left = st.padding.right = ui::rems(1.25f); })
      .text_size(ui::rems(0.75f));
}

// Stacks the page, the notice and the dialog. The latter two are placed absolutely and added after
// the page, so they lie over it without moving it, and the scrim comes last to cover the notice as
// well.
ui::Element render_ghosts_root(const GhostsState& s, GhostsRows& list, ui::AppWindow& window, ui::FocusHandle focus,
                               ui::FocusHandle dialog_focus, const Palette& p, const std::string& font,
                               std::int64_t now_ms, ui::WeakEntity<GhostsView> weak) {
  ui::Element root = ui::div()
                         .flex_row()
                         .w(ui::pct(100))
                         .h(ui::pct(100))
                         .justify(ui::Justify::center)
                         .bg(c(p.background))
                         .track_focus(focus);
  root.child(render_ghosts_page(s, list, window, p, font, now_ms, weak));
  // The card stays until begin_clean clears it, a later result replaces it, or the timer takes
  // away one that is not a failure.
  if (s.notice) {
    ui::Element card = ui::div()
                           .flex_col()
                           .max_w(ui::px(560))
                           .with([](ui::Style& st) {
                             st.padding.left = st.padding.right = ui::rems(0.75f);
                             st.padding.top = st.padding.bottom = ui::rems(0.5f);
                           })
                           .rounded(6)
                           .border(1, c(p.border))
                           .bg(c(p.panel))
                           .shadow({ui::Color{0, 0, 0, 0.1f}, {0, 4}, 6, -1})
                           .shadow({ui::Color{0, 0, 0, 0.1f}, {0, 2}, 4, -2});
    // Notice texts can hold words sent by the machine, such as a refusal's message, so they go
    // through clean_label before they are drawn.
    card.child(txt(clean_label(s.notice->text), s.notice->failed ? p.error : p.text));
    if (s.notice->detail) card.child(txt(clean_label(*s.notice->detail), p.muted_text));
    root.child(ui::div()
                   .id("ghost-notice")
                   .absolute()
                   .left(ui::px(0))
                   .right(ui::px(0))
                   .bottom(ui::px(16))
                   .flex_row()
                   .justify(ui::Justify::center)
                   .child(std::move(card)));
  }
  // The dialog needs an answer as well as a pending confirmation.
  if (s.confirm && s.answer) {
    // The dialog has its own focus handle, which ask_clean focuses once the dry run has opened it,
    // so that key presses arrive at the handler below. Its click handler does nothing but stop the
    // click, which would otherwise reach the scrim and close the dialog.
    ui::Element dialog = ui::div()
                             .id("ghost-confirm")
                             .w(ui::px(440))
                             .p(ui::rems(1))
                             .rounded(8)
                             .bg(c(p.background))
                             .border(1, c(p.border))
                             .shadow({ui::Color{0, 0, 0, 0.1f}, {0, 10}, 15, -3})
                             .shadow({ui::Color{0, 0, 0, 0.1f}, {0, 4}, 6, -4})
                             .flex_col()
                             .gap(12)
                             .track_focus(dialog_focus)
                             .on_key_down([weak](const ui::KeyEvent& k, ui::EventContext& ecx) {
                               weak.update(ecx.app, [&](GhostsView& v, Gx& cx) {
                                 // Only the keys that close the dialog are stopped here; others go
                                 // on to the elements around it. None of them runs the clean-up,
                                 // which takes a click on the action button.
                                 if (on_confirm_key(v, k, cx)) ecx.stop_propagation();
                               });
                             })
                             .on_click([](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); });
    dialog.child(txt(clean_label(s.confirm->title), p.text).text_size(ui::rems(0.875f)));
    dialog.child(txt(clean_label(s.confirm->body), p.muted_text).text_size(ui::rems(0.75f)));
    ui::Element buttons = ui::div().flex_row().justify(ui::Justify::end).gap(8);
    buttons.child(ui::div()
                      .id("ghost-cancel")
                      .h(ui::px(24))
                      .flex_row()
                      .items(ui::Align::center)
                      .rounded(6)
                      .border(1, c(p.border))
                      .with([](ui::Style& st) { st.padding.left = st.padding.right = ui::px(10); })
                      .text_color(c(p.text))
                      .cursor(ui::CursorShape::hand)
                      .hover([h = c(p.hover)](ui::Style& st) { st.background = h; })
                      .on_click(raise(weak, [](GhostsView& v, Gx& cx) { close_confirm(v, cx); }))
                      .child(ui::text("Cancel").no_wrap()));
    // Always enabled, since `busy` was cleared before the dialog opened. The click takes the
    // confirmation out of the state, so the dialog is gone in the next frame.
    buttons.child(ghost_clean_button("ghost-run", clean_label(s.confirm->action), true, p)
                      .on_click(raise(weak, [](GhostsView& v, Gx& cx) { run_confirmed_clean(v, cx); })));
    dialog.child(std::move(buttons));
    // The scrim covers the whole page, so a click outside the dialog lands here and counts as
    // Cancel instead of reaching a row underneath.
    root.child(ui::div()
                   .id("ghost-scrim")
                   .absolute()
                   .top(ui::px(0))
                   .left(ui::px(0))
                   .right(ui::px(0))
                   .bottom(ui::px(0))
                   .flex_row()
                   .justify(ui::Justify::center)
                   .items(ui::Align::center)
                   .bg(ui::Color{0, 0, 0, 0.35f})
                   .on_click(raise(weak, [](GhostsView& v, Gx& cx) { close_confirm(v, cx); }))
                   .child(std::move(dialog)));
  }
  return root;
}

ui::Element render_ghosts(const GhostsEntity& view, ui::AppWindow& window) {
  ui::App& app = window.app();
  const GhostsView& v = view.read(app);
  // The view's own clock is used when one is set, which lets a caller fix the time behind "Checked
  // 5m ago". Otherwise the system clock is read anew for each frame.
  std::int64_t now = v.now_ms ? v.now_ms()
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  // The view is read as const, yet its row cache can still be updated because it sits behind a
  // shared pointer. Handlers get a weak reference, so the drawn page does not keep its view alive.
  return render_ghosts_root(v.s, *v.rows, window, v.focus_handle, v.dialog_focus, palette(app),
                            settings(app).fontFamily, now, view.downgrade());
}

}  // namespace varlith::ghosts
