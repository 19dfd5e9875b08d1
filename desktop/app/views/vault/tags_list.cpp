// The Tags mode of the left column: every tag of the vault as a tree by
// its slashes, with the number of notes under each. The index is made once
// per revision of the vault; only the rows in view are built.
#include <algorithm>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/vault/views.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace {

// Turns the vault's tags into rows that start a search when clicked. tags_of fills the cache
// behind v.columns, which can be written though the view is const, and returns a reference into it
// that holds until a call at another revision refills it. tags_body draws from that list and
// tag_row makes one row. A refill dereferences v.vault, so a vault must be there by then.
const std::vector<std::pair<std::string, std::size_t>>& tags_of(const VaultView& v) {
  ColumnsCache& cache = *v.columns;
  if (cache.tags_revision != v.revision) {
    cache.tags.clear();
    for (auto& [tag, notes] : vault::tag_index(*v.vault)) cache.tags.emplace_back(tag, notes.size());
    // Set after the loop: if building the index throws, the old revision stays and the next call
    // builds it again instead of taking a half-filled list as current.
    cache.tags_revision = v.revision;
    cache.tags_made++;
  }
  return cache.tags;
}

ui::Element tag_row(const VaultViewEntity& view, const std::string& tag, std::size_t notes, const Colors& c) {
  auto depth = std::count(tag.begin(), tag.end(), '/');
  auto slash = tag.rfind('/');
  std::string label = slash == std::string::npos ? tag : tag.substr(slash + 1);
  return ui::div()
      .id("t-" + tag)
      .flex_row()
      .with(padding(rems(0.125f), rems(0.75f), rems(0.125f), px(12.f + 14.f * float(depth))))
      .text_size(rems(0.875f))
      .cursor(ui::CursorShape::hand)
      .hover(hover_bg(c.hover))
      .on_click(on_view(view, [tag](VaultView& v, bool, Cx& cx) { set_search_query(v, "tag:" + tag, cx); }))
      .child(ui::div().grow(1).shrink(1).basis(px(0)).text_color(c.accent).child(ui::text(clean_label("#" + label))))
      .child(ui::div().text_size(rems(0.75f)).text_color(c.muted).child(ui::text(std::to_string(notes))));
}

}  // namespace

ui::Element internal::tags_body(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window,
                                const Colors& c) {
  ui::Element col = ui::div().flex_col().grow(1).shrink(1).basis(px(0)).min_h(px(0)).with(
      padding(rems(0.25f), px(0), rems(0.25f), px(0)));
  const auto& tags = tags_of(v);
  // An empty index returns here with the hint, so the list below has at least one row.
  if (tags.empty())
    return std::move(col).child(ui::div()
                                    .with(padding_xy(rems(0.75f), rems(0.5f)))
                                    .text_size(rems(0.75f))
                                    .text_color(c.muted)
                                    .child(ui::text("No tags. Write #tag in a note.")));
  return std::move(col).child(ui::uniform_list(window, "tags", v.columns->tags_scroll, tags.size(),
                                               [&](std::size_t i) -> std::optional<ui::Element> {
                                                 // An index past the end yields no row rather than a
                                                 // read outside the tags.
                                                 if (i >= tags.size()) return std::nullopt;
                                                 return tag_row(view, tags[i].first, tags[i].second, c);
                                               })
                                  .grow(1)
                                  .basis(px(0))
                                  .min_h(px(0)));
}

}  // namespace varlith::vault_view
