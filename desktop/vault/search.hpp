#pragma once
// The read-only queries behind the view's lists: search, backlinks and the
// outline of a note.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/store.hpp"

namespace vault {

struct NoteHit {
  std::string path;
  std::string snippet;  // empty for a row that stands for the whole note
  std::size_t line = 0;
  bool operator==(const NoteHit&) const = default;
};

struct OutlineEntry {
  std::string text;
  std::size_t level = 1;
  std::size_t block_index = 0;
  bool operator==(const OutlineEntry&) const = default;
};

std::vector<NoteHit> search_vault(const Vault& vault, std::string_view query);
std::vector<NoteHit> note_backlinks(const Vault& vault, std::string_view path);
std::vector<OutlineEntry> note_outline(const std::vector<md::NoteBlock>& blocks);

}  // namespace vault
