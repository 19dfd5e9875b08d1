#pragma once
// Small file and text helpers of the agent client.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/error.hpp"

namespace varlith::core {

std::optional<std::string> read_file(const std::filesystem::path& p);
// Writes a sibling named ".<name>.<pid>.<counter>.tmp" and renames it over
// the target, so two writers at once never leave a mixed file.
Result<void> write_file_atomic(const std::filesystem::path& p, std::string_view data);
// A name unique to this process for a temporary file: ".{word}.{pid}.{n}{suffix}".
std::string unique_temp_name(std::string_view word, std::string_view suffix);
// The same for the desktop's saved state: owner-only, and the file and its
// folder synced around the rename, so a crash leaves the old file or the
// new one, never an empty one.
Result<void> write_state_file(const std::filesystem::path& p, std::string_view data);
// A file of the person's choosing replaced whole: a fresh sibling (never
// an existing one), the old file's mode or 0644, synced, then renamed over
// it, so a full disk or a crash mid-write leaves the old file as it was.
// The error is the system's message alone.
Result<void> replace_user_file(const std::filesystem::path& p, std::string_view data);
// Makes each missing folder of the path owner-only (0700); folders that
// exist are left as they are. Stops quietly at the first it cannot make.
void make_private_folders(const std::filesystem::path& folder);
// The whole file when it is at most `limit` bytes. A missing file gives
// `missing` true and no text; any other failure its reason in lower case.
struct FileRead {
  std::optional<std::string> text;
  bool missing = false;
  std::string reason;
};
FileRead read_file_limited(const std::filesystem::path& p, std::size_t limit);
// At most limit + 1 bytes of a regular file, so a caller sees one that is
// longer; a FIFO, a device or a folder fails "not a regular file" without
// blocking, any other failure with the system's reason in lower case.
Result<std::string> read_regular_file(const std::filesystem::path& p, std::size_t limit);
// The most the desktop reads of one of its saved-state files.
inline constexpr std::size_t kMaxStateFile = std::size_t(16) << 20;
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);
// ASCII whitespace trimmed from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
// Unicode white space trimmed from both ends (for texts known to be UTF-8).
std::string_view trim_unicode_space(std::string_view s);
// Equal bytes, or the same components: repeated and trailing separators and
// "." other than a leading one do not count, ".." does, and an absolute path
// equals only an absolute one. Nothing is resolved on disk.
bool same_path(std::string_view a, std::string_view b);
// The text in double quotes with quotes, backslashes and control characters
// escaped ("\n", "\u{1b}"), as error texts show a value.
std::string quoted_text(std::string_view s);

}  // namespace varlith::core
