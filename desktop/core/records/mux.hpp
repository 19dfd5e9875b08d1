/*
 * Turns JSON about sessions, windows and panes into plain structs. Each struct in the first
 * namespace holds values with defaults, and its Decl below lists the JSON keys, ties them to
 * members and marks the required ones. The JSON reader works from that list: an object is matched
 * by key, an array by position in the tuple. Structs nest, so reading a ClosePreview also goes
 * through the Decls of CloseWindow and Running. The session name check stands apart and uses none
 * of the structs.
 */
#pragma once
// Multiplexer sessions, windows, close previews, pane rows and pane history
// as the agent's answers carry them.

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::mux {

// A session name by kelm's rule [A-Za-z0-9_-]{1,64}, safe in a tmux target.
inline bool kelm_session_name(std::string_view s) {
  // The loop below would let an empty name through, so it is turned away here. The length is in
  // bytes: 64 letters pass, 65 do not.
  if (s.empty() || s.size() > 64) return false;
  // The unsigned type matters, because std::isalnum is undefined for negative values other than
  // EOF, which a plain char may hold for bytes above 127. "main:1" stops at the colon and "a.b" at
  // the dot.
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

struct SessionInfo {
  std::string name;
  std::uint32_t windows = 0, attached = 0;
  std::int64_t created = 0;  // Unix seconds, as tmux reports it
  std::string currentWindow, icon, command;
  std::uint32_t agents = 0;
  // Compares member by member, so a member added later joins the comparison without further work.
  bool operator==(const SessionInfo&) const = default;
};

struct WindowInfo {
  // Signed, so an index of -1 is read as it stands.
  std::int64_t index = 0;
  std::string id, name;
  bool active = false;
  std::uint32_t width = 0;
  std::string icon, command, repo;
  bool operator==(const WindowInfo&) const = default;
};

struct Running {
  std::string pane, command, agent, state;
};

struct CloseWindow {
  std::string id, name;
  std::vector<Running> running;
};

// An empty object reads as no processes, no clients and no windows, the same value as an answer
// that says so outright.
struct ClosePreview {
  bool processes = false;
  std::uint32_t clients = 0;
  std::vector<CloseWindow> windows;
};

// One row of GET /api/panes?session= as most jobs need it.
struct PaneInfo {
  std::int64_t window = 0, index = 0;
  std::string id;
  bool active = false;
};

struct Geometry {
  // Each side takes 0 to 65535; -1 or 65536 in the JSON fails the read instead of wrapping.
  std::uint16_t left = 0, top = 0, width = 0, height = 0;
};

// One row of GET /api/panes?session=&window= with the pane's rectangle.
struct PaneRow {
  std::string id;
  bool active = false, zoomed = false;
  // Empty both when the key is absent and when it is null, so a reader of the struct cannot tell
  // the two apart.
  std::optional<Geometry> geometry;
};

struct PaneHistory {
  std::string pane;
  std::uint16_t width = 0, height = 0;
  bool alt = false, mouse = false, inMode = false;
  std::uint64_t historySize = 0;
  std::string text;
};

}  // namespace varlith::core::mux

namespace varlith::core::json {

template <>
struct Decl<mux::SessionInfo> {
  using S = mux::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  // This order is also the order of the array form, so moving an entry changes what a positional
  // answer means.
  static constexpr auto fields = std::tuple{
      field("name", &S::name, required), field("windows", &S::windows), field("attached", &S::attached),
      field("created", &S::created),     field("currentWindow", &S::currentWindow), field("icon", &S::icon),
      field("command", &S::command),     field("agents", &S::agents)};
};
template <>
struct Decl<mux::WindowInfo> {
  using W = mux::WindowInfo;
  static constexpr std::string_view name = "WindowInfo";
  static constexpr auto fields =
      std::tuple{field("index", &W::index, required), field("id", &W::id),     field("name", &W::name),
                 field("active", &W::active),         field("width", &W::width), field("icon", &W::icon),
                 field("command", &W::command),       field("repo", &W::repo)};
};
template <>
struct Decl<mux::Running> {
  using R = mux::Running;
  static constexpr std::string_view name = "Running";
  static constexpr auto fields = std::tuple{field("pane", &R::pane), field("command", &R::command),
                                            field("agent", &R::agent), field("state", &R::state)};
};
template <>
struct Decl<mux::CloseWindow> {
  using C = mux::CloseWindow;
  static constexpr std::string_view name = "CloseWindow";
  static constexpr auto fields =
      std::tuple{field("id", &C::id), field("name", &C::name), field("running", &C::running)};
};
template <>
struct Decl<mux::ClosePreview> {
  using C = mux::ClosePreview;
  static constexpr std::string_view name = "ClosePreview";
  static constexpr auto fields = std::tuple{field("processes", &C::processes), field("clients", &C::clients),
                                            field("windows", &C::windows)};
};
template <>
struct Decl<mux::PaneInfo> {
  using P = mux::PaneInfo;
  static constexpr std::string_view name = "PaneInfo";
  // As an array, [2,1,"%4",false] gives window 2, index 1, id "%4" and active false.
  static constexpr auto fields = std::tuple{field("window", &P::window), field("index", &P::index),
                                            field("id", &P::id), field("active", &P::active)};
};
template <>
struct Decl<mux::Geometry> {
  using G = mux::Geometry;
  static constexpr std::string_view name = "Geometry";
  // With the four sides required, an object without height fails as a whole, so no rectangle comes
  // out half filled.
  static constexpr auto fields =
      std::tuple{field("left", &G::left, required), field("top", &G::top, required),
                 field("width", &G::width, required), field("height", &G::height, required)};
};
template <>
struct Decl<mux::PaneRow> {
  using P = mux::PaneRow;
  static constexpr std::string_view name = "PaneRow";
  // The geometry may be absent from an object but must stand in an array.
  static constexpr auto fields = std::tuple{field("id", &P::id), field("active", &P::active),
                                            field("zoomed", &P::zoomed), field("geometry", &P::geometry, none)};
};
template <>
struct Decl<mux::PaneHistory> {
  using H = mux::PaneHistory;
  static constexpr std::string_view name = "PaneHistory";
  // historySize names its reader by hand, and a bad value such as -1 is then reported against
  // usize, not u64.
  static constexpr auto fields =
      std::tuple{field("pane", &H::pane),  field("width", &H::width),   field("height", &H::height),
                 field("alt", &H::alt),    field("mouse", &H::mouse),   field("inMode", &H::inMode),
                 field("historySize", &H::historySize, Absent::Default, &read_usize), field("text", &H::text)};
};

}  // namespace varlith::core::json
