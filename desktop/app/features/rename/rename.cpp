/*
 * Decides what committing the card does from the card and the reset flag alone, so the flow and
 * the test use the same rules without a window.
 */
#include "desktop/app/features/rename/rename.hpp"

namespace varlith::renames {

RenameCommit rename_commit(const RenameCard& card, bool reset) {
  if (card.saving) return {};
  bool machine = std::holds_alternative<MachineTarget>(card.target);
  auto first = card.text.find_first_not_of(" \t\n\r\f\v");
  std::string name = first == std::string::npos ? "" : card.text.substr(first);
  // With nothing typed find_last_not_of gives npos, and npos + 1 wraps to 0, so the name stays
  // empty.
  name.erase(name.find_last_not_of(" \t\n\r\f\v") + 1);
  if (reset) return machine ? RenameCommit{RenameCommit::rename, std::nullopt} : RenameCommit{RenameCommit::close, {}};
  if (!name.empty() && name == card.current) return {RenameCommit::close, {}};
  if (!name.empty()) return {RenameCommit::rename, name};
  return machine ? RenameCommit{RenameCommit::rename, std::nullopt} : RenameCommit{RenameCommit::close, {}};
}

}  // namespace varlith::renames
