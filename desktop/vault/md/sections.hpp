#pragma once
// The section under a named heading, and a note's tags: those of its front
// matter first, then those written in its body's blocks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/front_matter.hpp"

namespace vault::md {

std::optional<std::string> note_section(std::string_view text, std::string_view heading);
// Appends the tag names of the blocks' tag spans that `tags` lacks.
void collect_block_tags(const std::vector<NoteBlock>& blocks, std::vector<std::string>& tags);
std::vector<std::string> note_tags(const std::vector<FrontMatterEntry>& entries, const std::vector<NoteBlock>& blocks);

}  // namespace vault::md
