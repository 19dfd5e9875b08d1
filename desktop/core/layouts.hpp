/*
 * Defines what goes into and comes out of the layout decision. A current reading, an optional
 * previous one and an optional saved record lead to one of three outcomes, and SaveLayout carries
 * the very record that save_layouts stores under a key.
 */
#pragma once
// The remembered pane layout of each local tmux window, in
// desktop/layouts.json, and the rule that saves or puts one back.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "desktop/core/error.hpp"
#include "desktop/core/json/record.hpp"

namespace varlith::core {

// Equality covers all four fields, and save_layouts relies on it to skip writing an unchanged
// entry.
struct Saved {
  std::string layout;
  std::uint16_t width = 0, height = 0;
  std::uint32_t panes = 0;
  bool operator==(const Saved&) const = default;
};
using Layouts = std::unordered_map<std::string, Saved>;

struct LayoutReading {
  std::string layout;
  std::uint32_t panes = 0;
  std::uint16_t width = 0, height = 0, client_width = 0, client_height = 0;
  bool zoomed = false;
};
// Has no pane count, because the decision compares only size and layout with the earlier reading.
struct PreviousReading {
  std::string layout;
  std::uint16_t width = 0, height = 0;
};

struct NothingToDo {
  bool operator==(const NothingToDo&) const = default;
};
struct SaveLayout {
  Saved saved;
  bool operator==(const SaveLayout&) const = default;
};
struct RestoreLayout {
  std::string layout;
  bool operator==(const RestoreLayout&) const = default;
};
using LayoutDecision = std::variant<NothingToDo, SaveLayout, RestoreLayout>;

Layouts load_layouts();
// Updates the caller's map as well as the file, so the map can be used on without loading again.
Result<void> save_layouts(Layouts& map, const std::string& key, const Saved& saved);
LayoutDecision decide_window_layout(const std::optional<PreviousReading>& prev, const LayoutReading& now,
                                    const std::optional<Saved>& saved);

}  // namespace varlith::core

namespace varlith::core::json {
template <>
struct Decl<Saved> {
  // The quoted field names are the keys in the stored file, so they must stay as they are for
  // files already written to be read.
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields = std::tuple{field("layout", &Saved::layout, required), field("width", &Saved::width, required),
                                            field("height", &Saved::height, required), field("panes", &Saved::panes, required)};
};
}  // namespace varlith::core::json
