#pragma once
// The in-memory index of one vault folder and the operations on one note
// file. Every operation runs on the thread of the vault's one owner; paths
// are vault-relative texts with "/" between components.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/vault/entry.hpp"
#include "desktop/vault/error.hpp"

namespace vault {

struct Vault {
  std::filesystem::path root;          // absolute
  std::vector<std::string> files;      // every other file, sorted by bytes
  std::vector<std::string> folders;    // all folders below the root, sorted by bytes
  std::map<std::string, NoteEntry> notes;
};

struct NoteText {
  std::string text;
  std::optional<FileTime> modified;
};

// The most of one note that is read; a larger note is indexed with no text.
inline constexpr std::size_t kMaxNoteSize = std::size_t(16) << 20;

// Checks that `root` names a folder (a link to one counts) and runs the first refresh.
Result<Vault> open_vault(const std::filesystem::path& root);
// Rebuilds the lists and the map from disk, reading only the notes whose
// time changed; on error the vault is left as it was.
Result<bool> refresh_vault(Vault& vault);
// What a refresh of the vault at `root` would find, as one number: its
// folders, other files and notes with their times, walked as refresh_vault
// walks them; the same number while none of them changes. It reads only the
// disk, so it may run on any thread; none when the root cannot be listed.
std::optional<std::uint64_t> scan_print(const std::filesystem::path& root);

Result<NoteText> read_note(const Vault& vault, std::string_view path);
// Writes only when the file's time still equals `expected` (when given);
// gives the note's new time.
Result<std::optional<FileTime>> save_note(Vault& vault, std::string_view path, std::string_view text,
                                          std::optional<FileTime> expected);
// A new note named after the title in `folder`; gives its path.
Result<std::string> create_note(Vault& vault, std::string_view folder, std::string_view title, std::string_view text);
// Moves the note flat into ".trash" in the vault folder.
Result<void> trash_note(Vault& vault, std::string_view path);

}  // namespace vault
