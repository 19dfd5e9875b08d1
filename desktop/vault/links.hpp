#pragma once
// Who links to whom in a vault, kept across changes: each note's links are
// resolved once per entry the index saw, so a change of one note's text
// resolves that note's links and no other's. Where any link leads can change
// only when a note, a file or an alias comes or goes; then every link is
// resolved again (as when a note's title changes). Works on the index only
// and never touches the disk.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/vault/resolve.hpp"
#include "desktop/vault/search.hpp"
#include "desktop/vault/store.hpp"

namespace vault {

class LinkIndex {
 public:
  // A note as the lookups know it: its path and the names it may be linked by.
  struct Named {
    std::string path;
    std::vector<std::string> aliases;
    std::string title;
  };
  // Brings the index to the vault as it stands.
  void update(const Vault& vault);
  // Brings the index to what a change scan found, as update would for the
  // vault brought to the scan; for a job, off the vault's own thread.
  void update(const VaultScan& scan);
  // note_backlinks' first `limit` rows for the note, their snippets left
  // empty for the caller to read for the rows it shows (backlink_snippet),
  // and how many rows the whole answer holds.
  struct Backlinks {
    std::vector<NoteHit> rows;
    std::size_t total = 0;
  };
  Backlinks backlinks(std::string_view path, std::size_t limit = std::size_t(-1)) const;
  // The notes of `vault` whose links may lead to `path`, in path order: those
  // linking to it here, the note itself, and each note of another time than
  // its links were resolved at. None when a note, a file or an alias came
  // or went since the last update: only resolving every link tells then.
  std::optional<std::vector<std::string>> may_link_to(const Vault& vault, std::string_view path) const;
  // The lookups the links were resolved over, for the vault as last updated.
  const Resolver& resolver() const { return *resolver_; }
  bool ready() const { return resolver_.has_value(); }
  // Links resolved and lookups built since the index was made, for the
  // tests that hold a change to the links it touched.
  std::size_t resolved() const { return resolved_; }
  std::size_t lookups_made() const { return lookups_made_; }

 private:
  struct Source {
    std::optional<FileTime> mtime;
    std::vector<std::string> targets;  // the notes this one's lines are kept under
  };
  void resolve_note(const std::string& from, const NoteEntry& entry);
  void forget_note(const std::string& from);
  template <class Notes, class Entry>
  void update_from(const Notes& notes, const std::vector<std::string>& files, Entry entry_of,
                   const std::function<Resolver()>& lookups);

  std::optional<Resolver> resolver_;
  // What the lookups were built from: each note with its aliases and title, and the other files.
  std::vector<Named> notes_;
  std::vector<std::string> files_;
  std::map<std::string, Source, std::less<>> sources_;
  // By linked note: each other note linking to it, in path order, with the
  // lines of those links (a line equal to the one before dropped), and the
  // count of those lines.
  struct Incoming {
    std::map<std::string, std::vector<std::size_t>> from;
    std::size_t rows = 0;
  };
  std::unordered_map<std::string, Incoming> incoming_;
  std::size_t resolved_ = 0, lookups_made_ = 0;
};

// Links resolved and lookups built by link indexes on the calling thread,
// for the tests that hold a thread to resolving nothing.
struct LinkWork {
  std::size_t resolved = 0, lookups = 0;
};
LinkWork link_work_on_this_thread();

// The snippet of a backlinks row: line `line` of the note's file, trimmed
// (whole, no length cut), or the empty text when the file has no such line
// or cannot be read.
std::string backlink_snippet(const Vault& vault, std::string_view from, std::size_t line);

}  // namespace vault
