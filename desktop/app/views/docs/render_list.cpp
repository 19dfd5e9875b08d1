// The documents tab's list column: its rows of documents and folders, the naming row, the list and the column with its toolbar, filter and folder bar.

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/ui/platform/platform.hpp"
#include "desktop/app/views/docs/render_parts.hpp"

namespace varlith::docs::internal {

namespace {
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

}  // namespace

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

}  // namespace varlith::docs::internal
