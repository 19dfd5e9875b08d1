// The Search mode of the left column: the search input and the hits of
// its last search grouped by note; the search as it is typed, and the
// operations that put a query into it.
#include <unordered_set>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/search.hpp"

namespace varlith::vault_view {

using namespace internal;

ui::Element internal::search_body(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window,
                                  const Colors& c) {
  ui::Element col = ui::div().flex_col().gap(2).p(rems(0.5f));
  col.child(kit::TextInput::render(*v.search_input, window, "search"));
  if (v.search_hits.empty()) return col;
  std::unordered_set<std::string_view> notes;
  for (const auto& h : v.search_hits) notes.insert(h.path);
  col.child(ui::div()
                .with(padding(rems(0.25f), rems(0.25f), px(0), rems(0.25f)))
                .text_size(rems(0.75f))
                .text_color(c.muted)
                .child(ui::text(fmt::format("{} note{}", notes.size(), notes.size() == 1 ? "" : "s"))));
  auto opens = [&](const std::string& path) {
    return on_view(view, [path](VaultView& v, bool ctrl, Cx& cx) { open_note(v, path, ctrl, cx); });
  };
  for (std::size_t i = 0; i < v.search_hits.size() && i < kMaxHitRows; i++) {
    const vault::NoteHit& h = v.search_hits[i];
    if (i == 0 || h.path != v.search_hits[i - 1].path)
      col.child(ui::div()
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
      col.child(ui::div()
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
  }
  return col;
}

void internal::search_now(VaultView& v, const std::string& query, Cx& cx) {
  std::vector<vault::NoteHit> hits;
  std::string_view trimmed = vault::md::text::trim(query);
  std::size_t scalars = 0;
  for (unsigned char c : trimmed)
    if ((c & 0xC0) != 0x80) scalars++;
  if (v.vault && scalars >= 2) hits = vault::search_vault(*v.vault, query);
  v.search_hits = std::move(hits);
  cx.notify();
}

void set_search_query(VaultView& v, std::string query, Cx& cx) {
  v.sidebar_mode = SidebarMode::Search;
  v.search_input->update(*v.app, [&](kit::TextInput& t, ui::Context<kit::TextInput>& c) { t.set_text(query, c); });
  // A tag's rows ask for any length; typing asks for two characters or more.
  v.search_hits = v.vault ? vault::search_vault(*v.vault, query) : std::vector<vault::NoteHit>{};
  cx.notify();
}

void on_search_vault(VaultView& v, Cx& cx) {
  v.sidebar_mode = SidebarMode::Search;
  focus(v, v.search_input->read(*v.app).focus_handle());
  cx.notify();
}
}  // namespace varlith::vault_view
