// The documents tab's frame: the list column with its toolbar, filter,
// list and folder bar; the panes in their split tree; the side panel on
// wide windows; and the note bar above them. Every handler holds only a
// weak handle on the view.
#include <cmath>

#include <fmt/format.h>

#include "desktop/app/views/docs/handlers.hpp"

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/app/views/docs/reader.hpp"
#include "desktop/kit/controls.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/ui/platform/platform.hpp"

namespace varlith::docs {

namespace {

using internal::faded;
using internal::on_view;

using ui::pct;
using ui::px;
using ui::rems;

constexpr float kSidePanelFrom = 1100;
// The root text size rems resolve against; the view sets none of its own.
constexpr float kRem = 16;

struct Colors {
  ui::Color background, panel, border, hover, selection, text, muted, accent;
  ui::Color heading, state, conflict, not_saved;
};

Colors colors(ui::App& app) {
  Palette p = palette(app);
  auto role = [&](std::string_view name) { return color_of(palette_role(p, name).value_or(p.text)); };
  return {role("background"),   role("panel background"), role("border"),     role("hover background"),
          role("selection background"), role("text"), role("muted_text"), role("accent"),
          role("heading text"), role("muted_text"),       role("warning"),    role("danger")};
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
  Cx& cx;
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

#ifdef __APPLE__
constexpr const char* kReadTip = "Read it (⌘E between reading and writing)";
constexpr const char* kSplitRightTip = "Split right (⌘\\)";
constexpr const char* kSplitDownTip = "Split down (⌥⌘\\)";
#else
constexpr const char* kReadTip = "Read it (Ctrl+Alt+E between reading and writing)";
constexpr const char* kSplitRightTip = "Split right (Ctrl+Alt+\\)";
constexpr const char* kSplitDownTip = "Split down (Ctrl+Alt+-)";
#endif

ui::Element close_button(Frame& f, std::uint64_t pane);

struct ModeButton {
  DocMode mode;
  const char* label;
  const char* tip;
};
constexpr ModeButton kModes[] = {
    {DocMode::Reading, "Reading", kReadTip},
    {DocMode::Live, "Live", "Live preview: click a block to write it, Esc draws it again"},
    {DocMode::Source, "Source", "The markdown"},
};

// A button acting on one document while the view lives.
template <class F>
kit::ClickHandler on_doc(const DocsViewEntity& view, std::string id, F f) {
  return on_button(view, [id = std::move(id), f](DocsView& v, bool, Cx& cx) { f(v, id, cx); });
}

float text_width(ui::App& app, std::string_view text, float size) {
  auto font = app.text().font_id(ui::Font{kit::theme(app).font_family});
  if (!font) return 0;
  ui::TextRun run{text.size(), ui::Font{kit::theme(app).font_family}};
  return app.text().layout_line(text, size, std::span(&run, 1))->width;
}

// The title cell: the folder prefix, then the title; a file copy's folder
// is cut to the header's last width, and a new width asks for a frame.
ui::Element title_of(Frame& f, std::uint64_t pane, const LoadedDoc& doc) {
  DocPane& p = f.v.panes[pane];
  bool file = doc.meta.id.starts_with("file:");
  std::string folder = doc.meta.folder, title = doc.meta.title;
  ui::Element cell = ui::div()
                         .id(fmt::format("dv-title-{}", pane))
                         .flex_row()
                         .items(ui::Align::center)
                         .gap(4)
                         .grow()
                         .min_w(px(0))
                         .overflow_hidden()
                         .on_click([w = f.view.downgrade(), pane](const ui::MouseEvent& e, ui::EventContext& ecx) {
                           // The second click of a quick pair only.
                           if (e.click_count != 2) return;
                           w.update(ecx.app, [&](DocsView& v, Cx& cx) { rename_pane_doc(v, pane, cx); });
                         });
  if (file) {
    const std::string& path = doc.meta.path;
    auto cut = path.rfind('/');
    folder = cut == std::string::npos ? "" : path.substr(0, cut);
    title = cut == std::string::npos ? path : path.substr(cut + 1);
    std::move(cell).tooltip(tip_builder(shown_text(path)));
    float width = p.header_scroll.bounds().w;
    if (std::abs(width - p.header_width) > 0.5f) {
      p.header_width = width;
      f.window.refresh();
    }
    if (!folder.empty() && width > 0) {
      float size = kRem * 0.875f;
      auto measure = [&](std::string_view t) { return text_width(f.app, t, size); };
      float room = width - measure(title) - measure(" /") - 8;
      folder = fitted_folder(folder, room, measure);
    }
  }
  if (!folder.empty()) cell.child(ui::text(shown_text(folder) + " /").text_color(f.c.state).shrink(0));
  cell.child(ui::text(shown_text(title)).text_color(f.c.heading).ellipsis());
  return cell;
}

void header_buttons(Frame& f, ui::Element& header, std::uint64_t pane, const LoadedDoc& doc, bool several) {
  const DocPane& p = f.v.panes[pane];
  const std::string& id = doc.meta.id;
  bool file = id.starts_with("file:");
  if (auto word = save_state_word(doc.state)) {
    ui::Color c = std::holds_alternative<save_state::Conflict>(doc.state) ? f.c.conflict
                  : std::holds_alternative<save_state::Failed>(doc.state) ? f.c.not_saved
                                                                          : f.c.state;
    header.child(ui::div().id(fmt::format("dv-state-{}", pane)).shrink(0).text_color(c).child(ui::text(std::string(*word))));
  }
  // A narrow pane clips its tools, never the close button after them.
  ui::Element tools =
      ui::div().id(fmt::format("dv-tools-{}", pane)).flex_row().items(ui::Align::center).gap(4).min_w(px(0)).overflow_hidden();
  if (file) {
    tools.child(ui::text("file · read only").text_color(f.c.muted).shrink(0));
    tools.child(button(f.app, fmt::format("dv-add-file-{}", pane), "Add to Documents",
                        on_button(f.view, [pane, id](DocsView& v, bool, Cx& cx) { add_file_to_docs(v, pane, id, cx); }),
                        "A copy in this machine's Documents, to edit and link; the file stays as it is"));
  } else {
    for (auto& m : kModes) {
      kit::Button b(fmt::format("dv-mode-{}-{}", pane, m.label));
      DocMode mode = m.mode;
      b.label(m.label)
          .size(kit::ButtonSize::sm)
          .variant(p.mode == mode ? kit::Variant::primary : kit::Variant::ghost)
          .tooltip(tip_builder(m.tip))
          .on_click(on_button(f.view, [pane, mode](DocsView& v, bool, Cx& cx) { set_doc_mode(v, pane, mode, cx); }));
      tools.child(b.render(f.app));
    }
  }
  tools.child(button(f.app, fmt::format("dv-split-r-{}", pane), "⫿", on_button(f.view, [pane](DocsView& v, bool, Cx& cx) {
                        split_doc_pane(v, pane, SplitDirection::Right, cx);
                      }),
                      kSplitRightTip));
  tools.child(button(f.app, fmt::format("dv-split-d-{}", pane), "⊟", on_button(f.view, [pane](DocsView& v, bool, Cx& cx) {
                        split_doc_pane(v, pane, SplitDirection::Down, cx);
                      }),
                      kSplitDownTip));
  tools.child(button(f.app, fmt::format("dv-copy-{}", pane), "copy",
                      on_doc(f.view, id, [](DocsView& v, const std::string& d, Cx& cx) { copy_doc_text(v, d, cx); }),
                      "Copy all of it"));
  tools.child(button(f.app, fmt::format("dv-save-as-{}", pane), "save as…",
                      on_doc(f.view, id, [](DocsView& v, const std::string& d, Cx& cx) { save_doc_as(v, d, cx); })));
  if (!file)
    tools.child(button(f.app, fmt::format("dv-del-{}", pane), "delete",
                        on_doc(f.view, id, [](DocsView& v, const std::string& d, Cx& cx) { ask_to_delete(v, d, cx); })));
  header.child(std::move(tools));
  if (several) header.child(ui::div().shrink(0).child(close_button(f, pane)));
}

// The block input, where this pane writes exactly these lines.
std::optional<ui::Element> block_editor(Frame& f, std::uint64_t pane, const std::string& doc, std::size_t first,
                                        std::size_t end) {
  const auto& e = f.v.block_edit;
  if (!e || e->pane != pane || e->doc != doc || e->first != first || e->end != end) return std::nullopt;
  return ui::div()
      .id(fmt::format("dv-block-{}", pane))
      .key_context("DocBlock")
      .rounded(6)
      .with(lines(f.c.accent, true, true, true, true))
      .on_action<::docs::CommitBlock>([w = f.view.downgrade()](const auto&, ui::EventContext& ecx) {
        w.update(ecx.app, [](DocsView& v, Cx& cx) { commit_block_edit(v, cx); });
      })
      .child(kit::TextInput::render(e->input, f.window, fmt::format("dv-block-input-{}", pane))
                 .w(pct(100))
                 .with([family = settings(f.app).fontFamily](ui::Style& s) { s.text.family = family; }));
}

// A tag's chip: a click searches the documents for it.
ui::Element tag_chip(Frame& f, std::string id, const std::string& tag) {
  return ui::div()
      .id(std::move(id))
      .with(padding(px(1), px(6), px(1), px(6)))
      .rounded(4)
      .bg(faded(f.c.accent, 0.15f))
      .cursor(ui::CursorShape::hand)
      .on_click(on_view(f.view, [tag](DocsView& v, bool, Cx& cx) { search_tag(v, tag, cx); }))
      .child(ui::text("#" + shown_text(tag)));
}

// The front matter: one row per key; tags as chips that filter the list.
ui::Element front_matter_box(Frame& f, const ParsedNote& note) {
  ui::Element box = ui::div()
                        .id("dv-props")
                        .flex_col()
                        .gap(4)
                        .rounded(8)
                        .with(lines(f.c.border, true, true, true, true))
                        .with(padding(rems(0.5f), rems(0.625f), rems(0.5f), rems(0.625f)));
  for (auto& e : note.front_matter) {
    ui::Element row = ui::div().flex_row().items(ui::Align::center).gap(6);
    row.child(ui::div().w(px(120)).shrink(0).grow(0).text_color(f.c.muted).child(ui::text(shown_text(e.key))));
    ui::Element values = ui::div().flex_row().flex_wrap().gap(4).grow().min_w(px(0));
    if (e.key == "tag" || e.key == "tags") {
      for (auto& value : e.values) {
        std::string tag = value.substr(std::min(value.find_first_not_of('#'), value.size()));
        values.child(tag_chip(f, "dv-ptag-" + tag, tag));
      }
    } else if (e.is_list) {
      for (auto& value : e.values)
        values.child(ui::div()
                         .with(padding(px(1), px(6), px(1), px(6)))
                         .rounded(4)
                         .with(lines(f.c.border, true, true, true, true))
                         .child(ui::text(shown_text(value))));
    } else {
      std::string joined;
      for (auto& value : e.values) joined += (joined.empty() ? "" : ", ") + value;
      values.child(ui::text(shown_text(joined)));
    }
    row.child(std::move(values));
    box.child(std::move(row));
  }
  return box;
}

// Source mode: the editor in the terminal's face. Reading and live: the
// document in its scroll area, then 40 px of room.
ui::Element pane_body(Frame& f, std::uint64_t pane, const LoadedDoc& doc) {
  const DocPane& p = f.v.panes[pane];
  if (p.mode == DocMode::Source && !doc.meta.id.starts_with("file:")) {
    ui::Element box = ui::div().id(fmt::format("dv-source-{}", pane)).flex_col().grow().basis(px(0)).min_h(px(0)).p(rems(0.75f));
    if (p.source_editor)
      box.child(kit::TextInput::render(*p.source_editor, f.window, fmt::format("dv-src-{}", pane))
                    .w(pct(100))
                    .h(pct(100))
                    .with([family = settings(f.app).fontFamily](ui::Style& s) { s.text.family = family; }));
    return box;
  }
  // The body is one list of rows (the front matter, each block, the 40 px
  // end), so that of thousands of blocks only those in view are built; a
  // block is named by its lines' text, so one whose text did not change
  // keeps its measured height.
  auto note = parsed_note_of(f.v, doc.meta.id);
  KeyedRows& rows = *p.reading_rows;
  bool has_props = note && !note->front_matter.empty();
  std::vector<std::string> keys;
  if (note) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < doc.text.size(); i++)
      if (doc.text[i] == '\n') starts.push_back(i + 1);
    auto lines_hash = [&](std::size_t first, std::size_t end) {
      auto at = [&](std::size_t line) { return line < starts.size() ? starts[line] : doc.text.size(); };
      std::size_t a = at(first), b = std::max(a, at(end));
      return hash_text(std::string_view(doc.text).substr(a, b - a));
    };
    if (has_props) keys.push_back(fmt::format("fm:{:x}", lines_hash(0, note->body_start_line)));
    for (const auto& placed : note->blocks)
      keys.push_back(fmt::format("b:{:x}", lines_hash(placed.first_line + note->body_start_line,
                                                      placed.end_line + note->body_start_line)));
  }
  keys.push_back("end");
  rows.set(std::move(keys));
  Palette pal = palette(f.app);
  Reader r{f.view, f.v, f.window, pal, reader_colors(pal), f.cx};
  bool live = p.mode == DocMode::Live && !doc.meta.id.starts_with("file:");
  std::size_t count = rows.count();
  auto content = [&](std::size_t i) -> ui::Element {
    if (has_props && i == 0) {
      std::size_t end = note->body_start_line;
      if (auto editor = block_editor(f, pane, doc.meta.id, 0, end)) return std::move(*editor);
      if (!live) return front_matter_box(f, *note);
      return ui::div()
          .id(fmt::format("dv-ed-{}-{}-{}", pane, 0, end))
          .rounded(6)
          .hover(bg(f.c.hover))
          .on_click(on_view(f.view, [pane, id = doc.meta.id, end](DocsView& v, bool, Cx& cx) {
            open_block_edit(v, pane, id, 0, end, cx);
          }))
          .child(front_matter_box(f, *note));
    }
    std::size_t b = i - (has_props ? 1 : 0);
    const auto& placed = note->blocks[b];
    ui::Element block = render_block(r, placed.block, BlockKey{doc.meta.id, std::to_string(b), pane, false});
    if (!live) return block;
    std::size_t first = placed.first_line + note->body_start_line, end = placed.end_line + note->body_start_line;
    if (auto editor = block_editor(f, pane, doc.meta.id, first, end)) return std::move(*editor);
    return ui::div()
        .id(fmt::format("dv-ed-{}-{}-{}", pane, first, end))
        .with([](ui::Style& s) {
          s.padding.left = s.padding.right = rems(0.25f);
          s.margin.left = s.margin.right = px(-4);
        })
        .rounded(6)
        .hover(bg(f.c.hover))
        .cursor(ui::CursorShape::ibeam)
        .on_click(on_view(f.view, [pane, id = doc.meta.id, first, end](DocsView& v, bool, Cx& cx) {
          open_block_edit(v, pane, id, first, end, cx);
        }))
        .child(std::move(block));
  };
  // Each row carries the body's side padding, and above it the body's top
  // padding (the first) or the gap between blocks; the end its 40 px and
  // the bottom padding.
  auto render_row = [&, count](std::size_t i) -> std::optional<ui::Element> {
    ui::Element piece = ui::div().flex_col().with([i](ui::Style& s) {
      s.padding.left = s.padding.right = rems(1.5f);
      s.padding.top = i == 0 ? rems(1) : px(12);
    });
    if (i + 1 == count)
      return std::move(piece)
          .with([](ui::Style& s) { s.padding.bottom = rems(1); })
          .child(ui::div().h(px(40)).shrink(0));
    return std::move(piece).child(content(i));
  };
  return ui::list(f.window, fmt::format("dv-body-{}", pane), rows.state(), std::move(render_row))
      .grow()
      .basis(px(0))
      .min_h(px(0));
}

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
                           .text_size(rems(0.875f))
                           .with(padding(px(0), rems(0.75f), px(0), rems(0.75f)))
                           .with(lines(several && f.v.focused == pane ? f.c.accent : f.c.border, false, false, true, false))
                           .track_scroll(p.header_scroll);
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
  header.child(title_of(f, pane, *doc));
  header_buttons(f, header, pane, *doc, several);
  column.child(std::move(header));
  if (auto* c = std::get_if<save_state::Conflict>(&doc->state)) {
    column.child(ui::div()
                     .id(fmt::format("dv-conflict-{}", pane))
                     .flex_row()
                     .items(ui::Align::center)
                     .gap(6)
                     .shrink(0)
                     .with(padding(px(4), rems(0.75f), px(4), rems(0.75f)))
                     .bg(faded(f.c.conflict, 0.12f))
                     .child(ui::div().grow().basis(px(0)).min_w(px(0)).child(ui::text(
                         fmt::format("Saved on the computer after you began (version {}).", c->theirs.version))))
                     .child(button(f.app, fmt::format("dv-over-{}", pane), "Overwrite",
                                   on_doc(f.view, doc->meta.id, [](DocsView& v, const std::string& d, Cx& cx) { overwrite_conflict(v, d, cx); })))
                     .child(button(f.app, fmt::format("dv-both-{}", pane), "Keep both",
                                   on_doc(f.view, doc->meta.id, [](DocsView& v, const std::string& d, Cx& cx) { keep_both_copies(v, d, cx); })))
                     .child(button(f.app, fmt::format("dv-theirs-{}", pane), "Take theirs",
                                   on_doc(f.view, doc->meta.id, [](DocsView& v, const std::string& d, Cx& cx) { take_theirs(v, d, cx); }))));
  } else if (auto* failed = std::get_if<save_state::Failed>(&doc->state)) {
    column.child(ui::div()
                     .id(fmt::format("dv-failed-{}", pane))
                     .shrink(0)
                     .with(padding(px(4), rems(0.75f), px(4), rems(0.75f)))
                     .text_color(f.c.not_saved)
                     .child(ui::text("Not saved: " + shown_text(failed->text))));
  }
  column.child(pane_body(f, pane, *doc));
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
      chips.child(tag_chip(f, "dv-tag-" + tag, tag));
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
  return view.update(app, [&](DocsView& v, Cx& cx) {
    Frame f{view, v, window, app, colors(app), folders_allowed(v), settings(app).openDocFolders, cx};
    ui::Element root = ui::div()
                           .id("docs-view")
                           .key_context("Docs")
                           .track_focus(v.focus_handle)
                           .flex_col()
                           .size(pct(100), pct(100))
                           .on_action<::docs::DocSplitRight>([w = view.downgrade()](const auto&, ui::EventContext& ecx) {
                             w.update(ecx.app, [](DocsView& v, Cx& cx) { split_doc_pane(v, v.focused, SplitDirection::Right, cx); });
                           })
                           .on_action<::docs::ToggleDocMode>([w = view.downgrade()](const auto&, ui::EventContext& ecx) {
                             w.update(ecx.app, [](DocsView& v, Cx& cx) { toggle_doc_mode(v, cx); });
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
