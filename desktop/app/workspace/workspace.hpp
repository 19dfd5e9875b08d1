#pragma once
// The root view of a main window: its record (its parts: the pane group of
// its tabs, the dock and the status bar; the machine side, the model of the
// machines, the window's placement, the loops) and the operations on it.
// Every operation runs inside the workspace's own update, on the whole record
// (Workspace&, Context&) or on the one part it needs; none updates the
// workspace entity again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/core/records/feeds.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/layouts.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/online/control.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/records/ptys.hpp"
#include "desktop/core/records/signin.hpp"
#include "desktop/core/records/version.hpp"
#include "desktop/core/session.hpp"
#include "desktop/app/features/account/account_flow.hpp"
#include "desktop/app/machine/machine.hpp"
#include "desktop/app/machine/state.hpp"
#include "desktop/app/features/update_check/update_check.hpp"
#include "desktop/app/features/update_check/update_check_flow.hpp"
#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/workspace/restore_prompt.hpp"
#include "desktop/app/workspace/upgrade.hpp"
#include "desktop/app/workspace/modal_layer.hpp"
#include "desktop/app/workspace/project.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/app/workspace/api/composer.hpp"
#include "desktop/app/workspace/dock.hpp"
#include "desktop/app/workspace/pane_group.hpp"
#include "desktop/app/workspace/status_bar.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/workspace/api/pane_decoration.hpp"
#include "desktop/app/workspace/api/modal.hpp"
#include "desktop/app/workspace/api/panel.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/status_item.hpp"
#include "desktop/app/workspace/api/strip.hpp"
#include "desktop/app/workspace/api/terminal.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/exec/executor.hpp"
#include "desktop/ui/render/image.hpp"

namespace varlith::workspace {

inline constexpr std::string_view kTarget = "varlith_terminal::workspace";

// The machine side's records and jobs (desktop/app/machine).
using namespace varlith::machine;

class Workspace;

// ---- Views and tabs

// What a tab's key opens its item with in this workspace: the key's
// arguments, the window and the services.
api::ItemArgs item_args_of(const Workspace& ws, const api::ItemKey& key);

class Workspace;
using Cx = ui::Context<Workspace>;

using model::emit_event;
using model::write_model;

// Where the window stands on the screen: the bounds last seen and their
// write, 0.5 s after the last change.
struct WindowPlacement {
  std::optional<Placement> bounds;
  bool save_pending = false;
  ui::Timer timer;
};

// What keeps the window's loops and observers running (dropping the
// workspace ends them), the tick's count and the timers of the re-reads
// asked for a little later.
struct Loops {
  std::vector<ui::Task> tasks;
  std::vector<ui::Subscription> subscriptions;
  std::uint32_t tick_count = 0;
  ui::Timer goto_timer, panes_soon_timer, ui_mode_soon_timer;
  // A loop redraws the window while pulsing dots are painted (frame.cpp).
  bool pulse_running = false;
};

class Workspace {
 public:
  // The tabs, their split panes and what is dropped on them.
  PaneGroup group;
  // This machine's agent and the reach to the others (desktop/app/machine).
  MachineSide machine;
  // What the window knows of the machines (model/model.hpp): made with
  // the workspace, written by its jobs' continuations.
  model::Model model;
  // Who is signed in, the sign-in under way and the Account menu
  // (desktop/app/features/account).
  accounts::AccountFlow account;

  // Focus and placement.
  ui::FocusHandle focus_handle;
  WindowPlacement placement;

  // The parts of the window: the dock beside the tabs and the status bar.
  Dock dock;
  StatusBar status_bar;

  // Settings copies and flags.
  bool ui_mode = true;
  bool tabs_restored = false;
  bool extra_window = false;
  // Started offline (desk-workspace --offline): no agent is asked for or
  // started and no job reaches a machine or the network; the saved tabs are
  // restored as they are.
  bool run_offline = false;
  bool used_before = false;
  // The desktop's update check (desktop/app/features/update_check).
  app_update::UpdateCheck update_check;

  // The window this workspace is the root of, the executor of its loops,
  // and the loops themselves.
  ui::AppWindow* window = nullptr;
  ui::Executor* exec = nullptr;
  Loops loops;

  // The last file a terminal view's link opened (path, text), which the
  // documents view takes.
  std::optional<std::pair<std::string, std::string>> pending_open;
  // The last file a document tab opened (path, text).
  std::optional<std::pair<std::string, std::string>> opened_file;
  // The frame's own state (frame.hpp): its strip, chips and cards.
  std::shared_ptr<void> frame;
  // What the views this window hosts are offered, made once per window.
  std::shared_ptr<api::Services> services;
  // The cards over the window, one shown at a time, and where their
  // answers go (modal_layer.hpp).
  ModalLayer modals;
  // The restore card shown and the other machines' cards waiting their
  // turn (desktop/app/features/restore).
  restores::RestoreFlow restore;
  // The kelm updates' watches (desktop/app/features/upgrade).
  upgrades::UpgradeFlow upgrade;
  // Project files and the runs archived from here (desktop/app/features/project).
  projects::ProjectFlow project;
};

using WorkspaceEntity = ui::Entity<Workspace>;

// The window's machine state, over its model and machine side
// (desktop/app/machine/state.hpp): the re-reads' answers fold into it.
inline MachineState machine_state(Workspace& ws, ui::App& app) { return {ws.model, ws.machine, app}; }
// This machine as the window names it; without a window, by its host name.
inline std::string this_machine_name(const Workspace& ws) {
  return ws.window ? varlith::machine::this_machine_name(ws.machine, ws.model.machines.read(ws.window->app()))
                   : varlith::machine::this_machine_name(ws.machine, model::Machines{});
}
// The agent tree over the model as it is now; it borrows both, so it lives
// no longer than the update or frame that made it.
AgentTree agent_tree_of(const Workspace& ws, const ui::App& app);

// ---- Construction (start.cpp)

struct Options {
  bool extra_window = false;
  bool run_offline = false;
};
// The workspace of a freshly opened window, with its loops and observers;
// the executor runs them.
WorkspaceEntity new_workspace(ui::AppWindow& window, ui::Executor& exec, ui::App& app, Options o = {});
void finish_startup(Workspace& ws, Cx& cx, varlith::core::AgentRecord rec, varlith::core::version::Version version,
                    std::optional<std::string> session);
void connect_local_agent(Workspace& ws, Cx& cx);
// The window's services and the panels and status bar pieces the views
// registered, made for this window (services.cpp).
void host_views(Workspace& ws, Cx& cx);
// What the workspace offers its views, over the workspace the weak handle
// names (host_views keeps one in the workspace).
std::shared_ptr<api::Services> workspace_services(ui::App& app, ui::WeakEntity<Workspace> weak, const Workspace& ws);
void focus_tab_content(Workspace& ws, std::size_t tab, Cx& cx);
void resize_focused_pane(Workspace& ws, Direction d, Cx& cx);
void move_tab_to(Workspace& ws, std::size_t from, std::size_t to, Cx& cx);
// The composer on the view's (the focused view's) draft of its window in
// front, or of the window given.
void open_compose(Workspace& ws, std::optional<std::uint32_t> view, Cx& cx,
                  std::optional<std::int64_t> window = std::nullopt);
// How the composer ended (compose.cpp): what it sent typed into its view,
// which takes the focus back.
void on_compose_outcome(Workspace& ws, const api::ComposeOutcome& outcome, Cx& cx);
// The workspace of the window, when it has one.
std::optional<WorkspaceEntity> workspace_of(ui::App& app, ui::AppWindow* window);
// The window closed as the window system closes it: placement and tabs
// saved, a remaining window takes over.
void window_closing(ui::App& app, ui::AppWindow* window);
void merge_windows(ui::App& app);

// ---- Tabs and views (tabs.cpp)

void activate_tab_at(Workspace& ws, std::size_t index, Cx& cx);
// Asks first when the tab's item has a question before it goes.
void close_tab_at(Workspace& ws, std::size_t index, Cx& cx);
void close_tab_now(Workspace& ws, std::size_t index, Cx& cx);
// The item of a tab that is not a terminal, made by the view that registered
// its kind; none when no view did or the view cannot open it.
std::optional<SideItem> make_side_item(Workspace& ws, Cx& cx, const api::ItemKey& key,
                                       std::optional<std::int64_t> window);
// A kind no view registered is the program's fault, said once a kind.
void warn_unregistered_kind(std::string_view kind);
// Brings the key's tab forward (its item told it was asked for again), or
// opens it.
void open_tab_for(Workspace& ws, const api::ItemKey& key, Cx& cx);
// The tab of a kind with the arguments, as the kind tells its tabs apart.
void open_tab(Workspace& ws, std::string_view kind, const api::ItemArgs& args, Cx& cx);
// Arguments that name a machine alone, or a folder alone.
using api::machine_args;
api::ItemArgs folder_args(const std::filesystem::path& root);
// The session's graph tab scoped to the window (none: the whole session):
// an open one is scoped again and brought forward, else one is opened.
void show_agent_graph(Workspace& ws, const SavedTarget& machine, const std::string& session,
                      std::optional<std::int64_t> window, Cx& cx);
void focus_tab_view(Workspace& ws, std::uint32_t view, Cx& cx);
void cycle_view(Workspace& ws, int step, Cx& cx);
void close_view(Workspace& ws, std::uint32_t view, Cx& cx);
void set_view_chat_pane(PaneGroup& group, std::uint32_t view, std::string pane, Cx& cx);
void focus_session(Workspace& ws, const SavedTarget& machine, const std::string& session, Cx& cx);
TabView new_terminal_view(Workspace& ws, const SavedTarget& machine, const std::string& session, Cx& cx);
void sync_tab_terminals(PaneGroup& group, std::size_t tab, bool becoming_active, Cx& cx);
void split_view(Workspace& ws, bool vertical, std::optional<std::pair<SavedTarget, std::string>> target, Cx& cx);
void track_drop_edge(PaneGroup& group, std::uint32_t view, ui::Rect pane, ui::Point p, Cx& cx);
struct DroppedSession {
  SavedTarget machine;
  std::string session;
  std::optional<std::int64_t> window;
};
void drop_session_on_pane(Workspace& ws, std::uint32_t view, DroppedSession item, Cx& cx);

// ---- Saved tabs and placement (saved.cpp)

std::optional<SavedNode> saved_node_of(const SplitNode& node, const Tab& tab);
// A tab's saved form: its item's own, a terminal tab's layout, else what
// the view that registered its kind saves of its key; none leaves it out.
std::optional<SavedTab> saved_tab_of(ui::App& app, const Tab& tab);
std::vector<SavedTab> saved_tabs_of(ui::App& app, const std::vector<Tab>& tabs);
// The saved form of the window's tabs with `active` the index among them.
SavedTabs saved_tabs_with_active(ui::App& app, const PaneGroup& group);
void save_tabs(Workspace& ws, Cx& cx);
void restore_tabs(Workspace& ws, SavedTabs saved, Cx& cx);
SplitNode split_from_saved(Workspace& ws, std::size_t tab, const SavedNode& node, Cx& cx);
void save_window_placement(Workspace& ws);
// The bounds observer's step: records a changed placement and schedules
// its write 0.5 s later.
void placement_changed(Workspace& ws, Placement p, Cx& cx);

// ---- Commands and refreshes (commands.cpp; the machines' re-reads are
// desktop/app/features/refresh, run with the window's part in refresh.cpp)

std::optional<std::pair<SavedTarget, std::string>> focused_session(PaneGroup& group);
void send_mux_command(Workspace& ws, std::string action, std::optional<varlith::core::json::Value> arg, Cx& cx);
struct LocalClient {
  LocalReady agent;
  std::string target;
};
std::optional<LocalClient> local_tmux_client(PaneGroup& group, const MachineSide& machines);
void goto_window(Workspace& ws, std::size_t n, Cx& cx);
void goto_session_window(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t index,
                         Cx& cx);
void select_pane_remote(Workspace& ws, Cx& cx);
void flag_focused_terminal(PaneGroup& group, Cx& cx);
void refresh_active_tab_panes(Workspace& ws, Cx& cx);
void refresh_session_state(Workspace& ws, Cx& cx);
void refresh_local_machine(Workspace& ws, Cx& cx);
// A machine's agent rows read again through its connector.
void refresh_agents(Workspace& ws, const SavedTarget& machine, Cx& cx);
void refresh_unfolded_windows(Workspace& ws, bool all, Cx& cx);
// The account's label from auth.json (desktop/app/features/account).
using accounts::account_label;
void refresh_machines(Workspace& ws, Cx& cx);
void apply_pane_rows(Workspace& ws, std::uint32_t view, std::vector<varlith::core::mux::PaneRow> rows, bool zoomed,
                     bool allowed, Cx& cx);
void toggle_chat_view(Workspace& ws, std::optional<std::uint32_t> view, Cx& cx);

// ---- After a command: the failure logged, then the panes read again.
void apply_tmux_result(Workspace& ws, varlith::core::Result<void> r, Cx& cx);
void apply_close_window_result(Workspace& ws, varlith::core::Result<void> r, Cx& cx);
void apply_pending_goto_result(Workspace& ws, varlith::core::Result<void> r, Cx& cx);
void apply_action_result(Workspace& ws, varlith::core::Result<void> r, Cx& cx);
void apply_select_pane_result(Workspace& ws, varlith::core::Result<void> r, Cx& cx);
// The same re-reads a little later: 120 ms, and 150 ms for the UI mode.
void refresh_panes_soon(Workspace& ws, Cx& cx);
void reapply_ui_mode_soon(Workspace& ws, Cx& cx);
// The local windows' layouts read (and restored where tmux lost them).
void poll_layouts(Workspace& ws, Cx& cx);
void apply_signature_check(Workspace& ws, std::optional<std::string> failure, Cx& cx);

// ---- Terminal views and local shells (terminals.cpp)

// Makes the session view of a new tab view and subscribes to its events.
void attach_session_view(Workspace& ws, TabView& v, Cx& cx);
// A local shell view in the folder (the home folder without one), not yet
// in any tab; never saved in tabs.json.
TabView open_local_shell(Workspace& ws, std::optional<std::string> folder, Cx& cx);
// The focused local shell's folder, read off the UI thread; `then` gets it
// (none without a shell, or when the shell went meanwhile).
using FolderContinuation = std::function<void(Workspace&, std::optional<std::string>, Cx&)>;
void focused_shell_folder(Workspace& ws, Cx& cx, FolderContinuation then);
void add_local_shell_tab(Workspace& ws, std::optional<std::string> folder, Cx& cx);
void add_local_shell_split(Workspace& ws, TabView v, bool vertical, Cx& cx);
// workspace::NewShell: a shell tab in the focused shell's folder.
void new_shell(Workspace& ws, Cx& cx);
void split_local_shell(Workspace& ws, bool vertical, Cx& cx);
// Whether the multiplexer action was for the focused local shell and done.
bool dispatch_shell_action(Workspace& ws, std::string_view action, Cx& cx);
// Asks "Close this shell?" while programs run in it; closes at once otherwise.
void confirm_close_local_pane(Workspace& ws, std::uint32_t view, Cx& cx);
void close_local_pane(Workspace& ws, std::uint32_t view, Cx& cx);
// Every terminal view takes the settings' scrollback and cursor.
void propagate_terminal_settings(PaneGroup& group, Cx& cx);
// The answer of an open a terminal view asked for (a path and its text): a
// failure shows as that view's notice, a document waits for the drawing.
void apply_view_open_result(Workspace& ws, std::weak_ptr<api::Terminal> view, Result<api::OpenedFile> answer,
                            Cx& cx);
// A ghost shells view's report: its machine's pty record kept, and its
// views that found no free pty try again.
void on_ghosts_report(Workspace& ws, const SavedTarget& machine, std::optional<varlith::core::ptys::Ptys> ptys, Cx& cx);
// The machine's health for a view that ran out of ptys.
void apply_pty_details(Workspace& ws, api::TerminalHandle view, const SavedTarget& machine,
                       std::string label, varlith::core::Result<std::optional<varlith::core::ptys::Health>> r, Cx& cx);

// ---- The tick (tick.cpp)

void workspace_tick(Workspace& ws, std::uint32_t n, Cx& cx);
void redraw_tick(Workspace& ws, Cx& cx);
using app_update::version_is_newer;

// ---- the desktop's update check

// The check's reads and pace (desktop/app/features/update_check).
using app_update::update_check_job;
using app_update::update_check_wait;
// Starts a check, or joins the one under way.
void start_update_check(Workspace& ws, bool manual, Cx& cx);

}  // namespace varlith::workspace
