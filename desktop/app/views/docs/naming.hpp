#pragma once
// What a name typed in the documents tree asks for: a new folder, a folder
// moved, a document renamed, or nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace varlith::docs {

enum class NamingKind : std::uint8_t { NewFolder = 0, RenameFolder = 1, RenameDoc = 2 };

namespace naming {
struct Nothing {};
struct NotAFolderName {};
struct MakeFolder {
  std::string path;
};
struct MoveFolder {
  std::string from, to;
};
struct RenameDoc {
  std::string id, title;
};
}  // namespace naming
using NamingOutcome =
    std::variant<naming::Nothing, naming::NotAFolderName, naming::MakeFolder, naming::MoveFolder, naming::RenameDoc>;

inline constexpr std::string_view kNotAFolderName = "Not a folder name.";

// `text` is the parent folder, the folder renamed or the document's id.
NamingOutcome submitted_name(NamingKind kind, std::string_view text, std::string_view entered);
// A folder never moves onto itself or into a folder of its own.
bool folder_move_allowed(std::string_view from, std::string_view to);

}  // namespace varlith::docs
