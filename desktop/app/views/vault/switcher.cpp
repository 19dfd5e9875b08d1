// The note switcher: its box over the view with the input and the best
// matches, its pick moved by keys, and a pick opening or creating a note.
#include <algorithm>
#include <ranges>
#include <tuple>

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/views.hpp"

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
  auto& lowered = cache.lowered;
  using Lowered = SwitcherCache::Lowered;
  auto piece = [&](std::size_t from, std::size_t n) { return std::string_view(cache.texts).substr(from, n); };
  // The same note as one of the list: the same path, name and folder.
  auto same = [&](const Lowered& l, const auto& e) {
    return piece(l.at, l.path) == e.path && piece(l.at + l.path, l.name) == e.name &&
           piece(l.at + l.path + l.name, l.folder) == e.folder;
  };
  // The list brought to notes in path order (the Files tree's rows or the
  // vault's entries): only their times changed, and the times are taken;
  // else one walk over the two keeps the texts of the notes that stayed,
  // and only a note new or renamed is lowered (a poll that found one note
  // lowers one, not the vault).
  auto follow = [&](const auto& notes) {
    if (lowered.size() == notes.size()) {
      std::size_t i = 0;
      bool kept = true;
      for (const auto& e : notes) {
        if (!same(lowered[i], e)) {
          kept = false;
          break;
        }
        lowered[i++].modified = e.modified;
      }
      if (kept) return;
    }
    std::vector<Lowered> was = std::move(lowered);
    std::string was_texts = std::move(cache.texts);
    auto old = [&](std::size_t from, std::size_t n) { return std::string_view(was_texts).substr(from, n); };
    lowered.clear();
    lowered.reserve(notes.size());
    cache.texts.clear();
    cache.texts.reserve(was_texts.size());
    std::size_t k = 0;
    for (const auto& e : notes) {
      int order = 1;
      while (k < was.size() && (order = old(was[k].at, was[k].path).compare(e.path)) < 0) k++;
      Lowered l{cache.texts.size(), e.path.size(), e.name.size(), e.folder.size(), 0, 0, e.modified};
      const Lowered* o = k < was.size() && order == 0 ? &was[k] : nullptr;
      if (o && old(o->at + o->path, o->name) == e.name && old(o->at + o->path + o->name, o->folder) == e.folder) {
        l.lower_name = o->lower_name, l.lower_path = o->lower_path;
        cache.texts += old(o->at, o->path + o->name + o->folder + o->lower_name + o->lower_path);
        k++;
      } else {
        std::string name = match_lower(e.name), path = match_lower(e.path);
        l.lower_name = name.size(), l.lower_path = path.size();
        cache.texts.append(e.path).append(e.name).append(e.folder).append(name).append(path);
        cache.notes_lowered++;
      }
      lowered.push_back(l);
    }
    cache.hits_query.reset();
  };
  // The Files tree, when it stands at this revision, is what a scan brought
  // up by the notes it found (its rows made again only when notes came or
  // went): while they stay its rows, nothing is walked. Else the vault.
  const ColumnsCache& columns = *v.columns;
  const std::tuple<const void*, std::uint64_t, std::size_t, const void*> of{
      &*v.vault, v.revision, columns.trees_made, columns.tree.rows.data()};
  if (cache.lowered_of != of) {
    const bool tree_current = columns.tree_revision == v.revision && columns.tree.rows.size() == v.vault->notes.size();
    const bool tree_same = tree_current && cache.lowered_of && std::get<2>(*cache.lowered_of) == columns.trees_made &&
                           std::get<3>(*cache.lowered_of) == columns.tree.rows.data() &&
                           cache.tree_followed == columns.trees_made;
    if (tree_same) {
      // The same rows, some of another time.
      for (std::size_t i = 0; i < lowered.size(); i++) lowered[i].modified = columns.tree.rows[i].modified;
    } else if (tree_current) {
      follow(columns.tree.rows);
      cache.tree_followed = columns.trees_made;
    } else {
      follow(v.vault->notes | std::views::values);
      cache.tree_followed.reset();
    }
    cache.lowered_of = of;
  }
  const std::string q = match_lower(query);
  struct Scored {
    std::size_t key;
    std::size_t at;  // in the notes' order, which breaks ties
  };
  std::vector<Scored> scored;
  auto score = [&](std::size_t at) {
    const Lowered& l = lowered[at];
    const std::size_t name_at = l.at + l.path + l.name + l.folder;
    if (auto s = match_score_lowered(piece(name_at, l.lower_name), q)) scored.push_back({2 * *s, at});
    else if (auto s2 = match_score_lowered(piece(name_at + l.lower_name, l.lower_path), q))
      scored.push_back({2 * *s2 + 1, at});
  };
  // A query typed on from the last one matches (as a subsequence of the
  // name or of the path) only notes the last one matched.
  if (cache.hits_query && q.starts_with(*cache.hits_query)) {
    scored.reserve(cache.hits.size());
    for (std::size_t at : cache.hits) score(at);
  } else {
    for (std::size_t at = 0; at < lowered.size(); at++) score(at);
  }
  cache.hits.clear();
  cache.hits.reserve(scored.size());
  for (const Scored& s : scored) cache.hits.push_back(s.at);
  cache.hits_query = q;
  // Only the first rows are shown: they are sorted, the rest only set apart.
  const std::size_t shown = std::min<std::size_t>(scored.size(), 14);
  auto row = [&](const Scored& s) -> const Lowered& { return lowered[s.at]; };
  if (!query.empty())
    std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(shown), scored.end(),
                      [&](const Scored& a, const Scored& b) {
                        if (a.key != b.key) return a.key < b.key;
                        if (row(a).path != row(b).path) return row(a).path < row(b).path;
                        return a.at < b.at;
                      });
  else
    std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(shown), scored.end(),
                      [&](const Scored& a, const Scored& b) {
                        if (row(a).modified != row(b).modified) return row(a).modified > row(b).modified;
                        return a.at < b.at;
                      });
  std::vector<SwitcherMatch> rows;
  rows.reserve(shown);
  for (std::size_t i = 0; i < shown; i++) {
    const Lowered& l = row(scored[i]);
    rows.push_back({std::string(piece(l.at, l.path)), std::string(piece(l.at + l.path, l.name)),
                    std::string(piece(l.at + l.path + l.name, l.folder)), l.modified});
  }
  cache.key = {query, v.revision};
  cache.rows = rows;
  cache.made++;
  return {query, rows};
}
}  // namespace varlith::vault_view
