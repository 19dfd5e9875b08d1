// The vault view's frame: the left column with its mode switch and Files
// tree, the tab strip and the note pane in the centre, the right column on
// wide windows, the notice and the switcher box. Every click holds only a
// weak handle on the view.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/callouts.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/kit/chart.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/ui/platform/platform.hpp"
#include "desktop/ui/render/image.hpp"
#include "desktop/ui/render/path.hpp"
#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/md/sections.hpp"
#include "desktop/vault/md/wiki.hpp"
#include "desktop/vault/names.hpp"
#include "desktop/vault/resolve.hpp"
#include "desktop/vault/search.hpp"
#include "desktop/vault/views.hpp"

namespace varlith::vault_view {

namespace {

using ui::pct;
using ui::px;
using ui::rems;

// The right column needs this much window width beside the other two.
constexpr float kRightColumnFrom = 1050;

#ifdef __APPLE__
constexpr std::string_view kNoTabHint = "⌘O to open a note · ⌘N for a new one · ⌘G for the graph";
constexpr std::string_view kNoNotesHint = "No notes yet. ⌘N makes one.";
#else
constexpr std::string_view kNoTabHint =
    "Ctrl+Shift+O to open a note · Ctrl+Shift+N for a new one · Ctrl+Alt+G for the graph";
constexpr std::string_view kNoNotesHint = "No notes yet. Ctrl+Shift+N makes one.";
#endif

// The roles of this view, by the names it gives them.
struct Colors {
  // render_vault_view makes one of these per frame and the builders below it take it by reference.
  // A hover or paint closure runs after the builder has returned, so such closures copy the
  // colours they need instead of keeping a reference to this struct.
  ui::Color background, panel, popover, border, hover, selection, text, muted, accent, danger;
};

// Looks up the roles by name in the app's palette. A name that palette_role has no value for falls
// back to the palette's text colour, so a misspelt role shows up as text-coloured rather than as
// an error.
Colors colors(ui::App& app) {
  Palette p = palette(app);
  auto role = [&](std::string_view name) { return color_of(palette_role(p, name).value_or(p.text)); };
  return {role("background"),           role("panel background"), role("popover background"), role("border"),
          role("hover background"),     role("selection background"), role("text"),          role("muted_text"),
          role("accent"),               role("danger")};
}

// Scales the alpha and leaves the hue alone. It multiplies rather than sets: 0.14 gives 0.14 on an
// opaque colour but 0.07 on one that is already half transparent. The colour comes in by value, so
// the caller's own is unchanged.
ui::Color faded(ui::Color c, float by) {
  c.a *= by;
  return c;
}

// Where a link of the frame being built points: resolve_link's answer.
std::optional<std::string> resolve(const VaultView& v, const vault::NoteLink& link, std::string_view from) {
  // The resolver is built at the first link that asks for it, so a frame without links pays
  // nothing, and later links of the frame share it. It reads *v.vault, so callers must have
  // checked that a vault is open; span_runs, embed_block and right_column do so before they get
  // here. A call after the frame's closing reset makes a new one, which the next frame's opening
  // reset drops.
  if (!*v.frame_resolver) v.frame_resolver->emplace(*v.vault);
  return (*v.frame_resolver)->resolve(link, from);
}

// Sides go in the order top, right, bottom, left. All four are set at once, so a second padding on
// the same element replaces the first instead of adding to it; the plain-text rows in reader rely
// on that to drop the 12 px their row began with.
ui::StyleRefinement padding(ui::Length top, ui::Length right, ui::Length bottom, ui::Length left) {
  return [=](ui::Style& s) { s.padding = {top, right, bottom, left}; };
}
// The first argument is the horizontal one, for left and right, and the second is for top and
// bottom, the reverse of the order in which padding takes them.
ui::StyleRefinement padding_xy(ui::Length x, ui::Length y) { return padding(y, x, y, x); }
ui::StyleRefinement weight(int w) {
  return [=](ui::Style& s) { s.text.weight = w; };
}
ui::StyleRefinement hover_bg(ui::Color c) {
  return [=](ui::Style& s) { s.background = c; };
}
ui::StyleRefinement hover_text(ui::Color c) {
  return [=](ui::Style& s) { s.text.color = c; };
}
// A 1 px line on the sides named.
ui::StyleRefinement lines(ui::Color c, bool top, bool right, bool bottom, bool left) {
  // Sets the widths of all four sides, so calling it twice on one element keeps just the second
  // set. There is one border colour for the whole element, whichever sides are drawn.
  return [=](ui::Style& s) {
    s.border = {top ? 1.f : 0.f, right ? 1.f : 0.f, bottom ? 1.f : 0.f, left ? 1.f : 0.f};
    s.border_color = c;
  };
}

// Binds action A on an element to a function of the view. The action may come long after the
// frame's locals are gone, so f is copied into the closure and must own whatever it captures. The
// view is held weakly, so an element that outlives it does not keep it alive.
template <class A, class F>
void handle(ui::Element& e, const VaultViewEntity& view, F f) {
  e.on_action<A>([w = view.downgrade(), f](const A&, ui::EventContext& ecx) {
    w.update(ecx.app, [&](VaultView& v, Cx& cx) { f(v, cx); });
  });
}

// A click that reaches the view while it lives; the handler sees whether
// Control was held.
template <class F>
ui::MouseListener on_view(const VaultViewEntity& view, F f) {
  // Turns a function of view, Control and context into a mouse listener. Like the functions given
  // to handle, f runs after the builder has returned: callers capture paths and indices by value,
  // never a reference to a row or to the colours. The modifier tested is Control on each platform,
  // and most callers pass it straight on to open_note or follow_link.
  return [w = view.downgrade(), f](const ui::MouseEvent& e, ui::EventContext& ecx) {
    bool ctrl = (e.mods & ui::mod_control) != 0;
    w.update(ecx.app, [&](VaultView& v, Cx& cx) { f(v, ctrl, cx); });
  };
}

// Gives the look only; the caller adds the click to the element it gets back. The id is the
// caller's too, so two buttons within one parent need different ones, as "mine" and "theirs" have
// in the conflict banner.
ui::Element small_button(std::string id, std::string label, const Colors& c) {
  return ui::div()
      .id(std::move(id))
      .with(padding_xy(rems(0.5f), rems(0.125f)))
      .rounded(4)
      .text_size(rems(0.75f))
      .text_color(c.muted)
      .cursor(ui::CursorShape::hand)
      .hover([bg = c.hover, fg = c.text](ui::Style& s) {
        s.background = bg;
        s.text.color = fg;
      })
      .child(ui::text(std::move(label)));
}

// ---- Left column

void folder_rows(const VaultView& v, const VaultViewEntity& view, const vault::FileTree& tree,
                 const vault::md::FolderNode& node, std::size_t depth, std::string_view active, const Colors& c,
                 ui::Element& out) {
  // Each level moves in by 14 px. A folder's arrow starts at indent + 10 and takes 10 px plus a
  // gap of 4, so the folder's name starts at indent + 24, which is also where the notes of the
  // same level start. At depth 2 the indent is 28, the arrow sits at 38 and both kinds of name at
  // 52. Changing one of these numbers means changing the others.
  float indent = 14.f * float(depth);
  for (const auto& f : node.children) {
    // The set holds the open folders, so a folder that was never touched is closed. The recursion
    // below goes only into open ones, and a closed subtree adds no elements, however large it is.
    bool open = v.expanded_folders.contains(f.path);
    out.child(ui::div()
                  .id("f-" + f.path)
                  .flex_row()
                  .gap(4)
                  .with(padding(rems(0.125f), rems(0.5f), rems(0.125f), px(indent + 10)))
                  .text_size(rems(0.875f))
                  .cursor(ui::CursorShape::hand)
                  .text_color(c.muted)
                  .hover(hover_bg(c.hover))
                  .on_click(on_view(view, [path = f.path](VaultView& v, bool, Cx& cx) {
                    // Erasing returns how many entries went. Zero means the folder was closed, so
                    // it is put in; otherwise the erase has already closed it. One statement thus
                    // toggles either way.
                    if (!v.expanded_folders.erase(path)) v.expanded_folders.insert(path);
                    cx.notify();
                  }))
                  .child(ui::div().w(px(10)).shrink(0).text_size(rems(0.75f)).child(ui::text(open ? "▾" : "▸")))
                  .child(ui::text(clean_label(f.name))));
    if (open) folder_rows(v, view, tree, f, depth + 1, active, c, out);
  }
  for (std::size_t item : node.items) {
    // A folder node refers to its notes by index into the tree's rows. An index past the end is
    // skipped, so node and rows that disagree cost a missing row and not a read out of bounds.
    if (item >= tree.rows.size()) continue;
    const vault::NoteRow& r = tree.rows[item];
    bool current = r.path == active;
    ui::Element row = ui::div()
                          .id("n-" + r.path)
                          .with(padding(rems(0.125f), rems(0.5f), rems(0.125f), px(indent + 24)))
                          .text_size(rems(0.875f))
                          .ellipsis()
                          .cursor(ui::CursorShape::hand)
                          .hover(hover_bg(c.hover))
                          .text_color(current ? c.text : c.muted)
                          .on_click(on_view(view, [path = r.path](VaultView& v, bool ctrl, Cx& cx) {
                            open_note(v, path, ctrl, cx);
                          }))
                          .child(ui::text(clean_label(r.name)));
    if (current) row.bg(c.selection);
    out.child(std::move(row));
  }
}

// The label serves as the element's id as well as its text, so the buttons of the header need
// different labels. The id takes a copy first; the string is moved into the text at the end of the
// chain.
ui::Element mode_button(const VaultView& v, const VaultViewEntity& view, SidebarMode mode, std::string label,
                        const Colors& c) {
  bool on = v.sidebar_mode == mode;
  ui::Element b = ui::div()
                      .id(label)
                      .with(padding_xy(rems(0.5f), rems(0.125f)))
                      .rounded(4)
                      .text_size(rems(0.75f))
                      .cursor(ui::CursorShape::hand)
                      .text_color(on ? c.text : c.muted)
                      .on_click(on_view(view, [mode](VaultView& v, bool, Cx& cx) {
                        v.sidebar_mode = mode;
                        cx.notify();
                      }))
                      .child(ui::text(std::move(label)));
  if (on) b.bg(c.hover);
  return b;
}

// No more hit rows than this are drawn; the count covers them all.
constexpr std::size_t kMaxHitRows = 300;

// Hits come as a flat list with a path and a snippet each. A title is drawn where the path differs
// from the previous hit's, so the hits of one note must stand next to each other: a, a, b gives
// titles at 0 and 2 and the count "2 notes", while a, b, a would draw the title of a twice and
// still count 2.
ui::Element search_body(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c) {
  ui::Element col = ui::div().flex_col().gap(2).p(rems(0.5f));
  col.child(kit::TextInput::render(*v.search_input, window, "search"));
  // Without hits the column ends at the search box. A query that found nothing therefore looks the
  // same here as no query, with no "0 notes" line.
  if (v.search_hits.empty()) return col;
  // The views point into the paths held by v.search_hits, which this frame does not change, so
  // counting the distinct notes copies no strings.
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
  // The bound is on hits, not on elements: a hit can add a title and a snippet, so up to 600 rows
  // may be drawn. The title's id and the snippet's id both carry the hit's index, told apart by
  // their prefixes.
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

// Draws nested tags as an indented list without building a tree: the number of slashes gives the
// depth and the part after the last slash the label. For "project/alpha/draft" the depth is 2, the
// label "#draft" and the left padding 12 + 2 × 14 = 40 px. The click searches for the full tag,
// not for the shortened label. The index is asked for again on each frame that shows this mode.
ui::Element tags_body(const vault::Vault& vault, const VaultViewEntity& view, const Colors& c) {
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

// The zero basis and zero minimum height give this part the height that header and footer leave,
// and let it be shorter than its content so that it scrolls. Files and Tags draw nothing without a
// vault. Search does not look at the vault, but it does need v.search_input to exist.
ui::Element left_body(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c) {
  ui::Element body = ui::div().id("left-body").grow(1).shrink(1).basis(px(0)).min_h(px(0)).overflow_scroll().flex_col();
  switch (v.sidebar_mode) {
    case SidebarMode::Files: {
      if (!v.vault) break;
      const NoteTab* t = v.active_tab();
      // A graph tab counts as no active note, so in that case, as with no tab at all, the empty
      // string is compared with the rows' paths.
      std::string active = t && !t->is_graph() ? t->path : std::string();
      vault::FileTree tree = vault::file_tree(*v.vault);
      ui::Element list = ui::div().flex_col().with(padding(rems(0.25f), px(0), rems(0.25f), px(0)));
      folder_rows(v, view, tree, tree.root, 0, active, c, list);
      if (tree.rows.empty())
        list.child(ui::div()
                                         .with(padding_xy(rems(0.75f), rems(0.5f)))
                                         .text_size(rems(0.75f))
                                         .text_color(c.muted)
                                         .child(ui::text(std::string(kNoNotesHint))));
      body.child(std::move(list));
      break;
    }
    case SidebarMode::Search: body.child(search_body(v, view, window, c)); break;
    case SidebarMode::Tags:
      if (v.vault) body.child(tags_body(*v.vault, view, c));
      break;
  }
  return body;
}

// Header and footer keep their natural height and left_body takes the rest. The column's width is
// fixed at 260 px with growing and shrinking both off, so a narrow window takes its width from the
// centre column.
ui::Element left_column(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c) {
  ui::Element header = ui::div()
                           .flex_row()
                           .items(ui::Align::center)
                           .gap(4)
                           .with(padding_xy(rems(0.5f), rems(0.375f)))
                           .with(lines(c.border, false, false, true, false))
                           .child(mode_button(v, view, SidebarMode::Files, "Files", c))
                           .child(mode_button(v, view, SidebarMode::Search, "Search", c))
                           .child(mode_button(v, view, SidebarMode::Tags, "Tags", c))
                           .child(ui::div().grow(1).shrink(1).basis(px(0)))
                           .child(ui::div()
                                      .id("new-note")
                                      .with(padding(px(0), rems(0.375f), px(0), rems(0.375f)))
                                      .cursor(ui::CursorShape::hand)
                                      .text_color(c.muted)
                                      .hover(hover_text(c.text))
                                      .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { on_new_note(v, cx); }))
                                      .child(ui::text("+")));
  // With no vault the name is empty, but the footer is still drawn and can be clicked, which keeps
  // a way to open a vault from this column.
  std::string name = v.vault ? clean_label(vault::display_file_name(v.vault->root)) : std::string();
  ui::Element footer = ui::div()
                           .id("vault-name")
                           .with(padding_xy(rems(0.75f), rems(0.5f)))
                           .with(lines(c.border, true, false, false, false))
                           .text_size(rems(0.875f))
                           .with(weight(500))
                           .cursor(ui::CursorShape::hand)
                           .hover(hover_bg(c.hover))
                           .on_click([](const ui::MouseEvent&, ui::EventContext& ecx) {
                             // The action goes to the window and not to the view, so this click
                             // needs no handle on the view.
                             ecx.window.dispatch_action(::workspace::OpenVault{});
                           })
                           .child(ui::text(fmt::format("⌂ {}", name)));
  return ui::div()
      .w(px(260))
      .grow(0)
      .shrink(0)
      .h(pct(100))
      .flex_col()
      .bg(c.panel)
      .with(lines(c.border, false, true, false, false))
      .child(std::move(header))
      .child(left_body(v, view, window, c))
      .child(std::move(footer));
}

// ---- Centre column

std::string tab_label(const NoteTab& t) { return t.is_graph() ? std::string("Graph") : clean_label(title_of(t.path)); }

// Tabs are known by their place: the ids and the clicks carry the index as it was when the strip
// was drawn. After a tab is closed the same id can stand for its neighbour, so nothing that must
// follow one particular note should be tied to these ids.
ui::Element tab_strip(const VaultView& v, const VaultViewEntity& view, const Colors& c) {
  ui::Element strip = ui::div()
                          .flex_row()
                          .items(ui::Align::end)
                          .h(px(34))
                          .shrink(0)
                          .with(padding(px(0), rems(0.25f), px(0), rems(0.25f)))
                          .gap(2)
                          .with(lines(c.border, false, false, true, false))
                          .bg(c.panel);
  for (std::size_t i = 0; i < v.tabs.size(); i++) {
    const NoteTab& t = v.tabs[i];
    bool active = i == v.active_index;
    ui::Element tab = ui::div()
                          .id(ui::element_id("tab", i))
                          .flex_row()
                          .items(ui::Align::center)
                          .gap(6)
                          .max_w(px(200))
                          .min_w(px(0))
                          .with(padding_xy(rems(0.75f), rems(0.25f)))
                          .with([](ui::Style& s) { s.radii.top_left = s.radii.top_right = 6; })
                          .text_size(rems(0.875f))
                          .cursor(ui::CursorShape::hand)
                          .text_color(active ? c.text : c.muted)
                          .on_click(on_view(view, [i](VaultView& v, bool, Cx& cx) {
                            // The index was taken when the strip was drawn; a
                            // tab closed since may have left it past the end.
                            if (i >= v.tabs.size()) return;
                            v.active_index = i;
                            cx.notify();
                          }));
    if (active) tab.bg(c.background);
    // The element for the unsaved mark is added even when its text is empty, so the tab has the
    // same children and gaps in both states. The graph tab never shows the mark, whatever its
    // dirty flag says.
    tab
              .child(ui::div().min_w(px(0)).shrink(1).ellipsis().child(ui::text(tab_label(t))))
              .child(ui::div().shrink(0).text_size(rems(0.75f)).text_color(c.muted).child(
                  ui::text(!t.is_graph() && t.dirty ? "●" : "")))
              .child(ui::div()
                         .id(ui::element_id("tab-x", i))
                         .shrink(0)
                         .text_size(rems(0.75f))
                         .text_color(c.muted)
                         .hover(hover_text(c.text))
                         .on_click([w = view.downgrade(), i](const ui::MouseEvent&, ui::EventContext& ecx) {
                           // The cross lies inside the tab, which has a click of its own that
                           // selects index i. Without stopping the event here, closing a tab would
                           // go on to select whichever tab had moved into its place.
                           ecx.stop_propagation();
                           w.update(ecx.app, [&](VaultView& v, Cx& cx) { close_tab_index(v, i, cx); });
                         })
                         .child(ui::text("×")));
    strip.child(std::move(tab));
  }
  return strip;
}

// Takes the height left over in a column. The minimum height of zero matters: it lets the box be
// shorter than its content, so that a list inside scrolls instead of pushing the column past the
// window.
ui::Element body_box() { return ui::div().grow(1).shrink(1).basis(px(0)).min_h(px(0)); }

// Draws the row above the note: folder, title, then the mode and delete buttons, pushed to the
// right by an empty element that grows. The buttons' handlers name no path, so they act on
// whatever note the view holds as current when the click arrives.
ui::Element pane_header(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const NoteTab& t,
                        const Colors& c) {
  ui::Element row = ui::div()
                        .flex_row()
                        .items(ui::Align::center)
                        .gap(8)
                        .shrink(0)
                        .with(padding_xy(rems(1), rems(0.5f)))
                        .text_size(rems(0.875f));
  std::string folder = folder_of(t.path);
  if (!folder.empty())
    row.child(ui::div().text_color(c.muted).child(ui::text(fmt::format("{} /", clean_label(folder)))));
  // The title box belongs to one note. The path is compared so that switching to another tab while
  // a title is being edited shows that tab's plain title and not the box with the first note's
  // text.
  if (v.title_edit && v.title_edit->path == t.path)
    row.child(ui::div().id("title-box").w(px(320)).key_context("Title").child(
        kit::TextInput::render(v.title_edit->input, window, "title-input")));
  else
    row.child(ui::div()
                                   .id("title")
                                   .with(weight(600))
                                   .cursor(ui::CursorShape::ibeam)
                                   .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { begin_title_edit(v, cx); }))
                                   .child(ui::text(clean_label(title_of(t.path)))));
  return std::move(row)
      .child(ui::div().grow(1).shrink(1).basis(px(0)))
      .child(small_button("mode", t.editing ? "◉ Read" : "✎ Edit", c)
                 .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { toggle_mode(v, cx); })))
      .child(small_button("delete", "Delete", c)
                 .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { confirm_delete_note(v, cx); })));
}

// Offers the two ways out of a conflict on the active tab. note_pane draws it above both the
// editor and the reader while the tab's conflict flag is set, and neither button carries a path,
// so both mean the tab that is active at the click.
ui::Element conflict_banner(const VaultViewEntity& view, const Colors& c) {
  return ui::div()
      .flex_row()
      .items(ui::Align::center)
      .gap(8)
      .shrink(0)
      .with([](ui::Style& s) {
        s.margin.left = s.margin.right = ui::rems(1);
        s.padding = {rems(0.375f), rems(0.75f), rems(0.375f), rems(0.75f)};
      })
      .rounded(6)
      .text_size(rems(0.875f))
      .bg(faded(c.danger, 0.12f))
      .child(ui::div().grow(1).shrink(1).basis(px(0)).child(
          ui::text("This note changed on disk while you were writing it.")))
      .child(small_button("mine", "Keep mine", c)
                 .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) { resolve_conflict(v, cx); })))
      .child(small_button("theirs", "Use the disk's", c)
                 .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) {
                   // reload_tab_text is not given the context, so the redraw has to be asked for
                   // here.
                   reload_tab_text(v, v.active_index);
                   cx.notify();
                 })));
}

// Callouts nested deeper than this are drawn without their children's
// boxes, so a hostile note cannot build an unbounded tree.
constexpr std::size_t kMaxCalloutNesting = 16;

// Each byte of the text gets the style of every span over it, later spans
// winning where two set the same thing: nested markup overlaps. One sweep
// over the spans' ends: for each thing a style sets, the latest open span
// setting it wins, so a line of many links costs what it holds.
std::vector<ui::TextRunStyle> span_runs(const VaultView& v, const vault::md::InlineText& t, std::string_view path,
                                        const Colors& c) {
  // Cuts the text at the spans' ends and gives each piece one style. Offsets and lengths are in
  // bytes. Take 8 bytes with Bold over 0–6 and a wiki link over 3–8: the cuts are 0, 3, 6, 8, and
  // the runs are 3 bytes bold, 3 bytes bold in the link's colour and underline, and 2 bytes with
  // the link's look alone. The lengths add up to the text's size.
  const std::size_t n = t.text.size();
  // The styles once per span, not once per piece.
  std::vector<ui::TextStyle> styles;
  // styles is indexed by the span's number, so it gets one entry per span, even for spans that
  // turn out empty and are dropped below. Skipping one here would shift the looks of those after
  // it.
  styles.reserve(t.spans.size());
  for (const auto& s : t.spans) {
    ui::TextStyle st;
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, vault::md::SpanKind::Bold>) st.weight = 700;
          else if constexpr (std::is_same_v<K, vault::md::SpanKind::Italic>) st.italic = true;
          else if constexpr (std::is_same_v<K, vault::md::SpanKind::Strike>) st.strikethrough = true;
          else if constexpr (std::is_same_v<K, vault::md::SpanKind::Code>) st.background = c.hover;
          else if constexpr (std::is_same_v<K, vault::md::SpanKind::Highlight>)
            st.background = ui::Hsla{0.13319f, 0.95816f, 0.53137f, 0.35f}.rgb();
          else if constexpr (std::is_same_v<K, vault::md::SpanKind::Hyperlink>) {
            st.color = c.accent;
            st.underline = true;
          } else if constexpr (std::is_same_v<K, vault::md::SpanKind::WikiLink>) {
            // With no vault there is nothing to resolve against, so the link is shown as found.
            // The test must come first, since resolve reads the vault. A link that leads nowhere
            // keeps its underline and has its colour faded to 0.55.
            bool found = !v.vault || resolve(v, vault::NoteLink{k.target.target, k.target.heading,
                                                                                    k.target.alias},
                                                         path);
            st.color = found ? c.accent : faded(c.accent, 0.55f);
            st.underline = true;
          } else {
            // This branch takes whatever kind is not named above, Tag among them. A kind added to
            // the variant without a branch of its own would look like a tag.
            st.color = c.accent;
            st.background = faded(c.accent, 0.14f);
          }
        },
        s.kind.v);
    styles.push_back(std::move(st));
  }
  // Opening and closing points: a span covers the pieces between them.
  std::vector<std::pair<std::size_t, std::size_t>> opens, closes;  // position, span
  for (std::size_t j = 0; j < t.spans.size(); j++) {
    // Both ends are held to the text's size, and a span that is then empty or reversed is left
    // out. With n = 10, a span of 8–15 becomes 8–10 and one of 12–15 disappears. What remains has
    // a < b, so no span opens and closes at the same cut.
    std::size_t a = std::min(t.spans[j].start, n), b = std::min(t.spans[j].end, n);
    if (a >= b) continue;
    opens.emplace_back(a, j);
    closes.emplace_back(b, j);
  }
  std::sort(opens.begin(), opens.end());
  std::sort(closes.begin(), closes.end());
  // Zero and n are cuts whatever the spans are, which gives plain text before, between and after
  // them runs of its own. For an empty text the two are one cut and the result has no runs.
  std::vector<std::size_t> cuts{0, n};
  for (auto& [p, j] : opens) cuts.push_back(p);
  for (auto& [p, j] : closes) cuts.push_back(p);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  enum { kWeight, kItalic, kStrike, kUnderline, kColor, kBackground, kAttrs };
  // One ordered set of open span numbers for each thing a style can set; its largest member is the
  // winner. If Highlight is span 0 and a Tag over part of it is span 1, the tag's background wins
  // while both are open, and the highlight's comes back once the tag ends.
  std::set<std::size_t> open[kAttrs];
  // Opening and closing both go through here, so a span is taken out of exactly the sets it was
  // put into. A new property in ui::TextStyle needs an entry in the enum, a line here and a line
  // where the run is filled in.
  auto each_attr = [&](std::size_t j, auto&& f) {
    const ui::TextStyle& st = styles[j];
    if (st.weight) f(kWeight);
    if (st.italic) f(kItalic);
    if (st.strikethrough) f(kStrike);
    if (st.underline) f(kUnderline);
    if (st.color) f(kColor);
    if (st.background) f(kBackground);
  };
  std::vector<ui::TextRunStyle> runs;
  std::size_t oi = 0, ci = 0;
  for (std::size_t i = 0; i + 1 < cuts.size(); i++) {
    std::size_t at = cuts[i];
    // Ends are exclusive: a span ending at this cut is out before the piece that starts here is
    // styled. Both indices only move forward over the sorted lists, so each span is opened once
    // and closed once.
    for (; ci < closes.size() && closes[ci].first <= at; ci++)
      each_attr(closes[ci].second, [&](int a) { open[a].erase(closes[ci].second); });
    for (; oi < opens.size() && opens[oi].first <= at; oi++)
      each_attr(opens[oi].second, [&](int a) { open[a].insert(opens[oi].second); });
    ui::TextRunStyle run{cuts[i + 1] - at, {}};
    auto latest = [&](int a) -> const ui::TextStyle* { return open[a].empty() ? nullptr : &styles[*open[a].rbegin()]; };
    // Properties are taken one at a time, so a piece can have its weight from one span and its
    // colour from another. Copying the whole style of the latest span would lose the bold around a
    // link.
    if (auto* st = latest(kWeight)) run.style.weight = st->weight;
    if (auto* st = latest(kItalic)) run.style.italic = st->italic;
    if (auto* st = latest(kStrike)) run.style.strikethrough = st->strikethrough;
    if (auto* st = latest(kUnderline)) run.style.underline = st->underline;
    if (auto* st = latest(kColor)) run.style.color = st->color;
    if (auto* st = latest(kBackground)) run.style.background = st->background;
    runs.push_back(std::move(run));
  }
  return runs;
}

// These are the kinds on_reader_text_click acts on. The two must be kept in step: a kind handled
// there but absent here never gets a click range, and one listed here alone would take clicks and
// do nothing.
bool clickable(const vault::md::SpanKind& k) {
  return std::holds_alternative<vault::md::SpanKind::Hyperlink>(k.v) ||
         std::holds_alternative<vault::md::SpanKind::WikiLink>(k.v) ||
         std::holds_alternative<vault::md::SpanKind::Tag>(k.v);
}

}  // namespace

// Carries out a click on a span. The path is that of the note the text came from, which inside an
// embed is the embedded note and not the tab's, so relative links are followed from the right
// place. follow_link is passed false for Control because the range's listener receives an offset
// and a context, but no modifiers.
void on_reader_text_click(VaultView& v, const std::string& path, const vault::md::SpanKind& kind, Cx& cx) {
  if (auto* tag = std::get_if<vault::md::SpanKind::Tag>(&kind.v)) set_search_query(v, "tag:" + tag->name, cx);
  else if (auto* w = std::get_if<vault::md::SpanKind::WikiLink>(&kind.v)) follow_link(v, path, w->target, false, cx);
  else if (auto* h = std::get_if<vault::md::SpanKind::Hyperlink>(&kind.v)) {
    // open_file answers with a message when it refuses and with nothing otherwise. Only a refusal
    // changes what the view shows, so only then is a redraw asked for.
    if (auto refused = v.open_file(h->url)) {
      v.notice = clean_label(*refused);
      cx.notify();
    }
  }
}

// Builds a line of inline markup: span_runs gives its looks, a second sweep gives its click
// ranges, and the text is recorded in drawn_texts under the element's id. The path and key
// together must be unique within the frame, or a later text replaces an earlier one there. The
// third item of a list in block 3 of a.md has the id "rt-a.md-3r2".
ui::Element render_inline_text(const VaultViewEntity& view, const vault::md::InlineText& t, std::string_view path,
                               std::string_view key, ui::AppWindow& window) {
  const VaultView& v = view.read(window.app());
  Colors c = colors(window.app());
  std::string shown = t.text;
  ui::Element text = ui::styled_text(std::move(shown), span_runs(v, t, path, c));
  // Where clickable spans overlap the first in span order has the click:
  // each byte goes to the lowest open span over it, and runs of bytes of
  // one owner are one range.
  std::vector<std::pair<std::size_t, std::size_t>> opens, closes;  // position, span
  for (std::size_t j = 0; j < t.spans.size(); j++) {
    const auto& s = t.spans[j];
    std::size_t a = std::min(s.start, t.text.size()), b = std::min(s.end, t.text.size());
    if (!clickable(s.kind) || a >= b) continue;
    opens.emplace_back(a, j);
    closes.emplace_back(b, j);
  }
  std::sort(opens.begin(), opens.end());
  std::sort(closes.begin(), closes.end());
  // Unlike the cuts in span_runs these leave out the start and end of the text, since bytes
  // outside a clickable span need no range.
  std::vector<std::size_t> cuts;
  for (auto& [p, j] : opens) cuts.push_back(p);
  for (auto& [p, j] : closes) cuts.push_back(p);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // Ordered, so that begin() is the lowest open span. With a link as span 1 over 2–10 and a tag as
  // span 0 over 4–6, the ranges are 2–4 for the link, 4–6 for the tag and 6–10 for the link again.
  // With the numbers swapped, the link has 2–10 as one range.
  std::set<std::size_t> live;
  std::size_t oi = 0, ci = 0;
  auto w = view.downgrade();
  // The ranges of this text share one copy of the path, as path itself is a view that may be gone
  // by the time of a click.
  auto owned = std::make_shared<const std::string>(path);
  std::optional<std::pair<std::size_t, std::size_t>> range;  // start, owner
  // Ends the range that is open, if there is one. The span's kind is copied into the listener,
  // because t belongs to the parsed note and can be replaced before the click comes.
  auto close_range = [&](std::size_t end) {
    if (!range) return;
    text.clickable_range(range->first, end, [w, owned, kind = t.spans[range->second].kind](std::size_t, ui::EventContext& ecx) {
      w.update(ecx.app, [&](VaultView& v, Cx& cx) { on_reader_text_click(v, *owned, kind, cx); });
    });
    range.reset();
  };
  for (std::size_t at : cuts) {
    for (; ci < closes.size() && closes[ci].first <= at; ci++) live.erase(closes[ci].second);
    for (; oi < opens.size() && opens[oi].first <= at; oi++) live.insert(opens[oi].second);
    std::optional<std::size_t> owner;
    if (!live.empty()) owner = *live.begin();
    // The same owner on both sides of a cut means that some other span began or ended there, so
    // the range carries on unbroken. When no span is live the owner is empty, which never equals a
    // range's owner, so a gap ends the range.
    if (range && owner == range->second) continue;
    close_range(at);
    if (owner) range = std::pair{at, *owner};
  }
  close_range(t.text.size());
  std::string id = fmt::format("rt-{}-{}", path, key);
  (*v.drawn_texts)[id] = t;
  return ui::div().id(std::move(id)).child(std::move(text));
}

namespace {

// What embeds may draw in one row of the reader, all of them together:
// notes that embed many notes, or large ones, draw what fits and say the
// rest is not shown.
inline constexpr std::size_t kMaxEmbedsShown = 50;
inline constexpr std::size_t kMaxEmbedBytesShown = 256u << 10;

// reader makes a new one for each row and passes it down by pointer, so embeds inside callouts
// draw on the same amounts. The bytes come to 262144 at the start of a row. embed_block is what
// lowers the figures, and it checks before it subtracts, so neither goes below zero.
struct EmbedBudget {
  std::size_t embeds = kMaxEmbedsShown, bytes = kMaxEmbedBytesShown;
};

// What the block builders hand down to each other. It borrows everything and owns nothing, so it
// must not be kept past the call it was made for. embed_depth is 0 in the note itself and 1 inside
// an embed. A null budget means no limit.
struct BlockCx {
  const VaultView& v;
  const VaultViewEntity& view;
  ui::AppWindow& window;
  const Colors& c;
  std::size_t embed_depth = 0;
  EmbedBudget* budget = nullptr;
};

// Declared ahead because the builders call each other: a callout and an embed both draw their
// contents through note_block, which in turn calls them.
ui::Element note_block(const BlockCx& b, const vault::md::NoteBlock& block, const std::string& path,
                       const std::string& key, std::size_t nesting);

// The saved text of an embedded note. Only a regular file is read, so a
// pipe or device named like a note never holds the frame; one unchanged
// since the last frame comes from the cache.
const EmbedCache::Entry* embedded_note(const VaultView& v, const std::string& path) {
  // Stands in for a file that cannot be opened or is not regular, so the result is never null and
  // the caller needs no separate case. Such files get no cache entry and are tried again on the
  // next frame.
  static const EmbedCache::Entry none{};
  std::string full = (v.vault->root / path).string();
  // O_NONBLOCK makes opening a pipe that has no writer return at once instead of waiting for one.
  // The kind, size and time are then asked of the open descriptor rather than of the path, so the
  // three describe one and the same file. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return &none;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return &none;
  EmbedCache::Entry& e = v.embeds->notes[path];
  if (e.size == std::int64_t(st.st_size) && e.seconds == st.st_mtim.tv_sec && e.nanoseconds == st.st_mtim.tv_nsec)
    return &e;
  // A note past what one frame may draw is not read at all.
  std::string text;
  // A note that is too large, or that fails to read, is cached with an empty text under its real
  // size and time, so it is not tried again until the file changes. Keeping the real size is what
  // lets embed_block see that a large note is beyond its budget.
  if (std::size_t(st.st_size) <= kMaxEmbedBytesShown)
    if (auto r = vault::read_note(*v.vault, path)) text = std::move(r->text);
  e = {std::int64_t(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, std::move(text), nullptr};
  // The blocks come from the body alone, so an embedded note shows no front matter. They are held
  // by shared pointer, and frames that find the file unchanged reuse them without parsing. For a
  // note past the bound the pointer stays null.
  if (std::size_t(st.st_size) <= kMaxEmbedBytesShown)
    e.blocks = std::make_shared<const std::vector<vault::md::NoteBlock>>(
        vault::md::note_blocks(vault::md::parse_front_matter(e.text).body));
  return &e;
}

// A picture's file may be this large, and the picture this large.
constexpr std::int64_t kMaxPictureFile = 16ll << 20;
// Both bounds are needed. The side alone would allow 8192 × 8192, over 67 million pixels, while
// the pixel count alone would allow a very long strip such as 100,000 × 100. At the full width of
// 8192, a height of 4882 passes with 39,993,344 pixels and 4883 does not.
constexpr int kMaxPictureSide = 8192;
constexpr std::int64_t kMaxPicturePixels = 40'000'000;

// A picture at its own size, or narrower to fit its box, its height kept
// in proportion.
class PictureElement final : public ui::CustomElement {
 public:
  explicit PictureElement(std::shared_ptr<const ui::Image> image) : image_(std::move(image)) {}
  // Without a width on offer the picture asks for its own. A 1600 × 900 picture in a box 800 wide
  // asks for 800 × 450; in a box 2000 wide it stays at 1600 × 900, as it is never enlarged. A
  // width of zero gives height zero instead of a division by zero.
  ui::Size request_layout(const ui::LayoutInput& in, ui::TextSystem&) override {
    float w = float(image_->w), h = float(image_->h);
    float shown = in.width ? std::min(*in.width, w) : w;
    return {shown, w > 0 ? h * shown / w : 0};
  }
  // The bounds may be wider than the size asked for, so the width is limited to the picture's own
  // again and the height worked out from it. The picture then sits at the left of its bounds and
  // keeps its shape.
  void paint(const ui::Rect& bounds, ui::PaintContext& cx) override {
    float w = std::min(bounds.w, float(image_->w));
    float h = image_->w > 0 ? float(image_->h) * w / float(image_->w) : 0;
    ui::paint_image(cx.scene, cx.color, std::uint64_t(reinterpret_cast<std::uintptr_t>(image_.get())), *image_,
                    {bounds.x, bounds.y, w, h});
  }

 private:
  // Shared with the embed cache, so an element already built still has its pixels when the cache
  // entry is replaced because the file changed.
  std::shared_ptr<const ui::Image> image_;
};

// The bytes of a regular file of at most the picture bound, read without
// ever waiting on a pipe or device; none otherwise.
std::optional<std::vector<std::uint8_t>> picture_bytes(const std::string& full) {
  int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each of the returns below, the early refusals included. It is
  // declared after the test for a failed open, so it never holds a negative number.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPictureFile) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[64 * 1024];
  // The loop reads to the end of the file, whatever size was reported. A read interrupted by a
  // signal is repeated, and any other error drops what was read so far. The bound is tested again
  // as the bytes come in, because the file can grow after the fstat. An empty file gives an empty
  // vector, which is not the same as none.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buf, buf + n);
    if (std::int64_t(bytes.size()) > kMaxPictureFile) return std::nullopt;
  }
}

// What the decode job returns, in one of three forms: an image; no image and a reason; or neither,
// when the bytes could not be had. embed_block shows a "Not drawn" line for the second form only.
struct DecodedPicture {
  std::shared_ptr<const ui::Image> image;
  std::string why;
};

// Runs inside the job that picture_of starts, so it takes a plain path and touches neither the
// view nor the cache. The decoder's own message becomes the reason when decoding fails.
DecodedPicture decode_picture(const std::string& full) {
  auto bytes = picture_bytes(full);
  if (!bytes) return {};
  auto image = ui::decode_image(*bytes);
  if (!image) return {nullptr, image.error().message()};
  if (image->w > kMaxPictureSide || image->h > kMaxPictureSide || std::int64_t(image->w) * image->h > kMaxPicturePixels)
    return {nullptr, fmt::format("{}×{} is larger than allowed", image->w, image->h)};
  return {std::make_shared<const ui::Image>(std::move(*image)), {}};
}

// The picture of an embed as far as it is known: decoded, still in its
// job (an empty element), or not a picture that may be drawn (none).
std::optional<ui::Element> picture_of(const VaultView& v, const VaultViewEntity& view, const std::string& path,
                                      std::string id) {
  // Called on each frame the embed is built, so apart from a stat of the file it does no file work
  // itself. A result of none sends embed_block on to the line naming the file, whereas the empty
  // element returned while a job is running keeps that line from showing for a moment before the
  // picture does.
  std::string full = (v.vault->root / path).string();
  int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular || st.st_size > kMaxPictureFile) return std::nullopt;
  EmbedCache::Picture& p = v.embeds->pictures[path];
  bool same = p.size == std::int64_t(st.st_size) && p.seconds == st.st_mtim.tv_sec && p.nanoseconds == st.st_mtim.tv_nsec;
  // A changed size or time starts a new decode. Without an executor or an app no job can be
  // started, and the entry is used as it stands, old picture included.
  if (!same && v.exec && v.app) {
    // The new size and time and the pending mark go in before the job is spawned. The next frame
    // then finds the file unchanged and waits, rather than starting another job for it. The former
    // image is let go here, so a changed picture is blank until its decode is done.
    p = {std::int64_t(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, true, nullptr, {}};
    ui::spawn_job<VaultView, DecodedPicture>(
        *v.embeds->pool, *v.exec, *v.app, view.downgrade(), [full] { return decode_picture(full); },
        [path, seen = p](VaultView& v, Cx& cx, DecodedPicture decoded) {
          auto it = v.embeds->pictures.find(path);
          // A newer file asked for its own decode meanwhile.
          if (it == v.embeds->pictures.end() || it->second.size != seen.size || it->second.seconds != seen.seconds ||
              it->second.nanoseconds != seen.nanoseconds)
            return;
          it->second.pending = false;
          it->second.image = std::move(decoded.image);
          it->second.why = std::move(decoded.why);
          cx.notify();
        });
  }
  if (p.pending) return ui::div();
  // Reached with no image after a decode that failed. The entry keeps its size and time, so the
  // file is not decoded again until it changes, and the reason stays in the entry for embed_block.
  if (!p.image) return std::nullopt;
  return ui::custom(std::make_shared<PictureElement>(p.image)).id(std::move(id));
}

// Judges by the name alone, ignoring case, so "Photo.JPG" is a picture whatever is in it. The last
// dot is sought in the whole path: "v1.2/cover" yields "2/cover", which matches nothing. The cast
// to unsigned char is needed because tolower is undefined for negative values, which bytes of
// UTF-8 can be where char is signed.
bool is_picture(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(path.substr(dot + 1));
  for (auto& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view p : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"})
    if (ext == p) return true;
  return false;
}

bool is_markdown(std::string_view path) {
  if (path.size() < 3) return false;
  std::string end(path.substr(path.size() - 3));
  for (auto& ch : end) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return end == ".md";
}

// Goes from cheap to costly: resolve the target, try it as a picture, name a file that is no note,
// draw the header, and only then read and parse a note. Each stage that cannot go on returns the
// box with a line in it or with what it has so far, so the reader of the note still sees that an
// embed is there.
ui::Element embed_block(const BlockCx& b, const vault::md::NoteBlock::Embed& em, const std::string& path,
                        const std::string& key, std::size_t nesting) {
  if (!b.v.vault) return ui::div();
  const Colors& c = b.c;
  ui::Element box = ui::div()
                        .flex_col()
                        .gap(4)
                        .with(padding(rems(0.25f), px(0), rems(0.25f), rems(0.75f)))
                        .with(lines(c.border, false, false, false, true));
  auto muted_line = [&](std::string text) {
    return ui::div().text_size(rems(0.875f)).text_color(c.muted).child(ui::text(clean_label(text)));
  };
  auto target = resolve(b.v, vault::NoteLink{em.target, em.heading, em.alias}, path);
  if (!target) return std::move(box).child(muted_line(fmt::format("No note or file “{}”.", em.target)));
  if (is_picture(*target))
    if (auto picture = picture_of(b.v, b.view, *target, fmt::format("pic-{}-{}", path, key)))
      return std::move(box).child(std::move(*picture));
  // A file that is no note, or a picture that cannot be drawn: a line naming
  // it, and for a picture read but not drawn, a line saying why.
  if (is_picture(*target) || !is_markdown(*target)) {
    box.child(muted_line(fmt::format("↳ {}", *target)));
    // Uses find and not the index operator, so that asking for a reason does not add an entry.
    // picture_of has run by now, but it makes no entry for a file that is too large or cannot be
    // opened, and in those cases only the name is shown.
    if (auto it = b.v.embeds->pictures.find(*target); is_picture(*target) && it != b.v.embeds->pictures.end() &&
                                                        !it->second.pending && !it->second.why.empty())
      box.child(muted_line(fmt::format("Not drawn: {}.", it->second.why)));
    return box;
  }
  box.child(ui::div()
                .id(fmt::format("em-{}-{}", path, key))
                .text_size(rems(0.75f))
                .text_color(c.muted)
                .hover(hover_text(c.accent))
                .cursor(ui::CursorShape::hand)
                .on_click(on_view(b.view, [from = path, t = em.target, h = em.heading](VaultView& v, bool ctrl, Cx& cx) {
                  // The target goes to follow_link as it was written, heading included, rather
                  // than as the resolved path, so the click can lead to the section and not just
                  // to the note.
                  follow_link(v, from, vault::md::WikiTarget{t, h}, ctrl, cx);
                }))
                .child(ui::text(clean_label(fmt::format("↳ {}", vault::md::wiki_link_label(em.target, em.heading, em.alias))))));
  // An embed inside an embed stops at its header, so notes that embed
  // each other end after one level.
  if (b.embed_depth != 0) return box;
  const EmbedCache::Entry* note = embedded_note(b.v, *target);
  // The size is signed in the cache. A negative one is taken as zero, since converting it would
  // give a huge unsigned number and the budget would refuse the embed.
  std::size_t size = note->size < 0 ? 0 : std::size_t(note->size);
  // The whole file's size is charged, even when one section is shown or the blocks came from the
  // cache. A refusal takes nothing: with 56 KiB left, a 60 KiB note is turned away and a 10 KiB
  // one after it in the same row is still drawn.
  if (b.budget && (b.budget->embeds == 0 || size > b.budget->bytes))
    return std::move(box).child(muted_line("… more not shown"));
  if (b.budget) {
    b.budget->embeds--;
    b.budget->bytes -= size;
  }
  std::shared_ptr<const std::vector<vault::md::NoteBlock>> blocks = note->blocks;
  // A section is cut from the cached text and parsed on each build; the cached blocks cover the
  // whole note and do not serve here. A heading that is not in the note is reported in the box
  // instead of showing the full note.
  if (!em.heading.empty()) {
    auto section = vault::md::note_section(vault::md::parse_front_matter(note->text).body, em.heading);
    if (!section) return std::move(box).child(muted_line(fmt::format("No heading “{}” in it.", em.heading)));
    blocks = std::make_shared<const std::vector<vault::md::NoteBlock>>(vault::md::note_blocks(*section));
  }
  if (!blocks) return box;
  // Depth 1 makes embeds inside this one stop at their header, and the budget pointer is the same.
  // The path given below is the embedded note's, so its links resolve from there, and the keys
  // start with "e": block 0 of an embed at key 3 is "e3.0", apart from the outer note's own keys.
  BlockCx inner{b.v, b.view, b.window, b.c, 1, b.budget};
  for (std::size_t j = 0; j < blocks->size(); j++)
    box.child(note_block(inner, (*blocks)[j], *target, fmt::format("e{}.{}", key, j), nesting));
  return box;
}

ui::Element heading_block(const BlockCx& b, const vault::md::NoteBlock::Heading& h, const std::string& path,
                          const std::string& key) {
  // Levels 1 to 3 have sizes of their own and any deeper one gets 15. Levels 1 and 2 also stand 10
  // px clear of the row above, the others 4.
  float size = h.level == 1 ? 26 : h.level == 2 ? 21 : h.level == 3 ? 18 : 15;
  return ui::div()
      .with(weight(600))
      .text_size(px(size))
      .with(padding(px(h.level <= 2 ? 10.f : 4.f), px(0), px(0), px(0)))
      .child(render_inline_text(b.view, h.text, path, key + "h", b.window));
}

// A list is flat here: nesting is a number on each item, turned into 18 px of left padding per
// step, so an item two steps in starts at 36 px. An item without a marker gets no marker cell, and
// its text starts where the marker would have been. The item's index goes into the key that
// render_inline_text builds its id from.
ui::Element list_block(const BlockCx& b, const vault::md::NoteBlock::List& l, const std::string& path,
                       const std::string& key) {
  const Colors& c = b.c;
  ui::Element col = ui::div().flex_col().gap(4);
  for (std::size_t i = 0; i < l.items.size(); i++) {
    const auto& item = l.items[i];
    ui::Element row = ui::div().flex_row().gap(6).with(padding(px(0), px(0), px(0), px(18.f * float(item.indent))));
    if (!item.marker.empty())
      row.child(ui::div().grow(0).shrink(0).min_w(px(14)).text_color(c.muted).child(ui::text(item.marker)));
    row.child(ui::div().grow(1).shrink(1).basis(px(0)).min_w(px(0)).child(
        render_inline_text(b.view, item.text, path, fmt::format("{}r{}", key, i), b.window)));
    col.child(std::move(row));
  }
  return col;
}

ui::Element callout_block(const BlockCx& b, const vault::md::NoteBlock::Callout& co, const std::string& path,
                          const std::string& key, std::size_t nesting) {
  std::string fold_key = path + ":" + key;
  const NoteTab* t = b.v.active_tab();
  bool flipped = t && t->folded.contains(fold_key);
  // The tab's set holds the callouts whose state was flipped, not the folded ones. A callout
  // marked '-' starts folded and a flip opens it; any other starts open and a flip folds it. An
  // empty set therefore means that the note is shown as written.
  bool folded = (co.fold == '-') != flipped;
  ui::Color tint = color_of(callout_color(co.class_, palette(b.window.app())));
  ui::Element box = ui::div()
                        .flex_col()
                        .gap(4)
                        .with(padding_xy(rems(0.75f), rems(0.5f)))
                        .rounded(6)
                        .with([tint](ui::Style& s) {
                          // The widths run top, right, bottom, left, so this is a bar of 3 px on
                          // the left in the callout's tint.
                          s.border = {0, 0, 0, 3};
                          s.border_color = tint;
                        })
                        .bg(faded(tint, 0.1f));
  ui::Element header = ui::div()
                           .id("co-" + fold_key)
                           .flex_row()
                           .items(ui::Align::center)
                           .gap(6)
                           .with(weight(600))
                           .text_color(tint)
                           .child(ui::div().w(px(16)).shrink(0).child(ui::text(std::string(callout_glyph(co.class_)))))
                           .child(ui::div().grow(1).shrink(1).basis(px(0)).child(ui::text(clean_label(co.title))));
  // A space means that the note gave no fold mark. Such a callout gets neither arrow nor click, so
  // nothing here can put its key into the set and it stays open.
  if (co.fold != ' ')
    header.cursor(ui::CursorShape::hand)
        .child(ui::div().text_size(rems(0.75f)).child(ui::text(folded ? "▸" : "▾")))
        .on_click(on_view(b.view, [fold_key](VaultView& v, bool, Cx& cx) {
          // The tab is looked up again at the click, as the one that was drawn may have been
          // closed. With no active tab the click does nothing.
          NoteTab* t = v.active_tab();
          if (!t) return;
          if (!t->folded.erase(fold_key)) t->folded.insert(fold_key);
          cx.notify();
        }));
  box.child(std::move(header));
  // A folded callout's children are not built at all. Their keys extend the parent's, as in
  // "3.0.2", which gives a callout at any depth its own fold state. The nesting grows by one per
  // level and decides in note_block when drawing goes flat.
  if (!folded)
    for (std::size_t j = 0; j < co.children.size(); j++)
      box.child(note_block(b, co.children[j], path, fmt::format("{}.{}", key, j), nesting + 1));
  return box;
}

ui::Element note_block(const BlockCx& b, const vault::md::NoteBlock& block, const std::string& path,
                       const std::string& key, std::size_t nesting) {
  // The id takes in a hash of the text as well as the place. A changed paragraph thus gets a new
  // id, while one that stays the same keeps its id from frame to frame.
  if (auto* m = std::get_if<vault::md::NoteBlock::Markdown>(&block.v))
    return kit::markdown(fmt::format("md-{}-{}-{:x}", path, key, hash_text(m->text)), m->text).render(b.window);
  if (auto* h = std::get_if<vault::md::NoteBlock::Heading>(&block.v)) return heading_block(b, *h, path, key);
  if (auto* l = std::get_if<vault::md::NoteBlock::List>(&block.v)) return list_block(b, *l, path, key);
  if (auto* co = std::get_if<vault::md::NoteBlock::Callout>(&block.v)) {
    if (nesting < kMaxCalloutNesting) return callout_block(b, *co, path, key, nesting);
    // Everything below, in order, as one column of titles and blocks: a
    // loop rather than recursion, however deep the note goes.
    ui::Element flat = ui::div().flex_col().gap(4);
    // A stack of blocks still to draw. Suppose the callout holds A, a callout with B and C, and
    // then D: the column shows the outer title, A, the inner title, B, C and D. Fold marks are not
    // looked at in this form, so everything below is shown.
    std::vector<std::pair<const vault::md::NoteBlock*, std::string>> todo{{&block, key}};
    while (!todo.empty()) {
      // Copies the pair, since pop_back destroys the one in the vector while both parts are still
      // needed below.
      auto [next, next_key] = todo.back();
      todo.pop_back();
      auto* inner = std::get_if<vault::md::NoteBlock::Callout>(&next->v);
      if (!inner) {
        // The block is not a callout, so this call cannot come back into the loop directly. The
        // nesting is passed on unchanged, at the limit, so callouts within an embed drawn from
        // here are laid out flat as well.
        flat.child(note_block(b, *next, path, next_key, nesting));
        continue;
      }
      flat.child(ui::div().with(weight(600)).child(ui::text(clean_label(inner->title))));
      // Pushed last to first, so that the first child is on top of the stack and comes out next.
      // The decrement sits inside the test so that the unsigned index can reach 0 without
      // wrapping.
      for (std::size_t j = inner->children.size(); j-- > 0;)
        todo.emplace_back(&inner->children[j], fmt::format("{}.{}", next_key, j));
    }
    return flat;
  }
  // std::get throws if the block is not an Embed, so a new kind of block needs a branch of its own
  // above this line.
  return embed_block(b, std::get<vault::md::NoteBlock::Embed>(block.v), path, key, nesting);
}

// The front matter's keys and values, as the reader's first row.
ui::Element front_matter_row(const std::vector<vault::md::FrontMatterEntry>& entries, const Colors& c) {
  ui::Element props = ui::div()
                          .flex_col()
                          .gap(4)
                          .with(padding(px(0), px(0), rems(0.5f), px(0)))
                          .with(lines(c.border, false, false, true, false))
                          .text_size(rems(0.875f));
  for (const auto& e : entries) {
    std::string values;
    // Several values become one line, "a, b" for a and b. A key without values still has its row,
    // with nothing beside it.
    for (const auto& val : e.values) values += (values.empty() ? "" : ", ") + val;
    props.child(ui::div()
                    .flex_row()
                    .gap(12)
                    .child(ui::div().w(px(120)).grow(0).shrink(0).text_color(c.muted).child(ui::text(clean_label(e.key))))
                    .child(ui::div().grow(1).child(ui::text(clean_label(values)))));
  }
  return props;
}

// The note's rows, only those in view built: its front matter and blocks,
// or, past the size, the line saying so and its rows of plain text.
ui::Element reader(const BlockCx& b, const NoteTab& t) {
  const Colors& c = b.c;
  ReaderState& r = reader_of(t);
  auto state = t.reader;
  const VaultView* v = &b.v;
  const VaultViewEntity* view = &b.view;
  ui::AppWindow* window = &b.window;
  const Colors* colors = &c;
  std::string path = t.path;
  ui::Element list = ui::list(b.window, "read-" + t.path, *r.rows,
                              [state, v, view, window, colors, path](std::size_t i) -> std::optional<ui::Element> {
    // Called with a row number and answers with an element, or with none when the number is past
    // the content. The state can have changed since the list was given its rows, so each index is
    // checked against what is there now.
    const ReaderState& r = *state;
    if (!r.text) return std::nullopt;
    ui::Element row = ui::div().flex_col().with(padding(px(0), px(0), px(12), px(0)));
    // Row 0 is the notice and row i is plain_rows[i - 1], so 20 stretches of text make 21 rows.
    // Each stretch is a pair of byte offsets with the second one exclusive. The subtraction cannot
    // wrap, as i = 0 has already returned.
    if (r.plain) {
      if (i == 0)
        return std::move(row).text_color(colors->muted).text_size(rems(0.875f)).child(ui::text(fmt::format(
            "This note is {} bytes, past {} bytes: shown as plain text.", r.text->size(), kMaxRichNote)));
      if (i - 1 >= r.plain_rows.size()) return std::nullopt;
      auto [a, z] = r.plain_rows[i - 1];
      return std::move(row).with(padding(px(0), px(0), px(0), px(0))).child(ui::text(clean_label(r.text->substr(a, z - a))));
    }
    // Front matter takes row 0 and moves the blocks down by one; the decrement turns the row
    // number back into the block's index. Keys are made from that index, so giving a note front
    // matter does not alter the keys of its blocks, nor the folds stored under them.
    if (!r.front_matter.empty()) {
      if (i == 0) return std::move(row).child(front_matter_row(r.front_matter, *colors));
      i--;
    }
    if (i >= r.blocks.size()) return std::nullopt;
    // A new budget for each row: how much one row can embed does not depend on which other rows
    // are in view or on the order in which they are built.
    EmbedBudget budget;
    BlockCx cx{*v, *view, *window, *colors, 0, &budget};
    return std::move(row).child(note_block(cx, r.blocks[i], path, std::to_string(i), 0));
  });
  return std::move(list)
      .flex_col()
      .w(pct(100))
      .max_w(px(820))
      .h(pct(100))
      .with(padding(rems(0.5f), rems(2), px(200), rems(2)));
}

// Takes over the column that already holds the tab strip and adds the header, the conflict banner
// if there is one, and the editor or the reader.
ui::Element note_pane(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const NoteTab& t,
                      const Colors& c, ui::Element col) {
  col.child(pane_header(v, view, window, t, c));
  if (t.conflict) col.child(conflict_banner(view, c));
  ui::Element outer = body_box().flex_row().justify(ui::Justify::center);
  // Both tests are needed, because the editor is dereferenced below. A tab marked as editing that
  // has no editor yet shows the reader.
  if (t.editing && t.editor)
    outer.child(ui::div()
                                       .w(pct(100))
                                       .max_w(px(820))
                                       .h(pct(100))
                                       .flex_col()
                                       .with(padding_xy(rems(1.5f), rems(0.75f)))
                                       .child(kit::TextInput::render(*t.editor, window, "editor").grow(1)));
  else
    outer.child(reader(BlockCx{v, view, window, c}, t));
  return std::move(col).child(std::move(outer));
}

// Labels for every node up to this many notes; above, for the linked ones.
constexpr std::size_t kAllLabelsUpTo = 300;
constexpr std::uint64_t kLabelDegree = 4;

// The layout of the vault's current revision, computed in a job; until it
// comes the last one is drawn.
void request_layout(const VaultView& v, const VaultViewEntity& view) {
  // At most one job is started per revision: a layout that is current, or already asked for,
  // returns here on each later frame. The caller must have checked that a vault is open, because
  // the link graph is taken from it on this thread, before the job starts; the job then works on
  // its own copy and never reads the vault.
  GraphState& g = *v.graph;
  bool current = g.cache && g.cache->revision == v.revision;
  if (current || g.pending == v.revision || !v.exec || !v.app) return;
  g.pending = v.revision;
  ui::spawn_job<VaultView, GraphCache>(
      *v.embeds->pool, *v.exec, *v.app, view.downgrade(),
      [graph = vault::link_graph(*v.vault), revision = v.revision]() mutable {
        return lay_out_graph(std::move(graph), revision);
      },
      [](VaultView& v, Cx& cx, GraphCache laid) {
        // The mark is cleared only by the layout it stands for. Say revision 5 is being laid out
        // when the vault moves to 6 and a second job starts: when 5 arrives it is drawn, but the
        // mark stays at 6, so no third job is started for 6.
        if (v.graph->pending == laid.revision) v.graph->pending.reset();
        v.graph->cache = std::move(laid);
        cx.notify();
      });
}

// The links as lines between the nodes' places in the fit the nodes are
// drawn in.
std::function<void(const ui::Rect&, ui::PaintContext&)> graph_edges(const GraphCache& cache, const GraphFit& fit,
                                                                    ui::Color color) {
  // An edge is a pair of indices into the positions. Nodes are separate elements laid over the
  // canvas, so both must be placed with the same fit, or the lines would miss the circles.
  std::vector<kit::Segment> segments;
  segments.reserve(cache.edges.size());
  for (auto [from, to] : cache.edges) {
    GraphPoint p = fit.at(cache.positions[from]), q = fit.at(cache.positions[to]);
    segments.push_back({{p.x, p.y}, {q.x, q.y}});
  }
  return kit::paint_segments(std::move(segments), color);
}

// Needs two frames to show a graph. The nodes' places depend on the size of the box, which is
// known only when the canvas is painted; the canvas stores it in v.graph_size and asks for another
// frame, which then has the size to place the nodes with. The same happens when the window is
// resized.
ui::Element graph_body(const VaultView& v, const VaultViewEntity& view, const Colors& c) {
  ui::Element box = body_box().id("graph").with([](ui::Style& s) {
    s.position = ui::Position::relative;
    s.overflow_x = s.overflow_y = ui::Overflow::hidden;
  });
  if (!v.vault) return box;
  request_layout(v, view);
  if (!v.graph->cache) return box;
  // The canvas draws with the cache it was built with, whatever comes later.
  auto cache = std::make_shared<const GraphCache>(*v.graph->cache);
  auto [w, h] = *v.graph_size;
  GraphFit fit = fit_graph(cache->positions, w, h);
  ui::Color line = faded(c.muted, 0.35f);
  box.child(ui::canvas(
                [size = v.graph_size](const ui::Rect& b, ui::AppWindow& window) {
                  // An unchanged size must return here. Asking for a refresh on each paint would
                  // make every frame cause the next one without end.
                  if (size->first == b.w && size->second == b.h) return;
                  *size = {b.w, b.h};
                  window.refresh();
                },
                graph_edges(*cache, fit, line))
                .absolute()
                .top(px(0))
                .left(px(0))
                .w(pct(100))
                .h(pct(100)));
  // Not measured yet: the box goes back with just the canvas in it, whose painting supplies the
  // size.
  if (w <= 0) return box;
  std::set<std::string_view> open;
  for (const NoteTab& t : v.tabs) open.insert(t.path);
  const std::size_t n = cache->nodes.size();
  for (std::size_t i = 0; i < n; i++) {
    std::uint64_t k = cache->degrees[i];
    // The radius grows with the square root of the number of links, so a note with very many does
    // not cover its neighbours: 0 links give 4 px, 4 give 8, 16 give 12 and 100 give 24.
    float r = 2 * std::sqrt(float(k)) + 4;
    GraphPoint s = fit.at(cache->positions[i]);
    // The element is a column 140 px wide, moved left by half of that and up by the radius, so
    // that the centre of the circle falls on the node's position and the label hangs below it. A
    // change of the width needs the 70 below changed as well.
    ui::Element node = ui::div()
                           .id(ui::element_id("gn", i))
                           .absolute()
                           .left(px(s.x - 70))
                           .top(px(s.y - r))
                           .w(px(140))
                           .flex_col()
                           .items(ui::Align::center)
                           .cursor(ui::CursorShape::hand)
                           .on_click(on_view(view, [path = cache->nodes[i]](VaultView& v, bool ctrl, Cx& cx) {
                             open_note(v, path, ctrl, cx);
                           }))
                           .child(ui::div()
                                      .w(px(2 * r))
                                      .h(px(2 * r))
                                      .shrink(0)
                                      .rounded(r)
                                      .bg(open.contains(cache->nodes[i]) ? c.accent : c.muted));
    // With 300 notes each one is labelled. With 301, a note needs at least 4 links to have its
    // name shown; the others keep their circle and their click.
    if (n <= kAllLabelsUpTo || k >= kLabelDegree)
      node.child(ui::div().max_w(pct(100)).text_size(rems(0.75f)).text_color(c.muted).ellipsis().child(
          ui::text(clean_label(title_of(cache->nodes[i])))));
    box.child(std::move(node));
  }
  return box;
}

// The strip is drawn whatever comes below it, which is one of three things: a hint when there is
// no active tab, the graph, or a note. The hint differs with and without a vault, since opening a
// note makes no sense before there is one. The zero minimum width lets the centre give way when
// the window is narrow.
ui::Element render_center(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c) {
  ui::Element col = ui::div().flex_col().grow(1).shrink(1).basis(px(0)).min_w(px(0)).h(pct(100)).bg(c.background);
  col.child(tab_strip(v, view, c));
  const NoteTab* t = v.active_tab();
  if (!t)
    return std::move(col).child(body_box()
                                    .flex_row()
                                    .items(ui::Align::center)
                                    .justify(ui::Justify::center)
                                    .text_size(rems(0.875f))
                                    .text_color(c.muted)
                                    .child(ui::text(v.vault ? std::string(kNoTabHint)
                                                            : std::string("Open a folder as a vault: File › Open Vault…"))));
  if (t->is_graph()) return std::move(col).child(graph_body(v, view, c));
  return note_pane(v, view, window, *t, c, std::move(col));
}

// A tag as a chip; a click lists the notes under it.
ui::Element tag_chip(const VaultViewEntity& view, const std::string& tag, const Colors& c) {
  // Built without an id; right_column adds one from the tag's index, which keeps chips apart
  // within the row.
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
  // ICU maps the whole of Unicode, not just ASCII, and the fixed root locale keeps the result the
  // same on each machine; under Turkish rules the i in "Outline" would become a dotted capital.
  // Marks and digits pass through, so "Backlinks · 3" becomes "BACKLINKS · 3".
  std::string upper;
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

// Remembers the answer for one note at one revision, so frames that change neither do not search
// the vault again. The reference is into that single entry and is good until the next call with
// another path or revision. The vault must be open.
const std::vector<vault::NoteHit>& backlinks_of(const VaultView& v, const std::string& path) {
  BacklinksCache& cache = *v.backlinks_cache;
  if (cache.path != path || cache.revision != v.revision) {
    cache.rows = vault::note_backlinks(*v.vault, path);
    cache.path = path;
    cache.revision = v.revision;
  }
  return cache.rows;
}

ui::Element right_column(const VaultView& v, const VaultViewEntity& view, const Colors& c) {
  ui::Element col = ui::div()
                        .id("right")
                        .w(px(250))
                        .grow(0)
                        .shrink(0)
                        .h(pct(100))
                        .flex_col()
                        .gap(2)
                        .with(padding_xy(rems(0.75f), rems(0.5f)))
                        .with(lines(c.border, false, false, false, true))
                        .bg(c.panel)
                        .overflow_scroll()
                        .text_size(rems(0.875f));
  const NoteTab* t = v.active_tab();
  // The empty column is still returned at its full width, so moving between a note and the graph
  // does not change the width of the centre.
  if (!t || t->is_graph() || !v.vault) return col;
  const std::string& path = t->path;

  // Each list draws its first rows; a line counts the rest.
  auto more = [&](std::size_t total) {
    // Says nothing up to and including 300. For 320 entries it reads "… 20 more not shown".
    if (total > kMaxHitRows)
      col.child(ui::div().text_size(rems(0.75f)).text_color(c.muted).child(
          ui::text(fmt::format("… {} more not shown", total - kMaxHitRows))));
  };
  col.child(section_head("Outline", c));
  // The outline is taken from the reader's parsed blocks, so the column needs the reader state
  // even while the note is open in the editor.
  const ReaderState& reader = reader_of(*t);
  auto outline = vault::note_outline(reader.blocks);
  if (outline.empty())
    col.child(ui::div().text_size(rems(0.75f)).text_color(c.muted).child(ui::text("No headings.")));
  // Each level below the first moves the heading in by 10 px, so level 3 starts at 20.
  for (std::size_t i = 0; i < outline.size() && i < kMaxHitRows; i++)
    col.child(ui::div()
                  .id(ui::element_id("out", i))
                  .with(padding(rems(0.125f), px(0), rems(0.125f), px(float(outline[i].level - 1) * 10)))
                  .ellipsis()
                  .cursor(ui::CursorShape::hand)
                  .hover(hover_text(c.accent))
                  .on_click(on_view(view, [text = outline[i].text](VaultView& v, bool, Cx& cx) {
                    // Finds the heading by its text and not by its place in the list, so the click
                    // does not depend on the outline as it was when drawn. The function is not
                    // given the context, hence the redraw on the next line.
                    jump_to_heading(v, text);
                    cx.notify();
                  }))
                  .child(ui::text(clean_label(outline[i].text))));
  more(outline.size());

  const auto& backlinks = backlinks_of(v, path);
  col.child(section_head(fmt::format("Backlinks · {}", backlinks.size()), c));
  // The clicks copy the path out of the row, because the cached list is refilled as soon as
  // another note is shown.
  for (std::size_t i = 0; i < backlinks.size() && i < kMaxHitRows; i++)
    col.child(ui::div()
                  .id(ui::element_id("bl", i))
                  .flex_col()
                  .with(padding(rems(0.25f), px(0), rems(0.25f), px(0)))
                  .cursor(ui::CursorShape::hand)
                  .hover(hover_bg(c.hover))
                  .on_click(on_view(view, [from = backlinks[i].path](VaultView& v, bool ctrl, Cx& cx) {
                    open_note(v, from, ctrl, cx);
                  }))
                  .child(ui::div().with(weight(500)).child(ui::text(clean_label(title_of(backlinks[i].path)))))
                  .child(ui::div().text_size(rems(0.75f)).text_color(c.muted).child(
                      ui::text(clean_label(backlinks[i].snippet)))));
  more(backlinks.size());

  auto entry = v.vault->notes.find(path);
  // A note that the index has no entry for gives a null pointer, which counts as no links and no
  // tags. The loop below reads e only when links is above zero, and so only when e is set.
  const vault::NoteEntry* e = entry == v.vault->notes.end() ? nullptr : &entry->second;
  std::size_t links = e ? e->links.size() : 0;
  col.child(section_head(fmt::format("Outgoing · {}", links), c));
  for (std::size_t i = 0; i < links && i < kMaxHitRows; i++) {
    const vault::NoteLink& l = e->links[i];
    // Asks the same resolver as the reader's links, so the two agree on what exists. A link that
    // leads nowhere is muted and marked "(new)", and it can still be clicked.
    bool found = resolve(v, l, path).has_value();
    std::string label = vault::md::wiki_link_label(l.target, l.heading, l.alias);
    col.child(ui::div()
                  .id(ui::element_id("ol", i))
                  .with(padding(rems(0.125f), px(0), rems(0.125f), px(0)))
                  .ellipsis()
                  .cursor(ui::CursorShape::hand)
                  .text_color(found ? c.text : c.muted)
                  .hover(hover_text(c.accent))
                  .on_click(on_view(view, [path, target = vault::md::WikiTarget{l.target, l.heading, l.alias}](
                                              VaultView& v, bool ctrl, Cx& cx) { follow_link(v, path, target, ctrl, cx); }))
                  .child(ui::text(clean_label(found ? label : fmt::format("{} (new)", label)))));
  }
  more(links);

  if (e && !e->tags.empty()) {
    col.child(section_head("Tags", c));
    ui::Element chips = ui::div().flex_row().flex_wrap().gap(4);
    for (std::size_t i = 0; i < e->tags.size() && i < kMaxHitRows; i++)
      chips.child(tag_chip(view, e->tags[i], c).id(ui::element_id("tg", i)));
    col.child(std::move(chips));
    more(e->tags.size());
  }
  return col;
}

// Draws the box over a dimmed layer that covers the window. The caller must have checked that
// v.switcher_input is set, since it is rendered below. The matches come together with the query
// they were made for, which the line about creating a note needs.
ui::Element switcher_overlay(const VaultView& v, const VaultViewEntity& view, ui::AppWindow& window, const Colors& c) {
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
                            // The box is taken down before the note is opened. The input being
                            // dropped may have had the keyboard, so focus goes back to the view,
                            // if there is a window, and the view's keys work again. The path was
                            // copied into the closure, so it does not depend on the matches.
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
  // Offers to create a note only when something was typed and nothing matched. An empty query with
  // no rows shows an empty list.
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
  // Bound on the box and not on the view's root, so these two actions are handled only while the
  // switcher is drawn.
  handle<::vault_view::PickUp>(box, view, [](VaultView& v, Cx& cx) { move_switcher_pick(v, -1, cx); });
  handle<::vault_view::PickDown>(box, view, [](VaultView& v, Cx& cx) { move_switcher_pick(v, 1, cx); });
  box.child(kit::TextInput::render(*v.switcher_input, window, "switcher-input")).child(std::move(list));
  // All four offsets at zero stretch this layer over the whole view. It takes the clicks that miss
  // the box and closes the switcher; the box stops its own, or picking inside it would reach this
  // handler too.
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

}  // namespace

// Builds the whole tree for one frame from a const view. What a frame must still record, such as
// the drawn texts, the resolver and the graph's size, sits behind pointers in the view and is
// changed without asking for a redraw. The resolver is reset at both ends of the frame.
ui::Element render_vault_view(const VaultViewEntity& view, ui::AppWindow& window) {
  const VaultView& v = view.read(window.app());
  Colors c = colors(window.app());
  // Leaves the map with the texts drawn since this point, so ids of rows that have scrolled away
  // or of a note no longer shown do not linger.
  v.drawn_texts->clear();
  v.frame_resolver->reset();
  ui::Element root = ui::div()
                         .id("vault")
                         .w(pct(100))
                         .h(pct(100))
                         .flex_col()
                         .bg(c.background)
                         .text_color(c.text)
                         .key_context("Vault")
                         .track_focus(v.focus_handle);
  handle<::vault_view::NewNote>(root, view, [](VaultView& v, Cx& cx) { on_new_note(v, cx); });
  handle<::vault_view::DailyNote>(root, view, [](VaultView& v, Cx& cx) { open_daily_note(v, cx); });
  handle<::vault_view::QuickOpen>(root, view, [](VaultView& v, Cx& cx) { open_switcher(v, cx); });
  handle<::vault_view::ToggleMode>(root, view, [](VaultView& v, Cx& cx) { toggle_mode(v, cx); });
  handle<::vault_view::Dismiss>(root, view, [](VaultView& v, Cx& cx) { dismiss_overlays(v, cx); });
  // With no tab the action is declined, so the key's next binding has it.
  if (!v.tabs.empty())
    handle<::vault_view::CloseTab>(root, view, [](VaultView& v, Cx& cx) { close_tab_index(v, v.active_index, cx); });
  handle<::vault_view::SaveNow>(root, view, [](VaultView& v, Cx& cx) {
    // The tab is looked up when the action arrives, and its path is passed as a new string rather
    // than as a reference into the tab that the call works on.
    if (const NoteTab* t = v.active_tab()) save_tab_text(v, std::string(t->path), cx);
  });
  handle<::vault_view::SearchVault>(root, view, [](VaultView& v, Cx& cx) { on_search_vault(v, cx); });
  handle<::vault_view::ShowGraph>(root, view, [](VaultView& v, Cx& cx) { on_show_graph(v, cx); });
  handle<::vault_view::GoBack>(root, view, [](VaultView& v, Cx& cx) { step_tab_history(v, Direction::Back, cx); });
  handle<::vault_view::GoForward>(root, view,
                                  [](VaultView& v, Cx& cx) { step_tab_history(v, Direction::Forward, cx); });

  ui::Element main = ui::div().grow(1).shrink(1).basis(px(0)).min_h(px(0)).flex_row();
  main.child(left_column(v, view, window, c)).child(render_center(v, view, window, c));
  // At exactly 1050 the side columns take 260 and 250, which leaves 540 for the centre. Below that
  // width the right column is not built at all, and its backlinks are not searched for.
  if (window.size().w >= kRightColumnFrom) main.child(right_column(v, view, c));
  root.child(std::move(main));
  if (v.notice)
    root.child(ui::div()
                                     .id("note")
                                     .absolute()
                                     .bottom(rems(0.75f))
                                     .right(rems(0.75f))
                                     .max_w(px(420))
                                     .with(padding_xy(rems(0.5f), rems(0.25f)))
                                     .rounded(6)
                                     .bg(c.popover)
                                     .border(1, c.border)
                                     .text_size(rems(0.75f))
                                     .text_color(c.text)
                                     .cursor(ui::CursorShape::hand)
                                     .on_click(on_view(view, [](VaultView& v, bool, Cx& cx) {
                                       // The notice has no timer here; it stays until it is
                                       // clicked away or other code changes it.
                                       v.notice.reset();
                                       cx.notify();
                                     }))
                                     .child(ui::text(*v.notice)));
  if (v.switcher_input) root.child(switcher_overlay(v, view, window, c));
  // The resolver was built from the vault as it stood during this frame. Dropping it here keeps it
  // from being used after the vault has changed between frames.
  v.frame_resolver->reset();
  return root;
}

}  // namespace varlith::vault_view
