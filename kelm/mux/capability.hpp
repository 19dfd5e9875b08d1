#pragma once
// The optional capabilities a backend may offer beside Multiplexer. A caller
// asks with as<PaneLister>(backend) and gets nullptr when the backend lacks it.
// A backend offers one by deriving from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::mux {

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

// A pane's screen and scrollback with the state needed to show them.
struct PaneHistory {
  std::string Pane;
  int64_t Width = 0, Height = 0;
  bool Alt = false, Mouse = false, InMode = false;
  int64_t HistorySize = 0, CursorX = 0, CursorY = 0;
  std::string Text;
};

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
  // select-pane, zoom-pane or unzoom on an explicit pane target.
  virtual Result<PaneResult> RunPane(const Ctx& ctx, const std::string& session, const Action& action,
                                     const std::string& target, const std::string& client) const = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<> KillWindow(const Ctx& ctx, const std::string& session, const std::string& window) const = 0;
  // None when the listing failed.
  virtual std::optional<SessionPanes> Panes(const Ctx& ctx, const std::string& session) const = 0;
};

class WindowMaker {
 public:
  virtual ~WindowMaker() = default;
  virtual std::optional<std::string> FirstPane(const Ctx& ctx, const std::string& session) const = 0;
  virtual Result<NewPane> NewWindowPane(const Ctx& ctx, const std::string& session,
                                        const std::string& client) const = 0;
  virtual Result<> PasteText(const Ctx& ctx, const std::string& pane, const std::string& text) const = 0;
};

class Viewer {
 public:
  virtual ~Viewer() = default;
  // None on any failure.
  virtual std::optional<mux::PaneHistory> PaneHistory(const Ctx& ctx, const std::string& session,
                                                       const std::string& pane, int64_t lines) const = 0;
  virtual bool SetUIMode(const Ctx& ctx, const std::string& session, const std::string& client, bool on) const = 0;
};

}  // namespace kelm::mux
