// The role field of the graph page: an agent's one-line about text, stored
// by the machine's kelm.
#include <fmt/format.h>

#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/app/workspace/api/job_await.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/state/helpers.hpp"

namespace varlith::graph {

namespace kc = varlith::core;

namespace {

// Counted in the units of take_chars and applied after trimming, so blanks around the text use up
// none of the 120.
inline constexpr std::size_t kRoleLength = 120;

// The arguments are taken by value because the coroutine outlives the call that starts it;
// references could dangle across a co_await. A failed connection ends the job with that
// connection's error.
kc::Task<kc::Result<std::string>> set_about_job(kc::Connector c, std::string pane, std::string about) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::set_about(std::move(*t), std::move(pane), std::move(about));
}

// Waits for the job, then turns its result into the view's flash. The view is held weakly, so a
// pending answer does not keep it alive; exec and app are references and must outlive the task.
ui::Task apply_role_answer(ui::Executor& exec, ui::App& app, ui::WeakEntity<GraphView> weak,
                           kc::Task<kc::Result<std::string>> job, std::string name) {
  auto r = co_await workspace::api::await_job(exec, std::move(job));
  // A wait that yields no result becomes an ordinary error, so one failure branch below covers
  // both cases.
  kc::Result<std::string> stored = r ? std::move(*r) : kc::fail(kc::Error{"stopped", {}, {}});
  weak.update(app, [&](GraphView& v, Cx& cx) {
    // The message shows the text that came back, not the text typed. An empty answer is a success:
    // the role was cleared.
    if (!stored) v.flash = GraphView::Flash{fmt::format("{}'s role was not set: {}", name, stored.error().chain()), false};
    else if (stored->empty()) v.flash = GraphView::Flash{fmt::format("{} has no role now", name), true};
    else v.flash = GraphView::Flash{fmt::format("{}: {}", name, *stored), true};
    cx.notify();
  });
}

}  // namespace

void open_role_editor(GraphView& v, std::string pane, std::string name, std::string initial, Cx& cx) {
  ui::App& app = cx.app();
  auto e = std::make_shared<GraphView::RoleEditor>();
  e->pane = std::move(pane);
  e->name = std::move(name);
  // Kept trimmed because Enter compares it with trimmed input; adding only blanks around the old
  // role then counts as no change.
  e->initial = kc::state::trim_white_space(initial);
  e->opened_at = std::chrono::steady_clock::now();
  e->input = app.create<kit::TextInput>(
      app, kit::TextInputOptions{.placeholder = fmt::format("Role for {} — Enter to save, Esc to skip", e->name)});
  e->input.update(app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(initial, icx); });
  // A raw pointer, since the callbacks are stored in the editor's own events and a shared_ptr
  // there would form a cycle. Each callback compares it with the current editor before reading
  // through it.
  GraphView::RoleEditor* self = e.get();
  e->events.push_back(
      cx.subscribe<kit::TextInput, kit::input_event::Enter>(e->input, [self](GraphView& g, const kit::input_event::Enter&, Cx& c) {
        if (g.role_editor.get() != self) return;
        std::string role = kc::state::take_chars(kc::state::trim_white_space(self->input.read(c.app()).text()), kRoleLength);
        // No value means close without saving, while an empty string is a real change that clears
        // the role.
        if (role == self->initial) finish_role_editor(g, std::nullopt, c);
        else finish_role_editor(g, std::move(role), c);
      }));
  e->events.push_back(
      cx.subscribe<kit::TextInput, kit::input_event::Blur>(e->input, [self](GraphView& g, const kit::input_event::Blur&, Cx& c) {
        if (g.role_editor.get() != self) return;
        // The press that opened the field takes the focus from it at once;
        // a steady clock that went back counts as just opened.
        auto since = std::chrono::steady_clock::now() - self->opened_at;
        // A blur after 150 ms takes the focus back; one at 400 ms or later closes the field and
        // drops the typed text.
        if (since < std::chrono::milliseconds(400)) {
          if (g.window) g.window->focus(self->input.read(c.app()).focus_handle());
          // Drawn again, the field sees the focus back and can lose it later.
          c.notify();
          return;
        }
        finish_role_editor(g, std::nullopt, c);
      }));
  if (v.window) v.window->focus(e->input.read(app).focus_handle());
  // An open editor goes after this update: its own subscription may be
  // the one running.
  if (auto old = std::exchange(v.role_editor, std::move(e))) app.defer([old](ui::App&) {});
  cx.notify();
}

// Closes the editor and, given a role, starts storing it. The editor leaves the view first, so a
// second call, or a late event from the same field, finds nothing to finish.
void finish_role_editor(GraphView& v, std::optional<std::string> role, Cx& cx) {
  std::shared_ptr<GraphView::RoleEditor> e = std::exchange(v.role_editor, nullptr);
  if (!e) return;
  cx.notify();
  // The deferred lambda holds the last owner past this update, because the caller may be one of
  // the editor's own subscriptions.
  cx.app().defer([e](ui::App&) {});
  if (!role) return;
  v.flash = GraphView::Flash{fmt::format("Setting {}'s role…", e->name), true};
  if (!v.exec) return;
  // Finished tasks are dropped only here, before a new one is added, so the list does not grow
  // with every edit.
  std::erase_if(v.jobs, [](const ui::Task& t) { return t.done(); });
  v.jobs.push_back(v.exec->spawn(
      apply_role_answer(*v.exec, cx.app(), cx.weak_entity(), set_about_job(v.connector, e->pane, std::move(*role)), e->name)));
}

}  // namespace varlith::graph
