#pragma once
// Small text, path and error helpers of the desktop core, the writers of the
// compose drafts and graph layouts, and the texts the desktop makes of
// kelm's plugin answers and of a terminal stream's end.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/state/writer.hpp"

namespace varlith::core::state {

// The folder joined with the name, or "stem N.ext" for the first N from 2
// whose metadata cannot be read. Creates nothing.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);
// Each text in single quotes followed by a space. A text holding a C0 or C1
// control or DEL fails "a name holds a control character": typed into a
// shell, Ctrl-C and a carriage return act whatever the quoting.
Result<std::string> shell_join(const std::vector<std::string>& texts);
// Every apostrophe replaced by `replacement`.
std::string escape_text(std::string_view text, std::string_view replacement);
std::string strip_escape_chars(std::string_view text);
std::string hex_lower(std::string_view bytes);
// Unicode white space (the White_Space property) removed at both ends.
std::string trim_white_space(std::string_view text);
// The first `count` scalar values; a cut never falls inside a UTF-8
// sequence, and a broken sequence counts one per byte.
std::string take_chars(std::string_view text, std::size_t count);
void push_hex_bytes(std::string& out, std::string_view bytes);

// "cannot move {path} aside" over the I/O failure; a success passes.
Result<void> cannot_move_aside_error(std::expected<void, std::error_code> outcome, const std::filesystem::path& path);
// "cannot write {path}" over the I/O failure; a value passes.
template <class T>
Result<T> cannot_write_error(std::expected<T, std::error_code> outcome, const std::filesystem::path& path);
Error io_error(std::string context, std::error_code ec);
// A path as text, bytes that are not UTF-8 shown as U+FFFD.
std::string utf8_path(const std::filesystem::path& path);

// desktop/compose-drafts.json: draft key to draft text. Members in the
// map's own order.
template <class Map>
void write_compose_drafts(JsonWriter& w, const Map& drafts) {
  w.begin_object();
  for (auto& [k, text] : drafts) {
    w.key(k);
    w.string(text);
  }
  w.end_object();
}
// desktop/graph.json: scope to node to (x, y). A node whose point is not
// finite is left out, so the file stays readable.
template <class Map>
void write_graph_state(JsonWriter& w, const Map& scopes) {
  w.begin_object();
  for (auto& [scope, nodes] : scopes) {
    w.key(scope);
    w.begin_object();
    for (auto& [node, point] : nodes) {
      if (!std::isfinite(point[0]) || !std::isfinite(point[1])) continue;
      w.key(node);
      w.begin_array();
      w.f32(point[0]);
      w.f32(point[1]);
      w.end_array();
    }
    w.end_object();
  }
  w.end_object();
}
std::filesystem::path compose_drafts_path();

// ---- kelm's plugin answers and the terminal stream's end

enum class Presence : std::uint8_t { Present, Absent };
enum class ClaudePlugin : std::uint8_t { Present, Absent, NotFound };
struct PluginStatus {
  Presence files = Presence::Absent;
  Presence codex = Presence::Absent;
  ClaudePlugin claude = ClaudePlugin::NotFound;
  bool operator==(const PluginStatus&) const = default;
};
// `kelm_name` names the kelm that ran, for the too-old text.
std::variant<PluginStatus, std::string> parse_plugin_status(std::string_view out, std::string_view err,
                                                            std::optional<std::int32_t> exit,
                                                            std::string_view kelm_name);
struct ChangeText {
  std::string text;
  bool ok = false;
};
ChangeText plugin_change_text(bool uninstall, std::string_view out, std::string_view err,
                              std::optional<std::int32_t> exit, const std::variant<PluginStatus, std::string>& after);
std::vector<std::string> missing_plugin_parts(const PluginStatus& s);
std::string kelm_failure_text(std::string_view out, std::string_view err, std::optional<std::int32_t> exit);
std::string no_skills_text(std::string_view kelm_name);
std::string join_with_and(const std::vector<std::string>& texts);

struct SessionEnded {
  std::string text;
};
struct SessionNoPty {};  // code 4004: the machine has no free pty; no text
struct SessionClosed {
  std::string text;
};
using SessionEnd = std::variant<SessionEnded, SessionNoPty, SessionClosed>;
SessionEnd session_close_text(std::uint16_t code, std::string_view reason);

template <class T>
Result<T> cannot_write_error(std::expected<T, std::error_code> outcome, const std::filesystem::path& path) {
  if (outcome) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*outcome);
  }
  return std::unexpected(io_error("cannot write " + utf8_path(path), outcome.error()));
}

}  // namespace varlith::core::state
