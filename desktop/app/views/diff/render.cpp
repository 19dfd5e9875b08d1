// The worker diff view's one scrolling column: header with merge and
// refresh, the ask box, the notice and load error, the fan's members, the
// files not committed and the diff. Every click holds only a weak handle.
#include <fmt/format.h>

#include <cctype>

#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/shell/words.hpp"
#include "desktop/app/views/diff/diff_view.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/state/settings.hpp"
#include "desktop/kit/controls.hpp"

namespace varlith::diff {

namespace {

using ui::px;
using ui::rems;

// The palette roles this view draws with, resolved once per frame and passed down to the helpers.
struct Colors {
  ui::Color text, muted, faint, border, hover, accent, success, error, warning;
};

// Not every palette has a "warning" role; the attention colour stands in for it.
Colors colors(ui::App& app) {
  Palette p = palette(app);
  return {color_of(p.text),   color_of(p.muted_text), color_of(p.faint_text),
          color_of(p.border), color_of(p.hover),      color_of(p.accent),
          color_of(p.success), color_of(p.error),
          color_of(palette_role(p, "warning").value_or(p.attention))};
}

// Scales the alpha the colour already has, so 0.1 on a half-transparent colour gives 0.05.
ui::Color alpha(ui::Color c, float by) {
  c.a *= by;
  return c;
}

ui::Element line(std::string text, float size, ui::Color c) {
  return ui::div().text_size(rems(size)).text_color(c).child(ui::text(std::move(text)));
}

// Wraps an action on the view as a click handler. The action gets the view's state as it is at the
// click, not the state the frame was drawn from, so it must not rely on what the button showed.
template <class F>
kit::ClickHandler on_view(const DiffViewEntity& view, F f) {
  return [w = view.downgrade(), f](const kit::Click&, ui::EventContext& ecx) {
    w.update(ecx.app, [&](DiffView& v, Cx& cx) { f(v, cx); });
  };
}

// Gives an empty name when no settings are installed, and leaves the choice of face to
// terminal_face.
std::string mono_family(ui::App& app) {
  auto* s = app.try_global<core::state::Settings>();
  return s ? s->fontFamily : std::string();
}

// The look shared by the box of uncommitted files and the diff's box. box_slice starts from it and
// takes edges away, so a change to the padding, border or radius here has to be matched there.
ui::Element mono_box(ui::App& app, const Colors& c) {
  return ui::div()
      .flex_col()
      .p(rems(0.5f))
      .rounded(6)
      .border(1, c.border)
      .with(terminal_face(mono_family(app)))
      .text_size(rems(0.75f));
}

bool blank(std::string_view s) { return core::trim_unicode_space(s).empty(); }

// The cast to unsigned char is required: std::toupper is undefined for negative values, which the
// bytes of non-ASCII text can be. It works byte by byte, so in the C locale only ASCII letters
// change.
std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

ui::Element header(const DiffView& v, const DiffViewEntity& view, ui::App& app, const Colors& c,
                   const std::optional<std::string>& worker_state) {
  auto row = ui::div().flex_row().items(ui::Align::center).gap(12);
  row.child(line("Changes · " + changes_tab_label(v), 1.125f, c.text));
  row.child(line(fmt::format("{} · {}", shown_text(v.machine_name), shown_text(v.pane)), 0.75f, c.faint));
  // Null until a read has landed. Until then the row holds just the names and the refresh button.
  const auto* ch = v.changes ? &*v.changes : nullptr;
  if (ch) {
    std::string base = shown_text(ch->base);
    // Shortens the base to its first eight characters, counted in UTF-8 characters and not bytes.
    // "0123456789ab" gives "01234567"; eight two-byte letters give a cut of 16. A shorter base is
    // kept whole.
    std::size_t cut = 0, chars = 0;
    while (cut < base.size() && chars < 8) {
      // Steps over the lead byte; the loop below then takes its continuation bytes, those of the
      // form 10xxxxxx, so the cut never splits a character.
      cut++;
      while (cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) cut++;
      chars++;
    }
    row.child(line(fmt::format("{} from {}", shown_text(ch->branch), base.substr(0, cut)), 0.75f, c.muted));
    // The worker's state as its row and graph card show it, from the
    // agents' list; the changes' own flag only until the list names it.
    std::string state = worker_state ? state_label(*worker_state) : ch->done ? "done" : "working";
    // The colour is chosen by the label's text, so a state counts as finished only if its label is
    // exactly "done".
    ui::Color badge = state == "done" ? c.success : c.accent;
    row.child(ui::div()
                  .id("diff-state")
                  .with([](ui::Style& s) { s.padding = {px(0), rems(0.5f), px(0), rems(0.5f)}; })
                  .rounded(6)
                  .border(1, badge)
                  .text_size(rems(0.75f))
                  .text_color(badge)
                  .child(ui::text(std::move(state))));
  }
  // An empty element that takes the spare width and so pushes the buttons to the right end.
  row.child(ui::div().grow());
  row.child(kit::Button("diff-refresh")
                .label("Refresh")
                .variant(kit::Variant::ghost)
                .size(kit::ButtonSize::xs)
                .on_click(on_view(view, [](DiffView& self, Cx& cx) { refresh_diff(self, cx); }))
                .render(app));
  // Offered only when a reader is known. The click goes through ask_worker with an empty question
  // and the reader flag set, so it shares the ask state, and the button is disabled while an ask
  // runs.
  if (ch && v.worktrees && !v.reader_pane.empty())
    row.child(kit::Button("diff-reader")
                  .label("Go to its reader")
                  .size(kit::ButtonSize::xs)
                  .disabled(asking(v.ask))
                  .tooltip(tip_builder("An agent is already reading this worktree. Go to its window."))
                  .on_click(on_view(view, [](DiffView& self, Cx& cx) { ask_worker(self, "", true, cx); }))
                  .render(app));
  if (ch) {
    // A non-empty fan name marks the worker as one of several. Merging then also closes the
    // others, so both the label and the tooltip change to say so.
    bool fan = !ch->fan.empty();
    row.child(kit::Button("diff-pick")
                  .label(v.merging ? "Merging…" : fan ? "Use this one" : "Merge")
                  .variant(kit::Variant::primary)
                  .size(kit::ButtonSize::xs)
                  .tooltip(tip_builder(fan ? "Merge this worker's branch into the coordinator's checkout, close the "
                                             "others in the fan and remove their worktrees. What it has not committed "
                                             "is committed first."
                                           : "Merge this worker's branch into the coordinator's checkout. What it has "
                                             "not committed is committed first."))
                  .on_click(on_view(view, [](DiffView& self, Cx& cx) { merge_worker(self, cx); }))
                  .render(app));
  }
  return row;
}

// The field and button for a question about the worktree, with the hint and the state of the last
// ask below. The field is an entity held by the view, so what was typed stays from frame to frame.
ui::Element ask_box(const DiffView& v, const DiffViewEntity& view, ui::AppWindow& window, const Colors& c) {
  ui::App& app = window.app();
  // True from the click until the question is typed or has failed, which blocks a second ask in
  // between.
  bool busy = asking(v.ask);
  auto box = ui::div().id("diff-ask-box").flex_col().gap(4);
  box.child(ui::div()
                .flex_row()
                .items(ui::Align::center)
                .gap(8)
                .child(ui::div().grow().shrink(1).min_w(px(0)).child(
                    kit::TextInput::render(v.field, window, "diff-ask-field")))
                .child(kit::Button("diff-ask")
                           .label(busy ? "Asking…" : v.reader_pane.empty() ? "Ask" : "Ask there")
                           .variant(kit::Variant::primary)
                           .size(kit::ButtonSize::xs)
                           .disabled(busy)
                           .on_click(on_view(view, [](DiffView& self, Cx& cx) { ask_from_field(self, cx); }))
                           .render(app)));
  box.child(line(ask_hint(v.reader_pane, v.agent_kind), 0.75f, c.faint).id("diff-ask-hint"));
  // There is no line while idle. A failure uses the error colour; progress and success stay muted.
  if (auto status = ask_status_line(v.ask))
    box.child(line(*status, 0.75f, std::holds_alternative<ask::Failed>(v.ask) ? c.error : c.muted)
                  .id("diff-ask-status"));
  return box;
}

// One clickable chip per member of the fan, with the shown one marked. It reads v.changes without
// a check, so the caller must have made sure that changes are present.
ui::Element fan_section(const DiffView& v, const DiffViewEntity& view, const Colors& c) {
  const auto& ch = *v.changes;
  auto chips = ui::div().flex_row().flex_wrap().gap(8);
  for (const auto& m : ch.members) {
    // The mark follows the pane the view is on, so it moves when select_member changes that pane.
    bool current = m.id == v.pane;
    std::string stat = m.stat.empty() ? "no changes" : shown_text(m.stat);
    if (m.dirty) stat += " · not committed";
    auto chip = ui::div()
                    .id("fan-" + m.id)
                    .flex_col()
                    .gap(2)
                    .with([](ui::Style& s) { s.padding = {rems(0.5f), rems(0.75f), rems(0.5f), rems(0.75f)}; })
                    .rounded(6)
                    .border(1, current ? c.accent : c.border)
                    .cursor(ui::CursorShape::hand)
                    .hover([bg = c.hover](ui::Style& s) { s.background = bg; })
                    .on_click([w = view.downgrade(), id = m.id](const ui::MouseEvent&, ui::EventContext& ecx) {
                      // The id is captured as a copy, because m refers into the changes held by
                      // the view and a later read can replace those before the click.
                      w.update(ecx.app, [&](DiffView& self, Cx& cx) { select_member(self, id, cx); });
                    });
    // Set after the chip is built because it applies to the current one only; the tint is a tenth
    // of the accent's strength.
    if (current) (void)std::move(chip).bg(alpha(c.accent, 0.1f));
    chip.child(ui::div()
                   .flex_row()
                   .items(ui::Align::center)
                   .gap(8)
                   .child(line(shown_text(m.name), 0.875f, c.text))
                   .child(line(fmt::format("{} · {}", shown_text(m.agent), shown_text(m.id)), 0.75f, c.faint))
                   .child(ui::div().size(px(7), px(7)).rounded(3.5f).bg(c.hover)));
    chip.child(line(std::move(stat), 0.75f, c.muted));
    chips.child(std::move(chip));
  }
  return ui::div().flex_col().gap(4).child(line("FAN · " + upper(shown_text(ch.fan)), 0.75f, c.faint)).child(std::move(chips));
}

// A line of the diff as the box shows it: its colours by kind, blank lines
// held open by a space.
ui::Element diff_line(std::string_view l, const Colors& c) {
  // Lines do not wrap, so each line of the diff takes one line of the box however long it is.
  auto e = ui::div().with([](ui::Style& s) { s.padding = {px(0), rems(0.25f), px(0), rems(0.25f)}; }).no_wrap();
  switch (diff_line_kind(l)) {
    case DiffLine::header:
      (void)std::move(e).text_color(c.text).with([](ui::Style& s) {
        s.text.weight = 600;
        s.margin.top = rems(0.5f);
      });
      break;
    case DiffLine::hunk: (void)std::move(e).text_color(c.accent); break;
    // The fill is a faint tint of the text's own colour, which keeps the text readable on it.
    case DiffLine::added: (void)std::move(e).text_color(c.success).bg(alpha(c.success, 0.08f)); break;
    case DiffLine::removed: (void)std::move(e).text_color(c.error).bg(alpha(c.error, 0.08f)); break;
    case DiffLine::context: (void)std::move(e).text_color(c.muted); break;
  }
  return std::move(e).child(ui::text(l.empty() ? std::string(" ") : shown_text(l)));
}

// A slice of the diff's box: its sides, and its top or bottom edge with
// the box's padding and round corners.
ui::Element box_slice(ui::App& app, const Colors& c, bool top, bool bottom) {
  return mono_box(app, c).with([top, bottom](ui::Style& s) {
    // The order is top, right, bottom, left, so the sides are always drawn and the other two only
    // at the ends.
    s.border = {top ? 1.0f : 0, 1, bottom ? 1.0f : 0, 1};
    s.radii = {top ? 6.0f : 0, top ? 6.0f : 0, bottom ? 6.0f : 0, bottom ? 6.0f : 0};
    // Padding between two slices would show as a gap between lines, so it stays only at the outer
    // ends.
    if (!top) s.padding.top = px(0);
    if (!bottom) s.padding.bottom = px(0);
  });
}

}  // namespace

// Builds the head from the view's state, brings the kept rows up to date with the diff, and
// returns a list that asks for rows by index. It runs for each frame, so work that grows with the
// diff's length is done only when an answer may have changed it.
ui::Element render_diff_view(const DiffViewEntity& view, ui::AppWindow& window,
                             const std::optional<std::string>& worker_state) {
  ui::App& app = window.app();
  const DiffView& v = view.read(app);
  Colors c = colors(app);
  // The view is one list of rows: everything above the diff, then each of
  // the diff's lines, so that of a diff of thousands only those in view are
  // built.
  auto head = ui::div().flex_col().gap(12).with([](ui::Style& s) { s.padding.top = rems(1.25f); });
  head.child(header(v, view, app, c, worker_state));
  // Asking needs a worktree to read, so the box waits for changes and for v.worktrees.
  if (v.changes && v.worktrees) head.child(ask_box(v, view, window, c));
  if (v.notice)
    head.child(line(v.notice->text, 0.875f, v.notice->kind == NoticeKind::success ? c.success : c.error)
                   .id("diff-notice"));
  // The error does not hide changes the view still holds; both are drawn when both are present.
  if (v.load_error) head.child(line(*v.load_error, 0.875f, c.muted).id("diff-error"));
  const core::orch::WorkerChanges* ch = v.changes ? &*v.changes : nullptr;
  if (!ch) {
    // Before the first answer the view says it is reading, unless an error already explains why
    // nothing is there.
    if (!v.load_error) head.child(line("Reading…", 0.875f, c.muted));
  } else {
    if (!ch->members.empty()) head.child(fan_section(v, view, c));
    if (!ch->summary.empty()) head.child(line(shown_text(ch->summary), 0.875f, c.muted));
    // A status of nothing but white space counts as no uncommitted files, so no empty box is
    // drawn.
    if (!blank(ch->status)) {
      auto box = mono_box(app, c).id("diff-status");
      box.child(line("Not committed", 0.75f, c.faint));
      for (std::string_view l : split_lines(ch->status)) box.child(ui::div().text_color(c.warning).child(ui::text(shown_text(l))));
      head.child(std::move(box));
    }
    if (blank(ch->diff)) head.child(line("No changes from where it started.", 0.875f, c.muted));
  }
  // The rows live behind a pointer and outlast the frame, so they can be updated here although the
  // view is read as const.
  DiffRows& rows = *v.rows;
  // A truncated flag without a diff to show is ignored, so the note never stands without a box.
  bool shown = ch && !blank(ch->diff), truncated = shown && ch->truncated;
  // The set of rows changes on the first frame, when the note comes or goes, and when the box
  // does. This must be worked out before the next lines reset or fill rows.shown, or a box that
  // has just gone would not be noticed.
  bool anew = !rows.keyed || rows.truncated != truncated || rows.shown.has_value() != shown;
  // With no diff both the text and its lines are dropped, so the same diff coming back later is
  // split again.
  if (!shown) rows.shown.reset(), rows.lines.clear();
  else if (!rows.shown || (rows.checked != v.read_applied && *rows.shown != ch->diff)) {
    // Reached when nothing is kept yet, or when a newer answer brought another text. The long
    // comparison runs only after a new answer, and an equal text leaves the rows and their place
    // alone. The text is copied so that the kept one does not depend on the view's changes, which
    // the next answer may replace.
    rows.shown = ch->diff;
    // Split from the kept copy and not from ch->diff, so the lines match a text that lives as long
    // as they do. At most kDiffLines are taken.
    rows.lines = split_lines(*rows.shown, kDiffLines);
    anew = true;
  }
  // Noted even when the text was equal, so the frames until the next answer skip the comparison.
  rows.checked = v.read_applied;
  // Rows: the head, then the box's top edge, its lines, the note that the
  // diff goes on, its bottom edge, and the view's end. Keyed by the lines'
  // texts, so a refresh that changes a few keeps the place of the rest.
  if (anew) {
    // A truncated diff of the lines a and b gives head, top, a, b, more, bottom, end: seven rows.
    // Without a diff there are just head and end. render_row reads the index by this same order,
    // so the two must be changed together.
    std::vector<std::string> keys{"head"};
    if (shown) {
      keys.push_back("top");
      // Equal lines, such as several blank ones, give equal keys here.
      for (std::string_view l : rows.lines) keys.emplace_back(l);
      if (truncated) keys.push_back("more");
      keys.push_back("bottom");
    }
    keys.push_back("end");
    rows.list.set(std::move(keys));
    rows.keyed = true;
    rows.truncated = truncated;
  }
  std::size_t count = rows.list.count();
  // The closure refers to app and to the kept rows, so both must outlive the list's use of it. The
  // head sits behind a shared pointer, so copying the closure does not copy the element.
  auto render_row = [&app, c, &rows, count, shown, truncated,
                     head = std::make_shared<ui::Element>(std::move(head))](std::size_t i) -> std::optional<ui::Element> {
    // Returns a copy and not a move, so row 0 can be built again from the same closure.
    if (i == 0) return *head;
    // The end: below the box the column's gap and an 8px spacer, then the
    // view's padding.
    if (i + 1 == count)
      return ui::div().with([shown](ui::Style& s) {
        s.padding.top = px(shown ? 12 + 8 : 0);
        s.padding.bottom = rems(1.25f);
      });
    // Reached only with a diff. Without one the count is 2 and row 1 was already returned as the
    // end, so this test has to come after that one.
    if (i == 1)
      return ui::div().flex_col().with([](ui::Style& s) { s.padding.top = px(12); }).child(
          box_slice(app, c, true, false).id("diff-lines"));
    std::size_t at = i - 2;
    if (at < rows.lines.size()) return box_slice(app, c, false, false).child(diff_line(rows.lines[at], c));
    if (truncated && at == rows.lines.size())
      return box_slice(app, c, false, false).child(
          line("The diff is longer than this: kelm worker diff shows all of it.", 0.75f, c.faint)
              .with([](ui::Style& s) { s.padding.top = rems(0.5f); }));
    // What is left is the bottom edge, since the last row was handled above.
    return box_slice(app, c, false, true);
  };
  // The side padding belongs to the list, while the top and bottom padding belong to the first and
  // last rows and so scroll with them.
  return ui::list(window, "diff", rows.list.state(), std::move(render_row))
      .track_focus(v.focus)
      .size(ui::pct(100), ui::pct(100))
      .with([](ui::Style& s) { s.padding.left = s.padding.right = rems(1.25f); });
}

}  // namespace varlith::diff
