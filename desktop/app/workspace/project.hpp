#pragma once
// Project files: saving and archiving an orchestration run to a .varlith
// file and opening one again, all through this machine's kelm, each step
// shown on the window's project card (the model's project_card, drawn by
// the cards view).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/features/project/project.hpp"
#include "desktop/app/workspace/frame.hpp"

namespace varlith::workspace {

namespace ps = model::project_state;

// What needs no window (desktop/app/features/project).
using projects::coordinator_run_of;
using projects::is_project_file_name;
using projects::saved_size_text;

// ---- The card

// Replaces the card, gives it the keyboard focus and redraws.
void set_project_card(Workspace& ws, model::ProjectCardState card, Cx& cx);
void clear_project_card(Workspace& ws, Cx& cx);
void show_project_notice(Workspace& ws, std::string title, std::string detail, Cx& cx);
// Nothing while the card is busy.
void dismiss_project_card(Workspace& ws, Cx& cx);
// The card's buttons by id, and Escape / Enter on it.
void project_card_click(Workspace& ws, const std::string& id, Cx& cx);
void project_card_key(Workspace& ws, bool enter, Cx& cx);

// ---- Which run

// The run the focused view's session of this machine refers to.
std::optional<std::string> focused_session_project(Workspace& ws, Cx& cx);

// ---- Saving and archiving

struct SaveRequest {
  std::string run, label, target;
  bool archive = false, conversations = false;
  std::optional<ps::CloseAfter> close_after;
  // Said on the card beside the outcome: why the file went where it did.
  std::string note;
};
// workspace::SaveProject (archive off) and workspace::ArchiveProject.
void ask_project_save(Workspace& ws, bool archive, Cx& cx);
// The sidebar's end of a session: a live coordinator run of this machine
// is offered an archive first; otherwise the end-session question.
void ask_archive_before_close(Workspace& ws, const SavedTarget& machine, const std::string& session, Cx& cx);
void show_close_archive_prompt(Workspace& ws, const std::string& run, const std::string& label,
                               const SavedTarget& machine, const std::string& session, Cx& cx);
// The Confirm card's Save…/Archive…: where the file goes.
void choose_project_path(Workspace& ws, Cx& cx);
void run_project_save(Workspace& ws, SaveRequest rq, Cx& cx);

// ---- Opening

// workspace::OpenProject.
void open_project(Workspace& ws, Cx& cx);
void read_project_file(Workspace& ws, const std::string& path, Cx& cx);
// The Folders card's Choose Folder…: the folder for the first missing one.
void project_folder_choice(Workspace& ws, Cx& cx);
void open_project_file(Workspace& ws, std::string file, std::string label,
                       std::vector<std::pair<std::string, std::string>> chosen, Cx& cx);

}  // namespace varlith::workspace
