// The changes view: its header, the load state's line, the staged and
// unstaged file sections and the selected file's diff with its notes and
// the note editor. Every click holds only a weak handle on the view.
#include <fmt/format.h>

#include "desktop/app/shell/agent_text.hpp"
#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/changes/changes_view.hpp"
#include "desktop/core/state/settings.hpp"
#include "desktop/kit/controls.hpp"

namespace varlith::changes {

namespace {

using ui::px;
using ui::rems;

// Held by value, so the row builders in diff_pane can copy it into closures that run after
// colors() has returned.
struct Colors {
  ui::Color text, muted, faint, border, hover, selection, accent, success, error, warning;
};

Colors colors(ui::App& app) {
  Palette p = palette(app);
  // The braces fill Colors by position, so a new or moved field has to change in both places at
  // once. The warning colour has its own role in some palettes; where palette_role finds none, the
  // attention colour stands in.
  return {color_of(p.text),      color_of(p.muted_text), color_of(p.faint_text), color_of(p.border),
          color_of(p.hover),     color_of(p.selection),  color_of(p.accent),     color_of(p.success),
          color_of(p.error),     color_of(palette_role(p, "warning").value_or(p.attention))};
}

ui::Color alpha(ui::Color c, float by) {
  c.a *= by;
  return c;
}

ui::Element line(std::string text, float size, ui::Color c) {
  return ui::div().text_size(rems(size)).text_color(c).child(ui::text(std::move(text)));
}

// Sets the four sides at once, clockwise from the top, so a later pad on the same element replaces
// the earlier one whole.
ui::StyleRefinement pad(ui::Length top, ui::Length right, ui::Length bottom, ui::Length left) {
  return [=](ui::Style& s) { s.padding = {top, right, bottom, left}; };
}

template <class F>
ui::MouseListener on_view(const ChangesViewEntity& view, F f) {
  // The listener runs long after the render that made it, so f is copied in. Whatever f captures
  // must be owned by it too: callers pass a path by value, not a reference into the file list,
  // which a refresh may replace.
  return [w = view.downgrade(), f](const ui::MouseEvent&, ui::EventContext& ecx) {
    w.update(ecx.app, [&](ChangesView& v, Cx& cx) { f(v, cx); });
  };
}
template <class F>
kit::ClickHandler on_button(const ChangesViewEntity& view, F f) {
  // The same as on_view for kit buttons, whose handler takes a kit::Click in place of a mouse
  // event.
  return [w = view.downgrade(), f](const kit::Click&, ui::EventContext& ecx) {
    w.update(ecx.app, [&](ChangesView& v, Cx& cx) { f(v, cx); });
  };
}

// Counts UTF-8 code points, not bytes, so a cut never splits a well-formed character. For "aéb"
// and n = 2: "a" moves cut to 1, "é" takes its lead byte and one continuation byte to 3, and the
// first three bytes are returned. A shorter string comes back whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t cut = 0, chars = 0;
  while (cut < s.size() && chars < n) {
    // One byte is taken before looking for continuation bytes, so the loop moves on even when the
    // text starts with a stray one.
    cut++;
    while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut++;
    chars++;
  }
  return std::string(s.substr(0, cut));
}

ui::Element header(const ChangesView& v, const ChangesViewEntity& view, ui::App& app, const Colors& c) {
  auto row = ui::div().flex_row().items(ui::Align::center).gap(12).with(pad(rems(1), rems(1.25f), rems(0.75f), rems(1.25f)));
  row.child(line("Changes · " + shown_text(v.session), 1.125f, c.text));
  std::string where = shown_text(v.machine_name);
  if (!v.pane.empty()) where += " · " + shown_text(v.pane);
  row.child(line(std::move(where), 0.75f, c.faint));
  // Branch and counts come from the status, which exists in the Loaded state alone; in the other
  // states the header shows just the session, machine and pane.
  if (auto* l = std::get_if<load::Loaded>(&v.load)) {
    const auto& s = l->status;
    // A detached head or an empty branch name falls back to the first seven characters of the head
    // commit.
    std::string branch = s.detached || s.branch.empty() ? "detached at " + first_chars(shown_text(s.head), 7)
                                                        : shown_text(s.branch);
    // The dot is added once for either count, and a count of zero is left out: two ahead and one
    // behind gives "main · ↑2 ↓1", level with upstream gives plain "main".
    if (s.ahead || s.behind) branch += " ·";
    if (s.ahead) branch += fmt::format(" ↑{}", s.ahead);
    if (s.behind) branch += fmt::format(" ↓{}", s.behind);
    row.child(line(std::move(branch), 0.75f, c.muted).id("changes-branch"));
  }
  // An empty cell that takes the free width, which pushes the buttons after it to the right edge.
  row.child(ui::div().grow());
  if (!v.notes.empty())
    row.child(kit::Button("notes-send")
                  .label(fmt::format("Add notes to Compose ({})", v.notes.size()))
                  .variant(kit::Variant::primary)
                  .size(kit::ButtonSize::xs)
                  .tooltip(tip_builder("Puts the notes in this pane's Compose draft, one line each. Nothing is sent "
                                       "until you send the draft."))
                  .on_click(on_button(view, [](ChangesView& self, Cx& cx) { send_notes(self, cx); }))
                  .render(app));
  row.child(kit::Button("changes-refresh")
                .label("Refresh")
                .variant(kit::Variant::ghost)
                .size(kit::ButtonSize::xs)
                .on_click(on_button(view, [](ChangesView& self, Cx& cx) { refresh_changes(self, cx); }))
                .render(app));
  return row;
}

// The side counts as well as the path, because a file with both staged and unstaged changes has a
// row in each section and its notes belong to one of them.
std::size_t notes_on(const ChangesView& v, bool staged, const std::string& path) {
  std::size_t n = 0;
  for (auto& note : v.notes)
    if (note.staged == staged && note.path == path) n++;
  return n;
}

// One side's files as rows.
ui::Element render_git_status(const ChangesView& v, const ChangesViewEntity& view, bool staged,
                              const std::vector<git::DiffFile>& files, const std::vector<git::StatusFile>& status,
                              const Colors& c) {
  auto section = ui::div().flex_col().gap(2);
  section.child(line(staged ? "STAGED" : "UNSTAGED", 0.75f, c.faint).with(pad(rems(0.5f), rems(0.5f), px(0), rems(0.5f))));
  // Reached for the unstaged side in practice: render_changes_view leaves the staged section out
  // when it has no files.
  if (files.empty()) {
    section.child(line("Nothing", 0.75f, c.faint).with(pad(px(0), rems(0.5f), px(0), rems(0.5f))));
    return section;
  }
  for (const auto& f : files) {
    // Path and side are compared together; by path alone, a partly staged file would light up in
    // both sections.
    bool selected = v.selected && *v.selected == f.path && v.selected_staged == staged;
    // The conflict flag is read from the status list, matched by path, and not from the diff
    // entry. It is tested first below, so a conflicted file shows "!" whatever its diff status
    // says.
    bool conflict = std::any_of(status.begin(), status.end(),
                                [&](const git::StatusFile& s) { return s.path == f.path && s.conflict; });
    // The default for a modified file and for any status not named below. A rename changes the
    // letter but keeps this tint.
    std::string letter = "M";
    ui::Color tint = c.warning;
    if (conflict) letter = "!", tint = c.error;
    else if (f.status == "added") letter = "A", tint = c.success;
    else if (f.status == "untracked") letter = "U", tint = c.success;
    else if (f.status == "deleted") letter = "D", tint = c.error;
    else if (f.status == "renamed") letter = "R";
    // Splits at the last slash so the name can stand before its folder: "src/ui/app.cpp" gives
    // "app.cpp" and then "src/ui". A file at the root has no slash and gets no folder cell.
    auto slash = f.path.rfind('/');
    std::string name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    // Growing, shrinking and a minimum width of zero let a long name give way with an ellipsis,
    // while the line counts, which do not shrink, stay readable.
    auto name_cell = ui::div().flex_row().items(ui::Align::center).grow().shrink(1).min_w(px(0)).overflow_hidden().ellipsis();
    name_cell.child(line(shown_text(name), 0.875f, c.text).ellipsis());
    if (slash != std::string::npos)
      name_cell.child(line(shown_text(f.path.substr(0, slash)), 0.75f, c.faint).ellipsis().with([](ui::Style& s) {
        s.margin.left = rems(0.375f);
      }));
    auto row = ui::div()
                   .id(fmt::format("chg-{}-{}", staged ? "true" : "false", f.path))
                   .flex_row()
                   .items(ui::Align::center)
                   .gap(8)
                   .with(pad(rems(0.125f), rems(0.5f), rems(0.125f), rems(0.5f)))
                   .rounded(6)
                   .cursor(ui::CursorShape::hand)
                   .on_click(on_view(view, [staged, path = f.path](ChangesView& self, Cx& cx) {
                     select_changed_file(self, staged, path, cx);
                   }));
    // A selected row gets no hover style, so its selection colour is not painted over under the
    // pointer. The setters are called for their effect on row itself, which is filled further
    // below.
    if (selected) (void)std::move(row).bg(c.selection);
    else (void)std::move(row).hover([bg = c.hover](ui::Style& s) { s.background = bg; });
    row.child(ui::div().w(px(12)).shrink(0).text_size(rems(0.75f)).text_color(tint).with([](ui::Style& s) {
      s.text.weight = 600;
    }).child(ui::text(letter)));
    row.child(std::move(name_cell));
    if (auto n = notes_on(v, staged, f.path)) row.child(line(fmt::format("✎{}", n), 0.75f, c.accent));
    row.child(line(fmt::format("+{} −{}", f.additions, f.deletions), 0.75f, c.faint).shrink(0));
    section.child(std::move(row));
  }
  return section;
}

// A line without a number on one side still gets its 40 px cell, left blank, so the signs and
// texts of neighbouring rows stay in line.
ui::Element number_cell(ui::Color color, std::optional<std::uint32_t> n) {
  return ui::div()
      .w(px(40))
      .shrink(0)
      .flex_row()
      .justify(ui::Justify::end)
      .with([](ui::Style& s) { s.padding.right = rems(0.5f); })
      .text_color(color)
      .child(ui::text(n ? std::to_string(*n) : std::string()));
}

// A diff line's row: its numbers, its sign and its text; a click opens the
// note editor on it.
ui::Element diff_line_row(const ChangesViewEntity& view, ui::AppWindow& window, bool staged, const std::string& path,
                          std::size_t h, std::size_t l, const git::DiffLine& dl, const Colors& c) {
  // A kind that is neither "add" nor "del" gets a blank sign and no background. Context text uses
  // the normal text colour; any other kind stays muted.
  bool add = dl.kind == "add", del = dl.kind == "del";
  ui::Color tint = add ? c.success : del ? c.error : c.muted;
  auto row = ui::div()
                 .id(fmt::format("ln-{}-{}", h, l))
                 .flex_row()
                 .cursor(ui::CursorShape::hand)
                 .hover([bg = c.hover](ui::Style& st) { st.background = bg; })
                 .on_click([w = view.downgrade(), staged, path, dl, win = &window](const ui::MouseEvent&,
                                                                                    ui::EventContext& ecx) {
                   w.update(ecx.app, [&](ChangesView& self, Cx& cx) { open_note_editor(self, staged, path, dl, *win, cx); });
                 });
  if (add || del) (void)std::move(row).bg(alpha(tint, 0.08f));
  row.child(number_cell(c.faint, dl.old_line));
  row.child(number_cell(c.faint, dl.new_line));
  row.child(ui::div().w(px(14)).shrink(0).text_color(tint).child(ui::text(add ? "+" : del ? "−" : " ")));
  // An empty line is drawn as one space, so that its row still holds text to take its height from.
  row.child(ui::div().grow().shrink(1).min_w(px(0)).no_wrap().text_color(dl.kind == "context" ? c.text : tint)
                .child(ui::text(dl.text.empty() ? std::string(" ") : shown_text(dl.text))));
  return row;
}

ui::Element note_editor(const ChangesView& v, const ChangesViewEntity& view, ui::AppWindow& window) {
  ui::App& app = window.app();
  // Needs v.editor to be set, which diff_pane sees to by adding an editor row only for an open
  // editor. The left padding of 94 px is the width of the columns above it, 40 + 40 for the
  // numbers and 14 for the sign, so the input starts where the line's text does.
  return ui::div()
      .flex_row()
      .items(ui::Align::center)
      .gap(8)
      .with(pad(rems(0.25f), rems(0.5f), rems(0.25f), px(94)))
      .child(ui::div().grow().shrink(1).min_w(px(0)).child(kit::TextInput::render(v.editor->input, window, "note-input")))
      .child(kit::Button("note-keep").label("Keep").variant(kit::Variant::primary).size(kit::ButtonSize::xs)
                 .on_click(on_button(view, [](ChangesView& self, Cx& cx) { keep_note(self, cx); }))
                 .render(app))
      .child(kit::Button("note-drop").label("Cancel").variant(kit::Variant::ghost).size(kit::ButtonSize::xs)
                 .on_click(on_button(view, [](ChangesView& self, Cx& cx) { close_note_editor(self, cx); }))
                 .render(app));
}

ui::Element note_card(const ChangesViewEntity& view, ui::AppWindow& window, bool staged, const std::string& path,
                      std::size_t h, std::size_t l, const git::DiffLine& dl, const LineNote& note, const Colors& c) {
  // Clicking the card opens the editor on the same line as clicking the line itself would, since
  // both hand over the same side, path and diff line.
  return ui::div()
      .id(fmt::format("note-{}-{}", h, l))
      .flex_row()
      .gap(8)
      .with([](ui::Style& st) {
        // The same 94 px as the editor's, here as a margin, so that the card's border and
        // background start at the text column.
        st.margin = {rems(0.25f), rems(0.5f), rems(0.25f), px(94)};
        st.padding = {rems(0.25f), rems(0.5f), rems(0.25f), rems(0.5f)};
      })
      .rounded(6)
      .border(1, alpha(c.accent, 0.5f))
      .bg(alpha(c.accent, 0.08f))
      .cursor(ui::CursorShape::hand)
      .on_click([w = view.downgrade(), staged, path, dl, win = &window](const ui::MouseEvent&, ui::EventContext& ecx) {
        w.update(ecx.app, [&](ChangesView& self, Cx& cx) { open_note_editor(self, staged, path, dl, *win, cx); });
      })
      .child(ui::div().grow().shrink(1).min_w(px(0)).text_color(c.text).child(ui::text(shown_text(note.text))))
      .child(ui::div()
                 .id(fmt::format("note-x-{}-{}", h, l))
                 .text_color(c.faint)
                 .hover([fg = c.text](ui::Style& st) { st.text.color = fg; })
                 .on_click([w = view.downgrade(), n = note](const ui::MouseEvent&, ui::EventContext& ecx) {
                   // The note passed on is the listener's own copy, so the removal is not handed a
                   // reference into the list it changes.
                   w.update(ecx.app, [&](ChangesView& self, Cx& cx) { remove_note(self, n, cx); });
                 })
                 .child(ui::text("✕")));
}

// Works in two passes: the first walks the selected file and writes down a light plan of rows with
// a key for each, the second is the render_row closure, which turns row i of the plan into an
// element when the list asks for it.
ui::Element diff_pane(const ChangesView& v, const ChangesViewEntity& view, ui::AppWindow& window, const Colors& c) {
  ui::App& app = window.app();
  // Takes the same place in the layout as the list does, so the files column keeps its width when
  // there is no diff to draw.
  auto empty = [] {
    return ui::div().id("changes-diff").flex_col().grow().shrink(1).basis(px(0)).min_w(px(0)).with(pad(px(0), rems(1), rems(1), rems(1)))
        .overflow_scroll();
  };
  auto* loaded = std::get_if<load::Loaded>(&v.load);
  if (!loaded || !v.selected) return empty();
  const auto& files = (v.selected_staged ? loaded->staged : loaded->unstaged).files;
  // The selection is a path, not an index, so it survives a reload that reorders the files. If the
  // file has left that side, nothing is found and the pane stays empty.
  auto it = std::find_if(files.begin(), files.end(), [&](const git::DiffFile& f) { return f.path == *v.selected; });
  if (it == files.end()) return empty();
  const git::DiffFile& f = *it;
  bool staged = v.selected_staged;
  auto title = ui::div().flex_row().items(ui::Align::center).gap(8).with([](ui::Style& s) { s.padding.bottom = rems(0.5f); });
  title.child(line(shown_text(f.path), 0.875f, c.text).with([](ui::Style& s) { s.text.weight = 600; }));
  if (!f.from.empty()) title.child(line("from " + shown_text(f.from), 0.75f, c.faint));
  title.child(line(fmt::format("{} · +{} −{}", shown_text(f.status), f.additions, f.deletions), 0.75f, c.faint));
  auto head = ui::div().flex_col().child(std::move(title));
  auto message = [&](std::string_view m) { head.child(line(std::string(m), 0.875f, c.muted)); };
  bool lines = false;
  // The order decides which reason is shown: a hidden reason comes before the binary flag, and
  // that before the lack of hunks. Unless the last branch is reached, neither the box nor any line
  // gets a row.
  if (f.hidden == "secret") message("Not shown: may hold secrets");
  else if (f.hidden == "binary") message("Binary file");
  else if (f.hidden == "large") message("Too large");
  else if (f.binary) message("Binary file");
  else if (f.hunks.empty()) message("No lines to show");
  else lines = true;

  // The pane is one list of rows: the file's head, the box's top edge, each
  // hunk's header and lines with a line's note or the editor below it, the
  // box's bottom edge, the hint and the pane's end; so that of a file of
  // thousands of lines only those in view are built.
  enum class Kind { head, top, hunk, line, editor, note, cut, bottom, hint, end };
  // Holds indices into f.hunks in place of elements, which keeps the plan cheap for a long diff.
  // The note pointer leads into v.notes and is good only while that vector is unchanged.
  struct Row {
    Kind kind;
    std::size_t h = 0, l = 0;
    const LineNote* note = nullptr;
  };
  // Shared because the render_row closure keeps the plan after this function returns. One hunk of
  // two lines with a note on the first gives eight rows: head, top, hunk, line, note, line,
  // bottom, end.
  auto rows = std::make_shared<std::vector<Row>>();
  std::vector<std::string> keys;
  // The one way to add a row, so that rows and keys keep the same length and order; the list's row
  // i is looked up in rows by that index.
  auto add = [&](Row r, std::string key) {
    rows->push_back(r);
    keys.push_back(std::move(key));
  };
  add({Kind::head}, "head");
  if (lines) {
    add({Kind::top}, "top");
    for (std::size_t h = 0; h < f.hunks.size(); h++) {
      const auto& hunk = f.hunks[h];
      add({Kind::hunk, h}, "@" + hunk.header);
      for (std::size_t l = 0; l < hunk.lines.size(); l++) {
        const auto& dl = hunk.lines[l];
        add({Kind::line, h, l}, fmt::format("{}:{}", h, l));
        // The editor belongs to a line when side, path and both line numbers agree. The continue
        // then skips the note lookup, so a note being edited is not also shown as a card under its
        // own editor.
        if (v.editor && v.editor->staged == staged && v.editor->path == f.path && v.editor->old_line == dl.old_line &&
            v.editor->new_line == dl.new_line) {
          add({Kind::editor, h, l}, "editor");
          continue;
        }
        auto note = std::find_if(v.notes.begin(), v.notes.end(), [&](const LineNote& n) {
          return same_line(n, staged, f.path, dl.old_line, dl.new_line);
        });
        // The text is part of the key, so an edited note, whose height may differ, does not pass
        // for the row it was before.
        if (note != v.notes.end()) add({Kind::note, h, l, &*note}, "note:" + note->text);
      }
    }
    if (f.truncated) add({Kind::cut}, "cut");
    add({Kind::bottom}, "bottom");
  }
  // Depends on the notes of the whole view, not of this file: one note anywhere hides the hint.
  if (v.notes.empty()) add({Kind::hint}, "hint");
  add({Kind::end}, "end");
  // Another file's rows are rows anew.
  keys.front() = fmt::format("head:{}:{}", staged, f.path);
  // Has to come after the last add and before the list below takes the state, so that the list and
  // the plan agree on the number of rows.
  v.diff_rows->set(std::move(keys));

  // The settings may be absent from the app; terminal_face then gets an empty font name.
  auto* s = app.try_global<core::state::Settings>();
  std::string font = s ? s->fontFamily : std::string();
  // A slice of the lines' box: its sides, and its top or bottom edge with
  // the box's padding and round corners.
  auto slice = [c, font](bool top, bool bottom) {
    // The rows are separate list items with no common parent to carry a frame, so each draws its
    // part of it. A middle slice has left and right borders alone; stacked without gaps between
    // the edge slices, they read as one box.
    return ui::div().flex_col().with(terminal_face(font)).text_size(rems(0.75f)).with([top, bottom, bc = c.border](ui::Style& st) {
      st.border = {top ? 1.0f : 0, 1, bottom ? 1.0f : 0, 1};
      st.border_color = bc;
      st.radii = {top ? 6.0f : 0, top ? 6.0f : 0, bottom ? 6.0f : 0, bottom ? 6.0f : 0};
      st.padding = {top ? rems(0.25f) : px(0), px(0), bottom ? rems(0.25f) : px(0), px(0)};
    });
  };
  // The closure refers to v, view, window and f without owning them, so it may run only while they
  // stand and the view's load state and notes are unchanged. The colours, the plan and the head
  // are its own or shared.
  auto render_row = [&v, &view, &window, &f, c, staged, rows, slice,
                     head = std::make_shared<ui::Element>(std::move(head))](std::size_t i) -> std::optional<ui::Element> {
    const Row& r = (*rows)[i];
    switch (r.kind) {
      // Returns a copy, because the list may ask for this row again after it has scrolled out of
      // view.
      case Kind::head: return *head;
      case Kind::top: return slice(true, false);
      case Kind::hunk:
        return slice(false, false).child(ui::div().with(pad(rems(0.125f), rems(0.5f), rems(0.125f), rems(0.5f)))
                                             .with([](ui::Style& st) { st.margin.top = rems(0.25f); })
                                             .text_color(c.accent).bg(alpha(c.accent, 0.06f)).no_wrap()
                                             .child(ui::text(shown_text(f.hunks[r.h].header))));
      case Kind::line:
        return slice(false, false).child(diff_line_row(view, window, staged, f.path, r.h, r.l, f.hunks[r.h].lines[r.l], c));
      case Kind::editor: return slice(false, false).child(note_editor(v, view, window));
      case Kind::note:
        return slice(false, false).child(note_card(view, window, staged, f.path, r.h, r.l, f.hunks[r.h].lines[r.l], *r.note, c));
      case Kind::cut:
        return slice(false, false).child(
            line("Diff cut at 3000 lines", 0.75f, c.faint).with(pad(rems(0.25f), rems(0.5f), px(0), rems(0.5f))));
      case Kind::bottom: return slice(false, true);
      case Kind::hint:
        return line("Click a line to leave a note for the agent.", 0.75f, c.faint).with([](ui::Style& st) {
          st.padding.top = rems(0.5f);
        });
      case Kind::end: return ui::div().with([](ui::Style& st) { st.padding.bottom = rems(1); });
    }
    // Each kind returns in the switch, so this is not reached; a new kind needs its own case or
    // its row would come out as nothing.
    return std::nullopt;
  };
  // From no width of its own: a long unwrapped line would otherwise take
  // the files column's width away beside it.
  return ui::list(window, "changes-diff", v.diff_rows->state(), std::move(render_row))
      .grow()
      .shrink(1)
      .basis(px(0))
      .min_w(px(0))
      .with([](ui::Style& st) { st.padding.left = st.padding.right = rems(1); });
}

}  // namespace

// The header is drawn in every state. Below it stands either one line telling the state or, once
// loaded with changes, the files column beside the diff.
ui::Element render_changes_view(const ChangesViewEntity& view, ui::AppWindow& window) {
  ui::App& app = window.app();
  const ChangesView& v = view.read(app);
  Colors c = colors(app);
  auto root = ui::div().id("changes").track_focus(v.focus_handle).flex_col().size(ui::pct(100), ui::pct(100));
  root.child(header(v, view, app, c));
  auto message = [&](std::string text, ui::Color col) {
    root.child(line(std::move(text), 0.875f, col).with(pad(px(0), rems(1.25f), px(0), rems(1.25f))).id("changes-state"));
  };
  if (std::holds_alternative<load::Loading>(v.load)) message("Reading…", c.muted);
  else if (std::holds_alternative<load::TooOld>(v.load))
    message("This kelm does not read checkouts: kelm upgrade on that machine.", c.muted);
  else if (auto* no = std::get_if<load::NotGit>(&v.load))
    message(no->cwd.empty() ? "Not a git checkout" : "Not a git checkout: " + shown_text(no->cwd), c.muted);
  else if (auto* failed = std::get_if<load::Failed>(&v.load)) message(failed->message, c.error);
  else if (auto* l = std::get_if<load::Loaded>(&v.load)) {
    // Both sides have to be empty. Returning here leaves out the two columns, so the message
    // stands alone under the header.
    if (l->staged.files.empty() && l->unstaged.files.empty()) {
      message("No changes", c.muted);
      return root;
    }
    auto files = ui::div()
                     .id("changes-files")
                     .flex_col()
                     .w(px(300))
                     .with(pad(px(0), rems(0.75f), rems(1), rems(0.75f)))
                     .with([bc = c.border](ui::Style& s) {
                       // The column scrolls by itself, so a long file list does not move the diff
                       // beside it.
                       s.overflow_y = ui::Overflow::scroll;
                       s.border = {0, 1, 0, 0};
                       s.border_color = bc;
                     });
    // An empty staged side is left out, while the unstaged section is always there and says
    // "Nothing". Both get the same status list, from which they read conflicts.
    if (!l->staged.files.empty()) files.child(render_git_status(v, view, true, l->staged.files, l->status.files, c));
    files.child(render_git_status(v, view, false, l->unstaged.files, l->status.files, c));
    // One line stands for all three lists: any of them being cut is enough to show it.
    if (l->unstaged.truncated || l->staged.truncated || l->status.truncated)
      files.child(line("More changes than kelm lists", 0.75f, c.faint).with(pad(rems(0.5f), rems(0.5f), px(0), rems(0.5f))));
    // The minimum height of zero lets this row become smaller than its content; otherwise a long
    // list could stretch it past the window in place of scrolling inside.
    root.child(ui::div().flex_row().grow().shrink(1).min_h(px(0)).child(std::move(files)).child(diff_pane(v, view, window, c)));
  }
  return root;
}

}  // namespace varlith::changes
