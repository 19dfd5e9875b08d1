#pragma once
// The job bridge of the window: a job runs on kelm-net and its one result
// comes back into the workspace through a continuation, run inside one
// update on the UI thread. A result whose workspace is gone, or a job that
// was dropped before it sent, is dropped without a trace. The jobs
// themselves are the machine side's (desktop/app/machine).

#include <atomic>
#include <memory>
#include <utility>

#include "desktop/app/machine/jobs.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/net.hpp"

namespace varlith::workspace {

namespace internal {
std::atomic<std::size_t>& jobs_counter();
}
// Jobs started by run_job whose continuation has not yet run or been dropped.
inline std::size_t jobs_in_flight() { return internal::jobs_counter().load(); }

// As run_job; `dropped` runs in its place when the job ended without a value.
// Offline the job is never started: it ends at once without a value.
template <class T, class F, class D>
void run_job_or_dropped(Workspace& ws, Cx& cx, varlith::core::Task<T> job, F continuation, D dropped) {
  internal::jobs_counter()++;
  auto cont = std::make_shared<std::pair<F, D>>(std::move(continuation), std::move(dropped));
  ui::Poster poster = ws.exec ? ws.exec->poster() : ui::Poster();
  ui::WeakEntity<Workspace> weak = cx.weak_entity();
  ui::App* app = &cx.app();
  if (ws.run_offline) {
    struct Done {
      ~Done() { internal::jobs_counter()--; }
    };
    poster.post([weak, app, cont, done = std::make_shared<Done>()] {
      weak.update(*app, [&](Workspace& w, Cx& c) { cont->second(w, c); });
    });
    return;
  }
  auto rx = varlith::core::spawn_job(std::move(job));
  // Woken on kelm-net (or at once when the job already ended); the poster
  // carries the result over to the UI thread.
  rx.on_ready([rx, poster, weak, app, cont]() mutable {
    // Counted until the continuation has run or its closure was dropped
    // unrun (the executor went first).
    struct Done {
      ~Done() { internal::jobs_counter()--; }
    };
    auto done = std::make_shared<Done>();
    poster.post([rx, weak, app, cont, done]() mutable {
      auto value = rx.try_take();
      weak.update(*app, [&](Workspace& w, Cx& c) {
        if (value) cont->first(w, std::move(*value), c);
        else cont->second(w, c);
      });
    });
  });
}

template <class T, class F>
void run_job(Workspace& ws, Cx& cx, varlith::core::Task<T> job, F continuation) {
  run_job_or_dropped(ws, cx, std::move(job), std::move(continuation), [](Workspace&, Cx&) {});
}

// Detached work on kelm-net with nothing waiting for it; none offline.
template <class T>
void spawn_detached(const Workspace& ws, varlith::core::Task<T> job) {
  if (!ws.run_offline) (void)varlith::core::spawn_job(std::move(job));
}

// The account's picture (desktop/app/features/account).
using accounts::account_picture_job;
using accounts::kAccountPictureLimit;

// The sweep's answer taken in: the saved tabs pruned and restored (unless a
// tab was opened meanwhile), the start-up session opened when none is,
// the tabs saved, and the machines' snapshots queued for the restore card.
void finish_tab_restore(Workspace& ws, SavedTabs saved, std::string session, SweepAnswer answer, Cx& cx);

// ---- the continuations that fold the refreshes in

void apply_view_windows(Workspace& ws, std::size_t tab, std::uint32_t view,
                        Result<std::vector<varlith::core::mux::WindowInfo>> r, Cx& cx);
void apply_session_state(Workspace& ws, const SavedTarget& machine, std::size_t tab, std::uint32_t view,
                         std::optional<SessionState> r, Cx& cx);

}  // namespace varlith::workspace
