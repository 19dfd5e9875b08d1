#pragma once
// The card positions the person set, per layout key, in graph.json of the
// desktop folder. Loads and saves are small and synchronous; every save
// reads the file again so that other views' keys survive.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "desktop/core/json/reader.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/ui/platform/geometry.hpp"

namespace varlith::graph {

using Positions = std::unordered_map<std::string, ui::Point>;
using Layouts = std::unordered_map<std::string, Positions>;

// "{machine} › {session}", or "{machine} › *" for every session.
std::string layout_key(std::string_view machine_label, std::string_view session);

// The file's text: one object of keys to objects of node ids to [x, y]; a
// number that is no finite 32-bit float is an error.
core::json::Result<Layouts> parse_graph_state_map(std::string_view text);
// The most of graph.json that is read; a longer file reads as malformed.
inline constexpr std::size_t kMaxGraphState = std::size_t(8) << 20;
// A missing, unreadable, too long or malformed file gives no layouts.
Layouts load_graph_state(const std::filesystem::path& file);
// Sets the key's positions (an empty set removes the key) and writes the
// file owner-only through a temporary of its own; failures are silent.
void save_graph_state(const std::filesystem::path& file, const std::string& key, const Positions& positions);
// <kelm home>/desktop/graph.json.
std::filesystem::path graph_state_path();

}  // namespace varlith::graph
