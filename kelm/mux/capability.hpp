#pragma once
// The optional capabilities a backend may offer beside Multiplexer. A caller
// asks with as<PaneLister>(backend) and gets nullptr when the backend lacks it.
// A backend offers one by deriving from it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::mux {

// "no such pane": a pane target that names no pane of the session. Compared
// by identity (err.is(ErrNoSuchPane())).
const Error& ErrNoSuchPane();
// "no such window": a window that is not one of the session's.
const Error& ErrNoSuchWindow();

// Where a pane sits in its window, in cells.
struct PaneGeometry {
  int64_t Left = 0, Top = 0, Width = 0, Height = 0, WindowWidth = 0, WindowHeight = 0;
};

// One live pane of a session.
struct PaneRow {
  int64_t Window = 0;
  std::string WindowID;
  std::string WindowName;
  int64_t Index = 0;
  std::string ID;
  bool Active = false;
  std::string Command;
  std::string Icon;
  std::string Agent;
  std::string State;
  std::optional<PaneGeometry> Geometry;
  bool Zoomed = false;
  std::string proc;  // never written
};

// Where a pane lives; Session is always a base session, never a client view.
struct PaneLocation {
  std::string Session;
  int64_t Window = 0;
  std::string WindowName;
  int64_t Pane = 0;
  std::string ID;
};

// The outcome of a pane action.
struct PaneResult {
  std::string ID;
  int64_t Window = 0;
  int64_t Pane = 0;
  bool Zoomed = false;
  bool Unknown = false;  // the state after the action could not be read
};

// One pane as a close preview needs it.
struct PaneInfo {
  std::string Window;
  int64_t WindowIndex = 0;
  std::string WindowName;
  std::string ID;
  std::string Command;
  std::string Icon;
  std::string Proc;
  bool Dead = false;
};

// The panes of a session, and whether the listing shows panes and programs.
struct SessionPanes {
  std::vector<PaneInfo> panes;
  bool processes = false;
};

// A window opened for a client: its pane and index.
struct NewPane {
  std::string pane;
  int64_t window = 0;
};

// A program that closing a window would end.
struct Running {
  std::string Pane;
  std::string Command;
  std::string Icon;
  std::string Agent;
  std::string State;
};

struct PreviewWindow {
  std::string ID;
  int64_t Index = 0;
  std::string Name;
  int64_t Panes = 0;  // panes that have a pane id
  std::vector<mux::Running> Running;
};

// What closing a session (or one of its windows) would end.
struct ClosePreview {
  std::string Session;
  bool Processes = false;  // the listing shows panes and their programs
  int64_t Clients = 0;     // left 0 here; the agent counts its own connections
  std::vector<PreviewWindow> Windows;
};

// A pane's screen and scrollback with the state needed to show them.
struct PaneHistory {
  std::string Pane;
  int64_t Width = 0, Height = 0;
  bool Alt = false, Mouse = false, InMode = false;
  int64_t HistorySize = 0, CursorX = 0, CursorY = 0;
  std::string Text;
  // "%5 80x24 alt=false mouse=true history=120": never the text itself.
  std::string String() const;
};

void to_json(Json& j, const PaneGeometry& g);
void to_json(Json& j, const PaneRow& r);
void to_json(Json& j, const PaneLocation& l);
void to_json(Json& j, const PaneResult& r);
void to_json(Json& j, const mux::Running& r);
void to_json(Json& j, const PreviewWindow& w);
void to_json(Json& j, const ClosePreview& p);
void to_json(Json& j, const mux::PaneHistory& h);

class PaneLister {
 public:
  virtual ~PaneLister() = default;
  // The session's live panes; none when the listing failed.
  virtual std::optional<std::vector<PaneRow>> ListPanes(const Ctx& ctx, const std::string& session) const = 0;
  // Where the pane lives; none when not found.
  virtual std::optional<PaneLocation> LocatePane(const Ctx& ctx, const std::string& pane) const = 0;
};

class PaneTargeter {
 public:
  virtual ~PaneTargeter() = default;
  // select-pane, zoom-pane or unzoom on an explicit pane target: a pane id
  // or window.pane. A target that names no pane gives ErrNoSuchPane; a
  // listing that fails gives a result with only Unknown set.
  virtual Result<PaneResult> RunPane(const Ctx& ctx, const std::string& session, const Action& action,
                                     const std::string& target, const std::string& client) const = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Closes one window of the session; ErrNoSuchWindow when it is not one.
  virtual Result<> KillWindow(const Ctx& ctx, const std::string& session, const std::string& window) const = 0;
  // None when the listing failed.
  virtual std::optional<SessionPanes> Panes(const Ctx& ctx, const std::string& session) const = 0;
};

class WindowMaker {
 public:
  virtual ~WindowMaker() = default;
  // The active pane of the session's current window.
  virtual std::optional<std::string> FirstPane(const Ctx& ctx, const std::string& session) const = 0;
  // A new window, in the client's view first so it becomes that client's
  // current window.
  virtual Result<NewPane> NewWindowPane(const Ctx& ctx, const std::string& session,
                                        const std::string& client) const = 0;
  // Types text into the pane as one paste, exactly as given (no line end).
  virtual Result<> PasteText(const Ctx& ctx, const std::string& pane, const std::string& text) const = 0;
};

class Viewer {
 public:
  virtual ~Viewer() = default;
  // None on any failure.
  virtual std::optional<mux::PaneHistory> PaneHistory(const Ctx& ctx, const std::string& session,
                                                       const std::string& pane, int64_t lines) const = 0;
  // Hides tmux's status line and hands it the mouse in the client's view (on),
  // or undoes both; false when nothing changed.
  virtual bool SetUIMode(const Ctx& ctx, const std::string& session, const std::string& client, bool on) const = 0;
};

// The agent state of a pane ("" when none is known).
using StateOf = std::function<std::string(const std::string& pane)>;

// ^(?:[A-Za-z0-9_-]{1,64}:)?%[0-9]{1,9}$: a bare or session-qualified pane id.
bool ValidPaneID(std::string_view pane);
// A pane id, or window.pane ("1.0"): what a client may name as a pane target.
bool ValidPaneTarget(std::string_view target);

// The two halves of a pane id, split at the last ":"; no ":" gives an empty
// session part.
std::pair<std::string, std::string> SplitPaneID(std::string_view pane);
// session:pane when both are non-empty and pane starts with "%"; else pane.
std::string QualifyPane(std::string_view session, std::string_view pane);
// session:%3 as psmux takes it after -t (session:.%3); any other target as it is.
std::string PsmuxTarget(std::string_view target);
// Fills Agent, Icon, Command and State of the rows from the watch engine's
// knowledge; either function may be empty.
void PaneAgents(std::vector<PaneRow>& rows, const AgentOf& agentOf, const StateOf& stateOf);
// Whether a pane's foreground command is a shell (an empty one counts).
bool IsShell(std::string_view command);

// The windows of many sessions at once, by session name; sessions without
// windows are left out. Backends other than grouped tmux ask per session, the
// first n only.
std::map<std::string, std::vector<WindowInfo>> AllWindows(const Ctx& ctx, const Multiplexer& m,
                                                          const std::vector<SessionInfo>& sessions, std::size_t n);
// What closing the session would end, from its panes (Closer::Panes) and the
// watch engine's agent states by pane id.
ClosePreview Preview(const std::string& session, const std::vector<PaneInfo>& panes, bool processes,
                     const std::map<std::string, AgentState>& states = {});

}  // namespace kelm::mux
