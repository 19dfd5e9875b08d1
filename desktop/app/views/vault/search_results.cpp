// The Search mode of the left column: the search input and the hits of
// its last search grouped by note; the search as it is typed, and the
// operations that put a query into it.
#include <algorithm>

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
    std::size_t notes = v.search.notes;
    return ui::div()
        .with(padding(rems(0.25f), rems(0.25f), px(0), rems(0.25f)))
        .text_size(rems(0.75f))
        .text_color(c.muted)
        .child(ui::text(fmt::format("{} note{}", notes, notes == 1 ? "" : "s")));
  }
  std::size_t i = row - 1;
  if (i >= v.search_hits.size())
    return ui::div()
        .id("sh-more")
        .with(padding(rems(0.25f), rems(0.25f), px(0), rems(0.25f)))
        .text_size(rems(0.75f))
        .text_color(c.muted)
        .child(ui::text(fmt::format("… {} more not shown", v.search.rows - v.search_hits.size())));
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
  // The count line, the hits drawn, and a line for the rest.
  std::size_t rows = 1 + v.search_hits.size() + (v.search.rows > v.search_hits.size() ? 1 : 0);
  if (cache.hits_generation != v.search_generation || !cache.hit_rows) {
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

void internal::set_search_hits(VaultView& v, vault::SearchAnswer answer) {
  v.search_hits = std::move(answer.hits);
  v.search.rows = answer.rows;
  v.search.notes = answer.notes;
  v.search_generation++;
}

namespace {

// The query's answer over the scan the view has, in a job; applied only
// while no other query was asked since.
void start_search(VaultView& v, std::string query, Cx& cx) {
  SearchState& s = v.search;
  s.pending = true;
  s.waiting.reset();
  std::uint64_t id = s.asked;
  ui::spawn_job<VaultView, std::optional<vault::SearchAnswer>>(
      *v.jobs, *v.exec, *v.app, cx.weak_entity(),
      [scan = v.scan, query = std::move(query), id, latest = s.latest]() -> std::optional<vault::SearchAnswer> {
        if (latest->load() != id) return std::nullopt;
        return vault::search_scan(*scan, query, kMaxHitRows);
      },
      [id](VaultView& v, Cx& cx, std::optional<vault::SearchAnswer> answer) {
        if (id != v.search.asked || !answer) return;
        v.search.pending = false;
        set_search_hits(v, std::move(*answer));
        cx.notify();
      });
}

// A new query, or an input that empties the hits: whatever was asked
// before is no longer wanted.
void supersede(VaultView& v) {
  SearchState& s = v.search;
  s.asked++;
  s.latest->store(s.asked);
  s.pending = false;
  s.waiting.reset();
}

}  // namespace

void internal::ask_search(VaultView& v, std::string query, Cx& cx) {
  supersede(v);
  if (!v.vault || !v.exec || !v.app) {
    set_search_hits(v, {});
    cx.notify();
    return;
  }
  SearchState& s = v.search;
  s.texts = true;
  if (v.scan && v.scan->texts && v.scan_revision == v.revision) return start_search(v, std::move(query), cx);
  // The texts are read, or brought up to the vault, by a scan first.
  s.pending = true;
  s.waiting = std::move(query);
  start_scan(v, cx);
}

void internal::answer_waiting_search(VaultView& v, Cx& cx) {
  SearchState& s = v.search;
  if (!s.waiting) return;
  if (v.scan && v.scan->texts) return start_search(v, std::move(*s.waiting), cx);
  start_scan(v, cx);
}

void internal::search_now(VaultView& v, const std::string& query, Cx& cx) {
  std::string_view trimmed = vault::md::text::trim(query);
  std::size_t scalars = 0;
  for (unsigned char c : trimmed)
    if ((c & 0xC0) != 0x80) scalars++;
  if (v.vault && scalars >= 2) return ask_search(v, query, cx);
  supersede(v);
  set_search_hits(v, {});
  cx.notify();
}

void set_search_query(VaultView& v, std::string query, Cx& cx) {
  v.sidebar_mode = SidebarMode::Search;
  v.search_input->update(*v.app, [&](kit::TextInput& t, ui::Context<kit::TextInput>& c) { t.set_text(query, c); });
  // A tag's rows ask for any length; typing asks for two characters or more.
  ask_search(v, std::move(query), cx);
  cx.notify();
}

void on_search_vault(VaultView& v, Cx& cx) {
  v.sidebar_mode = SidebarMode::Search;
  focus(v, v.search_input->read(*v.app).focus_handle());
  cx.notify();
}
}  // namespace varlith::vault_view
