#pragma once
// The vault view: the desktop's browser and editor of one notes vault. It
// owns one Vault and calls the vault library directly, on the UI thread but
// for the vault's first reading, the change scan and the search, which run
// in jobs; it never calls the agent. This is its model and its operations: opening
// notes in tabs with their history, following links, saving (at once, after
// a pause in typing, at release and quit), following the disk every 2 s,
// conflicts, new, daily, renamed and deleted notes, the switcher, and the
// handlers of its inputs and actions.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop/app/views/vault/graph.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/exec/executor.hpp"
#include "desktop/ui/render/image.hpp"
#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/md/inline.hpp"
#include "desktop/vault/links.hpp"
#include "desktop/vault/md/wiki.hpp"
#include "desktop/vault/resolve.hpp"
#include "desktop/vault/search.hpp"
#include "desktop/vault/store.hpp"
#include "desktop/vault/views.hpp"
#include "desktop/vault/watch.hpp"

namespace varlith::vault_view {

inline constexpr std::string_view kLogTarget = "varlith_terminal::vault_view";
inline constexpr std::string_view kGraphPath = ":graph";

enum class SidebarMode : std::uint8_t { Files = 0, Search = 1, Tags = 2 };

// A note is drawn as plain text past this size, so that what it holds
// cannot make the reader parse, lay out or resolve without bound.
inline constexpr std::size_t kMaxRichNote = 1u << 20;
// A plain-text note is cut into rows of at most this many bytes.
inline constexpr std::size_t kPlainRowBytes = 4096;
// Markdown longer than this is drawn as pieces of it, each a row of the
// reader, so that a frame lays out the pieces in view rather than the
// whole of one long paragraph.
inline constexpr std::size_t kMarkdownPieceBytes = 16u << 10;
// So is a list item's text longer than this (a paragraph of links or tags
// is read as one): each of its links and tags is a run of its own to lay
// out and resolve, so its pieces are smaller.
inline constexpr std::size_t kInlinePieceBytes = 4u << 10;

// A note's front matter and blocks as the reader draws them, long Markdown
// cut into pieces.
struct ReaderParse {
  std::vector<vault::md::FrontMatterEntry> front_matter;
  std::vector<vault::md::NoteBlock> blocks;
  std::vector<bool> continued;  // by block: a piece the next block goes on with
};
ReaderParse parse_for_reader(std::string_view text);
// A note longer than this is parsed in a job, off the UI thread: the frame
// shows what it had (or a line saying the note is being laid out) and the
// window answers meanwhile.
inline constexpr std::size_t kParseInFrameBytes = 64u << 10;

// What the reader draws of a note's text, made once per text: its front
// matter and blocks (or, past the size, its rows of plain text), and the
// rows of the list that shows them, so a redraw parses nothing and builds
// only the rows in view.
struct ReaderState {
  std::optional<std::string> text;  // what it was made from
  bool plain = false;
  std::vector<vault::md::FrontMatterEntry> front_matter;
  std::vector<vault::md::NoteBlock> blocks;
  // By block: a piece of Markdown the next block goes on with.
  std::vector<bool> continued;
  std::vector<std::pair<std::size_t, std::size_t>> plain_rows;  // byte ranges of text
  std::shared_ptr<ui::ListState> rows;
  // The text being parsed in a job, and how many jobs were started.
  std::optional<std::string> pending;
  std::size_t jobs = 0;
  // The row count of the reader: the front matter's row, then the blocks
  // (or the plain rows after the line saying why they are plain).
  std::size_t row_count() const {
    return plain ? 1 + plain_rows.size() : (front_matter.empty() ? 0 : 1) + blocks.size();
  }
};

struct NoteTab {
  std::string path;
  std::string text;
  std::vector<std::string> back, forward;  // most recent last
  std::optional<vault::FileTime> file_time;
  std::shared_ptr<ReaderState> reader = std::make_shared<ReaderState>();
  std::set<std::string> folded;
  std::optional<ui::Entity<kit::TextInput>> editor;
  std::vector<ui::Subscription> editor_subs;
  std::uint64_t edit_count = 0;
  bool editing = false, dirty = false, conflict = false;

  bool is_graph() const { return path == kGraphPath; }
};

// The reader of the tab's text, made anew when the text changed.
ReaderState& reader_of(const NoteTab& t);

struct TitleEdit {
  std::string path;
  ui::Entity<kit::TextInput> input;
  std::vector<ui::Subscription> subs;
};

struct SwitcherMatch {
  std::string path, name, folder;
  std::uint64_t modified = 0;
};

// How the view asks a question; ui::prompt unless a driver stands in.
using PromptFn = std::function<ui::Receiver<int>(ui::AppWindow&, ui::Executor&, ui::PromptLevel, std::string message,
                                                 std::string detail, std::vector<std::string> buttons)>;
// How the view opens a file that is not a note: the app's one opener
// unless a driver stands in. The refusal text, or none when it ran.
using OpenFn = std::function<std::optional<std::string>(const std::string& url)>;

// Notes the reader embeds, as last read, by path with the size and time
// they were read at; a note unchanged on disk is not read again.
struct EmbedCache {
  struct Entry {
    std::int64_t size = -1, seconds = 0, nanoseconds = 0;
    std::string text;
    // The body's blocks, parsed once per text read, and the blocks of each
    // heading's section asked for (none where the note has no such heading).
    std::shared_ptr<const std::vector<vault::md::NoteBlock>> blocks;
    std::map<std::string, std::shared_ptr<const std::vector<vault::md::NoteBlock>>, std::less<>> sections;
  };
  std::map<std::string, Entry, std::less<>> notes;
  // Pictures by path, decoded once in a job for the size and time seen;
  // none when the file is not a picture that may be drawn.
  struct Picture {
    std::int64_t size = -1, seconds = 0, nanoseconds = 0;
    bool pending = false;
    std::shared_ptr<const ui::Image> image;
    std::string why;  // what kept a decoded file from being drawn
  };
  std::map<std::string, Picture, std::less<>> pictures;
  // Where pictures are decoded and the graph laid out, off the UI thread.
  std::shared_ptr<ui::ThreadPool> pool = std::make_shared<ui::ThreadPool>(2);
};

// The inline texts of the last frame by element id, with their spans, for
// the driver that asks where a span was drawn.
using DrawnTexts = std::map<std::string, vault::md::InlineText, std::less<>>;

// The graph's layout as last computed, and the revision whose layout is
// being computed in a job.
struct GraphState {
  std::optional<GraphCache> cache;
  std::optional<std::uint64_t> pending;
};

// The vault's links, resolved over lookups kept from scan to scan: the
// change scan's job brings a copy of the last index to what it found,
// resolving again only the links of the notes that changed (every link only
// when a note, file or alias came or went), and the UI thread swaps it in
// with the vault brought to the same scan. The frames resolve their own
// links over its lookups, so a frame with nothing changed resolves and
// builds nothing. Until the first scan is in, no link leads anywhere.
struct ResolverCache {
  std::shared_ptr<const vault::LinkIndex> links;
  std::shared_ptr<const vault::VaultScan> links_scan;  // what `links` was brought to
  std::optional<std::uint64_t> revision;               // the vault's revision that matches it
  std::uint64_t generation = 0;                        // raised by every new index
  std::size_t made = 0;  // lookups built
};

// The sidebar search: each query is answered in a job over the texts of the
// last change scan, and only the answer to the query asked last is shown.
struct SearchState {
  std::uint64_t asked = 0;  // raised by every query, and by every input that empties the hits
  // A query answered yet or waiting for the scan to read the notes' texts.
  bool pending = false;
  std::optional<std::string> waiting;
  // The whole answer's rows and notes, of which search_hits holds the first.
  std::size_t rows = 0, notes = 0;
  // Asked once: from then on every scan keeps the notes' texts.
  bool texts = false;
  // The query asked last, for a job to give up on once it was superseded.
  std::shared_ptr<std::atomic<std::uint64_t>> latest = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The backlinks of one note at one revision of the vault, taken from the
// link index; each row's snippet is read from its note's file the first
// time the row is drawn.
struct BacklinksCache {
  std::optional<std::string> path;
  std::uint64_t revision = 0;
  std::uint64_t links = 0;  // the generation of the index they were taken from
  std::vector<vault::NoteHit> rows;  // the first rows, as many as are drawn
  std::vector<bool> read;  // by row: its snippet was read
  std::size_t total = 0;   // the rows of the whole answer
};

// The columns' lists as last made, so a frame builds only the rows in view
// and remakes nothing that did not change: the Files tree and the tag index
// once per revision of the vault, the search results' rows once per
// answer, the right column's rows once per note, and the lists' scroll
// states.
struct ColumnsCache {
  std::optional<std::uint64_t> tree_revision, tags_revision;
  vault::FileTree tree;
  // The folders the tree was made with, and whether any order in it
  // follows the notes' times: else a change of times alone keeps it.
  std::vector<std::string> tree_folders;
  bool tree_ties = false;
  std::vector<std::pair<std::string, std::size_t>> tags;  // each tag, with the notes under it
  ui::ScrollHandle files_scroll, tags_scroll;
  std::optional<std::uint64_t> hits_generation;
  std::shared_ptr<ui::ListState> hit_rows;
  // What the right column's rows were made for, and what each row is.
  std::optional<std::string> right_path;
  std::vector<std::pair<std::uint8_t, std::size_t>> right_rows;  // kind, index within it
  std::shared_ptr<ui::ListState> right_list;
  // How often each was made, for the tests that hold them to once.
  std::size_t trees_made = 0, tags_made = 0;
};

// The switcher's rows for one query at one revision of the vault.
struct SwitcherCache {
  std::optional<std::pair<std::string, std::uint64_t>> key;  // query, revision
  std::vector<SwitcherMatch> rows;
  std::size_t made = 0;
  // Each note as a row, its path, name and folder and its name and path in
  // lower case all in one text, in the notes' order: a keystroke lowers
  // only its query and reads one list, and a change of the notes' times
  // alone lowers nothing again.
  struct Lowered {
    std::size_t at = 0;  // in `texts`: the path, the name, the folder, then name and path in lower case
    std::size_t path = 0, name = 0, folder = 0, lower_name = 0, lower_path = 0;  // their lengths
    std::uint64_t modified = 0;
  };
  std::vector<Lowered> lowered;
  std::string texts;
  // As of a revision of one vault and the Files tree made then, and the
  // tree's making it last followed.
  std::optional<std::tuple<const void*, std::uint64_t, std::size_t, const void*>> lowered_of;
  std::optional<std::size_t> tree_followed;
  // The last query scored, in lower case, and the rows it matched: a query
  // that goes on from it can only match among them.
  std::optional<std::string> hits_query;
  std::vector<std::size_t> hits;
  std::size_t notes_lowered = 0;  // notes lowered since the cache was made
};

struct VaultView {
  VaultView() = default;
  VaultView(const VaultView&) = delete;
  VaultView& operator=(const VaultView&) = delete;
  // The release flush: a released view saves what it can and keeps the rest.
  ~VaultView();

  ui::App* app = nullptr;
  ui::Executor* exec = nullptr;
  ui::AppWindow* window = nullptr;

  // The first rows of the search's answer, as many as are drawn.
  std::vector<vault::NoteHit> search_hits;
  // Raised whenever search_hits is replaced.
  std::uint64_t search_generation = 0;
  std::vector<NoteTab> tabs;
  std::vector<ui::Subscription> subscriptions;
  std::optional<vault::Vault> vault;
  std::optional<TitleEdit> title_edit;
  std::optional<std::string> notice;
  ui::FocusHandle focus_handle{};
  std::set<std::string> expanded_folders;
  std::optional<ui::Entity<kit::TextInput>> search_input;
  std::shared_ptr<std::pair<float, float>> graph_size = std::make_shared<std::pair<float, float>>(0.f, 0.f);
  std::uint64_t revision = 0;
  std::shared_ptr<EmbedCache> embeds = std::make_shared<EmbedCache>();
  std::shared_ptr<DrawnTexts> drawn_texts = std::make_shared<DrawnTexts>();
  std::shared_ptr<BacklinksCache> backlinks_cache = std::make_shared<BacklinksCache>();
  std::shared_ptr<GraphState> graph = std::make_shared<GraphState>();
  std::shared_ptr<ColumnsCache> columns = std::make_shared<ColumnsCache>();
  SearchState search;
  std::shared_ptr<SwitcherCache> switcher_cache = std::make_shared<SwitcherCache>();
  std::shared_ptr<ResolverCache> resolver = std::make_shared<ResolverCache>();
  std::size_t active_index = 0;
  std::optional<ui::Entity<kit::TextInput>> switcher_input;
  std::vector<ui::Subscription> switcher_subs;
  std::size_t switcher_pick = 0;
  bool suppress_editor_events = false;
  // The vault's folder while its first scan reads it in a job, the vault
  // built from it there: until it is in, the columns say the vault is
  // being read and the window answers; then `when_open` opens the note and
  // the graph asked for when the view was made.
  std::optional<std::filesystem::path> opening;
  std::function<void(VaultView&, ui::Context<VaultView>&)> when_open;
  // The change scan: the disk walked in a job, the notes new or changed
  // read there (with their texts for the search once it was used), and the
  // vault brought to it here only when it found something. What it found
  // last, and the revision of the vault that matches it.
  std::shared_ptr<const vault::VaultScan> scan;
  std::optional<std::uint64_t> scan_revision;
  bool scan_pending = false;
  bool scan_applied = false;  // the vault was brought to the last scan
  // A refresh was asked while a scan ran, which may have walked before
  // what it is after: another scan starts once that one is in.
  bool scan_again = false;
  // The revision at which the vault stood where the last scan left it: a
  // scan made from that one and taken at the same revision brings the vault
  // over by what it found changed alone.
  std::optional<std::uint64_t> scan_base;
  // What the last scan's answer replaced (the scan before, the index, the
  // tree), let go in the next scan's job: freeing a large vault's worth of
  // them is work of its size.
  std::vector<std::shared_ptr<const void>> retired;
  // The kernel's notifications of the vault's folders, so that the scan of
  // a poll with nothing changed walks nothing; used in the scan's job alone,
  // and made again with each vault installed.
  std::shared_ptr<vault::ChangeWatch> watch;
  std::size_t refreshes = 0, scans = 0;
  // Where the scans and the searches run, one at a time.
  std::shared_ptr<ui::WorkPool> jobs = std::make_shared<ui::ThreadPool>(1);
  // Set as the view goes: a scan still reading the vault stops, so the
  // release, which waits for the jobs, does not wait for the whole vault.
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  SidebarMode sidebar_mode = SidebarMode::Files;

  PromptFn prompt;
  OpenFn open_file;
  // The poll loop, the delayed saves and the delete prompt's wait: they
  // reach the view through weak handles and end with it.
  std::vector<ui::Task> tasks;

  NoteTab* active_tab();
  const NoteTab* active_tab() const;
  NoteTab* tab_of(std::string_view path);
};

using Cx = ui::Context<VaultView>;
using VaultViewEntity = ui::Entity<VaultView>;

// The reader of the tab's text for a frame: a long note's text is parsed in
// a job, and until it is done the reader holds what it was made from before
// (or nothing).
ReaderState& reader_for_frame(const VaultView& v, const VaultViewEntity& view, const NoteTab& t);

VaultViewEntity new_vault_view(std::optional<std::filesystem::path> root, std::optional<std::string> note,
                               bool editing, bool show_graph, ui::AppWindow& window, ui::Executor& exec);

// ---- Opening, history, links (each redraws unless said otherwise)
void open_note(VaultView& v, std::string_view path, bool new_tab, Cx& cx);
void close_tab_index(VaultView& v, std::size_t index, Cx& cx);
enum class Direction { Back, Forward };
void step_tab_history(VaultView& v, Direction d, Cx& cx);
// Asks the reader to bring the heading to the top; no redraw of its own.
void jump_to_heading(VaultView& v, std::string_view heading);
void follow_link(VaultView& v, std::string_view from, const vault::md::WikiTarget& target, bool new_tab, Cx& cx);
void pick_switcher_entry(VaultView& v, bool new_tab, Cx& cx);
void move_switcher_pick(VaultView& v, int step, Cx& cx);
void dismiss_overlays(VaultView& v, Cx& cx);

// ---- Saving and the disk
void save_tab_text(VaultView& v, std::string_view path, Cx& cx);
void flush_dirty_tabs(VaultView& v);
// The refresh asked for now: the change scan in its job, as the poll's
// (after the one running, if one is), its answer taken in here.
void poll_vault(VaultView& v, Cx& cx);
// The poll every 2 s: the change scan in a job; the vault is refreshed
// here only when it found a change.
void poll_when_changed(VaultView& v, Cx& cx);
// No redraw of its own.
void reload_tab_text(VaultView& v, std::size_t index);
void resolve_conflict(VaultView& v, Cx& cx);
std::optional<std::string> create_note_here(VaultView& v, std::string_view title, Cx& cx);
void open_daily_note(VaultView& v, Cx& cx);

// ---- The note pane's operations
ui::Entity<kit::TextInput> ensure_tab_editor(VaultView& v, std::size_t index, Cx& cx);
void toggle_mode(VaultView& v, Cx& cx);
void begin_title_edit(VaultView& v, Cx& cx);
void commit_title_edit(VaultView& v, std::string_view text, Cx& cx);
void confirm_delete_note(VaultView& v, Cx& cx);

// ---- The switcher
void open_switcher(VaultView& v, Cx& cx);
std::pair<std::string, std::vector<SwitcherMatch>> switcher_matches(const VaultView& v);

// ---- Handlers
void set_search_query(VaultView& v, std::string query, Cx& cx);
void on_search_vault(VaultView& v, Cx& cx);
void on_new_note(VaultView& v, Cx& cx);
void on_show_graph(VaultView& v, Cx& cx);

// The whole view: the root with its key context and action handlers, the
// left column, the tab strip and note pane, the right column on windows
// 1050 px wide or more, the notice and the switcher box.
ui::Element render_vault_view(const VaultViewEntity& view, ui::AppWindow& window);

// One InlineText as a text element "rt-{path}-{key}" with its spans styled
// and its links and tags clickable.
ui::Element render_inline_text(const VaultViewEntity& view, const vault::md::InlineText& t, std::string_view path,
                               std::string_view key, ui::AppWindow& window);
// A click that went down and up on one span of a reader text: a tag
// searches, a wiki link is followed, a hyperlink goes to the opener.
void on_reader_text_click(VaultView& v, const std::string& path, const vault::md::SpanKind& kind, bool new_tab,
                          Cx& cx);

// The note's name as the header shows it: the last component, one trailing
// lower-case ".md" removed.
std::string title_of(std::string_view path);
// The folder part: the text before the last "/", empty at the root.
std::string folder_of(std::string_view path);

}  // namespace varlith::vault_view
