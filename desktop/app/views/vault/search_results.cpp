// The Search mode of the left column: the search input and the hits of
// its last search grouped by note; the search as it is typed, and the
// operations that put a query into it.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/search.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace {

// The hits' rows: the count line, then one row per hit drawn, holding its
// note's header when the note changes and its line when it has one.
ui::Element hit_row(const VaultView& v, const VaultViewEntity& view, std::size_t row, const Colors& c) {
  if (row == 0) {
    std::size_t notes = v.columns->hit_notes;
    return ui::div()
        .with(padding(rems(0.25f), rems(0.25f), px(0), rems(0.25f)))
        .text_size(rems(0.75f))
        .text_color(c.muted)
        .child(ui::text(fmt::format("{} note{}", notes, notes == 1 ? "" : "s")));
  }
  std::size_t i = row - 1;
  auto opens = [&](const std::string& path) {
    return on_view(view, [path](VaultView& v, bool ctrl, Cx& cx) { open_note(v, path, ctrl, cx); });
  };
  const vault::NoteHit& h = v.search_hits[i];
  // The column's gap, above each row that draws something.
  ui::Element out = ui::div().flex_col().gap(2);
  bool header = i == 0 || h.path != v.search_hits[i - 1].path;
  if (header || !h.snippet.empty()) out.with(padding(px(2), px(0), px(0), px(0)));
  if (header)
    out.child(ui::div()
                  .id(fmt::format("sh-{}", i))
                  .with([](ui::Style& s) { s.margin.top = rems(0.25f); })
                  .with(padding(px(0), rems(0.25f), px(0), rems(0.25f)))
                  .text_size(rems(0.875f))
                  .with(weight(500))
                  .cursor(ui::CursorShape::hand)
                  .hover(hover_text(c.accent))
                  .on_click(opens(h.path))
                  .child(ui::text(clean_label(title_of(h.path)))));
  if (!h.snippet.empty())
    out.child(ui::div()
                  .id(fmt::format("sl-{}", i))
                  .with([](ui::Style& s) { s.margin.left = rems(0.5f); })
                  .with(padding_xy(rems(0.25f), rems(0.125f)))
                  .rounded(4)
                  .text_size(rems(0.75f))
                  .text_color(c.muted)
                  .hover(hover_bg(c.hover))
                  .cursor(ui::CursorShape::hand)
                  .on_click(opens(h.path))
                  .child(ui::text(clean_label(h.snippet))));
  return out;
}

}  // namespace

ui::Element internal::search_body(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window,
                                  const Colors& c) {
  ui::Element col = ui::div().flex_col().gap(2).p(rems(0.5f)).grow(1).shrink(1).basis(px(0)).min_h(px(0));
  col.child(kit::TextInput::render(*v.search_input, window, "search"));
  if (v.search_hits.empty()) return col;
  ColumnsCache& cache = *v.columns;
  std::size_t rows = 1 + std::min(v.search_hits.size(), kMaxHitRows);
  if (cache.hits_generation != v.search_generation || !cache.hit_rows) {
    std::unordered_set<std::string_view> notes;
    for (const auto& h : v.search_hits) notes.insert(h.path);
    cache.hit_notes = notes.size();
    cache.hits_generation = v.search_generation;
    // A new search shows its first rows.
    if (!cache.hit_rows) cache.hit_rows = std::make_shared<ui::ListState>(rows, 24.f);
    else cache.hit_rows->reset(rows);
  }
  return std::move(col).child(ui::list(window, "hits", *cache.hit_rows,
                                       [&](std::size_t row) -> std::optional<ui::Element> {
                                         if (row >= rows) return std::nullopt;
                                         return hit_row(v, view, row, c);
                                       })
                                  .grow(1)
                                  .basis(px(0))
                                  .min_h(px(0)));
}

void internal::set_search_hits(VaultView& v, std::vector<vault::NoteHit> hits) {
  v.search_hits = std::move(hits);
  v.search_generation++;
}

std::vector<vault::NoteHit> internal::search_notes(const VaultView& v, std::string_view query) {
  if (!v.vault) return {};
  SearchCache& cache = *v.search_cache;
  if (cache.revision != v.revision) {
    cache.index.update(*v.vault);
    cache.revision = v.revision;
  }
  return cache.index.search(*v.vault, query);
}

void internal::search_now(VaultView& v, const std::string& query, Cx& cx) {
  std::vector<vault::NoteHit> hits;
  std::string_view trimmed = vault::md::text::trim(query);
  std::size_t scalars = 0;
  for (unsigned char c : trimmed)
    if ((c & 0xC0) != 0x80) scalars++;
  if (v.vault && scalars >= 2) hits = search_notes(v, query);
  set_search_hits(v, std::move(hits));
  cx.notify();
}

void set_search_query(VaultView& v, std::string query, Cx& cx) {
  v.sidebar_mode = SidebarMode::Search;
  v.search_input->update(*v.app, [&](kit::TextInput& t, ui::Context<kit::TextInput>& c) { t.set_text(query, c); });
  // A tag's rows ask for any length; typing asks for two characters or more.
  set_search_hits(v, search_notes(v, query));
  cx.notify();
}

void on_search_vault(VaultView& v, Cx& cx) {
  v.sidebar_mode = SidebarMode::Search;
  focus(v, v.search_input->read(*v.app).focus_handle());
  cx.notify();
}
}  // namespace varlith::vault_view
