// The note switcher: its box over the view with the input and the best
// matches, its pick moved by keys, and a pick opening or creating a note.
#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/vault/md/text.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace ev = kit::input_event;

ui::Element internal::switcher_overlay(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window,
                                       const Colors& c) {
  auto [query, rows] = switcher_matches(v);
  ui::Element list = ui::div().flex_col().with(padding(rems(0.25f), px(0), rems(0.25f), px(0)));
  for (std::size_t i = 0; i < rows.size(); i++) {
    ui::Element row = ui::div()
                          .id(ui::element_id("pick", i))
                          .flex_row()
                          .gap(8)
                          .with(padding_xy(rems(0.75f), rems(0.25f)))
                          .rounded(4)
                          .cursor(ui::CursorShape::hand)
                          .hover(hover_bg(c.hover))
                          .on_click(on_view(view, [path = rows[i].path](VaultView& v, bool ctrl, Cx& cx) {
                            v.switcher_input.reset();
                            v.switcher_subs.clear();
                            if (v.window) v.window->focus(v.focus_handle);
                            open_note(v, path, ctrl, cx);
                          }))
                          .child(ui::div().text_size(rems(0.875f)).child(ui::text(clean_label(rows[i].name))))
                          .child(ui::div().text_size(rems(0.75f)).text_color(c.muted).child(
                              ui::text(clean_label(rows[i].folder))));
    if (i == v.switcher_pick) row.bg(c.selection);
    list.child(std::move(row));
  }
  if (rows.empty() && !query.empty())
    list.child(ui::div()
                   .with(padding_xy(rems(0.75f), rems(0.25f)))
                   .text_size(rems(0.875f))
                   .text_color(c.muted)
                   .child(ui::text(clean_label(fmt::format("Enter to create “{}”", query)))));
  ui::Color shade{0, 0, 0, 0.1f};
  ui::Element box = ui::div()
                        .id("switcher")
                        .w(px(560))
                        .max_h(px(460))
                        .flex_col()
                        .p(rems(0.5f))
                        .rounded(8)
                        .border(1, c.border)
                        .bg(c.popover)
                        .shadow({shade, {0, 10}, 15, -3})
                        .shadow({shade, {0, 4}, 6, -4})
                        .key_context("Switcher")
                        // Inside the box a click stays here.
                        .on_click([](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); });
  handle<::vault_view::PickUp>(box, view, [](VaultView& v, Cx& cx) { move_switcher_pick(v, -1, cx); });
  handle<::vault_view::PickDown>(box, view, [](VaultView& v, Cx& cx) { move_switcher_pick(v, 1, cx); });
  box.child(kit::TextInput::render(*v.switcher_input, window, "switcher-input")).child(std::move(list));
  return ui::div()
      .id("switcher-bg")
      .absolute()
      .top(px(0))
      .right(px(0))
      .bottom(px(0))
      .left(px(0))
      .flex_row()
      .justify(ui::Justify::center)
      .items(ui::Align::start)
      .with(padding(px(90), px(0), px(0), px(0)))
      .bg(ui::Color{0, 0, 0, 0.25f})
      .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { dismiss_overlays(v, cx); }))
      .child(std::move(box));
}

void pick_switcher_entry(VaultView& v, bool new_tab, Cx& cx) {
  auto [query, rows] = switcher_matches(v);
  std::size_t pick = v.switcher_input ? v.switcher_pick : 0;
  v.switcher_input.reset();
  v.switcher_subs.clear();
  focus(v, v.focus_handle);
  if (pick < rows.size()) open_note(v, rows[pick].path, new_tab, cx);
  else if (!query.empty()) create_note_here(v, query, cx);
  cx.notify();
}

void move_switcher_pick(VaultView& v, int step, Cx& cx) {
  auto rows = switcher_matches(v).second;
  if (rows.empty() || !v.switcher_input) return;
  auto n = static_cast<long long>(rows.size());
  long long at = (static_cast<long long>(v.switcher_pick) + step) % n;
  if (at < 0) at += n;
  v.switcher_pick = static_cast<std::size_t>(at);
  cx.notify();
}

// ---- The switcher

void open_switcher(VaultView& v, Cx& cx) {
  if (!v.vault) return;
  auto input = single_line(*v.app, "Find or create a note…");
  focus(v, input.read(*v.app).focus_handle());
  v.switcher_subs.clear();
  v.switcher_subs.push_back(cx.subscribe<kit::TextInput, ev::Change>(input, [](VaultView& v, const ev::Change&, Cx& cx) {
    v.switcher_pick = 0;
    cx.notify();
  }));
  v.switcher_subs.push_back(cx.subscribe<kit::TextInput, ev::Enter>(
      input, [](VaultView& v, const ev::Enter& e, Cx& cx) { pick_switcher_entry(v, e.secondary, cx); }));
  v.switcher_input = input;
  v.switcher_pick = 0;
  cx.notify();
}

std::pair<std::string, std::vector<SwitcherMatch>> switcher_matches(const VaultView& v) {
  if (!v.switcher_input) return {};
  std::string query(vault::md::text::trim(input_text(v, *v.switcher_input)));
  if (!v.vault) return {query, {}};
  // The rows of one query stand until the vault changes: a frame or a pick
  // step scores no note again.
  SwitcherCache& cache = *v.switcher_cache;
  if (cache.key && cache.key->first == query && cache.key->second == v.revision) return {query, cache.rows};
  struct Scored {
    std::size_t key;
    const vault::NoteEntry* e;
  };
  std::vector<Scored> scored;
  for (auto& [path, e] : v.vault->notes) {
    if (auto s = match_score(e.name, query)) scored.push_back({2 * *s, &e});
    else if (auto s2 = match_score(path, query)) scored.push_back({2 * *s2 + 1, &e});
  }
  if (!query.empty())
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      return a.key != b.key ? a.key < b.key : a.e->path.size() < b.e->path.size();
    });
  else
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.e->modified > b.e->modified; });
  std::vector<SwitcherMatch> rows;
  for (std::size_t i = 0; i < scored.size() && i < 14; i++)
    rows.push_back({scored[i].e->path, scored[i].e->name, scored[i].e->folder, scored[i].e->modified});
  cache.key = {query, v.revision};
  cache.rows = rows;
  cache.made++;
  return {query, rows};
}
}  // namespace varlith::vault_view
