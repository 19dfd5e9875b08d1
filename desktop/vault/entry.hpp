#pragma once
// One note of the vault's index, built from its path, file time and text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/vault/names.hpp"

namespace vault {

// A file's modification time as the file system reports it.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999
  bool operator==(const FileTime&) const = default;
};

struct NoteEntry {
  std::string path;
  std::string name;
  std::string folder;
  std::uint64_t modified = 0;  // whole seconds since 1970, 0 when unknown or earlier
  std::vector<NoteLink> links;
  std::vector<std::string> tags;
  std::vector<std::string> aliases;
  // The title links may name the note by (kelm::wikilinks::note_title).
  std::string title;
  std::optional<FileTime> mtime;
  bool operator==(const NoteEntry&) const = default;
};

NoteEntry build_note_entry(std::string_view path, std::optional<FileTime> time, std::string_view text);

}  // namespace vault
