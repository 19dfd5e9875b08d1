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
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/platform/platform.hpp"

namespace varlith::projects {

namespace model = workspace::model;
namespace ps = model::project_state;

class ProjectFlow;

// What the flow asks of the window it runs in; every call is made inside
// the window's update.
class ProjectHost {
 public:
  using Step = workspace::api::FlowStep<ProjectHost>;
  using Then = std::function<void(ProjectHost&, int)>;
  using Picked = std::function<void(ProjectHost&, ui::PickResult)>;
  virtual ~ProjectHost() = default;
  virtual ProjectFlow& flow() = 0;
  virtual ui::App& app() = 0;
  virtual const model::Model& model() const = 0;
  virtual void notify() = 0;
  // The job runs off the UI thread; its step runs in a later update of the
  // window, `dropped` in its place when the job ended without a value.
  virtual void run(core::Task<Step> job, Step dropped) = 0;
  // The keyboard focus goes to the card, or back to the active tab.
  virtual void focus(ui::FocusHandle h) = 0;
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
  // A question over the window; `then` gets the button chosen.
  virtual void ask(ui::PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons,
                   Then then) = 0;
  // The sidebar's notice line.
  virtual void sidebar_notice(std::string text) = 0;
  // The file choosers over the window; false (nothing asked) without a
  // window or its loops. `then` gets the answer in a later update.
  virtual bool pick_save_path(const ui::SaveOptions& o, Picked then) = 0;
  virtual bool pick_paths(const ui::PickOptions& o, Picked then) = 0;
};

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
  void set_card(ProjectHost& h, model::ProjectCardState card);
  void clear_card(ProjectHost& h);
  void show_notice(ProjectHost& h, std::string title, std::string detail);
  // Nothing while the card is busy.
  void dismiss_card(ProjectHost& h);
  // The person's answer on the card: "click" with a button's id, "enter"
  // or "escape".
  void answer(ProjectHost& h, std::string_view answer, const std::string& value);
  void click(ProjectHost& h, const std::string& id);
  void key(ProjectHost& h, bool enter);

  // ---- Which run

  // The run the focused view's session of this machine refers to.
  std::optional<std::string> focused_session_project(ProjectHost& h);

  // ---- Saving and archiving

  // workspace::SaveProject (archive off) and workspace::ArchiveProject.
  void ask_save(ProjectHost& h, bool archive);
  // The sidebar's end of a session: a live coordinator run of this machine
  // is offered an archive first; otherwise the end-session question.
  void ask_archive_before_close(ProjectHost& h, const core::state::SavedTarget& machine, const std::string& session);
  void show_close_archive_prompt(ProjectHost& h, const std::string& run, const std::string& label,
                                 const core::state::SavedTarget& machine, const std::string& session);
  // The Confirm card's Save…/Archive…: where the file goes.
  void choose_path(ProjectHost& h);
  void run_save(ProjectHost& h, SaveRequest rq);

  // ---- Opening

  // workspace::OpenProject.
  void open(ProjectHost& h);
  void read_file(ProjectHost& h, const std::string& path);
  // The Folders card's Choose Folder…: the folder for the first missing one.
  void folder_choice(ProjectHost& h);
  void open_file(ProjectHost& h, std::string file, std::string label,
                 std::vector<std::pair<std::string, std::string>> chosen);

 private:
  void ask_folders(ProjectHost& h, ps::Folders f);
  void save_result(ProjectHost& h, const SaveRequest& rq, core::state::project::ProjectAnswer<core::state::project::Saved> answer);
  void opened(ProjectHost& h, const std::string& file, const std::string& label,
              const std::vector<std::pair<std::string, std::string>>& chosen,
              core::state::project::ProjectAnswer<core::state::project::Opened> answer);
  void folder_chosen(ProjectHost& h, std::uint64_t serial, const std::string& dir, const std::string& folder);
  void save_to_path(ProjectHost& h, std::uint64_t serial, std::string path);
  void save_without_chooser(ProjectHost& h, std::uint64_t serial, std::string why);

  std::set<std::string> archived_;
};

}  // namespace varlith::projects
