#pragma once
// This machine's documents index (.kelm/index.json in its vault folder):
// the record the window keeps of it, and how the file is read and parsed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varlith::workspace::model {

// When the index was last read and, when it read as layout 2, the folder
// of each session's windows.
struct VaultIndex {
  using Time = std::pair<std::int64_t, std::int64_t>;  // seconds, nanoseconds
  std::optional<Time> time;
  std::optional<std::map<std::string, std::map<std::string, std::string>>> dirs;
  // The vault folder the index describes; the folders above lie below it.
  std::string root;
};

// The index's time and text when it is a regular file of at most 8 MiB.
struct IndexRead {
  std::optional<VaultIndex::Time> time;
  std::optional<std::string> text;
};
IndexRead read_vault_index(const std::filesystem::path& path, bool with_text);
// The folders of an index whose layout is 2; none for another layout or a
// text that does not decode whole as the index record.
std::optional<std::map<std::string, std::map<std::string, std::string>>> parse_vault_index(std::string_view text);

struct DocumentsIndex {
  std::optional<VaultIndex> vault_index;
};

}  // namespace varlith::workspace::model
