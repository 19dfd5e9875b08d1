#pragma once
// The rename card's record: what it renames (a tmux window of a view, or a
// machine on the account), what was typed, and what committing it does.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/kit/text_input.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::renames {

struct WindowTarget {
  std::uint32_t view = 0;
  std::int64_t index = 0;
};
struct MachineTarget {
  std::string slug;
};
using RenameTarget = std::variant<WindowTarget, MachineTarget>;
struct RenameCard {
  RenameTarget target;
  std::string current;
  std::string text;  // what the input holds
  std::string placeholder;
  std::optional<std::string> error;
  bool saving = false;
  // The field the name is typed into (none before a window hosts the
  // card), and its Enter.
  std::optional<ui::Entity<kit::TextInput>> input;
  std::shared_ptr<std::vector<ui::Subscription>> events = std::make_shared<std::vector<ui::Subscription>>();
};
// What committing a rename card does.
struct RenameCommit {
  enum Kind : std::uint8_t { nothing, close, rename } kind = nothing;
  std::optional<std::string> name;  // none: back to the host name (machines)
};
RenameCommit rename_commit(const RenameCard& card, bool reset);

}  // namespace varlith::renames
