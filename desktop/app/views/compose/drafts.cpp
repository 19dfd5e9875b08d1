/*
 * Parses the drafts' JSON object into an ordered map and keeps the one store of the process, which
 * is filled on the first call.
 */
#include "desktop/app/views/compose/drafts.hpp"

#include <unordered_map>

#include "desktop/core/files.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/state/helpers.hpp"

namespace varlith {

varlith::core::json::Result<std::map<std::string, std::string>> parse_compose_drafts(std::string_view text) {
  auto m = varlith::core::json::parse<std::unordered_map<std::string, std::string>>(text);
  if (!m) return std::unexpected(m.error());
  return std::map<std::string, std::string>(m->begin(), m->end());
}

ComposeDrafts& load_compose_drafts() {
  static ComposeDrafts& drafts = []() -> ComposeDrafts& {
    // Never deleted, so the store outlives static destruction. A file that cannot be read or
    // parsed leaves the map empty.
    auto* d = new ComposeDrafts();
    auto read = varlith::core::read_file_limited(varlith::core::state::compose_drafts_path(), varlith::core::kMaxStateFile);
    if (read.text)
      if (auto m = parse_compose_drafts(*read.text)) d->drafts = std::move(*m);
    return *d;
  }();
  return drafts;
}

}  // namespace varlith
