// The right column on wide windows: the active note's outline, its
// backlinks (taken from the link index once per note and revision, each
// row's line read as it is first drawn), its outgoing links and its tags.
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/vault/md/wiki.hpp"
#include "desktop/vault/resolve.hpp"
#include "desktop/vault/search.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace {

// A tag as a chip; a click lists the notes under it.
ui::Element tag_chip(const VaultViewEntity& view, const std::string& tag, const Colors& c) {
  // The handler holds its own copy of the tag, since the click comes long after this call's
  // reference is gone. set_search_query turns the left column to Search and asks at once, without
  // the two-character minimum search_now keeps, so a one-letter tag works too.
  return ui::div()
      .with(padding(px(0), rems(0.375f), px(0), rems(0.375f)))
      .rounded(4)
      .text_size(rems(0.75f))
      .cursor(ui::CursorShape::hand)
      .text_color(c.accent)
      .bg(faded(c.accent, 0.14f))
      .on_click(on_view(view, [tag](VaultView& v, bool, Cx& cx) { set_search_query(v, "tag:" + tag, cx); }))
      .child(ui::text(clean_label("#" + tag)));
}

// A head of the right column, upper-cased as the root locale does it.
ui::Element section_head(std::string_view text, const Colors& c) {
  std::string upper;
  // The root locale keeps the result the same for every user: under Turkish rules the "i" of
  // "Outline" would become a dotted capital. toUTF8String appends, so upper has to start empty.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  return ui::div()
      .with([](ui::Style& s) {
        s.margin.top = rems(0.75f);
        s.margin.bottom = rems(0.25f);
      })
      .text_size(rems(0.75f))
      .with(weight(600))
      .text_color(c.muted)
      .child(ui::text(clean_label(upper)));
}

// The cache holds one note's answer, good only while path, revision and link generation all match.
// The generation is compared as well because apply_scan_result can install a new link index
// without raising the revision. The reference returned is to the shared cache, so a call for
// another note overwrites what it shows.
const BacklinksCache& backlinks_of(const VaultView& v, const std::string& path) {
  BacklinksCache& cache = *v.backlinks_cache;
  if (cache.path != path || cache.revision != v.revision || cache.links != v.resolver->generation) {
    // total counts past the cap while rows is asked for at most kMaxHitRows. right_column indexes
    // rows up to the smaller of the two, so the answer must hold that many.
    auto answer = link_index(v).backlinks(path, kMaxHitRows);
    cache.rows = std::move(answer.rows);
    cache.total = answer.total;
    // One flag per row, all cleared, so the new rows' snippets are read afresh.
    cache.read.assign(cache.rows.size(), false);
    cache.path = path;
    cache.revision = v.revision;
    cache.links = v.resolver->generation;
  }
  return cache;
}

// A backlinks row as drawn: its snippet read the first time.
const vault::NoteHit& backlink_row(const VaultView& v, std::size_t i) {
  // Works on whatever backlinks_of last filled, so that must have run for this note first; i is
  // not checked against the rows.
  BacklinksCache& cache = *v.backlinks_cache;
  vault::NoteHit& row = cache.rows[i];
  if (!cache.read[i]) {
    row.snippet = vault::backlink_snippet(*v.vault, row.path, row.line);
    // Set whatever the read gave, so an empty snippet is not read again on each draw, only after
    // the cache is refilled.
    cache.read[i] = true;
  }
  return row;
}

}  // namespace

// What one row of the right column is.
enum RightKind : std::uint8_t { kHead, kNoHeadings, kOutline, kBacklink, kOutgoing, kMore, kChips };
// The second half of a row's pair. Heads and kMore rows carry one of these sections; outline,
// backlink and outgoing rows carry an index into their own list; kNoHeadings and kChips carry an
// unused 0.
enum RightSection : std::size_t { kOutlineSection, kBacklinksSection, kOutgoingSection, kTagsSection };

// The right column's rows: each section's head and its first rows, a line
// counting the rest, laid out as a list so only the rows in view are built.
ui::Element internal::right_column(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window,
                                   const Colors& c) {
  ui::Element col = ui::div()
                        .id("right")
                        .w(px(250))
                        .grow(0)
                        .shrink(0)
                        .h(pct(100))
                        .flex_col()
                        .with(padding_xy(rems(0.75f), rems(0.5f)))
                        .with(lines(c.border, false, false, false, true))
                        .bg(c.panel)
                        .text_size(rems(0.875f));
  const NoteTab* t = v.active_tab();
  // With no note to describe, the bare panel is still returned, so the column keeps its width.
  if (!t || t->is_graph() || !v.vault) return col;
  const std::string& path = t->path;

  const ReaderState& reader = reader_for_frame(v, view, *t);
  auto outline = vault::note_outline(reader.blocks);
  // This call also fills the cache that backlink_row reads below, so it comes before any row is
  // built.
  const std::size_t backlinks = backlinks_of(v, path).total;
  auto entry = v.vault->notes.find(path);
  // A note missing from the vault's index leaves e null and both counts 0. No outgoing or chip
  // rows are then laid out, which is what lets the row code use e unchecked.
  const vault::NoteEntry* e = entry == v.vault->notes.end() ? nullptr : &entry->second;
  std::size_t links = e ? e->links.size() : 0;
  std::size_t tags = e ? e->tags.size() : 0;

  std::vector<std::pair<std::uint8_t, std::size_t>> rows;
  // With a total of kMaxHitRows + 5 this gives the head, kMaxHitRows item rows and one kMore row
  // that reads "5 more". A total of 0 gives the head alone.
  auto section = [&](RightSection s, RightKind kind, std::size_t total) {
    rows.emplace_back(kHead, s);
    for (std::size_t i = 0; i < total && i < kMaxHitRows; i++) rows.emplace_back(kind, i);
    // Each list draws its first rows; a line counts the rest.
    if (total > kMaxHitRows) rows.emplace_back(kMore, s);
  };
  section(kOutlineSection, kOutline, outline.size());
  if (outline.empty()) rows.emplace_back(kNoHeadings, 0);
  section(kBacklinksSection, kBacklink, backlinks);
  section(kOutgoingSection, kOutgoing, links);
  // The tags share a single row because their chips wrap; without tags even the head is left out.
  if (tags) {
    rows.emplace_back(kHead, kTagsSection);
    rows.emplace_back(kChips, 0);
    if (tags > kMaxHitRows) rows.emplace_back(kMore, kTagsSection);
  }

  // Another note starts at its top; rows that came or went keep the rows
  // before them where they were.
  ColumnsCache& cache = *v.columns;
  if (!cache.right_list || cache.right_path != path) {
    cache.right_list = std::make_shared<ui::ListState>(rows.size(), 22.f);
  } else if (cache.right_rows != rows) {
    // Finds how many leading rows are alike and replaces the rest. If 10 rows become 11 and the
    // first 2 match, the call is splice(2, 8, 9). Rows compare by kind and index, not by text, so
    // a reworded heading alone causes no splice.
    std::size_t head = 0;
    while (head < rows.size() && head < cache.right_rows.size() && rows[head] == cache.right_rows[head]) head++;
    cache.right_list->splice(head, cache.right_rows.size() - head, rows.size() - head);
  }
  // Stored only after the comparison, as the next frame's rows are measured against these.
  cache.right_path = path;
  cache.right_rows = rows;

  auto row_of = [&](std::size_t r) -> std::optional<ui::Element> {
    if (r >= rows.size()) return std::nullopt;
    auto [kind, i] = rows[r];
    ui::Element row = [&]() -> ui::Element {
      switch (kind) {
        case kHead:
          switch (i) {
            case kOutlineSection: return section_head("Outline", c);
            case kBacklinksSection: return section_head(fmt::format("Backlinks · {}", backlinks), c);
            case kOutgoingSection: return section_head(fmt::format("Outgoing · {}", links), c);
            default: return section_head("Tags", c);
          }
        case kNoHeadings: return ui::div().text_size(rems(0.75f)).text_color(c.muted).child(ui::text("No headings."));
        case kOutline:
          // The left padding grows 10 px a level: level 1 sits at 0, level 3 at 20.
          return ui::div()
              .id(ui::element_id("out", i))
              .with(padding(rems(0.125f), px(0), rems(0.125f), px(float(outline[i].level - 1) * 10)))
              .ellipsis()
              .cursor(ui::CursorShape::hand)
              .hover(hover_text(c.accent))
              .on_click(on_view(view, [text = outline[i].text](VaultView& v, bool, Cx& cx) {
                jump_to_heading(v, text);
                cx.notify();
              }))
              .child(ui::text(clean_label(outline[i].text)));
        case kBacklink: {
          const vault::NoteHit& hit = backlink_row(v, i);
          return ui::div()
              .id(ui::element_id("bl", i))
              .flex_col()
              .with(padding(rems(0.25f), px(0), rems(0.25f), px(0)))
              .cursor(ui::CursorShape::hand)
              .hover(hover_bg(c.hover))
              .on_click(on_view(view, [from = hit.path](VaultView& v, bool ctrl, Cx& cx) {
                open_note(v, from, ctrl, cx);
              }))
              .child(ui::div().with(weight(500)).child(ui::text(clean_label(title_of(hit.path)))))
              .child(ui::div().text_size(rems(0.75f)).text_color(c.muted).child(
                  ui::text(clean_label(hit.snippet))));
        }
        case kOutgoing: {
          const vault::NoteLink& l = e->links[i];
          // Resolved each time the row is built, so a link loses its "(new)" and muted colour once
          // its note exists.
          bool found = resolve(v, l, path).has_value();
          std::string label = vault::md::wiki_link_label(l.target, l.heading, l.alias);
          return ui::div()
              .id(ui::element_id("ol", i))
              .with(padding(rems(0.125f), px(0), rems(0.125f), px(0)))
              .ellipsis()
              .cursor(ui::CursorShape::hand)
              .text_color(found ? c.text : c.muted)
              .hover(hover_text(c.accent))
              .on_click(on_view(view, [path, target = vault::md::WikiTarget{l.target, l.heading, l.alias}](
                                          VaultView& v, bool ctrl, Cx& cx) { follow_link(v, path, target, ctrl, cx); }))
              .child(ui::text(clean_label(found ? label : fmt::format("{} (new)", label))));
        }
        case kMore: {
          // kMore rows are made only when their total exceeds kMaxHitRows, so the unsigned
          // subtraction below cannot wrap.
          std::size_t total = i == kOutlineSection     ? outline.size()
                              : i == kBacklinksSection ? backlinks
                              : i == kOutgoingSection  ? links
                                                       : tags;
          return ui::div().text_size(rems(0.75f)).text_color(c.muted).child(
              ui::text(fmt::format("… {} more not shown", total - kMaxHitRows)));
        }
        default: {
          ui::Element chips = ui::div().flex_row().flex_wrap().gap(4);
          for (std::size_t j = 0; j < tags && j < kMaxHitRows; j++)
            chips.child(tag_chip(view, e->tags[j], c).id(ui::element_id("tg", j)));
          return chips;
        }
      }
    }();
    // The column's gap between rows.
    if (r == 0) return row;
    return ui::div().flex_col().with(padding(px(2), px(0), px(0), px(0))).child(std::move(row));
  };
  // The list state lives in the view's cache while the elements are made anew, which is how the
  // scroll position outlasts a frame.
  return std::move(col).child(
      ui::list(window, "right-rows", *cache.right_list, row_of).grow(1).shrink(1).basis(px(0)).min_h(px(0)));
}

}  // namespace varlith::vault_view
