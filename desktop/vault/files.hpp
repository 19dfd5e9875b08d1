#pragma once
// The file system under the store: paths checked against the vault, regular
// files read without blocking, and moves that never replace what is there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/vault/entry.hpp"
#include "desktop/vault/error.hpp"

struct stat;

namespace vault {
struct Vault;
struct ThreadIo;
}

namespace vault::internal {

// The normal form of a vault-relative path an operation was given, or
// "not a path in the vault" for an absolute one, one that climbs above the
// root and one that passes through an existing symbolic link. With
// `whole`, the last component is checked too (a folder to create in).
Result<std::string> checked_path(const Vault& vault, std::string_view path, bool whole = false);
// Where a save of the note at `file` writes: the file, or the target of a
// note that is a symbolic link when that target lies inside the vault.
Result<std::filesystem::path> write_target(const Vault& vault, const std::filesystem::path& file);

// Files read and folders listed on this thread, counted as they are.
ThreadIo& thread_io();
// A regular file's text as UTF-8, opened without blocking and at most kMaxNoteSize bytes.
Result<std::string> read_regular_file(const std::filesystem::path& file);
// The modification time a stat gave, absent when it is not a valid time.
std::optional<FileTime> time_of(const struct ::stat& st);
// The modification time (following links), absent when it cannot be read.
std::optional<FileTime> file_time(const std::filesystem::path& file);
bool entry_exists(const std::filesystem::path& p);
// The index takes in a move made here and nothing else: `from` leaves it
// and `to` (none: out of the vault, as to the trash) comes in as a walk
// would list it, with the folders on its way. A refresh would take in every
// other change on disk as well, and the owner's next scan would then not
// tell it of them. False, with the index as it was, when only a walk can
// tell (a folder moved, a path the index did not have).
bool index_move(Vault& vault, const std::string& from, std::optional<std::string_view> to);
// The folder and each above it, added to the index's folders where missing.
void take_in_folders(Vault& vault, std::string_view folder);
// A rename that fails with EEXIST instead of replacing an existing entry:
// 0, or the errno of the failure.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vault::internal
