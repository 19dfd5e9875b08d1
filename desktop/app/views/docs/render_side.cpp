// The documents tab's side panel on wide windows.

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/ui/platform/platform.hpp"
#include "desktop/app/views/docs/render_parts.hpp"

namespace varlith::docs::internal {

namespace {

// Builds the side panel as one list of rows: a heading and a row per outline entry when there is
// an outline, then a last row with the tags and links. side_panel finds the focused pane's
// document and its parse, renews the row keys kept in the window's element state when the parse
// has changed, and gives the list a callback that builds a row from its index. The last index goes
// to side_rest. Click handlers hold the pane's id from the time of drawing, so a click acts on the
// pane the row was drawn for.
ui::Element heading(Frame& f, std::string text) {
  return ui::div()
      .with(padding(rems(0.5f), px(10), rems(0.25f), px(10)))
      .text_color(f.c.muted)
      .with([](ui::Style& s) { s.text.weight = 600; })
      .child(ui::text(std::move(text)));
}

// What the panel's list keeps between frames: its rows, named after the
// outline they were set from, so a frame with the same parse sets nothing.
struct SideRows {
  std::shared_ptr<KeyedRows> rows = std::make_shared<KeyedRows>(22);
  // Not held, so a parse let go of is freed off the UI thread.
  const ParsedNote* note = nullptr;
  // Guards the raw pointer above: once a parse is freed, a new one may get the same address, and
  // the address alone would then pass for the old outline.
  std::weak_ptr<const ParsedNote> alive;
  // Tells the first frame from a frame without a parse, since note is null in both and the "rest"
  // row still has to be set once.
  bool set = false;
};

// Below the outline, in one row: the tags and the links.
ui::Element side_rest(Frame& f, const std::string& id, const LoadedDoc* doc, const ParsedNote* note);

}  // namespace

// The outline is a row each, so a document of thousands of headings builds
// only those in view.
ui::Element side_panel(Frame& f) {
  // The early returns go through this too, so the panel keeps its width and left border when it
  // has nothing to show.
  auto styled = [&f](ui::Element e) {
    return std::move(e).id("dv-side").w(px(230)).h(pct(100)).shrink(0).with(lines(f.c.border, false, false, false, true));
  };
  auto it = f.v.panes.find(f.v.focused);
  if (it == f.v.panes.end() || !it->second.doc) return styled(ui::div().flex_col().overflow_scroll());
  std::string id = *it->second.doc;
  const LoadedDoc* doc = loaded_doc(f.v, id);
  if (!doc) return styled(ui::div().flex_col().overflow_scroll());
  // May be null; the outline then counts as empty and the list is the "rest" row alone.
  auto note = parsed_note_for_frame(f.v, f.view, f.app, id);
  std::uint64_t pane = f.v.focused;
  SideRows& side = f.window.element_state<SideRows>(fmt::format("dv-side-rows-{}", f.view.id()));
  std::size_t outline = note ? note->outline.size() : 0;
  // The test on note matters: an empty weak_ptr counts as expired, so without it a document with
  // no parse would set its rows again on each frame.
  if (!side.set || side.note != note.get() || (note && side.alive.expired())) {
    std::vector<std::string> keys;
    if (outline) keys.push_back("outline");
    // The index keeps equal headings apart: two level 2 "Notes" at 0 and 3 give "o:0:2:Notes" and
    // "o:3:2:Notes".
    for (std::size_t i = 0; i < outline; i++)
      keys.push_back(fmt::format("o:{}:{}:{}", i, note->outline[i].level, note->outline[i].text));
    // Added in each case, so the list is never empty. Three headings give five rows: 0 is the
    // title, 1 to 3 the outline, 4 this one.
    keys.push_back("rest");
    side.rows->set(std::move(keys));
    side.note = note.get();
    side.alive = note;
    side.set = true;
  }
  auto render_row = [&f, &id, doc, note = note.get(), outline, pane](std::size_t i) -> std::optional<ui::Element> {
    if (outline && i == 0) return heading(f, "Outline");
    // Row 0 is the title, so row i shows entry i - 1. Without an outline both tests fail and row 0
    // falls through to side_rest.
    if (outline && i <= outline) {
      const auto& e = note->outline[i - 1];
      std::string text = e.text;
      // The left padding grows 10 px a level: level 1 gets 10, level 3 gets 10 + 10 * 2 = 30, and
      // a level below 1 is drawn as level 1.
      return ui::div()
          .id(fmt::format("dv-out-{}", i - 1))
          .with(padding(px(2), px(10), px(2), px(10.f + 10.f * float(e.level > 1 ? e.level - 1 : 0))))
          .cursor(ui::CursorShape::hand)
          .hover(bg(f.c.hover))
          .on_click(on_view(f.view, [pane, text](DocsView& v, bool, Cx&) { scroll_pane_to_heading(v, pane, text); }))
          .child(ui::text(shown_text(e.text)).ellipsis());
    }
    return side_rest(f, id, doc, note);
  };
  return styled(ui::list(f.window, "dv-side", side.rows->state(), std::move(render_row)));
}

namespace {

// A null note leaves out the tags but not the links, which come from the loaded document and not
// from its parse.
ui::Element side_rest(Frame& f, const std::string& id, const LoadedDoc* doc, const ParsedNote* note) {
  ui::Element side = ui::div().flex_col();
  std::uint64_t pane = f.v.focused;
  if (note && !note->tags.empty()) {
    side.child(heading(f, "Tags"));
    ui::Element chips = ui::div().flex_row().flex_wrap().gap(4).with(padding(px(0), px(10), px(0), px(10)));
    for (auto& tag : note->tags)
      chips.child(tag_chip(f, "dv-tag-" + tag, tag));
    side.child(std::move(chips));
  }
  // Links not there yet differ from an empty set: returning here avoids a count of 0 that nothing
  // has confirmed.
  if (!doc->links) return side;
  const auto& links = *doc->links;
  side.child(heading(f, fmt::format("Linked mentions · {}", links.backlinks.size())));
  if (links.backlinks.empty())
    side.child(ui::div().with(padding(px(0), px(10), px(0), px(10))).text_color(f.c.muted).child(ui::text("No document links here.")));
  for (auto& b : links.backlinks) {
    // Copied for the click handler, which runs after this frame's references may have gone.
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
      // The handler keeps its own copy, as reduced goes away when this function returns.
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
      // A link that leads to no document shows its written target, dimmed, and can still be
      // clicked.
      if (!link.to) std::move(row).opacity(0.55f);
      side.child(std::move(row));
    }
  }
  return side;
}

}  // namespace

}  // namespace varlith::docs::internal
