#pragma once
// The read-only queries behind the view's lists: search, backlinks and the
// outline of a note.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A note's text as the search reads it, made once per text read: lower-cased
// whole, where each line of it starts, each line's snippet as bytes of the
// text, and the note's tags lower-cased, so a query scans it in one pass and
// copies only the rows it keeps.
struct SearchText {
  std::string body, lower_text, lower_path;
  std::vector<std::string> lower_tags;
  std::vector<std::uint32_t> line_starts;  // in lower_text
  std::vector<std::pair<std::uint32_t, std::uint32_t>> snippets;  // by line: start and length in body
};
std::shared_ptr<const SearchText> search_text(std::string_view path, std::string body,
                                              const std::vector<std::string>& tags);

// search_vault's answer cut to its first rows: those rows, in its order,
// and how many rows and notes the whole answer holds.
struct SearchAnswer {
  std::vector<NoteHit> hits;
  std::size_t rows = 0, notes = 0;
  bool operator==(const SearchAnswer&) const = default;
};
// search_vault over the texts a change scan read (every note of it must
// have one), keeping at most `limit` rows. It reads no file and changes
// nothing, so it may run on any thread.
SearchAnswer search_scan(const VaultScan& scan, std::string_view query, std::size_t limit);

std::vector<NoteHit> note_backlinks(const Vault& vault, std::string_view path);
std::vector<OutlineEntry> note_outline(const std::vector<md::NoteBlock>& blocks);

}  // namespace vault
