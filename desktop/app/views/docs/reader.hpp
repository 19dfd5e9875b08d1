#pragma once
// The reader: a document's blocks as a pane draws them in reading and live
// modes. Headings, lists, callouts and embeds are drawn here, runs of plain
// Markdown by the kit's Markdown view. It changes nothing of the view but
// the one read it starts, of an embedded document not loaded yet.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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

}  // namespace varlith::docs
