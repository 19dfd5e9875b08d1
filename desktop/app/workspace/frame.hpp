#pragma once
// The frame of a main window: its render (the tab strip, the main row, the
// status bar and the list of tabs), the listeners of the workspace's
// actions and of the strip's controls, the tooltips, new sessions, renames
// and close previews, the UI mode of the shown sessions, reopened tabs and
// the window's one-shot tasks.

#include <memory>
#include <optional>
#include <set>
#include <typeindex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/app/features/closing/closing_flow.hpp"
#include "desktop/app/features/rename/rename_flow.hpp"
#include "desktop/app/shell/app_menu.hpp"
#include "desktop/app/shell/commands.hpp"
#include "desktop/app/shell/menus.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/model/graph_model.hpp"
#include "desktop/kit/strip.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/kit/text_input.hpp"

namespace varlith::workspace {

// ---- Titles and labels

// clean_label, tip_view and tip_builder: desktop/app/shell/tips.hpp.

struct TabTitle {
  std::string title;
  std::optional<Hsla> dot;
  std::string tooltip;
};
TabTitle tab_title(const Workspace& ws, const Tab& tab, const std::string& this_machine, ui::App& app);
// The same with the frame's palette, taken once per render.
TabTitle tab_title(const Workspace& ws, const Tab& tab, const std::string& this_machine, ui::App& app,
                   const Palette& p);

// ---- Tooltip texts

inline constexpr std::string_view kSidebarTip = "Sidebar (Ctrl+Shift+B)";
std::string offline_tip(std::string_view host);
// The strips' "more" tip and the update chip's tips are the shell's (shell/tips.hpp).
using varlith::all_tip;
using varlith::upgrade_failed_tip;
using varlith::upgrade_running_tip;
// The pane header's tips by control, in the Ctrl form or the macOS form.
enum class HeaderTip : std::uint8_t { compose, chat_switch, unzoom, graph };
std::string header_tip(HeaderTip which, bool mac);
// The fixed texts of the window's own controls by id ("close-shell",
// "close-view", "toggle-sidebar").
std::optional<std::string_view> fixed_tip(std::string_view control);

// ---- The frame's own state, beside the workspace's

// The update chip's states (desktop/app/features/update_check).
namespace update = app_update;
using app_update::AppUpdate;

// The rename card (desktop/app/features/rename).
using renames::RenameCard;
using renames::WindowTarget;

// A prompt on screen, as show_prompt showed it (the test driver reads it).
struct ShownPrompt {
  std::uint64_t id = 0;
  ui::PromptLevel level = ui::PromptLevel::info;
  std::string message, detail;
  std::vector<std::string> buttons;
};

struct FrameState {
  kit::StripState strip;
  // The in-window application menu and the command palette
  // (desktop/app/shell/app_menu.hpp).
  AppMenus menus;
  std::optional<std::size_t> pressed_tab_index;
  AppUpdate app_update;
  std::optional<std::string> sidebar_notice;
  renames::RenameFlow rename;
  // The prompts shown and not yet answered, in the order they were asked.
  std::vector<ShownPrompt> prompts;
  std::uint64_t last_prompt = 0;
  // The closes whose question is under way, one per target
  // (desktop/app/features/closing).
  closing::ClosingFlow closing;
  // The runs archived in this window (their sessions end without being
  // offered an archive again).
  bool fullscreen = false;
  // Bumped by every ToggleMode, so a job from an older toggle can tell.
  std::uint64_t mode_generation = 0;
  // What held the focus when the last frame settled it.
  std::optional<ui::FocusHandle> settled_focus;
  // The root's listeners, made once while the actions the views carry out
  // (by their registered types) stay the same.
  std::vector<std::type_index> root_actions;
  std::shared_ptr<ui::Listeners> root_listeners;
};
FrameState& frame_of(Workspace& ws);

// ---- Render

// weak: the workspace's own handle, which every listener holds.
ui::Element render_workspace(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window);
ui::Element render_tab_strip(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window, const Palette& p);
// Redraws while pulsing dots were painted lately, else ends the loop.
void pulse_frame(Workspace& ws, bool fresh, Cx& cx);
ui::Task pulse_loop_task(ui::Executor& exec, ui::App& app, ui::WeakEntity<Workspace> weak);
// The strip's menu button, the menu it opens (none when closed) and the
// command palette (none when closed), over the frame's menus.
ui::Element render_app_menu_button(Workspace& ws, ui::WeakEntity<Workspace> weak, const Palette& p);
std::optional<ui::Element> render_app_menu(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window,
                                           const Palette& p);
std::optional<ui::Element> render_command_palette(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window,
                                                  const Palette& p);
// command_palette::Toggle: opens the palette on the menus' commands, or
// closes it.
void toggle_command_palette(Workspace& ws, Cx& cx);

// ---- Listeners and operations

// Runs the workspace's handler of the action; whether it had one.
bool run_workspace_action(Workspace& ws, const ui::Action& a, Cx& cx);
void toggle_mode(Workspace& ws, Cx& cx);
void toggle_sidebar(Dock& dock, Cx& cx);
void reorder_tabs(Workspace& ws, std::size_t from, std::size_t to, Cx& cx);
void new_session(Workspace& ws, std::optional<SavedTarget> machine, Cx& cx);
void finish_new_session(Workspace& ws, varlith::core::Result<void> r, const SavedTarget& machine, const std::string& name,
                        Cx& cx);
void open_rename_card(Workspace& ws, renames::RenameTarget target, std::string current, std::string placeholder, Cx& cx);
void rename_window_at(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t index,
                      std::string current, Cx& cx);
// workspace::RenameWindow: the card on the focused (else first) view's
// active window, at once or after one read of its windows.
void rename_window_action(Workspace& ws, Cx& cx);
// The windows read for the view: the card on the first active one.
void open_window_rename(Workspace& ws, std::uint32_t view, const std::vector<varlith::core::mux::WindowInfo>& windows,
                        Cx& cx);
void apply_window_rename(Workspace& ws, varlith::core::Result<void> r, Cx& cx);
void reopen_tab_request(Workspace& ws, Cx& cx);
void about(Workspace& ws, Cx& cx);
void show_prompt(Workspace& ws, ui::PromptLevel level, std::string message, std::string detail,
                 std::vector<std::string> buttons, std::function<void(Workspace&, int, Cx&)> then, Cx& cx);
// As show_prompt; `then` hears of a prompt that went without a choice too
// (none), and at once when there is no window to ask in.
void show_prompt_answer(Workspace& ws, ui::PromptLevel level, std::string message, std::string detail,
                        std::vector<std::string> buttons,
                        std::function<void(Workspace&, std::optional<int>, Cx&)> then, Cx& cx);
// The prompt's text, for the ones the frame shows (tests read it).
std::string prompt_detail_about(const MachineSide& machine);
// Typed input for a view's terminal, as its keys would be; tests put
// their own in its place.
using TerminalInput = std::function<void(TerminalItem&, std::string)>;
TerminalInput& terminal_input();
// One carriage return into the view's terminal 120 ms from now.
void enter_after_composed(Workspace& ws, std::uint32_t view, Cx& cx);
// Notes from a changes view: the open composer keeps its draft and closes,
// the notes join the window's draft, the session comes forward and the
// composer opens on it.
void put_notes_in_draft(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t window,
                        const std::string& pane, const std::string& notes, Cx& cx);
void composer_after_notes(Workspace& ws, SavedTarget machine, std::string session, std::int64_t window, bool existed,
                          Cx& cx);
void pick_vault_folder(Workspace& ws, Cx& cx);

// ---- UI mode

void apply_ui_mode(Workspace& ws, Cx& cx);
void apply_ui_mode_to_views(Workspace& ws, Cx& cx);
// The (session, client) pairs of this machine's views, the focused
// view's client first (stable).
std::vector<std::pair<std::string, std::string>> local_mode_pairs(PaneGroup& group);

// The workspace's own answers to two of its events: the UI mode put on the
// shown sessions again, and this machine's window layouts read again.
void follow_own_events(Workspace& ws, Cx& cx);

}  // namespace varlith::workspace
