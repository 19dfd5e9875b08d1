#pragma once
// The documents view: one machine's documents store in a tab. Its list
// with the folder tree, the filter and the text search, the naming field,
// the panes in their split tree with the documents loaded into them, and
// the one-line note. Every change of the store waits for the agent's
// answer; the answers come back through weak handles and find the view
// gone or apply to what they name.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/views/docs/doc_pane_tree.hpp"
#include "desktop/kit/keyed_rows.hpp"
#include "desktop/app/views/docs/parsed_note.hpp"
#include "desktop/app/views/docs/answers.hpp"
#include "desktop/app/views/docs/naming.hpp"
#include "desktop/app/views/docs/tree.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::docs {

namespace api = workspace::api;

inline constexpr std::string_view kLogTarget = "varlith_terminal::docs";

enum class SplitDirection : std::uint8_t { Right = 0, Down = 1 };

struct DocPane {
  std::optional<std::string> doc;
  // The reading body's rows (front matter, each block, the end) as the
  // last frame laid them out; reading_scroll is the list's own handle.
  std::shared_ptr<KeyedRows> reading_rows = std::make_shared<KeyedRows>(60);
  ui::ScrollHandle reading_scroll = reading_rows->handle();
  std::set<std::string> toggled_callouts;
  ui::ScrollHandle header_scroll;
  float header_width = 0;
  std::optional<ui::Entity<kit::TextInput>> source_editor;
  ui::Subscription source_sub;
  // Where the source editor and the document last agreed: the editor's
  // revision and the document's edits then. The editor's change one past
  // it is the document's next edit, taken alone.
  std::uint64_t source_revision = 0, source_edits = 0;
  DocMode mode = DocMode::Reading;
};

struct NamingField {
  NamingKind kind = NamingKind::NewFolder;
  std::string text;
  ui::Entity<kit::TextInput> input;
  std::vector<ui::Subscription> subs;
};

// Lines [first, end) of a document written in one pane's block input.
struct BlockEdit {
  std::string doc;
  ui::Entity<kit::TextInput> input;
  std::size_t first = 0, end = 0;
  std::uint64_t pane = 0;
  ui::Subscription blur;
};

// The bounds a split was last laid out at, shared with the element that
// writes them.
using SplitBounds = std::shared_ptr<ui::Rect>;

// What the view is drawn and asks in: the workspace's services, the UI
// loop and the window.
struct Host {
  api::Services* services = nullptr;
  ui::Executor* exec = nullptr;
  ui::AppWindow* window = nullptr;
};

// Drag payloads: a document by its id, a folder by its whole path. Two
// types, so a target tells them apart by type alone.
struct DraggedDoc {
  std::string id, title;
};
struct DraggedFolder {
  std::string path, name;
};

struct DocsView {
  std::shared_ptr<const std::string> machine;
  core::Connector connector;
  ui::FocusHandle focus_handle{};
  std::uint32_t level = 0;
  // The list, its folders, the loaded flag, the note and the loaded documents.
  DocsList list;
  std::optional<ui::Entity<kit::TextInput>> filter;
  ui::ScrollHandle list_scroll;
  // The folder tree of the list answer last applied: only a list answer
  // changes what it is built from, and building it is most of a frame.
  std::shared_ptr<const DocFolder> doc_tree;
  std::uint64_t doc_tree_of = 0;
  Found found;
  std::string selected_folder;
  std::optional<NamingField> naming;
  DocPaneTree tree = DocPaneTree::of_pane(1);
  std::map<std::uint64_t, DocPane> panes;
  std::uint64_t focused = 1, next_id = 2;
  std::optional<std::uint64_t> divider_drag;
  std::map<std::uint64_t, SplitBounds> split_bounds;
  bool source_guard = false;
  std::optional<BlockEdit> block_edit;
  RememberedModes modes;
  // Embedded documents being read: one read per document at a time.
  std::set<std::string> embed_reads;
  std::map<std::string, ParseCache> parse_caches;
  // A long document's text is parsed in a job: by document, the stamp of
  // the text being parsed (its parse cache's), and how many jobs were started.
  std::map<std::string, std::uint64_t> parses_pending;
  std::size_t parse_jobs = 0;
  std::shared_ptr<ui::ThreadPool> parse_pool = std::make_shared<ui::ThreadPool>(1);
  Host host;
  std::vector<ui::Subscription> subscriptions;
  std::vector<ui::Task> tasks;
};

using Cx = ui::Context<DocsView>;
using DocsViewEntity = ui::Entity<DocsView>;

// Builds the view and starts its version and list requests.
DocsViewEntity new_docs_view(std::string machine, core::Connector connector, Host host, ui::App& app);

// ---- State read by drawing and by the operations
bool folders_allowed(const DocsView& v);
// None when the document is not loaded.
std::shared_ptr<const ParsedNote> parsed_note_of(DocsView& v, const std::string& id);
// A document longer than this is parsed for a frame in a job, off the UI
// thread, when the view has an executor.
inline constexpr std::size_t kParseInFrameBytes = 64u << 10;
// The same for a frame: a long document's text is parsed in a job, and
// until it is done the frame has the parse it had before (or none).
std::shared_ptr<const ParsedNote> parsed_note_for_frame(DocsView& v, const DocsViewEntity& view, ui::App& app,
                                                        const std::string& id);
const LoadedDoc* loaded_doc(const DocsView& v, const std::string& id);
std::string filter_text(const DocsView& v, const ui::App& app);

// ---- Requests
void reread_doc_list(DocsView& v, Cx& cx);

// ---- Panes (each redraws)
std::uint64_t split_doc_pane(DocsView& v, std::uint64_t pane, SplitDirection d, Cx& cx);
void close_doc_pane(DocsView& v, std::uint64_t pane, Cx& cx);
void focus_doc_pane(DocsView& v, std::uint64_t pane, Cx& cx);
void drag_divider_to(DocsView& v, ui::Point at, Cx& cx);
void end_divider_drag(DocsView& v, Cx& cx);

// ---- Opening, links, creating
void open_doc_in_pane(DocsView& v, std::uint64_t pane, const std::string& id, std::optional<std::string> heading,
                      Cx& cx);
void open_from_row(DocsView& v, std::uint64_t pane, const std::string& id, bool new_pane, Cx& cx);
void load_doc_links(DocsView& v, const std::string& id, Cx& cx);
void scroll_pane_to_heading(DocsView& v, std::uint64_t pane, std::string_view heading);
void follow_doc_link(DocsView& v, std::uint64_t pane, const std::string& from, const core::docs::DocLink& link,
                     bool new_pane, Cx& cx);
void ask_to_write(DocsView& v, std::uint64_t pane, const std::string& from, const std::string& target, Cx& cx);
void create_new_doc(DocsView& v, std::uint64_t pane, std::string title, std::string folder, Cx& cx);
void upload_docs(DocsView& v, Cx& cx);
void add_file_to_docs(DocsView& v, std::uint64_t pane, const std::string& id, Cx& cx);
void show_file_doc(DocsView& v, const std::string& path, std::string text, Cx& cx);
void keep_fetched_doc(DocsView& v, core::docs::Doc doc);
// An embedded document not loaded yet; none while one read of it is out.
void read_embedded_doc(DocsView& v, const std::string& id, Cx& cx);
// A document another view asks to show: it opens in the focused pane.
void open_doc_in_view(DocsView& v, const std::string& id, Cx& cx);

// The kept copy of a sent document.
namespace kept {
struct None {};
struct File {
  std::string path;
};
struct RunCopy {
  std::string run, file;
};
}  // namespace kept
using KeptCopy = std::variant<kept::None, kept::File, kept::RunCopy>;
void show_kept_copy(DocsView& v, KeptCopy copy, std::optional<std::string> reason, Cx& cx);
// A document a run sent, read again: the agent's copy in the focused pane
// while its text still has the digest taken when it was sent (or none was
// taken); else, or when the agent no longer has it, the copy kelm kept.
void reread_sent_doc(DocsView& v, const std::string& id, std::string digest, KeptCopy copy, Cx& cx);

// ---- The list column
void run_text_search(DocsView& v, std::string_view typed, Cx& cx);
void search_tag(DocsView& v, const std::string& tag, Cx& cx);
void end_text_search(DocsView& v, Cx& cx);
void clear_note(DocsView& v, Cx& cx);
void click_folder_row(DocsView& v, const std::string& path, Cx& cx);
void open_naming_field(DocsView& v, NamingKind kind, std::string text, std::string initial, Cx& cx);
void submit_naming_field(DocsView& v, std::string entered, Cx& cx);
// A double click on a pane's title: the naming field renames its document,
// on an agent that keeps folders and never for a file copy.
void rename_pane_doc(DocsView& v, std::uint64_t pane, Cx& cx);
void delete_doc_folder_at(DocsView& v, const std::string& path, Cx& cx);
void move_folder(DocsView& v, const std::string& from, const std::string& to, Cx& cx);
void move_doc_to_folder(DocsView& v, const std::string& id, const std::string& folder, Cx& cx);
// Where a folder dropped on the list or on a folder row goes.
std::string folder_drop_target(std::string_view folder, std::optional<std::string_view> onto);

// ---- Names of things shown
// "file:" and the path, its stem, its name, as a file copy is shown.
core::docs::DocMeta file_doc_meta(const std::string& path, std::size_t bytes);
// A link target's name and folder, as the write-it prompt splits it.
std::pair<std::string, std::string> missing_target_parts(std::string_view target, std::string_view from_folder);
// The title an uploaded file takes: its name without the last extension.
std::string upload_title(std::string_view path);
// The side panel's links from here: targets kept, once per key.
std::vector<const core::docs::DocLink*> reduced_links(const std::vector<core::docs::DocLink>& links);
// The first listed document whose title equals the target, ASCII letters
// without case.
const core::docs::DocMeta* title_match(const std::vector<core::docs::DocMeta>& docs, std::string_view target);
// Without C0 and C1 controls, for names another machine sent.
std::string shown_text(std::string_view s);

// ---- An open document: its header's modes and operations (each redraws)
// Commits nothing yet; a file copy and a pane without a document keep their mode.
void set_doc_mode(DocsView& v, std::uint64_t pane, DocMode mode, Cx& cx);
// The focused pane between reading and its document's last writing mode.
void toggle_doc_mode(DocsView& v, Cx& cx);
void copy_doc_text(DocsView& v, const std::string& id, Cx& cx);
void ask_to_delete(DocsView& v, const std::string& id, Cx& cx);
void save_doc_as(DocsView& v, const std::string& id, Cx& cx);
// The name save as suggests: the document's file name, else "{title}.md".
std::string save_as_name(const core::docs::DocMeta& m);
// Where save as starts: the downloads folder, else home, else nothing.
std::string save_as_folder();
// Live mode: lines [first, end) in an input over the block, the block
// being written before committed first.
void open_block_edit(DocsView& v, std::uint64_t pane, const std::string& id, std::size_t first, std::size_t end, Cx& cx);
// The input's text spliced over its lines, a line feed ending it.
void commit_block_edit(DocsView& v, Cx& cx);
// A new text for a loaded document, from the pane it was typed in (none
// for a block written back): the other source editors follow, and the
// save waits for a second without another edit.
void set_document_text(DocsView& v, const std::string& id, std::string_view text, std::optional<std::uint64_t> from,
                       Cx& cx);
// One edit typed in a pane's source editor, its change `revision`:
// `removed` bytes at `at` of the document's text became `inserted`.
struct SourceEdit {
  std::uint64_t pane = 0, revision = 0;
  std::size_t at = 0, removed = 0;
  std::string_view inserted;
};
// The other source editors take the same edit (one that had not kept up,
// the whole text), and the save waits as for set_document_text.
void splice_document_text(DocsView& v, const std::string& id, const SourceEdit& e, Cx& cx);
// Never while a save of it is on its way; forced sends `version` as the
// base instead of the entry's.
void save_loaded_doc(DocsView& v, const std::string& id, bool forced, std::uint64_t version, Cx& cx);
// The ways out of a conflict: the local text over theirs, both kept, theirs taken.
void overwrite_conflict(DocsView& v, const std::string& id, Cx& cx);
void keep_both_copies(DocsView& v, const std::string& id, Cx& cx);
void take_theirs(DocsView& v, const std::string& id, Cx& cx);
// The header's word for a save state; none for a clean document.
std::optional<std::string_view> save_state_word(const SaveState& s);
// A file copy's folder shortened to the room: the folder whole when it
// fits, else the longest "…/{tail}" of whole parts that fits, else "…".
std::string fitted_folder(std::string_view folder, float room, const std::function<float(std::string_view)>& width);

// The whole view.
ui::Element render_docs_view(const DocsViewEntity& view, ui::AppWindow& window);

// Registers the kind "docs".
void register_docs_item(ui::App& app);
// The view behind a documents tab's item; none for another item.
std::optional<DocsViewEntity> docs_view_of(const api::ItemHandle& item);

}  // namespace varlith::docs
