#pragma once
// Project files as a window runs them: saving and archiving an
// orchestration run to a .varlith file and opening one again, all through
// this machine's kelm, each step shown on the window's project card (the
// model's project_card, drawn by the cards view). The flow keeps the runs
// archived from this window; its host is the window it runs in.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/features/project/project.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/app/model/project_card.hpp"
#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/platform/platform.hpp"

namespace varlith::projects {

namespace model = workspace::model;
namespace ps = model::project_state;

class ProjectFlow;

// What the flow alone asks of the window it runs in (the rest is the
// window's shared host); every call is made inside the window's update.
class ProjectHost {
 public:
  using Picked = std::function<void(workspace::api::FeatureHost<ProjectHost>&, ui::PickResult)>;
  virtual ~ProjectHost() = default;
  virtual ProjectFlow& flow() = 0;
  // The keyboard focus goes back to the active tab.
  virtual void focus_active_tab() = 0;
  // The machine and session of the focused terminal view, and the index of
  // its session's active window as last read.
  virtual std::optional<std::pair<core::state::SavedTarget, std::string>> focused_session() = 0;
  virtual std::optional<std::int64_t> focused_window_index() = 0;
  // This machine's session comes forward; this machine is read again.
  virtual void focus_local_session(const std::string& session) = 0;
  virtual void refresh_local_machine() = 0;
  // The end-session question of the session, the note in front of its detail.
  virtual void preview_close(const core::state::SavedTarget& machine, const std::string& session,
                             std::optional<std::string> note) = 0;
  // The file choosers over the window; false (nothing asked) without a
  // window or its loops. `then` gets the answer in a later update.
  virtual bool pick_save_path(const ui::SaveOptions& o, Picked then) = 0;
  virtual bool pick_paths(const ui::PickOptions& o, Picked then) = 0;
};
using Host = workspace::api::FeatureHost<ProjectHost>;

// What a save asks of kelm, and what the card says beside its outcome.
struct SaveRequest {
  std::string run, label, target;
  bool archive = false, conversations = false;
  std::optional<ps::CloseAfter> close_after;
  // Said on the card beside the outcome: why the file went where it did.
  std::string note;
};

class ProjectFlow {
 public:
  // The runs this window archived; a session of one of them ends without
  // being offered an archive again.
  const std::set<std::string>& archived_runs() const { return archived_; }

  // ---- The card

  // Replaces the card, gives it the keyboard focus and redraws.
  void set_card(Host& h, model::ProjectCardState card);
  void clear_card(Host& h);
  void show_notice(Host& h, std::string title, std::string detail);
  // Nothing while the card is busy.
  void dismiss_card(Host& h);
  // The person's answer on the card: "click" with a button's id, "enter"
  // or "escape".
  void answer(Host& h, std::string_view answer, const std::string& value);
  void click(Host& h, const std::string& id);
  void key(Host& h, bool enter);

  // ---- Which run

  // The run the focused view's session of this machine refers to.
  std::optional<std::string> focused_session_project(Host& h);

  // ---- Saving and archiving

  // workspace::SaveProject (archive off) and workspace::ArchiveProject.
  void ask_save(Host& h, bool archive);
  // The sidebar's end of a session: a live coordinator run of this machine
  // is offered an archive first; otherwise the end-session question.
  void ask_archive_before_close(Host& h, const core::state::SavedTarget& machine, const std::string& session);
  void show_close_archive_prompt(Host& h, const std::string& run, const std::string& label,
                                 const core::state::SavedTarget& machine, const std::string& session);
  // The Confirm card's Save…/Archive…: where the file goes.
  void choose_path(Host& h);
  void run_save(Host& h, SaveRequest rq);

  // ---- Opening

  // workspace::OpenProject.
  void open(Host& h);
  void read_file(Host& h, const std::string& path);
  // The Folders card's Choose Folder…: the folder for the first missing one.
  void folder_choice(Host& h);
  void open_file(Host& h, std::string file, std::string label,
                 std::vector<std::pair<std::string, std::string>> chosen);

 private:
  void ask_folders(Host& h, ps::Folders f);
  void save_result(Host& h, const SaveRequest& rq, core::state::project::ProjectAnswer<core::state::project::Saved> answer);
  void opened(Host& h, const std::string& file, const std::string& label,
              const std::vector<std::pair<std::string, std::string>>& chosen,
              core::state::project::ProjectAnswer<core::state::project::Opened> answer);
  void folder_chosen(Host& h, std::uint64_t serial, const std::string& dir, const std::string& folder);
  void save_to_path(Host& h, std::uint64_t serial, std::string path);
  void save_without_chooser(Host& h, std::uint64_t serial, std::string why);

  std::set<std::string> archived_;
};

}  // namespace varlith::projects
