// The Tags mode of the left column: every tag of the vault as a tree by
// its slashes, with the number of notes under each.
#include <algorithm>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/vault/views.hpp"

namespace varlith::vault_view {

using namespace internal;

ui::Element internal::tags_body(const vault::Vault& vault, const VaultViewEntity& view, const Colors& c) {
  ui::Element col = ui::div().flex_col().with(padding(rems(0.25f), px(0), rems(0.25f), px(0)));
  auto index = vault::tag_index(vault);
  if (index.empty())
    return std::move(col).child(ui::div()
                                    .with(padding_xy(rems(0.75f), rems(0.5f)))
                                    .text_size(rems(0.75f))
                                    .text_color(c.muted)
                                    .child(ui::text("No tags. Write #tag in a note.")));
  for (const auto& [tag, notes] : index) {
    auto depth = std::count(tag.begin(), tag.end(), '/');
    auto slash = tag.rfind('/');
    std::string label = slash == std::string::npos ? tag : tag.substr(slash + 1);
    col.child(ui::div()
                  .id("t-" + tag)
                  .flex_row()
                  .with(padding(rems(0.125f), rems(0.75f), rems(0.125f), px(12.f + 14.f * float(depth))))
                  .text_size(rems(0.875f))
                  .cursor(ui::CursorShape::hand)
                  .hover(hover_bg(c.hover))
                  .on_click(on_view(view, [tag](VaultView& v, bool, Cx& cx) { set_search_query(v, "tag:" + tag, cx); }))
                  .child(ui::div().grow(1).shrink(1).basis(px(0)).text_color(c.accent).child(
                      ui::text(clean_label("#" + label))))
                  .child(ui::div().text_size(rems(0.75f)).text_color(c.muted).child(
                      ui::text(std::to_string(notes.size())))));
  }
  return col;
}
}  // namespace varlith::vault_view
