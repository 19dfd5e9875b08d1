#pragma once
// What the workspace offers the views it hosts, and all it offers them:
// a view reaches machines, tabs, the focused session and the background
// runtime through here, and reads per-machine data from the model. A view
// never sees the workspace's own record.
//
// Calls that change the workspace run after the caller's update returns,
// so a view may make them while it draws or handles an event.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/model/dragged_rows.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/records/ptys.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace ui {
struct Image;
}

namespace varlith::workspace::api {

namespace model = workspace::model;

class Services {
 public:
  virtual ~Services() = default;
  // The machine's connector: this machine's agent, or the opened remote
  // machine.
  virtual core::Connector connector_for(const core::state::SavedTarget& machine) const = 0;
  // Brings the tab of the kind forward, opening it first when the window
  // has none; a kind no view registered opens nothing.
  virtual void open(std::string_view kind, ItemArgs args) = 0;
  // The machine and session of the focused terminal view.
  virtual std::optional<std::pair<core::state::SavedTarget, std::string>> focused_session() const = 0;
  // A multiplexer command for the focused view ("split-right", "next-window"…).
  virtual void send_mux_command(std::string action, std::optional<core::json::Value> arg) = 0;
  // Where a job's answer is carried back to the UI thread; a closed window
  // drops what is posted to it.
  virtual ui::Poster poster() const = 0;
  // What the window knows of the machines, and the workspace's events.
  virtual const model::Model& model() const = 0;
  // The focused terminal view: its machine, session and client, and the id
  // and index of the session's active window as last read (empty and none
  // when none is).
  struct FocusedView {
    core::state::SavedTarget machine;
    std::string session, client, window;
    std::optional<std::int64_t> window_index = {};
    // The session's windows as the view last read them.
    std::vector<core::mux::WindowInfo> windows = {};
  };
  virtual std::optional<FocusedView> focused_view() const { return std::nullopt; }
  // The session's tab comes forward (a new one when none shows it) and the
  // multiplexer selects the window.
  virtual void go_to_window(const core::state::SavedTarget&, const std::string& /*session*/, std::int64_t /*index*/) {}
  // A clean-up of the machine's ghost shells answered: its pseudo-terminal
  // use as the view now holds it (none when unknown); the machine's
  // terminals waiting for a free one try again.
  virtual void ghosts_cleaned(const core::state::SavedTarget&, std::optional<core::ptys::Ptys>) {}
  // Notes for a pane's agent join the compose draft of its window; the
  // session comes forward and the composer opens on that draft.
  virtual void put_notes_in_draft(const core::state::SavedTarget&, const std::string& /*session*/,
                                  std::int64_t /*window*/, const std::string& /*pane*/, std::string /*notes*/) {}
  // The machine of the account that has the slug (this machine for its own
  // slug); none for a slug the window does not know.
  virtual std::optional<core::state::SavedTarget> machine_ref_for_slug(std::string_view /*slug*/) const {
    return std::nullopt;
  }
  // The session in front at the window and pane: its tab (a new one when
  // none shows it), or with `beside` a split beside the focused terminal.
  virtual void open_session(const core::state::SavedTarget&, const std::string& /*session*/, std::int64_t /*window*/,
                            const std::string& /*pane*/, bool /*beside*/) {}
  // The machine's worker pane is let go by the coordinator the parent
  // reference names ("%5", or "{slug}/%5" for one on another machine); the
  // worker is named as the window's label table names it.
  // A name given is the one its notes use instead.
  virtual void let_worker_go(const core::state::SavedTarget&, const std::string& /*pane*/,
                             const std::string& /*parent*/, std::string /*name*/ = {}) {}
  // The machine's documents tab comes forward (opened first when the window
  // has none) and shows the document.
  virtual void show_sent_document(const core::state::SavedTarget&, SentDocument) {}
  // The item's window scope changed from inside it: its tab keeps the new
  // one and the tabs are saved.
  virtual void save_window_scope(const Item&, std::optional<std::int64_t> /*window*/) {}
  // The item asks to go: a tab's item closes its tab (asking first when it
  // has a question), and an item shown over a terminal pane gives the pane
  // its terminal back.
  virtual void close_item(const Item&) {}
  // The person answered a card over the window (the model's cards, the
  // project and upgrade cards): `card` names it ("restore", "qr", "rename",
  // "project", "upgrade"), `answer` the button or key, `value` what the
  // answer carries (a button's id, a release's version).
  virtual void answer_card(std::string_view /*card*/, std::string_view /*answer*/, std::string /*value*/ = {}) {}
  // This machine as the window knows it: its account slug (empty until its
  // agent answered, or when it has none) and its name as the window shows
  // it (the account's name for it, else its host name, else "This machine").
  struct ThisMachine {
    std::string slug, name = "This machine";
  };
  virtual ThisMachine this_machine() const { return {}; }
  // The machine's place among the palette's machine colours, as the
  // window's sidebar and tabs colour it.
  virtual std::size_t machine_color_slot(const core::state::SavedTarget&) const { return 0; }
  // One of the window's actions, run as its keys and menus run it
  // ("workspace::SignIn", "workspace::ShowQr").
  virtual void run_action(const ui::Action&) {}
  // While a sidebar row is dragged over a pane, the side of that pane its
  // drop would open on: 0 left, 1 right, 2 above, 3 below; none elsewhere.
  virtual std::optional<std::uint8_t> drop_side() const { return std::nullopt; }

  // ---- This machine's agent, the account and the window's notes

  // This machine's kelm as the window knows it: waiting for it (the text
  // says how far it got), failed (stopped, unreachable or refused), or
  // ready with what its version read answered.
  struct LocalAgent {
    enum class State : std::uint8_t { waiting, ready, failed };
    State state = State::waiting;
    std::string message;
    std::string version, mux, url, hostname;
    std::uint32_t chat_subagents = 0;
    // Its tmux runs without a UTF-8 locale.
    bool no_utf8 = false;
  };
  virtual LocalAgent local_agent() const { return {}; }
  // The agent tree over the model, with the windows the window's terminal
  // views read of the sessions they show; it borrows both, so it lives no
  // longer than the caller's update or frame.
  virtual AgentTree agent_tree(const ui::App& app) const {
    const model::Model& m = model();
    ThisMachine here = this_machine();
    return AgentTree{m.agent_rows.read(app), m.sessions.read(app), m.machines.read(app), m.graphs.read(app),
                     std::move(here.slug), std::move(here.name), nullptr};
  }
  // The account as this window knows it: who is signed in (the e-mail, else
  // the subject; none while signed out), the profile and picture, the code
  // of a device sign-in that waits, and why the last one could not start.
  struct Account {
    std::optional<std::string> signed_in_as;
    struct Profile {
      std::string name, email;
    };
    std::optional<Profile> profile;
    std::shared_ptr<const ui::Image> picture;
    struct SignInCode {
      std::string user_code, address;
    };
    std::optional<SignInCode> sign_in;
    std::optional<std::string> sign_in_note;
  };
  virtual Account account() const { return {}; }
  // The window's notes: the last step of adopting, releasing or naming an
  // agent, shown for a few seconds, and the last failure the person should
  // see (a session not made, the machines not read).
  struct Note {
    std::string text;
    bool ok = true;
  };
  struct Notes {
    std::optional<Note> agents;
    std::optional<std::string> failure;
  };
  virtual Notes notes() const { return {}; }
  // The agents' note shown again for its whole time.
  virtual void reshow_note() {}
  // A window opened after the first: it offers no skills card.
  virtual bool extra_window() const { return false; }
  // The wall clock the views' times read, Unix milliseconds (a test driver
  // sets its own).
  virtual std::int64_t now_ms() const;
  // Whether the tab in front is a terminal tab.
  virtual bool terminal_tab_active() const { return false; }
  // The focus back on the content of the tab in front.
  virtual void focus_front_tab() {}

  // ---- Machines, sessions and windows

  // This machine's kelm started again after it failed.
  virtual void start_local_agent() {}
  // A new multiplexer session on the machine.
  virtual void new_session(const core::state::SavedTarget&) {}
  // What closing the session would end, asked before anything closes.
  virtual void close_session(const core::state::SavedTarget&, const std::string& /*session*/) {}
  // The session comes to the front (a new tab when none shows it).
  virtual void focus_session(const core::state::SavedTarget&, const std::string& /*session*/) {}
  // The session in a new view beside the focused one, pinned to the window
  // when one is given.
  virtual void open_session_beside(const core::state::SavedTarget&, const std::string& /*session*/,
                                   std::optional<std::int64_t> /*window*/) {}
  // The windows of the sessions the person unfolded, read again on every
  // machine, and the window redrawn.
  virtual void read_unfolded_windows() {}
  // The rename card on a tmux window's name.
  virtual void rename_window(const core::state::SavedTarget&, const std::string& /*session*/, std::int64_t /*index*/,
                             const std::string& /*name*/) {}
  // Another machine's page of the control plane as a QR card.
  virtual void show_machine_qr(const std::string& /*slug*/, const std::string& /*name*/) {}
  // The rename card on a machine of the account, prefilled with its name.
  virtual void rename_machine(const std::string& /*slug*/, const std::string& /*current*/) {}
  // kelm on the machine updated (after its card asks), and the outcome its
  // chip shows taken away.
  virtual void upgrade_machine(const core::state::SavedTarget&) {}
  virtual void dismiss_machine_upgrade(const core::state::SavedTarget&) {}

  // ---- Agents

  // An agent's row dropped on a window's row: the dragged agent made a
  // worker of the pane given there (none: the window's lead).
  virtual void adopt_worker(const core::state::SavedTarget&, const std::string& /*session*/, std::int64_t /*index*/,
                            const DraggedAgentRow&, std::optional<std::string> /*pane*/) {}
  // The role saved on the machine `at` for the pane `address` names, with
  // the agents' notes (`name` the worker's).
  virtual void set_role(const core::state::SavedTarget& /*at*/, std::string /*address*/, std::string /*name*/,
                        std::string /*role*/) {}
  // A subagent of the window's lead: its window in front and, where the
  // machine serves subagent conversations, the conversation in the view that
  // shows the session; only the window where none can.
  virtual void open_subagent(const core::state::SavedTarget& machine, const std::string& session, std::int64_t index,
                             const std::string& /*lead*/, const std::string& /*id*/,
                             const std::string& /*description*/) {
    go_to_window(machine, session, index);
  }
};

namespace internal {
std::atomic<std::size_t>& view_jobs_counter();
}
// Jobs views started with run_job whose continuation has not yet run or
// been dropped (the test drivers wait for them).
inline std::size_t view_jobs_in_flight() { return internal::view_jobs_counter().load(); }

// Runs the job on the background runtime; `then(owner, value, cx)` runs on
// the UI thread inside one update of the owner, unless the owner or the
// window went first. `dropped(owner, cx)` runs in its place when the job
// ended without a value.
template <class T, class V, class F, class D>
void run_job_or_dropped(Services& services, ui::App& app, ui::WeakEntity<V> owner, core::Task<T> job, F then,
                        D dropped) {
  internal::view_jobs_counter()++;
  auto rx = core::spawn_job(std::move(job));
  ui::Poster poster = services.poster();
  auto cont = std::make_shared<std::pair<F, D>>(std::move(then), std::move(dropped));
  rx.on_ready([rx, poster, owner, app = &app, cont]() mutable {
    struct Done {
      ~Done() { internal::view_jobs_counter()--; }
    };
    poster.post([rx, owner, app, cont, done = std::make_shared<Done>()]() mutable {
      auto value = rx.try_take();
      owner.update(*app, [&](V& self, ui::Context<V>& cx) {
        if (value) cont->first(self, std::move(*value), cx);
        else cont->second(self, cx);
      });
    });
  });
}

template <class T, class V, class F>
void run_job(Services& services, ui::App& app, ui::WeakEntity<V> owner, core::Task<T> job, F then) {
  run_job_or_dropped(services, app, std::move(owner), std::move(job), std::move(then), [](V&, ui::Context<V>&) {});
}

}  // namespace varlith::workspace::api
