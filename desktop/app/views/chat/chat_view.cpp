/*
 * Drives a chat view: it keeps the conversation current, sends messages and prompt answers, and
 * applies their results to the view's state. One long-lived task feeds updates in from a stream or
 * from repeated snapshots, and views made for an agent run a second one that refreshes the agent's
 * record. User actions start short jobs through run_action, and the matching apply function takes
 * the result. Tasks hold the view weakly and touch its state only inside weak.update, so they end
 * once the view is gone. Sends stay in pending_sends under a local id and are reconciled against
 * the conversation as either side changes.
 */
#include "desktop/app/views/chat/chat_view.hpp"

#include <fmt/format.h>

#include <atomic>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/workspace/api/job_await.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/net.hpp"

namespace varlith::chat {

namespace kc = varlith::core;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "varlith_terminal::chat";
constexpr auto kPollWait = 1500ms;
constexpr int kMaxRetrySeconds = 15;

// A job awaited by the view's UI tasks (workspace/api/job_await.hpp).
template <class T>
auto job(ui::Executor& exec, kc::Task<T> t) {
  return workspace::api::await_job(exec, std::move(t));
}

// The next update of a stream, on the UI thread; none once it ended.
struct NextEvent {
  // Both pointers are borrowed, so the executor and the receiver must outlive the await.
  // run_conversation keeps the receiver in its own frame for that reason.
  ui::Executor* exec;
  kc::Receiver<kc::ChatEvent>* rx;
  std::optional<kc::ChatEvent> value;
  kc::Recv got = kc::Recv::Empty;
  // An update that is already waiting, or a stream that has ended, is taken here without
  // suspending. Only Empty leads to await_suspend.
  bool await_ready() {
    got = rx->try_recv(value);
    return got != kc::Recv::Empty;
  }
  void await_suspend(ui::Task::Handle h) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    // The bell and the direct call below can both fire for one wait, and the shared flag lets only
    // the first through, so the coroutine is resumed once. The handle travels with a weak alive
    // token because the task may be destroyed before the posted resume runs.
    auto wake = [poster = exec->poster(), ex = exec, h, alive = std::weak_ptr<bool>(h.promise().alive), fired] {
      if (fired->exchange(true)) return;
      poster.post([ex, h, alive] { ex->resume(h, alive); });
    };
    rx->set_notify(wake);
    // A send between the first look and the bell would ring no one.
    if (rx->ready()) wake();
  }
  // Empty here means the task was suspended, so the update that rang the bell still has to be
  // taken. Otherwise await_ready already filled the value, and a second receive would take the
  // next update and lose this one.
  std::optional<kc::ChatEvent> await_resume() {
    if (got == kc::Recv::Empty) got = rx->try_recv(value);
    return std::move(value);
  }
};

// What a job needs from the view, copied out inside an update because the view cannot be held
// across a co_await.
struct Inputs {
  kc::Connector connector;
  kc::ChatRef ref;
};

// Loops until the view goes, which shows as weak.update returning false. Without streams it polls
// a snapshot, waits and repeats. With streams it opens one, drains it until it ends, shows the
// reconnect notice, waits and opens another.
ui::Task run_conversation(ui::Executor& exec, ui::App& app, ui::WeakEntity<ChatView> weak, bool streams) {
  // Seconds to wait before the next open. It doubles after each lost or failed stream up to the
  // cap, giving 1, 2, 4, 8, 15, 15, since 16 is cut to 15.
  int retry_delay = 1;
  bool fresh = false;
  for (;;) {
    std::optional<Inputs> in;
    if (!weak.update(app, [&](ChatView& v, Cx&) { in = Inputs{v.connector, kc::ChatRef{v.pane_key, v.subagent}}; }))
      co_return;
    if (!streams) {
      auto answer = co_await job(exec, snapshot_job(in->connector, in->ref, std::nullopt));
      if (!weak.update(app, [&](ChatView& v, Cx& cx) { on_chat_polled(v, std::move(answer), cx); })) co_return;
      co_await exec.sleep(kPollWait);
      continue;
    }
    auto opened = co_await job(exec, stream_job(in->connector, in->ref, fresh));
    // Two layers are checked: the outer optional is empty when the job ended without a result, and
    // the inner result holds either the receiver or an error. Both failures still reach the
    // reconnect notice and the wait below, but only an error is logged.
    if (opened && *opened) {
      if (!weak.update(app, [&](ChatView& v, Cx& cx) { on_stream_connected(v, cx); })) co_return;
      kc::Receiver<kc::ChatEvent> rx = std::move(**opened);
      for (;;) {
        auto update = co_await NextEvent{&exec, &rx, {}};
        if (!update) break;
        // The delay resets on a received update, not on connecting, so a stream that opens and
        // ends without delivering anything still backs off further.
        retry_delay = 1;
        if (!weak.update(app, [&](ChatView& v, Cx& cx) { on_stream_update(v, std::move(*update), cx); })) co_return;
      }
    } else if (opened) {
      log_info(kLogTarget, fmt::format("chat stream: {}", opened->error().chain()));
      // Stays set for the life of this task, so once an open has failed with an error, later opens
      // pass true as well.
      fresh = true;
    }
    if (!weak.update(app, [&](ChatView& v, Cx& cx) { on_stream_lost(v, cx); })) co_return;
    co_await exec.sleep(std::chrono::seconds(retry_delay));
    retry_delay = std::min(retry_delay * 2, kMaxRetrySeconds);
  }
}

// Refreshes the agent's record while the window is active. With no window or an inactive one it
// makes no request and only checks that the view still exists, so the task can end in that state
// too.
ui::Task run_agent_refresh(ui::Executor& exec, ui::App& app, ui::WeakEntity<ChatView> weak, ui::AppWindow* window) {
  for (;;) {
    if (window && window->active()) {
      std::optional<Inputs> in;
      if (!weak.update(app, [&](ChatView& v, Cx&) { in = Inputs{v.connector, kc::ChatRef{v.pane_key, {}}}; })) co_return;
      auto answer = co_await job(exec, agents_job(in->connector));
      // A failed or missing answer leaves the old record in place. A good answer without this pane
      // passes an empty record on, which clears the view's one.
      if (answer && *answer) {
        std::optional<agents::AgentPane> record;
        for (auto& p : (*answer)->panes)
          if (p.id == in->ref.pane) {
            record = std::move(p);
            break;
          }
        if (!weak.update(app, [&](ChatView& v, Cx& cx) { on_agent_fetched(v, std::move(record), cx); })) co_return;
      }
    } else if (!weak.upgrade()) {
      co_return;
    }
    co_await exec.sleep(kPollWait);
  }
}

// A change the view shows: the follow-the-end budget starts again.
void changed(ChatView& v, Cx& cx) {
  ++v.changes;
  cx.notify();
}

// Runs an action's job and hands its result (none when it ended without
// one) to `apply` inside an update of the view, unless the view went.
template <class T, class F>
void run_action(ChatView& v, Cx& cx, kc::Task<T> t, F apply) {
  // The lambda captures nothing and takes everything as parameters, because parameters are kept in
  // the coroutine frame while captures would die with the lambda object at the first suspension.
  auto task = [](ui::Executor& exec, ui::App& app, ui::WeakEntity<ChatView> weak, kc::Task<T> t, F apply) -> ui::Task {
    auto r = co_await job(exec, std::move(t));
    weak.update(app, [&](ChatView& self, Cx& c) { apply(self, std::move(r), c); });
  };
  // Finished tasks are dropped whenever a new action starts, which keeps the list from growing
  // with each one. The long-running loops are not done and stay.
  std::erase_if(v.tasks, [](const ui::Task& t) { return t.done(); });
  v.tasks.push_back(v.exec->spawn(task(*v.exec, cx.app(), cx.weak_entity(), std::move(t), std::move(apply))));
}

std::string input_text(ChatView& v, Cx& cx) { return v.input.read(cx.app()).text(); }
void set_input(ChatView& v, std::string text, Cx& cx) {
  v.input.update(cx.app(), [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(std::move(text), icx); });
}

ChatView make_view(kc::Connector connector, std::string pane_key, ui::App& app, ui::Executor& exec,
                   kit::TextInputOptions o) {
  ChatView v;
  v.connector = std::move(connector);
  v.pane_key = std::move(pane_key);
  // Kept as a plain pointer and used by later actions, so the executor must outlive the view.
  v.exec = &exec;
  v.input = app.create<kit::TextInput>(app, std::move(o));
  return v;
}

}  // namespace

bool agent_pane_eq(const std::optional<agents::AgentPane>& a, const std::optional<agents::AgentPane>& b) { return a == b; }

ChatViewEntity new_chat_view_for_agent(kc::Connector connector, std::string pane_key, bool can_type, bool streams,
                                       agents::AgentPane agent_pane, ui::App& app, ui::Executor& exec,
                                       ui::AppWindow* window) {
  kit::TextInputOptions o;
  o.multi_line = true;
  o.min_rows = 1;
  o.max_rows = 8;
  o.submit_on_enter = true;
  o.placeholder = "Message the agent · Enter sends, Shift+Enter for a new line";
  auto e = app.create<ChatView>(make_view(std::move(connector), std::move(pane_key), app, exec, std::move(o)));
  e.update(app, [&](ChatView& v, Cx& cx) {
    v.agent_pane = std::move(agent_pane);
    v.can_type = can_type;
    // The input is an entity of its own, so its edits redraw this view only through this
    // subscription.
    v.subscriptions.push_back(cx.subscribe<kit::TextInput, kit::input_event::Change>(
        v.input, [](ChatView&, const kit::input_event::Change&, Cx& c) { c.notify(); }));
    v.subscriptions.push_back(cx.subscribe<kit::TextInput, kit::input_event::Enter>(
        v.input, [](ChatView& self, const kit::input_event::Enter& ev, Cx& c) {
          if (!ev.secondary) send_message(self, false, std::nullopt, c);
        }));
    v.tasks.push_back(exec.spawn(run_conversation(exec, app, cx.weak_entity(), streams)));
    v.tasks.push_back(exec.spawn(run_agent_refresh(exec, app, cx.weak_entity(), window)));
  });
  return e;
}

// A view without an agent record, an agent refresh loop or input subscriptions. It follows the
// given subagent's conversation in the pane.
ChatViewEntity new_chat_view(kc::Connector connector, std::string pane_key, std::string subagent, bool streams,
                             ui::App& app, ui::Executor& exec) {
  auto e = app.create<ChatView>(make_view(std::move(connector), std::move(pane_key), app, exec, {}));
  e.update(app, [&](ChatView& v, Cx& cx) {
    v.subagent = std::move(subagent);
    v.tasks.push_back(exec.spawn(run_conversation(exec, app, cx.weak_entity(), streams)));
  });
  return e;
}

void focus_input(const ChatViewEntity& v, ui::AppWindow& window) {
  window.focus(v.read(window.app()).input.read(window.app()).focus_handle());
}

void toggle_expanded(ChatView& v, const std::string& key, Cx& cx) {
  if (!v.expanded.erase(key)) v.expanded.insert(key);
  cx.notify();
}

void set_agent(ChatView& v, std::optional<agents::AgentPane> record, Cx& cx) {
  // The refresh loop delivers a record about every 1500 ms, and this check avoids a redraw when
  // nothing in it differs.
  if (agent_pane_eq(v.agent_pane, record)) return;
  v.agent_pane = std::move(record);
  cx.notify();
}

// The one path by which streamed and polled updates enter the conversation. The event is applied
// first because reconciling the pending sends reads the resulting messages.
void apply_update(ChatView& v, kc::ChatEvent update, Cx& cx) {
  kc::apply_chat_event(v.conversation, std::move(update));
  ++v.messages_rev;
  v.loaded = v.conversation.took_snapshot;
  v.pending_sends = reconcile_pending_sends(std::move(v.pending_sends), v.conversation.messages);
  changed(v, cx);
}

void on_agent_fetched(ChatView& v, std::optional<agents::AgentPane> record, Cx& cx) { set_agent(v, std::move(record), cx); }

void on_stream_connected(ChatView& v, Cx& cx) {
  v.stream_notice.reset();
  cx.notify();
}

void on_stream_update(ChatView& v, kc::ChatEvent update, Cx& cx) { apply_update(v, std::move(update), cx); }

void on_stream_lost(ChatView& v, Cx& cx) {
  v.stream_notice = "Reconnecting…";
  cx.notify();
}

void on_chat_polled(ChatView& v, std::optional<kc::Result<kc::chat::Snapshot>> answer, Cx& cx) {
  if (!answer) return;
  if (!*answer) {
    v.stream_notice = chat_error_text(answer->error());
    cx.notify();
    return;
  }
  bool had_notice = v.stream_notice.has_value();
  v.stream_notice.reset();
  auto& snap = **answer;
  const auto& held = v.conversation.messages;
  // Both lists are empty, or both have messages and the last ids match. The first comparison also
  // guards the back() calls: if only one list is empty, the result is false before either is read.
  bool same_end = held.empty() == snap.messages.empty() && (held.empty() || held.back().id == snap.messages.back().id);
  // A poll that brings the same end, turn and availability is dropped, so the revision and the
  // change count stay put. A redraw is still needed if an error notice was just cleared.
  if (v.loaded && same_end && v.conversation.turn == snap.turn && v.conversation.unavailable == snap.unavailable) {
    if (had_notice) cx.notify();
    return;
  }
  apply_update(v, kc::chat_event::Snapshot{std::move(snap)}, cx);
}

// The agent record decides whenever there is one: a record in another state gives false even if
// the conversation's turn says "working". The turn counts only without a record.
bool is_working(const ChatView& v) {
  if (v.agent_pane) return v.agent_pane->state == "working";
  if (v.conversation.turn) return v.conversation.turn->state == "working";
  return false;
}

// Text passed in is used as it is, while a missing text means the trimmed input box. The checks
// come before anything is cleared, so a refused send leaves the typed draft alone. After them the
// message is listed as Sending at once and the job's outcome arrives later in apply_send_outcome.
void send_message(ChatView& v, bool replace, std::optional<std::string> text, Cx& cx) {
  std::string message = text ? std::move(*text) : std::string(trim(input_text(v, cx)));
  if (message.empty()) {
    set_input(v, "", cx);
    return;
  }
  if (!v.can_type) {
    v.error = "This machine's kelm cannot type into the agent from here. Run `kelm upgrade` there, or type in the terminal.";
    cx.notify();
    return;
  }
  if (v.agent_pane && v.agent_pane->prompt) {
    v.error = "Answer the question above first.";
    cx.notify();
    return;
  }
  set_input(v, "", cx);
  v.replace_confirm.reset();
  v.error.reset();
  v.follow = true;
  // The outcome finds its entry by this id, not by position or text, since entries can be removed
  // meanwhile and two sends may have equal text.
  std::uint64_t id = v.next_send_id++;
  std::optional<std::string> after;
  // Records the last message known at the time of sending, or none in an empty conversation, so
  // the entry keeps its place relative to the transcript.
  if (!v.conversation.messages.empty()) after = v.conversation.messages.back().id;
  v.pending_sends.push_back({id, message, after, send_state::Sending{}});
  changed(v, cx);
  run_action(v, cx, send_job(v.connector, v.pane_key, message, replace),
             [id, message](ChatView& self, std::optional<kc::Result<kc::SendOutcome>> r, Cx& c) {
               apply_send_outcome(self, id, message, std::move(r), c);
             });
}

// Turns a finished send into the state of its pending entry. No result or an error becomes
// NotSent, a delivery becomes Sent with the message's id, and an unconfirmed send becomes Queued
// if the agent is working. A refusal removes the entry and hands the text back, through the
// replace question or the input box.
void apply_send_outcome(ChatView& v, std::uint64_t id, const std::string& text,
                        std::optional<kc::Result<kc::SendOutcome>> outcome, Cx& cx) {
  auto entry = std::find_if(v.pending_sends.begin(), v.pending_sends.end(), [&](auto& p) { return p.id == id; });
  auto set = [&](SendState s) {
    // The entry may be gone if it was dismissed while the job ran, and the state is then ignored.
    if (entry != v.pending_sends.end()) entry->state = std::move(s);
  };
  if (!outcome) set(send_state::NotSent{"stopped"});
  else if (!*outcome) set(send_state::NotSent{chat_error_text(outcome->error())});
  else if (auto* d = std::get_if<kc::send_outcome::Delivered>(&**outcome)) set(send_state::Sent{d->messageId});
  else if (auto* n = std::get_if<kc::send_outcome::NotConfirmed>(&**outcome)) {
    if (n->working) set(send_state::Queued{});
    else set(send_state::NotConfirmed{});
  } else {
    // std::get throws on any other alternative, so a new kind of outcome needs its own branch
    // before this one. The erase below invalidates entry, which must not be used after it.
    auto& refused = std::get<kc::send_outcome::Refused>(**outcome);
    std::erase_if(v.pending_sends, [&](auto& p) { return p.id == id; });
    if (refused.reason == "busy-input") {
      v.replace_confirm = ReplaceConfirm{text, refused.typed};
    } else {
      // The refused text returns to the box only when the box is blank, so a draft typed in the
      // meantime is not overwritten.
      if (trim(input_text(v, cx)).empty()) set_input(v, text, cx);
      v.error = refusal_text(refused.reason);
    }
  }
  // The message can show up in the conversation before its outcome arrives, so the entries are
  // matched again with their new states instead of waiting for the next update.
  v.pending_sends = reconcile_pending_sends(std::move(v.pending_sends), v.conversation.messages);
  changed(v, cx);
}

void send_again(ChatView& v, std::uint64_t id, Cx& cx) {
  auto it = std::find_if(v.pending_sends.begin(), v.pending_sends.end(), [&](auto& p) { return p.id == id; });
  if (it == v.pending_sends.end()) return;
  // Copied out first because erasing destroys the entry. The retry then gets a new id and joins
  // the end of the list.
  std::string text = it->text;
  v.pending_sends.erase(it);
  send_message(v, false, std::move(text), cx);
  cx.notify();
}

void dismiss_send(ChatView& v, std::uint64_t id, Cx& cx) {
  std::erase_if(v.pending_sends, [&](auto& p) { return p.id == id; });
  changed(v, cx);
}

// Settles the question raised by a "busy-input" refusal: yes sends the kept text again with
// replace set, no puts it back in the box. Without an open question it does nothing.
void confirm_replace(ChatView& v, bool replace, Cx& cx) {
  if (!v.replace_confirm) return;
  std::string text = std::move(v.replace_confirm->text);
  v.replace_confirm.reset();
  if (replace) send_message(v, true, std::move(text), cx);
  else set_input(v, std::move(text), cx);
  cx.notify();
}

// Shares the busy flag with answer_prompt, so a prompt cannot be answered while a stop is
// outstanding.
void stop_agent(ChatView& v, Cx& cx) {
  run_action(v, cx, stop_job(v.connector, v.pane_key),
             [](ChatView& self, std::optional<kc::Result<void>> r, Cx& c) { apply_stop_result(self, std::move(r), c); });
  v.busy = true;
  cx.notify();
}

void apply_stop_result(ChatView& v, std::optional<kc::Result<void>> result, Cx& cx) {
  v.busy = false;
  // A job that ended without a result clears busy but reports no error.
  if (result && !*result) v.error = fmt::format("Could not stop it: {}", refusal_text(result->error().chain()));
  cx.notify();
}

// The busy check drops a second answer while one is in flight. The flag must be cleared on every
// outcome, which apply_answer_result does first, or no later answer would go out.
void answer_prompt(ChatView& v, std::string prompt_id, PromptAnswer answer, Cx& cx) {
  if (v.busy) return;
  v.busy = true;
  cx.notify();
  // Anything but a plain choice counts as carrying text, and the input box is then cleared, but
  // only once the answer has succeeded.
  bool with_text = !std::holds_alternative<prompt_answer::Choice>(answer);
  run_action(v, cx, answer_job(v.connector, std::move(prompt_id), prompt_answer_body(answer)),
             [with_text](ChatView& self, std::optional<kc::Result<void>> r, Cx& c) {
               apply_answer_result(self, with_text, std::move(r), c);
             });
}

void apply_answer_result(ChatView& v, bool with_text, std::optional<kc::Result<void>> result, Cx& cx) {
  v.busy = false;
  if (result) {
    if (!*result) v.error = result->error().chain();
    else {
      if (with_text) set_input(v, "", cx);
      // Removing the prompt locally lets send_message through right away, without waiting for the
      // next refresh of the agent record.
      if (v.agent_pane) v.agent_pane->prompt.reset();
    }
  }
  cx.notify();
}

void load_earlier_messages(ChatView& v, Cx& cx) {
  // Needs a position to read back from and more history behind it, and allows one page at a time,
  // so repeated calls cannot fetch the same page twice.
  if (!v.conversation.before || !v.conversation.hasMore || v.loading_earlier) return;
  v.loading_earlier = true;
  run_action(v, cx, snapshot_job(v.connector, kc::ChatRef{v.pane_key, v.subagent}, v.conversation.before),
             [](ChatView& self, std::optional<kc::Result<kc::chat::Snapshot>> r, Cx& c) {
               apply_earlier_page(self, std::move(r), c);
             });
  cx.notify();
}

void apply_earlier_page(ChatView& v, std::optional<kc::Result<kc::chat::Snapshot>> page, Cx& cx) {
  // Cleared before the result is looked at, since a flag left set after a failure would block
  // further pages.
  v.loading_earlier = false;
  if (page) {
    if (!*page) v.error = fmt::format("Could not read earlier messages: {}", chat_error_text(page->error()));
    else {
      kc::merge_older_window(v.conversation, std::move(**page));
      ++v.messages_rev;
    }
  }
  cx.notify();
}

// Carries the message id and block index instead of a reference, because messages can be added or
// moved before the answer comes.
void fetch_whole_block(ChatView& v, std::string message_id, std::size_t index, Cx& cx) {
  run_action(v, cx, block_job(v.connector, kc::ChatRef{v.pane_key, v.subagent}, message_id, index),
             [message_id, index](ChatView& self, std::optional<kc::Result<kc::chat::Block>> r, Cx& c) {
               apply_whole_block(self, message_id, index, std::move(r), c);
             });
}

void apply_whole_block(ChatView& v, const std::string& message_id, std::size_t index,
                       std::optional<kc::Result<kc::chat::Block>> block, Cx& cx) {
  if (block) {
    if (!*block) v.error = fmt::format("Could not read it whole: {}", chat_error_text(block->error()));
    else if (auto it = v.conversation.ids.find(message_id); it != v.conversation.ids.end()) {
      // The position is looked up on arrival through the id map, and the index is checked against
      // the current blocks. A message or block that no longer exists makes the answer a no-op
      // apart from the redraw.
      auto& m = v.conversation.messages[it->second];
      if (index < m.blocks.size()) {
        // The fetched block replaces the old one entirely, so a name it lacks is carried over
        // first.
        if ((*block)->name.empty()) (*block)->name = m.blocks[index].name;
        m.blocks[index] = std::move(**block);
        v.conversation.rewritten = true;
        ++v.messages_rev;
      }
    }
  }
  cx.notify();
}

// A positive dy stops following the end. Any other movement resumes it once the view is within 24
// of the bottom: with a maximum offset of 500, an offset of 476 or more does.
void on_transcript_wheel(ChatView& v, float dy, Cx& cx) {
  if (dy > 0) v.follow = false;
  else if (v.scroll_handle.offset().y >= v.scroll_handle.max_offset().y - 24) v.follow = true;
  cx.notify();
}

}  // namespace varlith::chat
