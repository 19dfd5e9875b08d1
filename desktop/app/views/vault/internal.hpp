#pragma once
// What the files of the vault view share and nothing outside it uses: the
// regions of the frame each file draws, the styles and click bindings they
// draw with, and the small operations behind several of them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/ui/core/element.hpp"
#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/search.hpp"
#include "desktop/vault/store.hpp"
#include "desktop/vault/views.hpp"

namespace varlith::vault_view::internal {

using ui::pct;
using ui::px;
using ui::rems;

#ifdef __APPLE__
inline constexpr std::string_view kNoTabHint = "⌘O to open a note · ⌘N for a new one · ⌘G for the graph";
inline constexpr std::string_view kNoNotesHint = "No notes yet. ⌘N makes one.";
#else
inline constexpr std::string_view kNoTabHint =
    "Ctrl+Shift+O to open a note · Ctrl+Shift+N for a new one · Ctrl+Alt+G for the graph";
inline constexpr std::string_view kNoNotesHint = "No notes yet. Ctrl+Shift+N makes one.";
#endif

// No more hit rows than this are drawn; the count covers them all.
inline constexpr std::size_t kMaxHitRows = 300;

// ---- Styles

// The roles of this view, by the names it gives them.
struct Colors {
  ui::Color background, panel, popover, border, hover, selection, text, muted, accent, danger;
};

Colors colors(ui::App& app);
ui::Color faded(ui::Color c, float by);
// The link index as the last change scan's job left it: empty until the
// first is in, and behind the vault while a scan after a change here runs.
const vault::LinkIndex& link_index(const VaultView& v);
// Where a link of the frame being built points: resolve_link's answer.
std::optional<std::string> resolve(const VaultView& v, const vault::NoteLink& link, std::string_view from);

ui::StyleRefinement padding(ui::Length top, ui::Length right, ui::Length bottom, ui::Length left);
ui::StyleRefinement padding_xy(ui::Length x, ui::Length y);
ui::StyleRefinement weight(int w);
ui::StyleRefinement hover_bg(ui::Color c);
ui::StyleRefinement hover_text(ui::Color c);
// A 1 px line on the sides named.
ui::StyleRefinement lines(ui::Color c, bool top, bool right, bool bottom, bool left);

template <class A, class F>
void handle(ui::Element& e, const VaultViewEntity& view, F f) {
  e.on_action<A>([w = view.downgrade(), f](const A&, ui::EventContext& ecx) {
    w.update(ecx.app, [&](VaultView& v, Cx& cx) { f(v, cx); });
  });
}

// A click that reaches the view while it lives; the handler sees whether
// Control was held.
template <class F>
ui::MouseListener on_view(const VaultViewEntity& view, F f) {
  return [w = view.downgrade(), f](const ui::MouseEvent& e, ui::EventContext& ecx) {
    bool ctrl = (e.mods & ui::mod_control) != 0;
    w.update(ecx.app, [&](VaultView& v, Cx& cx) { f(v, ctrl, cx); });
  };
}

ui::Element small_button(std::string id, std::string label, const Colors& c);
// What a column shows while the vault is being read.
ui::Element vault_reading(std::string id, const Colors& c);
// The box that takes the rest of a column's height.
ui::Element body_box();

// ---- The regions of the frame

ui::Element left_column(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c);
// The Files tree of the vault at the view's revision.
const vault::FileTree& files_of(const VaultView& v);
// The Files tree of what a change scan found, made in its job when notes or
// folders came or went (or an order follows the notes' times).
struct TreeMade {
  vault::FileTree tree;
  bool ties = false;
};
std::optional<TreeMade> tree_for_scan(const vault::VaultScan& scan, const vault::VaultScan& last, bool ties);
// The tree brought to the vault at the view's revision, once the vault was
// brought over from `base` by the scan's changes: the job's tree when it
// made one, else the changed notes' times on the rows of the tree drawn at
// `base` (a tree of another revision is left for the frame to make). The
// tree it replaces goes to `retired`.
void follow_scan_in_tree(const VaultView& v, std::uint64_t base, const vault::VaultScan& scan,
                         std::optional<TreeMade> made, std::vector<std::shared_ptr<const void>>& retired);
// The vault changed here (a save, a new, renamed or deleted note): a new
// revision, and a change scan to bring the link index to it.
void vault_changed(VaultView& v, Cx& cx);
// The bodies of the left column's three modes, each filling the body.
ui::Element files_body(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c);
ui::Element search_body(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c);
ui::Element tags_body(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c);
// The centre column: the tab strip, then the active tab's pane.
ui::Element render_center(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c);
ui::Element note_pane(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const NoteTab& t,
                      const Colors& c, ui::Element col);
ui::Element graph_body(const VaultView& v, const VaultViewEntity& view, const Colors& c);
ui::Element right_column(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c);
ui::Element switcher_overlay(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c);

// ---- The reader's blocks

// What embeds may draw in one row of the reader, all of them together:
// notes that embed many notes, or large ones, draw what fits and say the
// rest is not shown.
inline constexpr std::size_t kMaxEmbedsShown = 50;
inline constexpr std::size_t kMaxEmbedBytesShown = 256u << 10;

struct EmbedBudget {
  std::size_t embeds = kMaxEmbedsShown, bytes = kMaxEmbedBytesShown;
};

struct BlockCx {
  const VaultView& v;
  const VaultViewEntity& view;
  ui::AppWindow& window;
  const Colors& c;
  std::size_t embed_depth = 0;
  EmbedBudget* budget = nullptr;
};

ui::Element note_block(const BlockCx& b, const vault::md::NoteBlock& block, const std::string& path,
                       const std::string& key, std::size_t nesting);
ui::Element embed_block(const BlockCx& b, const vault::md::NoteBlock::Embed& em, const std::string& path,
                        const std::string& key, std::size_t nesting);

// ---- Operations several regions use

// Names from disk and from other programs, as the view shows them: no
// control characters.
std::string shown(std::string_view s);
// The one notice, replacing the last.
void tell(VaultView& v, std::string_view text);
std::string chain(const vault::Error& e);
// Runs the task for as long as the view keeps it.
void keep_task(VaultView& v, ui::Task t);
void focus(VaultView& v, ui::FocusHandle h);
// Sets an input's text without the view taking it for an edit.
void put_editor_text(VaultView& v, ui::Entity<kit::TextInput>& input, std::string text);
std::string input_text(const VaultView& v, const ui::Entity<kit::TextInput>& input);
ui::Entity<kit::TextInput> single_line(ui::App& app, std::string placeholder);
// Editing mode with its editor ready, for the render to draw.
void start_editing(VaultView& v, std::size_t i, Cx& cx);
// The search as it is typed: none for a query of fewer than two
// characters, else the query asked.
void search_now(VaultView& v, const std::string& query, Cx& cx);
// Asks for the query's answer in a job, over the notes' texts as the change
// scan read them (first bringing them up when the vault changed since); the
// answer replaces the hits when it comes, unless another query was asked
// since.
void ask_search(VaultView& v, std::string query, Cx& cx);
// Asks the query that waited for the scan, once it is in.
void answer_waiting_search(VaultView& v, Cx& cx);
// Replaces the hits, so the list of them starts anew.
void set_search_hits(VaultView& v, vault::SearchAnswer answer);
// Starts the change scan unless one is running.
void start_scan(VaultView& v, Cx& cx);
// Reads the folder as the vault in a job, as its first change scan; the
// view installs it when it is in (or tells why it could not be opened) and
// then runs `when_open`.
void start_open(VaultView& v, std::filesystem::path root, Cx& cx);
// Edits that cannot go to their note go to a note of their own beside it,
// "{name} (unsaved)", so that closing never loses them. Its path.
vault::Result<std::string> keep_unsaved(VaultView& v, const NoteTab& t);
// Saves the tab's edits once typing has paused, unless more came since.
ui::Task save_after_edit(ui::Executor& exec, ui::App& app, ui::WeakEntity<VaultView> weak, std::string path,
                         std::uint64_t count);

}  // namespace varlith::vault_view::internal
