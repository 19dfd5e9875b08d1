/*
 * Lays out the keyboard shortcuts as a scrollable settings page. A fixed table holds one entry for
 * each binding, and the render function walks it once from top to bottom, turning entries with a
 * label into rows and starting a heading whenever the group differs from that of the last row
 * shown. Both the grouping and the ids of the rows come from table position, so the order of the
 * entries is part of the page's behaviour. Colours are read from the app's palette on each call,
 * and the scroll position lives in the view that the caller passes in.
 */
#include "desktop/app/views/settings/shortcuts.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/palette.hpp"

namespace varlith {

// The size is written here and in the header's extern declaration, and the two must agree. Too
// many entries fail to compile, but too few leave empty ones at the end, which the page skips
// silently. An entry with an empty label still takes up a slot: the four arrow bindings 5 to 8
// share the words of entry 5, and 6 to 8 are blank. The trailing numbers match the row ids, so an
// entry inserted in the middle shifts the ids after it.
const std::array<ShortcutEntry, 78> shortcut_entries = {{
    {"Panes", "Split right", "⌘D", "Ctrl+Shift+D"},  // 1
    {"Panes", "Split down", "⇧⌘D", "Ctrl+Shift+E"},  // 2
    {"Panes", "Next pane", "⌘]", "Ctrl+Shift+]"},  // 3
    {"Panes", "Previous pane", "⌘[", "Ctrl+Shift+["},  // 4
    {"Panes", "Pane to the left / right / above / below", "⌥⌘← → ↑ ↓", "Ctrl+Alt+← → ↑ ↓"},  // 5
    {"Panes", "", "", ""},  // 6
    {"Panes", "", "", ""},  // 7
    {"Panes", "", "", ""},  // 8
    {"Panes", "Move the border left / right / up / down", "⌃⌘← → ↑ ↓", "Ctrl+Shift+Alt+← → ↑ ↓"},  // 9
    {"Panes", "", "", ""},  // 10
    {"Panes", "", "", ""},  // 11
    {"Panes", "", "", ""},  // 12
    {"Panes", "Zoom the pane (and back)", "⇧⌘↩", "Ctrl+Shift+Z"},  // 13
    {"Panes", "Close the pane", "⌥⌘W", "Ctrl+Alt+W"},  // 14
    {"Windows (tabs)", "New window", "⌘T", "Ctrl+Shift+T"},  // 15
    {"Windows (tabs)", "Next / previous window", "⇧⌘] / ⇧⌘[", "Ctrl+PgDn / Ctrl+PgUp"},  // 16
    {"Windows (tabs)", "", "", ""},  // 17
    {"Windows (tabs)", "Window 1 … 9", "⌘1 … ⌘9", "Alt+1 … Alt+9"},  // 18
    {"Windows (tabs)", "", "", ""},  // 19
    {"Windows (tabs)", "", "", ""},  // 20
    {"Windows (tabs)", "", "", ""},  // 21
    {"Windows (tabs)", "", "", ""},  // 22
    {"Windows (tabs)", "", "", ""},  // 23
    {"Windows (tabs)", "", "", ""},  // 24
    {"Windows (tabs)", "", "", ""},  // 25
    {"Windows (tabs)", "", "", ""},  // 26
    {"Sessions", "Next / previous session", "⌘` / ⇧⌘`", "Ctrl+Tab / Ctrl+Shift+Tab"},  // 27
    {"Sessions", "", "", ""},  // 28
    {"Sessions", "Move the tab left / right (or drag it)", "⇧⌘← / ⇧⌘→", "Ctrl+Shift+PgUp / Ctrl+Shift+PgDn"},  // 29
    {"Sessions", "", "", ""},  // 30
    {"Sessions", "Reopen the tab closed last", "⇧⌘T", "Ctrl+Alt+Shift+T"},  // 31
    {"Sessions", "New session", "⌘N", "Ctrl+Shift+N"},  // 32
    {"Sessions", "New shell on this machine, without tmux (in it Ctrl+Shift+T, Ctrl+Shift+D, Alt+1 … act on the app's tabs and panes)", "⌥⌘T", "Ctrl+Alt+Shift+N"},  // 33
    {"Sessions", "Close the view, or the tab when it is the last (the session keeps running)", "⇧⌘W", "Ctrl+Shift+X"},  // 34
    {"Sessions", "Close the app window (the last one: its tab in front). Sessions keep running", "⌘W", "Ctrl+Shift+W"},  // 35
    {"Terminal", "Copy / paste", "⌘C / ⌘V", "Ctrl+Shift+C / Ctrl+Shift+V"},  // 36
    {"Terminal", "", "", ""},  // 37
    {"Terminal", "Tab and Shift+Tab go to the shell (completion)", "Tab, ⇧Tab", "Tab, Shift+Tab"},  // 38
    {"Terminal", "", "", ""},  // 39
    {"Terminal", "Find in a shell's scrollback; next older / newer match", "⌘F, ⌘G / ⌥⌘G", "Ctrl+Shift+F, F3 / Shift+F3"},  // 40
    {"Terminal", "", "", ""},  // 41
    {"Terminal", "", "", ""},  // 42
    {"Terminal", "Clear a shell's screen and scrollback", "⌘K", "Ctrl+Shift+L"},  // 43
    {"Terminal", "Select everything, scrollback too", "⌘A", "Ctrl+Shift+A"},  // 44
    {"Terminal", "Scroll a page up / down", "⇧PgUp / ⇧PgDn", "Shift+PgUp / Shift+PgDn"},  // 45
    {"Terminal", "", "", ""},  // 46
    {"Views", "Open beside, as another view: right / below", "⌘\\ / ⌥⌘\\", "Ctrl+Alt+\\ / Ctrl+Alt+-"},  // 47
    {"Views", "", "", ""},  // 48
    {"Views", "Equal sizes for every view of the tab", "⌃⌘=", "Ctrl+Alt+="},  // 49
    {"Views", "Next / previous view", "⌥⌘] / ⌥⌘[", "Ctrl+Alt+] / Ctrl+Alt+["},  // 50
    {"Views", "", "", ""},  // 51
    {"View", "Text bigger / smaller / normal size", "⌘+ / ⌘- / ⌘0 (or with ⇧)", "Ctrl+Shift+= / Ctrl+Shift+- / Ctrl+Shift+0"},  // 52
    {"View", "", "", ""},  // 53
    {"View", "", "", ""},  // 54
    {"View", "Full screen", "⌃⌘F", "F11"},  // 55
    {"Panes", "The pane's agent as chat, and back to its terminal", "⇧⌘J", "Ctrl+Alt+Shift+J"},  // 56
    {"Panes", "Compose a message for the pane, sent in one go", "⇧⌘E", "Ctrl+Shift+K"},  // 57
    {"Sessions", "The window's agents as a graph: who handed work to whom", "⇧⌘G", "Ctrl+Alt+Shift+G"},  // 58
    {"Panes", "What changed in the pane's git checkout, to leave notes for its agent", "⇧⌘C", "Ctrl+Alt+Shift+C"},  // 59
    {"Agents", "Zoom in / out / everything in view (or Ctrl and the scroll wheel)", "⌃= / ⌃- / ⌃0", "Ctrl+= / Ctrl+- / Ctrl+0"},  // 60
    {"Agents", "", "", ""},  // 61
    {"Agents", "", "", ""},  // 62
    {"Doc", "New note", "⌘N", "Ctrl+Shift+N"},  // 63
    {"Doc", "Find a note by name, or make it", "⌘O", "Ctrl+Shift+O"},  // 64
    {"Doc", "Close the note (none open: the window, as Ctrl+Shift+W elsewhere)", "⌘W", "Ctrl+Shift+W"},  // 65
    {"Doc", "Reading / source", "⌘E", "Ctrl+Alt+E"},  // 66
    {"Doc", "Search the notes", "⇧⌘F", "Ctrl+Alt+F"},  // 67
    {"Doc", "How the notes link, as a graph", "⌘G", "Ctrl+Alt+G"},  // 68
    {"Doc", "Back / forward", "⌥⌘← / ⌥⌘→", "Alt+← / Alt+→"},  // 69
    {"Doc", "", "", ""},  // 70
    {"Doc", "Save now (it saves itself when the typing stops)", "⌘S", "Ctrl+Shift+S"},  // 71
    {"Projects", "Open a project file (a saved run of agents)", "⌘O", "Ctrl+Shift+O"},  // 72
    {"Projects", "Save the run in front as a project file", "⌘S", "Ctrl+Shift+S"},  // 73
    {"App", "Sidebar", "⌘B", "Ctrl+Shift+B"},  // 74
    {"App", "UI mode / classic tmux", "⌘U", "Ctrl+Shift+U"},  // 75
    {"App", "Settings", "⌘,", "Ctrl+,"},  // 76
    {"App", "This list", "⌘/", "Ctrl+Shift+/"},  // 77
    {"App", "Quit", "⌘Q", "Ctrl+Shift+Q"},  // 78
}};

// Builds the whole element tree afresh on each call. Ids are fixed strings or derive from table
// positions and a heading counter, so the same table gives the same ids each time.
ui::Element render_shortcuts_page(const ShortcutsView& view, ui::AppWindow& w) {
  Palette p = palette(w.app());
  // Takes its sides in the order top, right, bottom, left, in rems, so the padding grows with the
  // root text size.
  auto edges = [](float top, float right, float bottom, float left) {
    return ui::LengthEdges{ui::rems(top), ui::rems(right), ui::rems(bottom), ui::rems(left)};
  };
  // Fills a narrow page but stops at 720 pixels, which keeps the keys from drifting far from their
  // labels in a wide window.
  ui::Element column = ui::div().id("shortcuts-column").flex_col().w(ui::pct(100)).max_w(ui::px(720));
  column.style.padding = edges(1.5f, 2, 1.5f, 2);
  column.child(ui::text("Shortcuts").id("shortcuts-title").text_size(ui::rems(1.25f)).text_color(color_of(p.text)));
  ui::Element mode = ui::text(std::string(kShortcutsModeNote)).id("shortcuts-mode-note").text_size(ui::rems(0.75f))
                         .text_color(color_of(p.muted_text));
  mode.style.padding = edges(0.25f, 0, 0, 0);
  column.child(std::move(mode));
  // Starts empty, so the first labelled entry opens a heading. It can be a view because the group
  // names are string literals that outlive the call.
  std::string_view shown_group;
  // Numbers the heading ids, since a group name would not be unique: Panes returns at entry 56
  // after View, and that heading becomes shortcut-heading-7.
  int heading = 0;
  for (size_t i = 0; i < shortcut_entries.size(); i++) {
    const ShortcutEntry& e = shortcut_entries[i];
    // Comes before the group check, so a placeholder neither draws a row nor opens a heading for
    // its group.
    if (e.label.empty()) continue;
    // Compares with the last group shown, not with all earlier ones. Entries of one group that
    // stand apart in the table therefore get a heading for each run.
    if (e.group != shown_group) {
      shown_group = e.group;
      ui::Element h = ui::text(std::string(e.group)).id(fmt::format("shortcut-heading-{}", ++heading))
                          .text_size(ui::rems(0.75f)).text_color(color_of(p.faint_text));
      h.style.padding = edges(1.5f, 0, 0.25f, 0);
      column.child(std::move(h));
    }
    // Counts table slots rather than visible rows, so the ids have gaps: after shortcut-5 comes
    // shortcut-9.
    size_t n = i + 1;
    // The key text must stay on one line to be readable, so it does not wrap; the label beside it
    // is the part allowed to shrink when a long description, such as entry 33, needs the room.
    ui::Element keys = ui::text(std::string(e.linux_keys)).id(fmt::format("shortcut-{}-keys", n))
                           .text_size(ui::rems(0.875f)).text_color(color_of(p.muted_text)).bg(color_of(p.panel))
                           .rounded(4).no_wrap();
    keys.style.padding = edges(0, 0.5f, 0, 0.5f);
    ui::Element row = ui::div().id(fmt::format("shortcut-{}", n)).flex_row().justify(ui::Justify::space_between)
                          .items(ui::Align::center).gap(12)
                          .child(ui::text(std::string(e.label)).id(fmt::format("shortcut-{}-label", n))
                                     .text_size(ui::rems(0.875f)).text_color(color_of(p.text)).shrink(1))
                          .child(std::move(keys));
    row.style.padding = edges(0.5f, 0, 0.5f, 0);
    // A line under the row separates it from the next one, including the last row of a group
    // before a new heading.
    row.style.border.bottom = 1;
    row.style.border_color = color_of(p.border);
    column.child(std::move(row));
  }
  ui::Element ui_note = ui::text(std::string(kShortcutsUiNote)).id("shortcuts-ui-note").text_size(ui::rems(0.75f))
                            .text_color(color_of(p.muted_text));
  ui_note.style.padding = edges(1.5f, 0, 0, 0);
  column.child(std::move(ui_note));
  // The outer element fills the page and scrolls, while the column inside it has the limited
  // width. The handle belongs to the view, so the position survives the tree being rebuilt.
  return ui::div().id("shortcuts-page").w(ui::pct(100)).h(ui::pct(100)).flex_col().overflow_scroll()
      .track_scroll(view.scroll).bg(color_of(p.background)).child(std::move(column));
}

}  // namespace varlith
