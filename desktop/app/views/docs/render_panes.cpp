// The documents tab's panes: a pane's header, modes and body, and the panes in their split tree.
#include <cmath>

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/views/docs/reader.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/ui/platform/platform.hpp"
#include "desktop/ui/render/svg.hpp"
#include "desktop/app/views/docs/render_parts.hpp"

namespace varlith::docs::internal {

namespace {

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
  {
    // No face here has the split-right mark (U+2AFF): it is drawn, a box
    // split down its middle.
    static const auto split_right = [] {
      auto d = ui::parse_svg(R"(<svg viewBox="0 0 24 24"><path d="M3 4H21V20H3Z M12 4V20" fill="none" )"
                             R"(stroke="currentColor" stroke-width="2"/></svg>)");
      return d ? std::make_shared<const ui::SvgDocument>(std::move(*d)) : nullptr;
    }();
    kit::Button b(fmt::format("dv-split-r-{}", pane));
    b.icon(split_right)
        .size(kit::ButtonSize::sm)
        .variant(kit::Variant::ghost)
        .tooltip(tip_builder(kSplitRightTip))
        .on_click(on_button(f.view, [pane](DocsView& v, bool, Cx& cx) { split_doc_pane(v, pane, SplitDirection::Right, cx); }));
    tools.child(b.render(f.app));
  }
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
                 .with(terminal_face(settings(f.app).fontFamily)));
}

}  // namespace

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

namespace {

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

// Each row's block and, of Markdown past the piece size, its piece: a long
// paragraph is laid out a piece at a time, as far as it is in view.
struct Piece {
  std::size_t block;
  std::string_view text;  // of a block cut into pieces
  bool continued = false;
};

// A pane's rows as worked out from a text and its parse: kept while both
// stay, so a frame with nothing changed walks no block of the document.
struct RowsPlan {
  // Not held: a parse let go of is freed off the UI thread. The pieces'
  // texts are the note's, read only while it is the one drawn.
  const ParsedNote* note = nullptr;
  std::weak_ptr<const ParsedNote> alive;
  std::uint64_t text_stamp = 0;
  // The rows the plan was made for: a pane given new ones (another
  // document opened and this one again) plans anew, even where the new ones
  // took the old ones' place in memory.
  std::weak_ptr<const KeyedRows> rows;
  bool has_props = false;
  std::shared_ptr<const std::vector<Piece>> pieces = std::make_shared<const std::vector<Piece>>();
  std::uint64_t rows_hash = 0;
};

const RowsPlan& rows_plan(Frame& f, std::uint64_t pane, const LoadedDoc& doc,
                          const std::shared_ptr<const ParsedNote>& note, const std::shared_ptr<KeyedRows>& rows) {
  RowsPlan& plan = f.window.element_state<RowsPlan>(fmt::format("dv-rows-plan-{}-{}", f.view.id(), pane));
  auto cache = f.v.parse_caches.find(doc.meta.id);
  std::uint64_t stamp = cache == f.v.parse_caches.end() ? 0 : cache->second.seen_stamp;
  if (stamp != 0 && plan.text_stamp == stamp && note && plan.note == note.get() && !plan.alive.expired() &&
      !plan.rows.expired() && plan.rows.lock() == rows)
    return plan;
  plan = RowsPlan{};
  plan.note = note.get();
  plan.alive = note;
  plan.text_stamp = stamp;
  plan.rows = rows;
  plan.has_props = note && !note->front_matter.empty();
  std::vector<std::string> keys;
  std::vector<Piece> pieces;
  if (note) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < doc.text.size(); i++)
      if (doc.text[i] == '\n') starts.push_back(i + 1);
    auto lines_hash = [&](std::size_t first, std::size_t end) {
      auto at = [&](std::size_t line) { return line < starts.size() ? starts[line] : doc.text.size(); };
      std::size_t a = at(first), b = std::max(a, at(end));
      return hash_text(std::string_view(doc.text).substr(a, b - a));
    };
    if (plan.has_props) keys.push_back(fmt::format("fm:{:x}", lines_hash(0, note->body_start_line)));
    for (std::size_t b = 0; b < note->blocks.size(); b++) {
      const auto& placed = note->blocks[b];
      std::string key = fmt::format("b:{:x}", lines_hash(placed.first_line + note->body_start_line,
                                                         placed.end_line + note->body_start_line));
      auto* m = std::get_if<vault::md::NoteBlock::Markdown>(&placed.block.v);
      if (!m || m->text.size() <= kMarkdownPieceBytes) {
        keys.push_back(std::move(key));
        pieces.push_back({b, {}});
        continue;
      }
      auto cut = vault::md::markdown_pieces(m->text, kMarkdownPieceBytes);
      for (std::size_t k = 0; k < cut.size(); k++) {
        keys.push_back(fmt::format("{}:{}", key, k));
        pieces.push_back({b, cut[k], k + 1 < cut.size()});
      }
    }
  }
  keys.push_back("end");
  // The rows name the text they show, so their names say when the
  // selection's places stop meaning what they did.
  std::uint64_t rows_hash = 1469598103934665603ull;
  for (auto& k : keys) rows_hash = (rows_hash ^ std::hash<std::string>{}(k)) * 1099511628211ull;
  plan.rows_hash = rows_hash;
  plan.pieces = std::make_shared<const std::vector<Piece>>(std::move(pieces));
  rows->set(std::move(keys));
  return plan;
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
                    .with(terminal_face(settings(f.app).fontFamily)));
    return box;
  }
  // The body is one list of rows (the front matter, each block, the 40 px
  // end), so that of thousands of blocks only those in view are built; a
  // block is named by its lines' text, so one whose text did not change
  // keeps its measured height.
  // Live mode opens editors on a block's lines, so it draws the parse of
  // the text as it is; reading may draw the last one while a job parses.
  bool live_mode = p.mode == DocMode::Live && !doc.meta.id.starts_with("file:");
  auto note = live_mode ? parsed_note_of(f.v, doc.meta.id) : parsed_note_for_frame(f.v, f.view, f.app, doc.meta.id);
  // Nothing parsed yet: a line says so, and the rows are left as they are
  // so that the blocks, once in, are shown from the top.
  if (!note && f.v.parses_pending.contains(doc.meta.id))
    return ui::div()
        .id(fmt::format("dv-laying-out-{}", pane))
        .grow()
        .basis(px(0))
        .min_h(px(0))
        .with(padding(rems(1), rems(1.5f), px(0), rems(1.5f)))
        .text_color(f.c.muted)
        .child(ui::text("Laying out this document…"));
  KeyedRows& rows = *p.reading_rows;
  const RowsPlan& plan = rows_plan(f, pane, doc, note, p.reading_rows);
  bool has_props = plan.has_props;
  const std::vector<Piece>& pieces = *plan.pieces;
  Palette pal = palette(f.app);
  // The rows select as one text: a drag from one block to another, or
  // select-all, takes every block between, built or not.
  std::string group = fmt::format("dv-sel-{}", pane);
  std::size_t seg = 0;
  Reader r{f.view, f.v, f.window, pal, reader_colors(pal), f.cx, group, 0, &seg};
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
    const Piece& piece = pieces[i - (has_props ? 1 : 0)];
    std::size_t b = piece.block;
    const auto& placed = note->blocks[b];
    r.member = i;
    seg = 0;
    ui::Element block = piece.text.empty()
                            ? render_block(r, placed.block, BlockKey{doc.meta.id, std::to_string(b), pane, false})
                            : render_block(r, vault::md::NoteBlock{vault::md::NoteBlock::Markdown{std::string(piece.text)}},
                                           BlockKey{doc.meta.id, std::to_string(b), pane, false});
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
    // A piece that goes on from the one before it takes no gap.
    std::size_t at = i - (has_props ? 1 : 0);
    bool goes_on = i > 0 && at > 0 && at < pieces.size() && pieces[at - 1].continued;
    ui::Element piece = ui::div().flex_col().with([i, goes_on](ui::Style& s) {
      s.padding.left = s.padding.right = rems(1.5f);
      s.padding.top = i == 0 ? rems(1) : goes_on ? px(0) : px(12);
    });
    if (i + 1 == count)
      return std::move(piece)
          .with([](ui::Style& s) { s.padding.bottom = rems(1); })
          .child(ui::div().h(px(40)).shrink(0));
    return std::move(piece).child(content(i));
  };
  // What row i reads as, from the parsed note, so that rows never built
  // are copied too.
  auto all_pieces = plan.pieces;
  // The note is not held here either: once another parse is drawn, the
  // rows are others and the selection is dropped.
  kit::MemberSegments segments = [weak_note = std::weak_ptr<const ParsedNote>(note), all_pieces, has_props, count,
                                  weak = f.view.downgrade(), app = &f.app, doc_id = doc.meta.id, pane](std::size_t i) {
    std::vector<std::string> out;
    auto note = weak_note.lock();
    if (!note || i + 1 >= count) return out;
    if (has_props && i == 0) {
      for (auto& e : note->front_matter) {
        std::string joined;
        for (auto& value : e.values) joined += (joined.empty() ? "" : ", ") + value;
        out.push_back(shown_text(e.key + ": " + joined));
      }
      return out;
    }
    const Piece& piece = (*all_pieces)[i - (has_props ? 1 : 0)];
    if (!piece.text.empty()) return kit::markdown_segments(piece.text);
    auto view = weak.upgrade();
    if (!view) return out;
    block_segments(view->read(*app), note->blocks[piece.block].block,
                   BlockKey{doc_id, std::to_string(piece.block), pane, false}, out);
    return out;
  };
  ui::Element list = ui::list(f.window, fmt::format("dv-body-{}", pane), rows.state(), std::move(render_row))
                         .grow()
                         .basis(px(0))
                         .min_h(px(0));
  return kit::markdown_group(f.window, std::move(list),
                             kit::MarkdownGroup{group, count, fmt::format("{}|{:x}", doc.meta.id, plan.rows_hash),
                                                std::move(segments), p.reading_scroll});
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
                     // Centred in a pane the list column left no room, the
                     // line would spill back over the column.
                     .overflow_hidden()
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

}  // namespace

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

}  // namespace varlith::docs::internal
