/*
 * Carries card positions between memory and one JSON file that holds the layouts of all keys
 * together. A load decodes the text to float pairs and turns them into points; a save starts with
 * such a load, replaces or erases a single key and writes the whole map back. The parser reports
 * its errors, but the loader turns them into an empty map, so its callers have no error to handle.
 */
#include "desktop/app/views/graph/saved_layout.hpp"

#include <cmath>

#include <fmt/format.h>

#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/state/helpers.hpp"

namespace varlith::graph {

std::string layout_key(std::string_view machine_label, std::string_view session) {
  return fmt::format("{} › {}", machine_label, session.empty() ? std::string_view("*") : session);
}

// All or nothing: one position that isn't finite rejects the whole text, including the keys
// already converted.
core::json::Result<Layouts> parse_graph_state_map(std::string_view text) {
  auto decoded = core::graph::decode_graph_state_map(text);
  if (!decoded) return std::unexpected(decoded.error());
  Layouts out;
  for (auto& [key, nodes] : *decoded) {
    auto& into = out[key];
    for (auto& [node, p] : nodes) {
      // 1e39 reads as an infinite float: not a place a card can stand.
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
        return std::unexpected(core::json::Error{fmt::format("position of {} is not a finite number", node)});
      into.emplace(node, ui::Point{p[0], p[1]});
    }
  }
  return out;
}

Layouts load_graph_state(const std::filesystem::path& file) {
  auto read = core::read_file_limited(file, kMaxGraphState);
  if (!read.text) return {};
  auto parsed = parse_graph_state_map(*read.text);
  return parsed ? std::move(*parsed) : Layouts{};
}

void save_graph_state(const std::filesystem::path& file, const std::string& key, const Positions& positions) {
  Layouts all = load_graph_state(file);
  if (positions.empty()) all.erase(key);
  else all[key] = positions;
  std::unordered_map<std::string, std::unordered_map<std::string, std::array<float, 2>>> scopes;
  // A key enters the output only with its first node, so a key loaded with an empty object is not
  // written again.
  for (auto& [k, nodes] : all)
    for (auto& [node, p] : nodes) scopes[k][node] = {p.x, p.y};
  std::string out;
  core::state::JsonWriter w(out);
  core::state::write_graph_state(w, scopes);
  core::make_private_folders(file.parent_path());
  (void)core::write_state_file(file, out);
}

std::filesystem::path graph_state_path() { return core::varlith_home() / "desktop" / "graph.json"; }

}  // namespace varlith::graph
