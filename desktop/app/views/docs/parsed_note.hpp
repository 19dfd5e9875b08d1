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

// Kept while the text is the same, so a changed text is read again without
// anyone having to say so. The text last looked at is kept to compare the
// next one with (far cheaper than hashing it), and each text met gets a
// stamp of its own.
struct ParseCache {
  std::shared_ptr<const ParsedNote> note;
  std::uint64_t note_stamp = 0;  // of the text the note was read from
  std::shared_ptr<std::string> seen;
  // Unique to each text looked at, across every cache: what is worked out
  // from a text (a parse, a pane's rows) is kept while its stamp stays.
  std::uint64_t seen_stamp = 0;
  // The room of the copy before: while a parse reads one copy the next
  // text goes into the other, so typing in a long text makes no new one.
  std::shared_ptr<std::string> spare;
};
// Looks at the text: a copy of it and a new stamp when it differs from the
// last one looked at.
void look_at_text(ParseCache& cache, std::string_view text);
std::shared_ptr<const ParsedNote> cached_parse(ParseCache& cache, std::string_view text);

}  // namespace varlith
