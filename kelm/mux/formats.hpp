#pragma once
// tmux 3.3a expands formats in some of its arguments: a name, a start folder,
// a title. "#(...)" there starts a shell job as the user and "#{...}" is
// replaced, so a window named after a job's title or a program's argv[0]
// could run a command. Every argument list kelm hands tmux passes through
// literalArgs, which makes those arguments stand for themselves.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::mux {

// The one format kelm means tmux to expand in a start folder: the folder of
// the pane the command is about.
inline constexpr std::string_view kPaneFolder = "#{pane_current_path}";

// Text tmux would expand as a format, made to stand for itself: each "#"
// doubled, but for a style ("#[") and the run of "#" before one, which tmux
// keeps as they stand.
std::string literalFormat(std::string_view s);

// The argument list (one or more commands, parted as tmux parts them) with
// every argument tmux expands made literal: the names, folders and titles of
// new-session, new-window, split-window, respawn-*, attach-session,
// rename-*, select-pane -T and display-popup, the paths of the buffer
// commands, and the values of -F where a value is expanded only with it.
// Templates (-F of the printing commands, display-message) are kelm's own and
// left alone, as is a folder that is exactly kPaneFolder.
std::vector<std::string> literalArgs(std::vector<std::string> args);

}  // namespace kelm::mux
