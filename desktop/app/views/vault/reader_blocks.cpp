// The reader's blocks: headings, lists, callouts (folded by a click) and
// Markdown, each drawn from its parsed block.
#include <fmt/format.h>

#include "desktop/app/shell/callouts.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/vault/md/blocks.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace {

// Callouts nested deeper than this are drawn without their children's
// boxes, so a hostile note cannot build an unbounded tree.
constexpr std::size_t kMaxCalloutNesting = 16;

// The "h" after the key keeps a heading's text id apart from those of list rows, which end in "r"
// and a number: block 0 gives "0h" here and "0r0" for a list's first item.
ui::Element heading_block(const BlockCx& b, const vault::md::NoteBlock::Heading& h, const std::string& path,
                          const std::string& key) {
  // Levels 4 and deeper share the smallest size.
  float size = h.level == 1 ? 26 : h.level == 2 ? 21 : h.level == 3 ? 18 : 15;
  return ui::div()
      .with(weight(600))
      .text_size(px(size))
      .with(padding(px(h.level <= 2 ? 10.f : 4.f), px(0), px(0), px(0)))
      .child(render_inline_text(b.view, h.text, path, key + "h", b.window));
}

ui::Element list_block(const BlockCx& b, const vault::md::NoteBlock::List& l, const std::string& path,
                       const std::string& key) {
  const Colors& c = b.c;
  ui::Element col = ui::div().flex_col().gap(4);
  for (std::size_t i = 0; i < l.items.size(); i++) {
    const auto& item = l.items[i];
    // The list is one flat column; nesting shows only as padding, 18 px a step, so an item at
    // indent 2 starts 36 px in.
    ui::Element row = ui::div().flex_row().gap(6).with(padding(px(0), px(0), px(0), px(18.f * float(item.indent))));
    if (!item.marker.empty())
      row.child(ui::div().grow(0).shrink(0).min_w(px(14)).text_color(c.muted).child(ui::text(item.marker)));
    // A zero basis and minimum width let the text take what the marker leaves and wrap there,
    // where its natural width would otherwise push the row wider than the pane.
    row.child(ui::div().grow(1).shrink(1).basis(px(0)).min_w(px(0)).child(
        render_inline_text(b.view, item.text, path, fmt::format("{}r{}", key, i), b.window)));
    col.child(std::move(row));
  }
  return col;
}

ui::Element callout_block(const BlockCx& b, const vault::md::NoteBlock::Callout& co, const std::string& path,
                          const std::string& key, std::size_t nesting) {
  // The key is the note's path and the block's position, so callouts with equal titles fold apart:
  // "a.md:3.1" is the second child of block 3 in a.md.
  std::string fold_key = path + ":" + key;
  const NoteTab* t = b.v.active_tab();
  bool flipped = t && t->folded.contains(fold_key);
  // The tab's set holds the callouts that were switched from what the note says, not those that
  // are folded. One marked '-' starts folded and opens once its key is in the set; any other
  // starts open and folds once its key is in.
  bool folded = (co.fold == '-') != flipped;
  ui::Color tint = color_of(callout_color(co.class_, palette(b.window.app())));
  ui::Element box = ui::div()
                        .flex_col()
                        .gap(4)
                        .with(padding_xy(rems(0.75f), rems(0.5f)))
                        .rounded(6)
                        .with([tint](ui::Style& s) {
                          s.border = {0, 0, 0, 3};
                          s.border_color = tint;
                        })
                        .bg(faded(tint, 0.1f));
  ui::Element header = ui::div()
                           .id("co-" + fold_key)
                           .flex_row()
                           .items(ui::Align::center)
                           .gap(6)
                           .with(weight(600))
                           .text_color(tint)
                           .child(ui::div().w(px(16)).shrink(0).child(ui::text(std::string(callout_glyph(co.class_)))))
                           .child(ui::div().grow(1).shrink(1).basis(px(0)).child(ui::text(clean_label(co.title))));
  // A space means the callout cannot fold: it gets no arrow and no click handler, so its key never
  // enters the set here and it stays open.
  if (co.fold != ' ')
    header.cursor(ui::CursorShape::hand)
        .child(ui::div().text_size(rems(0.75f)).child(ui::text(folded ? "▸" : "▾")))
        .on_click(on_view(b.view, [fold_key](VaultView& v, bool, Cx& cx) {
          // The tab is looked up when the click comes, since the pointer used for drawing may no
          // longer be valid by then.
          NoteTab* t = v.active_tab();
          if (!t) return;
          // A toggle: erase returns 0 when the key was not there, and only then is it inserted.
          if (!t->folded.erase(fold_key)) t->folded.insert(fold_key);
          cx.notify();
        }));
  box.child(std::move(header));
  // A folded callout's children are not built at all. Each child's key extends its parent's, as
  // "3" gives "3.0" and "3.1", which keeps ids and fold keys distinct at every depth.
  if (!folded)
    for (std::size_t j = 0; j < co.children.size(); j++)
      box.child(note_block(b, co.children[j], path, fmt::format("{}.{}", key, j), nesting + 1));
  return box;
}

}  // namespace

// Picks the drawing by the block's kind. It and callout_block call each other, and nesting counts
// the callouts around the block, which is what bounds that recursion.
ui::Element internal::note_block(const BlockCx& b, const vault::md::NoteBlock& block, const std::string& path,
                                 const std::string& key, std::size_t nesting) {
  // The id carries a hash of the text, so changed text gets a new id and with it a new parse,
  // while unchanged text keeps the document already parsed for it.
  if (auto* m = std::get_if<vault::md::NoteBlock::Markdown>(&block.v))
    return kit::markdown(fmt::format("md-{}-{}-{:x}", path, key, hash_text(m->text)), m->text).render(b.window);
  if (auto* h = std::get_if<vault::md::NoteBlock::Heading>(&block.v)) return heading_block(b, *h, path, key);
  if (auto* l = std::get_if<vault::md::NoteBlock::List>(&block.v)) return list_block(b, *l, path, key);
  if (auto* co = std::get_if<vault::md::NoteBlock::Callout>(&block.v)) {
    // Callouts at nesting 0 to 15 get boxes; one at 16 is flattened with all it holds.
    if (nesting < kMaxCalloutNesting) return callout_block(b, *co, path, key, nesting);
    // Everything below, in order, as one column of titles and blocks: a
    // loop rather than recursion, however deep the note goes.
    ui::Element flat = ui::div().flex_col().gap(4);
    std::vector<std::pair<const vault::md::NoteBlock*, std::string>> todo{{&block, key}};
    while (!todo.empty()) {
      // Copied out, not referenced: pop_back destroys the entry, and emplace_back below may move
      // the rest.
      auto [next, next_key] = todo.back();
      todo.pop_back();
      auto* inner = std::get_if<vault::md::NoteBlock::Callout>(&next->v);
      if (!inner) {
        // This call cannot come back to the flattening loop for the same block, because callouts
        // are handled below and never passed on from here.
        flat.child(note_block(b, *next, path, next_key, nesting));
        continue;
      }
      // Flattened titles have no arrow and ignore the fold mark, so the content under them is
      // shown even for a callout marked '-'.
      flat.child(ui::div().with(weight(600)).child(ui::text(clean_label(inner->title))));
      // Pushed last to first so that child 0 is popped first and the note's order holds. Testing
      // before the decrement suits an unsigned index: three children give 2, 1, 0, and none gives
      // no pass.
      for (std::size_t j = inner->children.size(); j-- > 0;)
        todo.emplace_back(&inner->children[j], fmt::format("{}.{}", next_key, j));
    }
    return flat;
  }
  // An embed is the one kind left here. std::get throws for any other, so a new kind of block
  // needs its own branch above.
  return embed_block(b, std::get<vault::md::NoteBlock::Embed>(block.v), path, key, nesting);
}
}  // namespace varlith::vault_view
