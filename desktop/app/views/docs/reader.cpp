/*
 * Draws the blocks of a parsed note as UI elements and lists the text segments those same blocks
 * show. render_block picks the drawing by block kind; callouts come back to it through
 * child_block, and embeds through the blocks of the document they name. Links are looked up among
 * those already read for the source document. While drawing, r.seg counts segments, and
 * segments_of walks the blocks separately, so the two must agree on order, number, folding and
 * depth: a change to what one counts needs the same change in the other.
 */
#include "desktop/app/views/docs/reader.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "desktop/app/views/docs/handlers.hpp"

#include "desktop/app/shell/callouts.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/md/sections.hpp"
#include "desktop/vault/md/wiki.hpp"

namespace varlith::docs {

namespace {

using internal::faded;
using internal::on_view;

using ui::px;
using ui::rems;
namespace md = vault::md;

// Callouts nested deeper than this draw their title only, so a hostile
// document cannot build an unbounded tree.
constexpr std::size_t kMaxNesting = 16;


// Letters outside ASCII are compared byte for byte, so É and é differ.
bool ascii_caseless_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A byte that starts a character (or the end of the text).
bool on_boundary(std::string_view s, std::size_t at) {
  // Continuation bytes have the form 10xxxxxx. In é, stored as C3 A9, offset 0 and offset 2 are
  // boundaries and offset 1 is not.
  return at == s.size() || (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80);
}



core::docs::DocLink doc_link(std::string target, std::string heading, std::string alias) {
  core::docs::DocLink l;
  l.target = std::move(target);
  l.heading = std::move(heading);
  l.alias = std::move(alias);
  return l;
}

ui::Element faint_note(Reader& r, std::string text) {
  return ui::div().text_size(rems(0.875f)).text_color(r.c.faint).child(ui::text(shown_text(text)));
}

// Declared ahead because callout and child_block call each other.
ui::Element child_block(Reader& r, const md::NoteBlock& block, const BlockKey& key, std::size_t depth);
bool callout_open(const DocsView& v, const md::NoteBlock::Callout& co, const BlockKey& key);

ui::Element callout(Reader& r, const md::NoteBlock::Callout& co, const BlockKey& key, std::size_t depth) {
  // callout_open builds the same key from document and path. If the two forms differ, a click is
  // stored but never changes what is shown.
  std::string fold_key = key.doc + ":" + key.path;
  bool foldable = co.fold == '+' || co.fold == '-';
  bool open = callout_open(r.v, co, key);
  ui::Color tint = color_of(callout_color(co.class_, r.palette));
  ui::Element box = ui::div()
                        .flex_col()
                        .gap(4)
                        .with([tint](ui::Style& s) {
                          s.padding = {rems(0.5f), rems(0.75f), rems(0.5f), rems(0.75f)};
                          s.border = {0, 0, 0, 3};
                          s.border_color = tint;
                        })
                        .rounded(6)
                        .bg(faded(tint, 0.1f));
  ui::Element header = ui::div()
                           .id(fmt::format("dv-co-{}-{}", key.pane, fold_key))
                           .flex_row()
                           .items(ui::Align::center)
                           .gap(6)
                           .with([](ui::Style& s) { s.text.weight = 600; })
                           .text_color(tint)
                           .child(ui::div().w(px(16)).shrink(0).child(ui::text(std::string(callout_glyph(co.class_)))))
                           .child(ui::div().grow().basis(px(0)).min_w(px(0)).child(ui::text(shown_text(co.title))));
  if (foldable) {
    header.child(ui::div().text_size(rems(0.75f)).child(ui::text(open ? "▾" : "▸")));
    std::uint64_t p = key.pane;
    // The pane is found again by number at the click, as it may have been closed since this was
    // drawn.
    std::move(header).cursor(ui::CursorShape::hand).on_click(on_view(r.view, [p, fold_key](DocsView& v, bool, Cx& cx) {
      auto it = v.panes.find(p);
      if (it == v.panes.end()) return;
      // erase returns 0 when the key was absent, so one line both removes and adds it.
      if (!it->second.toggled_callouts.erase(fold_key)) it->second.toggled_callouts.insert(fold_key);
      cx.notify();
    }));
  }
  box.child(std::move(header));
  // The title counts as a segment whether or not the callout is open, and is counted before the
  // children to keep reading order.
  if (r.seg) ++*r.seg;
  if (open)
    for (std::size_t i = 0; i < co.children.size(); i++) {
      BlockKey k = key;
      // The second child of the callout at 2 gets the path 2.1, so nested folds and element ids
      // stay apart.
      k.path = fmt::format("{}.{}", key.path, i);
      box.child(child_block(r, co.children[i], k, depth + 1));
    }
  return box;
}

ui::Element child_block(Reader& r, const md::NoteBlock& block, const BlockKey& key, std::size_t depth) {
  auto* co = std::get_if<md::NoteBlock::Callout>(&block.v);
  if (!co) return render_block(r, block, key);
  // The outermost callout has depth 0, so depths 0 to 15 are drawn in full and depth 16 shows its
  // title.
  if (depth >= kMaxNesting) {
    if (r.seg) ++*r.seg;
    return ui::div().child(ui::text(shown_text(co->title)));
  }
  return callout(r, *co, key, depth);
}

bool callout_open(const DocsView& v, const md::NoteBlock::Callout& co, const BlockKey& key) {
  auto pane = v.panes.find(key.pane);
  bool toggled = pane != v.panes.end() && pane->second.toggled_callouts.contains(key.doc + ":" + key.path);
  bool foldable = co.fold == '+' || co.fold == '-';
  // The set holds departures from the starting state. A callout marked - starts closed, and
  // toggled makes true == true, so open. One marked + starts open, and toggled makes true ==
  // false, so closed.
  return !foldable || toggled == (co.fold == '-');
}

// What an embed shows under its link line: one note that says why not,
// or the blocks of what it embeds with their keys; and the document to
// read first when it is not loaded yet.
struct EmbedShown {
  std::optional<std::string> note, read;
  std::vector<std::pair<md::NoteBlock, BlockKey>> blocks;
};
// Works from a const view and starts no read, so segments_of can call it as freely as the drawing
// does. It reports a document to fetch in `read`, and render_embed acts on that. Whenever a note
// is set the blocks are empty.
EmbedShown embed_shown(const DocsView& v, const md::NoteBlock::Embed& em, const BlockKey& key) {
  EmbedShown out;
  // The comma sets the note and then returns the whole struct; the lines below use the same form.
  if (is_picture_target(em.target)) return out.note = "A picture: kelm doc keeps text only.", out;
  // This also ends cycles: a document that embeds itself is shown one level deep.
  if (key.in_embed) return out.note = "An embed inside an embed is shown as a link.", out;
  Resolved to = resolve_doc_link(v, key.doc, em.target, em.heading);
  if (std::holds_alternative<resolved::NoDocument>(to)) return out.note = "No document “" + em.target + "”.", out;
  if (std::holds_alternative<resolved::NotYet>(to)) return out.note = "Reading…", out;
  const std::string id = std::get<core::docs::DocMeta>(to).id;
  const LoadedDoc* d = loaded_doc(v, id);
  if (!d) {
    out.read = id;
    out.note = "Reading…";
    return out;
  }
  // An owned copy, so that a section can take its place below. Front matter is left out of what an
  // embed shows.
  std::string body(md::parse_front_matter(d->text).body);
  if (!em.heading.empty()) {
    auto section = md::note_section(body, em.heading);
    if (!section) return out.note = "No heading “" + em.heading + "” in it.", out;
    body = std::move(*section);
  }
  auto blocks = md::note_blocks(body);
  // Blocks of an embed at path 4 get e4.0, e4.1 and so on. Their key carries the embedded
  // document's id, so links inside resolve from that document and not from the one around it.
  for (std::size_t j = 0; j < blocks.size(); j++)
    out.blocks.emplace_back(std::move(blocks[j]), BlockKey{id, fmt::format("e{}.{}", key.path, j), key.pane, true});
  return out;
}

// Adds the shown texts in the order they are drawn. Notes under an embed are left out, since the
// drawing does not count them either.
void segments_of(const DocsView& v, const md::NoteBlock& block, const BlockKey& key, std::size_t depth,
                 std::vector<std::string>& out) {
  if (auto* m = std::get_if<md::NoteBlock::Markdown>(&block.v)) {
    for (auto& s : kit::markdown_segments(m->text)) out.push_back(std::move(s));
  } else if (auto* h = std::get_if<md::NoteBlock::Heading>(&block.v)) {
    out.push_back(shown_text(h->text.text));
  } else if (auto* l = std::get_if<md::NoteBlock::List>(&block.v)) {
    // Marker and text make one segment per item, matching the items.size() that render_block adds.
    for (auto& item : l->items)
      out.push_back(shown_text(item.marker.empty() ? item.text.text : item.marker + " " + item.text.text));
  } else if (auto* co = std::get_if<md::NoteBlock::Callout>(&block.v)) {
    out.push_back(shown_text(co->title));
    // A closed callout still gives its title, so this check comes after the push.
    if (depth >= kMaxNesting || !callout_open(v, *co, key)) return;
    for (std::size_t i = 0; i < co->children.size(); i++) {
      BlockKey k = key;
      k.path = fmt::format("{}.{}", key.path, i);
      // A callout child deeper than the limit shows its title only.
      auto* inner = std::get_if<md::NoteBlock::Callout>(&co->children[i].v);
      if (inner && depth + 1 >= kMaxNesting) out.push_back(shown_text(inner->title));
      else segments_of(v, co->children[i], k, depth + 1, out);
    }
  } else {
    auto& em = std::get<md::NoteBlock::Embed>(block.v);
    out.push_back(shown_text("↳ " + md::wiki_link_label(em.target, em.heading, em.alias)));
    // Depth starts again at 0, as it does when render_embed goes through render_block. That stays
    // bounded because embeds do not nest.
    for (auto& [b, k] : embed_shown(v, em, key).blocks) segments_of(v, b, k, 0, out);
  }
}

}  // namespace

// A role the palette lacks falls back to the plain text color. The values are given by position,
// so their order must follow the fields of ReaderColors.
ReaderColors reader_colors(const Palette& p) {
  auto role = [&](std::string_view name) { return color_of(palette_role(p, name).value_or(p.text)); };
  return {role("text"), role("heading text"), role("list marker"), role("faint note"),
          role("link"), role("frame"),        role("code background"), role("warning")};
}

// NoDocument is the answer just for a link that was read and leads nowhere. An unloaded source,
// links not yet read and a link missing from them all give NotYet, so nothing is called missing
// too early. The target ignores ASCII case, but the heading must match exactly.
Resolved resolve_doc_link(const DocsView& v, const std::string& source, std::string_view target, std::string_view heading) {
  const LoadedDoc* d = loaded_doc(v, source);
  if (!d || !d->links) return resolved::NotYet{};
  for (auto& l : d->links->links)
    if (ascii_caseless_equal(l.target, target) && l.heading == heading) {
      if (!l.to) return resolved::NoDocument{};
      return *l.to;
    }
  return resolved::NotYet{};
}

bool is_picture_target(std::string_view target) {
  // The shortest ending has four characters, so anything shorter cannot match.
  if (target.size() <= 3) return false;
  std::string lower(target);
  for (auto& ch : lower) ch = ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch;
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".bmp", ".heic"})
    if (lower.ends_with(ext)) return true;
  return false;
}

ui::Element render_block(Reader& r, const md::NoteBlock& block, const BlockKey& key) {
  if (auto* m = std::get_if<md::NoteBlock::Markdown>(&block.v)) {
    // The hash of the text is part of the id, so an edited block counts as a new element even at
    // the same path.
    kit::Markdown view = kit::markdown(fmt::format("dv-md-{}-{}-{}-{}", key.pane, key.doc, key.path, hash_text(m->text)), m->text);
    // In a group the view gets the shared counter itself; alone, its text is made selectable on
    // its own.
    if (r.seg) view.in_group(r.group, r.member, r.seg);
    else view.selectable();
    return view.render(r.window);
  }
  // Callouts and embeds add to the counter themselves, so counting them here would shift the
  // segments after them.
  if (r.seg) {
    if (auto* l = std::get_if<md::NoteBlock::List>(&block.v)) *r.seg += l->items.size();
    else if (std::holds_alternative<md::NoteBlock::Heading>(block.v)) ++*r.seg;
  }
  if (auto* h = std::get_if<md::NoteBlock::Heading>(&block.v)) {
    // Levels 4 and deeper share the smallest size.
    float size = h->level == 1 ? 24 : h->level == 2 ? 20 : h->level == 3 ? 17 : 15;
    return ui::div()
        .text_size(px(size))
        .with([&](ui::Style& s) {
          s.text.weight = 600;
          s.padding.top = px(h->level <= 2 ? 8.f : 4.f);
        })
        .text_color(r.c.heading)
        .child(render_rich_line(r, h->text, key, "h"));
  }
  if (auto* l = std::get_if<md::NoteBlock::List>(&block.v)) {
    ui::Element col = ui::div().flex_col().gap(4);
    for (std::size_t i = 0; i < l->items.size(); i++) {
      const auto& item = l->items[i];
      ui::Element row = ui::div().flex_row().gap(6).with(
          [indent = item.indent](ui::Style& s) { s.padding.left = px(18.f * float(indent)); });
      if (!item.marker.empty())
        row.child(ui::div().grow(0).shrink(0).min_w(px(14)).text_color(r.c.marker).child(ui::text(item.marker)));
      // The items share the block's key, so the row number in the suffix is what keeps their ids
      // distinct.
      row.child(ui::div().grow().basis(px(0)).min_w(px(0)).child(render_rich_line(r, item.text, key, fmt::format("r{}", i))));
      col.child(std::move(row));
    }
    return col;
  }
  if (auto* co = std::get_if<md::NoteBlock::Callout>(&block.v)) return callout(r, *co, key, 0);
  return render_embed(r, std::get<md::NoteBlock::Embed>(block.v), key);
}

// Spans may overlap, so the line is cut at each span edge and a piece takes the styles of the
// spans covering it.
ui::Element render_rich_line(Reader& r, const md::InlineText& line, const BlockKey& key, std::string_view suffix) {
  const std::string& text = line.text;
  // Spans outside the text or off a character's start are left out.
  std::vector<const md::InlineSpan*> spans;
  for (auto& s : line.spans)
    if (s.start < s.end && s.end <= text.size() && on_boundary(text, s.start) && on_boundary(text, s.end))
      spans.push_back(&s);
  // For a text of 10 with bold at 2 to 6 and a link at 4 to 8, the cuts are 0, 2, 4, 6, 8, 10, and
  // the piece 4 to 6 is a bold link. An empty text leaves the single cut 0 and so no pieces.
  std::vector<std::size_t> cuts{0, text.size()};
  for (auto* s : spans) {
    cuts.push_back(s->start);
    cuts.push_back(s->end);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  ui::Element row = ui::div()
                        .id(fmt::format("dv-rt-{}-{}-{}-{}", key.pane, key.doc, key.path, suffix))
                        .flex_row()
                        .flex_wrap();
  for (std::size_t i = 0; i + 1 < cuts.size(); i++) {
    std::size_t a = cuts[i], b = cuts[i + 1];
    ui::Element piece = ui::text(shown_text(std::string_view(text).substr(a, b - a)));
    const md::InlineSpan* click = nullptr;
    for (auto* s : spans) {
      // No piece crosses a span's edge, so a span covers it wholly or not at all.
      if (s->start > a || s->end < b) continue;
      std::visit(
          [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, md::SpanKind::Bold>) std::move(piece).with([](ui::Style& st) { st.text.weight = 700; });
            else if constexpr (std::is_same_v<K, md::SpanKind::Italic>) std::move(piece).with([](ui::Style& st) { st.text.italic = true; });
            else if constexpr (std::is_same_v<K, md::SpanKind::Strike>)
              std::move(piece).with([](ui::Style& st) { st.text.strikethrough = true; });
            else if constexpr (std::is_same_v<K, md::SpanKind::Code>)
              std::move(piece).with([c = r.c](ui::Style& st) {
                st.text.color = c.warning;
                st.text.background = c.code_bg;
              });
            else if constexpr (std::is_same_v<K, md::SpanKind::Highlight>)
              std::move(piece).with([](ui::Style& st) { st.text.background = ui::Color{0xFA / 255.f, 0xCC / 255.f, 0x15 / 255.f, 0.35f}; });
            else if constexpr (std::is_same_v<K, md::SpanKind::Hyperlink>)
              std::move(piece).with([c = r.c](ui::Style& st) {
                st.text.color = c.link;
                st.text.underline = true;
              });
            else if constexpr (std::is_same_v<K, md::SpanKind::WikiLink>) {
              // A link still at NotYet keeps full strength; it fades once it is known to lead
              // nowhere.
              bool missing = std::holds_alternative<resolved::NoDocument>(
                  resolve_doc_link(r.v, key.doc, k.target.target, k.target.heading));
              std::move(piece).with([c = r.c](ui::Style& st) {
                st.text.color = c.link;
                st.text.underline = true;
              });
              if (missing) std::move(piece).opacity(0.4f);
            } else
              std::move(piece).with([c = r.c](ui::Style& st) {
                st.text.color = c.link;
                st.text.background = faded(c.link, 0.16f);
              });
            // Where clickable spans overlap, the first in the line's order takes the click, while
            // the styles of both still apply.
            if constexpr (std::is_same_v<K, md::SpanKind::Hyperlink> || std::is_same_v<K, md::SpanKind::WikiLink> ||
                          std::is_same_v<K, md::SpanKind::Tag>)
              if (!click) click = s;
          },
          s->kind.v);
    }
    if (click) {
      // Copied, as the click comes after this drawing and its key and spans may be gone.
      std::uint64_t pane = key.pane;
      std::string from = key.doc;
      md::SpanKind kind = click->kind;
      std::move(piece).cursor(ui::CursorShape::hand).on_click(on_view(r.view, [pane, from, kind](DocsView& v, bool ctrl, Cx& cx) {
        if (auto* h = std::get_if<md::SpanKind::Hyperlink>(&kind.v)) {
          if (auto refused = open_url(h->url)) {
            v.list.note = *refused;
            cx.notify();
          }
        } else if (auto* w = std::get_if<md::SpanKind::WikiLink>(&kind.v)) {
          // With ctrl held the link opens in a new pane.
          follow_doc_link(v, pane, from, doc_link(w->target.target, w->target.heading, w->target.alias), ctrl, cx);
        } else if (auto* t = std::get_if<md::SpanKind::Tag>(&kind.v)) {
          search_tag(v, t->name, cx);
        }
      }));
    }
    row.child(std::move(piece));
  }
  return row;
}

ui::Element render_embed(Reader& r, const md::NoteBlock::Embed& em, const BlockKey& key) {
  ui::Element box = ui::div()
                        .id(fmt::format("dv-em-{}-{}-{}", key.pane, key.doc, key.path))
                        .flex_col()
                        .gap(4)
                        .with([c = r.c.frame](ui::Style& s) {
                          s.padding = {rems(0.25f), px(0), rems(0.25f), rems(0.75f)};
                          s.border = {0, 0, 0, 3};
                          s.border_color = c;
                        });
  std::uint64_t pane = key.pane;
  box.child(ui::div()
                .id(fmt::format("dv-eml-{}-{}-{}", key.pane, key.doc, key.path))
                .text_size(rems(0.875f))
                .text_color(r.c.faint)
                .hover([c = r.c.link](ui::Style& s) { s.text.color = c; })
                .cursor(ui::CursorShape::hand)
                .on_click(on_view(r.view, [pane, from = key.doc, em](DocsView& v, bool ctrl, Cx& cx) {
                  follow_doc_link(v, pane, from, doc_link(em.target, em.heading, em.alias), ctrl, cx);
                }))
                .child(ui::text(shown_text("↳ " + md::wiki_link_label(em.target, em.heading, em.alias)))));
  // Counts the link line, the one segment an embed has of its own.
  if (r.seg) ++*r.seg;
  EmbedShown shown = embed_shown(r.v, em, key);
  // Asked again at each drawing until the document is loaded, so read_embedded_doc has to cope
  // with repeated calls for one id.
  if (shown.read) read_embedded_doc(r.v, *shown.read, r.cx);
  if (shown.note) return std::move(box).child(faint_note(r, *shown.note));
  for (auto& [block, k] : shown.blocks) box.child(render_block(r, block, k));
  return box;
}

// Starts at depth 0 like render_block. The key must be the one the block is drawn with, as pane,
// document and path decide which callouts are open.
void block_segments(const DocsView& v, const md::NoteBlock& block, const BlockKey& key, std::vector<std::string>& out) {
  segments_of(v, block, key, 0, out);
}

}  // namespace varlith::docs
