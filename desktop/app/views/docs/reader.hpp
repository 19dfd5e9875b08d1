#pragma once
// The reader: a document's blocks as a pane draws them in reading and live
// modes. Headings, lists, callouts and embeds are drawn here, runs of plain
// Markdown by the kit's Markdown view. It changes nothing of the view but
// the one read it starts, of an embedded document not loaded yet.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/vault/md/blocks.hpp"

namespace varlith::docs {

// Which pane draws the block, of which document and where in it: "3", a
// callout's child "3.1", a block of what block 3 embeds "e3.1".
struct BlockKey {
  std::string doc, path;
  std::uint64_t pane = 0;
  bool in_embed = false;
};

struct ReaderColors {
  ui::Color text, heading, marker, faint, link, frame, code_bg, warning;
};

struct Reader {
  const DocsViewEntity& view;
  DocsView& v;
  ui::AppWindow& window;
  const Palette& palette;
  ReaderColors c;
  Cx& cx;
  // Of a pane whose rows select as one text (a kit selection group): the
  // group, the row being drawn, and the count of its text blocks so far,
  // moved past each block drawn as block_segments counts them.
  std::string group;
  std::size_t member = 0;
  std::size_t* seg = nullptr;
};
ReaderColors reader_colors(const Palette& p);

namespace resolved {
struct NotYet {};
struct NoDocument {};
}  // namespace resolved
using Resolved = std::variant<resolved::NotYet, resolved::NoDocument, core::docs::DocMeta>;
// The first of the source's own links with the target (ASCII letters
// without case) and the very heading; not yet while they are not read.
Resolved resolve_doc_link(const DocsView& v, const std::string& source, std::string_view target, std::string_view heading);

// A target naming a picture, by its extension in any case.
bool is_picture_target(std::string_view target);

ui::Element render_block(Reader& r, const vault::md::NoteBlock& block, const BlockKey& key);
// Id "dv-rt-{pane}-{doc}-{path}-{suffix}".
ui::Element render_rich_line(Reader& r, const vault::md::InlineText& line, const BlockKey& key, std::string_view suffix);
ui::Element render_embed(Reader& r, const vault::md::NoteBlock::Embed& embed, const BlockKey& key);

// What a block reads as in a selection, in the order it is drawn: the text
// blocks of its Markdown, a heading's text, a list's rows, a callout's
// title and, when open, its children, an embed's link line and the blocks
// of what it shows. Nothing is read or started.
void block_segments(const DocsView& v, const vault::md::NoteBlock& block, const BlockKey& key,
                    std::vector<std::string>& out);

}  // namespace varlith::docs
