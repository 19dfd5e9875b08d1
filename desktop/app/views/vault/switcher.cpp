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
  const auto& notes = v.vault->notes;
  auto& lowered = cache.lowered;
  if (!(cache.lowered_of && cache.lowered_of->first == static_cast<const void*>(&*v.vault) &&
        cache.lowered_of->second == v.revision && lowered.size() == notes.size())) {
    // Both lists are in the notes' order, by path: one walk over the two
    // keeps the rows of the notes the change left as they were, and only a
    // note new or changed is lowered (a poll that found one note lowers
    // one, not the vault).
    std::vector<SwitcherCache::Lowered> was = std::move(lowered);
    lowered.clear();
    lowered.reserve(notes.size());
    std::size_t k = 0;
    for (auto& [path, e] : notes) {
      int order = 1;
      while (k < was.size() && (order = was[k].row.path.compare(e.path)) < 0) k++;
      if (k < was.size() && order == 0 && was[k].row.name == e.name && was[k].row.folder == e.folder &&
          was[k].row.modified == e.modified) {
        lowered.push_back(std::move(was[k++]));
        continue;
      }
      lowered.push_back({{e.path, e.name, e.folder, e.modified}, match_lower(e.name), match_lower(path)});
      cache.notes_lowered++;
    }
    cache.lowered_of = {static_cast<const void*>(&*v.vault), v.revision};
  }
  const std::string q = match_lower(query);
  struct Scored {
    std::size_t key;
    std::size_t at;  // in the notes' order, which breaks ties
  };
  std::vector<Scored> scored;
  for (std::size_t at = 0; at < lowered.size(); at++) {
    const auto& low = lowered[at];
    if (auto s = match_score_lowered(low.name, q)) scored.push_back({2 * *s, at});
    else if (auto s2 = match_score_lowered(low.path, q)) scored.push_back({2 * *s2 + 1, at});
  }
  // Only the first rows are shown: they are sorted, the rest only set apart.
  const std::size_t shown = std::min<std::size_t>(scored.size(), 14);
  auto row = [&](const Scored& s) -> const SwitcherMatch& { return lowered[s.at].row; };
  if (!query.empty())
    std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(shown), scored.end(),
                      [&](const Scored& a, const Scored& b) {
                        if (a.key != b.key) return a.key < b.key;
                        if (row(a).path.size() != row(b).path.size()) return row(a).path.size() < row(b).path.size();
                        return a.at < b.at;
                      });
  else
    std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(shown), scored.end(),
                      [&](const Scored& a, const Scored& b) {
                        if (row(a).modified != row(b).modified) return row(a).modified > row(b).modified;
                        return a.at < b.at;
                      });
  std::vector<SwitcherMatch> rows;
  for (std::size_t i = 0; i < shown; i++) rows.push_back(row(scored[i]));
  cache.key = {query, v.revision};
  cache.rows = rows;
  cache.made++;
  return {query, rows};
}
}  // namespace varlith::vault_view
