#pragma once
// The Markdown view: CommonMark with tables, strikethrough, task lists and
// autolinks, parsed by md4c into a small tree of blocks with styled runs
// and drawn with the theme of the moment. Raw HTML stays text. The view
// fetches no image (it shows the alt text) and opens no link: a click hands
// the URL to the link handler. Nesting deeper than the limits below is
// drawn flat, so a hostile text cannot exhaust the stack.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/action.hpp"
#include "desktop/ui/core/window.hpp"

// A selectable view copies its selection (ctrl-c in context "Markdown") and
// selects all it shows (ctrl-a).
UI_UNIT_ACTION(markdown, Copy)
UI_UNIT_ACTION(markdown, SelectAll)

namespace kit {

constexpr int markdown_max_block_depth = 16;
constexpr int markdown_max_span_depth = 32;
// A table of more columns than this is drawn as lines of text.
constexpr size_t markdown_max_table_columns = 64;

enum class MdKind : uint8_t { document, paragraph, heading, code, list, item, quote, table, row, cell, rule };

struct MdRun {
  size_t start = 0, end = 0;  // bytes of the block's text
  bool bold = false, italic = false, code = false, strike = false, image = false;
  int link = -1;  // index into MdDocument::links
};

struct MdBlock {
  MdKind kind = MdKind::paragraph;
  int level = 0;         // heading level
  bool ordered = false;  // list
  unsigned start = 1;    // first number of an ordered list
  char task = 0;         // item: 0, ' ' or 'x'
  bool header = false;   // row or cell of the table's head
  std::string text;
  std::vector<MdRun> runs;
  std::vector<MdBlock> children;
  // Its number among the text blocks, as the view numbers them (a view
  // sets it; none: npos).
  size_t seg = size_t(-1);
};

struct MdDocument {
  MdBlock root{MdKind::document};
  std::vector<std::string> links;
};

MdDocument parse_markdown(std::string_view text);

// The kind's name as `layout` reports it: "h1"…"h6", "p", "code", "list",
// "quote", "table", "rule".
std::string md_kind_name(const MdBlock& b);

using LinkHandler = std::function<void(const std::string& url, ui::EventContext&)>;

class Markdown {
 public:
  // A text the caller holds is read where it is, not copied (a frame of a
  // long document would copy all of it again): it must outlive this
  // object, as it does when the view is rendered in the expression that
  // names it. A view copies what it keeps only when the text is new to it.
  Markdown(std::string id, const std::string& text) : id_(std::move(id)), text_(&text) {}
  Markdown(std::string id, std::string&& text)
      : id_(std::move(id)), owned_(std::make_shared<const std::string>(std::move(text))), text_(owned_.get()) {}
  Markdown& selectable(bool s = true) { selectable_ = s; return *this; }
  // A member of a selection group (below): the view draws the group's
  // selection over its text, numbering its text blocks from *next_seg on
  // and moving *next_seg past them; the group's holder takes the pointer
  // and the keys. A member may hold several views, each given the same
  // counter in the order they are drawn.
  Markdown& in_group(std::string group, size_t member, size_t* next_seg) {
    group_ = std::move(group), member_ = member, next_seg_ = next_seg;
    return *this;
  }
  // Without one, links go to the application's opener.
  Markdown& on_link(LinkHandler fn) { on_link_ = std::move(fn); return *this; }
  // The view scrolls itself: its blocks are the rows of a ui::list, each
  // laid out when it comes into view, once per width, so a long document
  // costs what is on screen. Size it as any scroll container.
  Markdown& scrolled(bool s = true) { scrolled_ = s; return *this; }
  ui::Element render(ui::AppWindow& w) const;

 private:
  std::string id_;
  std::shared_ptr<const std::string> owned_;  // a text given to the view
  const std::string* text_;
  bool selectable_ = false, scrolled_ = false;
  LinkHandler on_link_;
  std::string group_;
  size_t member_ = 0;
  size_t* next_seg_ = nullptr;
};

inline Markdown markdown(std::string id, const std::string& text) { return Markdown(std::move(id), text); }
inline Markdown markdown(std::string id, std::string&& text) { return Markdown(std::move(id), std::move(text)); }

// The parsed document the view with that id shows in the window (parsed
// once per text), or null.
std::shared_ptr<const MdDocument> markdown_document(ui::AppWindow& w, const std::string& id);

// Whether the view with that id still reads its text: one over 512 KiB is
// parsed whole off the UI thread, and until then the view draws the blocks
// of its head and a line of how much is left, or, given it in place of a
// text it showed whole, that text as it was, so what is seen stays put.
bool markdown_reading(ui::AppWindow& w, const std::string& id);

// For tests: run on the thread of each parse off the UI thread started
// after, before it reads (to hold it, or to throw as a parse can); none
// when empty.
void set_markdown_reading_hook(std::function<void()> hook);

// What is selected in the view with that id: the selected part of each text
// block, joined with line feeds.
std::string markdown_selected_text(ui::AppWindow& w, const std::string& id);

// The text blocks of a Markdown text as a view of it numbers them.
std::vector<std::string> markdown_segments(std::string_view text);

// A selection group: rows of a list (or any holder) whose Markdown views
// select as one text, from a place in one row to a place in another, with
// the rows between selected whole whether they are built or not. Each row
// is a member; what a member reads as is asked of `segments` (its text
// blocks in order: those of its Markdown views as markdown_segments gives
// them, and texts of its own, such as a heading's), so a copy holds the
// rows never built too.
using MemberSegments = std::function<std::vector<std::string>(size_t member)>;
struct MarkdownGroup {
  std::string group;
  size_t members = 0;
  // When it changes, the selection is dropped: the members are others.
  std::string content;
  MemberSegments segments;
  // Scrolled while a drag goes past the holder's top or bottom.
  std::optional<ui::ScrollHandle> scroll;
};
// The holder of a group's members: it takes focus, the pointer, ctrl-c and
// ctrl-a for them (context "Markdown").
ui::Element markdown_group(ui::AppWindow& w, ui::Element holder, MarkdownGroup g);
std::string markdown_group_selected_text(ui::AppWindow& w, const std::string& group);
// Selects every member whole and gives the holder the keys.
void markdown_group_select_all(ui::AppWindow& w, const std::string& group);

}  // namespace kit
