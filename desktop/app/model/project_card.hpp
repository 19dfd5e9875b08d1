#pragma once
// The project card of a window: one project file's save, archive or open
// from its first question to kelm's answer. The workspace's project flows
// write it; the cards view draws it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/core/state/project.hpp"
#include "desktop/core/state/tabs.hpp"

namespace varlith::workspace::model {

namespace project_state {
namespace pj = varlith::core::state::project;

// The session whose end waits for the save (set when it was asked while
// ending it).
struct CloseAfter {
  varlith::core::state::SavedTarget machine;
  std::string session;
  bool operator==(const CloseAfter&) const = default;
};
struct Confirm {
  std::string run, label;
  std::optional<CloseAfter> close_after;
  bool archive = false, conversations = false;
};
struct Folders {
  std::string file, label;
  std::vector<pj::Missing> missing;
  // (the folder as the file records it, the folder chosen here), in order.
  std::vector<std::pair<std::string, std::string>> chosen;
  // Why the last choice was not taken.
  std::optional<std::string> refusal;
};
struct Busy {
  std::string title, detail;
};
struct Saved {
  pj::Saved saved;
  // Why the file is where it is, when the user did not choose the place.
  std::string note;
};
struct Opened {
  pj::Opened opened;
};
struct Notice {
  std::string title, detail;
};
}  // namespace project_state

using ProjectCardState = std::variant<project_state::Confirm, project_state::Folders, project_state::Busy,
                                      project_state::Saved, project_state::Opened, project_state::Notice>;

struct ProjectCard {
  std::optional<ProjectCardState> card;
  // Bumped by every card set: a pick answers only the card that asked.
  std::uint64_t serial = 0;
};

}  // namespace varlith::workspace::model
