#pragma once
// Text rules the store and the view share: note titles, names from paths,
// the normal form of a "/"-separated path, and every link of a note text.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vault {

struct NoteLink {
  std::string target;   // a wiki target, or a Markdown link's path with "%20" as spaces
  std::string heading;
  std::string alias;    // always empty for a Markdown link
  std::size_t line = 0; // of the whole note text, front matter included
  bool embed = false;
  bool operator==(const NoteLink&) const = default;
};

bool is_valid_note_title(std::string_view title);
// The last component without a final ".md" in any case.
std::string note_name(std::string_view path);
// A folder's last component as text, or the whole path when it has none.
std::string display_file_name(const std::filesystem::path& folder);
// A path's last component as text (invalid bytes replaced), empty when there is none.
std::string file_name_of(const std::filesystem::path& path);
// Empty and "." components dropped, ".." taking the one before; none when
// ".." has nothing to take.
std::optional<std::string> normalize_vault_path(std::string_view path);
std::vector<NoteLink> note_links(std::string_view text);

}  // namespace vault
