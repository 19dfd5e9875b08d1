#pragma once
// The tmux backend. Every client that looks at a shared session gets its own
// view: a tmux session grouped with the shared one, so each client has its own
// current window and size while all see the same windows and panes.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/mux/capability.hpp"
#include "kelm/mux/exec.hpp"
#include "kelm/mux/listing.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::mux {

namespace internal {
class Control;
}

struct TmuxOptions {
  // A server by name (tmux -L), for tests and kelm-muxdrive; every command
  // and every argument list handed out carries it. Empty: the server that
  // kelm's environment reaches (TMUX, TMUX_TMPDIR), as for the shared session.
  std::string socket_name;
  // The psmux form: no grouped views, answering psmux. Resolve never makes it
  // on this platform.
  bool psmux = false;
};

// Where NamedWindow found or opened its window.
struct OpenedWindow {
  std::string session;  // the base session, never a client view
  int64_t window = 0;   // window index
};

class Tmux : public Multiplexer,
             public PaneLister,
             public PaneTargeter,
             public Closer,
             public WindowMaker,
             public Viewer {
 public:
  // bin: the tmux program ("" when none is usable); startDir: where new
  // sessions start, when it is a folder.
  Tmux(std::string bin, std::string startDir, TmuxOptions opts = {});
  ~Tmux() override;

  // From now on commands go through a control-mode client of this layer's
  // own, attached to session (or, when it is not there, to another base
  // session), whenever that client is up; as processes otherwise. For the
  // agent, which asks many questions; programs started by hand keep
  // starting tmux.
  void UseControl(std::string session);
  // Connects that client now, once its session is there, rather than at the
  // next question a second later.
  void ConnectControl();
  // That client's process id while it is up; 0 otherwise.
  int ControlPID() const;
  // tmux with args on this backend's server under timeout (on that client
  // when it is up): its output, or why it failed, "<first two arguments>:
  // <tmux's message>" when tmux said why.
  Result<std::string> Call(const Ctx& ctx, std::chrono::milliseconds timeout, const std::vector<std::string>& args) const;
  // The pane listing the agent's pollers share, over Call with 5 s.
  PaneListing& Listing() const { return *listing_; }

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

  // PaneLister
  std::optional<std::vector<PaneRow>> ListPanes(const Ctx& ctx, const std::string& session) const override;
  std::optional<PaneLocation> LocatePane(const Ctx& ctx, const std::string& pane) const override;
  // PaneTargeter
  Result<PaneResult> RunPane(const Ctx& ctx, const std::string& session, const Action& action,
                             const std::string& target, const std::string& client) const override;
  // Closer
  Result<> KillWindow(const Ctx& ctx, const std::string& session, const std::string& window) const override;
  std::optional<SessionPanes> Panes(const Ctx& ctx, const std::string& session) const override;
  // WindowMaker
  std::optional<std::string> FirstPane(const Ctx& ctx, const std::string& session) const override;
  Result<NewPane> NewWindowPane(const Ctx& ctx, const std::string& session, const std::string& client) const override;
  Result<> PasteText(const Ctx& ctx, const std::string& pane, const std::string& text) const override;
  // Viewer
  std::optional<mux::PaneHistory> PaneHistory(const Ctx& ctx, const std::string& session, const std::string& pane,
                                              int64_t lines) const override;
  bool SetUIMode(const Ctx& ctx, const std::string& session, const std::string& client, bool on) const override;

  // The window named name whose @kelm-window-key is key, in the (base)
  // session of pane; opened there, in folder dir and running argv, when
  // there is none yet. It does not become current.
  Result<OpenedWindow> NamedWindow(const Ctx& ctx, const std::string& pane, const std::string& name,
                                   const std::string& key, const std::string& dir,
                                   const std::vector<std::string>& argv) const;
  // The pane's current folder; none for a bad pane id or a failed question.
  std::optional<std::string> PaneCwd(const Ctx& ctx, const std::string& pane) const;
  // The pane's @kelm-key option; "" when it has none or the id is bad.
  std::string PaneKey(const Ctx& ctx, const std::string& pane) const;
  // The -t value for a pane of session.
  std::string paneTarget(const std::string& session, const std::string& pane) const;
  // A raw pane id of session the way this backend hands pane ids out.
  std::string paneOut(const std::string& session, const std::string& raw) const;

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
  // The process id of that server, by its own word; 0 when none answers.
  int ServerPID(const Ctx& ctx) const;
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
  // tmux with args under timeout: on the control client when it is up and
  // the line may go there, else as a process.
  internal::Ran run(const Ctx& ctx, std::chrono::milliseconds timeout, const std::vector<std::string>& args) const;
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
  // Sets the server-wide options of a server (and the shell of a session
  // just made) and notes the server as prepared.
  Result<> prepare(const Ctx& ctx, const std::string& name, const std::string& server, bool made) const;
  // The tmux server ("pid:start time") whose server-wide options are set.
  mutable std::mutex preparedMu_;
  mutable std::string prepared_;
  std::string startDir_;
  std::string socket_;
  std::unique_ptr<internal::Control> control_;
  std::unique_ptr<PaneListing> listing_;
};

// Finds tmux (PATH first, then the runtime pack's) and reads the environment.
// A PATH tmux of the pack's own version gives way to the pack's copy: that is
// the same version with the fixes for the control-client crash.
std::shared_ptr<Tmux> NewTmux(TmuxOptions opts = {});

// A tmux server run by another program than the backend's own tmux.
struct ForeignServer {
  int pid = 0;
  std::string program;  // as the system names the server's program file
};
// The server on the backend's socket, when one runs and its program file is
// not the backend's tmux: one that a person started with their own tmux.
std::optional<ForeignServer> ServerNotRunBy(const Ctx& ctx, const Tmux& tmux);

// The view of session for client: session__client, or session__anon when the
// client id is not valid.
std::string ViewNameFor(std::string_view session, std::string_view client);
// Whether name is a client view of base or of another member of its group.
bool IsInternalView(std::string_view name, std::string_view base, const std::vector<std::string>& others);
// Session name to the number of the watch engine's control clients on it,
// and of this layer's own (control mode without pane output).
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
// found (lookTmux's choice), or runtime in its place when runtime is a
// program and version reports the same non-empty text for both.
std::string preferPack(const std::string& found, const std::string& runtime,
                       const std::function<std::string(const std::string&)>& version);
// What `bin -V` says, trimmed; "" when it cannot be asked. Once per process.
std::string tmuxVersion(const std::string& bin);
std::string cleanPath(std::string_view p);

std::vector<SessionInfo> parseSessions(std::string_view out, bool qualifyPanes);
// The views a reaping pass ends, from the reaping listing at Unix time now.
std::vector<std::string> viewsToReap(std::string_view out, long long now, long long limitSeconds);
// The sessions KillSession ends, from "#{session_name}|#{session_group}" lines.
std::vector<std::string> sessionsToKill(std::string_view out, const std::string& name);
// The session the control client attaches to, from
// "#{session_name}|#{session_group}" lines: prefer when it is there, else the
// first that is no client's view; "" when there is none.
std::string controlSession(std::string_view out, const std::string& prefer);
std::vector<WindowInfo> parseWindows(std::string_view out);

// The pane-row listing of ListPanes, and how its lines are read.
extern const std::string kPaneRowFormat;
std::vector<PaneRow> parsePaneRows(std::string_view out);
// Six numbers (left, top, width, height, window width, window height) as a
// geometry that fits its window; none when any does not.
std::optional<PaneGeometry> parseGeometry(const std::vector<std::string>& six);
// The location of pane in "#{pane_id}|#{window_index}|#{pane_index}|
// #{session_name}|#{window_name}" lines; out maps a session and raw id to the
// id as handed out.
std::optional<PaneLocation> pickLocation(std::string_view out, const std::string& pane,
                                         const std::function<std::string(const std::string&, const std::string&)>& out_id);
// The row a pane target names.
const PaneRow* findPane(const std::vector<PaneRow>& rows, const std::string& target);
// The close preview's listing lines.
std::vector<PaneInfo> parsePanes(std::string_view out);
// "session|window line" lines of list-windows -a, by session.
std::map<std::string, std::string> parseAllWindows(std::string_view out);
// Whether a line of out, trimmed, is exactly want.
bool containsLine(std::string_view out, std::string_view want);
// The eight numbers of the history state question.
std::optional<mux::PaneHistory> parseHistoryState(std::string_view answer);
// The first line of a capture: where capture-pane starts for lines of history.
long long historyStart(long long historySize, long long lines);
// A paste buffer name no other paste shares: kelm-paste- and 12 hex digits.
std::string pasteBufferName();

// The line with every -t value starting with from made to start with to.
std::vector<std::string> retarget(std::vector<std::string> line, std::string_view from, std::string_view to);
// An argument tmux reads exactly as given: its parser takes a final ";" for
// the end of a command and "\;" for a ";".
std::string literalArg(std::string_view s);
// A text field of tmux's listings as it is stored: tmux writes a backslash
// as "\\" and other bytes it will not print as "\" and three octal digits.
std::string unvis(std::string_view s);
bool hasControl(std::string_view s);

}  // namespace internal

}  // namespace kelm::mux
