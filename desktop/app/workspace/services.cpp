// What the workspace offers the views it hosts: each call reads the window's
// workspace, or changes it after the caller's own update.
#include <fmt/format.h>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/account.hpp"
#include "desktop/app/workspace/adoption.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/join_card.hpp"
#include "desktop/app/workspace/row_listeners.hpp"
#include "desktop/app/workspace/tree_listeners.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

namespace {

// Gives hosted views their access to one window's workspace. Queries upgrade the weak handle and
// read at once, with a fallback answer when the workspace is gone; changes are queued through
// later() and so have not happened yet when the call returns. The poster and the model are held by
// value and can be had without the workspace.
class WorkspaceServices final : public api::Services {
 public:
  WorkspaceServices(ui::App& app, ui::WeakEntity<Workspace> weak, ui::Poster poster, model::Model m)
      : app_(app), weak_(std::move(weak)), poster_(std::move(poster)), model_(std::move(m)) {}

  // While the workspace lives, its machine state picks the connector for local and remote machines
  // alike. A local machine needs nothing from the window, so it still gets a working kind of
  // connector after the window closed.
  varlith::core::Connector connector_for(const SavedTarget& machine) const override {
    auto e = weak_.upgrade();
    // A closed window's remote machines are gone with it: the empty cache
    // makes the connection fail as for a machine never opened.
    if (!e) return is_local(machine) ? varlith::core::local_connector()
                                     : varlith::core::target_connector(varlith::core::new_remote_target_cache(), machine);
    return e->read(app_).machine.connector_for(machine);
  }

  void open(std::string_view kind, api::ItemArgs args) override {
    // An unknown kind is caught before a key is made from it, and nothing is queued: the caller
    // gets no error, just the log line.
    if (!api::find_item_kind(app_, kind)) {
      log_warn(kTarget, fmt::format("no kind of tab is named {}", kind));
      return;
    }
    // The key is built now, while `kind`, a view of the caller's text, is sure to be valid; the
    // closure carries the finished key.
    later([k = api::item_key(app_, kind, args)](Workspace& w, Cx& c) { open_tab_for(w, k, c); });
  }

  std::optional<std::pair<SavedTarget, std::string>> focused_session() const override {
    auto e = weak_.upgrade();
    if (!e) return std::nullopt;
    // The `workspace::` prefix picks the free function. The bare name would find this member
    // first, here and in the other methods that share a name with the function they call.
    return workspace::focused_session(const_cast<Workspace&>(e->read(app_)).group);
  }

  void send_mux_command(std::string action, std::optional<varlith::core::json::Value> arg) override {
    // `mutable` lets the captures be moved on into the call, which empties them, so this closure
    // is good for one run.
    later([action = std::move(action), arg = std::move(arg)](Workspace& w, Cx& c) mutable {
      workspace::send_mux_command(w, std::move(action), std::move(arg), c);
    });
  }

  std::optional<FocusedView> focused_view() const override {
    auto e = weak_.upgrade();
    if (!e) return std::nullopt;
    TabView* v = const_cast<Workspace&>(e->read(app_)).group.focused_view();
    // A local shell's view counts as no focused view, just as an empty group does.
    if (!v || v->local_shell) return std::nullopt;
    FocusedView out{v->machine, v->session, v->client, {}};
    out.windows = v->windows;
    // The first active window wins: with windows at indexes 0, 1 and 4 and only the last active,
    // `window_index` becomes 4. With none active, both window fields keep their defaults while the
    // session is still reported.
    for (auto& w : v->windows)
      if (w.active) {
        out.window = w.id;
        out.window_index = w.index;
        break;
      }
    return out;
  }

  void run_action(const ui::Action& action) override {
    // The caller's action may be gone before the closure runs, so a clone is kept. It sits in a
    // shared_ptr because std::function needs a closure that can be copied.
    std::shared_ptr<const ui::Action> held = action.boxed_clone();
    later([held](Workspace& w, Cx& c) { run_workspace_action(w, *held, c); });
  }

  std::optional<std::uint8_t> drop_side() const override {
    auto e = weak_.upgrade();
    if (!e) return std::nullopt;
    const PaneGroup& group = e->read(app_).group;
    // The group marks "no edge" with a sentinel value; callers get nullopt instead and never see
    // it.
    if (group.drop_edge == kNoEdge) return std::nullopt;
    return group.drop_edge;
  }

  void go_to_window(const SavedTarget& machine, const std::string& session, std::int64_t index) override {
    later([machine, session, index](Workspace& w, Cx& c) { goto_session_window(w, machine, session, index, c); });
  }

  void ghosts_cleaned(const SavedTarget& machine, std::optional<varlith::core::ptys::Ptys> ptys) override {
    later([machine, ptys = std::move(ptys)](Workspace& w, Cx& c) { on_ghosts_report(w, machine, ptys, c); });
  }

  void put_notes_in_draft(const SavedTarget& machine, const std::string& session, std::int64_t window,
                          const std::string& pane, std::string notes) override {
    // `[=]` copies the machine and the strings behind the reference parameters. Capturing by
    // reference would leave them dangling, as the caller has returned by the time this runs.
    later([=](Workspace& w, Cx& c) { workspace::put_notes_in_draft(w, machine, session, window, pane, notes, c); });
  }

  std::optional<SavedTarget> machine_ref_for_slug(std::string_view slug) const override {
    auto e = weak_.upgrade();
    if (!e) return std::nullopt;
    return varlith::machine_ref_for_slug(agent_tree_of(e->read(app_), app_), slug);
  }

  void open_session(const SavedTarget& machine, const std::string& session, std::int64_t window,
                    const std::string& pane, bool beside) override {
    later([=](Workspace& w, Cx& c) { open_session_in_tabs(w, machine, session, window, pane, c, beside); });
  }

  void let_worker_go(const SavedTarget& machine, const std::string& pane, const std::string& parent,
                     std::string name) override {
    later([=](Workspace& w, Cx& c) {
      // The label table keys panes by their machine's slug; this machine's
      // is empty until its agent answered.
      std::string slug = agent_tree_of(w, c.app()).local_slug;
      if (auto* r = std::get_if<RemoteTarget>(&machine)) slug = r->slug;
      // Only the pane's id is filled in; the rest of the row stays at its defaults.
      varlith::core::agents::AgentPane row;
      row.id = pane;
      // A name given by the caller is used as it is. With an empty one, pane "%3" on the remote
      // machine "box" is looked up as "box/%3".
      workspace::let_worker_go(w, machine, row, name.empty() ? display_name_of(slug + "/" + pane) : name, parent, c);
    });
  }

  void show_sent_document(const SavedTarget& machine, api::SentDocument doc) override {
    later([machine, doc = std::move(doc)](Workspace& w, Cx& c) {
      // The key takes in the machine's arguments, so the comparison below asks for this machine's
      // documents tab and not just for a tab of that kind.
      const TabId docs{api::item_key(c.app(), "docs", machine_args(machine))};
      open_tab_for(w, docs.key, c);
      // Only the documents tab now in front shows it: one that could not be
      // opened leaves the document unshown.
      const Tab* front = w.group.active_tab();
      if (!front || !(front->id == docs)) return;
      if (auto* side = std::get_if<SideItem>(&front->content); side && side->item)
        side->item->show_sent_document(doc);
    });
  }

  void save_window_scope(const api::Item& item, std::optional<std::int64_t> window) override {
    // The address serves as identity alone: it is compared with the tabs' items and never
    // dereferenced, since the item may be destroyed before this runs.
    later([item = static_cast<const void*>(&item), window](Workspace& w, Cx& c) {
      for (auto& tab : w.group.tabs)
        if (auto* side = std::get_if<SideItem>(&tab.content); side && side->item.get() == item) side->window = window;
      // The scope is set before the save so that the save sees it. Passing nullopt clears the
      // scope, and the save and redraw happen even when no tab matched.
      save_tabs(w, c);
      c.notify();
    });
  }

  void close_item(const api::Item& item) override {
    later([item = &item](Workspace& w, Cx& c) {
      // Chats are tried first. When close_chat takes the item, the slots are brought in line, if
      // there is a window to do it with, and the tabs are not searched.
      if (w.group.close_chat(item)) {
        if (w.window) w.group.sync_chat_slots(*w.window, w.services.get());
        c.notify();
        return;
      }
      // The index is needed for close_tab_at. Returning at the first match matters: closing may
      // change `tabs`, and the loop must not go on over it.
      for (std::size_t i = 0; i < w.group.tabs.size(); i++)
        if (auto* side = std::get_if<SideItem>(&w.group.tabs[i].content); side && side->item.get() == item)
          return close_tab_at(w, i, c);
    });
  }

  void answer_card(std::string_view card, std::string_view answer, std::string value) override {
    // `card` and `answer` are views, so their text is copied into strings that last until the
    // closure runs; `value` is already owned and is moved.
    later([card = std::string(card), answer = std::string(answer), value = std::move(value)](Workspace& w, Cx& c) {
      w.modals.answer(w, c, card, answer, value);
    });
  }

  ui::Poster poster() const override { return poster_; }

  ThisMachine this_machine() const override {
    auto e = weak_.upgrade();
    if (!e) return {};
    const Workspace& ws = e->read(app_);
    ThisMachine out{.name = workspace::this_machine_name(ws)};
    // The slug comes from the local agent's own answer, so it keeps its default until the agent is
    // ready, while the name is filled in either way.
    if (auto* r = std::get_if<LocalReady>(&ws.machine.local_agent)) out.slug = r->version.slug;
    return out;
  }

  std::size_t machine_color_slot(const SavedTarget& machine) const override {
    auto e = weak_.upgrade();
    // The return type has no way to say "unknown", so slot 0 is the answer once the workspace is
    // gone.
    if (!e) return 0;
    const Workspace& ws = e->read(app_);
    return machine::machine_color_slot(ws.model, ws.machine, machine, app_);
  }

  const model::Model& model() const override { return model_; }

  LocalAgent local_agent() const override {
    auto e = weak_.upgrade();
    if (!e) return {};
    const Workspace& ws = e->read(app_);
    LocalAgent out;
    // Set ahead of the branch because it comes from the locale and holds whether or not the agent
    // is ready.
    out.no_utf8 = ws.machine.locale.no_utf8;
    if (auto* r = std::get_if<LocalReady>(&ws.machine.local_agent)) {
      out.state = LocalAgent::State::ready;
      out.version = r->record.version;
      out.mux = r->version.mux;
      out.url = r->record.url;
      out.hostname = r->version.hostname;
      out.chat_subagents = r->version.chatSubagents;
    } else {
      // std::get throws on any other alternative, so one added to `local_agent` needs its own
      // branch before this.
      const auto& m = std::get<LocalMessage>(ws.machine.local_agent);
      out.state = m.failed ? LocalAgent::State::failed : LocalAgent::State::waiting;
      out.message = m.text;
    }
    return out;
  }

  AgentTree agent_tree(const ui::App& app) const override {
    auto e = weak_.upgrade();
    // With the workspace gone, the interface's own default tree is the answer, as now_ms() falls
    // back to the default clock.
    if (!e) return Services::agent_tree(app);
    return agent_tree_of(e->read(app_), app);
  }

  Account account() const override {
    auto e = weak_.upgrade();
    if (!e) return {};
    const Workspace& ws = e->read(app_);
    Account out;
    out.signed_in_as = ws.account.signed_in_as;
    if (ws.account.profile) out.profile = Account::Profile{ws.account.profile->name, ws.account.profile->email};
    out.picture = ws.account.picture;
    if (ws.account.sign_in_card) {
      const auto& c = *ws.account.sign_in_card;
      // The complete link is preferred; when it is empty the plain one is used. The user code goes
      // out in both cases.
      out.sign_in = Account::SignInCode{
          c.user_code, c.verification_uri_complete.empty() ? c.verification_uri : c.verification_uri_complete};
    }
    out.sign_in_note = ws.account.sign_in_note;
    return out;
  }

  // Gathers two notes kept in different places: the dock's adoption note, left unset when there is
  // none, and the frame's sidebar notice.
  Notes notes() const override {
    auto e = weak_.upgrade();
    if (!e) return {};
    Workspace& ws = const_cast<Workspace&>(e->read(app_));
    Notes out;
    if (ws.dock.adoption_note) out.agents = Note{ws.dock.adoption_note->text, ws.dock.adoption_note->ok};
    out.failure = frame_of(ws).sidebar_notice;
    return out;
  }

  void reshow_note() override {
    later([](Workspace& w, Cx& c) { reshow_adoption_note(w, c); });
  }

  bool extra_window() const override {
    auto e = weak_.upgrade();
    return e && e->read(app_).extra_window;
  }

  std::int64_t now_ms() const override {
    auto e = weak_.upgrade();
    if (!e) return Services::now_ms();
    // Time comes from the dock's clock, so hosted views and the dock go by the same one.
    return e->read(app_).dock.now_ms();
  }

  bool terminal_tab_active() const override {
    auto e = weak_.upgrade();
    return e && e->read(app_).group.active_term() != nullptr;
  }

  void focus_front_tab() override {
    later([](Workspace& w, Cx& c) {
      // `active` is optional, and with no tab in front this does nothing.
      if (w.group.active) focus_tab_content(w, *w.group.active, c);
    });
  }

  void start_local_agent() override {
    later([](Workspace& w, Cx& c) {
      // The message goes in before connecting, so that it cannot overwrite what the connection
      // attempt stores. It also replaces a LocalReady, and until the agent answers again
      // local_agent() is not ready and this_machine() has no slug from it.
      w.machine.local_agent = LocalMessage{"starting…"};
      c.notify();
      connect_local_agent(w, c);
    });
  }

  void new_session(const SavedTarget& machine) override {
    later([machine](Workspace& w, Cx& c) { workspace::new_session(w, machine, c); });
  }

  void close_session(const SavedTarget& machine, const std::string& session) override {
    later([machine, session](Workspace& w, Cx& c) {
      // The host wraps this update's workspace and context and lives on the stack, so it must not
      // be kept past the call. The session is not closed here: the project part asks about
      // archiving first.
      Hosted<projects::ProjectHost> h{w, c};
      w.project.ask_archive_before_close(h, machine, session);
    });
  }

  void focus_session(const SavedTarget& machine, const std::string& session) override {
    later([machine, session](Workspace& w, Cx& c) { workspace::focus_session(w, machine, session, c); });
  }

  void open_session_beside(const SavedTarget& machine, const std::string& session,
                           std::optional<std::int64_t> window) override {
    later([machine, session, window](Workspace& w, Cx& c) {
      split_view(w, false, std::pair{machine, session}, c);
      if (!window) return;
      // The split has been made by now, and the active terminal's focused view is taken to be the
      // new one, so this relies on split_view leaving the focus there. With views 3 and 7, 7
      // focused and window 2 asked for, only view 7 gets `pending_window` 2.
      if (auto* t = w.group.active_term(); t && !t->views.empty())
        for (auto& v : t->views)
          if (v.id == t->focused) v.pending_window = *window;
    });
  }

  void read_unfolded_windows() override {
    later([](Workspace& w, Cx& c) {
      refresh_unfolded_windows(w, true, c);
      c.notify();
    });
  }

  void rename_window(const SavedTarget& machine, const std::string& session, std::int64_t index,
                     const std::string& name) override {
    later([=](Workspace& w, Cx& c) { rename_window_at(w, machine, session, index, name, c); });
  }

  void show_machine_qr(const std::string& slug, const std::string& name) override {
    later([slug, name](Workspace& w, Cx& c) { workspace::show_machine_qr(w, slug, name, c); });
  }

  void rename_machine(const std::string& slug, const std::string& current) override {
    later([slug, current](Workspace& w, Cx& c) { workspace::rename_machine(w, slug, current, c); });
  }

  void upgrade_machine(const SavedTarget& machine) override {
    later([machine](Workspace& w, Cx& c) {
      Hosted<upgrades::UpgradeHost> h{w, c};
      w.upgrade.start(h, machine);
    });
  }

  void dismiss_machine_upgrade(const SavedTarget& machine) override {
    later([machine](Workspace& w, Cx& c) {
      Hosted<upgrades::UpgradeHost> h{w, c};
      w.upgrade.dismiss_state(h, machine);
    });
  }

  void adopt_worker(const SavedTarget& machine, const std::string& session, std::int64_t index,
                    const DraggedAgentRow& dragged, std::optional<std::string> pane) override {
    later([=](Workspace& w, Cx& c) { on_row_dropped(w, machine, session, index, dragged, pane, c); });
  }

  void set_role(const SavedTarget& at, std::string address, std::string name, std::string role) override {
    later([=](Workspace& w, Cx& c) { set_about_job(w, at, address, name, role, c); });
  }

  void open_subagent(const SavedTarget& machine, const std::string& session, std::int64_t index,
                     const std::string& lead, const std::string& id, const std::string& description) override {
    later([=](Workspace& w, Cx& c) { subagent_row_clicked(w, machine, session, index, lead, id, description, c); });
  }

 private:
  // The way in for each call that changes the workspace. Views call from inside their own update,
  // and defer() puts the change off until that is over. The closure takes a copy of the weak
  // handle and not `this`, so it may outlive this object. Functions passed in must keep to that:
  // use `w` and `c`, since naming `app_` would capture `this`.
  void later(std::function<void(Workspace&, Cx&)> fn) {
    app_.defer([weak = weak_, fn = std::move(fn)](ui::App& a) { weak.update(a, fn); });
  }

  // A plain reference: the app has to outlive this object.
  ui::App& app_;
  // Weak because the workspace owns this object through `ws.services`; a strong handle back would
  // make a cycle that keeps both alive.
  ui::WeakEntity<Workspace> weak_;
  ui::Poster poster_;
  // The entities' handles, shared with the workspace that writes them.
  model::Model model_;
};

}  // namespace

// `ws` is read during this call only. A workspace without an executor gives a default-made poster,
// which poster() then hands out as it is.
std::shared_ptr<api::Services> workspace_services(ui::App& app, ui::WeakEntity<Workspace> weak, const Workspace& ws) {
  return std::make_shared<WorkspaceServices>(app, std::move(weak), ws.exec ? ws.exec->poster() : ui::Poster(), ws.model);
}

// The services must exist before the first host() call, since `args` carries a raw pointer to
// them. `ws.services` is what keeps that pointer valid, so it has to stay in place for as long as
// the hosted parts use it.
void host_views(Workspace& ws, Cx& cx) {
  ui::App& app = cx.app();
  ws.services = workspace_services(app, cx.weak_entity(), ws);
  api::ItemArgs args{ws.window};
  args.services = ws.services.get();
  ws.dock.host(app, args);
  ws.status_bar.host(app, args);
  ws.group.host(app, args);
  ws.modals.host(app, args);
  route_card_answers(ws.modals);
}

}  // namespace varlith::workspace
