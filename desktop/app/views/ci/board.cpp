/*
 * Lays out the CI board as a flat list of rows, each with a key, a workflow index and a closure
 * that makes its element on demand. ci_list_rows does this for one board, and ci_board_rows puts
 * those lists under the checkouts of the overview, choosing which one is unfolded. The closures
 * refer to the state, board, palette and actions passed in, so these must outlive the rows and
 * stay unchanged until they are built. The two render functions build every row at once. Nothing
 * here changes the state; clicks go out through CiBoardActions.
 */
#include "desktop/app/views/ci/board.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/ci/status_icon.hpp"
#include "desktop/core/ci.hpp"

namespace varlith::ci_board {

namespace kc = varlith::core;

namespace {

ui::Color paint(Hsla h) { return color_of(h); }

// Stays at the end of the range instead of overflowing, which would be undefined for signed
// numbers. Taking away a negative b can only overflow upwards, so max minus -1 gives max; a
// positive b can only overflow downwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                        : std::numeric_limits<std::int64_t>::min();
  return out;
}

ui::Element label(std::string s, Hsla color) { return ui::text(std::move(s)).text_color(paint(color)).no_wrap(); }

ui::Element row() {
  return ui::div().flex_row().w(ui::pct(100)).min_h(ui::px(22)).items(ui::Align::center).gap(8).with(
      [](ui::Style& st) {
        st.padding.left = ui::px(10);
        st.padding.right = ui::px(10);
      });
}

ui::Element indented(ui::Element e, float left) {
  // Sets the left padding instead of adding to it: a row() put through here with 26 starts at 26,
  // not at 36.
  return std::move(e).with([left](ui::Style& st) { st.padding.left = ui::px(left); });
}

// Nearly transparent white or black, so it tints whatever lies below it.
Hsla highlight(const Palette& p) { return p.dark ? Hsla{0, 0, 1, 0.075f} : Hsla{0, 0, 0, 0.055f}; }

ui::Element pill(std::string text, Hsla background, Hsla color) {
  return ui::div()
      .shrink(0)
      .rounded(3)
      .bg(paint(background))
      .text_size(ui::px(11))
      .text_color(paint(color))
      .with([](ui::Style& st) {
        st.padding.left = ui::px(5);
        st.padding.right = ui::px(5);
      })
      .child(ui::text(std::move(text)).no_wrap());
}

// The run's age by its last update, or its creation; empty when neither parses.
std::string run_age(const ci::Run& r, std::int64_t wall_now) {
  auto t = kc::parse_utc_timestamp(r.updatedAt.empty() ? r.createdAt : r.updatedAt);
  return t ? kc::age_text(saturating_sub(wall_now, *t)) : std::string();
}

// Only the first label of a runner that is not hosted is shown. An empty result tells job_row to
// leave the pill out.
std::string runner_text(const ci::Job& j) {
  if (j.runner.kind == "hosted") return "GitHub";
  return j.runner.labels.empty() ? std::string() : clean_label(j.runner.labels.front());
}

ui::Element job_row(const CiState& s, const ci::Workflow& w, const ci::Job& j, std::uint64_t run, bool selected,
                    std::string_view prefix, std::size_t wi, std::size_t ji, std::int64_t wall_now, const Palette& p,
                    Instant now, const CiBoardActions& actions) {
  ui::Element r = indented(row(), 26)
                      .id(fmt::format("ci-job-{}{}-{}", prefix, wi, ji))
                      .cursor(ui::CursorShape::hand)
                      .hover([hover = paint(p.hover)](ui::Style& st) { st.background = hover; })
                      .tooltip(tip_builder(ci_job_tooltip(s, w, j, selected)))
                      .on_click([click = actions.job_click, j, w, run, selected](const ui::MouseEvent&,
                                                                                   ui::EventContext& cx) {
                        if (click) click(j, w, run, selected, cx);
                      });
  r.child(ci_status_icon(kc::ci_check_state(j.status, j.conclusion), fmt::format("ci-j-{}{}-{}", prefix, wi, ji), p,
                         now));
  r.child(label(clean_label(j.name), p.text).shrink(0));
  // Steps show only while the job runs and their total is known, as in "3/7 Build". A total of 0
  // leaves the text out.
  if (j.status == "in_progress" && j.step && j.step->of != 0) {
    std::string step = fmt::format("{}/{}", j.step->number, j.step->of);
    if (!j.step->name.empty()) step = fmt::format("{} {}", step, clean_label(j.step->name));
    // In a narrow row this text gives way: it may shrink to nothing and ends in an ellipsis, while
    // the name and duration keep their width.
    r.child(ui::text(std::move(step)).text_color(paint(p.faint_text)).ellipsis().shrink(1).min_w(ui::px(0)));
  }
  if (auto start = kc::parse_utc_timestamp(j.startedAt)) {
    // A job without a readable end is measured up to now, so its time grows with each build of the
    // row. Without a readable start no time is shown.
    auto end = kc::parse_utc_timestamp(j.completedAt);
    r.child(label(kc::duration_text(saturating_sub(end ? *end : wall_now, *start)), p.faint_text).shrink(0));
  }
  // The empty box takes up the free width and so pushes the runner pill to the right edge.
  r.child(ui::div().grow(1));
  if (std::string runner = runner_text(j); !runner.empty()) {
    // The highlight is translucent, so it is laid over the background first; the text colour is
    // then chosen against the colour really seen behind it.
    Hsla back = composite(highlight(p), p.background);
    Rgb3 text = mix_for_contrast(hsl_to_rgb(p.faint_text), hsl_to_rgb(p.text), hsl_to_rgb(back), 3.5f);
    r.child(pill(std::move(runner), back, rgb_to_hsl(text)));
  }
  return r;
}

}  // namespace

// Gives only the words; where a click leads is up to actions.job_click, so the two have to agree.
// A checkout selected through a remote says GitHub for each of its jobs, without asking for the
// job's link.
std::string ci_job_tooltip(const CiState& s, const ci::Workflow& w, const ci::Job& j, bool selected) {
  if (selected && s.subject && s.subject->remote) return "Open on GitHub";
  return kc::ci_job_link(w, j, false) ? "Open on GitHub" : "Open the log window";
}

namespace {

// A line of the list: inside a checkout's rows `indent` further in, and the
// first of a workflow after another a little apart from it.
ui::Element line(ui::Element e, float indent, bool apart) {
  // With nothing to add, the element goes back without a box around it.
  if (indent == 0 && !apart) return e;
  ui::Element box = ui::div().flex_col().w(ui::pct(100));
  // The indent goes on an outer box, so it adds to the row's own padding: a job row at 26 inside
  // an indent of 16 starts at 42.
  if (indent != 0) box = indented(std::move(box), indent);
  if (apart) box.with([](ui::Style& st) { st.margin.top = ui::px(4); });
  return std::move(box).child(std::move(e));
}

}  // namespace

BoardRows ci_list_rows(const CiState& s, const ci::Board& board, bool selected, std::int64_t wall_now,
                       const Palette& p, Instant now, const CiBoardActions& actions, float indent) {
  BoardRows out;
  // Goes in front of each key and element id, so "j0-2" of the focused board and "oj0-2" of the
  // selected checkout stay two different rows.
  std::string prefix = selected ? "o" : "";
  auto add = [&](std::string key, std::size_t wi, bool apart, std::function<ui::Element()> build) {
    // The indent and gap are applied inside the closure, so making the list costs no elements;
    // they come into being when build is called.
    out.push_back({prefix + key, wi, [indent, apart, build = std::move(build)] { return line(build(), indent, apart); }});
  };
  // This row belongs to no workflow, and the workflows, if there are any, still follow it.
  if (!board.pushed) add("not-pushed", kNoWorkflow, false, [&p] { return row().child(label("Not pushed yet", p.faint_text)); });
  const RunJobs& fold = s.ci_run_jobs.of(selected);
  for (std::size_t wi = 0; wi < board.workflows.size(); wi++) {
    const ci::Workflow& w = board.workflows[wi];
    bool apart = wi > 0;
    if (!w.run) {
      // A workflow that has never run gets this one line and no job rows.
      add(fmt::format("w{}", wi), wi, apart,
          [&w, &p] { return row().child(label(clean_label(w.name), p.text)).child(label("No run", p.faint_text)); });
      continue;
    }
    const ci::Run& run = *w.run;
    add(fmt::format("h{}", wi), wi, apart, [&p, &w, &run, &actions, prefix, wi, wall_now, now, selected] {
      ui::Element head = row().id(fmt::format("ci-head-{}{}", prefix, wi));
      head.child(ci_status_icon(kc::ci_check_state(run.status, run.conclusion), fmt::format("ci-h-{}{}", prefix, wi),
                                p, now));
      head.child(label(clean_label(w.name), p.text));
      head.child(label(fmt::format("#{}", run.number), p.faint_text));
      head.child(label(run_age(run, wall_now), p.faint_text));
      // Only a run that did not bring its jobs along reacts to clicks. The test is on the run
      // itself, not on the fold map, so the head stays clickable after its jobs have been loaded
      // into the map.
      if (!run.jobs)
        head
                   .cursor(ui::CursorShape::hand)
                   .hover([hover = paint(p.hover)](ui::Style& st) { st.background = hover; })
                   .on_click([click = actions.run_row, id = run.id, selected](const ui::MouseEvent&,
                                                                               ui::EventContext& cx) {
                     if (click) click(id, selected, cx);
                   });
      return head;
    });
    // Jobs that came with the run are used first. Otherwise the fold map decides by run id: no
    // entry shows only the head, an entry without a value shows "Loading…", and an entry with a
    // value shows its jobs.
    const std::vector<ci::Job>* jobs = nullptr;
    if (run.jobs) jobs = &*run.jobs;
    else if (auto it = fold.find(run.id); it != fold.end()) {
      if (it->second) jobs = &*it->second;
      else add(fmt::format("l{}", wi), wi, false, [&p] { return indented(row(), 26).child(label("Loading…", p.faint_text)); });
    }
    if (jobs)
      for (std::size_t ji = 0; ji < jobs->size(); ji++)
        add(fmt::format("j{}-{}", wi, ji), wi, false, [&s, &p, &w, &run, &actions, jobs, prefix, wi, ji, wall_now, now, selected] {
          return job_row(s, w, (*jobs)[ji], run.id, selected, prefix, wi, ji, wall_now, p, now, actions);
        });
  }
  return out;
}

// Gathers the rows of a workflow in one column element, relying on ci_list_rows to give them one
// after another. "Not pushed yet", a head with two jobs and a second head make three elements.
std::vector<ui::Element> render_ci_list(const CiState& s, const ci::Board& board, bool selected,
                                        std::int64_t wall_now, const Palette& p, Instant now,
                                        const CiBoardActions& actions) {
  std::vector<ui::Element> out;
  std::size_t at = kNoWorkflow;
  for (auto& r : ci_list_rows(s, board, selected, wall_now, p, now, actions, 0)) {
    if (r.workflow == kNoWorkflow) {
      out.push_back(r.build());
      continue;
    }
    // The index starts at kNoWorkflow, so the first workflow row always opens a column before
    // anything is added to out.back().
    if (r.workflow != at || out.empty()) out.push_back(ui::div().flex_col().w(ui::pct(100)));
    at = r.workflow;
    out.back().child(r.build());
  }
  return out;
}

namespace {

// The group is the pane's own when the pane works in it by "cwd" and its root is that of the
// focused board. While the focused board has no root yet, the working directory alone decides. An
// upstream group is never the pane's own.
bool is_own(const ci::Group& g, std::string_view pane, const ci::Board& focused) {
  if (pane.empty() || !g.upstreamOf.empty()) return false;
  bool works_in = std::any_of(g.owners.begin(), g.owners.end(),
                              [&](const ci::Owner& o) { return o.pane == pane && o.how == "cwd"; });
  return works_in && (focused.root.empty() || focused.root == g.board.root);
}

bool upstream_remote(const ci::Group& g) { return !g.upstreamOf.empty() && !g.remote.empty(); }

bool matches(const CiSubject& sel, const ci::Group& g) {
  if (sel.pane != g.pane || sel.root != g.board.root) return false;
  // The remote has to agree as well, so a checkout and an upstream group with the same pane and
  // root are not both taken as selected.
  return upstream_remote(g) ? sel.remote == g.remote : !sel.remote;
}

void append(BoardRows& into, BoardRows rows) {
  for (auto& r : rows) into.push_back(std::move(r));
}

}  // namespace

BoardRows ci_board_rows(const CiState& s, const ci::Board& focused, std::int64_t wall_now, const Palette& p,
                        Instant now, const CiBoardActions& actions) {
  // Without an overview there are no checkouts to list, so the focused board stands alone.
  if (!s.overview) return ci_list_rows(s, focused, false, wall_now, p, now, actions, 0);
  BoardRows out;
  auto add = [&](std::string key, std::function<ui::Element()> build) {
    out.push_back({std::move(key), kNoWorkflow, std::move(build)});
  };
  const ci::Boards& ov = *s.overview;
  bool any_own = false;
  if (!ov.groups.empty() && !s.pane.empty())
    any_own = std::any_of(ov.groups.begin(), ov.groups.end(),
                          [&](const ci::Group& g) { return is_own(g, s.pane, focused); });
  // The focused board goes on top only when no group below is the pane's own. Otherwise it belongs
  // under that group, and this test keeps it from showing in both places. A selected checkout
  // takes its place altogether.
  if (!any_own && !s.subject) append(out, ci_list_rows(s, focused, false, wall_now, p, now, actions, 0));
  add("checkouts", [&p] {
    return row().child(label("This run's checkouts", p.faint_text).text_size(ui::px(11)).with([](ui::Style& st) {
      st.text.weight = 600;
    }));
  });
  for (std::size_t i = 0; i < ov.groups.size(); i++) {
    const ci::Group& g = ov.groups[i];
    bool own = is_own(g, s.pane, focused), up = upstream_remote(g);
    // A selection alone decides what is unfolded, so the pane's own checkout closes when another
    // is chosen. With no selection the own one is open unless the user folded it.
    bool expanded = s.subject ? matches(*s.subject, g) : own && !s.ci_current_folded;
    // The loop's index and flags are captured by value because they are gone when the row is
    // built; the group is captured by reference because it lives in the overview.
    add(fmt::format("g{}", i), [&g, &p, &actions, i, own, up, expanded, wall_now, now] {
      std::string note = kc::ci_group_note(g.board.state, g.board.provider, g.detail);
      auto current = kc::ci_group_run(g);
      // A note means the board has something to say other than a run's outcome, so the icon stays
      // neutral even if a run is there.
      kc::CiCheckState state = !note.empty() || !current
                                   ? kc::CiCheckState::Neutral
                                   : kc::ci_check_state(current->second->status, current->second->conclusion);
      Hsla hl = highlight(p);
      ui::Element r = row().id(fmt::format("ci-group-{}", i)).text_color(paint(p.text));
      if (up) r = indented(std::move(r), 26);
      if (own) r.bg(paint(hl));
      if (g.stale) r.opacity(0.55f);
      r.child(ci_status_icon(state, fmt::format("ci-g-{}", i), p, now));
      if (up) r.child(pill(clean_label(g.remote), hl, p.text));
      else r.child(label(clean_label(kc::ci_group_title(g)), p.text).shrink(0));
      if (!g.board.branch.empty()) r.child(label(clean_label(g.board.branch), p.faint_text).shrink(0));
      if (own) r.child(pill("here", p.hover, p.text));
      // The note comes before everything else. Without one, a pushed branch shows its current run
      // or "No run", and a branch that is not pushed says so.
      if (!note.empty()) {
        r.child(ui::text(clean_label(note)).text_color(paint(p.faint_text)).ellipsis().shrink(1).min_w(ui::px(0)));
      } else if (g.board.pushed) {
        if (!current) r.child(label("No run", p.faint_text).shrink(0));
        else {
          r.child(label(clean_label(current->first->name), p.faint_text).shrink(0));
          if (current->second->number != 0)
            r.child(label(fmt::format("#{}", current->second->number), p.faint_text).shrink(0));
          r.child(label(run_age(*current->second, wall_now), p.faint_text).shrink(0));
        }
      } else {
        r.child(label("Not pushed yet", p.faint_text).shrink(0));
      }
      if (std::string owners = kc::ci_owner_names(g); !owners.empty()) {
        r.child(ui::div().grow(1));
        r.child(ui::text(clean_label(owners)).text_color(paint(p.faint_text)).ellipsis().max_w(ui::px(220)).shrink(1));
      }
      std::string tip = up ? g.board.repo : kc::ci_owner_lines(g);
      if (!tip.empty()) r.tooltip(tip_builder(std::move(tip)));
      // The own checkout can always be clicked. Another needs a good GitHub board and a pane and
      // root, since those two are what the selection is made of.
      bool clickable = own || (g.board.state == "ok" && g.board.provider == "github" && !g.pane.empty() &&
                               !g.board.root.empty());
      if (clickable) {
        // The remote is set for upstream groups only, the same rule by which matches() later finds
        // this group again.
        CiSubject subject{g.pane, g.board.root, up ? std::optional<std::string>(g.remote) : std::nullopt};
        r
                .cursor(ui::CursorShape::hand)
                .hover([hover = paint(p.hover)](ui::Style& st) { st.background = hover; })
                .on_click([click = actions.group_header, subject, own, expanded](const ui::MouseEvent&,
                                                                                ui::EventContext& cx) {
                  if (click) click(subject, own, expanded, cx);
                });
      }
      return r;
    });
    if (!expanded) continue;
    // The unfolded checkout's rows, each as far in as the checkout's own.
    float in = up ? 32 : 16;
    auto inner = [&](std::string key, std::function<ui::Element()> build) {
      add(fmt::format("g{}-{}", i, key), [in, build = std::move(build)] { return line(build(), in, false); });
    };
    // Without a selection only the own group can be unfolded, and it shows the focused board. The
    // branches after this one therefore run only for a selected group, whose board may still be
    // missing, may have only a note to show, or is listed with `selected` set.
    if (own && !s.subject) append(out, ci_list_rows(s, focused, false, wall_now, p, now, actions, in));
    else if (!s.subject_board) inner("loading", [&p] { return row().child(label("Loading…", p.faint_text)); });
    else if (s.subject_board->state != "ok" || s.subject_board->provider != "github")
      inner("note", [&p, &sb = *s.subject_board] {
        return row().child(label(clean_label(kc::ci_group_note(sb.state, sb.provider, "")), p.faint_text));
      });
    else append(out, ci_list_rows(s, *s.subject_board, true, wall_now, p, now, actions, in));
  }
  if (!ov.skipped.empty())
    add("skipped", [&p, &actions, &ov] {
      return row()
          .id("ci-skipped")
          .text_color(paint(p.faint_text))
          .cursor(ui::CursorShape::hand)
          .hover([hover = paint(p.hover)](ui::Style& st) { st.background = hover; })
          .on_click([click = actions.skipped](const ui::MouseEvent&, ui::EventContext& cx) {
            if (click) click(cx);
          })
          .child(ui::text(fmt::format("{} left out", ov.skipped.size())).no_wrap());
    });
  // Follows the line that counts them; with nothing skipped the loop adds no row, so the open flag
  // needs no further check.
  if (s.ci_left_out_open)
    for (std::size_t k = 0; k < ov.skipped.size(); k++)
      add(fmt::format("left-out{}", k), [&p, &sk = ov.skipped[k]] {
        return indented(row(), 26)
            .text_color(paint(p.faint_text))
            .child(label(clean_label(sk.name.empty() ? sk.pane : sk.name), p.text))
            .child(label(clean_label(sk.why), p.faint_text));
      });
  return out;
}

ui::Element render_ci_board(ui::Element list, const CiState& s, const ci::Board& focused, std::int64_t wall_now,
                            const Palette& p, Instant now, const CiBoardActions& actions) {
  // Without an overview the caller's list comes back as it was, so the focused board that
  // ci_board_rows gives in that case is not added here.
  if (!s.overview) return list;
  // Each row is built while the arguments its closure refers to are still alive, so nothing has to
  // be kept after the call.
  for (auto& r : ci_board_rows(s, focused, wall_now, p, now, actions)) list.child(r.build());
  return list;
}

}  // namespace varlith::ci_board
