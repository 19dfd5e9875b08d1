/*
 * Drives the CI board of a window: starts background reads, folds their answers into the board's
 * state and draws that state as a strip. Reads begin at the RefreshCiBoard event, through
 * tick_ci_board, and at clicks, which the strip's callbacks carry back to the board through weak
 * handles. A start function or a mark in the state goes first; run_ci_job then runs the read, and
 * its callback applies the answer. CiStrip arms its timers for spinners, elapsed times and the
 * notice as it renders, so a render starts them again once they have stopped.
 */
#include "desktop/app/views/ci/ci_view.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/changes.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/ci/status_icon.hpp"
#include "desktop/app/views/ci/strip.hpp"
#include "desktop/app/model/events.hpp"
#include "desktop/core/ci.hpp"

namespace varlith::ci_board {

namespace kc = varlith::core;
namespace events = varlith::workspace::events;

namespace {

// A notice's start and its age are both taken from this clock, so a window that brings its own
// moves them together.
Instant now_of(const CiBoard& b) { return b.now ? b.now() : std::chrono::steady_clock::now(); }
bool board_open(Cx& cx) { return settings(cx.app()).ciBoardOpen; }

// Only an https address with a host reaches the opener; anything else from
// GitHub's data is said and left alone.
bool open_ci_link(const std::string& url) {
  if (!ci_link_safe(url)) {
    log_warn(kCiTarget, fmt::format("ci: not a link to open: {}", clean_label(url)));
    return false;
  }
  // open_url answers with a text when it refuses, and with nothing when the address went through.
  if (auto refused = open_url(url)) {
    log_warn(kCiTarget, *refused);
    return false;
  }
  return true;
}

// A job that ends without an answer counts as the error "gone", so the mark
// its read set is cleared all the same.
template <class T, class F>
void run_ci_job(CiBoard& b, Cx& cx, kc::Task<kc::Result<T>> job, F apply) {
  // Dereferences b.services, so callers check it first. Both callbacks hold their own copy of
  // apply, which must therefore be copyable and callable as const: a mutable lambda does not
  // compile here.
  api::run_job_or_dropped(
      *b.services, cx.app(), cx.weak_entity(), std::move(job),
      [apply](CiBoard& self, kc::Result<T> r, Cx& c) { apply(self, std::move(r), c); },
      [apply](CiBoard& self, Cx& c) { apply(self, kc::Result<T>(kc::fail("gone")), c); });
}

}  // namespace

void refresh_ci_board(CiBoard& b, Cx& cx) {
  if (!b.services) return;
  // No pane means no read is to start now. A pane must imply that state.target is set, since the
  // connector is looked up from it unchecked.
  auto pane = start_list_read(b.state, board_open(cx), now_of(b));
  if (!pane) return;
  run_ci_job(b, cx, kc::ci_boards_job(b.services->connector_for(*b.state.target), *pane),
               [pane = *pane](CiBoard& self, kc::Result<ci::Boards> r, Cx& c) {
                 if (apply_ci_overview(self.state, pane, std::move(r)).redraw) c.notify();
               });
}

void refresh_ci_boards(CiBoard& b, Cx& cx) {
  if (!b.services) return;
  auto read = start_group_read(b.state, board_open(cx), now_of(b));
  if (!read) return;
  // Built from the request rather than from state.subject, so the answer is matched to the
  // checkout that was asked for even if another is chosen while the read runs.
  CiSubject subject{read->request.pane, read->request.root.value_or(""), read->request.remote};
  run_ci_job(b, cx,
               kc::ci_board_job(b.services->connector_for(*b.state.target), read->request, read->runs),
               [subject](CiBoard& self, kc::Result<kc::CiBoardRead> r, Cx& c) {
                 if (apply_ci_group_board(self.state, subject, std::move(r), now_of(self)).redraw) c.notify();
               });
}

void tick_ci_board(CiBoard& b, Cx& cx) {
  if (!b.services) return;
  // The setting and the focused view gate only this first read; the two refreshes at the end run
  // regardless and leave it to their start functions whether a read is due.
  if (settings(cx.app()).ciBoard)
    if (auto focus = b.services->focused_view()) {
      CiFocusKey key{focus->machine, focus->session, focus->client, focus->window};
      if (auto runs = start_tick_read(b.state, key, now_of(b)))
        run_ci_job(b, cx,
                     kc::ci_board_tick_job(b.services->connector_for(key.machine), key.session, key.client,
                                           std::nullopt, std::move(*runs)),
                     [key](CiBoard& self, kc::Result<kc::CiTickBoard> r, Cx& c) {
                       CiApplied done = apply_ci_board(self.state, key, std::move(r), now_of(self));
                       if (done.redraw) c.notify();
                       // A tick's answer can ask for the overview anew; start_list_read still
                       // decides whether that read begins.
                       if (done.refresh) refresh_ci_board(self, c);
                     });
    }
  refresh_ci_board(b, cx);
  refresh_ci_boards(b, cx);
}

void on_ci_toggle(CiBoard& b, Cx& cx) {
  // The setting changes first because both refreshes read it through board_open; the other way
  // round they would act on the old value.
  toggle_ci_board_open(cx.app());
  refresh_ci_board(b, cx);
  refresh_ci_boards(b, cx);
  cx.notify();
}

void on_ci_chip(CiBoard& b, Cx& cx) {
  open_ci_board(cx.app());
  refresh_ci_board(b, cx);
  refresh_ci_boards(b, cx);
  cx.notify();
}

void on_ci_skipped(CiBoard& b, Cx& cx) {
  b.state.ci_left_out_open = !b.state.ci_left_out_open;
  cx.notify();
}

void on_ci_group_header(CiBoard& b, const CiSubject& group, bool current, bool unfolded, Cx& cx) {
  CiState& s = b.state;
  if (current) {
    // Reads s.subject before the board is cleared. With another checkout chosen, a click on the
    // focused pane's header sets the fold to false; with none chosen it flips, so false becomes
    // true and the next click makes it false again.
    s.ci_current_folded = s.subject ? false : !s.ci_current_folded;
    clear_ci_board(s);
  } else {
    clear_ci_board(s);
    // A click on an unfolded header ends with the clearing. A folded one becomes the subject after
    // it, and its read is asked for at once instead of at the next tick.
    if (!unfolded) {
      s.subject = group;
      refresh_ci_boards(b, cx);
    }
  }
  cx.notify();
}

void on_ci_run_row(CiBoard& b, std::uint64_t run, bool selected, Cx& cx) {
  RunJobs& runs = b.state.ci_run_jobs.of(selected);
  // An entry in the map means the row is open, so erasing one closes it and needs no read. A
  // second click while the jobs are still being read ends here too.
  if (runs.erase(run)) {
    cx.notify();
    return;
  }
  auto rq = ci_open_request(b.state, selected);
  if (!rq || !b.state.target || !b.services) return;
  // The empty value marks the row as open with its jobs still to come. It is set only after the
  // checks above, so a row whose read cannot start stays closed.
  runs[run] = std::nullopt;
  cx.notify();
  run_ci_job(b, cx,
               kc::ci_run_job(b.services->connector_for(*b.state.target), *rq, run),
               [run, selected](CiBoard& self, kc::Result<ci::Run> r, Cx& c) {
                 apply_run_jobs(self.state, run, selected, std::move(r), now_of(self));
                 c.notify();
               });
}

// Takes the address and the machine by value: the answer comes long after the click, and it must
// still act on what was clicked then.
void await_ci_log_window(CiBoard& b, kc::Task<kc::Result<ci::Opened>> job, std::string github, SavedTarget machine,
                         Cx& cx) {
  run_ci_job(b, cx, std::move(job),
               [github = std::move(github), machine = std::move(machine)](CiBoard& self, kc::Result<ci::Opened> r,
                                                                           Cx& c) {
                 apply_ci_log_window(self, std::move(r), github, machine, c);
               });
}

void on_ci_job_click(CiBoard& b, const ci::Job& job, const ci::Workflow& workflow, std::uint64_t run, bool selected,
                     Cx& cx) {
  CiState& s = b.state;
  // The job's own page comes first, then its run's page; with neither the text is empty and
  // nothing is opened.
  std::string github = !job.url.empty() ? job.url : workflow.run ? workflow.run->url : std::string();
  bool remote_group = selected && s.subject && s.subject->remote;
  // A job of a remote checkout, or one that ci_job_link finds a link for, goes to its page and
  // never asks for a log window.
  if (remote_group || kc::ci_job_link(workflow, job, false)) {
    if (!github.empty()) open_ci_link(github);
    return;
  }
  if (!s.key || !b.services) return;
  auto rq = ci_open_request(s, selected);
  if (!rq) return;
  SavedTarget machine = s.key->machine;
  await_ci_log_window(b, kc::ci_open_log_job(b.services->connector_for(machine), *rq, run, job.id), std::move(github),
                      std::move(machine), cx);
}

void apply_ci_log_window(CiBoard& b, kc::Result<ci::Opened> answer, const std::string& github,
                         const SavedTarget& machine, Cx& cx) {
  if (answer) {
    if (b.services) b.services->go_to_window(machine, answer->session, answer->window);
    return;
  }
  log_warn(kCiTarget, fmt::format("ci: open the log window: {}", answer.error().chain()));
  // Without a page to fall back on, the failure is only logged and no notice appears.
  if (github.empty()) return;
  open_ci_link(github);
  // The time set here starts the notice's 12 seconds, which render counts down.
  b.state.ci_notice = CiNotice{std::string(kLogWindowFailed), now_of(b)};
  cx.notify();
}

std::optional<ui::Element> CiStrip::render(api::ItemContext& cx, float window_width, float sidebar_width) {
  ui::App& app = cx.window.app();
  const CiBoard& b = board_.read(app);
  CiStripActions actions;
  actions.toggle = [weak = board_.downgrade()](ui::EventContext& ecx) {
    weak.update(ecx.app, [](CiBoard& self, Cx& c) { on_ci_toggle(self, c); });
  };
  actions.chip = [weak = board_.downgrade()](ui::EventContext& ecx) {
    weak.update(ecx.app, [](CiBoard& self, Cx& c) { on_ci_chip(self, c); });
  };
  actions.open_link = [](const std::string& url, ui::EventContext&) { open_ci_link(url); };
  auto weak = board_.downgrade();
  // The inner lambda holds the click's arguments by reference, so it must run before update
  // returns.
  actions.board.run_row = [weak](std::uint64_t run, bool selected, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](CiBoard& self, Cx& c) { on_ci_run_row(self, run, selected, c); });
  };
  actions.board.job_click = [weak](const ci::Job& job, const ci::Workflow& w, std::uint64_t run, bool selected,
                                   ui::EventContext& ecx) {
    weak.update(ecx.app, [&](CiBoard& self, Cx& c) { on_ci_job_click(self, job, w, run, selected, c); });
  };
  actions.board.group_header = [weak](const CiSubject& g, bool current, bool unfolded, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](CiBoard& self, Cx& c) { on_ci_group_header(self, g, current, unfolded, c); });
  };
  actions.board.skipped = [weak](ui::EventContext& ecx) {
    weak.update(ecx.app, [](CiBoard& self, Cx& c) { on_ci_skipped(self, c); });
  };
  // Wall time in whole seconds, passed beside the steady clock's now; a system clock set before
  // 1970 gives 0.
  auto wall = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A strip comes back only when state.board is set, which is why the poll interval below may
  // dereference it once strip is checked.
  auto strip = render_ci_strip(b.state, settings(app), {cx.window, rows_}, window_width, sidebar_width, palette(app), now_of(b),
                               std::move(actions), std::max<std::int64_t>(0, wall.count()));
  // A board with a run under way draws spinners, which turn in frames that
  // only move them; its texts of elapsed time change once a second.
  bool turning = strip && kc::ci_poll_interval(&*b.state.board) < std::chrono::seconds(60);
  if (!turning) {
    spin_.reset();
    clock_.reset();
  } else if (cx.window.schedule) {
    // A handle that is set means a step is already pending, so renders in between do not start a
    // second chain.
    if (!spin_) turn_spinners(cx.window);
    if (!clock_ && settings(app).ciBoardOpen) {
      ui::AppWindow* window = &cx.window;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      // Due a millisecond past the next full second: 250 ms into one it waits 751 ms, and exactly
      // on one 1001 ms.
      clock_ = cx.window.schedule(std::chrono::milliseconds(1001 - ms.count() % 1000), [this, window] {
        // Cleared before the refresh, so the render that follows can arm the next second. In a
        // hidden window the chain ends here.
        clock_.reset();
        if (window->visible()) window->refresh();
      });
    }
  }
  // A notice goes when its time is up.
  if (auto& notice = b.state.ci_notice; notice && cx.window.schedule) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(notice->at + std::chrono::seconds(12) - now_of(b));
    // One timer serves successive notices. If one set at 0 s is replaced at 5 s, the timer still
    // fires at 12 s, and the render it causes arms another for the 5 s left.
    if (left.count() > 0 && !notice_) {
      ui::AppWindow* window = &cx.window;
      // The text goes at 12 s exactly, so the redraw is due then too.
      notice_ = cx.window.schedule(left, [this, window] {
        notice_.reset();
        window->refresh();
      });
    }
  }
  return strip;
}

void CiStrip::turn_spinners(ui::AppWindow& window) {
  ui::AppWindow* w = &window;
  // Steps lie 75 ms apart, 900 ms over 12 steps. The handle is cleared first in the callback, so
  // an early return leaves render free to start the chain again.
  spin_ = window.schedule(ci_spin_next_step(std::chrono::steady_clock::now()), [this, w] {
    spin_.reset();
    // A hidden window turns nothing, and a spinner no frame paints any more
    // (its run ended, the strip went) wants no frames: the next frame that
    // draws one starts them again.
    if (!w->visible() || !ci_spinner_painted_within(std::chrono::milliseconds(500))) return;
    w->animate();
    turn_spinners(*w);
  });
}

void register_ci_strip(ui::App& app) {
  api::register_strip(app, [](ui::App& a, const api::ItemArgs& args) -> api::StripHandle {
    auto board = a.create<CiBoard>();
    board.update(a, [&](CiBoard& b, Cx& cx) {
      b.services = args.services;
      if (args.window) b.now = [w = args.window] { return w->now(); };
      // The subscription is kept in the board itself, so it lasts as long as the board it ticks.
      if (b.services)
        b.subscriptions.push_back(cx.subscribe<events::Emitter, events::RefreshCiBoard>(
            b.services->model().events, [](CiBoard& self, const events::RefreshCiBoard&, Cx& c) { tick_ci_board(self, c); }));
    });
    return std::make_shared<CiStrip>(std::move(board));
  });
}

}  // namespace varlith::ci_board
