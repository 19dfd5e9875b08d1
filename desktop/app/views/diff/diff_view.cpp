/*
 * Runs the diff view's reads, questions and merges as background jobs and applies their answers to
 * the view's state. The public functions check that an action is allowed, mark the state and start
 * a job through run(), whose answer goes to a matching apply function inside a view update. A
 * question that is still being typed is then followed by poll_stage, and a merge may stop for a
 * confirmation and start a second time. Jobs work on copies of the connector and pane and never
 * touch the view; only the updates change it.
 */
#include "desktop/app/views/diff/diff_view.hpp"

#include "desktop/app/workspace/api/job_await.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/channel.hpp"
#include "desktop/core/files.hpp"

namespace varlith::diff {

namespace kc = varlith::core;
namespace ev = kit::input_event;
using workspace::api::await_job;

namespace {

// The job's answer, or a failure of the given text when it ended without one.
template <class T>
kc::Result<T> or_stopped(std::optional<kc::Result<T>> r) {
  if (!r) return kc::fail("stopped");
  return std::move(*r);
}

// Runs `t` and hands its answer to `apply` inside an update of the view,
// unless the view went first.
template <class T, class F>
void run(DiffView& v, Cx& cx, kc::Task<T> t, F apply) {
  // A coroutine lambda must not capture: its frame can outlive the closure, which dies when run
  // returns. Everything is therefore passed as a parameter; exec and app are references and must
  // outlive the task.
  auto task = [](ui::Executor& exec, ui::App& app, ui::WeakEntity<DiffView> weak, kc::Task<T> t, F apply) -> ui::Task {
    auto r = co_await await_job(exec, std::move(t));
    weak.update(app, [&](DiffView& self, Cx& c) { apply(self, std::move(r), c); });
  };
  // Finished tasks are swept before each new one, so the list does not grow with every refresh.
  std::erase_if(v.tasks, [](const ui::Task& t) { return t.done(); });
  v.tasks.push_back(v.exec->spawn(task(*v.exec, cx.app(), cx.weak_entity(), std::move(t), std::move(apply))));
}

// Whether the agent keeps worktrees of its own, and its trees when it does
// (none when either read failed).
struct TreesRead {
  bool worktrees = false;
  std::optional<std::vector<kc::orch::Tree>> trees;
};

// Sends exactly one TreesRead. A failed version read, or a worktrees value below 2, skips the
// trees request; a failed trees read leaves worktrees true with no trees.
kc::Task<void> trees_job(kc::ApiTarget t, kc::Sender<TreesRead> tx) {
  TreesRead out;
  auto version = co_await kc::get_version(t);
  out.worktrees = version && version->worktrees >= 2;
  if (out.worktrees)
    if (auto trees = co_await kc::get_orch_trees(t)) out.trees = std::move(trees->trees);
  tx.send(std::move(out));
}

// The diff decides the outcome: its failure fails the read, while a failed version or trees read
// only leaves the answer without worktrees or without a tree.
kc::Task<kc::Result<ReadAnswer>> read_job(kc::Connector c, std::string pane) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  // The version and the trees are small answers read while the diff, an
  // answer of megabytes, is on its way. On this job's strand, so the two
  // never run at once; dropped with the job.
  auto channel = kc::make_channel<TreesRead>();
  kc::Strand strand = co_await kc::current_strand();
  // Cancels the side job on every way out, including the early return when the diff fails and
  // nobody will receive from the channel.
  struct Drop {
    kc::Spawned task;
    ~Drop() { task.cancel(); }
  } side{kc::spawn_task(std::move(strand), trees_job(*t, std::move(channel.first)))};
  auto changes = co_await kc::get_worker_changes(*t, pane);
  if (!changes) co_return kc::fail(changes.error());
  ReadAnswer out{std::move(*changes), false, std::nullopt};
  // Waited for only after the diff has arrived. An empty receive is treated like an agent without
  // worktrees.
  auto read = co_await channel.second.recv();
  if (!read || !read->worktrees) co_return out;
  out.worktrees = true;
  if (read->trees) out.tree = merge_tree_changes(*read->trees, out.changes, pane);
  co_return out;
}

kc::Task<kc::Result<kc::orch::Asked>> ask_job(kc::Connector c, std::string tree, std::string question) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::ask_orch(*t, std::move(tree), std::move(question));
}

kc::Task<kc::Result<kc::answers::AskStage>> stage_job(kc::Connector c, std::string pane) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::get_ask_stage(*t, std::move(pane));
}

// What the merge job found: sent and answered, or held back for the
// members whose work is not committed.
struct MergeOutcome {
  std::optional<kc::json::Value> answer;
  std::vector<std::string> dirty;
};

// Without confirmation it reads the changes anew instead of using those on screen, since another
// member may have been edited since. Any dirty member ends the job before a pick is sent; a
// confirmed run skips the check.
kc::Task<kc::Result<MergeOutcome>> merge_job(kc::Connector c, std::string pane, bool confirmed) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  if (!confirmed) {
    // kelm closes the other members and removes only their clean worktrees,
    // so whoever holds uncommitted work is asked about first.
    auto fresh = co_await kc::get_worker_changes(*t, pane);
    if (!fresh) co_return kc::fail(fresh.error());
    if (auto dirty = dirty_others(*fresh, pane); !dirty.empty()) co_return MergeOutcome{std::nullopt, std::move(dirty)};
  }
  auto picked = co_await kc::pick_worker(*t, pane);
  if (!picked) co_return kc::fail(picked.error());
  co_return MergeOutcome{std::move(*picked), {}};
}

// Declared ahead because apply_merge calls it again once the person has confirmed. A confirmed job
// returns no dirty members, so the question comes up at most once per merge.
void start_merge(DiffView& v, bool confirmed, Cx& cx);

void apply_merge(DiffView& v, bool in_fan, std::optional<kc::Result<MergeOutcome>> r, Cx& cx) {
  auto outcome = or_stopped(std::move(r));
  // Dirty members mean that nothing has been sent yet.
  if (outcome && !outcome->dirty.empty()) {
    auto q = dirty_question(outcome->dirty);
    // With nobody to put the question to, the merge is dropped rather than sent unconfirmed.
    if (!v.ask_merge) {
      v.merging = false;
      cx.notify();
      return;
    }
    // Still merging while the question is open: a click meanwhile sends nothing.
    auto task = [](ui::App& app, ui::WeakEntity<DiffView> weak, ui::Receiver<int> rx) -> ui::Task {
      auto chosen = co_await rx;
      weak.update(app, [&](DiffView& self, Cx& c) {
        // Button 0 restarts the merge with merging still set. Any other button, or a question that
        // closed without a choice, ends it.
        if (chosen && *chosen == 0) return start_merge(self, true, c);
        self.merging = false;
        c.notify();
      });
    };
    v.tasks.push_back(v.exec->spawn(task(cx.app(), cx.weak_entity(), v.ask_merge(q.message, q.detail))));
    cx.notify();
    return;
  }
  v.merging = false;
  // answer is set here: merge_job leaves it empty only when it lists dirty members, and that case
  // has returned above.
  if (outcome) v.notice = Notice{NoticeKind::success, merged_notice(*outcome->answer, in_fan)};
  else v.notice = Notice{NoticeKind::failure, shown_text(outcome.error().chain())};
  cx.notify();
  // Read again after a failure as well as a success, so the diff shown matches what the attempt
  // left behind.
  refresh_diff(v, cx);
}

void start_merge(DiffView& v, bool confirmed, Cx& cx) {
  // Noted before the job starts, because a refresh during the merge can replace changes and its
  // fan.
  bool in_fan = v.changes && !v.changes->fan.empty();
  cx.notify();
  run(v, cx, merge_job(v.connector, v.pane, confirmed),
      [in_fan](DiffView& self, std::optional<kc::Result<MergeOutcome>> r, Cx& c) {
        apply_merge(self, in_fan, std::move(r), c);
      });
}

// Follows the reader's typing until a final stage, for one ask.
ui::Task poll_stage(ui::Executor& exec, ui::App& app, ui::WeakEntity<DiffView> weak, std::uint64_t generation,
                    kc::Connector connector, std::string reader) {
  // Sleeps before each request, so the first one goes out after 700 ms and giving up takes at
  // least 140 × 700 ms = 98 s, plus the time the requests take.
  for (int i = 0; i < kAskPolls; i++) {
    co_await exec.sleep(ui::Millis(kAskPollMs));
    auto r = co_await await_job(exec, stage_job(connector, reader));
    // Stays false unless the stage is "deliver", so every other path through the update ends the
    // polling.
    bool go_on = false;
    bool alive = weak.update(app, [&](DiffView& v, Cx& cx) {
      auto* typing = std::get_if<ask::Typing>(&v.ask);
      // Checking for Typing alone is not enough: a newer question may be in that state too, with a
      // poll of its own.
      if (!typing || v.ask_generation != generation) return;
      auto stage = or_stopped(std::move(r));
      if (!stage) {
        // One failed stage read ends the ask; it is not tried again.
        v.ask = ask::Failed{shown_text(stage.error().chain())};
      } else if (stage->stage == "asked") {
        auto asked = typing->asked;
        cx.emit(OpenReaderWindow{asked.session, asked.pane, asked.window});
        // The new Done is built in full before the assignment destroys the Typing that `typing`
        // points into, so to_reader can still be read here.
        v.ask = ask::Done{typing->to_reader, std::move(asked)};
      } else if (stage->stage == "deliver") {
        go_on = true;
      } else {
        v.ask = ask::Failed{stage->error.empty() ? std::string("The question was not typed.") : shown_text(stage->error)};
      }
      cx.notify();
    });
    if (!alive || !go_on) co_return;
  }
  // Reached only when all the polls said "deliver"; the state is checked again, as it may have
  // changed since the last one.
  weak.update(app, [&](DiffView& v, Cx& cx) {
    if (!std::holds_alternative<ask::Typing>(v.ask) || v.ask_generation != generation) return;
    v.ask = ask::Failed{"kelm did not say the question was typed."};
    cx.notify();
  });
}

}  // namespace

ui::Entity<kit::TextInput> new_diff_ask_input(ui::App& app) {
  kit::TextInputOptions o;
  o.placeholder = "Ask about these changes · empty asks for a summary · Enter asks";
  return app.create<kit::TextInput>(app, o);
}

DiffViewEntity new_diff_view(std::string machine_name, core::Connector connector, std::string pane, ui::App& app,
                             ui::Executor& exec, AskMerge ask_merge) {
  DiffView v;
  v.machine_name = std::move(machine_name);
  v.connector = std::move(connector);
  v.pane = std::move(pane);
  // Kept as a plain pointer, so the executor must outlive the view.
  v.exec = &exec;
  v.ask_merge = std::move(ask_merge);
  v.field = new_diff_ask_input(app);
  v.focus = app.focus_handle();
  auto e = app.create<DiffView>(std::move(v));
  // Subscribing and the first read need the view's own context and weak handle, which exist only
  // once the entity has been created.
  e.update(app, [](DiffView& self, Cx& cx) {
    self.subscriptions.push_back(cx.subscribe<kit::TextInput, ev::Enter>(
        self.field, [](DiffView& me, const ev::Enter&, Cx& c) { ask_from_field(me, c); }));
    refresh_diff(self, cx);
  });
  return e;
}

void refresh_diff(DiffView& v, Cx& cx) {
  // Numbers start at 1, above read_applied's initial 0, so the first answer is not taken for an
  // old one.
  std::uint64_t seq = ++v.reads_started;
  run(v, cx, read_job(v.connector, v.pane),
      [pane = v.pane, seq](DiffView& self, std::optional<kc::Result<ReadAnswer>> r, Cx& c) {
        apply_read(self, pane, seq, std::move(r), c);
      });
}

void apply_read(DiffView& v, const std::string& pane, std::uint64_t seq, std::optional<kc::Result<ReadAnswer>> answer,
                Cx& cx) {
  // Reads are not serialised: only the shown member's newest answer lands.
  if (pane != v.pane || seq <= v.read_applied) return;
  // Set for failures too, so an older success cannot land over a newer error.
  v.read_applied = seq;
  auto r = or_stopped(std::move(answer));
  if (r) {
    v.changes = std::move(r->changes);
    v.load_error.reset();
    v.worktrees = r->worktrees;
    // Without a tree both fields are cleared, so a reader known from an earlier read does not
    // linger.
    v.reader_pane = r->tree ? r->tree->asker : "";
    v.agent_kind = r->tree ? r->tree->agent : "";
  } else {
    // The earlier changes are kept beside the error.
    v.load_error = read_error_text(r.error());
  }
  cx.notify();
}

void select_member(DiffView& v, const std::string& pane, Cx& cx) {
  if (pane == v.pane) return;
  v.pane = pane;
  v.notice.reset();
  v.ask = ask::Idle{};
  // Makes apply_ask and poll_stage drop whatever is still under way for the former member.
  v.ask_generation++;
  cx.notify();
  refresh_diff(v, cx);
}

std::string changes_tab_label(const DiffView& v) {
  // Falls back to the pane id until a read has brought a name.
  if (v.changes && !v.changes->name.empty()) return shown_text(v.changes->name);
  return shown_text(v.pane);
}

void ask_from_field(DiffView& v, Cx& cx) {
  std::string text = v.field.read(cx.app()).text();
  // The field is cleared only if the ask was started, so a refused question stays there to be sent
  // later. Empty text is passed on as well.
  if (!ask_worker(v, std::string(kc::trim_unicode_space(text)), false, cx)) return;
  v.field.update(cx.app(), [](kit::TextInput& t, ui::Context<kit::TextInput>& c) { t.set_text("", c); });
}

// Returns whether an ask was started, not whether it succeeded. It refuses without worktrees,
// before any changes were read, or while asking() holds for the current state.
bool ask_worker(DiffView& v, std::string question, bool to_reader, Cx& cx) {
  if (!v.worktrees || !v.changes || asking(v.ask)) return false;
  std::string tree = v.changes->tree.empty() ? v.pane : v.changes->tree;
  v.ask = ask::Starting{};
  // Taken before the job starts and carried with it, so the answer can be matched to this ask.
  std::uint64_t generation = ++v.ask_generation;
  cx.notify();
  run(v, cx, ask_job(v.connector, std::move(tree), clean_question(question)),
      [generation, to_reader](DiffView& self, std::optional<kc::Result<kc::orch::Asked>> r, Cx& c) {
        apply_ask(self, generation, to_reader, std::move(r), c);
      });
  return true;
}

void apply_ask(DiffView& v, std::uint64_t generation, bool to_reader, std::optional<kc::Result<kc::orch::Asked>> answer,
               Cx& cx) {
  // The answer of an ask for another member, or one a newer ask replaced.
  if (generation != v.ask_generation) return;
  auto r = or_stopped(std::move(answer));
  if (!r) {
    v.ask = ask::Failed{ask_error_text(r.error())};
  } else {
    // Recorded whatever the stage, even "failed", since the answer names the reader's pane either
    // way.
    v.reader_pane = r->pane;
    if (r->stage == "failed") {
      v.ask = ask::Failed{shown_text(r->error)};
    } else if (r->stage == "asked") {
      cx.emit(OpenReaderWindow{r->session, r->pane, r->window});
      v.ask = ask::Done{to_reader, std::move(*r)};
    } else {
      // Copied first, because the next line moves the answer into the Typing state.
      std::string reader = r->pane;
      v.ask = ask::Typing{to_reader, std::move(*r)};
      std::erase_if(v.tasks, [](const ui::Task& t) { return t.done(); });
      v.tasks.push_back(
          v.exec->spawn(poll_stage(*v.exec, cx.app(), cx.weak_entity(), generation, v.connector, std::move(reader))));
    }
  }
  cx.notify();
}

void merge_worker(DiffView& v, Cx& cx) {
  if (v.merging) return;
  // Set before the job is started, so a second click returns above without sending another
  // request.
  v.merging = true;
  start_merge(v, false, cx);
}

}  // namespace varlith::diff
