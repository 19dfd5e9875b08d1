#pragma once
// Wiki links read one way wherever a notes vault is read: the inside of a
// [[...]] cut into target, heading and alias, a note's front matter (where
// its aliases stand), and a link target resolved to a note or file of the
// vault. The documents service and the desktop's vault library both use
// these, so one vault gives one link graph in every view of it.
//
// A static library without its own ICU: each program links the ICU it
// ships with (kelm its static one, the desktop the system's).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelm::wikilinks {

// Texts are UTF-8; white space is ICU's White_Space, lowercasing ICU's full
// case mapping under the root locale, never the process's. A byte that starts
// no valid sequence reads as one character, U+FFFD, so no input is refused.
struct Char {
  char32_t cp;       // U+FFFD for a byte that starts no valid sequence
  std::size_t size;  // 1 to 4 bytes
};
Char char_at(std::string_view s, std::size_t i);
// The start of the character that ends at `end` (end > 0).
std::size_t char_before(std::string_view s, std::size_t end);
bool is_space(char32_t cp);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string lower(std::string_view s);

struct Target {
  std::string target;   // the note name or path part
  std::string heading;  // after the first "#"
  std::string alias;    // after the first "|"
  bool operator==(const Target&) const = default;
};
// Cut at the first "|" (the alias after it), then at the first "#".
Target parse_target(std::string_view inner);

struct FrontMatterEntry {
  std::string key;
  std::vector<std::string> values;
  // Written as a list (an empty value or a bracket list): later dash items attach to it.
  bool is_list = false;
  bool operator==(const FrontMatterEntry&) const = default;
};

struct FrontMatter {
  std::vector<FrontMatterEntry> entries;
  std::string_view body;  // borrows the text passed in
  std::size_t body_offset = 0;
  bool found = false;
};

// The block of key and value lines between a "---" line at the very top and
// the next "---" or "..." line.
FrontMatter parse_front_matter(std::string_view text);
// Trimmed, then one pair of matching single or double quotes removed.
std::string clean_front_matter_value(std::string_view raw);
// The values of the "alias" and "aliases" entries, in order.
std::vector<std::string> note_aliases(const std::vector<FrontMatterEntry>& entries);
// The title a note gives itself: its front matter's first non-empty
// "title" value, else its body's first heading (a line that, trimmed,
// starts with one to six "#"s and a blank, and holds more), white space runs made one
// space and control characters dropped; empty when it gives none.
std::string note_title(const FrontMatter& fm);

// Empty and "." components dropped, ".." taking the one before; none when
// ".." has nothing to take.
std::optional<std::string> normalize_path(std::string_view path);

struct Note {
  std::string path;  // vault-relative, "/" between components
  std::vector<std::string> aliases;
  std::string title;  // note_title, or empty
};

// A link target to the vault path it names, seen from the note it is written
// in: the empty target is that note; a path (from the root, then from the
// note's folder) exactly; then by name (the lowercased path or its end after
// a "/"), notes before other files; then by a note's alias; then, for a
// target without "/" (one ".md" or ".markdown" cut), by a note's title. Of several, the
// one in the linking note's folder, then the shorter path, then the smaller
// bytes. A name ending in a picture's, sound's, video's, PDF's or canvas's
// extension names that file; any other dot is part of a note's name.
class Resolver {
 public:
  // Notes in path order (by bytes), the other files sorted by bytes.
  Resolver(std::vector<Note> notes, std::vector<std::string> files);
  std::optional<std::string> resolve(std::string_view target, std::string_view from) const;
  bool is_note(std::string_view path) const;

 private:
  bool is_file(std::string_view path) const;
  std::vector<Note> notes_;
  std::vector<std::string> files_;
  // Lowercased path and every lowercased tail after one of its "/" to the
  // paths that have it (indices: notes first, then files at notes_.size() on).
  std::unordered_map<std::string, std::vector<std::size_t>> tails_;
  std::unordered_map<std::string, std::vector<std::size_t>> aliases_;
  std::unordered_map<std::string, std::vector<std::size_t>> titles_;
  const std::string& path_of(std::size_t i) const { return i < notes_.size() ? notes_[i].path : files_[i - notes_.size()]; }
};

}  // namespace kelm::wikilinks
