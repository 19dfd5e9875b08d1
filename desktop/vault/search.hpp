#pragma once
// The read-only queries behind the view's lists: search, backlinks and the
// outline of a note.

#include <cstddef>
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

// The notes' texts as search_vault reads them, kept between searches and
// brought up to the vault's index by its change scan: a note is read again
// only when its file time changed. Its answers are search_vault's over the
// texts as last read.
class SearchIndex {
 public:
  // Drops the notes gone and reads those new or changed since the last one.
  void update(const Vault& vault);
  std::vector<NoteHit> search(const Vault& vault, std::string_view query) const;
  // Notes read so far, for the tests that hold an update to the changed ones.
  std::size_t reads() const { return reads_; }

 private:
  struct Doc {
    std::optional<FileTime> mtime;
    std::string body, lower_text, lower_path;
    std::vector<std::string> lower_lines;
    // Each line's snippet as bytes of the body: where it starts, how long.
    std::vector<std::pair<std::size_t, std::size_t>> snippets;
  };
  std::map<std::string, Doc, std::less<>> docs_;
  std::size_t reads_ = 0;
};
std::vector<NoteHit> note_backlinks(const Vault& vault, std::string_view path);
std::vector<OutlineEntry> note_outline(const std::vector<md::NoteBlock>& blocks);

}  // namespace vault
