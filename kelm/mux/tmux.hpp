#pragma once
// The tmux backend. Every client that looks at a shared session gets its own
// view: a tmux session grouped with the shared one, so each client has its own
// current window and size while all see the same windows and panes.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/mux/exec.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::mux {

struct TmuxOptions {
  // A server by name (tmux -L), for tests and kelm-muxdrive; every command
  // and every argument list handed out carries it. Empty: the server that
  // kelm's environment reaches (TMUX, TMUX_TMPDIR), as for the shared session.
  std::string socket_name;
  // The psmux form: no grouped views, answering psmux. Resolve never makes it
  // on this platform.
  bool psmux = false;
};

class Tmux : public Multiplexer {
 public:
  // bin: the tmux program ("" when none is usable); startDir: where new
  // sessions start, when it is a folder.
  Tmux(std::string bin, std::string startDir, TmuxOptions opts = {});

  std::vector<Action> Actions() const override;
  std::vector<std::string> AttachArgs(const std::string& session, const std::string& client) const override;
  bool Available() const override;
  std::string Command() const override { return bin_; }
  Result<> CreateSession(const Ctx& ctx, const std::string& name) const override;
  bool HasSession(const Ctx& ctx, const std::string& name) const override;
  std::string ID() const override { return id_; }
  bool IndependentClientSize() const override { return grouped_; }
  Result<> KillSession(const Ctx& ctx, const std::string& name) const override;
  std::string Label() const override { return id_; }
  std::vector<SessionInfo> ListSessions(const Ctx& ctx) const override;
  std::vector<WindowInfo> ListWindows(const Ctx& ctx, const std::string& session,
                                      const std::string& client) const override;
  bool Persistent() const override { return true; }
  Result<> Run(const Ctx& ctx, const std::string& session, const Action& action, const std::string& arg,
               const std::string& client) const override;

  bool Grouped() const { return grouped_; }
  const std::string& StartDir() const { return startDir_; }
  const std::string& SocketName() const { return socket_; }

  // Command lines (each run as Command() plus the line) that move a terminal
  // already inside this server to the session.
  std::vector<std::vector<std::string>> SwitchArgs(const std::string& session, const std::string& client) const;
  // The socket path of the server kelm's environment reaches; "" when none.
  std::string ServerSocket(const Ctx& ctx) const;
  // The same for a plain tmux started outside any tmux (TMUX, TMUX_PANE unset).
  std::string OutsideSocket(const Ctx& ctx) const;
  // Session name to its pane ids in tmux's order; none when tmux failed.
  std::optional<std::map<std::string, std::vector<std::string>>> PanesBySession(const Ctx& ctx) const;

  // One value of a pane or window (display-message -p, 1.5 s), trimmed; none
  // when tmux fails or answers nothing.
  std::optional<std::string> ask(const Ctx& ctx, const std::string& target, const std::string& format) const;
  // tmux with args on this backend's server, 30 s.
  internal::Ran sh(const Ctx& ctx, const std::vector<std::string>& args) const;
  internal::Ran shErr(const Ctx& ctx, const std::vector<std::string>& args) const;
  // Ends client views with no client and no activity for `limit`.
  void reapViews(const Ctx& ctx, std::chrono::seconds limit) const;

 private:
  std::vector<std::string> withSocket(const std::vector<std::string>& args) const;
  std::string firstLine(const Ctx& ctx, const std::vector<std::string>& env) const;
  std::vector<WindowInfo> listWindowsOf(const Ctx& ctx, const std::string& session) const;
  Result<> general(const Ctx& ctx, const std::vector<std::string>& line, const std::string& view,
                   const std::string& base) const;
  void scroll(const Ctx& ctx, const std::string& target, bool up, long long count) const;
  std::optional<long long> scrollPosition(const Ctx& ctx, const std::string& target) const;
  std::optional<long long> settledPosition(const Ctx& ctx, const std::string& target) const;
  void leaveCopyMode(const Ctx& ctx, const std::string& target) const;
  void selectPane(const Ctx& ctx, const std::string& view, const std::string& base, long long n,
                  bool zoom) const;

  std::string bin_;
  std::string id_;
  bool grouped_;
  std::string startDir_;
  std::string socket_;
};

// Finds tmux (PATH first, then the runtime pack's) and reads the environment.
std::shared_ptr<Tmux> NewTmux(TmuxOptions opts = {});

// The view of session for client: session__client, or session__anon when the
// client id is not valid.
std::string ViewNameFor(std::string_view session, std::string_view client);
// Whether name is a client view of base or of another member of its group.
bool IsInternalView(std::string_view name, std::string_view base, const std::vector<std::string>& others);
// Session name to the number of the watch engine's control clients on it.
std::map<std::string, long long> WatcherClients(std::string_view clientFlags);

namespace internal {

// The command new sessions run: the home folder instead of the root, then the
// user's login shell.
inline constexpr std::string_view kSessionShell = "env pwd -P 2>/dev/null | grep -qvx / || cd; exec \"$SHELL\" -l";
inline constexpr std::string_view kSessionFormat =
    "#{session_name}|#{session_group}|#{session_windows}|#{session_attached}|#{session_created}|"
    "#{pane_current_command}|#{pane_id}|#{pane_tty}|#{window_name}";
inline constexpr std::string_view kWindowFormat =
    "#{window_index}|#{window_width}|#{window_active}|#{pane_current_command}|#{pane_id}|#{pane_tty}|"
    "#{@kelm_restored}|#{@kelm_restored_agent}|#{window_id}|#{window_panes}|#{window_zoomed_flag}|"
    "#{pane_current_path}|#{window_name}";
// The environment variable in which the other coding-agent tool names its
// tmux shim folder, and the shim folder's name inside its hidden folder.
inline constexpr std::string_view kShimDirVar = "CLAUDE_AGENT_TEAMS_BIN";
inline constexpr std::string_view kShimHidden = ".claude";
inline constexpr std::string_view kShimFolder = "claude-agent-teams-bin";

// The tmux to run: the first usable one on path that is not a shim, else
// runtime (VARLITH_TMUX_BIN), else "" when a shim was passed over, else "tmux".
std::string lookTmux(std::string_view path, const std::string& runtime, const std::string& shimDir,
                     const std::string& home);
std::string cleanPath(std::string_view p);

std::vector<SessionInfo> parseSessions(std::string_view out, bool qualifyPanes);
// The views a reaping pass ends, from the reaping listing at Unix time now.
std::vector<std::string> viewsToReap(std::string_view out, long long now, long long limitSeconds);
// The sessions KillSession ends, from "#{session_name}|#{session_group}" lines.
std::vector<std::string> sessionsToKill(std::string_view out, const std::string& name);
std::vector<WindowInfo> parseWindows(std::string_view out);

// An action's numeric argument.
long long num(std::string_view arg);
// The line with every -t value starting with from made to start with to.
std::vector<std::string> retarget(std::vector<std::string> line, std::string_view from, std::string_view to);
// Text tmux would expand as a format, made to stand for itself.
std::string literalFormat(std::string_view s);
bool hasControl(std::string_view s);

}  // namespace internal

}  // namespace kelm::mux
