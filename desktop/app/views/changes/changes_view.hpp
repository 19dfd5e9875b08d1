#pragma once
// The changes view: the git status, unstaged and staged diffs of the
// checkout a pane works in, the selected file's diff, and the notes left on
// its lines for the pane's agent, sent into the window's compose draft.
// Reads are jobs whose answers come back through the view's weak handle;
// each carries a sequence number, so an older read that lands last never
// replaces a newer one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/kit/keyed_rows.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/records/git.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::changes {

namespace git = varlith::core::git;

struct LineNote {
  std::string path, text;
  std::optional<std::uint32_t> old_line, new_line;
  bool staged = false;
  bool operator==(const LineNote&) const = default;
};

struct NoteEditor {
  std::string path, text;
  std::optional<std::uint32_t> old_line, new_line;
  bool staged = false;
  ui::Entity<kit::TextInput> input;
};

// The notes as draft lines, joined by line feeds.
struct NotesToCompose {
  std::string text;
};

namespace load {
struct Loading {};
struct TooOld {};
struct NotGit {
  std::string cwd;
};
struct Failed {
  std::string message;
};
struct Loaded {
  git::GitStatus status;
  git::GitDiff unstaged, staged;
};
}  // namespace load
using ChangesLoad = std::variant<load::Loading, load::TooOld, load::NotGit, load::Failed, load::Loaded>;

// One read's answer: the pane it read (empty for TooOld) and what it found.
struct ChangesAnswer {
  std::string pane;
  std::variant<load::TooOld, load::NotGit, load::Loaded> found;
};

struct ChangesView {
  std::string machine_name, session, pane;
  std::vector<LineNote> notes;
  std::vector<ui::Subscription> note_subscriptions;
  std::optional<NoteEditor> editor;
  bool selected_staged = false;
  std::optional<std::string> selected;
  ChangesLoad load;
  ui::FocusHandle focus_handle;
  core::Connector connector;
  std::uint64_t window = 0;

  std::uint64_t reads_started = 0, read_applied = 0;
  ui::Executor* exec = nullptr;
  std::vector<ui::Task> tasks;
  // The selected file's rows as the last frame laid them out.
  std::shared_ptr<KeyedRows> diff_rows = std::make_shared<KeyedRows>(18);
};
using Cx = ui::Context<ChangesView>;
using ChangesViewEntity = ui::Entity<ChangesView>;

// Starts the first read.
ChangesViewEntity new_changes_view(std::string machine_name, std::string session, std::uint64_t window,
                                   core::Connector connector, ui::App& app, ui::Executor& exec);

void refresh_changes(ChangesView& v, Cx& cx);
core::Task<core::Result<ChangesAnswer>> read_changes(std::string pane, std::string session, core::Connector connector,
                                                     std::uint64_t window);
void apply_changes_answer(ChangesView& v, std::uint64_t seq, std::optional<core::Result<ChangesAnswer>> answer,
                          Cx& cx);
void select_changed_file(ChangesView& v, bool staged, const std::string& path, Cx& cx);

// ---- Notes
bool same_line(const LineNote& n, bool staged, std::string_view path, std::optional<std::uint32_t> old_line,
               std::optional<std::uint32_t> new_line);
void open_note_editor(ChangesView& v, bool staged, const std::string& path, const git::DiffLine& line,
                      ui::AppWindow& window, Cx& cx);
void keep_note(ChangesView& v, Cx& cx);
void close_note_editor(ChangesView& v, Cx& cx);
void remove_note(ChangesView& v, const LineNote& note, Cx& cx);
void send_notes(ChangesView& v, Cx& cx);
// "{path}:{new}", "{path}:{old} (old)", or the path alone; the path's
// controls as "?", so a file name cannot add lines to a draft.
std::string diff_line_ref(const LineNote& note);
// The notes' draft lines in sending order: by path, then line.
std::string notes_text(std::vector<LineNote> notes);

ui::Element render_changes_view(const ChangesViewEntity& v, ui::AppWindow& window);

}  // namespace varlith::changes
