#pragma once
// A note's text read once for all who draw it (a side panel, a pane's
// header and body, a jump to a heading), and kept while the text is the same.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/search.hpp"

namespace varlith {

struct ParsedNote {
  std::vector<vault::md::FrontMatterEntry> front_matter;
  std::vector<vault::md::PlacedBlock> blocks;
  std::vector<std::string> tags;
  std::vector<vault::OutlineEntry> outline;
  std::size_t body_start_line = 0;
};

ParsedNote parse_note(std::string_view text);

// Keyed by the text's hash alone, so a changed text is read again without
// anyone having to say so.
struct ParseCache {
  std::optional<std::uint64_t> hash;
  std::shared_ptr<const ParsedNote> note;
};
std::shared_ptr<const ParsedNote> cached_parse(ParseCache& cache, std::string_view text);

}  // namespace varlith
