/*
 * Turns a CiState, which it only reads, into the elements of the CI strip: one row, and under it,
 * when the settings say the board is open, a list whose lines are built on demand. Closed, the row
 * shows as many workflow chips as a character budget drawn from the window's width allows; open,
 * it shows the repository, the branch and a link. Names and addresses from the board pass through
 * clean_label before they are drawn. Clicks leave through the callbacks in CiStripActions, and the
 * row tests its own before calling them.
 */
#include "desktop/app/views/ci/strip.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/ci/status_icon.hpp"
#include "desktop/core/ci.hpp"

namespace varlith::ci_board {

namespace kc = varlith::core;

namespace {

ui::Color c(Hsla h) { return color_of(h); }

// An address refused is said once, not at every frame that draws it.
void warn_unsafe_link(const std::string& url) {
  // Shared by all calls, hence the lock. Only the latest address is remembered: A, A, B logs
  // twice, and A after B is logged again.
  static std::mutex lock;
  static std::string last;
  std::lock_guard g(lock);
  if (last == url) return;
  last = url;
  log_warn(kCiTarget, fmt::format("ci: not a link to open: {}", clean_label(url)));
}

ui::Element line_text(std::string s, Hsla color) {
  return ui::text(std::move(s)).text_color(c(color)).no_wrap();
}

// One chip of the closed row: the workflow's icon and title, then a piece for each entry of
// row.jobs. A workflow without a run gets the neutral dot.
ui::Element summary_item(const kc::WorkflowRow& row, const ci::Workflow& w, const Palette& p, Instant now) {
  kc::CiCheckState state = w.run ? kc::ci_check_state(w.run->status, w.run->conclusion) : kc::CiCheckState::Neutral;
  ui::Element group = ui::div().flex_row().items(ui::Align::center).gap(8).shrink(0);
  group.child(ci_status_icon(state, fmt::format("ci-f-{}", row.index), p, now));
  group.child(line_text(clean_label(row.title), p.text));
  for (std::size_t k = 0; k < row.jobs.size(); k++) {
    ui::Element piece = ui::div().flex_row().items(ui::Align::center).gap(5);
    // The id must be unique and the same from frame to frame, since a spinner's start is kept by
    // it. Workflow 2 has the icon ci-f-2 and its first piece ci-f-2-0.
    std::string id = fmt::format("ci-f-{}-{}", row.index, k);
    if (auto* job = std::get_if<kc::job_row::Job>(&row.jobs[k])) {
      piece.child(ci_status_icon(job->state, id, p, now));
      piece.child(line_text(clean_label(job->name), p.text));
      if (job->progress) piece.child(line_text(*job->progress, p.muted_text));
    } else {
      // A folded piece stands for several jobs in one state, with a count in place of a name.
      auto& folded = std::get<kc::job_row::Folded>(row.jobs[k]);
      piece.child(ci_status_icon(folded.state, id, p, now));
      piece.child(line_text(folded.count, p.text));
    }
    group.child(std::move(piece));
  }
  return group;
}

}  // namespace

// How many characters of chips fit in the closed row, at 6.5 px each. A width of 1000 with a
// sidebar of 280 leaves 650 px after the fixed 70, so 100 characters.
std::size_t ci_strip_budget(float width, bool sidebar_shown, float sidebar_width) {
  double room = double(width) - (sidebar_shown ? double(sidebar_width) : 0.0) - 70.0;
  // NaN is tested by name because it compares false with 0 and would otherwise reach the cast to
  // an integer, which is undefined for it. An infinite width passes and saturates below.
  if (std::isnan(room) || room <= 0) return 0;
  double chars = std::floor(room / 6.5);
  // A budget past any line's length saturates.
  return chars >= 1e6 ? std::size_t(1000000) : std::size_t(chars);
}

std::optional<ui::Element> render_ci_strip(const CiState& s, const kc::state::Settings& settings, BoardList list,
                                           float width, float sidebar_width, const Palette& p, Instant now,
                                           CiStripActions actions, std::int64_t wall_now) {
  // No strip at all when the setting is off or the board is not one of GitHub's. Past this line
  // s.board is set, and the code below relies on it.
  if (!settings.ciBoard || !is_github_board(s.board ? &*s.board : nullptr)) return std::nullopt;
  const ci::Board& b = *s.board;
  bool open = settings.ciBoardOpen;
  ui::Element row = ui::div()
                        .id("ci-row")
                        .h(ui::px(25))
                        .flex_row()
                        .items(ui::Align::center)
                        .gap(10)
                        .overflow_hidden()
                        .text_size(ui::px(11))
                        .with([](ui::Style& st) {
                          st.padding.left = ui::px(10);
                          st.padding.right = ui::px(4);
                        });
  row.child(ui::text("CI").no_wrap().with([](ui::Style& st) { st.text.weight = 600; }));
  if (open) {
    std::string summary = clean_label(b.repo);
    // Repository and branch are joined by a dot only when both have text; if one is empty, the
    // other stands alone.
    if (std::string branch = clean_label(b.branch); !branch.empty())
      summary = summary.empty() ? branch : summary + " · " + branch;
    // Takes the free width and may shrink to nothing, so a long name is cut with an ellipsis
    // before the link and the toggle lose their place.
    row.child(ui::text(std::move(summary)).text_color(c(p.text)).ellipsis().grow(1).shrink(1).min_w(ui::px(0)));
    if (!b.url.empty()) {
      // A refused address is still shown, but as muted text without a click.
      if (ci_link_safe(b.url)) {
        row.child(ui::text("Open on GitHub")
                      .id("ci-gh")
                      .no_wrap()
                      .text_color(c(p.accent))
                      .cursor(ui::CursorShape::hand)
                      .on_click([open_link = actions.open_link, url = b.url](const ui::MouseEvent&, ui::EventContext& cx) {
                        if (open_link) open_link(url, cx);
                      }));
      } else {
        warn_unsafe_link(b.url);
        row.child(line_text(clean_label(b.url), p.muted_text));
      }
    }
  } else {
    // The chips take the free width, so the toggle keeps the right end.
    ui::Element chips = ui::div().flex_row().items(ui::Align::center).gap(14).grow(1).min_w(ui::px(0)).overflow_hidden();
    if (!b.pushed) chips.child(line_text("Not pushed yet", p.muted_text).shrink(0));
    // The sidebar counts as shown when its width is above 0. The rows that come back carry an
    // index into b.workflows, and hidden counts the ones left out.
    auto rows = kc::ci_workflow_rows(b, ci_strip_budget(width, sidebar_width > 0, sidebar_width));
    for (auto& r : rows.rows) chips.child(summary_item(r, b.workflows[r.index], p, now));
    if (rows.hidden > 0) chips.child(line_text(fmt::format("+{}", rows.hidden), p.muted_text));
    row.child(std::move(chips));
    if (auto note = ci_notice_text(s, now)) row.child(line_text(clean_label(*note), contrast_color(p, p.error, 4.5f)));
    // Closed, the whole row opens the board.
    row.on_click([chip = actions.chip](const ui::MouseEvent&, ui::EventContext& cx) {
      if (chip) chip(cx);
    });
  }
  // The toggle stands last, at the row's right end.
  row.child(ui::div()
                .id("ci-toggle")
                .size(ui::px(22), ui::px(20))
                .shrink(0)
                .rounded(4)
                .flex_row()
                .justify(ui::Justify::center)
                .items(ui::Align::center)
                .text_size(ui::px(10))
                .cursor(ui::CursorShape::hand)
                .hover([hover = c(p.hover)](ui::Style& st) { st.background = hover; })
                .tooltip(tip_builder(open ? "Hide the CI board" : "Show the CI board"))
                .on_click([toggle = actions.toggle](const ui::MouseEvent&, ui::EventContext& cx) {
                  // The closed row has a click handler of its own; without this stop, a click on
                  // the toggle would run the chip action as well.
                  cx.stop_propagation();
                  if (toggle) toggle(cx);
                })
                .child(ui::text(open ? "▼" : "▲")));
  ui::Element strip = ui::div().id("ci-strip").flex_col().shrink(0).child(std::move(row));
  if (open) {
    // One list of lines, so that of a board of a thousand jobs only those in
    // view are built; its padding is a line above and one below.
    BoardRows rows;
    rows.push_back({"top", kNoWorkflow, [] { return ui::div().h(ui::px(2)); }});
    // The board of several checkouts is drawn only when a mark is set and the overview holds more
    // than this pane's own; otherwise the list has the lines of this one board.
    BoardRows lines = s.board_mark != 0 && s.overview && kc::ci_overview_has_more(*s.overview, s.pane, b.root)
                          ? ci_board_rows(s, b, wall_now, p, now, actions.board)
                          : ci_list_rows(s, b, false, wall_now, p, now, actions.board, 0);
    for (auto& r : lines) rows.push_back(std::move(r));
    // The line's builder runs later, when the list asks for it: it owns its copy of the note but
    // refers to p, which must live that long.
    if (auto note = ci_notice_text(s, now))
      rows.push_back({"notice", kNoWorkflow, [note = *note, &p] {
                        return ui::div()
                            .with([](ui::Style& st) {
                              st.padding.left = st.padding.right = ui::px(10);
                              st.padding.top = st.padding.bottom = ui::px(4);
                            })
                            .child(ui::text(clean_label(note)).text_color(c(contrast_color(p, p.error, 4.5f))));
                      }});
    rows.push_back({"end", kNoWorkflow, [] { return ui::div().h(ui::px(6)); }});
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (auto& r : rows) keys.push_back(r.key);
    // The list asks for lines by index, so the keys must match rows in order and number. They are
    // copied out before rows moves into the closure below.
    list.rows.set(std::move(keys));
    auto render_row = [rows = std::move(rows)](std::size_t i) -> std::optional<ui::Element> { return rows[i].build(); };
    // The board grows with its lines up to 220 px. The minimum height of 0 lets the list shrink to
    // that limit instead of spilling over it.
    strip.child(ui::div()
                    .id("ci-board")
                    .flex_col()
                    .max_h(ui::px(220))
                    .text_size(ui::px(12))
                    .text_color(c(p.muted_text))
                    .child(ui::list(list.window, "ci-list", list.rows.state(), std::move(render_row))
                               .grow(1)
                               .shrink(1)
                               .min_h(ui::px(0))));
  }
  return strip;
}

}  // namespace varlith::ci_board
