// The documents tab's frame: the list column with its toolbar, filter,
// list and folder bar; the panes in their split tree; the side panel on
// wide windows; and the note bar above them. Every handler holds only a
// weak handle on the view.
#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/kit/controls.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/ui/platform/platform.hpp"

namespace varlith::docs {

namespace {

using ui::pct;
using ui::px;
using ui::rems;

constexpr float kSidePanelFrom = 1100;

struct Colors {
  ui::Color background, panel, border, hover, selection, text, muted, accent;
};

Colors colors(ui::App& app) {
  Palette p = palette(app);
  auto role = [&](std::string_view name) { return color_of(palette_role(p, name).value_or(p.text)); };
  return {role("background"), role("panel background"), role("border"),     role("hover background"),
          role("selection background"), role("text"),   role("muted_text"), role("accent")};
}

ui::Color faded(ui::Color c, float by) {
  c.a *= by;
  return c;
}

ui::StyleRefinement padding(ui::Length top, ui::Length right, ui::Length bottom, ui::Length left) {
  return [=](ui::Style& s) { s.padding = {top, right, bottom, left}; };
}
ui::StyleRefinement lines(ui::Color c, bool top, bool right, bool bottom, bool left) {
  return [=](ui::Style& s) {
    s.border = {top ? 1.f : 0.f, right ? 1.f : 0.f, bottom ? 1.f : 0.f, left ? 1.f : 0.f};
    s.border_color = c;
  };
}
ui::StyleRefinement bg(ui::Color c) {
  return [=](ui::Style& s) { s.background = c; };
}

// A click on the view while it lives; the handler sees whether it was the
// mouse with Control held.
template <class F>
ui::MouseListener on_view(const DocsViewEntity& view, F f) {
  return [w = view.downgrade(), f](const ui::MouseEvent& e, ui::EventContext& ecx) {
    bool ctrl = (e.mods & ui::mod_control) != 0;
    w.update(ecx.app, [&](DocsView& v, Cx& cx) { f(v, ctrl, cx); });
  };
}
template <class F>
kit::ClickHandler on_button(const DocsViewEntity& view, F f) {
  return [w = view.downgrade(), f](const kit::Click& k, ui::EventContext& ecx) {
    bool ctrl = k.mouse && (k.mods & ui::mod_control) != 0;
    w.update(ecx.app, [&](DocsView& v, Cx& cx) { f(v, ctrl, cx); });
  };
}

ui::Element button(ui::App& app, std::string id, std::string label, kit::ClickHandler fn, std::string tooltip = {}) {
  kit::Button b(std::move(id));
  b.label(std::move(label)).size(kit::ButtonSize::sm).variant(kit::Variant::ghost).on_click(std::move(fn));
  if (!tooltip.empty()) b.tooltip(tip_builder(std::move(tooltip)));
  return b.render(app);
}

std::string doc_tooltip(const core::docs::DocMeta& d) {
  std::vector<std::string> parts{shown_text(d.path.empty() ? d.title : d.path)};
  if (!d.session.empty()) parts.push_back(shown_text(d.session));
  if (!d.agent.empty()) parts.push_back(shown_text(d.agent));
  parts.push_back(time_ago(std::max(d.createdAt, d.updatedAt)));
  std::string out;
  for (auto& part : parts) out += (out.empty() ? "" : " · ") + part;
  return out;
}

struct Frame {
  const DocsViewEntity& view;
  DocsView& v;
  ui::AppWindow& window;
  ui::App& app;
  Colors c;
  bool folders;
  const std::vector<std::string>& open_folders;
};

ui::Element doc_row(Frame& f, std::uint64_t index, std::uint32_t level, bool show_folder) {
  const auto& d = f.v.list.docs[index];
  const DocPane* focused = nullptr;
  if (auto it = f.v.panes.find(f.v.focused); it != f.v.panes.end()) focused = &it->second;
  bool selected = focused && focused->doc == d.id;
  ui::Element row = ui::div()
                        .id("dv-d-" + d.id)
                        .flex_row()
                        .items(ui::Align::center)
                        .gap(6)
                        .h(px(26))
                        .with(padding(px(0), px(8), px(0), px(22.f + 14.f * float(level))))
                        .cursor(ui::CursorShape::hand)
                        .text_color(f.c.text)
                        .tooltip(tip_builder(doc_tooltip(d)));
  if (selected) std::move(row).bg(f.c.selection);
  else std::move(row).hover(bg(f.c.hover));
  row.child(ui::text(shown_text(d.title)).ellipsis());
  if (show_folder && !d.folder.empty())
    row.child(ui::text(shown_text(d.folder)).text_size(rems(0.75f)).text_color(f.c.muted).ellipsis());
  std::string id = d.id;
  std::move(row).on_click(on_view(f.view, [id](DocsView& v, bool ctrl, Cx& cx) {
    open_from_row(v, v.focused, id, ctrl, cx);
  }));
  if (f.folders) {
    ui::Color muted = f.c.muted;
    std::move(row).on_drag<DraggedDoc>(DraggedDoc{d.id, d.title}, [muted](const DraggedDoc& g) {
      return ui::div().p(px(4)).text_color(muted).child(ui::text(shown_text(g.title)));
    });
  }
  return row;
}

ui::Element naming_row(Frame& f, std::uint32_t level) {
  return ui::div()
      .id("dv-naming")
      .h(px(26))
      .with(padding(rems(0.125f), px(8), rems(0.125f), px(22.f + 14.f * float(level))))
      .child(kit::TextInput::render(f.v.naming->input, f.window, "dv-naming-input").w(pct(100)));
}

ui::Element folder_row(Frame& f, const DocFolder& folder, std::uint32_t level) {
  bool open = doc_folder_open(f.open_folders, *f.v.machine, folder.path);
  ui::Element row = ui::div()
                        .id("dv-f-" + folder.path)
                        .flex_row()
                        .items(ui::Align::center)
                        .h(px(26))
                        .with(padding(px(0), px(8), px(0), px(8.f + 14.f * float(level))))
                        .cursor(ui::CursorShape::hand);
  if (folder.path == f.v.selected_folder) std::move(row).bg(f.c.selection);
  else std::move(row).hover(bg(f.c.hover));
  row.child(ui::div().w(px(10)).child(ui::text(open ? "▾" : "▸")));
  row.child(ui::text(shown_text(folder.name)).ellipsis());
  std::string path = folder.path;
  std::move(row).on_click(on_view(f.view, [path](DocsView& v, bool, Cx& cx) { click_folder_row(v, path, cx); }));
  if (f.folders) {
    ui::Color muted = f.c.muted;
    std::move(row)
              .on_drag<DraggedFolder>(DraggedFolder{folder.path, folder.name},
                                      [muted](const DraggedFolder& g) {
                                        return ui::div().p(px(4)).text_color(muted).child(ui::text(shown_text(g.name)));
                                      })
              .on_drop<DraggedDoc>(
                  [w = f.view.downgrade(), path](const DraggedDoc& d, ui::EventContext& ecx) {
                    w.update(ecx.app, [&](DocsView& v, Cx& cx) { move_doc_to_folder(v, d.id, path, cx); });
                  },
                  bg(f.c.hover))
              .on_drop<DraggedFolder>(
                  [w = f.view.downgrade(), path](const DraggedFolder& g, ui::EventContext& ecx) {
                    w.update(ecx.app,
                             [&](DocsView& v, Cx& cx) { move_folder(v, g.path, folder_drop_target(g.path, path), cx); });
                  },
                  bg(f.c.hover));
  }
  return row;
}

// Each row of the list, made only when it is in view.
using RowMaker = std::function<ui::Element()>;

void node_rows(Frame& f, const DocFolder& node, std::uint32_t level, std::vector<RowMaker>& out) {
  const auto& n = f.v.naming;
  if (n && n->kind == NamingKind::NewFolder && n->text == node.path) out.push_back([&f, level] { return naming_row(f, level); });
  for (auto& child : node.folders) {
    if (n && n->kind == NamingKind::RenameFolder && n->text == child.path)
      out.push_back([&f, level] { return naming_row(f, level); });
    else out.push_back([&f, &child, level] { return folder_row(f, child, level); });
    if (doc_folder_open(f.open_folders, *f.v.machine, child.path)) node_rows(f, child, level + 1, out);
  }
  for (auto i : node.docs) {
    if (n && n->kind == NamingKind::RenameDoc && n->text == f.v.list.docs[i].id)
      out.push_back([&f, level] { return naming_row(f, level); });
    else out.push_back([&f, i, level] { return doc_row(f, i, level, false); });
  }
}

ui::Element list_of(Frame& f) {
  ui::Element list = ui::div().id("dv-list").flex_col().grow().basis(px(0)).min_h(px(0));
  if (f.folders)
    std::move(list)
        .on_drop<DraggedDoc>(
            [w = f.view.downgrade()](const DraggedDoc& d, ui::EventContext& ecx) {
              w.update(ecx.app, [&](DocsView& v, Cx& cx) { move_doc_to_folder(v, d.id, "", cx); });
            },
            bg(f.c.hover))
        .on_drop<DraggedFolder>(
            [w = f.view.downgrade()](const DraggedFolder& g, ui::EventContext& ecx) {
              w.update(ecx.app, [&](DocsView& v, Cx& cx) { move_folder(v, g.path, folder_drop_target(g.path, {}), cx); });
            },
            bg(f.c.hover));
  const std::string filter = core::records::lowercase_full(filter_text(f.v, f.app));
  std::shared_ptr<const DocFolder> root;
  std::vector<RowMaker> rows;
  if (f.v.found) {
    auto& [query, ids] = *f.v.found;
    list.child(ui::div()
                   .flex_row()
                   .items(ui::Align::center)
                   .gap(4)
                   .with(padding(px(4), px(8), px(4), px(8)))
                   .child(button(f.app, "dv-found-back", "‹",
                                 on_button(f.view, [](DocsView& v, bool, Cx& cx) { end_text_search(v, cx); })))
                   .child(ui::text(fmt::format("documents with {} · {}", query, ids.size())).text_color(f.c.muted)));
    std::map<std::string_view, std::uint64_t> at;
    for (std::uint64_t i = 0; i < f.v.list.docs.size(); i++) at.emplace(f.v.list.docs[i].id, i);
    for (auto& id : ids)
      if (auto it = at.find(id); it != at.end()) rows.push_back([&f, i = it->second] { return doc_row(f, i, 0, true); });
  } else if (!filter.empty()) {
    for (auto i : filter_doc_rows(filter, f.v.list.docs)) rows.push_back([&f, i] { return doc_row(f, i, 0, true); });
  } else {
    if (f.v.list.loaded && f.v.list.docs.empty() && !f.v.list.note)
      list.child(ui::div()
                     .id("dv-empty")
                     .with(padding(px(12), px(12), px(12), px(12)))
                     .text_color(f.c.muted)
                     .child(ui::text("No documents yet. `kelm doc <file>` on this machine sends one here.")));
    if (!f.v.doc_tree || f.v.doc_tree_of != f.v.list.list_applied) {
      f.v.doc_tree = std::make_shared<const DocFolder>(build_doc_tree(f.v.list.docs, f.v.list.folders));
      f.v.doc_tree_of = f.v.list.list_applied;
    }
    root = f.v.doc_tree;
    node_rows(f, *root, 0, rows);
  }
  const std::size_t count = rows.size();
  list.child(ui::uniform_list(
                 f.window, "dv-rows", f.v.list_scroll, count,
                 [rows = std::move(rows), root](std::size_t i) -> std::optional<ui::Element> { return rows[i](); }, 26.f)
                 .grow()
                 .basis(px(0))
                 .min_h(px(0)));
  return list;
}

ui::Element left_column(Frame& f) {
  ui::Element toolbar = ui::div().flex_row().items(ui::Align::center).gap(2).with(padding(px(4), px(4), px(4), px(4)));
  toolbar.child(button(f.app, "dv-new", "new", on_button(f.view, [](DocsView& v, bool, Cx& cx) {
                         create_new_doc(v, v.focused, "Untitled", v.selected_folder, cx);
                       })));
  if (f.folders)
    toolbar.child(button(f.app, "dv-folder", "folder", on_button(f.view, [](DocsView& v, bool, Cx& cx) {
                           open_naming_field(v, NamingKind::NewFolder, v.selected_folder, "", cx);
                         })));
  toolbar.child(button(f.app, "dv-upload", "upload",
                       on_button(f.view, [](DocsView& v, bool, Cx& cx) { upload_docs(v, cx); })));
  toolbar.child(button(f.app, "dv-refresh", "↻", on_button(f.view, [](DocsView& v, bool, Cx& cx) { reread_doc_list(v, cx); }),
                       "Read the documents again"));

  ui::Element column = ui::div()
                           .id("dv-column")
                           .flex_col()
                           .w(px(240))
                           .h(pct(100))
                           .shrink(0)
                           .with(lines(f.c.border, false, true, false, false));
  column.child(std::move(toolbar));
  column.child(ui::div()
                   .with(padding(rems(0.375f), rems(0.5f), rems(0.375f), rems(0.5f)))
                   .child(kit::TextInput::render(*f.v.filter, f.window, "dv-filter").w(pct(100))));
  column.child(list_of(f));
  if (f.folders && !f.v.selected_folder.empty()) {
    std::string path = f.v.selected_folder;
    column.child(ui::div()
                     .id("dv-folder-bar")
                     .flex_row()
                     .items(ui::Align::center)
                     .gap(4)
                     .with(padding(px(4), px(8), px(4), px(8)))
                     .with(lines(f.c.border, true, false, false, false))
                     .child(ui::text(shown_text(path)).ellipsis().grow())
                     .child(button(f.app, "dv-rename-folder", "rename", on_button(f.view, [path](DocsView& v, bool, Cx& cx) {
                                     auto cut = path.rfind('/');
                                     open_naming_field(v, NamingKind::RenameFolder, path,
                                                       cut == std::string::npos ? path : path.substr(cut + 1), cx);
                                   })))
                     .child(button(f.app, "dv-delete-folder", "delete", on_button(f.view, [path](DocsView& v, bool, Cx& cx) {
                                     delete_doc_folder_at(v, path, cx);
                                   }))));
  }
  return column;
}

// ---- panes

ui::Element close_button(Frame& f, std::uint64_t pane) {
  return button(f.app, fmt::format("dv-close-{}", pane), "×",
                on_button(f.view, [pane](DocsView& v, bool, Cx& cx) { close_doc_pane(v, pane, cx); }), "Close the pane");
}

ui::Element pane_of(Frame& f, std::uint64_t pane) {
  auto it = f.v.panes.find(pane);
  if (it == f.v.panes.end()) return ui::div();
  const DocPane& p = it->second;
  bool several = doc_pane_ids(f.v.tree).size() >= 2;
  ui::Element column = ui::div()
                           .id(fmt::format("dv-pane-{}", pane))
                           .flex_col()
                           .size(pct(100), pct(100))
                           .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                                     on_view(f.view, [pane](DocsView& v, bool, Cx& cx) { focus_doc_pane(v, pane, cx); }));
  const LoadedDoc* doc = p.doc ? loaded_doc(f.v, *p.doc) : nullptr;
  ui::Element header = ui::div()
                           .id(fmt::format("dv-head-{}", pane))
                           .flex_row()
                           .items(ui::Align::center)
                           .gap(4)
                           .h(px(30))
                           .shrink(0)
                           .with(padding(px(0), rems(0.75f), px(0), rems(0.75f)))
                           .with(lines(f.c.border, false, false, true, false));
  if (!doc) {
    header.child(ui::div().grow());
    if (several) header.child(close_button(f, pane));
    column.child(std::move(header));
    bool none = f.v.list.loaded && f.v.list.docs.empty();
    column.child(ui::div()
                     .id(fmt::format("dv-empty-pane-{}", pane))
                     .grow()
                     .flex_col()
                     .items(ui::Align::center)
                     .justify(ui::Justify::center)
                     .text_color(f.c.muted)
                     .child(ui::text(none ? "No documents." : "Pick a document.")));
    return column;
  }
  header.child(ui::div()
                   .id(fmt::format("dv-title-{}", pane))
                   .grow()
                   .on_click([w = f.view.downgrade(), pane](const ui::MouseEvent& e, ui::EventContext& ecx) {
                     // The second click of a quick pair only.
                     if (e.click_count != 2) return;
                     w.update(ecx.app, [&](DocsView& v, Cx& cx) { rename_pane_doc(v, pane, cx); });
                   })
                   .child(ui::text(shown_text(doc->meta.title)).ellipsis()));
  if (several) header.child(close_button(f, pane));
  column.child(std::move(header));
  column.child(ui::div()
                   .id(fmt::format("dv-scroll-{}", pane))
                   .grow()
                   .basis(px(0))
                   .min_h(px(0))
                   .overflow_scroll()
                   .with(padding(rems(1), rems(1.5f), rems(1), rems(1.5f)))
                   .child(kit::markdown(fmt::format("dv-body-{}", pane), doc->text).selectable().render(f.window)));
  return column;
}

ui::Element tree_of(Frame& f, const DocPaneTree& node) {
  if (node.leaf) return pane_of(f, node.pane);
  std::uint64_t s = node.id;
  auto& cell = f.v.split_bounds[s];
  if (!cell) cell = std::make_shared<ui::Rect>();
  bool right = node.orientation == static_cast<std::uint8_t>(SplitDirection::Right);
  ui::Element first = tree_of(f, *node.first), second = tree_of(f, *node.second);
  auto part = [&](ui::Element child, float share) {
    ui::Element e = ui::div().overflow_hidden().min_w(px(0)).min_h(px(0)).grow(share).basis(px(0));
    if (right) std::move(e).h(pct(100));
    else std::move(e).w(pct(100));
    return std::move(e).child(std::move(child));
  };
  ui::Element box = ui::div().size(pct(100), pct(100));
  if (right) std::move(box).flex_row();
  else std::move(box).flex_col();
  box.child(ui::canvas([cell](const ui::Rect& r, ui::AppWindow&) { *cell = r; }, nullptr)
                .absolute()
                .top(px(0))
                .left(px(0))
                .size(pct(100), pct(100)));
  box.child(part(std::move(first), node.ratio));
  ui::Element divider = ui::div()
                            .id(fmt::format("dv-div-{}", s))
                            .shrink(0)
                            .bg(f.c.border)
                            .cursor(right ? ui::CursorShape::resize_horizontal : ui::CursorShape::resize_vertical)
                            .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                                      [w = f.view.downgrade(), s](const ui::MouseEvent&, ui::EventContext& ecx) {
                                        w.update(ecx.app, [&](DocsView& v, Cx&) { v.divider_drag = s; });
                                        ecx.stop_propagation();
                                      });
  if (right) std::move(divider).w(px(3)).h(pct(100));
  else std::move(divider).h(px(3)).w(pct(100));
  box.child(std::move(divider));
  box.child(part(std::move(second), 1 - node.ratio));
  return box;
}

// ---- the side panel

ui::Element heading(Frame& f, std::string text) {
  return ui::div()
      .with(padding(rems(0.5f), px(10), rems(0.25f), px(10)))
      .text_color(f.c.muted)
      .with([](ui::Style& s) { s.text.weight = 600; })
      .child(ui::text(std::move(text)));
}

ui::Element side_panel(Frame& f) {
  ui::Element side = ui::div()
                         .id("dv-side")
                         .flex_col()
                         .w(px(230))
                         .h(pct(100))
                         .shrink(0)
                         .overflow_scroll()
                         .with(lines(f.c.border, false, false, false, true));
  auto it = f.v.panes.find(f.v.focused);
  if (it == f.v.panes.end() || !it->second.doc) return side;
  std::string id = *it->second.doc;
  const LoadedDoc* doc = loaded_doc(f.v, id);
  if (!doc) return side;
  auto note = parsed_note_of(f.v, id);
  std::uint64_t pane = f.v.focused;
  if (note && !note->outline.empty()) {
    side.child(heading(f, "Outline"));
    for (std::size_t i = 0; i < note->outline.size(); i++) {
      const auto& e = note->outline[i];
      std::string text = e.text;
      side.child(ui::div()
                     .id(fmt::format("dv-out-{}", i))
                     .with(padding(px(2), px(10), px(2), px(10.f + 10.f * float(e.level > 1 ? e.level - 1 : 0))))
                     .cursor(ui::CursorShape::hand)
                     .hover(bg(f.c.hover))
                     .on_click(on_view(f.view, [pane, text](DocsView& v, bool, Cx&) { scroll_pane_to_heading(v, pane, text); }))
                     .child(ui::text(shown_text(e.text)).ellipsis()));
    }
  }
  if (note && !note->tags.empty()) {
    side.child(heading(f, "Tags"));
    ui::Element chips = ui::div().flex_row().flex_wrap().gap(4).with(padding(px(0), px(10), px(0), px(10)));
    for (auto& tag : note->tags)
      chips.child(ui::div()
                      .id("dv-tag-" + tag)
                      .with(padding(px(1), px(6), px(1), px(6)))
                      .rounded(4)
                      .bg(faded(f.c.accent, 0.15f))
                      .cursor(ui::CursorShape::hand)
                      .on_click(on_view(f.view, [tag](DocsView& v, bool, Cx& cx) { search_tag(v, tag, cx); }))
                      .child(ui::text("#" + shown_text(tag))));
    side.child(std::move(chips));
  }
  if (!doc->links) return side;
  const auto& links = *doc->links;
  side.child(heading(f, fmt::format("Linked mentions · {}", links.backlinks.size())));
  if (links.backlinks.empty())
    side.child(ui::div().with(padding(px(0), px(10), px(0), px(10))).text_color(f.c.muted).child(ui::text("No document links here.")));
  for (auto& b : links.backlinks) {
    std::string from = b.meta.id;
    ui::Element row = ui::div()
                          .id("dv-bl-" + from)
                          .flex_col()
                          .with(padding(px(4), px(10), px(4), px(10)))
                          .with(lines(f.c.border, false, false, true, false))
                          .cursor(ui::CursorShape::hand)
                          .hover(bg(f.c.hover))
                          .on_click(on_view(f.view, [pane, from](DocsView& v, bool ctrl, Cx& cx) {
                            open_from_row(v, pane, from, ctrl, cx);
                          }));
    row.child(ui::text(shown_text(b.meta.title)).ellipsis());
    row.child(ui::text(shown_text(b.line)).text_size(rems(0.75f)).text_color(f.c.muted).ellipsis());
    if (!b.meta.folder.empty()) row.child(ui::text(shown_text(b.meta.folder)).text_size(rems(0.75f)).text_color(f.c.muted));
    side.child(std::move(row));
  }
  auto reduced = reduced_links(links.links);
  if (!reduced.empty()) {
    side.child(heading(f, "Links from here"));
    for (std::size_t i = 0; i < reduced.size(); i++) {
      core::docs::DocLink link = *reduced[i];
      ui::Element row = ui::div()
                            .id(fmt::format("dv-ol-{}", i))
                            .with(padding(px(2), px(10), px(2), px(10)))
                            .cursor(ui::CursorShape::hand)
                            .hover(bg(f.c.hover))
                            .on_click(on_view(f.view, [pane, id, link](DocsView& v, bool ctrl, Cx& cx) {
                              follow_doc_link(v, pane, id, link, ctrl, cx);
                            }))
                            .child(ui::text(shown_text(link.to ? link.to->title : link.target)).ellipsis());
      if (!link.to) std::move(row).opacity(0.55f);
      side.child(std::move(row));
    }
  }
  return side;
}

}  // namespace

ui::Element render_docs_view(const DocsViewEntity& view, ui::AppWindow& window) {
  ui::App& app = window.app();
  return view.update(app, [&](DocsView& v, Cx&) {
    Frame f{view, v, window, app, colors(app), folders_allowed(v), settings(app).openDocFolders};
    ui::Element root = ui::div()
                           .id("docs-view")
                           .key_context("Docs")
                           .track_focus(v.focus_handle)
                           .flex_col()
                           .size(pct(100), pct(100))
                           .on_action<::docs::DocSplitRight>([w = view.downgrade()](const auto&, ui::EventContext& ecx) {
                             w.update(ecx.app, [](DocsView& v, Cx& cx) { split_doc_pane(v, v.focused, SplitDirection::Right, cx); });
                           })
                           .on_action<::docs::DocSplitDown>([w = view.downgrade()](const auto&, ui::EventContext& ecx) {
                             w.update(ecx.app, [](DocsView& v, Cx& cx) { split_doc_pane(v, v.focused, SplitDirection::Down, cx); });
                           })
                           .on_mouse(ui::PointerEvent::move, ui::Phase::bubble,
                                     [w = view.downgrade()](const ui::MouseEvent& e, ui::EventContext& ecx) {
                                       w.update(ecx.app, [&](DocsView& v, Cx& cx) { drag_divider_to(v, e.position, cx); });
                                     })
                           .on_mouse(ui::PointerEvent::up, ui::Phase::bubble,
                                     [w = view.downgrade()](const ui::MouseEvent&, ui::EventContext& ecx) {
                                       w.update(ecx.app, [](DocsView& v, Cx& cx) { end_divider_drag(v, cx); });
                                     });
    if (v.list.note)
      root.child(ui::div()
                     .id("dv-note")
                     .flex_row()
                     .items(ui::Align::center)
                     .gap(6)
                     .with(padding(px(4), px(10), px(4), px(10)))
                     .with(lines(f.c.border, false, false, true, false))
                     .child(ui::text(shown_text(*v.list.note)).grow())
                     .child(button(app, "dv-note-x", "×", on_button(view, [](DocsView& v, bool, Cx& cx) { clear_note(v, cx); }))));
    ui::Element row = ui::div().flex_row().grow().basis(px(0)).min_h(px(0)).w(pct(100));
    row.child(left_column(f));
    row.child(ui::div().id("dv-panes").grow().basis(px(0)).min_w(px(0)).h(pct(100)).child(tree_of(f, v.tree)));
    if (window.size().w >= kSidePanelFrom) row.child(side_panel(f));
    root.child(std::move(row));
    return root;
  });
}

}  // namespace varlith::docs
